@ Reads 24 sectors (LBA 16-39) from the disc while changing the CPU clock
@ every four sectors, slower and faster in turn, the way a game that drops
@ its clock during loading would. A boot ROM (its first word is a branch).
@
@ The drive is started as cd_read.S does it (disc check, focus, 32x, sled
@ inward to the lead-in, play), then the read goes into a ring of 32
@ sectors at 0x10400000 with the header slots at 0x10500000. Every filled
@ slot is logged and released at once, so the four slots never overrun.
@
@ RAM at 0x10100000 (words): 0 sectors logged, 1 done (1), 2 the status
@ when the read stopped; from 0x10100100 the header word of each slot in
@ the order the drive filled them; from 0x10100200 pairs of real-time clock
@ seconds read just before and just after each clock change.
    .arm
    .global _start
_start:
    b       start

    .equ CD,    0xC4000000
    .equ PMU,   0x900B0000
    .equ RTC,   0x90090000
    .equ OUT,   0x10100000
    .equ RING,  0x10400000
    .equ SLOTS, 0x10500000
    .equ COUNT, 24

    .include "support/cd_servo.inc"

start:
    ldr     sp, =0x10FFF000
    ldr     r4, =CD
    ldr     r5, =OUT
    CD_ASK_DISC
    bl      spin_up
    CD_READ RING, 32, SLOTS, COUNT

    mov     r6, #0              @ sectors logged
    ldr     r7, =OUT + 0x100    @ header log
    ldr     r8, =OUT + 0x200    @ clock log
    ldr     r9, =clocks
    ldr     r10, =PMU
    ldr     r11, =RTC
drain:
    ldr     r0, [r4, #0x70]
    tst     r0, #0x1C           @ a filled slot?
    beq     idle
    and     r1, r0, #3          @ the oldest one
    ldr     r2, =SLOTS + 0x14
    ldr     r2, [r2, r1, lsl #10]
    str     r2, [r7, r6, lsl #2]
    add     r6, r6, #1
    str     r6, [r5, #0]
    mov     r0, #1
    str     r0, [r4, #0x74]     @ release it
    tst     r6, #3
    bne     drain
    cmp     r6, #COUNT
    bhs     drain
    @ Every fourth sector: the next clock of the table, the real-time clock
    @ read on both sides of the change.
    ldr     r0, [r11, #0]
    str     r0, [r8], #4
    ldr     r0, [r9], #4
    str     r0, [r10, #0x00]
    mov     r0, #1
    str     r0, [r10, #0x04]
    ldr     r0, [r11, #0]
    str     r0, [r8], #4
    b       drain
idle:
    ldr     r0, [r4, #0x40]
    tst     r0, #4              @ still reading?
    bne     drain
    ldr     r0, [r4, #0x70]     @ stopped: nothing is delivered any more,
    tst     r0, #0x1C           @ so one more look drains the last slots
    bne     drain
    ldr     r0, [r4, #0x64]
    str     r0, [r5, #8]
    mov     r0, #1
    str     r0, [r5, #4]
2:  b       2b

@ Half the clock, four times it, back to the start, and again.
clocks:
    .word   0x141003, 0x141001, 0x141002, 0x141003, 0x141001
    .ltorg
