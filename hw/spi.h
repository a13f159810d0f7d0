// SPI controller (0xA100xxxx) in front of the system flash and the memory
// card, and the memory card's read window (0xA000xxxx).
#pragma once
#include "common/types.h"

struct Soc;

struct SpiCtrl {
    u32 regs[16];   // word 1 control, word 7 data, word 8 data low; others plain
    s32 log_count;  // transfers counted for the log line
};

u32 spi_read(Soc *s, u32 addr);
void spi_write(Soc *s, u32 addr, u32 value);
// Memory-card read window (reads only).
u32 memcard_window_read(Soc *s, u32 addr);
