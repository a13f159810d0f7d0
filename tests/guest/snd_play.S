@ Two voices of the sound block over one table of 441 samples in RAM at
@ 0x10100000, keyed on together, then an endless loop.
@
@ Sample k is v(k) - 2000 with v(0) = 0 and v(k+1) = (v(k) + 149) mod 4001.
@ Voice 0: fixed-rate PCM (format 16), one sample per output frame, left
@ only, looping over the whole table. Voice 1: pitched PCM (format 16) at
@ pitch 2048, so each sample lasts two frames, right level 0xC0 of 255,
@ looping over the whole table.
    .arm
    .global _start
_start:
    b start

    .equ SND,       0xB0000000
    .equ SAMPLES,   0x10100000
    .equ COUNT,     441

start:
    ldr r0, =SAMPLES
    mov r1, #0                  @ v
    ldr r2, =COUNT
    ldr r4, =4001
1:  sub r3, r1, #2000
    strh r3, [r0], #2
    add r1, r1, #149
    cmp r1, r4
    subhs r1, r1, r4
    subs r2, r2, #1
    bne 1b

    ldr r0, =SND
    adr r1, voice0
    bl set_voice
    add r0, r0, #0x40
    adr r1, voice1
    bl set_voice
    ldr r0, =SND + 0x1000
    mov r1, #3
    str r1, [r0, #0x10]         @ key on voices 0 and 1
2:  b 2b

@ r0 = voice registers, r1 = ten words to store there.
set_voice:
    ldmia r1!, {r2-r11}
    stmia r0, {r2-r11}
    bx lr

    .align 2
voice0:
    .word SAMPLES, SAMPLES + 2 * (COUNT - 1), SAMPLES, 16, 4096
    .word 0xFFFFFFFF, 0xFFFF0000, 0xFFFFFFFF, 0x000000FF, 0
voice1:
    .word SAMPLES, SAMPLES + 2 * (COUNT - 1), SAMPLES, 16, 2048
    .word 0xFFFFFFFF, 0xF6FF0000, 0xFFFFFFFF, 0xFFFFC000, 0xFFFFFF00
