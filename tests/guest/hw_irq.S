@ Timer-driven interrupts: timer unit 0, channel 0 counts up in mode 1 with
@ compare 0 = 9 and divider 99, so status bit 0 sets every 1,000 timer ticks.
@ The IRQ handler acknowledges the controller, counts in RAM and clears the
@ timer status.
@ RAM: +0 handler runs, +4 last acknowledged line, +8 main-loop rounds.
    .include "support/start.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS

    GUEST_TIMER_IRQ 99

1:  ldr r4, [r10, #8]
    add r4, r4, #1
    str r4, [r10, #8]
    b 1b

irq:
    stmfd sp!, {r0-r3}
    ldr r3, =0xDC000000
    ldr r0, [r3, #0x24]         @ acknowledge: the line served
    ldr r1, =0x10000000
    ldr r2, [r1]
    add r2, r2, #1
    str r2, [r1]
    str r0, [r1, #4]
    GUEST_TIMER_IRQ_END
