@ Routines rewritten before every call whose lines all fall into one set of
@ the JIT's tables of rewritten lines, for the whole-machine benchmark. The
@ word at RAM +8 gives the count of routines (bits 0-7, 1 to 64) and the
@ table: bit 8 clear, the table of lines warming up (256 sets of 4, the set
@ the top 8 bits of line x 0x9E3779B1); set, the table of hot lines (32 sets
@ of 8, the top 5 bits), the routines then spread evenly over the 8 sets of
@ the first table that share those bits. The program looks for such lines
@ from 0x10100000 on and keeps their addresses from RAM +0x100; then, round
@ after round, each routine is rewritten (smc_routine.inc), its I-cache line
@ invalidated and the routine called.
@ RAM: +0 rounds, +4 checksum.
    .include "support/smc_routine.inc"
    SMC_PROGRAM
    ldr r4, [r10, #8]
    and r5, r4, #0xFF           @ routines
    ldr r6, =0x9E3779B1
    ldr r7, =0x10100000 >> 6    @ the first line tried
    add r11, r10, #0x100        @ the routines' addresses
    mov r12, #0                 @ lines found
    mul r0, r7, r6
    tst r4, #0x100
    bne hot

    mov r1, r0, lsr #24         @ the set: the first line's
1:  mul r0, r7, r6
    cmp r1, r0, lsr #24
    moveq r2, r7, lsl #6
    streq r2, [r11, r12, lsl #2]
    addeq r12, r12, #1
    add r7, r7, #1
    cmp r12, r5
    blo 1b
    b round

hot:
    mov r1, r0, lsr #27         @ the set: the first line's
1:  mul r0, r7, r6
    cmp r1, r0, lsr #27
    bne 2f
    and r2, r12, #7             @ routine n in warming set 8 x set + n mod 8
    add r2, r2, r1, lsl #3
    cmp r2, r0, lsr #24
    moveq r2, r7, lsl #6
    streq r2, [r11, r12, lsl #2]
    addeq r12, r12, #1
2:  add r7, r7, #1
    cmp r12, r5
    blo 1b

round:
    mov r7, #0
1:  ldr r6, [r11, r7, lsl #2]
    add r4, r9, r7
    SMC_WRITE r6, r4, r2
    mcr p15, 0, r6, c7, c5, 1   @ invalidate the I-cache line
    SMC_CALL r6
    add r7, r7, #1
    cmp r7, r5
    bne 1b
    SMC_NEXT round
