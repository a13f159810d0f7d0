@ The two voices of support/snd_voices.inc over their table at 0x10100000,
@ keyed on together, then an endless loop.
    .include "support/snd_voices.inc"
    .arm
    .global _start
_start:
    b start

start:
    SND_TABLE 0x10100000
    SND_KEY_ON
2:  b 2b

    SND_VOICES 0x10100000
