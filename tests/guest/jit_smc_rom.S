@ Self-modifying code run from a small boot ROM: the program is a few
@ hundred bytes, so its loop lies in the ROM's only page, which the image
@ fills only in part. Every round rewrites a routine in RAM, invalidates
@ the whole I-cache and calls the routine. The loop itself never changes.
@ RAM: +0 rounds, +4 checksum.
    .arm
    .include "support/smc_routine.inc"
    .global _start
_start:
    SMC_SETUP
round:
    SMC_WRITE r8, r9, r2
    mcr p15, 0, r2, c7, c10, 4  @ drain the write buffer
    mcr p15, 0, r2, c7, c5, 0   @ invalidate the whole I-cache
    SMC_CALL r8
    SMC_NEXT round
