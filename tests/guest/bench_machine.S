@ CPU-bound workload for the whole-machine benchmark: fills a 4 KB buffer
@ with a scrambled sequence, folds it back with loads, multiplies and byte
@ reads, calls a small function through the stack, and counts rounds in RAM.
@ It never waits, so no slice can be skipped as idle.
    .arm
    .include "support/bench_work.inc"
    .global _start
_start:
    ldr sp, =0x10100000
    ldr r8, =0x10010000         @ work buffer
    ldr r10, =0x10000000        @ results: +0 rounds, +4 checksum
    mov r9, #0
round:
    bench_round
    b round

    bench_mix
