@ Restarts a DSP DMA chain of two 128 KB descriptors linked to each other
@ again and again: by a CPU store in a tight loop, or, when RAM word
@ 0x10000010 is 1, by the DSP's own program, which stores the start bit in
@ a loop (it runs from RAM behind the DSP's program window).
    .arm
    .global _start
_start:
    ldr r0, =0x10001000         @ descriptor A: S -> T, then B
    ldr r1, =0x10001020         @ descriptor B: T -> S, then A
    ldr r2, =0x00400000
    ldr r3, =0x1F004800
    ldr r4, =0x10100000         @ S
    ldr r5, =0x10200000         @ T
    mov r6, #0x10000            @ units
    mov r7, #2                  @ steps
    str r2, [r0]
    str r3, [r0, #4]
    str r4, [r0, #8]
    str r5, [r0, #12]
    str r1, [r0, #16]
    str r6, [r0, #20]
    str r7, [r0, #24]
    str r7, [r0, #28]
    str r2, [r1]
    str r3, [r1, #4]
    str r5, [r1, #8]
    str r4, [r1, #12]
    str r0, [r1, #16]
    str r6, [r1, #20]
    str r7, [r1, #24]
    str r7, [r1, #28]
    ldr r8, =0xC0000000
    str r0, [r8, #0x88]         @ channel 0 starts at A
    mov r9, #0x10000000
    ldr r10, [r9, #0x10]
    cmp r10, #1
    beq by_dsp
    mov r10, #2
1:  str r10, [r8, #0x80]
    b 1b

by_dsp:
    @ DSP program address 0xF800 is RAM 0x1001F000 with both windows on RAM:
    @ r2 := 2; r6 := 0xFD3D; then store r2 at r6 + 3 (the low half of the
    @ channel's control word, 0xFD40) and branch back, for ever.
    ldr r11, =0x1001F000
    ldr r10, =0x263D2202
    str r10, [r11]
    ldr r10, =0x632636FD
    str r10, [r11, #4]
    ldr r10, =0x00000FFF
    str r10, [r11, #8]
    ldr r12, =0x900A0000
    ldr r10, =0x08000800
    str r10, [r12, #0x24]       @ windows
    mov r10, #1
    str r10, [r12, #0x20]       @ run
2:  b 2b
