@ Everything a state holds in motion at once, for the run-ahead tests: a
@ timer interrupts every 400 cycles and the vblank every frame (the handler
@ of support/frames.inc sums the addresses it returns to), two sound voices
@ loop over a table of samples (support/snd_voices.inc), 900 sectors of the
@ disc are read one after the other from LBA 16 on, and a routine
@ (smc_routine.inc's) is called unchanged 2,000 times (its additions run 64
@ times a call), then left alone for three frames and more while the
@ sectors come in, as after a loading screen, then rewritten before every
@ call (its additions run 256 times a call, as in jit_state_smc.S). A boot
@ ROM (its first word is a branch).
@
@ The drive is started as cd_read.S does it (the sled reaches the lead-in in
@ frame 9 or so); then the read goes into a ring of 32 sectors at 0x10400000
@ with the header slots at 0x10500000, the main loop takes each filled slot
@ and releases it (sectors come from frame 15 on, some 40 a frame), and the
@ routine's calls begin.
@ Every round adds timer 0's counter to RAM +24 (FRAMES_TICK).
@ RAM: +0 rounds, +4 checksum, +12 interrupts, +16 sum of return addresses,
@ +20 frames, +24 sum of the counter, +28 sectors taken, +32 sum of their
@ header words; the picture shows these words.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    .include "support/frames.inc"
    GUEST_VECTORS
    b .

    .equ CD,      0xC4000000
    .equ RING,    0x10400000
    .equ SLOTS,   0x10500000
    .equ SECTORS, 900
    .equ SAMPLES, 0x10110000
    .include "support/snd_voices.inc"
    .include "support/cd_servo.inc"

reset:
    SND_TABLE SAMPLES
    SND_KEY_ON
    GUEST_STACKS
    FRAMES_PICTURE
    GUEST_TIMER_IRQ 19, 0x200020 @ every 200 timer ticks; lines 5 and 21

    ldr r4, =CD
    CD_ASK_DISC
    bl spin_up
    CD_READ RING, 32, SLOTS, SECTORS

    SMC_SETUP
    SMC_WRITE_LOOPED r8, r9, r2
    ldr r6, =2000               @ unchanged calls to come
main:
    ldr r0, [r4, #0x70]
    tst r0, #0x1C               @ a filled slot?
    beq 1f
    and r1, r0, #3              @ the oldest one
    ldr r2, =SLOTS + 0x14
    ldr r2, [r2, r1, lsl #10]
    ldr r1, [r10, #32]
    add r1, r1, r2
    str r1, [r10, #32]
    ldr r1, [r10, #28]
    add r1, r1, #1
    str r1, [r10, #28]
    mov r0, #1
    str r0, [r4, #0x74]         @ release it
1:  cmp r6, #0
    beq 2f
    SMC_CALL_LOOPED r8, 64      @ unchanged
    FRAMES_TICK
    SMC_COUNT
    subs r6, r6, #1
    bne main
    ldr r11, [r10, #20]
    add r11, r11, #4            @ idle for the rest of the frame and three more
    b main
2:  FRAMES_TICK
    ldr r0, [r10, #20]
    cmp r0, r11
    blo main                    @ idle
    SMC_WRITE_LOOPED r8, r9, r2
    mcr p15, 0, r8, c7, c5, 1   @ invalidate the I-cache line
    SMC_CALL_LOOPED r8, 256
    SMC_NEXT main

irq:
    FRAMES_IRQ
    SND_VOICES SAMPLES
