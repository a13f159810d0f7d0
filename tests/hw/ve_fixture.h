// A machine parked in a loop, for driving the video engine's registers, RAM
// and palette directly and composing pictures.
#pragma once
#include "hw_support.h"

struct VeMachine : ::testing::Test {
    TestMachine m{rom_words({0xEAFFFFFE})};
    Soc *s = m.soc();
    bool quiet = true; // tests that look at the register log lines clear it
    void reg(u32 off, u32 v) {
        if (quiet) {
            LogCapture q;
            soc_write32(s, 0xB8000000 + off, v);
        } else {
            soc_write32(s, 0xB8000000 + off, v);
        }
    }
    void ram16(u32 addr, u16 v) { std::memcpy(s->ram + (addr - SOC_RAM_BASE), &v, 2); }
    void ram8(u32 addr, u8 v) { s->ram[addr - SOC_RAM_BASE] = v; }
    void pal(u32 i, u16 c) { soc_write16(s, 0xB8000800 + 2 * i, c); }
    u32 px(u32 x, u32 y) const { return s->framebuffer[y * s->ve.width + x]; }
    void compose() {
        LogCapture quiet;
        ve_compose(s);
    }
};
