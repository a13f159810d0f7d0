// Two routines called in turn, each rewritten and the whole I-cache
// invalidated before every call (tests/guest/jit_smc_whole.S): both lines run
// on the interpreter as hot lines, every round ends two runs, and every
// invalidation reaches the bridge. What the JIT charges for all that is what
// the interpreter charges, cycle for cycle; and the invalidation does not
// read again the boot ROM's lines, which never change while the MMU is off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "../hw/hw_support.h"
#include "jit/bridge.h"

namespace {

// The layouts: the second routine 16 KB + 64 (the guest's default) and
// 16 KB from the first.
constexpr u32 kDistances[] = {0x4040, 0x4000};
constexpr u64 kFrameCycles = 36750000 / 60; // the reset clock's frame

u32 rounds_of(const SocHost *h) {
    u32 v;
    std::memcpy(&v, h->soc->ram, 4);
    return v;
}

SocHost *machine(const std::vector<u8> &rom, u32 distance, bool jit) {
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
    EXPECT_NE(h, nullptr);
    if (h) {
        EXPECT_EQ(jit_active(), jit);
        std::memcpy(h->soc->ram + 8, &distance, 4);
    }
    return h;
}

// Where the interpreter stands: the cycle count at which it reaches each
// instruction of the guest's first rounds. The loop costs the same every
// round (it has no branch that depends on the data), so a later round's
// count follows from the first ones by the cost of a round.
struct InterpreterTimes {
    std::unordered_map<u64, u64> at; // (round << 32 | pc) -> cycles, rounds 0-11
    u64 round_cycles = 0;

    explicit InterpreterTimes(const std::vector<u8> &rom, u32 distance) {
        SocHost *h = machine(rom, distance, false);
        if (!h)
            return;
        while (rounds_of(h) < 12) {
            at.emplace((u64)rounds_of(h) << 32 | h->cpu.r[15], h->cpu.cycles);
            arm9_step(&h->cpu);
        }
        soc_host_destroy(h);
        round_cycles = at[11ull << 32 | kLoopHead] - at[10ull << 32 | kLoopHead];
    }
    static constexpr u32 kLoopHead = 0x30;

    // The interpreter's cycle count at pc in that round; -1 where it never
    // stands.
    s64 cycles(u32 round, u32 pc) const {
        const u32 base = round < 11 ? round : 10;
        auto it = at.find((u64)base << 32 | pc);
        if (it == at.end())
            return -1;
        return (s64)(it->second + (u64)(round - base) * round_cycles);
    }
};

// Every run of the JIT, for 40 frames (the lines turn hot, cool down after
// their span and turn hot again), ends where the interpreter stands at the
// same cycle count: what the JIT charges for each instruction, run by the
// library or handed back, for each invalidation and each store, is the
// interpreter's, whatever order the lines were translated and handed back
// in. The runs are made as the frame loop makes them (slices of 256 cycles,
// the frame start for the JIT's count of new lines), checked after every
// return of jit_run_until.
TEST(JitRewrite, EveryRunEndsAtTheInterpretersCycleCount) {
    LogCapture quiet;
    const std::vector<u8> rom = read_guest("jit_smc_whole");
    for (u32 distance : kDistances) {
        SCOPED_TRACE(distance);
        const InterpreterTimes ref(rom, distance);
        ASSERT_GT(ref.round_cycles, 0u);
        SocHost *h = machine(rom, distance, true);
        ASSERT_NE(h, nullptr);
        Arm9Cpu *cpu = &h->cpu;
        u64 frame_end = 0, runs = 0, apart = 0;
        std::string first;
        while (cpu->cycles < 40 * kFrameCycles) {
            if (cpu->cycles >= frame_end) {
                jit_frame_start();
                frame_end = cpu->cycles + kFrameCycles;
            }
            const u64 slice_end = cpu->cycles + 256;
            while (cpu->cycles < slice_end) {
                jit_run_until(cpu, slice_end);
                runs++;
                const s64 want = ref.cycles(rounds_of(h), cpu->r[15]);
                if (want != (s64)cpu->cycles && apart++ == 0)
                    first = "round " + std::to_string(rounds_of(h)) + " pc " + std::to_string(cpu->r[15]) + ": JIT " +
                            std::to_string(cpu->cycles) + ", interpreter " + std::to_string(want);
            }
        }
        EXPECT_EQ(apart, 0u) << "of " << runs << " runs; the first: " << first;
        EXPECT_GE(g_bridge->code.hot_entered, 4u); // both lines, twice
        EXPECT_GT(rounds_of(h), 700000u);
        soc_host_destroy(h);
    }
}

// With blocks of one instruction and no linking, every run ends on the
// interpreter's instruction boundary, so slices and frames end where the
// interpreter's do: the rounds, the checksum and the cycle count after 1, 10
// and 60 frames are the interpreter's. (In the normal mode a run goes on to
// the end of the block in which its budget ran out: slices end a few cycles
// later, a frame, which runs whole slices, then often needs one slice fewer
// to reach its length, and the JIT counts about 5 rounds a frame fewer
// than the interpreter for the same charges.)
TEST(JitRewrite, ExactModeCountsTheInterpretersRounds) {
    LogCapture quiet;
    ScopedEnv block("VFLASH_JITBLOCK", "1");
    ScopedEnv opt("VFLASH_JITOPT", "0");
    const std::vector<u8> rom = read_guest("jit_smc_whole");
    for (u32 distance : kDistances) {
        SCOPED_TRACE(distance);
        SocHost *interp = machine(rom, distance, false);
        ASSERT_NE(interp, nullptr);
        std::vector<u64> counts[2];
        auto record = [](std::vector<u64> *out, SocHost *h) {
            u32 checksum;
            std::memcpy(&checksum, h->soc->ram + 4, 4);
            out->insert(out->end(), {rounds_of(h), checksum, h->cpu.cycles});
        };
        for (u64 frames : {1, 9, 50}) {
            soc_host_run_frames(interp, frames);
            record(&counts[0], interp);
        }
        soc_host_destroy(interp);
        SocHost *jit = machine(rom, distance, true);
        ASSERT_NE(jit, nullptr);
        for (u64 frames : {1, 9, 50}) {
            soc_host_run_frames(jit, frames);
            record(&counts[1], jit);
        }
        EXPECT_GE(g_bridge->code.hot_entered, 2u);
        soc_host_destroy(jit);
        EXPECT_GT(counts[0][0], 10000u);
        EXPECT_EQ(counts[1], counts[0]) << "rounds, checksum and cycles after 1, 10 and 60 frames";
    }
}

// Reads of code lines by I-cache maintenance, through the machine's peek.
u64 g_peeks = 0;
bool counting_peek(void *user, u32 vaddr, u8 out[64]) {
    g_peeks++;
    return soc_code_peek(user, vaddr, out);
}

// A whole invalidation compares every code line with the bytes it was
// translated from, and here two come before every round: the loop's lines,
// which lie in the boot ROM, are not read again for that while the MMU stays
// off (the ROM's bytes cannot change, and with the MMU off its lines lie at
// their own addresses). With the MMU on they are (a changed table may move
// them), and the small ROM guest's run still agrees with the interpreter's
// there (jit_machine_test.cpp).
TEST(JitRewrite, WholeInvalidationsDoNotReadTheBootRomWithTheMmuOff) {
    LogCapture quiet;
    const std::vector<u8> rom = read_guest("jit_smc_whole");
    SocHost *h = machine(rom, kDistances[0], true);
    ASSERT_NE(h, nullptr);
    jit_set_code_peek(counting_peek, h->soc);
    g_peeks = 0;
    soc_host_run_frames(h, 2);
    const u32 rounds = rounds_of(h);
    EXPECT_GT(rounds, 30000u);
    EXPECT_LT(g_peeks, 100u) << "code lines read in " << rounds << " rounds";
    soc_host_destroy(h);
}

} // namespace
