@ Test boot ROM of the front end.
@
@ Passes the boot ROM identification (its first word is a branch), writes
@ "KTST" to the memory card at 0x001000 over SPI, draws a known picture
@ through the video engine and toggles the two LEDs every 30 frames, timed by
@ the video engine's vblank status bit.
@
@ Picture, 320x240:
@  - background colour 0x5104;
@  - bitmap layer 0: window (40,30)-(199,149), 160x120 linear 16-bit pixels at
@    0x10100000; pixel (i,j) = (j>>3) | (i>>2)<<5 | 16<<10, transparent (bit 15)
@    where ((i>>3) + (j>>3)) is odd;
@  - tile layer 0: map 32 tiles wide at 0x10200000, patterns at 0x10210000,
@    scroll x = -4, y = 0; tile 1 is a yellow X (palette 1 = 0x03FF), tile 2
@    solid white (palette 2 = 0x7FFF); map row 2, columns 3-8 hold tile 1, map
@    row 25 alternates tiles 1 and 2 across all 32 columns.
    .arm
    .global _start
_start:
    b       start
    b       .               @ undefined
    b       .               @ SWI
    b       .               @ prefetch abort
    b       .               @ data abort
    b       .
    b       .               @ IRQ
    b       .               @ FIQ

    .equ VE,        0xB8000000
    .equ PALETTE,   0xB8000800
    .equ BITMAP,    0x10100000
    .equ TILEMAP,   0x10200000
    .equ PATTERNS,  0x10210000
    .equ GPIO0,     0x90000000
    .equ GPIO1,     0x900D0000
    .equ SPI,       0xA1000000

start:
    ldr     sp, =0x10FFF000

    @ Memory card: chip select low (GPIO controller 0, port 2, bit 3), then
    @ load page 0x001000 into buffer 1 (0x53, 32 bits) and write "KTST" at
    @ its start through buffer 1 into the page (0x82, 64 bits).
    ldr     r0, =GPIO0
    mov     r1, #0xFF
    str     r1, [r0, #0x90]
    mov     r1, #0
    str     r1, [r0, #0x94]
    ldr     r0, =SPI
    ldr     r1, =0x53001000
    str     r1, [r0, #0x1C]
    ldr     r1, =((31 << 16) | 1)
    str     r1, [r0, #0x04]
    ldr     r1, =0x82001000
    str     r1, [r0, #0x1C]
    ldr     r1, =0x4B545354         @ "KTST", first byte in the top bits
    str     r1, [r0, #0x20]
    ldr     r1, =((63 << 16) | 1)
    str     r1, [r0, #0x04]

    @ Bitmap layer 0 pixels: r0 = address, r1 = row i, r2 = column j.
    ldr     r0, =BITMAP
    mov     r1, #0
1:  mov     r2, #0
2:  mov     r3, r2, lsr #3          @ red = j >> 3
    mov     r4, r1, lsr #2
    orr     r3, r3, r4, lsl #5      @ green = i >> 2
    orr     r3, r3, #(16 << 10)     @ blue = 16
    mov     r5, r1, lsr #3          @ ((i >> 3) + (j >> 3)) odd: transparent
    add     r5, r5, r2, lsr #3
    tst     r5, #1
    orrne   r3, r3, #0x8000
    strh    r3, [r0], #2
    add     r2, r2, #1
    cmp     r2, #160
    blt     2b
    add     r1, r1, #1
    cmp     r1, #120
    blt     1b

    @ Tile patterns: tile 0 transparent, tile 1 an X of index 1, tile 2 solid 2.
    ldr     r0, =PATTERNS
    mov     r1, #0
    mov     r2, #0
3:  strb    r1, [r0, r2]            @ tile 0 (64 bytes of 0)
    add     r2, r2, #1
    cmp     r2, #64
    blt     3b
    add     r0, r0, #64
    mov     r1, #0                  @ row
4:  mov     r2, #0                  @ column
5:  mov     r3, #0
    cmp     r1, r2
    moveq   r3, #1
    rsb     r4, r2, #7
    cmp     r1, r4
    moveq   r3, #1
    add     r4, r2, r1, lsl #3
    strb    r3, [r0, r4]
    add     r2, r2, #1
    cmp     r2, #8
    blt     5b
    add     r1, r1, #1
    cmp     r1, #8
    blt     4b
    add     r0, r0, #64
    mov     r1, #2
    mov     r2, #0
6:  strb    r1, [r0, r2]            @ tile 2
    add     r2, r2, #1
    cmp     r2, #64
    blt     6b

    @ Tile map: 32 x 64 entries of u16, all 0, then the two rows.
    ldr     r0, =TILEMAP
    mov     r1, #0
    mov     r2, #0
7:  str     r1, [r0, r2]
    add     r2, r2, #4
    cmp     r2, #4096
    blt     7b
    add     r3, r0, #(2 * 32 * 2)   @ row 2
    mov     r1, #1
    mov     r2, #3
8:  add     r4, r3, r2, lsl #1
    strh    r1, [r4]
    add     r2, r2, #1
    cmp     r2, #9
    blt     8b
    add     r3, r0, #(25 * 32 * 2)  @ row 25
    mov     r2, #0
9:  and     r1, r2, #1
    add     r1, r1, #1              @ 1, 2, 1, 2, ...
    add     r4, r3, r2, lsl #1
    strh    r1, [r4]
    add     r2, r2, #1
    cmp     r2, #32
    blt     9b

    @ Palette entries 1 and 2.
    ldr     r0, =PALETTE
    ldr     r1, =0x03FF0000
    str     r1, [r0]
    ldr     r1, =0x00007FFF
    str     r1, [r0, #4]

    @ Video engine registers.
    ldr     r0, =VE
    ldr     r1, =((239 << 16) | 319)
    str     r1, [r0, #0x00C]
    mov     r1, #1                  @ tile layer 0: 32 tiles wide
    str     r1, [r0, #0x104]
    mov     r1, #0                  @ both bitmaps linear
    str     r1, [r0, #0x108]
    ldr     r1, =0x5104
    str     r1, [r0, #0x10C]
    ldr     r1, =0x0000FFFC         @ scroll x = -4, y = 0
    str     r1, [r0, #0x110]
    ldr     r1, =((30 << 16) | 40)
    str     r1, [r0, #0x130]
    ldr     r1, =((149 << 16) | 199)
    str     r1, [r0, #0x134]
    ldr     r1, =TILEMAP
    str     r1, [r0, #0x140]
    ldr     r1, =PATTERNS
    str     r1, [r0, #0x150]
    ldr     r1, =BITMAP
    str     r1, [r0, #0x160]
    mov     r1, #0x11               @ tile layer 0 and bitmap layer 0 on
    str     r1, [r0, #0x100]

    @ LEDs: port 1 of both GPIO controllers drives outputs.
    ldr     r6, =GPIO0
    ldr     r7, =GPIO1
    mov     r1, #0xFF
    str     r1, [r6, #0x50]
    str     r1, [r7, #0x50]
    mov     r8, #0                  @ frame count
    mov     r9, #0                  @ LED phase

frame:
    @ Drive the LEDs from the phase: play LED = phase, power LED = NOT phase
    @ (the power LED is on while controller 1 port 1 bit 2 is low).
    mov     r1, r9, lsl #1
    str     r1, [r6, #0x54]
    mov     r1, r9, lsl #2
    str     r1, [r7, #0x54]
    @ Wait for vblank and acknowledge it.
10: ldr     r1, [r0]
    tst     r1, #2
    beq     10b
    mov     r1, #2
    str     r1, [r0]
    add     r8, r8, #1
    cmp     r8, #30
    blt     frame
    mov     r8, #0
    eor     r9, r9, #1
    b       frame
    .ltorg
