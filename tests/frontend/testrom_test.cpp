// The test boot ROM, run on the console: the scene it prepares for the video
// engine lies in RAM and the palette as its header comment describes (the
// RetroArch test compares the composed picture).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/log.h"
#include "frontend/console.h"
#include "frontend_support.h"
#include "hw/soc.h"

using namespace fe_test;

namespace {

void quiet(void *, int, const char *) {}

u16 rd16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }

} // namespace

TEST(TestRom, PreparesItsSceneAndWaitsForVblank) {
    // The settings this test changes go back to the defaults however it ends.
    struct Restore {
        ~Restore() {
            console_set_use_jit(true);
            log_set_sink(nullptr, nullptr);
        }
    } restore;
    log_set_sink(quiet, nullptr);
    unsetenv("KESTRUM_BIOS");
    console_set_bios_name(testrom_path().c_str());
    console_set_use_jit(false);
    std::unique_ptr<Console, void (*)(Console *)> owner(console_create(nullptr), console_destroy);
    Console *c = owner.get();
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 3; i++)
        console_run_frame(c);
    ASSERT_GT(c->cpu.cycles, 0u);
    const u8 *ram = c->soc->ram;

    struct Pixel {
        u32 i, j;
        u16 value;
    } pixels[] = {
        {0, 0, 0x4000},
        {0, 8, 0x8000 | 1 | 0x4000}, // odd cell: transparent
        {8, 8, 2 << 5 | 1 | 0x4000},
        {119, 159, 0x8000 | 29 << 5 | 19 | 0x4000},
        {17, 20, (17 >> 2) << 5 | (20 >> 3) | 0x4000},
    };
    for (const Pixel &p : pixels)
        EXPECT_EQ(rd16(ram + 0x100000 + (p.i * 160 + p.j) * 2), p.value) << p.i << "," << p.j;
    EXPECT_EQ(rd16(ram + 0x100000 + 160 * 120 * 2), 0); // nothing past the window

    const u8 *map = ram + 0x200000;
    for (u32 row = 0; row < 64; row++) {
        for (u32 col = 0; col < 32; col++) {
            u16 want = 0;
            if (row == 2 && col >= 3 && col <= 8)
                want = 1;
            if (row == 25)
                want = static_cast<u16>(1 + (col & 1));
            ASSERT_EQ(rd16(map + (row * 32 + col) * 2), want) << row << "," << col;
        }
    }
    const u8 *pat = ram + 0x210000;
    for (u32 r = 0; r < 8; r++) {
        for (u32 k = 0; k < 8; k++) {
            EXPECT_EQ(pat[r * 8 + k], 0);
            EXPECT_EQ(pat[64 + r * 8 + k], (r == k || r == 7 - k) ? 1 : 0);
            EXPECT_EQ(pat[128 + r * 8 + k], 2);
        }
    }
    EXPECT_EQ(rd16(c->soc->palette + 2), 0x03FF);
    EXPECT_EQ(rd16(c->soc->palette + 4), 0x7FFF);

    // The program has reached its frame loop.
    const u32 pc = c->cpu.r[15];
    EXPECT_LT(pc, c->bios_size);
    EXPECT_GT(pc, 0x100u);
}
