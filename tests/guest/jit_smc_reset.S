@ A soft reset requested by the first store of a routine rewritten before
@ every call (by then the routine runs on the interpreter under the JIT).
@ The routine stores r1 at r2, then the round number at RAM +12, and adds
@ an immediate that follows the round. At round 40, r2 is the system
@ control register: the reset takes effect right after that store, so
@ round 40 never reaches RAM +12. The second boot only counts.
@ RAM: +0 boots, +4 rounds of the first boot, +8 scratch, +12 the last
@ round that reached the routine's second store, +16 rounds of the second
@ boot.
    .arm
    .global _start
_start:
    ldr sp, =0x10100000
    ldr r10, =0x10000000
    ldr r0, [r10]
    add r0, r0, #1
    str r0, [r10]
    cmp r0, #1
    bne second

    ldr r8, =0x10020000         @ the routine
    ldr r6, =0xE5821000         @ str r1, [r2]
    ldr r7, =0xE58A900C         @ str r9, [r10, #12]
    ldr r5, =0xE12FFF1E         @ bx lr
    mov r9, #0
round:
    str r6, [r8]
    str r7, [r8, #4]
    and r1, r9, #0xFF
    orr r1, r1, #0xE2000000
    orr r1, r1, #0x00800000     @ add r0, r0, #round
    str r1, [r8, #8]
    str r5, [r8, #12]
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    add r2, r10, #8
    cmp r9, #40
    ldreq r2, =0x900A0008       @ system control: soft reset
    mov r1, #0x55
    blx r8
    add r9, r9, #1
    str r9, [r10, #4]
    b round

second:
    mov r11, #0
1:  add r11, r11, #1
    str r11, [r10, #16]
    b 1b
