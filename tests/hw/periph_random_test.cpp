// Random register traffic over every peripheral block of this group, with a
// memory card loaded and the DMA channels pointed anywhere: nothing may
// reach outside a buffer (the sanitizer build checks), hang or recurse.
#include "hw_support.h"

#include "hw/storage.h"

namespace {

// A small deterministic generator (xorshift).
struct Rng {
    u64 x = 0x9E3779B97F4A7C15ull;
    u32 next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return (u32)(x >> 16);
    }
};

} // namespace

TEST(PeriphRandom, RegisterTrafficStaysInBounds) {
    LogCapture log;
    ScopedEnv env{{"VFLASH_MCLOG", nullptr}, {"VFLASH_DMALOG", nullptr}, {"VFLASH_MATHLOG", nullptr}};
    TestMachine m;
    ASSERT_TRUE(memcard_load(m.soc(), nullptr, 0));
    static const u32 blocks[] = {0x90000000, 0x900D0000, 0x90020000, 0x90030000,
                                 0xA0000000, 0xA1000000, 0xA4000000, 0xBC000000};
    // DMA sources and destinations: RAM (also at its end), the boot ROM, the
    // peripheral blocks above and the top of the address space.
    static const u32 targets[] = {0x10000000, 0x10FFFFF0, 0x00000000, 0x90020000, 0xA1000004,
                                  0xA4000000, 0xBC000010, 0xBC000100, 0xFFFFFFF0, 0x10FFF000};
    Rng r;
    for (int i = 0; i < 100000; i++) {
        const u32 block = blocks[r.next() % 8];
        u32 off = r.next() & 0xFFFC;
        if (r.next() & 7)
            off &= block == 0xBC000000 ? 0x1FC : 0xFC; // mostly the decoded registers
        if (block == 0xA1000000 && (r.next() & 1))
            off = (r.next() & 1) ? 0x04 : 0x1C; // transfers and their data
        u32 value = r.next();
        if (block == 0xBC000000 && (off & 0x10C) == 0x100 && (r.next() & 1))
            value = (value & ~0x3FFu) | (value & 0x3F); // short counts
        if (block == 0xBC000000 && (off & 0x10C) != 0x100 && (off & 0x100))
            value = targets[value % 10] + (value >> 28);
        if (block == 0xA1000000 && off == 0x04 && (value & 0xFF) == 0xC7)
            value ^= 1; // keep whole-card erases rare
        m.soc()->frame = r.next() % 3000;
        switch (r.next() % 4) {
        case 0: m.r32(block + off); break;
        case 1: m.r8(block + off + (value & 3)); break;
        case 2: m.w8(block + off + (value & 3), value); break;
        default: m.w32(block + off, value); break;
        }
        if ((i & 0xFF) == 0)
            log.clear();
    }
    EXPECT_GT(m.soc()->dma.log_count, 100); // the DMA did run
    EXPECT_GT(m.soc()->spi.log_count, 500);
    EXPECT_LE(m.soc()->uart[0].rx_count, 128);
    EXPECT_LE(m.soc()->uart[1].rx_count, 128);
}
