@ CPU benchmark workload: an ARM section (ALU with shifted operands,
@ multiplies, block and single loads and stores, a short branchy loop) and a
@ Thumb section called through BLX, repeated a fixed number of times.
@
@ Layout the host relies on: word 1 holds the address of the final self-loop
@ (the host stops there), word 2 the iteration count. The checksum ends in r10
@ and at 0x10001000.
    .syntax unified
    .arm
    .global _start
    .equ ITERATIONS, 500000
    .equ BUF, 0x10000000
_start:
    b entry
    .word done
    .word ITERATIONS
entry:
    ldr sp, =0x10100000
    ldr r12, =BUF
    @ Fill 256 words of the buffer with a pseudo-random pattern.
    mov r0, #0
    ldr r1, =0x9E3779B9
1:  str r1, [r12, r0, lsl #2]
    add r1, r1, r1, ror #7
    add r0, r0, #1
    cmp r0, #256
    blt 1b
    ldr r11, =ITERATIONS
    mov r10, #0
outer:
    @ ALU block.
    mov r0, r11
    add r1, r0, r0, lsl #3
    eor r2, r1, r0, ror #5
    orr r3, r2, #0xFF00
    bic r4, r3, r1, lsr #2
    subs r5, r4, r2
    rsbmi r5, r5, #0
    mul r6, r5, r0
    mla r7, r6, r1, r2
    umull r8, r9, r7, r3
    adds r10, r10, r8
    adc r10, r10, r9
    clz r0, r7
    add r10, r10, r0
    @ Memory block: a window of the buffer chosen by the counter.
    and r0, r11, #0xF0
    add r1, r12, r0, lsl #2
    ldmia r1, {r2-r5}
    add r2, r2, r3
    eor r4, r4, r5
    stmia r1!, {r2, r4}
    ldr r3, [r1], #4
    ldrb r4, [r1, #3]
    ldrh r5, [r1, #2]
    add r3, r3, r4
    add r3, r3, r5
    str r3, [r12, r0]
    strb r3, [r1, #-1]
    add r10, r10, r3
    @ Branchy inner loop.
    mov r0, #8
2:  tst r10, r0
    addne r10, r10, #1
    subeq r10, r10, #3
    subs r0, r0, #1
    bne 2b
    @ Thumb section.
    mov r0, r10
    mov r1, r12
    blx thumb_part
    add r10, r10, r0
    subs r11, r11, #1
    bne outer
    ldr r0, =BUF + 0x1000
    str r10, [r0]
done:
    b done
    .ltorg

    .thumb
    .thumb_func
thumb_part:
    push {r4-r7, lr}
    movs r2, #6
3:  ldr r3, [r1, #4]
    adds r0, r0, r3
    lsrs r4, r0, #3
    eors r0, r4
    lsls r5, r2, #2
    str r0, [r1, r5]
    ldrb r6, [r1, r2]
    adds r0, r0, r6
    subs r2, r2, #1
    bne 3b
    pop {r4-r7, pc}
