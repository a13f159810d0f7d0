@ A busy machine for save-state tests: timer unit 0 interrupts every 1,000
@ timer ticks and the video engine's vblank every frame; the main loop keeps
@ changing the pixels of bitmap layer 0, the tile patterns and the tile map
@ with a linear congruential generator, and the vblank handler moves the tile
@ layer's scroll and the background colour.
@ RAM: +0 timer interrupts, +4 vblank interrupts, +8 main-loop rounds,
@ +12 generator state.
    .include "support/start.inc"
    .include "support/busy.inc"
    GUEST_VECTORS
    b .

reset:
    GUEST_STACKS
    ldr r1, =12345
    str r1, [r10, #12]

    VE_TWO_LAYERS 0x10100000, 0x10200000

    TIMER0_EVERY_1000_TICKS 0x200020 @ lines 5 and 21

    LCG_START
    ldr r7, =0x10100000
    ldr r8, =0x10200000
main:
    VE_SCRIBBLE
    b main

irq:
    VE_TIMER_IRQ_SERVE
    ldmfd sp!, {r0-r3}
    subs pc, lr, #4
