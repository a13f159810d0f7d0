@ Timer ticks over whole frames: switch the clocks to 75 MHz CPU / 12.5 MHz
@ timer (configuration 0x201), then let timer unit 0 count freely: channel 0
@ on every tick, channel 1 on every 100th. The program then spins.
    .arm
    .global _start
_start:
    ldr r0, =0x900B0000
    ldr r1, =0x201
    str r1, [r0, #0x00]         @ configuration
    mov r1, #1
    str r1, [r0, #0x04]         @ apply
    ldr r0, =0x90010000
    mov r1, #99
    str r1, [r0, #0x10]         @ channel 1 divider 99
    mov r1, #0x0F
    str r1, [r0, #0x08]         @ channel 0: free running up
    str r1, [r0, #0x14]         @ channel 1: free running up
1:  b 1b
