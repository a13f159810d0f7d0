@ Code in RAM rewritten by the two DMA engines, then called again: a routine
@ "mov r0, #1; bx lr" is stored and called (so a JIT has translated it), the
@ engine copies "mov r0, #N; bx lr" over it and the routine is called again.
@ Without cache maintenance on purpose: what the engines write must run.
@
@ RAM at 0x10100000 (words): 0 first call (1), 4 after a RAM-to-RAM transfer
@ of the DMA controller (2), 8 after its word copy from the boot ROM (3),
@ 12 after a DSP DMA descriptor (4), 16 after a second DSP DMA over the
@ same routine (5), 20 done (1).
    .arm
    .global _start
_start:
    b       start

    .equ OUT,    0x10100000
    .equ CODE1,  0x10200000
    .equ SRC1,   0x10210000
    .equ CODE2,  0x10220040
    .equ CODE3,  0x10230080
    .equ SRC3,   0x10240000
    .equ DESC,   0x10250000
    .equ DMAC,   0xBC000000
    .equ DSP,    0xC0000000
    .equ MOV_R0, 0xE3A00000
    .equ BX_LR,  0xE12FFF1E

@ Stores "mov r0, #1; bx lr" at r0 and calls it. Uses r1-r3.
first_call:
    push    {lr}
    ldr     r1, =MOV_R0 | 1
    ldr     r2, =BX_LR
    stmia   r0, {r1, r2}
    mov     r3, r0
    blx     r3
    pop     {pc}

@ One DMA controller transfer on channel 0: r0 source, r1 destination,
@ two 4-byte units. Uses r2-r3.
dmac_copy:
    ldr     r3, =DMAC
    ldr     r2, =0x00020002
    str     r2, [r3, #0x100]
    str     r0, [r3, #0x104]
    str     r1, [r3, #0x108]
    mov     r2, #1
    str     r2, [r3, #0x10]
    bx      lr

@ One DSP DMA descriptor on channel 0: r0 source, r1 destination, four
@ 16-bit units. Uses r2-r3.
dsp_copy:
    push    {r4-r9, lr}
    ldr     r4, =0x00400000
    ldr     r5, =0x1F004800
    mov     r6, r0
    mov     r7, r1
    mov     r8, #0
    mov     r9, #4
    ldr     r3, =DESC
    stmia   r3, {r4-r9}
    mov     r2, #2
    str     r2, [r3, #24]
    str     r2, [r3, #28]
    ldr     r2, =DSP
    str     r3, [r2, #0x88]
    mov     r3, #2
    str     r3, [r2, #0x80]
    pop     {r4-r9, pc}

start:
    ldr     sp, =0x10FFF000
    ldr     r4, =OUT

    @ The DMA controller, RAM to RAM.
    ldr     r0, =CODE1
    bl      first_call
    str     r0, [r4, #0]
    ldr     r0, =SRC1
    ldr     r1, =MOV_R0 | 2
    ldr     r2, =BX_LR
    stmia   r0, {r1, r2}
    ldr     r1, =CODE1
    bl      dmac_copy
    ldr     r3, =CODE1
    blx     r3
    str     r0, [r4, #4]

    @ The DMA controller, word by word from the boot ROM.
    ldr     r0, =CODE2
    bl      first_call
    adr     r0, rom_routine
    ldr     r1, =CODE2
    bl      dmac_copy
    ldr     r3, =CODE2
    blx     r3
    str     r0, [r4, #8]

    @ The DSP's DMA, RAM to RAM.
    ldr     r0, =CODE3
    bl      first_call
    ldr     r0, =SRC3
    ldr     r1, =MOV_R0 | 4
    ldr     r2, =BX_LR
    stmia   r0, {r1, r2}
    ldr     r1, =CODE3
    bl      dsp_copy
    ldr     r3, =CODE3
    blx     r3
    str     r0, [r4, #12]

    @ Again over the routine just called, now with a new value.
    ldr     r0, =SRC3
    ldr     r1, =MOV_R0 | 5
    str     r1, [r0]
    ldr     r1, =CODE3
    bl      dsp_copy
    ldr     r3, =CODE3
    blx     r3
    str     r0, [r4, #16]

    mov     r0, #1
    str     r0, [r4, #20]
1:  b       1b

rom_routine:
    mov     r0, #3
    bx      lr
    .ltorg
