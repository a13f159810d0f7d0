@ A routine of the boot ROM that loads a literal of the boot ROM, run before
@ and after the MMU maps its code elsewhere, for the tests that load a state
@ across a change of translation regime. With the MMU off, a translation may
@ hold the ROM's literal as a constant (nothing can write the ROM); once the
@ MMU is on, the same code bytes at the same address read another literal.
@
@ Every round calls the routine, which adds its literal to RAM +32, then
@ reads the literal again through a pointer kept in RAM (a load no
@ translation can fold) and counts the rounds where the two differ. When the
@ frame count reaches ON_FRAME, the program copies the ROM image into RAM at
@ COPY, changes the literal there from OLD to NEW, maps every megabyte flat
@ but the first, which maps onto the copy, and turns the MMU on: from then on
@ the code runs from the copy at the addresses it ran from, and the routine
@ reads NEW. When the count reaches OFF_FRAME, the MMU goes off again and the
@ routine reads OLD from the ROM.
@
@ A timer interrupts every 300 cycles (150 timer ticks) and the vblank every
@ frame; the handler sums the addresses it returns to and counts the frames
@ (support/frames.inc). Every round adds timer 0's counter to RAM +24.
@ RAM: +0 rounds, +12 interrupts, +16 sum of return addresses, +20 frames,
@ +24 sum of the counter, +32 sum of the literals read, +36 the round the
@ MMU went on at, +40 the literal's address, +44 rounds whose two reads
@ differ, +48 the round the MMU went off at; the picture shows these words.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    .include "support/frames.inc"
    GUEST_VECTORS
    b .

    .equ ON_FRAME, 4
    .equ OFF_FRAME, 9
    .equ OLD, 3
    .equ NEW, 0x1000
    .equ L1, 0x10004000         @ first-level table (16 KB)
    .equ COPY, 0x10300000       @ the ROM image's copy, VA 0 with the MMU on

reset:
    GUEST_STACKS
    FRAMES_PICTURE
    GUEST_TIMER_IRQ 14, 0x200020 @ every 150 timer ticks; lines 5 and 21
    SMC_SETUP
    ldr r0, =literal
    str r0, [r10, #40]
    mov r11, #0                 @ 0 before the MMU went on, 1 on, 2 off again
round:
    ldr r0, [r10, #20]
    cmp r11, #1
    bhi 2f
    beq 1f
    cmp r0, #ON_FRAME
    blhs mmu_on
    b 2f
1:  cmp r0, #OFF_FRAME
    blhs mmu_off
2:  bl routine
    ldr r1, [r10, #40]
    ldr r1, [r1]
    cmp r0, r1
    ldrne r1, [r10, #44]
    addne r1, r1, #1
    strne r1, [r10, #44]
    FRAMES_TICK
    SMC_NEXT round

    @ The routine's code and its literal lie in one page but two lines, so
    @ the code's line is the same in the ROM and in the copy.
    .balign 64
routine:
    ldr r0, literal
    ldr r1, [r10, #32]
    add r1, r1, r0
    str r1, [r10, #32]
    bx lr
    .balign 64
literal:
    .word OLD

mmu_on:
    mov r4, #0
    ldr r5, =image_end
    ldr r6, =COPY
1:  ldr r7, [r4], #4
    str r7, [r6], #4
    cmp r4, r5
    blo 1b
    ldr r6, =COPY + literal
    ldr r7, =NEW
    str r7, [r6]
    GUEST_FLAT_SECTIONS L1, r4, r5, r6
    ldr r4, =L1
    ldr r5, =COPY | 0xC02       @ but the first megabyte, onto the copy
    str r5, [r4]
    mcr p15, 0, r4, c2, c0, 0   @ TTB
    mvn r5, #0
    mcr p15, 0, r5, c3, c0, 0   @ every domain a manager
    mov r5, #0
    mcr p15, 0, r5, c7, c10, 4  @ drain the write buffer
    mcr p15, 0, r5, c8, c7, 0   @ invalidate the TLB
    mcr p15, 0, r5, c7, c5, 0   @ and the I-cache
    mrc p15, 0, r5, c1, c0, 0
    orr r5, r5, #1
    mcr p15, 0, r5, c1, c0, 0   @ MMU on
    str r9, [r10, #36]
    mov r11, #1
    bx lr

mmu_off:
    mov r5, #0
    mcr p15, 0, r5, c7, c10, 4  @ drain the write buffer
    mrc p15, 0, r5, c1, c0, 0
    bic r5, r5, #1
    mcr p15, 0, r5, c1, c0, 0   @ MMU off
    mov r5, #0
    mcr p15, 0, r5, c8, c7, 0   @ invalidate the TLB
    mcr p15, 0, r5, c7, c5, 0   @ and the I-cache
    str r9, [r10, #48]
    mov r11, #2
    bx lr

irq:
    FRAMES_IRQ
    .ltorg
image_end:
