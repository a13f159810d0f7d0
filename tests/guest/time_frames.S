@ Counts for ever: the word at 0x10100000 goes up by one every few cycles
@ and the word at 0x10100004 holds a running mix of the count, so RAM tells
@ exactly how many cycles the machine ran. A boot ROM (its first word is a
@ branch).
    .arm
    .global _start
_start:
    b       start
start:
    ldr     r4, =0x10100000
    mov     r5, #0
    ldr     r6, =0x9E3779B1
    mov     r7, #1
1:  add     r5, r5, #1
    mla     r7, r5, r6, r7
    eor     r7, r7, r7, lsr #13
    stmia   r4, {r5, r7}
    b       1b
    .ltorg
