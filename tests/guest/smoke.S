@ Smallest guest program: store a marker in RAM and park.
    .arm
    .global _start
_start:
    ldr r0, =0x10000000
    ldr r1, =0x600DF00D
    str r1, [r0]
1:  b 1b
