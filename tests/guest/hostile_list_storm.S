@ Starts the display list at 0x10800000 (put there by the test) again and
@ again without waiting for the engine: by a CPU store in a tight loop, or,
@ when RAM word 0x10000010 is 1, by a DMA channel copying the start word
@ while a second channel restarts both through the DMA start register.
    .arm
    .global _start
_start:
    mov r1, #0xA8000000
    ldr r0, =0x10800000
    str r0, [r1, #0x28]         @ list address
    mov r2, #0x10000000
    str r2, [r1, #0x98]         @ surface
    ldr r5, [r2, #0x10]
    cmp r5, #1
    beq by_dma
    mov r3, #1
1:  str r3, [r1]
    b 1b

by_dma:
    add r6, r2, #0x400000       @ the words the channels copy, clear of the surface
    mov r3, #1
    str r3, [r6]                @ the LCD start word
    mov r3, #3
    str r3, [r6, #4]            @ the DMA start word: channels 0 and 1
    ldr r4, =0xBC000000
    ldr r3, =0x00020001         @ one unit of 4 bytes
    str r3, [r4, #0x100]
    str r6, [r4, #0x104]
    str r1, [r4, #0x108]        @ channel 0: start word -> LCD start register
    str r3, [r4, #0x110]
    add r0, r6, #4
    str r0, [r4, #0x114]
    add r0, r4, #0x10
    str r0, [r4, #0x118]        @ channel 1: both channels started again
    mov r3, #3
2:  str r3, [r4, #0x10]
    b 2b
