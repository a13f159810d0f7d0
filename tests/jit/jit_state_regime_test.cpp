// A state loaded under another translation regime than the one the JIT's
// translations were made under goes on as the run that saved it. With the
// MMU off the library may fold loads from the boot ROM into its code as
// constants; once the MMU maps the same code bytes at the same addresses
// onto RAM, a literal next to them may read otherwise, and a translation
// kept across the load would still give the ROM's. The guest
// (tests/guest/jit_state_regime.S) calls a routine that loads a literal of
// the ROM; at frame 4 it maps its copy in RAM, whose literal differs, over
// the ROM and turns the MMU on; at frame 9 it turns the MMU off again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/jit/jit_machine_support.h"

namespace {

// The guest's frames and literals (ON_FRAME, OFF_FRAME, OLD and NEW).
constexpr u64 kOnFrame = 4, kOffFrame = 9;
constexpr u32 kOld = 3, kNew = 0x1000;
constexpr u64 kFrames = 13;

u32 ram_word(const std::vector<u8> &ram, u32 offset) {
    u32 v;
    std::memcpy(&v, ram.data() + offset, 4);
    return v;
}

// The sum of what the routine's first n calls read: the ROM's literal until
// the round the MMU went on at, the copy's until the one it went off at (0:
// not yet), the ROM's again after that.
u32 literal_sum(u32 n, u32 on, u32 off) {
    u32 sum = 0;
    for (u32 r = 0; r < n; r++)
        sum += r >= on && (off == 0 || r < off) ? kNew : kOld;
    return sum;
}

// The guest's own account at the end of a run of `frames` frames: it saw
// them all start (the last one's vblank comes after it), the MMU went on
// (and off, when the run got there) after many rounds, every call read the
// literal a plain load through a pointer read, and the sum is that of the
// rounds counted (or of one more, when the frame ended between the
// routine's store and the count's).
void expect_guest_account(const std::vector<u8> &ram, u64 frames) {
    const u32 rounds = ram_word(ram, 0), on = ram_word(ram, 36), off = ram_word(ram, 48);
    EXPECT_EQ(ram_word(ram, 20), frames - 1);
    EXPECT_EQ(ram_word(ram, 44), 0u) << "calls that read another literal than the word at its address";
    EXPECT_GT(on, 100 * kOnFrame);
    EXPECT_GT(rounds, on + 100);
    if (frames > kOffFrame + 1) {
        EXPECT_GT(off, on + 100);
        EXPECT_GT(rounds, off + 100);
    } else {
        EXPECT_EQ(off, 0u);
    }
    const u32 sum = ram_word(ram, 32);
    EXPECT_TRUE(sum == literal_sum(rounds, on, off) || sum == literal_sum(rounds + 1, on, off))
        << "sum " << sum << " after " << rounds << " rounds, the MMU on at " << on << " and off at " << off;
}

// The frames of a run from the given one on.
RunOutput frames_from(const RunOutput &run, size_t first) {
    RunOutput tail;
    if (first < run.frames.size())
        tail.frames.assign(run.frames.begin() + (long)first, run.frames.end());
    return tail;
}

} // namespace

// The routine reads the literal the mapping holds, on the interpreter and on
// the JIT: the JIT's folding of ROM loads stops when the MMU goes on.
TEST(JitStateRegime, TheRoutineReadsTheLiteralItsMappingHolds) {
    std::vector<u8> rom = read_guest("jit_state_regime");
    {
        SCOPED_TRACE("interpreter");
        LogCapture quiet;
        ScopedEnv rtc("VFLASH_RTC", "1000000");
        ge_reset_process_state();
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), false);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(jit_active());
        soc_host_run_frames(h, kFrames);
        expect_guest_account(std::vector<u8>(h->soc->ram, h->soc->ram + SOC_RAM_SIZE), kFrames);
        soc_host_destroy(h);
    }
    SCOPED_TRACE("JIT");
    RunOutput straight = run_with_loads(rom, kFrames, {});
    ASSERT_EQ(straight.ram.size(), (size_t)SOC_RAM_SIZE);
    expect_guest_account(straight.ram, kFrames);
}

// A machine that ran with the MMU off (the routine translated with the ROM's
// literal folded in) loads a state saved with the MMU on, whose record lists
// the routine's line and whose memory holds the same bytes there: it goes on
// exactly as the machine that saved the state.
TEST(JitStateRegime, AMachineThatRanWithTheMmuOffLoadsAStateWithItOn) {
    std::vector<u8> rom = read_guest("jit_state_regime");
    RunOutput straight = run_with_loads(rom, kFrames, {});
    ASSERT_EQ(straight.frames.size(), kFrames);
    constexpr u64 kSavedBefore = kOnFrame + 2, kRunBefore = kOnFrame - 1;
    const RunOutput saved = run_with_loads(rom, kSavedBefore, {});
    ASSERT_EQ(saved.frames.size(), kSavedBefore);
    EXPECT_NE(ram_word(saved.ram, 36), 0u) << "the state was saved before the MMU went on";

    RunOutput loaded = run_with_loads(rom, kRunBefore + kFrames - kSavedBefore, {{kRunBefore, false, 0, &saved.state}});
    ASSERT_EQ(loaded.frames.size(), kRunBefore + kFrames - kSavedBefore);
    EXPECT_EQ(ram_word(loaded.ram, 44), 0u) << "calls that read another literal than the word at its address";
    EXPECT_EQ(loaded.cycles, straight.cycles);
    EXPECT_EQ(first_differences(frames_from(straight, kSavedBefore), frames_from(loaded, kRunBefore)), "")
        << "(frames counted from the load, before frame " << kSavedBefore << " of the run that saved the state)";
}

// A machine that ran ahead into another regime and goes back to a state
// (a rewind, a frontend's run-ahead) goes on as the run without the load:
// back over the MMU going off (the routine translated with the ROM's literal
// folded in, the state's memory holding the copy's) and over its going on.
TEST(JitStateRegime, RewindsAcrossTheMmuGoingOnAndOff) {
    std::vector<u8> rom = read_guest("jit_state_regime");
    RunOutput straight = run_with_loads(rom, kFrames, {});
    ASSERT_EQ(straight.frames.size(), kFrames);
    const StateLoad kRewinds[] = {
        {kOffFrame + 2, false, kOffFrame - kOnFrame}, // from the MMU off again to on
        {kOnFrame + 2, false, 4},                     // from the MMU on to off
    };
    for (const StateLoad &load : kRewinds) {
        SCOPED_TRACE("before frame " + std::to_string(load.before) + ", back to frame " +
                     std::to_string(load.before - load.back));
        RunOutput loaded = run_with_loads(rom, kFrames, {load});
        EXPECT_EQ(ram_word(loaded.ram, 44), 0u) << "calls that read another literal than the word at its address";
        EXPECT_EQ(loaded.cycles, straight.cycles);
        EXPECT_EQ(first_differences(straight, loaded), "");
    }
}
