// SPI controller (0xA100xxxx) in front of the system flash and the memory
// card, and the memory card's read window (0xA000xxxx).
//
// GPIO controller 0, port 2, output bit 3 selects the device: 1 the system
// flash, 0 the memory card. A control write with bit 0 set runs one whole
// transfer of ((control >> 16) & 0x3F) + 1 bits: the bytes of data word 0x1C
// (then 0x20) go out top byte first and the answer replaces them.
#pragma once
#include "common/types.h"

struct Soc;

struct SpiCtrl {
    u32 regs[16];  // word 1 control, word 7 data, word 8 data low; others plain
    s32 log_count; // transfers counted for the log line
};

u32 spi_read(Soc *s, u32 addr);
void spi_write(Soc *s, u32 addr, u32 value);
// Memory-card read window (reads only): big-endian words of the card's first
// 64 KB, all ones without a card.
u32 memcard_window_read(Soc *s, u32 addr);
