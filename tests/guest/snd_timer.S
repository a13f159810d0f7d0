@ The sound timer on interrupt line 9. The program starts the timer with 4
@ units (363 us by default) and enables line 9; its IRQ handler counts,
@ keeps the status word it found and clears status bit 1 by writing it back
@ as a one, the timer's control bits unchanged.
@ RAM: +0x10 interrupts, +0x14 status word seen by the last one,
@      +0x18 main-loop rounds.
    .include "support/start.inc"
    GUEST_VECTORS
    b .

    .equ SND_CTRL,  0xB0001004
    .equ TIMER_ON,  0x00040200          @ 4 units, timer enabled

reset:
    GUEST_STACKS
    ldr r3, =0xDC000000
    mov r1, #1 << 9
    str r1, [r3, #0x08]                 @ IRQ enable: line 9
    ldr r0, =SND_CTRL
    ldr r1, =TIMER_ON
    str r1, [r0]
    msr cpsr_c, #0x53                   @ IRQs on
1:  ldr r4, [r10, #0x18]
    add r4, r4, #1
    str r4, [r10, #0x18]
    b 1b

irq:
    stmfd sp!, {r0-r2}
    ldr r0, =SND_CTRL
    ldr r1, [r0]
    ldr r2, =0x10000000
    str r1, [r2, #0x14]
    ldr r1, [r2, #0x10]
    add r1, r1, #1
    str r1, [r2, #0x10]
    ldr r1, =TIMER_ON | 2
    str r1, [r0]                        @ clear status bit 1; line 9 falls
    ldmfd sp!, {r0-r2}
    subs pc, lr, #4
