@ Plays the MIAV stream put in the ring at 0x10100000 (its end address in
@ RAM word 0x10000014, both put there by the test) on the native movie
@ player, and answers every frame message at once, for ever, counting the
@ messages and playing the ring again whenever it runs out.
    .arm
    .global _start
_start:
    @ The movie firmware's four signature words, into DSP program memory by
    @ DMA: one descriptor of one unit each, from halfwords at 0x10002000.
    adr r0, signature
    ldr r1, =0x10002000
    ldr r2, =0x10001000
    ldr r4, =0x00400000
    ldr r5, =0x1F004800
    mov r3, #4
1:  ldr r6, [r0], #4            @ the word
    ldr r7, [r0], #4            @ its system address
    strh r6, [r1]
    str r4, [r2]
    str r5, [r2, #4]
    str r1, [r2, #8]
    str r7, [r2, #12]
    subs r3, r3, #1
    addne r8, r2, #32
    moveq r8, #0
    str r8, [r2, #16]
    mov r8, #1
    str r8, [r2, #20]
    mov r8, #2
    str r8, [r2, #24]
    str r8, [r2, #28]
    add r1, r1, #2
    add r2, r2, #32
    bne 1b
    ldr r8, =0xC0000000
    ldr r9, =0x10001000
    str r9, [r8, #0x88]
    mov r9, #2
    str r9, [r8, #0x80]

    ldr r12, =0x900A0000
    ldr r9, =0x08000800
    str r9, [r12, #0x24]        @ windows on RAM: the mailbox is at 0x1001C000
    mov r9, #1
    str r9, [r12, #0x20]        @ run: the player engages

    ldr r11, =0x1001C000
    ldr r9, =0x10100000
    str r9, [r11, #0x08]        @ ring start
    mov r10, #0x10000000
    ldr r9, [r10, #0x14]
    str r9, [r11, #0x0C]        @ ring end
    ldr r9, =0x10400000
    str r9, [r11, #0x18]        @ Y
    ldr r9, =0x10480000
    str r9, [r11, #0x1C]        @ Cb
    ldr r9, =0x104A0000
    str r9, [r11, #0x20]        @ Cr
    ldr r9, =0x10300000
    str r9, [r11, #0x24]        @ audio ring A
    ldr r9, =0x10310000
    str r9, [r11, #0x28]        @ audio ring B
    mov r9, #0x1000
    str r9, [r11, #0x2C]        @ audio ring size
    mov r9, #0x81
    str r9, [r11]               @ play
    mov r9, #1
    str r9, [r12, #0x108]       @ command doorbell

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

signature:
    .word 0x2694, 0xDC021A00
    .word 0x1E03, 0xDC021A64
    .word 0x1000, 0xDC021A7C
    .word 0x795F, 0xDC021ABA
