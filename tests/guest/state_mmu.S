@ A busy machine with the MMU on, for save-state tests. Every megabyte is
@ mapped flat by a section except 0x20000000, which a coarse table maps page
@ by page onto RAM at 0x10300000 in a scrambled order, and 0x30000000, a
@ section onto RAM at 0x10400000. Timer unit 0 interrupts every 1,000 timer
@ ticks. The main loop stores and loads through the coarse pages with a
@ linear congruential generator and, as its round count goes by, rewrites a
@ second-level descriptor in place (a store into a table page), invalidates
@ the TLB, writes the same table base again and turns the MMU off and on.
@ RAM: +0 timer interrupts, +8 main-loop rounds, +12 generator state,
@ +16 checksum of the loads.
    .include "support/start.inc"
    .include "support/busy.inc"
    GUEST_VECTORS
    b .

    .equ L1, 0x10004000         @ first-level table (16 KB)
    .equ L2, 0x10008000         @ coarse table of 0x20000000 (1 KB)
    .equ PAGES, 0x10300000      @ the RAM the coarse pages map

reset:
    GUEST_STACKS
    ldr r1, =12345
    str r1, [r10, #12]

    @ Flat sections everywhere, then the two remapped megabytes.
    GUEST_FLAT_SECTIONS L1, r0, r1, r2
    ldr r0, =L1
    ldr r1, =(L2 | 1)
    str r1, [r0, #0x800]        @ 0x20000000: coarse table
    ldr r1, =0x10400C02
    str r1, [r0, #0xC00]        @ 0x30000000 -> 0x10400000

    @ Coarse entry i maps page (i x 7) mod 256 of PAGES.
    ldr r0, =L2
    mov r2, #0
2:  mov r3, #7
    mul r3, r2, r3
    and r3, r3, #0xFF
    ldr r1, =PAGES
    add r1, r1, r3, lsl #12
    orr r1, r1, #0xFF0
    orr r1, r1, #2              @ small page
    str r1, [r0, r2, lsl #2]
    add r2, r2, #1
    cmp r2, #256
    bne 2b

    ldr r0, =L1
    mcr p15, 0, r0, c2, c0, 0   @ TTB
    mrc p15, 0, r1, c1, c0, 0
    orr r1, r1, #1
    mcr p15, 0, r1, c1, c0, 0   @ MMU on

    TIMER0_EVERY_1000_TICKS 0x20 @ line 5

    LCG_START
    ldr r7, =0x20000000
    ldr r8, =0x30000000
main:
    LCG_NEXT
    ldr r2, =0xFFFFC
    and r2, r2, r4
    str r4, [r7, r2]            @ a word of a coarse page
    eor r2, r2, r4, lsr #12
    ldr r3, =0xFFFFC
    and r2, r2, r3
    ldr r1, [r7, r2]            @ a word of another one
    ldr r3, [r10, #16]
    add r3, r3, r1
    str r3, [r10, #16]
    and r2, r4, #0xFF000
    str r3, [r8, r2, lsr #4]    @ a word of the section

    ldr r1, [r10, #8]
    add r1, r1, #1
    str r1, [r10, #8]
    tst r1, #0x3F
    bne main
    @ Every 64 rounds: entry (x >> 24) now maps page (x >> 16) mod 256.
    mov r2, r4, lsr #24
    mov r3, r4, lsr #16
    and r3, r3, #0xFF
    ldr r0, =PAGES
    add r0, r0, r3, lsl #12
    orr r0, r0, #0xFF0
    orr r0, r0, #2
    ldr r3, =L2
    str r0, [r3, r2, lsl #2]
    tst r1, #0xC0
    bne main
    @ Every 256 rounds: the whole TLB invalidated.
    mov r0, #0
    mcr p15, 0, r0, c8, c7, 0
    tst r1, #0x300
    bne main
    @ Every 1,024 rounds: the same table base again.
    ldr r0, =L1
    mcr p15, 0, r0, c2, c0, 0
    tst r1, #0xC00
    bne main
    @ Every 4,096 rounds: the MMU off for one store, then on again.
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #1
    mcr p15, 0, r0, c1, c0, 0
    str r1, [r10, #20]
    orr r0, r0, #1
    mcr p15, 0, r0, c1, c0, 0
    b main

irq:
    stmfd sp!, {r0-r3}
    ldr r3, =0xDC000000
    ldr r0, [r3, #0x24]         @ acknowledge
    ldr r1, [r10]
    add r1, r1, #1
    str r1, [r10]
    ldr r2, =0x30000000
    and r0, r1, #0xFF
    str r1, [r2, r0, lsl #2]    @ through the section
    ldr r2, =0x900A0000
    mov r0, #1
    str r0, [r2, #0x2C]         @ clear the status
    ldr r0, [r3, #0x28]
    str r0, [r3, #0x2C]         @ restore the limit
    ldmfd sp!, {r0-r3}
    subs pc, lr, #4
