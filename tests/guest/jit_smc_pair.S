@ Two routines rewritten before every call, the second at the distance the
@ word at RAM +8 gives from the first (16 KB when it is 0): lines at such
@ distances must be able to run on the interpreter together.
@ RAM: +0 rounds, +4 checksum.
    .include "support/smc_routine.inc"
    SMC_PROGRAM
    ldr r7, [r10, #8]
    cmp r7, #0
    moveq r7, #0x4000
    add r7, r8, r7              @ the second routine
round:
    SMC_WRITE r8, r9, r2
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    SMC_CALL r8
    add r1, r9, #0x55
    SMC_WRITE r7, r1, r2
    mcr p15, 0, r7, c7, c5, 1
    SMC_CALL r7
    SMC_NEXT round
