@ A DMA transfer that completes with its interrupt: channel 2 copies 32
@ bytes within RAM; line 12 (enabled in the interrupt controller and by the
@ DMA mask) enters the IRQ handler, which records the line and the DMA
@ status and clears the status bit.
@ RAM: +0 handler runs, +4 acknowledged line, +8 DMA status seen by the
@ handler, +0xC DMA status after it, +0x10 main loop reached the end.
@ The copy goes from +0x100 to +0x200.
    .include "support/start.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS

    add r0, r10, #0x100         @ source words 0x11111111, 0x22222222, ...
    ldr r1, =0x11111111
    mov r2, r1
    mov r3, #8
1:  str r2, [r0], #4
    add r2, r2, r1
    subs r3, r3, #1
    bne 1b

    ldr r3, =0xDC000000
    mov r1, #0x1000
    str r1, [r3, #0x08]         @ IRQ enable: line 12
    ldr r4, =0xBC000000
    mov r1, #0x04
    str r1, [r4, #0x18]         @ DMA mask: channel 2
    ldr r1, =0x00020008         @ 8 units of 4 bytes
    str r1, [r4, #0x120]
    add r1, r10, #0x100
    str r1, [r4, #0x124]
    add r1, r10, #0x200
    str r1, [r4, #0x128]
    msr cpsr_c, #0x53           @ IRQs on
    mov r1, #0x04
    str r1, [r4, #0x10]         @ start channel 2

2:  ldr r1, [r10]
    cmp r1, #0
    beq 2b
    ldr r1, [r4, #0x1C]
    str r1, [r10, #0x0C]
    mov r1, #1
    str r1, [r10, #0x10]
3:  b 3b

irq:
    stmfd sp!, {r0-r3}
    ldr r3, =0xDC000000
    ldr r0, [r3, #0x24]         @ acknowledge: the line served
    ldr r1, =0x10000000
    ldr r2, [r1]
    add r2, r2, #1
    str r2, [r1]
    str r0, [r1, #4]
    ldr r2, =0xBC000000
    ldr r0, [r2, #0x1C]
    str r0, [r1, #8]
    str r0, [r2, #0x1C]         @ write one to clear: line 12 falls
    ldr r0, [r3, #0x28]
    str r0, [r3, #0x2C]         @ restore the limit
    ldmfd sp!, {r0-r3}
    subs pc, lr, #4
