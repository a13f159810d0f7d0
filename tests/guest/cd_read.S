@ Reads four sectors from the disc the way a game's loader does; a boot ROM
@ (its first word is a branch), so `make run BIOS=build/guest/cd_read.bin
@ DISC=...` runs it on a disc.
@
@ Asks the servo whether a disc is in (status read after the word 0x391F),
@ focuses, selects 32x speed, moves the sled inward until subcode Q shows the
@ lead-in (track 0), starts play and reads LBA 16-19 (target 00:02:16) as data
@ into a ring of eight sectors at 0x10400000, with the header slots at
@ 0x10500000, polling the status until the read stops.
@
@ RAM at 0x10100000 (words): 0 the status byte read, 1 the subcode Q bytes
@ 0-1 register when play started, 2 sector ticks seen during the sled move,
@ 3 the status when the read stopped, 4 the slot status, 5 done (1).
    .arm
    .global _start
_start:
    b       start

    .equ CD,    0xC4000000
    .equ OUT,   0x10100000
    .equ RING,  0x10400000
    .equ SLOTS, 0x10500000

    .include "support/cd_servo.inc"

start:
    ldr     sp, =0x10FFF000
    ldr     r4, =CD
    ldr     r5, =OUT
    CD_ASK_DISC
    ldr     r0, [r4, #0x10]
    str     r0, [r5, #0]
    bl      spin_up
    str     r0, [r5, #8]
    ldr     r0, [r4, #0x54]
    str     r0, [r5, #4]

    CD_READ RING, 8, SLOTS, 4
2:  ldr     r0, [r4, #0x40]
    tst     r0, #4
    bne     2b
    ldr     r0, [r4, #0x64]
    str     r0, [r5, #12]
    ldr     r0, [r4, #0x70]
    str     r0, [r5, #16]
    mov     r0, #1
    str     r0, [r5, #20]
3:  b       3b
    .ltorg
