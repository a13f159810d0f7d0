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
    SMC_WRITE r8, r9, r2
    ldr r2, =0xE2511001         @ subs r1, r1, #1
    str r2, [r8, #16]
    ldr r2, =0x1AFFFFF9         @ bne to the first addition
    str r2, [r8, #20]
    ldr r2, =0xE12FFF1E         @ bx lr
    str r2, [r8, #24]
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    mov r1, #8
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
