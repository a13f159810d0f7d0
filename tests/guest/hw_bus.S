@ Bus widths from real loads and stores: sub-word stores into a register
@ block arrive replicated across the word, sub-word loads pick their lane,
@ the SRAMs and RAM keep every width, unknown blocks read 0.
@ RAM: results from 0x10000000, one word each; +0x40 = 1 when done.
    .arm
    .global _start
_start:
    ldr r10, =0x10000000
    ldr r0, =0x90080000          @ plain register words
    mov r1, #0x5A
    strb r1, [r0, #1]
    ldr r2, [r0]
    str r2, [r10, #0x00]         @ 5A5A5A5A
    ldr r1, =0x1234
    strh r1, [r0, #2]
    ldr r2, [r0]
    str r2, [r10, #0x04]         @ 12341234
    ldr r1, =0x89ABCDEF
    str r1, [r0, #4]
    ldrh r2, [r0, #6]
    str r2, [r10, #0x08]         @ 89AB (upper half)
    ldrb r2, [r0, #5]
    str r2, [r10, #0x0C]         @ CD
    ldr r2, [r0, #0x44]
    str r2, [r10, #0x10]         @ 89ABCDEF (repeats every 64 bytes)

    ldr r0, =0xB8000FFC          @ last palette word
    ldr r1, =0x11223344
    str r1, [r0]
    mov r1, #0x99
    strb r1, [r0, #3]
    ldr r2, [r0]
    str r2, [r10, #0x14]         @ 99223344
    ldr r0, =0xF8001FFC          @ last on-chip SRAM word
    ldr r1, =0xAABBCCDD
    str r1, [r0]
    ldrsh r2, [r0, #2]
    str r2, [r10, #0x18]         @ FFFFAABB
    ldr r0, =0x10FFFFFC          @ last RAM word
    str r1, [r0]
    ldrb r2, [r0, #3]
    str r2, [r10, #0x1C]         @ AA
    ldr r0, =0x8FFF0000          @ no block here
    ldr r2, [r0]
    str r2, [r10, #0x20]         @ 0
    mov r1, #1
    str r1, [r10, #0x40]
1:  b 1b
