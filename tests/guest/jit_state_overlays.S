@ An overlay manager whose overlays differ in size, for the tests that load
@ a state between two frames and compare the run at every later frame with
@ the run without the load. Each frame takes the overlay that an order
@ table names for it; the first round that sees a new one copies it from
@ the ROM into one buffer in RAM, drains the write buffer and invalidates
@ the whole I-cache, and every round calls the overlay loaded 16 times. The
@ overlays span 1 to 5 cache lines: after a small one replaced a larger
@ one, the machine holds other code lines than a state saved before, and
@ the buffer's first line is code under both, with other bytes, and holds
@ the small overlay's every translation. A timer interrupts every 300
@ cycles (150 timer ticks) and the vblank every frame; the handler sums the
@ addresses it returns to and counts the frames (support/frames.inc).
@ RAM: +0 rounds, +4 checksum, +12 interrupts, +16 sum of return addresses,
@ +20 frames, +24 sum of timer 0's counter; the picture shows these words.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    .include "support/frames.inc"
    GUEST_VECTORS
    b .

    .equ CALLS, 16              @ calls a round

reset:
    GUEST_STACKS
    FRAMES_PICTURE
    mov r0, #0
    mcr p15, 0, r0, c7, c5, 0   @ invalidate the I-cache
    mrc p15, 0, r1, c1, c0, 0
    orr r1, r1, #0x1000         @ and turn it on
    mcr p15, 0, r1, c1, c0, 0
    GUEST_TIMER_IRQ 14, 0x200020 @ every 150 timer ticks; lines 5 and 21
    SMC_SETUP
    mvn r11, #0                 @ the overlay loaded: none

round:
    ldr r5, [r10, #20]          @ the frame
    and r5, r5, #15
    adr r6, order
    ldrb r5, [r6, r5]
    cmp r5, r11
    beq 3f
    mov r11, r5
    adr r6, table
    add r6, r6, r5, lsl #3
    ldmia r6, {r5, r6}          @ the overlay's first and end address
    mov r7, r8
1:  ldr r0, [r5], #4            @ copied by the CPU
    str r0, [r7], #4
    cmp r5, r6
    blo 1b
    mov r0, #0
    mcr p15, 0, r0, c7, c10, 4  @ drain the write buffer
    mcr p15, 0, r0, c7, c5, 0   @ invalidate the whole I-cache
3:  mov r7, #CALLS
4:  SMC_CALL_LOOPED r8
    subs r7, r7, #1
    bne 4b
    FRAMES_TICK
    SMC_NEXT round

    @ By the frame count: overlays 0 and 2 span 1 line, 1 spans 3 and 3
    @ spans 5.
order:
    .byte 0, 0, 1, 2, 2, 0, 1, 2, 3, 2, 0, 3, 1, 2, 0, 2
    .align 2
table:
    .word ov0, ov0_end, ov1, ov1_end, ov2, ov2_end, ov3, ov3_end

    @ An overlay: `pairs` additions and rotations of r0 looped r1 times,
    @ then a return (2 x pairs + 3 words); position-independent, so it runs
    @ wherever it is copied.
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

    OVERLAY 0, 6
    OVERLAY 1, 22
    OVERLAY 2, 6
    OVERLAY 3, 38

irq:
    FRAMES_IRQ
