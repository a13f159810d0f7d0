@ A guest that soft-resets again soon after every reset: each boot counts
@ itself in RAM, waits a moment and writes the soft-reset register. Every
@ reset makes the machine, the CPU and CP15 each print their reset line.
@ RAM: +0 boots.
    .arm
    .global _start
_start:
    ldr r10, =0x10000000
    ldr r0, [r10]
    add r0, r0, #1
    str r0, [r10]
    mov r1, #500
1:  subs r1, r1, #1
    bne 1b
    ldr r1, =0x900A0008
    str r0, [r1]                @ soft reset
    b .
