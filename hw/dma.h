// DMA controller (0xBC00xxxx, eight channels, line 12) and MATH unit
// (0xA400xxxx, number-format conversions).
#pragma once
#include "common/types.h"

struct Soc;

struct DmaCtrl {
    // Offsets 0x000-0x1FF: 0x0C busy bits, 0x18 mask, 0x1C status; channel i
    // at 0x100 + 16i: configuration, source, destination, one plain word.
    u32 regs[128];
    u32 math[16];  // MATH unit words written by the guest
    s32 log_count; // transfers counted for the log line
    u32 reserved;
    u64 units_frame; // the frame whose words moved are counted in units
    u64 units;
};

// DMA register block; physical address (word-aligned).
u32 dma_read(Soc *s, u32 addr);
void dma_write(Soc *s, u32 addr, u32 value);
// Starts the channels whose bits 0-7 of `channels` are set, in order, then
// drives line 12 from status AND mask. Transfers run synchronously; a start
// written by a running transfer is latched and run after it.
void dma_start(Soc *s, u32 channels);

// MATH register block; physical address (word-aligned).
u32 math_read(Soc *s, u32 addr);
void math_write(Soc *s, u32 addr, u32 value);
// The conversions behind the MATH registers.
// IEEE 754 single -> IEEE 754 half, the first dropped bit rounding up.
u16 math_single_to_half(u32 single_bits);
// GeFloat16 value x 4096 rounded to the nearest integer, halves away from
// zero, as a 64-bit result cut to its low 32 bits.
u32 math_float16_to_fixed12(u16 bits);
