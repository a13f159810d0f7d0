// The JIT's diagnostics on small programs: the cross-check against the
// interpreter (with divergences injected after a run through the test hook),
// the statistics report and the watchdog seen from the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/jit/jit_log_lines.h"
#include "tests/jit/jit_support.h"

namespace {

constexpr u32 kStop = 0xFFFF0008u; // the software-interrupt vector (high vectors)

using Code = std::vector<std::pair<u32, u32>>; // (address, word or halfword)

// One machine: code at given addresses, every other word a software
// interrupt, so a run ends when the program's final SWI enters its vector.
struct Machine {
    std::unique_ptr<JitTestBus> bus = std::make_unique<JitTestBus>();
    Arm9Cpu cpu;

    Machine(const Code &code, bool thumb) {
        for (u32 a = 0; a < JitTestBus::kSize; a += 4)
            bus->put32(a, 0xEF000000u);
        bus->vector_swi = true;
        bus->outside = 0xEF000000u;
        for (const auto &[addr, v] : code) {
            if (thumb)
                bus->put16(addr, (u16)v);
            else
                bus->put32(addr, v);
        }
        jit_test_cpu(&cpu, bus.get());
        cpu.cp15.high_vectors = 1;
        for (u32 i = 0; i < 15; i++)
            cpu.r[i] = 0x2000 + 0x40 * i;
        cpu.r[15] = 0x100;
        if (thumb)
            cpu.cpsr |= ARM9_CPSR_T;
    }
    // A twin with its own memory, for the interpreter.
    Machine(const Machine &m) : bus(std::make_unique<JitTestBus>(*m.bus)), cpu(m.cpu) { bus->install(&cpu); }

    void run_jit() {
        jit_invalidate_range(0, JitTestBus::kSize);
        while (cpu.r[15] != kStop && cpu.cycles < 5000)
            jit_run_until(&cpu, cpu.cycles + 256);
    }
    void run_interpreter() {
        while (cpu.r[15] != kStop && cpu.cycles < 5000)
            arm9_step(&cpu);
    }
    // The interpreter's CPSR and cycle count when it reaches pc.
    std::pair<u32, u64> interpreter_at(u32 pc) const {
        Machine twin(*this);
        while (twin.cpu.r[15] != pc && twin.cpu.cycles < 5000)
            arm9_step(&twin.cpu);
        return {twin.cpu.cpsr, twin.cpu.cycles};
    }
};

// The hook, as a std::function for the test in progress.
std::function<void(Bridge *, Arm9Cpu *)> g_after_run;
u32 g_runs_seen = 0;

struct HookScope {
    explicit HookScope(std::function<void(Bridge *, Arm9Cpu *)> f) {
        g_after_run = std::move(f);
        g_runs_seen = 0;
        jit_test_after_run = [](Bridge *b, Arm9Cpu *c) {
            g_runs_seen++;
            if (g_after_run)
                g_after_run(b, c);
        };
    }
    ~HookScope() {
        jit_test_after_run = nullptr;
        g_after_run = nullptr;
    }
};

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// r0 = 0x2000 (data), r1 = 0x2040, r3 = 0x20C0, r4 = 0x2100 at the start.
const Code kArmProgram = {
    {0x100, 0xE3A01007}, // MOV r1, #7
    {0x104, 0xE2813001}, // ADD r3, r1, #1
    {0x108, 0xE5803000}, // STR r3, [r0]
    {0x10C, 0xE5904000}, // LDR r4, [r0]
    {0x110, 0xEF000000}, // SWI 0
};

// Thumb: a hand-back, a BL pair, a lone BL prefix.
const Code kThumbProgram = {
    {0x100, 0x2001}, // MOVS r0, #1
    {0x102, 0x4501}, // CMP r1, r0 (the high-register form: the interpreter's)
    {0x104, 0xF000}, // BL 0x110 (prefix)
    {0x106, 0xF804}, //          (suffix)
    {0x108, 0xF000}, // a BL prefix alone: r14 := 0x10C
    {0x10A, 0x2309}, // MOVS r3, #9
    {0x10C, 0xDF00}, // SWI 0
    {0x110, 0x2205}, // MOVS r2, #5
    {0x112, 0x4770}, // BX lr
};

// A Thumb PUSH of four registers, a POP of three, then the software interrupt.
const Code kThumbPush = {
    {0x100, 0xB516}, // PUSH {r1, r2, r4, lr}
    {0x102, 0xBCE0}, // POP {r5, r6, r7}
    {0x104, 0x2001}, // MOVS r0, #1
    {0x106, 0xDF00}, // SWI 0
};

struct CheckCase {
    const char *name;
    bool thumb;
    u32 at; // the hook acts after the run that ends at this PC
    std::function<void(Bridge *, Arm9Cpu *)> act;
    std::function<std::vector<std::string>(const Machine &)> expect;
};

TEST(JitCheck, ReportsTheInjectedDivergenceWithTheReplayedAccesses) {
    const std::vector<CheckCase> cases = {
        {"register", false, 0x108, [](Bridge *, Arm9Cpu *c) { c->r[3] ^= 0x100; },
         [](const Machine &m) {
             const auto [cpsr, cyc] = m.interpreter_at(0x104);
             return std::vector<std::string>{
                 fmt("[JITCHECK] 00000104 E2813001 cpsr %08X cyc %llu: 0 accesses by dynarmic, interpreter used 0",
                     cpsr, (unsigned long long)cyc),
                 "[JITCHECK]   r3  000020C0 -> dynarmic 00000108 interpreter 00000008  <--",
                 "[JITCHECK]   r15 00000104 -> dynarmic 00000108 interpreter 00000108",
             };
         }},
        {"stored value", false, 0x10C, [](Bridge *b, Arm9Cpu *) { b->accesses.at(0).value ^= 1; },
         [](const Machine &m) {
             const auto [cpsr, cyc] = m.interpreter_at(0x108);
             return std::vector<std::string>{
                 "[JITCHECK]   interpreter writes 4 at 00002000 = 00000008, dynarmic's access #0 differs",
                 fmt("[JITCHECK] 00000108 E5803000 cpsr %08X cyc %llu: 1 accesses by dynarmic, interpreter used 1",
                     cpsr, (unsigned long long)cyc),
                 "[JITCHECK]   r15 00000108 -> dynarmic 0000010C interpreter 0000010C",
                 "[JITCHECK]   #0 w4 00002000 00000009",
             };
         }},
        {"read the JIT did not make", false, 0x110, [](Bridge *b, Arm9Cpu *) { b->accesses.clear(); },
         [](const Machine &m) {
             const auto [cpsr, cyc] = m.interpreter_at(0x10C);
             return std::vector<std::string>{
                 "[JITCHECK]   interpreter reads 4 at 00002000, dynarmic's access #0 missing",
                 fmt("[JITCHECK] 0000010C E5904000 cpsr %08X cyc %llu: 0 accesses by dynarmic, interpreter used 0",
                     cpsr, (unsigned long long)cyc),
                 "[JITCHECK]   r4  00002100 -> dynarmic 00000008 interpreter 00000000  <--",
                 "[JITCHECK]   r15 0000010C -> dynarmic 00000110 interpreter 00000110",
             };
         }},
        // The pair is one instruction to the library: compared after both
        // halves ran in the interpreter, right after a handed-back CMP.
        {"Thumb BL pair", true, 0x110, [](Bridge *, Arm9Cpu *c) { c->r[7] = 0x1234; },
         [](const Machine &m) {
             const auto [cpsr, cyc] = m.interpreter_at(0x104);
             return std::vector<std::string>{
                 fmt("[JITCHECK] 00000104 F000 cpsr %08X cyc %llu: 0 accesses by dynarmic, interpreter used 0", cpsr,
                     (unsigned long long)cyc),
                 "[JITCHECK]   r7  000021C0 -> dynarmic 00001234 interpreter 000021C0  <--",
                 "[JITCHECK]   r14 00002380 -> dynarmic 00000109 interpreter 00000109",
                 "[JITCHECK]   r15 00000104 -> dynarmic 00000110 interpreter 00000110",
             };
         }},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        JitEnvScope env({{"VFLASH_JITCHECK", "5"}});
        JitLogLines log;
        Machine m(c.thumb ? kThumbProgram : kArmProgram, c.thumb);
        const std::vector<std::string> expected = c.expect(m);
        JitGuard g(&m.cpu);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g_bridge->use_page_table, 0);
        bool done = false;
        HookScope hook([&](Bridge *b, Arm9Cpu *cpu) {
            if (!done && cpu->r[15] == c.at) {
                done = true;
                c.act(b, cpu);
            }
        });
        m.run_jit();
        EXPECT_EQ(m.cpu.r[15], kStop);
        EXPECT_EQ(log.lines("[JITCHECK]"), expected);
    }
}

// Without a divergence the cross-check is silent, checks every instruction
// the JIT runs and leaves the machine where the interpreter leaves it; an
// instruction that stores over itself is replayed as it was executed.
TEST(JitCheck, CleanProgramsPassEveryStep) {
    struct Case {
        const char *name;
        Code code;
        bool thumb;
        u32 runs; // at least: one per instruction the JIT executed
    };
    const std::vector<Case> cases = {
        {"ARM", kArmProgram, false, 4},
        {"Thumb", kThumbProgram, true, 6},
        {"store over itself", {{0x100, 0xE3A02F41}, {0x104, 0xE5821000}}, false, 2}, // MOV r2, #0x104; STR r1, [r2]
        // The library stores a PUSH lowest register first, the interpreter
        // highest first: the same writes.
        {"Thumb PUSH and POP", kThumbPush, true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JitEnvScope env({{"VFLASH_JITCHECK", "5"}});
        JitLogLines log;
        Machine m(c.code, c.thumb);
        Machine ref(m);
        ref.run_interpreter();
        JitGuard g(&m.cpu);
        ASSERT_TRUE(g.ok);
        HookScope hook(nullptr);
        m.run_jit();
        EXPECT_TRUE(log.lines("[JITCHECK]").empty());
        EXPECT_GE(g_runs_seen, c.runs);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(m.cpu.r[i], ref.cpu.r[i]) << "r" << i;
        EXPECT_EQ(m.cpu.cpsr, ref.cpu.cpsr);
        EXPECT_EQ(m.cpu.cycles, ref.cpu.cycles);
    }
}

// One instruction's writes are matched as a set: another order passes; a
// write missing, added or changed is still reported.
TEST(JitCheck, WritesMatchAsASet) {
    struct Case {
        const char *name;
        std::function<void(std::vector<JitAccess> &)> act;
        std::vector<std::string> expected; // lines that must be among the reports
    };
    const std::vector<Case> cases = {
        {"reversed", [](std::vector<JitAccess> &a) { std::reverse(a.begin(), a.end()); }, {}},
        {"missing",
         [](std::vector<JitAccess> &a) { a.erase(a.begin() + 1); },
         {"[JITCHECK]   interpreter writes 4 at 00002334 = 00002080, dynarmic's access #3 missing"}},
        {"extra",
         [](std::vector<JitAccess> &a) {
             a.push_back({0x2000, 5, 4, 1});
         },
         {"[JITCHECK]   #4 w4 00002000 00000005"}},
        {"changed",
         [](std::vector<JitAccess> &a) { a[2].value ^= 0x10; },
         {"[JITCHECK]   interpreter writes 4 at 00002338 = 00002100, dynarmic's access #2 differs"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JitEnvScope env({{"VFLASH_JITCHECK", "5"}});
        JitLogLines log;
        Machine m(kThumbPush, true);
        JitGuard g(&m.cpu);
        ASSERT_TRUE(g.ok);
        bool done = false;
        HookScope hook([&](Bridge *b, Arm9Cpu *cpu) {
            if (!done && cpu->r[15] == 0x102) {
                done = true;
                ASSERT_EQ(b->accesses.size(), 4u);
                c.act(b->accesses);
            }
        });
        m.run_jit();
        EXPECT_TRUE(done);
        const std::vector<std::string> got = log.lines("[JITCHECK]");
        EXPECT_EQ(got.empty(), c.expected.empty());
        for (const std::string &l : c.expected)
            EXPECT_NE(std::find(got.begin(), got.end(), l), got.end()) << l;
    }
}

// The count limits the reports (passing steps never count); the starting
// cycle delays the first check; 0 keeps the check off (and the page table).
TEST(JitCheck, CountAndStartCycle) {
    struct Case {
        const char *count, *from;
        std::vector<u32> reported; // PCs of the failed steps reported
    };
    Machine probe(kArmProgram, false);
    const u64 after_mov = probe.interpreter_at(0x104).second;
    const std::string from = std::to_string(after_mov);
    const std::vector<Case> cases = {
        {"1", "0", {0x100}},
        {"10", from.c_str(), {0x104, 0x108, 0x10C}},
        {"0", "0", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.count) + " from " + c.from);
        // One instruction per block and no linking: a run to a cycle target
        // stops on the instruction boundary, so the start cycle is exact.
        JitEnvScope env({{"VFLASH_JITCHECK", c.count},
                         {"VFLASH_JITCHECK_FROM", c.from},
                         {"VFLASH_JITBLOCK", "1"},
                         {"VFLASH_JITOPT", "0"}});
        JitLogLines log;
        Machine m(kArmProgram, false);
        JitGuard g(&m.cpu);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g_bridge->use_page_table, 0);
        HookScope hook([](Bridge *, Arm9Cpu *cpu) { cpu->r[5] ^= 1; });
        jit_invalidate_range(0, JitTestBus::kSize);
        jit_run_until(&m.cpu, after_mov);
        m.run_jit();
        std::vector<u32> reported;
        for (const std::string &l : log.lines("[JITCHECK] ")) {
            if (l.find("accesses by dynarmic") == std::string::npos)
                continue; // the header lines
            u32 pc = 0;
            ASSERT_EQ(std::sscanf(l.c_str(), "[JITCHECK] %X", &pc), 1) << l;
            reported.push_back(pc);
        }
        EXPECT_EQ(reported, c.reported);
    }
}

// A series of checked steps ends where a run would, so the frame loop takes
// an interrupt that became due, or services a soft reset, at the same
// instruction as without the check.
TEST(JitCheck, CheckedSeriesEndsWhereARunWould) {
    struct Case {
        const char *name;
        u32 first; // the instruction at 0x100
    };
    const std::vector<Case> cases = {
        {"store raising the IRQ output", 0xE5800000}, // STR r0, [r0]
        {"hand-back", 0xEE102F10},                    // MRC p15, 0, r2, c0, c0, 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JitEnvScope env({{"VFLASH_JITCHECK", "5"}});
        JitLogLines log;
        Machine m({{0x100, c.first}, {0x104, 0xE3A01007}, {0x108, 0xE3A02007}}, false);
        m.cpu.cpsr &= ~ARM9_CPSR_I;
        u32 outputs[2] = {0, 0};
        m.bus->on_write = [&](u32, u32) { outputs[0] = 1; };
        JitGuard g(&m.cpu);
        ASSERT_TRUE(g.ok);
        jit_set_irq_flags(outputs);
        jit_invalidate_range(0, JitTestBus::kSize);
        jit_run_until(&m.cpu, 1000);
        EXPECT_EQ(m.cpu.r[15], 0x104u);
        EXPECT_TRUE(log.lines("[JITCHECK]").empty());
    }
}

// ---------------------------------------------------------------------------
// Statistics.
// ---------------------------------------------------------------------------

struct StatsScope {
    JitEnvScope env{{"VFLASH_JITSTATS", "1"}};
    u32 period = jit_watchdog_period_ms;
    StatsScope() { jit_watchdog_period_ms = 600000; } // no watchdog line during the test
    ~StatsScope() { jit_watchdog_period_ms = period; }
};

TEST(JitStats, CountersAndHandBackSitesInOrderThenReset) {
    StatsScope stats;
    JitLogLines log;
    // A handed-back MRC ten times at 0x104, three times at 0x114, then the SWI.
    Machine m({{0x100, 0xE3A0000A},
               {0x104, 0xEE102F10},
               {0x108, 0xE2500001},
               {0x10C, 0x1AFFFFFC},
               {0x110, 0xE3A00003},
               {0x114, 0xEE102F10},
               {0x118, 0xE2500001},
               {0x11C, 0x1AFFFFFC},
               {0x120, 0xEF000000}},
              false);
    {
        JitGuard g(&m.cpu);
        ASSERT_TRUE(g.ok);
        m.run_jit();
        ASSERT_EQ(m.cpu.r[15], kStop);
        const u64 runs = g_bridge->runs, cycles = g_bridge->cycles_run;
        jit_print_stats();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        jit_print_stats();
        const std::vector<std::string> expected = {
            "[JIT] wall 0 ms",
            "", // parsed below
            "[JIT]   given back 10 x at 00000104: EE102F10",
            "[JIT]   given back 3 x at 00000114: EE102F10",
            "[JIT]   given back 1 x at 00000120: EF000000",
            "[JIT] wall ",
            "[JIT] runs 0, given back 0, code words read 0, lines invalidated 0, clears 0, memory accesses 0, cycles "
            "0, "
            "0 ms in Run, MSRs 0",
        };
        const std::vector<std::string> got = log.lines("[JIT]");
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            if (i == 1) {
                // The code words read and the time in Run vary with the library.
                unsigned long long r = 0, words = 0, cyc = 0, ms = 0, msrs = 1;
                ASSERT_EQ(std::sscanf(got[1].c_str(),
                                      "[JIT] runs %llu, given back 14, code words read %llu, lines invalidated 0, "
                                      "clears 1, memory accesses 0, cycles %llu, %llu ms in Run, MSRs %llu",
                                      &r, &words, &cyc, &ms, &msrs),
                          5)
                    << got[1];
                EXPECT_EQ(r, runs);
                EXPECT_GT(words, 0u);
                EXPECT_EQ(cyc, cycles);
                EXPECT_EQ(msrs, 0u);
            } else if (i == 5) {
                long long ms = -1;
                ASSERT_EQ(std::sscanf(got[5].c_str(), "[JIT] wall %lld ms", &ms), 1) << got[5];
                EXPECT_GE(ms, 20);
            } else {
                EXPECT_EQ(got[i], expected[i]);
            }
        }
    }
}

// Twelve sites at most, by count and then by the higher address; Thumb
// sites print their halfword.
TEST(JitStats, TwelveSitesByCountThenHigherAddress) {
    StatsScope stats;
    JitLogLines log;
    Machine m({{0x300, 0xE1234567}, {0x310, 0xE7654321}, {0x400, 0xBEEF}}, false);
    JitGuard g(&m.cpu);
    ASSERT_TRUE(g.ok);
    for (u32 i = 0; i < 14; i++)
        g_bridge->handback_sites[0x800 + 4 * i] = 1;
    g_bridge->handback_sites[0x300] = 5;
    g_bridge->handback_sites[0x310] = 5;
    g_bridge->handback_sites[0x401] = 7;
    jit_print_stats();
    std::vector<std::string> expected = {
        "[JIT]   given back 7 x at 00000400: BEEF",
        "[JIT]   given back 5 x at 00000310: E7654321",
        "[JIT]   given back 5 x at 00000300: E1234567",
    };
    for (u32 i = 0; i < 9; i++)
        expected.push_back(fmt("[JIT]   given back 1 x at %08X: EF000000", 0x800 + 4 * (13 - i)));
    EXPECT_EQ(log.lines("[JIT]   given back"), expected);
    EXPECT_TRUE(g_bridge->handback_sites.empty());
}

TEST(JitStats, NothingWithoutTheVariable) {
    JitEnvScope env({});
    JitLogLines log;
    Machine m(kArmProgram, false);
    JitGuard g(&m.cpu);
    ASSERT_TRUE(g.ok);
    m.run_jit();
    jit_print_stats();
    EXPECT_TRUE(log.lines("[JIT]").empty());
    EXPECT_EQ(g_bridge->watchdog, nullptr);
}

// ---------------------------------------------------------------------------
// Watchdog.
// ---------------------------------------------------------------------------

// While the emulation thread is stuck inside a run, the watchdog goes on
// reporting where the last run ended; without the statistics there is none.
TEST(JitWatchdog, ReportsAStuckRunOnlyWithTheStatistics) {
    for (bool stats : {true, false}) {
        SCOPED_TRACE(stats ? "VFLASH_JITSTATS" : "no statistics");
        const u32 period = jit_watchdog_period_ms;
        jit_watchdog_period_ms = 20;
        std::unique_ptr<JitEnvScope> env(stats ? new JitEnvScope({{"VFLASH_JITSTATS", "1"}}) : new JitEnvScope({}));
        JitLogLines log;
        // A handed-back MRC ends the first run; the second stores and stalls.
        Machine m({{0x100, 0xEE102F10}, {0x104, 0xE5800000}}, false);
        // Lines before the stall may show the machine before its first run
        // (a slow start), and one print may straddle the stall's start: the
        // last two of three lines made during the stall show the stall.
        bool seen = false;
        size_t before = 0;
        m.bus->on_write = [&](u32, u32) {
            before = log.lines("[JIT] watchdog:").size();
            seen = log.wait_for("[JIT] watchdog:", before + 3, std::chrono::milliseconds(stats ? 3000 : 150));
        };
        {
            JitGuard g(&m.cpu);
            ASSERT_TRUE(g.ok);
            jit_invalidate_range(0, JitTestBus::kSize);
            jit_run_until(&m.cpu, 1000);
            ASSERT_EQ(m.cpu.r[15], 0x104u);
            const std::string line = fmt("[JIT] watchdog: pc 00000104 cpsr %08X cycles %llu runs %llu ticks %llu",
                                         m.cpu.cpsr, (unsigned long long)m.cpu.cycles,
                                         (unsigned long long)g_bridge->runs, (unsigned long long)g_bridge->cycles_run);
            jit_run_until(&m.cpu, 1000);
            EXPECT_EQ(seen, stats);
            const std::vector<std::string> lines = log.lines("[JIT] watchdog:");
            if (stats) {
                ASSERT_GE(lines.size(), before + 3);
                EXPECT_EQ(lines[before + 1], line);
                EXPECT_EQ(lines[before + 2], line);
            } else {
                EXPECT_TRUE(lines.empty());
            }
        }
        jit_watchdog_period_ms = period;
    }
}

// Unloading wakes the watchdog: no wait for its period, no line after.
TEST(JitWatchdog, ShutdownDoesNotWaitForThePeriod) {
    StatsScope stats; // a ten-minute period
    JitLogLines log;
    Machine m(kArmProgram, false);
    const auto t0 = std::chrono::steady_clock::now();
    {
        JitGuard g(&m.cpu);
        ASSERT_TRUE(g.ok);
        ASSERT_NE(g_bridge->watchdog, nullptr);
        m.run_jit();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(log.lines("[JIT] watchdog:").empty());
}

} // namespace
