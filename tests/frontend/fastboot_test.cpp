// Fast boot runs a fixed number of frames per retro_run: the same guest, disc
// and inputs reach the same state on every run, whatever the host's speed.
#include <gtest/gtest.h>

#include "frontend/console.h"
#include "hw/soc.h"
#include "libretro_frontend.h"

using namespace fe_test;

namespace {

struct RunResult {
    std::vector<u8> ram;
    u64 frames = 0, cycles = 0;
    u32 count = 0;
};

} // namespace

TEST_F(Libretro, FastBootGivesTheSameStateOnEveryRun) {
    std::vector<u8> rom = read_file(std::string(KESTRUM_GUEST_DIR) + "/time_frames.bin");
    ASSERT_FALSE(rom.empty());
    ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", rom));
    const std::string disc = write_disc(sys, 16, true);
    core->start();
    RunResult runs[2];
    for (RunResult &r : runs) {
        ASSERT_TRUE(load(disc.c_str()));
        ASSERT_TRUE(core->retro_run != nullptr);
        core->run(300);
        Soc *s = soc();
        ASSERT_NE(s, nullptr);
        r.ram.assign(s->ram, s->ram + SOC_RAM_SIZE);
        r.frames = s->frame;
        r.cycles = core->current()->cpu.cycles;
        std::memcpy(&r.count, s->ram + 0x100000, 4);
        core->retro_unload_game();
    }
    // Four frames in every run while the boot lasts (an open disc, few display
    // lists, frame 1,799 not passed).
    EXPECT_EQ(runs[0].frames, 4u * 300);
    EXPECT_EQ(runs[1].frames, runs[0].frames);
    EXPECT_EQ(runs[1].cycles, runs[0].cycles);
    EXPECT_GT(runs[0].count, 1000000u);
    EXPECT_EQ(runs[1].count, runs[0].count);
    EXPECT_TRUE(runs[0].ram == runs[1].ram) << "the two runs ended with different RAM";
    // One picture and one frame of silence per run.
    EXPECT_EQ(fe.video_frames, 600);
    core->retro_deinit();
}

// Once fast boot ends within a run, the rest of that run's frames are not
// run: from then on one frame per retro_run.
TEST_F(Libretro, FastBootStopsInsideARun) {
    use_spin_rom();
    const std::string disc = write_disc(sys, 16, true);
    core->start();
    ASSERT_TRUE(load(disc.c_str()));
    soc()->frame = 1798;
    core->run(1); // frames 1798 and 1799 fast, then fast boot is over
    EXPECT_EQ(soc()->frame, 1800u);
    core->run(3);
    EXPECT_EQ(soc()->frame, 1803u);
    core->retro_deinit();
}
