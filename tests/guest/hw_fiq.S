@ FIQ before IRQ: lines 3 (FIQ) and 4 (IRQ) have no source; turning their
@ polarity to active-low makes both pend at once. With both unmasked by one
@ MSR, the FIQ is taken first, then the IRQ after the FIQ handler returns.
@ RAM: +0 number of entries, +4.. the order (1 = FIQ, 2 = IRQ).
    .include "support/start.inc"
    GUEST_VECTORS
fiq:
    ldr r8, =0x10000000
    ldr r9, [r8]
    add r9, r9, #1
    str r9, [r8]
    mov r10, #1
    str r10, [r8, r9, lsl #2]
    ldr r8, =0xDC000000
    mov r9, #0x08
    str r9, [r8, #0x10C]        @ FIQ enable off: line 3
    subs pc, lr, #4

reset:
    msr cpsr_c, #0xD2
    ldr sp, =0x10080000
    msr cpsr_c, #0xD3
    ldr sp, =0x10090000
    ldr r3, =0xDC000000
    mov r1, #0x08
    str r1, [r3, #0x108]        @ FIQ enable: line 3
    mov r1, #0x10
    str r1, [r3, #0x08]         @ IRQ enable: line 4
    mvn r1, #0x18
    str r1, [r3, #0x200]        @ polarity: lines 3 and 4 active when low
    msr cpsr_c, #0x13           @ IRQ and FIQ on together
1:  b 1b

irq:
    stmfd sp!, {r0-r2}
    ldr r0, =0x10000000
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    mov r2, #2
    str r2, [r0, r1, lsl #2]
    ldr r0, =0xDC000000
    mov r1, #0x10
    str r1, [r0, #0x0C]         @ IRQ enable off: line 4
    ldmfd sp!, {r0-r2}
    subs pc, lr, #4
