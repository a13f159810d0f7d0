@ Two routines called in turn for ever, each rewritten and the whole I-cache
@ invalidated before every call: a store of a new first word (an addition
@ whose immediate follows the round count) and of a `bx lr`, the
@ invalidation, the call. Nothing else happens in a round, so the cost of
@ rewriting, invalidating and calling is all a frame measures. The second
@ routine lies at the distance the word at RAM +8 gives from the first
@ (16 KB + 64 when it is 0). The image is padded to 8 KB, two whole pages
@ of boot ROM, and begins with a branch, as the console's boot ROM does (the
@ libretro core takes it for one).
@ RAM: +0 rounds, +4 checksum.
    .include "support/smc_routine.inc"
    .arm
    .global _start
_start:
    b 1f
1:  SMC_SETUP
    ldr r7, [r10, #8]
    cmp r7, #0
    ldreq r7, =0x4040
    add r7, r8, r7              @ the second routine
    ldr r6, =0xE12FFF1E         @ bx lr
    ldr r5, =0xE2800000         @ add r0, r0, #0
round:
    and r2, r9, #0xFF
    orr r2, r2, r5
    str r2, [r8]
    str r6, [r8, #4]
    mcr p15, 0, r0, c7, c5, 0   @ invalidate the whole I-cache
    SMC_CALL r8
    add r2, r2, #0x55
    str r2, [r7]
    str r6, [r7, #4]
    mcr p15, 0, r0, c7, c5, 0
    SMC_CALL r7
    SMC_NEXT round
    .ltorg
    .org 0x2000
