// DSP block: the ZDSP core with its program and data memories, windows into
// ARM RAM, DMA, host registers and the two doorbells (lines 17 and 18).
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct ZdspBlock {
    u8 *ram;          // ARM RAM (host pointer)
    u32 ram_base;     // its guest address
    u32 ram_size;
    u32 clock_hz;     // ARM clock, set before every run
    u32 dma[64];      // DMA / status block (0xC000xxxx)
    u32 ctrl[72];     // control block (0x900A0020-0x28, 0x900A0100-0x118)
};

void zdsp_init(ZdspBlock *d, u8 *ram, u32 ram_base, u32 ram_size);
void zdsp_reset(ZdspBlock *d);
u32 zdsp_dma_read(ZdspBlock *d, u32 offset);
void zdsp_dma_write(ZdspBlock *d, u32 offset, u32 value);
u32 zdsp_ctrl_read(ZdspBlock *d, u32 offset);
void zdsp_ctrl_write(ZdspBlock *d, u32 offset, u32 value);
void zdsp_run(ZdspBlock *d, u64 arm_cycles);
// The control word at `offset` (0x900A0000 + offset) as stored, without the
// side effects or log lines of a guest read (the doorbell lines use it).
u32 zdsp_ctrl_word(const ZdspBlock *d, u32 offset);
// Memory and register dump files "<prefix>p.bin", "<prefix>d.bin", "<prefix>regs.bin".
void zdsp_dump(ZdspBlock *d, const char *prefix);

// Save-state descriptor (zdsp_state.cpp).
extern const StateBlock zdsp_state_block;
