// Hostile guests must not stall the host: display lists started again and
// again, by the CPU or by DMA, without waiting for the engine, run no faster
// than the engine's done time allows, so a frame holds a bounded amount of
// drawing.
#include "hw_support.h"

#include <cstring>
#include <vector>

#include "ge/ge.h"
#include "ge/ge_internal.h"

namespace {

// 16,667 us a frame, each list at least 20 us: the bound of the done-time rule.
constexpr u64 kMaxListsPerFrame = 16667 / 20 + 1;
// Lists of `work` units a frame can hold: the frame's free work, then the
// lists that the rest of the frame's 16,667 us pays for, and the two that
// straddle its ends.
constexpr u64 lists_per_frame(u64 work) { return (GE_FREE_WORK_PER_FRAME + 16667 * GE_WORK_PER_US) / work + 2; }
// 80 fills of 1024 x 1024 and their commands.
constexpr u64 kHeavyWork = 80 * (GE_WORK_FILL + 1024 * (GE_WORK_FILL_ROW + 256)) + 82 * GE_WORK_COMMAND;
// The 100,000 commands of one pass, each calling an empty sub-list.
constexpr u64 kSelfJumpWork = 100000 * (GE_WORK_COMMAND + GE_WORK_CALL);

struct Storm {
    const char *what;
    std::vector<u32> list;
    u32 by_dma;
    u64 max_lists; // over the frames run
    u32 frames;
};

// A clip window of 1024 x 1024, then n fills of w x h pixels, then the end.
std::vector<u32> fills(u32 n, u32 w, u32 h) {
    std::vector<u32> l = {0x833FF3FF};
    for (u32 i = 0; i < n; i++)
        l.insert(l.end(), {0xD3000000, 0, w | h << 16, 0x1234 + i});
    l.push_back(0x04000000);
    return l;
}

} // namespace

TEST(HostileGuest, ListStartsRunAtTheEnginesPace) {
    // A list that jumps to itself: each pass calls an empty sub-list and
    // jumps back, until the list's command budget ends it.
    const std::vector<u32> self_jump = {0x08000000, 0x1080000C, 0x10800000, 0x04000000};
    const Storm storms[] = {
        {"light list by the CPU", fills(1, 8, 8), 0, 30 * kMaxListsPerFrame, 30},
        {"light list by DMA", fills(1, 8, 8), 1, 30 * kMaxListsPerFrame, 30},
        // 80 fills of 1024 x 1024, more work than a list may do: the engine
        // ends each after 64 of them.
        {"heavy list by the CPU", fills(80, 1024, 1024), 0, 30 * lists_per_frame(kHeavyWork), 30},
        {"heavy list by DMA", fills(80, 1024, 1024), 1, 30 * lists_per_frame(kHeavyWork), 30},
        // 100,000 commands (the budget of one pass): 1.2 M units, 4.8 ms
        // beyond the free work.
        {"self-jumping list", self_jump, 0, 10 * lists_per_frame(kSelfJumpWork), 10},
    };
    for (const Storm &k : storms) {
        SCOPED_TRACE(k.what);
        TestMachine m(read_guest("hostile_list_storm"));
        ASSERT_NE(m.h, nullptr);
        Soc *s = m.soc();
        std::memcpy(s->ram + 0x800000, k.list.data(), 4 * k.list.size());
        std::memcpy(s->ram + 0x10, &k.by_dma, 4);
        {
            LogCapture quiet;
            m.run(k.frames);
        }
        EXPECT_EQ(s->frame, k.frames);
        EXPECT_GE(s->lists_started, 2u);
        EXPECT_LE(s->lists_started, k.max_lists);
    }
    ge_reset_process_state();
}

// A guest that waits for each list's completion sees the same timing as
// before: the list runs at the start write and its done time follows it.
TEST(HostileGuest, StartWhileBusyRunsAtTheDoneTime) {
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    // A sprite of 1,000 pixels: 30 us.
    const std::vector<u32> list = {0x833FF3FF, 0xC8000004, 0x3E00, 2 | 3u << 16, 20 | 50u << 16, 0x03E0, 0x04000000};
    std::memcpy(s->ram + 0x800000, list.data(), 4 * list.size());
    LogCapture quiet;
    ge_lcd_write(s, 0xA8000028, 0x10800000);
    ge_lcd_write(s, 0xA8000098, 0x10000000);
    ge_lcd_write(s, 0xA8000000, 1);
    EXPECT_EQ(s->lists_started, 1u);
    EXPECT_EQ(s->ge_busy, 1u);
    const u64 done = s->ge_done_us;
    EXPECT_EQ(done, soc_now_us(s) + 30);
    ge_lcd_write(s, 0xA8000000, 1); // busy: latched
    ge_lcd_write(s, 0xA8000000, 1); // still one start
    EXPECT_EQ(s->lists_started, 1u);
    EXPECT_EQ(s->lcd.start_pending, 1u);
    ge_port_done_event(s, done - 1);
    EXPECT_EQ(s->lists_started, 1u);
    ge_port_done_event(s, done); // the first completes, the latched one runs
    EXPECT_EQ(s->lists_started, 2u);
    EXPECT_EQ(s->lcd.start_pending, 0u);
    EXPECT_EQ(s->lcd.regs[5], 0xFD08u);
    EXPECT_EQ(s->ge_busy, 1u);
    ge_port_done_event(s, s->ge_done_us);
    EXPECT_EQ(s->ge_busy, 0u);
    EXPECT_EQ(s->lists_started, 2u);
    ge_reset_process_state();
}
