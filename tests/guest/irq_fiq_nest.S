@ FIQ before IRQ, and an FIQ that interrupts an IRQ handler. Line 5 (timer
@ unit 0) goes to IRQ and line 15 (clock and power unit) to FIQ. Both are
@ raised while the CPU masks them; one MSR unmasks both. The FIQ handler runs
@ first and lowers line 15; then the IRQ handler starts, raises line 15 again
@ and is interrupted by the FIQ handler before it finishes.
@ RAM: +0x100 number of events, +0x104.. the events in order:
@      0xF1 FIQ handler, 0x11 IRQ handler entry, 0x12 IRQ handler exit,
@      0xAA main program after both; +0x80 the line the IRQ acknowledge gave.
    .include "support/start.inc"
    GUEST_VECTORS
fiq:
    mov r8, #0xF1
    ldr r9, =0x10000100
    ldr r10, [r9]
    add r10, r10, #1
    str r10, [r9]
    str r8, [r9, r10, lsl #2]
    ldr r9, =0x900B0000
    mov r10, #0
    str r10, [r9, #0x14]        @ status write: line 15 down
    subs pc, lr, #4

reset:
    msr cpsr_c, #0xD2
    ldr sp, =0x10080000
    msr cpsr_c, #0xD3
    ldr sp, =0x10090000

    ldr r3, =0xDC000000
    mov r1, #0x8000
    str r1, [r3, #0x108]        @ FIQ enable: line 15
    mov r1, #0x20
    str r1, [r3, #0x08]         @ IRQ enable: line 5

    @ Line 5: timer unit 0 free running up until it meets compare 0 = 3,
    @ then stopped, its status bit left set.
    ldr r0, =0x90010000
    ldr r2, =0x900A0000
    mov r1, #3
    str r1, [r0, #0x18]
    mov r1, #1
    str r1, [r2, #0x34]         @ unit 0 mask: bit 0
    mov r1, #0x0F
    str r1, [r0, #0x08]         @ mode 7, up, running
1:  ldr r1, [r2, #0x2C]
    tst r1, #1
    beq 1b
    mov r1, #0x10
    str r1, [r0, #0x08]         @ stop

    @ Line 15: the clock unit's "apply" request.
    ldr r0, =0x900B0000
    mov r1, #4
    str r1, [r0, #0x0C]

    msr cpsr_c, #0x13           @ IRQ and FIQ on together
    mov r0, #0xAA
    bl log_event
2:  b 2b

@ r0 = event; uses r1, r2.
log_event:
    ldr r1, =0x10000100
    ldr r2, [r1]
    add r2, r2, #1
    str r2, [r1]
    str r0, [r1, r2, lsl #2]
    bx lr

irq:
    stmfd sp!, {r0-r3, lr}
    ldr r3, =0xDC000000
    ldr r0, [r3, #0x24]         @ acknowledge
    ldr r1, =0x10000080
    str r0, [r1]
    mov r0, #0x11
    bl log_event
    ldr r0, =0x900B0000
    mov r1, #4
    str r1, [r0, #0x0C]         @ raise line 15: the FIQ preempts here
    mov r0, #0x12
    bl log_event
    ldr r2, =0x900A0000
    mov r1, #1
    str r1, [r2, #0x2C]         @ clear unit 0 status: line 5 down
    ldr r0, [r3, #0x28]
    str r0, [r3, #0x2C]         @ restore the limit
    ldmfd sp!, {r0-r3, lr}
    subs pc, lr, #4
