// The bytes of a save state depend only on the emulated machine: a run that
// loaded a state (rewind, run-ahead, a reload into a new machine) and then
// ran the same frames as a straight run saves exactly the straight run's
// bytes, on the interpreter and on the JIT, with the MMU on. Frontends
// compare state checksums to find a desync; caches a load rebuilds (the
// software TLB, the translation generations, the code-page cache) must not
// show in them.
#include <cstddef>
#include <string>
#include <vector>

#include "ge/ge.h"
#include "hw/savestate.h"
#include "hw_support.h"
#include "jit/jit.h"

namespace {

using State = std::vector<u8>;

constexpr u64 kCpuOff = STATE_HEADER_SIZE;
constexpr u64 kSocOff = kCpuOff + sizeof(Arm9Cpu);
constexpr u64 kRamOff = kSocOff + sizeof(Soc);

// Where two states first differ, in words a reader can follow; empty when
// they are the same.
std::string first_difference(const State &a, const State &b) {
    if (a.size() != b.size())
        return "sizes differ";
    size_t i = 0;
    while (i < a.size() && a[i] == b[i])
        i++;
    if (i == a.size())
        return "";
    size_t n = 0;
    for (size_t j = i; j < a.size(); j++)
        n += a[j] != b[j];
    char line[160];
    if (i < kSocOff)
        std::snprintf(line, sizeof line, "CPU record offset %zu", (size_t)(i - kCpuOff));
    else if (i < kRamOff)
        std::snprintf(line, sizeof line, "machine record offset %zu", (size_t)(i - kSocOff));
    else
        std::snprintf(line, sizeof line, "state offset %zu", i);
    return std::string(line) + " (" + std::to_string(n) + " bytes differ)";
}

// One machine running a guest program on one CPU, from a fixed clock and
// fresh graphics-engine buffers so that two machines are the same.
struct Machine {
    LogCapture quiet;
    ScopedEnv rtc{"VFLASH_RTC", "1000000"};
    SocHost *h = nullptr;

    Machine(const std::vector<u8> &rom, bool jit) {
        ge_reset_process_state();
        h = soc_host_create(rom.data(), (u32)rom.size(), jit);
        if (!h)
            std::abort();
        EXPECT_EQ(jit_active(), jit);
    }
    ~Machine() { soc_host_destroy(h); }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    void run(u64 frames) { soc_host_run_frames(h, frames); }
    State save() {
        State st(soc_state_size(h->soc));
        EXPECT_TRUE(soc_state_save(h->soc, st.data(), st.size()));
        return st;
    }
    void load(const State &st) { ASSERT_TRUE(soc_state_load(h->soc, st.data(), st.size())); }
};

constexpr u64 kFrames = 8;

// The states of a straight run after frames 0 to kFrames.
std::vector<State> straight_run(const std::vector<u8> &rom, bool jit) {
    Machine m(rom, jit);
    std::vector<State> at;
    at.push_back(m.save());
    for (u64 f = 1; f <= kFrames; f++) {
        m.run(1);
        at.push_back(m.save());
    }
    return at;
}

struct Cpu {
    const char *name;
    bool jit;
};
const Cpu kCpus[] = {{"interpreter", false}, {"JIT", true}};

// Calls check(ROM, JIT or not, the straight run's states) on each CPU.
template <typename Fn>
void with_straight_run_on_each_cpu(const char *guest, Fn check) {
    const std::vector<u8> rom = read_guest(guest);
    for (const Cpu &cpu : kCpus) {
        SCOPED_TRACE(cpu.name);
        check(rom, cpu.jit, straight_run(rom, cpu.jit));
    }
}

struct SaveStateBytes : ::testing::TestWithParam<const char *> {};

} // namespace

// The guest really keeps the MMU busy: it runs with the MMU on, and its
// stores through the coarse pages have gone through the table walk.
TEST(SaveStateBytesGuest, RunsWithTheMmuOn) {
    Machine m(read_guest("state_mmu"), false);
    m.run(3);
    EXPECT_EQ(m.h->cpu.cp15.mmu_enabled, 1u);
    EXPECT_GT(m.h->cpu.cp15.generation, 100u) << "descriptor stores, TLB invalidations and table bases";
    EXPECT_GT(m.h->soc->timer_acks + m.h->soc->irq_count, 10u) << "timer interrupts ran";
    const u32 rounds = [&] {
        u32 v;
        std::memcpy(&v, m.h->soc->ram + 8, 4);
        return v;
    }();
    EXPECT_GT(rounds, 4096u) << "the main loop went through every one of its steps";
}

// What the state of one machine may not carry: the settings, log counts
// and caches of the process that saved it. Each change below leaves the
// emulated machine as it was, and so its bytes.
TEST(SaveStateBytesGuest, SettingsLogCountsAndCachesAreNotStored) {
    struct Case {
        const char *what;
        void (*change)(Soc *);
    };
    const Case cases[] = {
        {"a TLB flush", [](Soc *s) { soc_tlb_flush(s); }},
        {"translation generation", [](Soc *s) { s->cpu->cp15.generation += 1000; }},
        {"code-page cache", [](Soc *s) { s->cpu->fetch_tag ^= 0x1000, s->cpu->fetch_generation ^= 1; }},
        {"page-table marks", [](Soc *s) { s->pt_marks[0x123] ^= 1, s->mark_ttb ^= 0x4000; }},
        {"DMA log count", [](Soc *s) { s->dma.log_count += 70; }},
        {"video log count", [](Soc *s) { s->ve.log_count += 3; }},
        {"translation-fault log count", [](Soc *s) { s->xlate_fault_count += 20; }},
        {"breakpoints", [](Soc *s) { s->bp[2] = 0x1234, s->bp_count = 1; }},
        {"DSP trace level", [](Soc *s) { s->dsp.trace_level = 3; }},
    };
    Machine m(read_guest("state_mmu"), false);
    m.run(2);
    const State before = m.save();
    for (const Case &c : cases) {
        m.load(before);
        c.change(m.h->soc);
        EXPECT_EQ(first_difference(m.save(), before), "") << c.what;
    }
}

// States written before the caches were left out carry them: they load, and
// the machine runs on as from the state without them.
TEST(SaveStateBytesGuest, StatesThatCarryCachesStillLoad) {
    Machine m(read_guest("state_mmu"), false);
    m.run(2);
    const State clean = m.save();
    State carrying = clean;
    auto put32 = [&](u64 off, u32 v) { std::memcpy(carrying.data() + off, &v, 4); };
    put32(kCpuOff + offsetof(Arm9Cpu, cp15.generation), 4321);
    put32(kCpuOff + offsetof(Arm9Cpu, fetch_tag), 0x1000);
    put32(kCpuOff + offsetof(Arm9Cpu, fetch_generation), 4321);
    put32(kSocOff + offsetof(Soc, tlb_gen), 4321);
    put32(kSocOff + offsetof(Soc, tlb) + 5 * sizeof(TlbEntry), 0x20005001);
    put32(kSocOff + offsetof(Soc, tlb) + 5 * sizeof(TlbEntry) + 4, 0x10305000);
    put32(kSocOff + offsetof(Soc, pt_marks) + 4, 0x01010101);
    put32(kSocOff + offsetof(Soc, mark_ttb), 0x10004000);
    put32(kSocOff + offsetof(Soc, dma.log_count), 12);
    m.run(1);
    m.load(carrying);
    EXPECT_EQ(first_difference(m.save(), clean), "");
    m.run(2);
    const State after_carrying = m.save();
    m.load(clean);
    m.run(2);
    EXPECT_EQ(first_difference(m.save(), after_carrying), "");
}

// A load keeps the running machine's translation generation and advances
// it: translations cached under any earlier generation stay out of date.
TEST(SaveStateBytesGuest, LoadMovesTheGenerationForward) {
    Machine m(read_guest("state_mmu"), false);
    m.run(1);
    const State st = m.save();
    m.run(1);
    const u32 running = m.h->cpu.cp15.generation;
    m.load(st);
    EXPECT_EQ(m.h->cpu.cp15.generation, running + 1);
    EXPECT_EQ(m.h->soc->tlb_gen, running + 1);
}

// Rewind: a load of the state of any earlier frame, then the same frames,
// gives the straight run's bytes at every frame after it, in the machine
// that ran on and in a new one.
TEST_P(SaveStateBytes, RewindAndReloadGiveTheStraightRunsBytes) {
    with_straight_run_on_each_cpu(GetParam(), [](const std::vector<u8> &rom, bool jit,
                                                 const std::vector<State> &straight) {
        {
            Machine m(rom, jit);
            m.run(kFrames);
            for (u64 from : {1u, 3u, 6u}) {
                m.load(straight[from]);
                EXPECT_EQ(first_difference(m.save(), straight[from]), "") << "just loaded frame " << from;
                for (u64 f = from + 1; f <= kFrames; f++) {
                    m.run(1);
                    ASSERT_EQ(first_difference(m.save(), straight[f]), "") << "loaded frame " << from << ", at " << f;
                }
            }
        }
        Machine fresh(rom, jit);
        fresh.load(straight[2]);
        fresh.run(kFrames - 2);
        EXPECT_EQ(first_difference(fresh.save(), straight[kFrames]), "") << "a new machine";
    });
}

// Run-ahead: a save and a load at every frame.
TEST_P(SaveStateBytes, RunAheadGivesTheStraightRunsBytes) {
    with_straight_run_on_each_cpu(GetParam(),
                                  [](const std::vector<u8> &rom, bool jit, const std::vector<State> &straight) {
                                      Machine m(rom, jit);
                                      for (u64 f = 1; f <= kFrames; f++) {
                                          m.load(m.save());
                                          m.run(1);
                                          ASSERT_EQ(first_difference(m.save(), straight[f]), "") << "frame " << f;
                                      }
                                  });
}

// A state saved on one CPU and loaded on the other runs on to the bytes of
// the straight run of the other: the CPUs' own bytes agree only where their
// timing does, so each is compared with itself after the crossing.
TEST_P(SaveStateBytes, CrossCpuLoadsSaveTheSameBytesTwice) {
    const std::vector<u8> rom = read_guest(GetParam());
    for (const Cpu &cpu : kCpus) {
        SCOPED_TRACE(cpu.name);
        State other;
        {
            Machine m(rom, !cpu.jit);
            m.run(2);
            other = m.save();
        }
        State first, second;
        {
            Machine m(rom, cpu.jit);
            m.load(other);
            m.run(3);
            first = m.save();
        }
        {
            Machine m(rom, cpu.jit);
            m.run(5);
            m.load(other);
            m.run(1);
            m.load(m.save());
            m.run(2);
            second = m.save();
        }
        EXPECT_EQ(first_difference(first, second), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Guests, SaveStateBytes, ::testing::Values("state_mmu", "ve_savestate", "jit_smc"));
