@ A large-footprint workload for the whole-machine benchmark: every frame
@ the main loop calls into 800 KB of straight-line code (data processing,
@ word and byte loads and stores into a 4 KB buffer), which returns to a
@ loop that waits for the next vblank; a timer interrupts some 120 times a
@ frame meanwhile. The word at RAM +8, when put there before the first
@ frame, chooses how many 4 KB pages of that code run (the last ones; 0 or
@ more than there are: all of them), so one program serves every footprint.
@ A non-zero word at RAM +24 makes the guest busy: each round follows the
@ last at once, as a game's work fills its frames, and the rounds a frame
@ then depend on the engine's timing.
@ A boot ROM (its first word is a branch).
@ RAM: +0 rounds, +4 checksum, +8 pages, +12 interrupts, +16 sum of return
@ addresses, +20 frames, +24 busy.
    .include "support/start.inc"
    .include "support/smc_routine.inc"
    .include "support/frames.inc"
    GUEST_VECTORS
    b .

    .equ PAGES, 200
    .equ DATA,  0x10100000

reset:
    GUEST_STACKS
    ldr r0, =0xB8000000
    mov r1, #2
    str r1, [r0, #0x004]        @ vblank interrupt
    GUEST_TIMER_IRQ 255, 0x200020 @ every 2,560 timer ticks; lines 5 and 21

    ldr r0, [r10, #8]
    cmp r0, #0
    beq 1f
    cmp r0, #PAGES
    bls 2f
1:  mov r0, #PAGES
2:  str r0, [r10, #8]
    ldr r12, =code_end
    sub r12, r12, r0, lsl #12   @ the first page to run
    ldr r9, =DATA
main:
    ldr r11, [r10, #20]
    blx r12
    eor r0, r0, r5
    str r0, [r10, #4]
    ldr r0, [r10]
    add r0, r0, #1
    str r0, [r10]
    ldr r0, [r10, #24]
    cmp r0, #0
    bne main                    @ busy: the next round at once
wait:
    ldr r0, [r10, #20]
    cmp r0, r11
    beq wait
    b main

irq:
    FRAMES_IRQ
    .ltorg

@ Sixteen instructions, all different from one group to the next (their
@ immediates, shifts and offsets follow the group's number k), so that no
@ two pages translate alike. Only r0-r8 change; r9 is the buffer.
    .macro GROUP
    add r0, r0, #((k * 37) & 0xFF)
    eor r1, r1, r0, ror #((k % 31) + 1)
    ldr r2, [r9, #((k * 20) & 0xFFC)]
    add r3, r3, r2
    sub r4, r4, r1, lsl #((k % 7) + 1)
    str r3, [r9, #((k * 28 + 4) & 0xFFC)]
    and r6, r4, r0
    add r7, r7, r6
    mov r8, r7, ror #((k % 29) + 2)
    ldrb r2, [r9, #((k * 13) & 0xFFF)]
    eor r5, r5, r8
    adds r0, r0, r5
    adc r1, r1, r2
    rsb r4, r4, r3
    strb r5, [r9, #((k * 7 + 1) & 0xFFF)]
    str r6, [r9, #((k * 44 + 8) & 0xFFC)]
    .endm

    .balign 4096
code_start:
    .set k, 0
    .rept PAGES * 64
    GROUP
    .set k, k + 1
    .endr
code_end:
    bx lr
