@ A loop in RAM whose first instruction is a conditional compare, while a
@ timer interrupts every 200 timer ticks. The loop is one block, so runs
@ end at its head, and a run that begins there with an interrupt due
@ executes the compare alone. The compare's condition holds in seven rounds
@ of eight (the loop's last flag write clears Z), and the instruction after
@ it uses its flags. The interrupt handler sums the addresses it returns
@ to: an instruction charged other cycles moves every interrupt after it.
@ RAM: +0 rounds, +4 checksum, +12 interrupts, +16 sum of return addresses.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS
    ldr r0, =loop
    ldr r1, =0x10010000
    ldr r2, =loop_end
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    cmp r0, r2
    blo 1b
    mov r4, #0
    mov r5, #0
    mov r6, #0
    GUEST_TIMER_IRQ 19          @ every 200 timer ticks
    ldr pc, =0x10010000

irq:
    SMC_IRQ_ENTRY
    GUEST_TIMER_IRQ_END

    .ltorg

@ Copied to RAM; its one branch is relative.
loop:
    cmpne r4, r6                @ the head
    addhi r5, r5, r4
    add r4, r4, #1
    eor r6, r5, r4, lsr #3
    str r4, [r10]
    str r5, [r10, #4]
    ands r7, r4, #7
    b loop
loop_end:
