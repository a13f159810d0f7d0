// The JIT on the whole machine: the guest programs give the same RAM, CPU
// record and picture under the JIT and under the interpreter; two JIT runs
// agree, and so does a JIT run restarted from a save state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../hw/hw_support.h"
#include "hw/savestate.h"
#include "jit/bridge.h"
#include "tests/jit/jit_machine_support.h"
#include "tests/support/child.h"

namespace {

// What must agree between two runs of one program.
struct Snapshot {
    std::vector<u8> ram;
    std::vector<u32> picture;
    Arm9Cpu cpu;
    u64 frame = 0;
    u64 irqs = 0;
};

Snapshot snapshot(SocHost *h) {
    Snapshot s;
    s.ram.assign(h->soc->ram, h->soc->ram + SOC_RAM_SIZE);
    s.picture.assign(h->framebuffer, h->framebuffer + SOC_FB_WIDTH * SOC_FB_HEIGHT);
    s.cpu = h->cpu;
    s.frame = h->soc->frame;
    s.irqs = h->soc->irq_count;
    return s;
}

// Differences between two snapshots, empty when they agree. The CPU record
// is compared field by field up to the bus table (host pointers differ);
// thumb_mirror only tells which engine ran last.
std::string differences(const Snapshot &a, const Snapshot &b) {
    std::string out;
    char line[200];
    for (u32 i = 0; i < 16; i++)
        if (a.cpu.r[i] != b.cpu.r[i]) {
            std::snprintf(line, sizeof line, "  r%u: %08X / %08X\n", i, a.cpu.r[i], b.cpu.r[i]);
            out += line;
        }
    auto field = [&](const char *name, u64 x, u64 y) {
        if (x == y)
            return;
        std::snprintf(line, sizeof line, "  %s: %llX / %llX\n", name, (unsigned long long)x, (unsigned long long)y);
        out += line;
    };
    field("cpsr", a.cpu.cpsr, b.cpu.cpsr);
    field("spsr", a.cpu.spsr, b.cpu.spsr);
    field("cycles", a.cpu.cycles, b.cpu.cycles);
    field("fpscr", a.cpu.fpscr, b.cpu.fpscr);
    field("frame", a.frame, b.frame);
    field("irqs", a.irqs, b.irqs);
    if (std::memcmp(a.cpu.r8_r12_fiq, b.cpu.r8_r12_fiq, offsetof(Arm9Cpu, reset_epoch) - offsetof(Arm9Cpu, r8_r12_fiq)))
        out += "  banked registers differ\n";
    if (std::memcmp(a.cpu.vfp_s, b.cpu.vfp_s, sizeof a.cpu.vfp_s))
        out += "  VFP registers differ\n";
    // CP15 up to the TLB generation, a count of the host's cache flushes.
    if (std::memcmp(&a.cpu.cp15, &b.cpu.cp15, offsetof(Cp15, generation)))
        out += "  CP15 differs\n";
    u32 shown = 0;
    for (size_t i = 0; i < a.ram.size() && shown < 8; i++)
        if (a.ram[i] != b.ram[i]) {
            size_t j = i;
            while (j < a.ram.size() && a.ram[j] != b.ram[j])
                j++;
            std::snprintf(line, sizeof line, "  RAM %08zX-%08zX: %02X / %02X\n", i + SOC_RAM_BASE, j - 1 + SOC_RAM_BASE,
                          a.ram[i], b.ram[i]);
            out += line;
            shown++;
            i = j;
        }
    if (a.picture != b.picture)
        out += "  pictures differ\n";
    return out;
}

// Runs a program for the given frames; setup runs on the fresh machine.
Snapshot run_program(const std::vector<u8> &rom, bool jit, u64 frames,
                     const std::function<void(Soc *)> &setup = nullptr,
                     const std::function<void()> &before_end = nullptr) {
    LogCapture quiet;
    // The real-time clock starts from a fixed time, not the host's.
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    // The graphics engine's buffers and settings outlive a machine: every
    // run starts from the same ones.
    ge_reset_process_state();
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
    EXPECT_NE(h, nullptr);
    if (!h)
        return {};
    EXPECT_EQ(jit_active(), jit);
    if (setup)
        setup(h->soc);
    soc_host_run_frames(h, frames);
    Snapshot s = snapshot(h);
    if (before_end)
        before_end();
    soc_host_destroy(h);
    return s;
}

// A display list started through the LCD controller, drawn, waited for and
// acknowledged (as the graphics engine's guest test), then a loop.
const std::initializer_list<u32> kListProgram = {
    0xe3a0132a, 0xe3a00542, 0xe5810028, 0xe3a02201, 0xe5812098, 0xe3a03001, 0xe5813000, 0xe5914014, 0xe3140008,
    0x0afffffc, 0xe59f5014, 0xe5854000, 0xe3a04008, 0xe5814014, 0xe5914014, 0xe5854004, 0xeafffffe, 0x10000100,
};

void put_list(Soc *s) {
    const u32 list[] = {0x833FF3FF, 0xC8000004, 0x3E00, 2 | 3u << 16, 20 | 50u << 16, 0x03E0, 0x04000000};
    std::memcpy(s->ram + 0x800000, list, sizeof list);
}

struct Program {
    const char *name; // a guest program, or "list" for the display-list program
    u64 frames;
};

const Program kPrograms[] = {
    {"testrom", 3},    {"smoke", 2},           {"hw_bus", 2},         {"hw_irq", 2},
    {"hw_fiq", 2},     {"hw_mmu", 2},          {"hw_softreset", 2},   {"irq_fiq_nest", 2},
    {"irq_timers", 2}, {"irq_timer_ticks", 2}, {"periph_dma_irq", 2}, {"periph_uart_print", 2},
    {"periph_pad", 2}, {"ve_savestate", 2},    {"bench_machine", 2},  {"list", 2},
};

// One call of the self-modifying guests' routine (four additions whose
// immediates follow n's low byte) on the checksum.
u32 smc_step(u32 sum, u32 n) {
    u32 w = 0xE2800000u | (n & 0xFF), r0 = sum << 1 | sum >> 31;
    for (u32 add : {0u, 3u, 5u, 7u}) {
        w += add;
        const u32 imm = w & 0xFF, rot = 2 * ((w >> 8) & 15);
        r0 += rot ? imm >> rot | imm << (32 - rot) : imm;
    }
    return r0;
}

// The checksum after n rounds of one routine, or of two (the second called
// with the round + 0x55).
u32 smc_checksum(u32 rounds, bool pair = false) {
    u32 sum = 0;
    for (u32 i = 0; i < rounds; i++) {
        sum = smc_step(sum, i);
        if (pair)
            sum = smc_step(sum, i + 0x55);
    }
    return sum;
}

u32 ram_word(const Snapshot &s, u32 offset) {
    u32 v;
    std::memcpy(&v, s.ram.data() + offset, 4);
    return v;
}

// The bridge's counters at the end of a run.
struct BridgeCounts {
    u64 hot_entered = 0, code_words_read = 0;
};

// Runs a program on the JIT in exact mode (blocks of one instruction and no
// linking), which must leave the interpreter's machine, and in normal mode;
// `setup` runs on each fresh machine, `check` sees each run and the bridge's
// counters at its end.
void run_both_modes(const std::vector<u8> &rom, const Snapshot &interp, u64 frames,
                    const std::function<void(Soc *)> &setup,
                    const std::function<void(const Snapshot &, const BridgeCounts &)> &check) {
    for (bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "exact" : "normal");
        ScopedEnv block;
        if (exact)
            block.set("VFLASH_JITBLOCK", "1"), block.set("VFLASH_JITOPT", "0");
        BridgeCounts counts;
        Snapshot jit = run_program(rom, true, frames, setup, [&] {
            counts.hot_entered = g_bridge->code.hot_entered;
            counts.code_words_read = g_bridge->code_words_read;
        });
        check(jit, counts);
        if (exact) {
            EXPECT_TRUE(differences(interp, jit).empty()) << differences(interp, jit);
        }
    }
}

std::vector<u8> program_rom(const Program &p) {
    if (std::strcmp(p.name, "list") == 0)
        return rom_words(kListProgram, 4096);
    return read_guest(p.name);
}

} // namespace

// With blocks of one instruction and no linking between blocks, a run ends
// on the interpreter's instruction boundaries and every halt takes effect
// after the instruction that raised it: the JIT must then keep the
// interpreter's timing exactly, through interrupts, hand-backs, DMA and the
// soft reset.
TEST(JitMachine, ExactModeAgreesWithTheInterpreter) {
    ScopedEnv block("VFLASH_JITBLOCK", "1");
    ScopedEnv opt("VFLASH_JITOPT", "0");
    for (const Program &p : kPrograms) {
        std::vector<u8> rom = program_rom(p);
        ASSERT_FALSE(rom.empty()) << p.name;
        void (*setup)(Soc *) = std::strcmp(p.name, "list") == 0 ? put_list : nullptr;
        Snapshot interp = run_program(rom, false, p.frames, setup);
        Snapshot jit = run_program(rom, true, p.frames, setup);
        EXPECT_GT(jit.cpu.cycles, 0u) << p.name;
        std::string d = differences(interp, jit);
        EXPECT_TRUE(d.empty()) << p.name << " (interpreter / JIT):\n" << d;
    }
}

// Normal mode: a run goes on to the end of the block in which its budget
// runs out, so slices, and with them frames, end a few cycles later than on
// the interpreter, and an interrupt the hardware raises between slices is
// taken where that slice ended. Programs whose results do not depend on that
// (they settle into a loop, or poll instead of taking interrupts) leave the
// same RAM; the cycle counter and the loop position differ. For every
// program the picture agrees.
TEST(JitMachine, NormalModeAgreesWhereTimingDoesNot) {
    static const char *const kSettled[] = {"testrom",           "smoke",      "hw_bus", "hw_fiq", "hw_mmu",
                                           "periph_uart_print", "periph_pad", "list"};
    for (const Program &p : kPrograms) {
        std::vector<u8> rom = program_rom(p);
        void (*setup)(Soc *) = std::strcmp(p.name, "list") == 0 ? put_list : nullptr;
        Snapshot interp = run_program(rom, false, p.frames, setup);
        Snapshot jit = run_program(rom, true, p.frames, setup);
        EXPECT_TRUE(interp.picture == jit.picture) << p.name;
        EXPECT_EQ(interp.frame, jit.frame) << p.name;
        bool settled = false;
        for (const char *n : kSettled)
            settled |= std::strcmp(n, p.name) == 0;
        if (settled) {
            EXPECT_TRUE(interp.ram == jit.ram) << p.name << ":\n" << differences(interp, jit);
        }
    }
}

// Two JIT runs of a program agree in everything, and so does a run that
// saved a state and one restarted from it, in a new machine and in the
// machine that made it (its translations then belong to later code).
TEST(JitMachine, RunsAndSaveStateRestartsAgree) {
    for (const char *name : {"testrom", "irq_fiq_nest", "ve_savestate"}) {
        std::vector<u8> rom = read_guest(name);
        ASSERT_FALSE(rom.empty()) << name;
        Snapshot a = run_program(rom, true, 3);
        Snapshot b = run_program(rom, true, 3);
        EXPECT_TRUE(differences(a, b).empty()) << name << " twice:\n" << differences(a, b);

        LogCapture quiet;
        ScopedEnv rtc("VFLASH_RTC", "1000000");
        ge_reset_process_state();
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), true);
        ASSERT_NE(h, nullptr);
        soc_host_run_frames(h, 2);
        std::vector<u8> state(soc_state_size(h->soc));
        ASSERT_TRUE(soc_state_save(h->soc, state.data(), state.size()));
        soc_host_run_frames(h, 1);
        Snapshot straight = snapshot(h);
        EXPECT_TRUE(differences(a, straight).empty()) << name << " with a save:\n" << differences(a, straight);
        // Back into the same machine, its translated code made by the frames
        // after the save.
        ASSERT_TRUE(soc_state_load(h->soc, state.data(), state.size()));
        soc_host_run_frames(h, 1);
        Snapshot again = snapshot(h);
        EXPECT_TRUE(differences(straight, again).empty()) << name << " reloaded:\n" << differences(straight, again);
        soc_host_destroy(h);

        ge_reset_process_state();
        h = soc_host_create(rom.data(), (u32)rom.size(), true);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(soc_state_load(h->soc, state.data(), state.size()));
        soc_host_run_frames(h, 1);
        Snapshot fresh = snapshot(h);
        EXPECT_TRUE(differences(straight, fresh).empty()) << name << " in a new machine:\n"
                                                          << differences(straight, fresh);
        soc_host_destroy(h);
    }
}

// Code rewritten through one MMU alias and called through another, after
// each kind of I-cache maintenance, then remapped by a descriptor store:
// the JIT runs what memory holds, as the interpreter does, in exact and in
// normal mode (the program ends in a loop, so the RAM settles).
TEST(JitMachine, CodeReachedThroughAliasesRunsAsOnTheInterpreter) {
    std::vector<u8> rom = read_guest("jit_alias");
    Snapshot interp = run_program(rom, false, 2);
    u32 results[9];
    std::memcpy(results, interp.ram.data(), sizeof results);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(results[i], i + 1) << "call " << i;
    EXPECT_EQ(results[8], 1u);
    run_both_modes(rom, interp, 2, nullptr, [&](const Snapshot &jit, const BridgeCounts &) {
        EXPECT_TRUE(interp.ram == jit.ram) << differences(interp, jit);
    });
}

// A routine rewritten before every call runs on the interpreter after a few
// retranslations: exact mode gives the interpreter's machine, normal mode the
// checksum of the rounds it ran.
TEST(JitMachine, SelfModifyingRoutineRunsAsOnTheInterpreter) {
    std::vector<u8> rom = read_guest("jit_smc");
    Snapshot interp = run_program(rom, false, 2);
    ASSERT_GT(ram_word(interp, 0), 1000u);
    EXPECT_EQ(ram_word(interp, 4), smc_checksum(ram_word(interp, 0)));
    run_both_modes(rom, interp, 2, nullptr, [](const Snapshot &jit, const BridgeCounts &counts) {
        EXPECT_GE(counts.hot_entered, 1u);
        EXPECT_GT(ram_word(jit, 0), 1000u);
        EXPECT_EQ(ram_word(jit, 4), smc_checksum(ram_word(jit, 0)));
    });
}

// A boot ROM of a few hundred bytes keeps its only page on the bus's slow
// path. Its loop invalidates the whole I-cache every round after rewriting
// a routine in RAM: the loop's translations stay (the ROM never changes),
// with the MMU off and on, so the JIT translates a few words per frame, not
// the loop at every round.
TEST(JitMachine, SmallRomLoopKeepsItsTranslationsAcrossWholeInvalidations) {
    std::vector<u8> rom = read_guest("jit_smc_rom");
    ASSERT_LT(rom.size(), 4096u);
    for (u32 mmu : {0u, 1u}) {
        SCOPED_TRACE(mmu ? "MMU on" : "MMU off");
        auto setup = [mmu](Soc *s) { std::memcpy(s->ram + 8, &mmu, 4); };
        Snapshot interp = run_program(rom, false, 2, setup);
        ASSERT_GT(ram_word(interp, 0), 1000u);
        EXPECT_EQ(ram_word(interp, 4), smc_checksum(ram_word(interp, 0)));
        EXPECT_EQ(interp.cpu.cp15.mmu_enabled, mmu);
        run_both_modes(rom, interp, 2, setup, [](const Snapshot &jit, const BridgeCounts &counts) {
            const u32 rounds = ram_word(jit, 0);
            EXPECT_GT(rounds, 1000u);
            EXPECT_EQ(ram_word(jit, 4), smc_checksum(rounds));
            EXPECT_LT(counts.code_words_read, rounds / 4) << "words translated in " << rounds << " rounds";
        });
    }
}

// A return that comes back to itself for ever, after sixteen calls that
// each returned there (tests/guest/jit_return_loop.S): a JIT predicting
// returns from its calls would find every turn of the loop predicted and
// never test the run's time, and the frame would never end. In a child
// process, which an alarm ends should that happen.
TEST(JitMachine, AReturnToItselfLetsTheFrameEnd) {
    std::vector<u8> rom = read_guest("jit_return_loop");
    EXPECT_TRUE(run_in_child([&] {
        alarm(60);
        const RunOutput out = run_with_loads(rom, 3, {});
        if (out.frames.size() != 3)
            return 1;
        return out.frames.back().words[0] == 16 ? 0 : 2; // every call made
    })) << "the child ends of signal 14 (SIGALRM) when a frame never ends";
}

// A soft reset requested by the first store of a routine that runs on the
// interpreter (it is rewritten before every call) takes effect right after
// that store, as on the interpreter: the routine's second store never runs
// in the round that reset.
TEST(JitMachine, SoftResetFromAHotRoutineStopsAfterTheStore) {
    std::vector<u8> rom = read_guest("jit_smc_reset");
    Snapshot interp = run_program(rom, false, 2);
    EXPECT_EQ(ram_word(interp, 0), 2u);  // boots
    EXPECT_EQ(ram_word(interp, 4), 40u); // rounds of the first boot
    EXPECT_EQ(ram_word(interp, 12), 39u);
    EXPECT_GT(ram_word(interp, 16), 1000u);
    run_both_modes(rom, interp, 2, nullptr, [&](const Snapshot &jit, const BridgeCounts &counts) {
        EXPECT_GE(counts.hot_entered, 1u);
        for (u32 offset : {0u, 4u, 8u, 12u})
            EXPECT_EQ(ram_word(jit, offset), ram_word(interp, offset)) << "RAM +" << offset;
    });
}

// Two routines rewritten before every call run on the interpreter together,
// whatever the distance between their lines: each is translated a few times
// at the start of a frame, not again and again as one drives the other out.
TEST(JitMachine, TwoRewrittenRoutinesRunOnTheInterpreterTogether) {
    std::vector<u8> rom = read_guest("jit_smc_pair");
    for (u32 distance : {0x40u, 0x4000u, 0x4040u, 0x10000u, 0x40000u, 0x100000u}) {
        SCOPED_TRACE(distance);
        BridgeCounts counts;
        Snapshot jit = run_program(
            rom, true, 2, [&](Soc *s) { std::memcpy(s->ram + 8, &distance, 4); },
            [&] {
                counts.hot_entered = g_bridge->code.hot_entered;
                counts.code_words_read = g_bridge->code_words_read;
            });
        const u32 rounds = ram_word(jit, 0);
        EXPECT_GT(rounds, 1000u);
        EXPECT_EQ(ram_word(jit, 4), smc_checksum(rounds, true));
        EXPECT_EQ(counts.hot_entered, 2u); // both lines, once: they stay hot from frame to frame
        EXPECT_LT(counts.code_words_read, rounds / 4) << "words translated in " << rounds << " rounds";
    }
}

// A state saved and loaded back between frames changes nothing the guest
// sees: with a routine rewritten before every call (it runs on the
// interpreter after a few calls) and a timer interrupting every few hundred
// cycles, every interrupt lands where it lands in the run without loads.
TEST(JitMachine, StateLoadedBetweenFramesContinuesAsTheStraightRun) {
    std::vector<u8> rom = read_guest("jit_smc_irq");
    RunOutput straight = run_with_loads(rom, 8, {});
    u32 irqs, rounds;
    std::memcpy(&rounds, straight.ram.data(), 4);
    std::memcpy(&irqs, straight.ram.data() + 12, 4);
    EXPECT_GT(rounds, 1000u);
    EXPECT_GT(irqs, 1000u);
    EXPECT_GT(straight.samples.size(), 0u);
    const std::vector<StateLoad> load_lists[] = {{{1}}, {{2}, {3}}, {{1}, {4}, {5}, {7}}};
    for (const std::vector<StateLoad> &loads : load_lists) {
        RunOutput loaded = run_with_loads(rom, 8, loads);
        SCOPED_TRACE(loads.size());
        EXPECT_EQ(first_differences(straight, loaded), "");
        EXPECT_EQ(loaded.cycles, straight.cycles);
        EXPECT_TRUE(loaded.ram == straight.ram);
        for (u32 offset : {0u, 4u, 12u, 16u}) {
            u32 a, b;
            std::memcpy(&a, straight.ram.data() + offset, 4);
            std::memcpy(&b, loaded.ram.data() + offset, 4);
            EXPECT_EQ(b, a) << "RAM +" << offset;
        }
        EXPECT_TRUE(loaded.picture == straight.picture);
        EXPECT_TRUE(loaded.samples == straight.samples);
    }
}
