// DMA controller (0xBC00xxxx, eight channels, line 12) and MATH unit
// (0xA400xxxx, number-format conversions).
#pragma once
#include "common/types.h"

struct Soc;

struct DmaCtrl {
    // Offsets 0x000-0x1FF: 0x0C busy bits, 0x18 mask, 0x1C status; channel i
    // at 0x100 + 16i: configuration, source, destination, one plain word.
    u32 regs[128];
    u32 math[16];     // MATH unit words written by the guest
    s32 log_count;    // transfers counted for the log line
};

u32 dma_read(Soc *s, u32 addr);
void dma_write(Soc *s, u32 addr, u32 value);
u32 math_read(Soc *s, u32 addr);
void math_write(Soc *s, u32 addr, u32 value);
