// Save states: a header, the CPU record, the machine state, RAM, the system
// flash and the graphics engine's block.
#pragma once
#include "common/types.h"

struct Soc;

struct StateHeader {
    u32 words[8];   // "KSVS", version 1, part sizes, 0
};

u64 soc_state_size(Soc *s);
bool soc_state_save(Soc *s, u8 *buf, u64 size);
bool soc_state_load(Soc *s, const u8 *buf, u64 size);
