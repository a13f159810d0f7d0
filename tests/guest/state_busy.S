@ A console with every block at work at once, for states saved in the middle
@ of it: the video engine shows a bitmap and a tile layer that the main loop
@ keeps changing and whose scroll and background colour the vblank handler
@ moves; timer unit 0 interrupts every 10,000 timer ticks; two sound voices
@ loop over a table; the graphics engine draws the display list at
@ 0x10800000 (put there by the host) once a frame onto a surface at
@ 0x10C00000; the native movie player plays the MIAV stream in the ring at
@ 0x10100000 (its end address in RAM word 0x10000014, both put there by the
@ host), over and over, each frame message answered with a decode; and the
@ disc is spun up, four sectors from LBA 16 read into a ring, and again.
@
@ The main loop never waits on a block: each has a step that looks at its
@ status and moves on; after a round the loop waits for the next interrupt.
@ A boot ROM (its first word is a branch).
@
@ RAM at 0x10000000 (words): 0 timer interrupts, 4 vblank interrupts, 8
@ main-loop rounds, 12 generator state, 16 lists drawn, 20 the movie ring's
@ end, 24 movie messages answered, 28 disc reads done, 32 the disc step's
@ state, 36 the vblank count of the last list started, 40 the servo's status.
    .include "support/start.inc"
    .include "support/busy.inc"
    .include "support/movie.inc"
    .include "support/snd_voices.inc"
    GUEST_VECTORS
    b .

    .equ CD,      0xC4000000
    .equ LCD,     0xA8000000
    .equ SYS,     0x900A0000
    .equ MAILBOX, 0x1001C000
    .equ BITMAP,  0x10600000
    .equ MAP,     0x10610000    @ the tile patterns 0x10000 on
    .equ SAMPLES, 0x10700000
    .equ LIST,    0x10800000
    .equ SURFACE, 0x10C00000
    .equ CD_RING, 0x10500000
    .equ CD_SLOTS_AT, 0x10510000
    .equ Y,       0x10400000
    .equ CB,      0x10480000
    .equ CR,      0x104A0000

    .include "support/cd_servo.inc"
    SND_VOICES SAMPLES
    MOVIE_SIGNATURE

reset:
    GUEST_STACKS
    ldr r1, =12345
    str r1, [r10, #12]

    VE_TWO_LAYERS BITMAP, MAP
    SND_TABLE SAMPLES
    SND_KEY_ON
    MOVIE_FIRMWARE_START
    MOVIE_PLAY

    @ Graphics engine: the list's address and surface; the first start
    @ comes from the main loop.
    ldr r4, =LCD
    ldr r1, =LIST
    str r1, [r4, #0x28]
    ldr r1, =SURFACE
    str r1, [r4, #0x98]
    mvn r1, #0
    str r1, [r10, #36]

    @ Disc: is one in? (the servo's status after the word 0x391F)
    mov r0, #16
    ldr r1, =0x391F
    mov r2, #3
    bl serial
    ldr r4, =CD
    ldr r0, [r4, #0x10]
    str r0, [r10, #40]

    TIMER0_EVERY_1000_TICKS 0x200020 @ lines 5 and 21
    mov r1, #99
    str r1, [r0, #0x18]         @ compare 0 = 99: every 10,000 timer ticks

    LCG_START
    ldr r7, =BITMAP
    ldr r8, =MAP
main:
    bl ge_step
    bl movie_step
    bl cd_step
    VE_SCRIBBLE
    @ Then wait for the next interrupt in the boot ROM's delay loop, which
    @ the scheduler skips whole: the handler sends the loop round again.
idle:
    mov r3, #0
1:  add r3, r3, #1
    cmp r3, #0xFE
    bls 1b
    b idle
idle_end:

@ Starts the list once a vblank, after acknowledging the last one's end.
ge_step:
    ldr r0, [r10, #4]
    ldr r1, [r10, #36]
    cmp r0, r1
    bxeq lr
    ldr r4, =LCD
    cmn r1, #1                  @ the first start: nothing to wait for
    beq 1f
    ldr r1, [r4, #0x14]
    tst r1, #8
    bxeq lr
    mov r1, #8
    str r1, [r4, #0x14]
    ldr r1, [r10, #16]
    add r1, r1, #1
    str r1, [r10, #16]
1:  str r0, [r10, #36]
    mov r1, #1
    str r1, [r4]
    bx lr

@ Answers a frame message: decode into the picture buffers; when the ring
@ ran out (no video in the message), play it again.
movie_step:
    ldr r12, =SYS
    ldr r9, [r12, #0x104]
    tst r9, #1
    bxeq lr
    ldr r11, =MAILBOX
    ldr r9, [r10, #24]
    add r9, r9, #1
    str r9, [r10, #24]
    ldr r9, [r11, #0xA4]        @ the message's video length
    cmp r9, #0
    moveq r9, #0x81
    streq r9, [r11]
    moveq r9, #1
    streq r9, [r12, #0x108]
    ldr r9, =0x8092
    str r9, [r11, #0xC0]
    ldr r9, =Y
    str r9, [r11, #0xCC]
    ldr r9, =CB
    str r9, [r11, #0xD0]
    ldr r9, =CR
    str r9, [r11, #0xD4]
    mov r9, #0
    str r9, [r11, #0xDC]
    str r9, [r12, #0x104]
    bx lr

@ The disc, one state at a time: 0 focus, 32x speed, sled inward; 1 until
@ subcode Q shows the lead-in, then play and read four data sectors from
@ 00:02:16 into an eight-sector ring; 2 until the read stops.
cd_step:
    push {lr}
    ldr r4, =CD
    ldr r0, [r10, #32]
    cmp r0, #1
    beq cd_seek
    bhi cd_reading
    mov r2, #1
    mov r0, #8
    mov r1, #0x08               @ focus
    bl serial
    mov r0, #16
    ldr r1, =0xE065             @ speed select
    bl serial
    mov r0, #20
    ldr r1, =0xD000C            @ 32x
    bl serial
    mvn r0, #0
    str r0, [r4, #0x64]
    mov r0, #8
    mov r1, #0x23               @ sled inward
    bl serial
    mov r0, #1
    str r0, [r10, #32]
    pop {pc}
cd_seek:
    ldr r0, [r4, #0x64]
    tst r0, #0x20
    popeq {pc}
    mov r0, #0x20
    str r0, [r4, #0x64]
    ldr r0, [r4, #0x54]
    tst r0, #0xFF               @ track 0: the lead-in
    popne {pc}
    mov r2, #1
    mov r0, #8
    mov r1, #0x24               @ tracking on, sled off: play
    bl serial
    mov r0, #0
    str r0, [r4, #0x70]         @ no slot filled
    CD_READ_LBA16 CD_RING, CD_SLOTS_AT
    mov r0, #2
    str r0, [r10, #32]
    pop {pc}
cd_reading:
    ldr r0, [r4, #0x40]
    tst r0, #4
    popne {pc}
    ldr r0, [r10, #28]
    add r0, r0, #1
    str r0, [r10, #28]
    mov r0, #0
    str r0, [r10, #32]
    pop {pc}

irq:
    VE_TIMER_IRQ_SERVE
    sub r0, lr, #4              @ where the main loop was
    ldr r1, =idle
    sub r0, r0, r1
    cmp r0, #idle_end - idle
    ldrlo lr, =main + 4         @ waiting: go round again
    ldmfd sp!, {r0-r3}
    subs pc, lr, #4

    .ltorg
