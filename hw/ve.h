// Video engine: three register windows at 0xB8000000 and the compositor that
// turns them and guest RAM into the console's picture once per frame. The
// 2 KB palette SRAM at 0xB8000800 lives in Soc and is served by the bus.
#pragma once
#include "common/types.h"

struct Soc;

struct VideoEngine {
    u32 win0[512];     // 0xB8000000-0xB80007FF
    u32 win1[1024];    // 0xB8001000-0xB8001FFF
    u32 win2[1024];    // 0xB8002000-0xB8002FFF
    u32 log_count;     // register changes seen, for the log cap
    u64 frame_count;   // frame ends seen
    u32 width, height; // size of the last composed picture
};

enum : u32 {
    VE_STATUS = 0x000 / 4,
    VE_IRQ_MASK = 0x004 / 4,
};

u32 ve_reg_read(Soc *s, u32 addr);
void ve_reg_write(Soc *s, u32 addr, u32 value);
void ve_compose(Soc *s);
