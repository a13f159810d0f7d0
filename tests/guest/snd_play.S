@ Two voices of the sound block over one table of 441 samples in RAM at
@ 0x10100000 (support/snd_voices.inc), keyed on together, then an endless
@ loop.
    .arm
    .global _start
_start:
    b start

    .equ SAMPLES,   0x10100000
    .include "support/snd_voices.inc"

start:
    SND_VOICES_START
2:  b 2b

    SND_VOICES_DATA
