@ I-cache maintenance under load: the whole-machine benchmark's work (fill
@ a 4 KB buffer, fold it back, call a small function) with, after every
@ round, the maintenance the word at RAM +8 asks for: 0 none, 1 invalidate
@ the whole I-cache, 2 invalidate the code's first 4 KB line by line (128
@ lines of 32 bytes, the ARM926's). The code never changes, so nothing
@ needs translating again.
@ RAM: +0 rounds, +4 checksum.
    .arm
    .include "support/bench_work.inc"
    .global _start
_start:
    ldr sp, =0x10100000
    ldr r8, =0x10010000         @ work buffer
    ldr r10, =0x10000000
    mov r9, #0
round:
    bench_round

    ldr r1, [r10, #8]
    cmp r1, #1
    mcreq p15, 0, r1, c7, c5, 0 @ the whole I-cache
    cmp r1, #2
    bne round
    mov r2, #0
lines:
    mcr p15, 0, r2, c7, c5, 1   @ one line by address
    add r2, r2, #32
    cmp r2, #0x1000
    bne lines
    b round

    bench_mix
