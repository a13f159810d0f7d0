@ Code run with the MMU on, in the ways a game uses it, for the tests that
@ load a state between two frames and compare the run at every later frame
@ with the run without the load. A timer interrupts every 300 cycles (150
@ timer ticks) and the vblank every frame; the handler sums the addresses it
@ returns to and counts the frames (support/frames.inc), so an interrupt
@ taken one instruction early or late shows. Every megabyte is mapped flat
@ by a section first; the word at RAM +8 picks the rest:
@   0  an overlay manager: MMU, D- and I-cache on; four overlays of 2 to 9
@      cache lines are copied from the ROM into one buffer as an order table
@      asks for them, eight rounds each (one is not copied again while it is
@      loaded), the write buffer drained and the whole I-cache invalidated;
@      each round calls the overlay loaded 16 times;
@   1  as 0, the I-cache invalidated line by line over the copied overlay;
@   2  high vectors through the MMU: the page at 0xFFFF0000 is a small page
@      of a coarse table onto RAM at 0x106F0000, which holds the vectors and
@      a copy of the interrupt handler, so every interrupt runs there; the
@      main loop calls a routine written once;
@   3  code rewritten through an alias: 0x20000000 and 0x30000000 are both
@      sections onto RAM at 0x10100000; the routine is written through
@      0x30000000 before every fourth round, then the write buffer drained
@      and the I-cache invalidated (its line through 0x20000000 or the whole
@      I-cache, in turn), and called through 0x20000000 in every round;
@   4  a page-table change once a frame: the page at 0x20000000 is a small
@      page of a coarse table onto one of two RAM pages holding different
@      routines; at the first round of each frame the descriptor is
@      rewritten to the page of that frame's parity, then the write buffer
@      drained and the TLB and the I-cache invalidated; each round calls the
@      routine through 0x20000000, then the one of the next page, which is
@      never remapped;
@   5  as 0 with the MMU off (the I-cache on);
@   6  as 1 with the MMU off (the I-cache on);
@   7  as 4, with only the page's TLB entry invalidated (by its address)
@      and the I-cache line by line over the page's first 256 bytes, which
@      hold the routine.
@ Every round adds timer 0's counter to RAM +24 (FRAMES_TICK).
@ RAM: +0 rounds, +4 checksum, +8 case, +12 interrupts, +16 sum of return
@ addresses, +20 frames, +24 sum of the counter, +28 interrupts taken at
@ the high vectors; the picture shows these words.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    .include "support/frames.inc"
    GUEST_VECTORS
    b .

    .equ L1, 0x10004000         @ first-level table (16 KB)
    .equ L2_HIGH, 0x10008000    @ coarse table of 0xFFF00000
    .equ L2_SWAP, 0x10008400    @ coarse table of 0x20000000 (case 4)
    .equ VECTORS, 0x106F0000    @ the RAM page at 0xFFFF0000 (case 2)
    .equ BUFFER, 0x10100000     @ where the overlays run; the aliases' RAM
    .equ RUN, 0x20000000        @ the alias code runs through
    .equ WRITE, 0x30000000      @ the alias code is written through
    .equ SWAP_A, 0x10200000     @ the two pages of case 4
    .equ SWAP_B, 0x10201000
    .equ FIXED, 0x10202000      @ the page after them, never remapped
    .equ SMALL, 0xFF2           @ small page, all access
    .equ CALLS, 16              @ calls a round
    .equ SHORT, 64              @ loops of a call of the smc routine

    @ A coarse table at `table` whose 256 pages all fault, made the
    @ first-level descriptor of the megabyte holding `va`; leaves r0 at the
    @ table (uses r0-r2).
    .macro COARSE_TABLE table, va
    ldr r0, =L1 + (\va >> 20) * 4
    ldr r1, =\table | 0x11
    str r1, [r0]
    ldr r0, =\table
    mov r1, #0
    mov r2, #256
1:  str r1, [r0], #4
    subs r2, r2, #1
    bne 1b
    ldr r0, =\table
    .endm

reset:
    GUEST_STACKS
    FRAMES_PICTURE
    ldr r4, [r10, #8]
    cmp r4, #7
    bhi .

    GUEST_FLAT_SECTIONS L1, r0, r1, r2
    cmp r4, #2
    bleq map_high
    cmp r4, #3
    bleq map_alias
    cmp r4, #4
    cmpne r4, #7
    bleq map_swap

    ldr r0, =L1
    mcr p15, 0, r0, c2, c0, 0   @ TTB
    mov r0, #0
    mcr p15, 0, r0, c8, c7, 0   @ invalidate the TLB
    mcr p15, 0, r0, c7, c5, 0   @ and the I-cache
    mrc p15, 0, r1, c1, c0, 0
    orr r1, r1, #0x1000         @ I-cache on
    cmp r4, #5
    cmpne r4, #6
    orrne r1, r1, #0x5          @ MMU and D-cache on
    cmp r4, #2
    orreq r1, r1, #0x2000       @ high vectors
    mcr p15, 0, r1, c1, c0, 0

    GUEST_TIMER_IRQ 14, 0x200020 @ every 150 timer ticks; lines 5 and 21
    SMC_SETUP
    ldr r4, [r10, #8]
    ldr pc, [pc, r4, lsl #2]
    b .
    .word whole, line, high, alias, swap, whole, line, swap

@ ---------------------------------------------------------------------------
@ Cases 0, 1, 5 and 6: the overlay manager. r11 the overlay loaded (none at
@ first), r12 1 when lines are invalidated one by one.
whole:
    mov r12, #0
    b overlays
line:
    mov r12, #1
overlays:
    ldr r8, =BUFFER
    mvn r11, #0
ov_round:
    mov r5, r9, lsr #3
    and r5, r5, #7
    adr r6, ov_order
    ldrb r5, [r6, r5]
    cmp r5, r11
    beq 3f
    mov r11, r5
    adr r6, ov_table
    add r6, r6, r5, lsl #3
    ldmia r6, {r5, r6}          @ the overlay's first and end address
    mov r7, r8
1:  ldr r0, [r5], #4            @ copied by the CPU
    str r0, [r7], #4
    cmp r5, r6
    blo 1b
    mov r0, #0
    mcr p15, 0, r0, c7, c10, 4  @ drain the write buffer
    cmp r12, #0
    mcreq p15, 0, r0, c7, c5, 0 @ invalidate the whole I-cache
    beq 3f
    mov r0, r8
2:  mcr p15, 0, r0, c7, c5, 1   @ or each line of the overlay
    add r0, r0, #32
    cmp r0, r7
    blo 2b
3:  mov r7, #CALLS
4:  SMC_CALL_LOOPED r8
    subs r7, r7, #1
    bne 4b
    FRAMES_TICK
    SMC_NEXT ov_round

ov_order:
    .byte 0, 2, 2, 1, 3, 0, 1, 1
    .align 2
ov_table:
    .word ov0, ov0_end, ov1, ov1_end, ov2, ov2_end, ov3, ov3_end

    @ An overlay: `pairs` additions and rotations of r0 looped r1 times,
    @ then a return; position-independent, so it runs wherever it is copied.
    .macro OVERLAY k, pairs
ov\k:
1:  .rept \pairs
    add r0, r0, #(\k * 16 + 3)
    eor r0, r0, r0, ror #(\k * 5 + 3)
    .endr
    subs r1, r1, #1
    bne 1b
    bx lr
ov\k\()_end:
    .endm

    OVERLAY 0, 10
    OVERLAY 1, 40
    OVERLAY 2, 24
    OVERLAY 3, 70

@ ---------------------------------------------------------------------------
@ Case 2: high vectors. The routine is written once.
high:
    SMC_WRITE_LOOPED r8, r9, r2
    mov r0, #0
    mcr p15, 0, r0, c7, c10, 4
    mcr p15, 0, r0, c7, c5, 0
1:  SMC_CALL_LOOPED r8, SHORT
    FRAMES_TICK
    SMC_COUNT
    b 1b

@ The vector page: the first six vectors parked, then the interrupt handler
@ and its literals, copied to VECTORS. The handler counts the interrupts
@ taken there at RAM +28 before it does what the one in the ROM does.
hv_page:
    .rept 6
    b .
    .endr
    stmfd sp!, {r0, r1}
    ldr r0, =0x10000000
    ldr r1, [r0, #28]
    add r1, r1, #1
    str r1, [r0, #28]
    ldmfd sp!, {r0, r1}
    FRAMES_IRQ
    .ltorg
hv_end:

map_high:
    COARSE_TABLE L2_HIGH, 0xFFFF0000
    ldr r1, =VECTORS | SMALL    @ every page a fault but 0xFFFF0000
    str r1, [r0, #0xF0 * 4]
    ldr r0, =hv_page
    ldr r1, =hv_end
    ldr r2, =VECTORS
2:  ldr r3, [r0], #4
    str r3, [r2], #4
    cmp r0, r1
    blo 2b
    bx lr

@ ---------------------------------------------------------------------------
@ Case 3: rewritten through one alias, run through the other.
alias:
    ldr r8, =RUN
    ldr r11, =WRITE
1:  tst r9, #3
    bne 2f
    SMC_WRITE_LOOPED r11, r9, r2
    mov r0, #0
    mcr p15, 0, r0, c7, c10, 4
    tst r9, #4
    mcreq p15, 0, r8, c7, c5, 1 @ the line, by the address it runs from
    mcrne p15, 0, r0, c7, c5, 0 @ the whole I-cache
2:  mov r7, #CALLS
3:  SMC_CALL_LOOPED r8
    subs r7, r7, #1
    bne 3b
    FRAMES_TICK
    SMC_COUNT
    b 1b

map_alias:
    ldr r0, =L1
    ldr r1, =BUFFER | 0xC02
    str r1, [r0, #(RUN >> 20) * 4]
    str r1, [r0, #(WRITE >> 20) * 4]
    bx lr

@ ---------------------------------------------------------------------------
@ Cases 4 and 7: the page under 0x20000000 changes at each frame's first
@ round. r11 the frame last seen, r4 the case.
swap:
    ldr r8, =RUN
    add r12, r8, #0x1000
    mvn r11, #0
1:  ldr r0, [r10, #20]
    cmp r0, r11
    beq 2f
    mov r11, r0
    tst r0, #1
    ldreq r1, =SWAP_A | SMALL
    ldrne r1, =SWAP_B | SMALL
    ldr r2, =L2_SWAP
    str r1, [r2]
    mov r0, #0
    mcr p15, 0, r0, c7, c10, 4  @ drain the write buffer
    cmp r4, #4
    mcreq p15, 0, r0, c8, c7, 0 @ invalidate the TLB
    mcreq p15, 0, r0, c7, c5, 0 @ and the I-cache
    beq 2f
    mcr p15, 0, r8, c8, c7, 1   @ or the page's TLB entry
    mov r0, r8
    add r1, r8, #256
3:  mcr p15, 0, r0, c7, c5, 1   @ and its lines
    add r0, r0, #32
    cmp r0, r1
    blo 3b
2:  SMC_CALL_LOOPED r8, SHORT
    SMC_CALL_LOOPED r12, SHORT
    FRAMES_TICK
    SMC_COUNT
    b 1b

map_swap:
    COARSE_TABLE L2_SWAP, RUN
    ldr r1, =SWAP_A | SMALL     @ every page a fault but the first two
    str r1, [r0]
    ldr r1, =FIXED | SMALL
    str r1, [r0, #4]
    ldr r0, =SWAP_A             @ two routines that sum differently
    mov r1, #1
    SMC_WRITE_LOOPED r0, r1, r2
    ldr r0, =SWAP_B
    mov r1, #0x80
    SMC_WRITE_LOOPED r0, r1, r2
    ldr r0, =FIXED
    mov r1, #0x40
    SMC_WRITE_LOOPED r0, r1, r2
    bx lr

irq:
    FRAMES_IRQ
