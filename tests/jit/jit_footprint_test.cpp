// The large-footprint guest bench_machine times (tests/guest/bench_footprint.S:
// pages of straight-line code run every frame, a timer interrupting some 120
// times a frame): more new code than the JIT takes on in one frame, dropped
// by every state load. Whatever a load keeps or translates again, the run
// must go on exactly as the one without loads. The work itself does not
// depend on where the interrupts land (which differs between the engines):
// its checksum and buffer must be the interpreter's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/jit/jit_machine_support.h"

namespace {

constexpr u64 kFrames = 12;

struct FootprintCase {
    u32 pages;
    std::vector<StateLoad> loads;
    const char *what;
};

constexpr u32 kBuffer = 0x100000, kBufferSize = 4096; // the work's buffer, from RAM's start

// RAM after the frames on the interpreter.
std::vector<u8> interpreter_ram(const std::vector<u8> &rom, u32 pages) {
    LogCapture quiet;
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    ge_reset_process_state();
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), false);
    EXPECT_NE(h, nullptr);
    if (!h)
        return {};
    std::memcpy(h->soc->ram + 8, &pages, 4);
    soc_host_run_frames(h, kFrames);
    std::vector<u8> ram(h->soc->ram, h->soc->ram + SOC_RAM_SIZE);
    soc_host_destroy(h);
    return ram;
}

u32 word_at(const std::vector<u8> &ram, u32 offset) {
    u32 w = 0;
    std::memcpy(&w, ram.data() + offset, 4);
    return w;
}

// A save and load before every frame after the first, as run-ahead of one
// frame has; `fresh` of them into a new machine (every third one).
std::vector<StateLoad> every_frame(bool fresh) {
    std::vector<StateLoad> loads;
    for (u64 f = 1; f < kFrames; f++)
        loads.push_back({f, fresh && f % 3 == 0});
    return loads;
}

} // namespace

TEST(JitFootprint, RunsWithLoadsEveryFrameGoOnAsTheStraightRunAndTheInterpreter) {
    const std::vector<u8> rom = read_guest("bench_footprint");
    ASSERT_FALSE(rom.empty());
    // 16 KB, and 64 KB: twice what a frame translates anew.
    const FootprintCase cases[] = {
        {4, every_frame(false), "16 KB, a load before every frame"},
        {16, every_frame(false), "64 KB, a load before every frame"},
        {16, every_frame(true), "64 KB, loads, every third into a new machine"},
    };
    for (const FootprintCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto setup = [&](Soc *s) { std::memcpy(s->ram + 8, &c.pages, 4); };
        const std::vector<u8> reference = interpreter_ram(rom, c.pages);
        ASSERT_EQ(reference.size(), SOC_RAM_SIZE);
        // The guest ran as meant: the pages asked for, once a frame (the
        // first frame's round starts after the set-up), interrupted.
        EXPECT_EQ(word_at(reference, 8), c.pages);
        EXPECT_GE(word_at(reference, 0), kFrames - 1);
        EXPECT_LE(word_at(reference, 0), kFrames);
        EXPECT_GT(word_at(reference, 12), 100 * kFrames);

        const RunOutput straight = run_with_loads(rom, kFrames, {}, setup);
        ASSERT_EQ(straight.ram.size(), SOC_RAM_SIZE);
        for (u32 offset : {0u, 4u, 8u, 20u}) // rounds, checksum, pages, frames
            EXPECT_EQ(word_at(straight.ram, offset), word_at(reference, offset)) << "RAM +" << offset;
        EXPECT_EQ(std::memcmp(straight.ram.data() + kBuffer, reference.data() + kBuffer, kBufferSize), 0)
            << "the work's buffer";
        const RunOutput loaded = run_with_loads(rom, kFrames, c.loads, setup);
        EXPECT_EQ(first_differences(straight, loaded), "");
        EXPECT_EQ(loaded.cycles, straight.cycles);
        EXPECT_TRUE(loaded.ram == straight.ram);
    }
}
