// A state saved at a frame boundary and loaded, back into the machine that
// saved it or into a new one, continues on the JIT exactly as the run without
// the load: the state bytes, the picture, the samples and RAM agree after
// every later frame. The guest rewrites its code in the ways that keep the
// JIT's translations in question (tests/guest/jit_state_smc.S) while a timer
// interrupts every 400 cycles, and its interrupt handler sums the addresses
// it returns to: an interrupt that lands on another instruction shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/jit/jit_machine_support.h"

namespace {

struct SmcCase {
    const char *name; // the test's name
    u32 mode;         // the guest's word at RAM +8
    u64 frames;
    std::vector<StateLoad> loads; // each a run of its own
};

void PrintTo(const SmcCase &c, std::ostream *os) { *os << c.name; }

// Frames and loads, case by case, by the guest's phases.
const SmcCase kCases[] = {
    // Rewritten before every call from the start: loads early, in the middle
    // and late; a load into a new machine, which has translated nothing.
    {"LineInvalidation", 0, 8, {{1}, {3}, {6}, {3, true}}},
    {"WholeInvalidation", 1, 8, {{1}, {4}}},
    {"NoMaintenance", 2, 8, {{1}, {4}}},
    // A burst and its 2,000 unchanged calls take two frames, the bursts
    // come in frames 0, 2, 4 and 6: loads before frames of either kind.
    {"Bursts", 3, 8, {{1}, {2}, {3}, {5}}},
    // Unchanged in frames 0-2, rewritten from frame 3 on: loads in the
    // unchanged frames, at the first rewrite and after.
    {"UnchangedThenRewritten", 4, 8, {{1}, {3}, {4}, {6}, {3, true}}},
    // 480 lines dropped a frame (four drops of each of 120 lines) in some 40
    // translations: the 4,096 drops after which the JIT clears all its code
    // are reached in frame 8 while the lines are dropped, and 4,096 more in
    // frame 17; 18 frames see both. A load well before the first and one
    // between the two (each such run translates some 700 times).
    {"ManyRoutinesInTurn", 5, 18, {{1}, {10}}},
    // Called 2,000 times in frames 0-1, idle in frames 2-5, rewritten before
    // every call from frame 6 on: loads in the calls, in the idle frames, at
    // the first rewrite and after.
    {"UnchangedIdleRewritten", 6, 10, {{1}, {3}, {5}, {6}, {7}, {4, true}}},
};

class JitStateSmc : public ::testing::TestWithParam<SmcCase> {};

u32 word(const FrameRecord &r, u32 offset) { return r.words[offset / 4]; }

} // namespace

TEST_P(JitStateSmc, LoadedRunsAgreeWithTheStraightRunAtEveryLaterFrame) {
    const SmcCase &c = GetParam();
    std::vector<u8> rom = read_guest("jit_state_smc");
    auto setup = [&c](Soc *s) { std::memcpy(s->ram + 8, &c.mode, 4); };
    RunOutput straight = run_with_loads(rom, c.frames, {}, setup);
    ASSERT_EQ(straight.frames.size(), c.frames);
    // The guest ran as its case says: it saw every frame start (the vblank
    // of the last frame comes after it), the timer kept interrupting and the
    // routine was called.
    const FrameRecord &last = straight.frames.back();
    EXPECT_EQ(word(last, 8), c.mode);
    EXPECT_EQ(word(last, 20), c.frames - 1);
    EXPECT_GT(word(last, 12), 1000 * c.frames);
    EXPECT_GT(word(last, 0), 5 * c.frames);
    if (c.mode == 6) {
        // Idle: no round from the end of frame 1 to the end of frame 5.
        EXPECT_LT(word(straight.frames[0], 0), 2000u);
        EXPECT_EQ(word(straight.frames[1], 0), 2000u);
        EXPECT_EQ(word(straight.frames[5], 0), 2000u);
        EXPECT_GT(word(straight.frames[6], 0), 2000u);
    }
    EXPECT_GT(straight.samples.size(), 0u);

    // Every frame is compared, those before the load too: a difference
    // there would not be the load's.
    for (const StateLoad &load : c.loads) {
        SCOPED_TRACE(std::string(load.new_machine ? "into a new machine" : "into the same machine") + " before frame " +
                     std::to_string(load.before));
        RunOutput loaded = run_with_loads(rom, c.frames, {load}, setup);
        EXPECT_EQ(first_differences(straight, loaded), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JitStateSmc, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SmcCase> &info) { return std::string(info.param.name); });
