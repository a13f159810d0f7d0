@ RAM the CD interface writes while the CPU holds on to what was there: code
@ in a CD audio ring, or a first-level page table in use.
@
@ The word at 0x10100040, set before the program starts, picks the case:
@
@ 0, CD audio: the left sample ring is 512 bytes at 0x10200000, smaller than
@ the 1,176 bytes of left samples one CD-DA sector brings, so its pointer
@ goes round twice and stops 152 bytes in. "mov r0, #1; bx lr" is placed at
@ ring + 256 and called; then one sector is read, whose left samples put
@ "mov r0, #2; bx lr" there, and the routine is called again.
@
@ 1, page table: the MMU runs on a table at 0x10010000 in which virtual
@ 0x18000000 is a section at 0x10200000. A word is read through it; then one
@ data sector is read over the table's first 2,048 bytes, in which that
@ section lies at 0x10300000, and the word is read again.
@
@ Either way the disc is brought to play the way a game's loader does (focus,
@ 32x speed, sled inward to the lead-in, play) and the next sector is read,
@ whatever its address. RAM at 0x10100000 (words): 0 before, 4 after the
@ sector, 8 the CD status when the read stopped, 12 done (1).
    .arm
    .global _start
_start:
    b       start

    .equ CD,     0xC4000000
    .equ OUT,    0x10100000
    .equ CASE,   0x10100040
    .equ RING,   0x10200000
    .equ RIGHT,  0x10210000
    .equ SLOTS,  0x10500000
    .equ TABLE,  0x10010000
    .equ VIEW,   0x18005000

    .include "support/cd_servo.inc"

@ Reads the next sector with the control word in r0 (read enable added) and
@ waits until the read stops; the status goes to OUT + 8. Uses r0-r1, r4.
read_one:
    ldr     r4, =CD
    ldr     r1, =SLOTS
    str     r1, [r4, #0x3C]
    mov     r1, #0
    str     r1, [r4, #0x80]     @ no threshold
    str     r1, [r4, #0x70]     @ no slot filled
    ldr     r1, =0x01000000     @ any sector
    str     r1, [r4, #0x1C]
    mov     r1, #1
    str     r1, [r4, #0x20]
    str     r0, [r4, #0x40]
    orr     r0, r0, #4
    str     r0, [r4, #0x40]
2:  ldr     r0, [r4, #0x40]
    tst     r0, #4
    bne     2b
    ldr     r0, [r4, #0x64]
    ldr     r1, =OUT
    str     r0, [r1, #8]
    bx      lr

start:
    ldr     sp, =0x10FFF000
    bl      spin_up
    ldr     r0, =CASE
    ldr     r0, [r0]
    cmp     r0, #0
    bne     page_table

    @ Code in the CD audio ring.
    ldr     r5, =RING + 256
    ldr     r0, =0xE3A00001     @ mov r0, #1
    ldr     r1, =0xE12FFF1E     @ bx lr
    stmia   r5, {r0, r1}
    blx     r5
    ldr     r1, =OUT
    str     r0, [r1, #0]
    ldr     r4, =CD
    ldr     r0, =RING
    str     r0, [r4, #0x24]     @ left pointer
    str     r0, [r4, #0x28]
    add     r0, r0, #512 - 4
    str     r0, [r4, #0x2C]
    ldr     r0, =RIGHT
    str     r0, [r4, #0x30]
    str     r0, [r4, #0x34]
    add     r0, r0, #512 - 4
    str     r0, [r4, #0x38]
    mov     r0, #0x60           @ CD audio
    bl      read_one
    blx     r5
    ldr     r1, =OUT
    str     r0, [r1, #4]
    b       done

page_table:
    ldr     r0, =TABLE
    mov     r1, #0
    mov     r2, #0
3:  str     r1, [r0, r2]        @ every entry a fault
    add     r2, r2, #4
    cmp     r2, #0x4000
    bne     3b
    ldr     r1, =0x00000C02
    str     r1, [r0]            @ ROM flat
    ldr     r1, =0x10000C02
    mov     r2, #0x400
4:  str     r1, [r0, r2]        @ RAM flat
    add     r1, r1, #0x100000
    add     r2, r2, #4
    cmp     r2, #0x440
    bne     4b
    ldr     r1, =0xC4000C02
    add     r2, r0, #0x3000
    str     r1, [r2, #0x100]    @ the CD interface (entry 0xC40)
    ldr     r1, =0x10200C02
    str     r1, [r0, #0x180 * 4] @ the view
    ldr     r1, =0x10205000
    ldr     r2, =0x0A0A0A0A
    str     r2, [r1]
    ldr     r1, =0x10305000
    ldr     r2, =0x0B0B0B0B
    str     r2, [r1]
    mcr     p15, 0, r0, c2, c0, 0 @ TTB
    mrc     p15, 0, r1, c1, c0, 0
    orr     r1, r1, #1
    mcr     p15, 0, r1, c1, c0, 0 @ MMU on
    @ Every table page this program walks is marked before the view is
    @ read, so no later walk flushes the TLB for its own reasons.
    ldr     r4, =CD
    ldr     r0, [r4, #0x64]
    ldr     r5, =VIEW
    ldr     r0, [r5]
    ldr     r1, =OUT
    str     r0, [r1, #0]
    ldr     r4, =CD
    ldr     r0, =TABLE
    str     r0, [r4, #0x24]     @ the ring is the table's first 2,048 bytes
    str     r0, [r4, #0x28]
    ldr     r0, =TABLE + 2048 - 4
    str     r0, [r4, #0x2C]
    mov     r0, #2 << 3         @ data
    bl      read_one
    ldr     r0, [r5]
    ldr     r1, =OUT
    str     r0, [r1, #4]

done:
    ldr     r1, =OUT
    mov     r0, #1
    str     r0, [r1, #12]
5:  b       5b
    .ltorg
