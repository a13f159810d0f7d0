// Video engine: three register windows at 0xB8000000 and the compositor that
// turns them and guest RAM into the console's picture once per frame. The
// 2 KB palette SRAM at 0xB8000800 lives in Soc and is served by the bus.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct Soc;

struct VideoEngine {
    u32 win0[512];     // 0xB8000000-0xB80007FF
    u32 win1[1024];    // 0xB8001000-0xB8001FFF
    u32 win2[1024];    // 0xB8002000-0xB8002FFF
    u32 log_count;     // register changes seen, for the log cap
    u32 reserved;      // always 0; keeps the record free of padding bytes
    u64 frame_count;   // frame ends seen
    u32 width, height; // size of the last composed picture
};

static_assert(sizeof(VideoEngine) == 2560 * 4 + 24, "VideoEngine is part of the saved machine state");

enum : u32 {
    VE_STATUS = 0x000 / 4,
    VE_IRQ_MASK = 0x004 / 4,
};

// Register windows (physical address; writes word-aligned). Addresses of the
// 0xB800xxxx block outside the three windows take the unknown-access path.
u32 ve_reg_read(Soc *s, u32 addr);
void ve_reg_write(Soc *s, u32 addr, u32 value);

// Composes one picture from the registers, the palette and guest RAM into the
// machine's framebuffer and stores its size. Called once per completed frame.
void ve_compose(Soc *s);

// The picture size an output-size register value selects: 320 x 240 for 0
// and for sizes above 512 x 288.
void ve_output_size(u32 value, u32 *width, u32 *height);

// True when a width and height could have come from ve_output_size (save
// states check the stored video size with it).
bool ve_size_valid(u32 width, u32 height);

// Save-state descriptor.
extern const StateBlock ve_state_block;
