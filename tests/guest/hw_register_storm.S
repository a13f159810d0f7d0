@ A register storm: in a tight loop the guest applies the clock configuration
@ it already has (twice, once raising the clock unit's interrupt, which stays
@ masked), reads and writes a plain system-control word, writes CP15's table
@ base, a TCM base and an unknown CP15 register, reads another unknown one,
@ talks to coprocessor 14 and runs an undefined instruction, whose handler
@ returns at once. Each of these prints a line.
@ RAM: +0 rounds.
    .arm
    .global _start
_start:
    b start
    movs pc, lr                 @ undefined instruction: go on after it

start:
    ldr r4, =0x900B0000
    ldr r5, =0x141002           @ the reset configuration: the clocks stay
    ldr r6, =0x900A0000
    ldr r10, =0x10000000
    mov r7, #1
    mov r8, #4
    mov r9, #0
loop:
    str r5, [r4]                @ configuration
    str r7, [r4, #0x04]         @ apply
    str r8, [r4, #0x0C]         @ apply and raise line 15
    str r8, [r4, #0x14]         @ clear the status and the line
    ldr r0, [r6, #0x10]         @ plain word: misc read
    str r0, [r6, #0x10]         @ misc write
    mcr p15, 0, r9, c2, c0, 0   @ table base
    mcr p15, 0, r9, c9, c1, 0   @ data TCM base
    mcr p15, 0, r9, c15, c1, 0  @ unknown register
    mrc p15, 0, r0, c15, c1, 0  @ unknown register
    mrc p14, 0, r0, c0, c0, 0   @ a coprocessor the CPU does not have
    .word 0xEE000F00            @ undefined: CDP to CP15
    mov r1, #32
1:  subs r1, r1, #1
    bne 1b
    add r9, r9, #1
    str r9, [r10]
    b loop
