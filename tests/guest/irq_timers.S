@ Two timer units interrupting at different rates and priorities. Unit 0
@ (line 5, priority 4) matches every 1,000 timer ticks, unit 1 (line 6,
@ priority 2) every 2,500. The IRQ handler asks the controller which line it
@ serves (acknowledge), counts per line in RAM, clears that unit's status and
@ restores the limit the acknowledge saved.
@ RAM: +0x14 line 5 count, +0x18 line 6 count, +0x20 main-loop rounds,
@      +0x24 acknowledges that found no line above the limit,
@      +0x28 highest limit seen inside the handler.
    .include "support/start.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS

    ldr r3, =0xDC000000
    mov r1, #4
    str r1, [r3, #0x314]        @ line 5 priority 4
    mov r1, #2
    str r1, [r3, #0x318]        @ line 6 priority 2

    @ Unit 0: mode 1 up, 100 steps of 10 ticks; unit 1: 250 steps of 10.
    ldr r0, =0x90010000
    mov r2, #99
    bl setup_unit
    ldr r0, =0x900C0000
    mov r2, #249
    bl setup_unit

    ldr r2, =0x900A0000
    mov r1, #1
    str r1, [r2, #0x34]         @ unit 0 mask: status bit 0
    str r1, [r2, #0x38]         @ unit 1 mask: status bit 0
    mov r1, #0x60
    str r1, [r3, #0x08]         @ IRQ enable: lines 5 and 6
    mov r1, #0x09
    ldr r0, =0x90010000
    str r1, [r0, #0x08]         @ start unit 0 channel 0
    ldr r0, =0x900C0000
    str r1, [r0, #0x08]         @ start unit 1 channel 0
    msr cpsr_c, #0x53           @ IRQs on

1:  ldr r4, [r10, #0x20]
    add r4, r4, #1
    str r4, [r10, #0x20]
    b 1b

@ r0 = unit base, r2 = compare 0; the other compares sit out of reach.
setup_unit:
    mov r1, #9
    str r1, [r0, #0x04]         @ divider 9: a step every 10 ticks
    mov r1, #0
    str r1, [r0, #0x00]         @ counter and reload 0
    str r2, [r0, #0x18]         @ compare 0
    ldr r1, =0xFFFF
    str r1, [r0, #0x1C]
    str r1, [r0, #0x20]
    str r1, [r0, #0x24]
    str r1, [r0, #0x28]
    str r1, [r0, #0x2C]
    bx lr

irq:
    stmfd sp!, {r0-r4}
    ldr r3, =0xDC000000
    ldr r4, =0x10000000
    ldr r0, [r3, #0x24]         @ acknowledge: the line served
    ldr r1, [r3, #0x2C]         @ the raised limit
    ldr r2, [r4, #0x28]
    cmp r1, r2
    strhi r1, [r4, #0x28]
    cmp r0, #5
    cmpne r0, #6
    bne 2f
    add r1, r4, r0, lsl #2
    ldr r2, [r1]
    add r2, r2, #1
    str r2, [r1]                @ count for the line
    ldr r2, =0x900A0000
    add r2, r2, r0, lsl #2      @ 0x2C for line 5, 0x30 for line 6
    mov r1, #1
    str r1, [r2, #0x18]         @ clear status bit 0 of that unit
    b 3f
2:  ldr r2, [r4, #0x24]
    add r2, r2, #1
    str r2, [r4, #0x24]
3:  ldr r0, [r3, #0x28]
    str r0, [r3, #0x2C]         @ restore the limit
    ldmfd sp!, {r0-r4}
    subs pc, lr, #4
