@ Code in RAM rewritten by a display list that waited for the engine: a
@ routine "mov r0, #1; bx lr" is stored and called (so a JIT has translated
@ it), then a first list starts, and a second one, started while the engine
@ is still busy with the first, runs at the first one's done time and
@ uploads "mov r0, #2; bx lr" over the routine, which is called again.
@ Without cache maintenance on purpose: what the engine writes must run.
@
@ RAM at 0x10100000 (words): 0 first call (1), 4 second call (2), 8 done (1).
    .arm
    .global _start
_start:
    b       start

    .equ OUT,    0x10100000
    .equ CODE,   0x10200000
    .equ SRC,    0x10210000
    .equ LISTA,  0x10220000
    .equ LISTB,  0x10220100
    .equ ELSE,   0x10400000
    .equ LCD,    0xA8000000
    .equ MOV_R0, 0xE3A00000
    .equ BX_LR,  0xE12FFF1E
    .equ END,    0x04000000

start:
    ldr     r10, =OUT
    ldr     r0, =CODE
    ldr     r1, =MOV_R0 | 1
    ldr     r2, =BX_LR
    stmia   r0, {r1, r2}
    blx     r0
    str     r0, [r10]

    @ The new routine: the upload's source.
    ldr     r3, =SRC
    ldr     r1, =MOV_R0 | 2
    stmia   r3, {r1, r2}
    @ List A: nothing but its end.
    ldr     r5, =LISTA
    ldr     r1, =END
    str     r1, [r5]
    @ List B: upload rectangle (0, 0), 4 x 1 pixels; two words from SRC.
    ldr     r6, =LISTB
    ldr     r1, =0xD0000002
    mov     r7, #0
    ldr     r8, =0x00010004
    ldr     r9, =0x0E000002
    stmia   r6, {r1, r7, r8, r9}
    ldr     r1, =END
    str     r3, [r6, #16]
    str     r1, [r6, #20]

    @ A starts with its surface elsewhere; B, written while the engine is
    @ busy, has the routine's page as its surface.
    ldr     r4, =LCD
    str     r5, [r4, #0x28]
    ldr     r1, =ELSE
    str     r1, [r4, #0x98]
    mov     r1, #1
    str     r1, [r4]
    str     r6, [r4, #0x28]
    ldr     r1, =CODE
    str     r1, [r4, #0x98]
    mov     r1, #1
    str     r1, [r4]

    @ A completes (B runs then), then B completes.
    mov     r2, #8
1:  ldr     r1, [r4, #0x14]
    tst     r1, #8
    beq     1b
    str     r2, [r4, #0x14]
2:  ldr     r1, [r4, #0x14]
    tst     r1, #8
    beq     2b
    str     r2, [r4, #0x14]

    ldr     r0, =CODE
    blx     r0
    str     r0, [r10, #4]
    mov     r1, #1
    str     r1, [r10, #8]
3:  b       3b
    .ltorg
