@ A busy machine for save-state tests: timer unit 0 interrupts every 1,000
@ timer ticks and the video engine's vblank every frame; the main loop keeps
@ changing the pixels of bitmap layer 0, the tile patterns and the tile map
@ with a linear congruential generator, and the vblank handler moves the tile
@ layer's scroll and the background colour.
@ RAM: +0 timer interrupts, +4 vblank interrupts, +8 main-loop rounds,
@ +12 generator state.
    .include "support/start.inc"
    .include "support/busy.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS
    ldr r1, =12345
    str r1, [r10, #12]

    @ Video engine: 80 x 64 picture, bitmap layer 0 (32 x 32 linear) and tile
    @ layer 0 (16-tile map), vblank interrupt on.
    ldr r9, =0xB8000000
    ldr r1, =(63 << 16) | 79
    str r1, [r9, #0x0C]
    mov r1, #0x11
    str r1, [r9, #0x100]
    mov r1, #0
    str r1, [r9, #0x130]
    ldr r1, =(31 << 16) | 31
    str r1, [r9, #0x134]
    ldr r1, =0x10100000
    str r1, [r9, #0x160]
    ldr r1, =0x10200000
    str r1, [r9, #0x140]
    ldr r1, =0x10210000
    str r1, [r9, #0x150]
    mov r1, #2
    str r1, [r9, #0x004]
    ldr r2, =0xB8000800
    ldr r1, =0x001F
    strh r1, [r2, #2]
    ldr r1, =0x03E0
    strh r1, [r2, #4]
    ldr r1, =0x7C00
    strh r1, [r2, #6]

    TIMER0_EVERY_1000_TICKS 0x200020 @ lines 5 and 21

    LCG_START
    ldr r7, =0x10100000
    ldr r8, =0x10200000
main:
    LCG_NEXT
    mov r1, r4, lsr #16
    ldr r2, =0x7FE
    and r2, r2, r4
    strh r1, [r7, r2]           @ a bitmap pixel (bit 15 may make it transparent)
    mov r1, r4, lsr #8
    and r1, r1, #3
    mov r2, r4, lsr #4
    and r2, r2, #0xFF
    add r2, r2, #0x10000
    strb r1, [r8, r2]           @ a pattern byte of tiles 0-3
    mov r1, r4, lsr #20
    and r1, r1, #3
    mov r2, r4, lsr #12
    ldr r3, =0x7FE
    and r2, r2, r3
    strh r1, [r8, r2]           @ a map entry
    ldr r1, [r10, #8]
    add r1, r1, #1
    str r1, [r10, #8]
    b main

irq:
    stmfd sp!, {r0-r3}
    ldr r3, =0xDC000000
    ldr r0, [r3, #0x24]         @ acknowledge: the line served
    cmp r0, #21
    bne 1f
    ldr r1, [r10, #4]           @ vblank
    add r1, r1, #1
    str r1, [r10, #4]
    ldr r2, =0xB8000000
    add r0, r1, r1, lsl #16
    str r0, [r2, #0x110]        @ tile scroll x = y = frames
    ldr r0, =0x421
    mul r0, r1, r0
    str r0, [r2, #0x10C]        @ background colour
    mov r0, #2
    str r0, [r2]                @ clear vblank
    b 2f
1:  ldr r1, [r10]               @ timer
    add r1, r1, #1
    str r1, [r10]
    ldr r2, =0x900A0000
    mov r0, #1
    str r0, [r2, #0x2C]
2:  ldr r0, [r3, #0x28]
    str r0, [r3, #0x2C]         @ restore the limit
    ldmfd sp!, {r0-r3}
    subs pc, lr, #4
