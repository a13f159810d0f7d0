@ Soft reset from a store in the middle of a program. Each boot counts
@ itself and records, at 0x10000000 + 16 x boot: the reset status, the
@ real-time clock's seconds and its RAM word at 0x88. The first boot sets
@ other clocks, writes the clock RAM, runs a while and resets; the store
@ right after the reset must never run. The second boot counts in RAM.
@ RAM: +0 boots, +8 must stay 0, +12 rounds of the second boot.
    .arm
    .global _start
_start:
    ldr r10, =0x10000000
    ldr r0, [r10]
    add r0, r0, #1
    str r0, [r10]
    add r3, r10, r0, lsl #4
    ldr r1, =0x900A000C
    ldr r2, [r1]
    str r2, [r3]                @ reset status
    ldr r4, =0x90090000
    ldr r5, [r4]
    str r5, [r3, #4]            @ clock seconds
    ldr r5, [r4, #0x88]
    str r5, [r3, #8]            @ clock RAM word
    cmp r0, #1
    bne second

    ldr r6, =0x900B0000
    ldr r7, =0x142002           @ 36,000,000 / 18,000,000 Hz
    str r7, [r6]
    mov r7, #1
    str r7, [r6, #4]            @ apply
    ldr r7, =0xCAFEBABE
    str r7, [r4, #0x88]
    ldr r8, =100000
1:  subs r8, r8, #1
    bne 1b
    mov r9, #0x55
    ldr r1, =0x900A0008
    str r9, [r1]                @ soft reset
    str r9, [r10, #8]           @ never runs
    b .

second:
    mov r11, #0
2:  add r11, r11, #1
    str r11, [r10, #12]
    b 2b
