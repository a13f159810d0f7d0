@ Code rewritten in the ways that keep the JIT's translations in question,
@ under interrupts, for the tests that load a state between two frames and
@ compare the run at every later frame with the run without the load. A
@ timer interrupts every 400 cycles (200 timer ticks) and the vblank every
@ frame; the handler sums the addresses it returns to and counts the frames
@ (support/frames.inc). The routine is smc_routine.inc's; its additions run
@ 256 times in a call after a rewrite (some 2,000 cycles: a rewritten call
@ spans several slice ends, so one that runs on the interpreter in one run
@ and translated in another shows) and 64 times in an unchanged call; the
@ word at RAM +8 picks what happens to it:
@   0  rewritten before every call, its I-cache line invalidated;
@   1  rewritten before every call, the whole I-cache invalidated;
@   2  rewritten before every call, no maintenance;
@   3  bursts: rewritten before each of 50 calls, then called 2,000 times
@      unchanged (two frames in all), and again;
@   4  called unchanged in frames 0-2, each call followed by a pause of some
@      10,000 cycles (so a frame mostly starts outside the routine), then as
@      in 0 from frame 3 on;
@   5  8 routines of 239 additions and a return, 15 lines each (120 lines
@      in a row), called in turn, each line's first word rewritten and the
@      line invalidated before every call: every line is dropped four times
@      a frame before it runs on the interpreter, 480 drops a frame in 40
@      translations or so;
@   6  called unchanged 2,000 times (into frame 1), idle (not called) until
@      frame 6, then as in 0.
@ Every round adds timer 0's counter to RAM +24 (FRAMES_TICK).
@ RAM: +0 rounds, +4 checksum, +8 case, +12 interrupts, +16 sum of return
@ addresses, +20 frames, +24 sum of the counter; the picture shows these
@ words.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    .include "support/frames.inc"
    GUEST_VECTORS
    b .

    .equ LONG, 256              @ times a call after a rewrite
    .equ SHORT, 64              @ times an unchanged call
    .equ ROUTINES, 8            @ case 5
    .equ LINES, 15

reset:
    GUEST_STACKS
    FRAMES_PICTURE
    GUEST_TIMER_IRQ 19, 0x200020 @ every 200 timer ticks; lines 5 and 21

    SMC_SETUP
    SMC_WRITE_LOOPED r8, r9, r2
    ldr r4, [r10, #8]
    cmp r4, #6
    ldrls pc, [pc, r4, lsl #2]
    b .
    .word line, whole, none, burst, warm, many, idle

line:
    SMC_WRITE_LOOPED r8, r9, r2
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    SMC_CALL_LOOPED r8, LONG
    FRAMES_TICK
    SMC_NEXT line

whole:
    SMC_WRITE_LOOPED r8, r9, r2
    mcr p15, 0, r0, c7, c5, 0   @ invalidate the whole I-cache
    SMC_CALL_LOOPED r8, LONG
    FRAMES_TICK
    SMC_NEXT whole

none:
    SMC_WRITE_LOOPED r8, r9, r2
    SMC_CALL_LOOPED r8, LONG
    FRAMES_TICK
    SMC_NEXT none

burst:
    mov r7, #50
1:  SMC_WRITE_LOOPED r8, r9, r2
    mcr p15, 0, r8, c7, c5, 1
    SMC_CALL_LOOPED r8, LONG
    FRAMES_TICK
    SMC_COUNT
    subs r7, r7, #1
    bne 1b
    ldr r7, =2000
2:  SMC_CALL_LOOPED r8, SHORT
    FRAMES_TICK
    SMC_COUNT
    subs r7, r7, #1
    bne 2b
    b burst

warm:
    ldr r0, [r10, #20]
    cmp r0, #3
    bhs line
    SMC_CALL_LOOPED r8, SHORT
    FRAMES_TICK
    SMC_COUNT
    SMC_PAUSE
    b warm

many:
    mov r5, r8                  @ each routine written whole once
    mov r7, #ROUTINES
1:  ldr r6, =LINES * 16 - 1
2:  and r2, r6, #0xFF
    orr r2, r2, #0xE2000000
    orr r2, r2, #0x00800000     @ add r0, r0, #n
    str r2, [r5], #4
    subs r6, r6, #1
    bne 2b
    ldr r2, =0xE12FFF1E         @ bx lr
    str r2, [r5], #4
    subs r7, r7, #1
    bne 1b
many_round:
    mov r7, #0
1:  mov r2, #LINES * 64
    mla r6, r7, r2, r8          @ routine r7
    mov r5, #0
2:  add r2, r9, r5              @ the first word of each of its lines
    and r2, r2, #0xFF
    orr r2, r2, #0xE2000000
    orr r2, r2, #0x00800000     @ add r0, r0, #(round + line)
    str r2, [r6, r5, lsl #6]
    add r1, r6, r5, lsl #6
    mcr p15, 0, r1, c7, c5, 1   @ invalidate the I-cache line
    add r5, r5, #1
    cmp r5, #LINES
    bne 2b
    SMC_CALL r6
    add r7, r7, #1
    cmp r7, #ROUTINES
    bne 1b
    FRAMES_TICK
    SMC_NEXT many_round

idle:
    ldr r7, =2000
1:  SMC_CALL_LOOPED r8, SHORT
    FRAMES_TICK
    SMC_COUNT
    subs r7, r7, #1
    bne 1b
2:  FRAMES_TICK
    ldr r0, [r10, #20]
    cmp r0, #6
    blo 2b
    b line

irq:
    FRAMES_IRQ
