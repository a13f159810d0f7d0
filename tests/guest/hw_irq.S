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

    ldr r0, =0x90010000
    mov r1, #99
    str r1, [r0, #0x04]         @ divider
    mov r1, #0
    str r1, [r0, #0x00]         @ counter and reload
    mov r1, #9
    str r1, [r0, #0x18]         @ compare 0
    ldr r2, =0x900A0000
    mov r1, #1
    str r1, [r2, #0x34]         @ unit 0 mask: status bit 0
    ldr r3, =0xDC000000
    mov r1, #0x20
    str r1, [r3, #0x08]         @ IRQ enable: line 5
    mov r1, #0x09
    str r1, [r0, #0x08]         @ mode 1, counting up, running
    msr cpsr_c, #0x53           @ IRQs on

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
    ldr r2, =0x900A0000
    mov r0, #1
    str r0, [r2, #0x2C]         @ clear timer status bit 0
    ldr r0, [r3, #0x28]
    str r0, [r3, #0x2C]         @ restore the limit
    ldmfd sp!, {r0-r3}
    subs pc, lr, #4
