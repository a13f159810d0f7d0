// What the JIT runs and charges follows from the guest's memory and the
// state's record alone, never from what it translated before: the JIT's
// guests of the test suite, and guests generated from a seed (routines with
// conditional flag writes at their loop heads, rewritten and called in turn
// with I-cache invalidation, a timer interrupting every 60-810 timer ticks,
// see tests/guest/jit_history.S), run under several translation histories
// and give the straight run's state bytes at every frame:
// - everything the JIT keeps beside the state's record dropped after every
//   run of a stretch (jit_test_forget_beside_state), from reset and after a
//   load;
// - dropped after runs a seed picks;
// - a state loaded into a machine that ran ahead of it, from reset;
// - a state loaded into a new machine that first ran from another state.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "jit/bridge.h"
#include "tests/jit/jit_history_support.h"

namespace {

struct Guest {
    const char *name; // the test's name
    const char *rom;  // the guest program
    u32 word8;        // its case at RAM +8 (~0: none)
    u32 seed;         // nonzero: a program generated from it (jit_history)
    u64 frames;
};

void PrintTo(const Guest &g, std::ostream *os) { *os << g.name; }

const Guest kGuests[] = {
    {"CondHead", "jit_cond_head", ~0u, 0, 6},
    {"SmcIrq", "jit_smc_irq", ~0u, 0, 6},
    {"SmcReset", "jit_smc_reset", ~0u, 0, 5},
    {"SmcPair16K", "jit_smc_pair", 0x4000, 0, 5},
    {"StateSmcLine", "jit_state_smc", 0, 0, 6},
    {"StateSmcBursts", "jit_state_smc", 3, 0, 6},
    {"StateSmcIdleRewritten", "jit_state_smc", 6, 0, 8},
    {"StateMmuOverlays", "jit_state_mmu", 0, 0, 6},
    {"StateMmuRemapped", "jit_state_mmu", 7, 0, 6},
    {"StateRegime", "jit_state_regime", ~0u, 0, 8},
    {"Alias", "jit_alias", ~0u, 0, 5},
    {"Generated1", "jit_history", ~0u, 1, 6},
    {"Generated2", "jit_history", ~0u, 2, 6},
    {"Generated3", "jit_history", ~0u, 3, 6},
    {"Generated4", "jit_history", ~0u, 4, 6},
};

u32 xorshift(u64 *s) {
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return (u32)(*s >> 32);
}

// ---------------------------------------------------------------------------
// The generated program (layout in tests/guest/jit_history.S).
// ---------------------------------------------------------------------------

constexpr u32 kProgramAt = 0x800;
constexpr u32 kRoutineBase = 0x10020000;

// A data-processing word on r0-r3 that writes no r1: an immediate, a register
// shifted by an immediate or by r1-r3. Compares and TST/TEQ always set the
// flags; the others when `s`.
u32 data_processing(u64 *rng, u32 cond, bool s) {
    static const u32 kDest[3] = {0, 2, 3};
    const u32 op = xorshift(rng) % 16;
    const bool compare = op >= 8 && op <= 11;
    const u32 rd = compare ? 0 : kDest[xorshift(rng) % 3];
    const u32 rn = (op == 13 || op == 15) ? 0 : xorshift(rng) % 4;
    u32 operand;
    switch (xorshift(rng) % 3) {
    case 0: operand = 1u << 25 | (xorshift(rng) % 16) << 8 | (xorshift(rng) & 0xFF); break;
    case 1: operand = (xorshift(rng) % 32) << 7 | (xorshift(rng) % 4) << 5 | xorshift(rng) % 4; break;
    default: operand = (1 + xorshift(rng) % 3) << 8 | (xorshift(rng) % 4) << 5 | 1u << 4 | xorshift(rng) % 4; break;
    }
    return cond << 28 | op << 21 | (compare || s ? 1u : 0u) << 20 | rn << 16 | rd << 12 | operand;
}

// A conditional flag write for a loop head: data processing with S, or a
// MULS or MLAS (Rd other than Rm).
u32 flag_write(u64 *rng) {
    static const u32 kDest[3] = {0, 2, 3};
    const u32 cond = xorshift(rng) % 14;
    if (xorshift(rng) % 4)
        return data_processing(rng, cond, true);
    const u32 rd = kDest[xorshift(rng) % 3];
    u32 rm = xorshift(rng) % 4;
    if (rm == rd)
        rm = (rd + 1) % 4;
    const u32 accumulate = xorshift(rng) & 1;
    return cond << 28 | accumulate << 21 | 1u << 20 | rd << 16 | (u32)(xorshift(rng) % 4) << 12 |
           (u32)(xorshift(rng) % 4) << 8 | 0x90 | rm;
}

// A routine: a count into r1, a loop whose head is a conditional flag
// write followed by up to three instructions (conditional or not, setting
// the flags or not), the count down, the return. At most 8 words.
std::vector<u32> routine(u64 *rng) {
    std::vector<u32> w = {0xE3A01000u | 8u * (1 + (u32)(xorshift(rng) % 3))}; // mov r1, #8, #16 or #24
    w.push_back(flag_write(rng));
    const u32 body = xorshift(rng) % 4;
    for (u32 i = 0; i < body; i++)
        w.push_back(data_processing(rng, xorshift(rng) % 2 ? 14 : xorshift(rng) % 14, xorshift(rng) % 2));
    w.push_back(0xE2511001u);                                             // subs r1, r1, #1
    w.push_back(0x1A000000u | ((1u - ((u32)w.size() + 2u)) & 0xFFFFFFu)); // bne to the head
    w.push_back(0xE12FFF1Eu);                                             // bx lr
    return w;
}

// The guest with a program generated from the seed: 3-6 routines, each
// rewritten every round, every 2nd, 8th or 64th or only once, laid out two
// to a line, one to a line or 16 KB + 64 apart; a timer interrupting every
// 60-810 timer ticks.
std::vector<u8> generated_rom(u32 seed) {
    std::vector<u8> rom = read_guest("jit_history");
    u64 rng = 0x9E3779B97F4A7C15ull * seed;
    if (rom.size() < kProgramAt + 0x800)
        rom.resize(kProgramAt + 0x800);
    std::vector<u32> p;
    const u32 count = 3 + xorshift(&rng) % 4;
    p.push_back(5 + xorshift(&rng) % 76);
    p.push_back(count);
    static const u32 kMasks[] = {0, 1, 7, 63, ~0u};
    static const u32 kSpacing[] = {32, 64, 0x4040};
    const u32 spacing = kSpacing[xorshift(&rng) % 3];
    std::vector<std::vector<u32>> routines;
    u32 words_at = 8 + 16 * count;
    for (u32 i = 0; i < count; i++) {
        routines.push_back(routine(&rng));
        p.push_back(words_at);
        p.push_back((u32)routines.back().size());
        p.push_back(kMasks[xorshift(&rng) % 5]);
        p.push_back(kRoutineBase + i * spacing);
        words_at += 4 * (u32)routines.back().size();
    }
    for (const std::vector<u32> &r : routines)
        p.insert(p.end(), r.begin(), r.end());
    std::memcpy(rom.data() + kProgramAt, p.data(), 4 * p.size());
    return rom;
}

// ---------------------------------------------------------------------------
// Histories.
// ---------------------------------------------------------------------------

// Drops everything beside the state after the runs a schedule picks: each
// of the first `limit` runs (`every` 1), or one in `every` on average, by
// the seed. Not while a store that ended the run waits to be finished on
// the interpreter.
struct DropSchedule {
    u32 every = 0;
    u64 limit = 0;
    u64 rng = 0;
    u64 runs = 0, drops = 0;
};
DropSchedule g_schedule;

void drop_after_run(Bridge *b, Arm9Cpu *) {
    if (b->stop.pending)
        return;
    const bool pick =
        g_schedule.every == 1 ? g_schedule.runs < g_schedule.limit : xorshift(&g_schedule.rng) % g_schedule.every == 0;
    g_schedule.runs++;
    if (pick) {
        jit_test_forget_beside_state();
        g_schedule.drops++;
    }
}

struct DropHook {
    DropHook(u32 every, u64 limit, u64 seed) {
        g_schedule = {every, limit, seed | 1, 0, 0};
        jit_test_after_run = drop_after_run;
    }
    ~DropHook() { jit_test_after_run = nullptr; }
};

// A stretch of a run: `state` loaded (none: the machine goes on), then
// `frames` frames.
struct Leg {
    const std::vector<u8> *state;
    u64 frames;
};

// One machine through the legs; the records of the last leg's frames.
std::vector<FrameRecord> run_legs(const std::vector<u8> &rom, const std::function<void(Soc *)> &setup,
                                  const std::vector<Leg> &legs) {
    LogCapture quiet;
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    std::vector<s16> samples;
    std::vector<FrameRecord> out;
    SocHost *h = jit_machine(rom, &samples, setup);
    if (!h)
        return out;
    std::vector<u8> state;
    for (const Leg &leg : legs) {
        out.clear();
        if (leg.state) {
            EXPECT_TRUE(soc_state_load(h->soc, leg.state->data(), leg.state->size()));
        }
        for (u64 f = 0; f < leg.frames; f++)
            out.push_back(jit_frame(h, &samples, &state));
    }
    soc_host_destroy(h);
    return out;
}

// The straight run's frames and the states before the frames asked for.
struct Straight {
    std::vector<FrameRecord> frames;
    std::map<u64, std::vector<u8>> before;
};

Straight run_straight(const std::vector<u8> &rom, const std::function<void(Soc *)> &setup, u64 frames,
                      const std::vector<u64> &keep) {
    LogCapture quiet;
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    std::vector<s16> samples;
    Straight s;
    SocHost *h = jit_machine(rom, &samples, setup);
    if (!h)
        return s;
    std::vector<u8> state;
    for (u64 f = 0; f < frames; f++) {
        for (u64 k : keep)
            if (k == f)
                s.before[k] = state;
        s.frames.push_back(jit_frame(h, &samples, &state));
    }
    soc_host_destroy(h);
    return s;
}

// The first frame of `run`, which begins at frame `from`, whose state bytes
// differ from the straight run's; empty when all agree.
std::string first_difference(const std::string &name, const Straight &straight, u64 from,
                             const std::vector<FrameRecord> &run, u64 frames) {
    if (run.size() != frames)
        return name + ": " + std::to_string(run.size()) + " frames run, not " + std::to_string(frames) + "\n";
    for (u64 i = 0; i < run.size(); i++) {
        const std::string d = history_difference(name, from + i, straight.frames[from + i], run[i]);
        if (!d.empty())
            return d;
    }
    return "";
}

class JitHistory : public ::testing::TestWithParam<Guest> {};

} // namespace

TEST_P(JitHistory, EveryHistoryGivesTheStraightRunsStateBytesAtEveryFrame) {
    const Guest &g = GetParam();
    const std::vector<u8> rom = g.seed ? generated_rom(g.seed) : read_guest(g.rom);
    const u32 word8 = g.word8;
    const std::function<void(Soc *)> setup = [word8](Soc *s) {
        if (word8 != ~0u)
            std::memcpy(s->ram + 8, &word8, 4);
    };
    const u64 n = g.frames, mid = n / 2, late = n - 2, early = 1;
    const Straight straight = run_straight(rom, setup, n, {early, mid, late});
    ASSERT_EQ(straight.frames.size(), n);
    ASSERT_EQ(straight.before.size(), 3u);
    if (g.seed) {
        // The program ran: rounds counted, the timer interrupting.
        EXPECT_GT(straight.frames.back().words[0], 100 * n) << "rounds";
        EXPECT_GT(straight.frames.back().words[3], 100 * n) << "interrupts";
    }

    // Each history's first difference, if any.
    std::string out;
    // Everything dropped after each of the first 2,500 runs (about half a
    // frame: each costs a translation of every block the next run enters),
    // from reset and from a loaded state; the frame after it must agree
    // too.
    for (const u64 from : {(u64)0, mid}) {
        DropHook every(1, 2500, 0);
        const std::vector<u8> *state = from ? &straight.before.at(from) : nullptr;
        out += first_difference("dropped after every run from frame " + std::to_string(from), straight, from,
                                run_legs(rom, setup, {{state, 2}}), 2);
        EXPECT_EQ(g_schedule.drops, 2500u);
    }
    {
        DropHook picked(16, 0, g.seed * 0x2545F4914F6CDD1Dull + n);
        out += first_difference("dropped after runs picked by a seed", straight, 0,
                                run_legs(rom, setup, {{nullptr, n}}), n);
        EXPECT_GT(g_schedule.drops, 100u);
    }
    out += first_difference(
        "the state before frame " + std::to_string(mid) + " loaded after frame " + std::to_string(mid + 1), straight,
        mid, run_legs(rom, setup, {{nullptr, mid + 2}, {&straight.before.at(mid), n - mid}}), n - mid);
    out += first_difference(
        "the state before frame " + std::to_string(early) + " loaded into a new machine after " +
            "two frames from the state before frame " + std::to_string(late),
        straight, early,
        run_legs(rom, setup, {{&straight.before.at(late), 2}, {&straight.before.at(early), n - early}}), n - early);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Guests, JitHistory, ::testing::ValuesIn(kGuests),
                         [](const ::testing::TestParamInfo<Guest> &info) { return std::string(info.param.name); });
