// A state load keeps the translations that the state's record of the JIT and
// the loaded memory vouch for, and nothing it keeps beyond the record
// changes the run: a machine that ran ahead of a state (a rewind, a
// frontend's run-ahead) and loads it goes on exactly as the run without the
// load, with translations of code the guest has since rewritten, lines that
// turned hot and drops counted that the state never saw in its cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jit/bridge.h"
#include "tests/jit/jit_machine_support.h"

namespace {

struct RewindCase {
    const char *name;
    const char *guest; // tests/guest/jit_state_smc.S, jit_state_overlays.S or jit_state_mmu.S
    u32 mode;          // the guest's case
    u64 frames;
    std::vector<StateLoad> loads; // each a run of its own
};

void PrintTo(const RewindCase &c, std::ostream *os) { *os << c.name; }

// Rewinds over the guests' phases: over a rewrite of code the state holds
// unchanged, over bursts of rewrites, over the clear after 4,096 drops, out
// of the idle frames into the calls; over a change of overlay where the
// machine holds other code lines than the state, one of them in both with
// other bytes (its translation, wholly inside lines the state lists, must
// go); with the MMU on, over overlays loaded, code rewritten through an
// alias and a page remapped each frame, where the machine holds
// translations of code the state's memory does not hold at the same
// addresses (no store dropped them: maintenance did, or the mapping moved).
const RewindCase kRewinds[] = {
    {"LineInvalidation", "jit_state_smc", 0, 7, {{4, false, 1}, {5, false, 3}}},
    {"NoMaintenance", "jit_state_smc", 2, 7, {{4, false, 2}}},
    {"Bursts", "jit_state_smc", 3, 8, {{3, false, 1}, {5, false, 2}, {6, false, 4}}},
    {"UnchangedThenRewritten", "jit_state_smc", 4, 8, {{4, false, 1}, {5, false, 3}, {6, false, 4}}},
    {"ManyRoutinesInTurn", "jit_state_smc", 5, 12, {{10, false, 2}, {9, false, 8}}},
    {"UnchangedIdleRewritten", "jit_state_smc", 6, 9, {{3, false, 2}, {7, false, 2}, {8, false, 6}}},
    {"OverlaysOfDifferentSizes", "jit_state_overlays", 0, 10, {{4, false, 2}, {6, false, 2}, {9, false, 3}}},
    {"MmuOverlays", "jit_state_mmu", 0, 8, {{3, false, 1}, {6, false, 4}}},
    {"MmuRewrittenThroughAlias", "jit_state_mmu", 3, 8, {{3, false, 1}, {6, false, 3}}},
    {"MmuPageRemappedEachFrame", "jit_state_mmu", 4, 8, {{3, false, 1}, {6, false, 3}}},
    {"MmuPageRemappedByEntryAndLines", "jit_state_mmu", 7, 8, {{4, false, 1}, {7, false, 2}}},
};

class JitStateKeep : public ::testing::TestWithParam<RewindCase> {};

} // namespace

TEST_P(JitStateKeep, AMachineThatRanAheadGoesOnAsTheRunWithoutTheLoad) {
    const RewindCase &c = GetParam();
    std::vector<u8> rom = read_guest(c.guest);
    auto setup = [&c](Soc *s) { std::memcpy(s->ram + 8, &c.mode, 4); };
    RunOutput straight = run_with_loads(rom, c.frames, {}, setup);
    ASSERT_EQ(straight.frames.size(), c.frames);
    for (const StateLoad &load : c.loads) {
        SCOPED_TRACE("before frame " + std::to_string(load.before) + ", back to frame " +
                     std::to_string(load.before - load.back));
        RunOutput loaded = run_with_loads(rom, c.frames, {load}, setup);
        EXPECT_EQ(first_differences(straight, loaded), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JitStateKeep, ::testing::ValuesIn(kRewinds),
                         [](const ::testing::TestParamInfo<RewindCase> &info) { return std::string(info.param.name); });

// The frame after a load into the machine that saved the state translates
// no more than the same frame without the load: the translations stay.
TEST(JitStateKeep, TheFrameAfterALoadTranslatesNoMoreThanWithoutIt) {
    std::vector<u8> rom = read_guest("jit_state_smc");
    LogCapture quiet;
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    // Case 4 calls its routine unchanged in frames 0-2 and rewrites it from
    // frame 3 on: frame 3 runs code that frames 0-2 translated (the
    // interrupt handler, the round's bookkeeping) and code of its own (the
    // rewriting loop), which it translates in any case.
    const u32 mode = 4;
    auto words_read_in_frame_3 = [&](bool load) -> u64 {
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), true);
        EXPECT_NE(h, nullptr);
        EXPECT_NE(g_bridge, nullptr);
        if (!h || !g_bridge)
            return 0;
        std::memcpy(h->soc->ram + 8, &mode, 4);
        soc_host_run_frames(h, 3);
        if (load) {
            std::vector<u8> state(soc_state_size(h->soc));
            EXPECT_TRUE(soc_state_save(h->soc, state.data(), state.size()));
            EXPECT_TRUE(soc_state_load(h->soc, state.data(), state.size()));
        }
        const u64 before = g_bridge->code_words_read;
        soc_host_run_frames(h, 1);
        const u64 read = g_bridge->code_words_read - before;
        soc_host_destroy(h);
        return read;
    };
    const u64 straight = words_read_in_frame_3(false), loaded = words_read_in_frame_3(true);
    // A frame that translated nothing would say nothing of what a load keeps
    // (frames 4 on translate nothing; a load that dropped every translation
    // would have this one read 184 words, not 128).
    EXPECT_GT(straight, 0u);
    EXPECT_LE(loaded, straight);
}
