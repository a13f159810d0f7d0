@ Self-modifying code: before every call a routine of four additions is
@ rewritten with new immediates from the round count (cleaning the D-cache
@ line and invalidating the I-cache line, as on the console), so its code
@ changes on every call.
@ RAM: +0 rounds, +4 checksum.
    .arm
    .global _start
_start:
    ldr sp, =0x10100000
    ldr r10, =0x10000000
    ldr r8, =0x10020000         @ the routine
    ldr r7, =0xE2800000         @ add r0, r0, #0
    ldr r6, =0xE12FFF1E         @ bx lr
    mov r9, #0
    mov r3, #0
round:
    and r1, r9, #0xFF
    orr r2, r7, r1
    str r2, [r8]
    add r2, r2, #3
    str r2, [r8, #4]
    add r2, r2, #5
    str r2, [r8, #8]
    add r2, r2, #7
    str r2, [r8, #12]
    str r6, [r8, #16]
    mcr p15, 0, r8, c7, c10, 1  @ clean the D-cache line
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    mov r0, r3, ror #31
    blx r8
    mov r3, r0
    add r9, r9, #1
    str r9, [r10]
    str r3, [r10, #4]
    b round
