// A state saved at a frame boundary and loaded, back into the machine that
// saved it or into a new one, continues on the JIT exactly as the run without
// the load while the guest runs with the MMU on: the state bytes, the
// picture, the samples and RAM agree after every later frame. The guest
// (tests/guest/jit_state_mmu.S) runs an overlay manager, takes its
// interrupts at the high vectors, rewrites code through an alias and remaps
// a code page once a frame, while a timer interrupts every 300 cycles and
// the handler sums the addresses it returns to; the overlay manager with
// the MMU off is the same guest without translation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/jit/jit_machine_support.h"

namespace {

struct MmuCase {
    const char *name; // the test's name
    u32 mode;         // the guest's word at RAM +8
    u64 frames;
    std::vector<StateLoad> loads; // each a run of its own
};

void PrintTo(const MmuCase &c, std::ostream *os) { *os << c.name; }

// Loads early, in the middle and late, and one into a new machine, which
// has translated nothing and walked no table.
const std::vector<StateLoad> kLoads = {{1}, {4}, {8}, {4, true}};
constexpr u64 kFrames = 10;

const MmuCase kCases[] = {
    {"OverlaysWholeInvalidation", 0, kFrames, kLoads},
    {"OverlaysLineInvalidation", 1, kFrames, kLoads},
    {"HighVectors", 2, kFrames, kLoads},
    {"RewrittenThroughAlias", 3, kFrames, kLoads},
    {"PageRemappedEachFrame", 4, kFrames, kLoads},
    {"OverlaysWholeInvalidationMmuOff", 5, kFrames, kLoads},
    {"OverlaysLineInvalidationMmuOff", 6, kFrames, kLoads},
    {"PageRemappedEachFrameByEntryAndLines", 7, kFrames, kLoads},
};

u32 ror(u32 v, u32 n) { return n ? v >> n | v << (32 - n) : v; }

// The value of an ARM data-processing immediate: eight bits rotated right
// by twice the four bits above them.
u32 arm_immediate(u32 word) { return ror(word & 0xFF, 2 * ((word >> 8) & 0xF)); }

// What one call of the smc routine written for round n adds to r0 a loop:
// its four additions are the words 0xE2800000 | (n & 0xFF) plus 0, 3, 8 and
// 15, a carry out of the low byte reaching the rotation.
u32 smc_routine_sum(u32 n) {
    const u32 base = 0xE2800000u | (n & 0xFF);
    u32 sum = 0;
    for (u32 step : {0u, 3u, 8u, 15u})
        sum += arm_immediate(base + step);
    return sum;
}

// The checksum after round r of a case, from the one before, worked out
// from what the round calls: every call starts from the checksum rotated
// left by one and leaves its result as the new checksum. `page_b`: in cases
// 4 and 7, the page at 0x20000000 is the second one.
u32 model_round(u32 mode, u32 r, u32 sum, bool page_b) {
    static const u32 kOrder[8] = {0, 2, 2, 1, 3, 0, 1, 1};
    static const u32 kPairs[4] = {10, 40, 24, 70};
    switch (mode) {
    case 2: // the routine written once, at round 0, called with 64 loops
        return ror(sum, 31) + 64 * smc_routine_sum(0);
    case 4:
    case 7: // the page's routine, then the next page's, 64 loops each
        sum = ror(sum, 31) + 64 * smc_routine_sum(page_b ? 0x80 : 1);
        return ror(sum, 31) + 64 * smc_routine_sum(0x40);
    default: break;
    }
    for (u32 call = 0; call < 16; call++) {
        u32 v = ror(sum, 31);
        for (u32 loop = 0; loop < 8; loop++) {
            if (mode == 3) { // written at every fourth round
                v += smc_routine_sum(r & ~3u);
                continue;
            }
            const u32 k = kOrder[(r >> 3) & 7];
            for (u32 p = 0; p < kPairs[k]; p++) {
                v += k * 16 + 3;
                v ^= ror(v, k * 5 + 3);
            }
        }
        sum = v;
    }
    return sum;
}

// The checksum after `rounds` rounds of a case whose code does not depend on
// when frames begin (all but 4 and 7).
u32 model_checksum(u32 mode, u32 rounds) {
    u32 sum = 0;
    for (u32 r = 0; r < rounds; r++)
        sum = model_round(mode, r, sum, false);
    return sum;
}

// Cases 4 and 7: the rounds and checksum at each frame's end are those of
// rounds that called the first page's routine up to the first vblank, the
// second one's up to the next, and so on: within each frame the page
// changes once at most, at any round. Returns the frame whose end no such
// change explains (or the frame count) and counts the changes.
size_t explained_frames(const RunOutput &run, u32 mode, u32 *changes) {
    u32 done = 0, sum = 0; // rounds explained so far and their checksum
    bool page_b = false;
    *changes = 0;
    for (size_t f = 0; f < run.frames.size(); f++) {
        const u32 rounds = run.frames[f].words[0], want = run.frames[f].words[1];
        bool found = false;
        // The first round on the other page: any of the frame's, or none.
        for (u32 first = done; first <= rounds && !found; first++) {
            u32 v = sum;
            for (u32 r = done; r < rounds && !found; r++) {
                // The frame ended between the two stores of the count: the
                // checksum is still that of the round before.
                if (r + 1 == rounds && v == want && r > done) {
                    found = true;
                    done = r;
                    sum = v;
                    break;
                }
                v = model_round(mode, r, v, page_b != (r >= first));
            }
            if (!found && v == want) {
                found = true;
                done = rounds;
                sum = v;
            }
            if (found && first < rounds && first < done) {
                page_b = !page_b;
                ++*changes;
            }
        }
        if (!found)
            return f;
    }
    return run.frames.size();
}
u32 ram_word(const std::vector<u8> &ram, u32 offset) {
    u32 v;
    std::memcpy(&v, ram.data() + offset, 4);
    return v;
}

class JitStateMmu : public ::testing::TestWithParam<MmuCase> {};

} // namespace

TEST_P(JitStateMmu, LoadedRunsAgreeWithTheStraightRunAtEveryLaterFrame) {
    const MmuCase &c = GetParam();
    std::vector<u8> rom = read_guest("jit_state_mmu");
    auto setup = [&c](Soc *s) { std::memcpy(s->ram + 8, &c.mode, 4); };
    RunOutput straight = run_with_loads(rom, c.frames, {}, setup);
    ASSERT_EQ(straight.frames.size(), c.frames);
    ASSERT_EQ(straight.ram.size(), (size_t)SOC_RAM_SIZE);

    // The guest ran as its case says: it saw every frame start (the vblank
    // of the last frame comes after it), the timer interrupted every 300
    // cycles (150 ticks of the timer's clock, half the CPU's; the few that
    // come due while a handler still runs are lost), the vblank once a
    // frame, and the rounds went on.
    const u32 rounds = ram_word(straight.ram, 0), interrupts = ram_word(straight.ram, 12);
    EXPECT_EQ(ram_word(straight.ram, 8), c.mode);
    EXPECT_EQ(ram_word(straight.ram, 20), c.frames - 1);
    EXPECT_GT(interrupts, straight.cycles / 300 * 95 / 100);
    EXPECT_LT(interrupts, straight.cycles / 300 + c.frames + 1);
    EXPECT_GT(rounds, 50 * c.frames);
    // Every call ran the code memory held: the checksum is that of the
    // rounds counted (or of the one before, when the frame ended between
    // the two stores of the count).
    if (c.mode != 4 && c.mode != 7) {
        const u32 checksum = ram_word(straight.ram, 4);
        EXPECT_TRUE(checksum == model_checksum(c.mode, rounds) || checksum == model_checksum(c.mode, rounds - 1))
            << "checksum " << checksum << " after " << rounds << " rounds";
    } else {
        // The page changed once in every frame but the last (whose vblank
        // comes after it) and each call ran the routine its page held.
        u32 changes = 0;
        EXPECT_EQ(explained_frames(straight, c.mode, &changes), c.frames);
        EXPECT_EQ(changes, c.frames - 1);
    }
    // Interrupts were taken at the high vectors in that case only (the
    // handler there counts before the count of all interrupts).
    const u32 high = ram_word(straight.ram, 28);
    if (c.mode == 2)
        EXPECT_TRUE(high == interrupts || high == interrupts + 1) << high << " of " << interrupts;
    else
        EXPECT_EQ(high, 0u);

    // Every frame is compared, those before the load too: a difference
    // there would not be the load's.
    for (const StateLoad &load : c.loads) {
        SCOPED_TRACE(std::string(load.new_machine ? "into a new machine" : "into the same machine") + " before frame " +
                     std::to_string(load.before));
        RunOutput loaded = run_with_loads(rom, c.frames, {load}, setup);
        EXPECT_EQ(first_differences(straight, loaded), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JitStateMmu, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MmuCase> &info) { return std::string(info.param.name); });
