@ I-cache maintenance under load: the whole-machine benchmark's work (fill
@ a 4 KB buffer, fold it back, call a small function) with, after every
@ round, the maintenance the word at RAM +8 asks for: 0 none, 1 invalidate
@ the whole I-cache, 2 invalidate the code's first 4 KB line by line (128
@ lines of 32 bytes, the ARM926's). The code never changes, so nothing
@ needs translating again.
@ RAM: +0 rounds, +4 checksum.
    .arm
    .global _start
_start:
    ldr sp, =0x10100000
    ldr r8, =0x10010000         @ work buffer
    ldr r10, =0x10000000
    mov r9, #0
round:
    mov r0, r8
    mov r1, #1024
    mov r2, r9
fill:
    add r2, r2, r1, lsl #3
    eor r2, r2, r2, ror #7
    str r2, [r0], #4
    subs r1, r1, #1
    bne fill

    mov r0, r8
    mov r1, #1024
    mov r3, #0
fold:
    ldr r4, [r0], #4
    mla r3, r4, r1, r3
    ldrb r5, [r0, #-3]
    add r3, r3, r5
    subs r1, r1, #1
    bne fold

    mov r0, r3
    bl mix
    add r9, r9, #1
    str r9, [r10]
    str r0, [r10, #4]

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

mix:
    stmfd sp!, {r4-r6, lr}
    mov r4, #16
1:  mov r5, r0, lsr #3
    eor r0, r0, r5
    add r0, r0, r4
    subs r4, r4, #1
    bne 1b
    ldmfd sp!, {r4-r6, pc}
