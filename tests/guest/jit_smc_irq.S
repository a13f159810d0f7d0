@ A routine rewritten before every call while a timer interrupts every few
@ hundred cycles: where each interrupt lands shows in the sum of the
@ addresses it returns to, so two runs agree only when every interrupt
@ lands on the same instruction. The routine repeats its four additions
@ eight times, so most slices end inside it.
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
    SMC_WRITE_LOOPED r8, r9, r2
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    SMC_CALL_LOOPED r8
    SMC_NEXT round

irq:
    SMC_IRQ_ENTRY
    GUEST_TIMER_IRQ_END
