@ Routines a test generates, copied into RAM, rewritten and called in turn
@ without end while a timer interrupts. The test writes the program at
@ ROM 0x800 (little-endian words):
@   +0 the timer's divider (an interrupt every 10 x (divider + 1) timer
@      ticks), +4 the number of routines, then per routine: the offset of
@      its words from +0, their count, a mask and the RAM address it runs
@      at; the routines' words follow.
@ A routine is rewritten (its words copied to its address, the round's low
@ three bits put into its first word, the I-cache invalidated, whole in
@ rounds whose bit 3 is set, else the routine's first line) in the rounds
@ whose number has no bit of its mask set, and called with r0 = the
@ checksum, which it returns in r0; it may change r0-r3 and the flags.
@ The first word of every routine is a MOV of an immediate whose low three
@ bits are clear.
@ RAM: +0 rounds, +4 checksum, +12 interrupts, +16 sum of return addresses.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS
    GUEST_TIMER_IRQ 19
    ldr r4, =program
    ldr r0, =0x90010000
    ldr r1, [r4]
    str r1, [r0, #0x04]         @ the program's divider
    mov r9, #0                  @ rounds
    mov r11, #0                 @ checksum
round:
    tstne r9, #0x10             @ a conditional flag write at the loop head
    ldr r5, [r4, #4]
    add r6, r4, #8
    cmp r5, #0
    beq counted
routine:
    ldmia r6!, {r0, r1, r2, r7} @ words at, count, mask, address
    tst r9, r2
    bne call
    add r0, r4, r0
    mov r2, r7
1:  ldr r3, [r0], #4
    str r3, [r2], #4
    subs r1, r1, #1
    bne 1b
    ldr r3, [r7]
    and r2, r9, #7
    orr r3, r3, r2
    str r3, [r7]
    ands r2, r9, #8
    mcrne p15, 0, r0, c7, c5, 0 @ the whole I-cache
    mcreq p15, 0, r7, c7, c5, 1 @ the routine's first line
call:
    mov r0, r11
    blx r7
    mov r11, r0
    subs r5, r5, #1
    bne routine
counted:
    add r9, r9, #1
    str r9, [r10]
    str r11, [r10, #4]
    ands r2, r9, #3             @ the head's condition fails one round in 4
    b round

irq:
    SMC_IRQ_ENTRY
    GUEST_TIMER_IRQ_END

    .ltorg
    .org 0x800
program:
    .word 19, 0
    .space 0x800 - 8
