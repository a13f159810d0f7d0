@ Plays the MIAV stream put in the ring at 0x10100000 (its end address in
@ RAM word 0x10000014, both put there by the test) on the native movie
@ player, and answers every frame message at once, for ever, counting the
@ messages and playing the ring again whenever it runs out.
    .include "support/movie.inc"
    .arm
    .global _start
_start:
    MOVIE_FIRMWARE_START
    MOVIE_PLAY

2:  ldr r9, [r12, #0x104]
    tst r9, #1
    beq 2b
    ldr r9, [r10, #0x18]
    add r9, r9, #1
    str r9, [r10, #0x18]        @ messages answered, in RAM word 0x10000018
    ldr r9, [r11, #0xA4]        @ the message's video length
    cmp r9, #0
    moveq r9, #0x81
    streq r9, [r11]
    moveq r9, #1
    streq r9, [r12, #0x108]     @ the ring ran out: play it again
    mov r9, #0
    str r9, [r12, #0x104]       @ answer the frame message
    b 2b

    MOVIE_SIGNATURE
