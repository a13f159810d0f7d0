// The two non-volatile stores behind the SPI controller: the 64 KB system
// flash (always present) and the 8 MB memory card (absent until loaded).
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct Soc;

constexpr u32 SYSFLASH_SIZE = 0x10000;
constexpr u32 MEMCARD_SIZE = 0x800000;

struct MemCard {
    u8 *image;       // 8 MB, or null while the console runs without a card
    u8 buf[2][1024]; // the card's page buffers 1 and 2
    u32 changed;     // set by every command that changes the card
    u32 erased;      // 1 while the whole image is known to be 0xFF (after a chip erase)
};

struct SysFlash {
    u8 *image;    // 64 KB, erased (0xFF) at creation
    u8 status;    // bit 1 write enable, bits 2-3 block protection
    s32 aai_mode; // 1 while an auto-address-increment program runs
    u32 aai_addr; // next address of that program
};

// Fill the flash with 0xFF, then copy min(length, 64 KB) bytes when given.
int sysflash_load(Soc *s, const u8 *image, u32 length);
u8 *sysflash_data(Soc *s, u32 *size);
// Erase 0xE000-0xFFFF and write the console language record (code 0: none).
bool sysflash_set_language(Soc *s, int code);
bool memcard_load(Soc *s, const u8 *image, u32 length);
u8 *memcard_data(Soc *s, u32 *size);
u32 memcard_dirty(Soc *s, int clear);

// Save-state descriptors.
extern const StateBlock memcard_state_block;
extern const StateBlock sysflash_state_block;
