@ A routine rewritten before every call while a timer interrupts every few
@ hundred cycles: where each interrupt lands shows in the sum of the
@ addresses it returns to, so two runs agree only when every interrupt
@ lands on the same instruction.
@ RAM: +0 rounds, +4 checksum, +12 interrupts, +16 sum of return addresses.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS
    GUEST_TIMER_IRQ 19          @ every 200 timer ticks

    SMC_SETUP
round:
    SMC_WRITE r8, r9, r2
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    SMC_CALL r8
    SMC_NEXT round

irq:
    stmfd sp!, {r0-r3}
    ldr r3, =0xDC000000
    ldr r0, [r3, #0x24]         @ acknowledge
    ldr r1, =0x10000000
    ldr r2, [r1, #12]
    add r2, r2, #1
    str r2, [r1, #12]
    ldr r2, [r1, #16]
    add r2, r2, lr
    str r2, [r1, #16]
    GUEST_TIMER_IRQ_END
