@ Self-modifying code run from a small boot ROM: the program is a few
@ hundred bytes, so its loop lies in the ROM's only page, which the image
@ fills only in part. Every round rewrites a routine in RAM, invalidates
@ the whole I-cache and calls the routine. The loop itself never changes.
@ With the word at RAM +8 nonzero the loop runs with the MMU on, the ROM and
@ RAM mapped flat by sections.
@ RAM: +0 rounds, +4 checksum.
    .include "support/smc_routine.inc"
    SMC_PROGRAM
    ldr r0, [r10, #8]
    cmp r0, #0
    beq round
    ldr r0, =0x10004000         @ first-level table
    ldr r1, =0x00000C02
    str r1, [r0]                @ ROM flat
    ldr r1, =0x10000C02
    str r1, [r0, #0x400]        @ RAM flat
    mcr p15, 0, r0, c2, c0, 0   @ TTB
    mrc p15, 0, r1, c1, c0, 0
    orr r1, r1, #1
    mcr p15, 0, r1, c1, c0, 0   @ MMU on
round:
    SMC_WRITE r8, r9, r2
    mcr p15, 0, r2, c7, c10, 4  @ drain the write buffer
    mcr p15, 0, r2, c7, c5, 0   @ invalidate the whole I-cache
    SMC_CALL r8
    SMC_NEXT round
