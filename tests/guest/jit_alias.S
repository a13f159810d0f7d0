@ Code reached through MMU aliases: a routine is rewritten through one
@ virtual alias of a RAM megabyte and called through another, after each
@ kind of I-cache maintenance; then its section is remapped by a descriptor
@ store, TLB and I-cache invalidation, then rewritten at the address it runs
@ from. Every call must run the code memory holds.
@ RAM: +0..+28 the routine's results (1 to 8), +32 = 1 when done.
    .arm
    .global _start

    .equ RUN, 0x20000000        @ the alias the routine is called through
    .equ WRITE, 0x30000000      @ the alias it is written through

    @ Writes "mov r0, #n; bx lr" through the given address.
    .macro ROUTINE at, n
    ldr r4, =\at
    ldr r5, =(0xE3A00000 | \n)
    str r5, [r4]
    ldr r5, =0xE12FFF1E
    str r5, [r4, #4]
    .endm

    @ Calls the routine three times (translated and linked by the JIT after
    @ the first) and keeps the last result.
    .macro CALL slot
    mov r7, #3
1:  ldr r4, =RUN
    blx r4
    subs r7, r7, #1
    bne 1b
    str r0, [r10, #\slot]
    .endm

_start:
    ldr sp, =0x10080000
    ldr r10, =0x10000000
    ldr r11, =0x10004000        @ first-level table
    ldr r1, =0x00000C02
    str r1, [r11]               @ ROM flat
    ldr r1, =0x10000C02
    add r2, r11, #0x400
    mov r3, #16
2:  str r1, [r2], #4            @ the 16 MB of RAM flat
    add r1, r1, #0x00100000
    subs r3, r3, #1
    bne 2b
    ldr r1, =0x10100C02
    str r1, [r11, #0x800]       @ RUN -> 0x10100000
    str r1, [r11, #0xC00]       @ WRITE -> 0x10100000
    mcr p15, 0, r11, c2, c0, 0
    mrc p15, 0, r1, c1, c0, 0
    orr r1, r1, #1
    mcr p15, 0, r1, c1, c0, 0   @ MMU on
    mov r6, #0

    ROUTINE WRITE, 1
    mcr p15, 0, r6, c7, c10, 4  @ drain the write buffer
    mcr p15, 0, r6, c7, c5, 0   @ invalidate the I-cache
    CALL 0

    ROUTINE WRITE, 2            @ clean, drain, invalidate all
    mcr p15, 0, r4, c7, c10, 1
    mcr p15, 0, r6, c7, c10, 4
    mcr p15, 0, r6, c7, c5, 0
    CALL 4

    ROUTINE WRITE, 3            @ invalidate the line by address
    ldr r8, =RUN
    mcr p15, 0, r6, c7, c10, 4
    mcr p15, 0, r8, c7, c5, 1
    CALL 8

    ROUTINE WRITE, 4            @ invalidate both caches
    mcr p15, 0, r6, c7, c7, 0
    CALL 12

    ROUTINE WRITE, 5            @ invalidate one set/way
    mcr p15, 0, r6, c7, c5, 2
    CALL 16

    ROUTINE WRITE, 6            @ prefetch the line by address
    ldr r8, =RUN
    mcr p15, 0, r8, c7, c13, 1
    CALL 20

    ROUTINE 0x10200000, 7       @ another megabyte, mapped in by a descriptor store
    ldr r1, =0x10200C02
    str r1, [r11, #0x800]
    mcr p15, 0, r6, c8, c7, 0   @ invalidate the TLB
    mcr p15, 0, r6, c7, c5, 0
    CALL 24

    ROUTINE RUN, 8              @ rewritten where it runs
    CALL 28

    mov r1, #1
    str r1, [r10, #32]
3:  b 3b
