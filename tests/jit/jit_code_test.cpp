// The JIT runs the code memory holds: I-cache maintenance drops the
// translations of code written behind its back (through a second view of
// the same memory), only those whose bytes changed; the interpreter's
// maintenance reaches it too; code rewritten over and over runs on the
// interpreter until it settles.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/jit/jit_log_lines.h"
#include "tests/jit/jit_support.h"
#include "tests/support/capture.h"

namespace {

constexpr u32 kStop = 0xFFFF0008u; // the software-interrupt vector (high vectors)
constexpr u32 kRoutine = 0x200;    // "mov r0, #1; bx lr", also seen at 0x8200

// Two machines on one program, one for the interpreter and one for the JIT.
struct Pair {
    JitTestBus bus_i, bus_j;
    Arm9Cpu cpu_i, cpu_j;

    void load(const std::vector<u32> &code) {
        for (JitTestBus *b : {&bus_i, &bus_j}) {
            std::memset(b->mem, 0, sizeof b->mem);
            for (u32 a = 0; a < 0x8000; a += 4)
                b->put32(a, 0xEF000000u);
            b->vector_swi = true;
            b->alias_high = true;
            for (size_t i = 0; i < code.size(); i++)
                b->put32(0x100 + 4 * (u32)i, code[i]);
            b->put32(kRoutine, 0xE3A00001);
            b->put32(kRoutine + 4, 0xE12FFF1E);
        }
        for (Arm9Cpu *c : {&cpu_i, &cpu_j}) {
            jit_test_cpu(c, c == &cpu_i ? &bus_i : &bus_j);
            c->cp15.high_vectors = 1;
            c->r[15] = 0x100;
            c->cpsr = 0x1F;
        }
        jit_invalidate_range(0, JitTestBus::kSize);
    }
    void run_interpreter() {
        while (cpu_i.r[15] != kStop && cpu_i.cycles < 100000)
            arm9_step(&cpu_i);
    }
    void run_jit() {
        while (cpu_j.r[15] != kStop && cpu_j.cycles < 100000)
            jit_run_until(&cpu_j, cpu_j.cycles + 256);
    }
    void expect_agree() const {
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(cpu_j.r[i], cpu_i.r[i]) << "r" << i;
        EXPECT_EQ(cpu_j.cpsr, cpu_i.cpsr);
        EXPECT_EQ(cpu_j.cycles, cpu_i.cycles);
    }
};

bool code_line(u32 addr) { return (g_bridge->code.lines[addr >> 12] >> ((addr >> 6) & 63)) & 1; }

} // namespace

// Which c7 operations concern code, and how the rules translate them.
TEST(JitCode, C7Operations) {
    struct Case {
        u32 crm, op2;
        JitCodeOp op;
    };
    const Case cases[] = {
        {5, 0, JIT_CODE_ALL},  {7, 0, JIT_CODE_ALL},   {5, 2, JIT_CODE_ALL},   {7, 2, JIT_CODE_ALL},
        {5, 1, JIT_CODE_LINE}, {7, 1, JIT_CODE_LINE},  {13, 1, JIT_CODE_LINE}, {5, 4, JIT_CODE_NEXT},
        {5, 6, JIT_CODE_NONE}, {7, 4, JIT_CODE_NONE},  {10, 4, JIT_CODE_NONE}, {10, 1, JIT_CODE_NONE},
        {6, 0, JIT_CODE_NONE}, {14, 0, JIT_CODE_NONE}, {0, 4, JIT_CODE_NONE},  {13, 0, JIT_CODE_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.crm) + "," + std::to_string(c.op2));
        EXPECT_EQ(jit_c7_code_op(c.crm, c.op2), c.op);
        const u32 mcr = 0xEE070F10 | c.op2 << 5 | c.crm; // MCR p15, 0, r0, c7, cN, op2
        EXPECT_EQ(jit_arm_rule(mcr), c.op == JIT_CODE_NONE ? JIT_NOP : JIT_ICACHE);
    }
}

// The routine runs through 0x200 and is rewritten through 0x8200, which the
// JIT does not know to be the same memory. After each maintenance operation
// the call runs what memory holds, as on the interpreter; the operations drop
// the routine's line when it changed and nothing when it did not.
TEST(JitCode, MaintenanceRunsCodeWrittenThroughAnAlias) {
    struct Case {
        const char *name;
        u32 mcr; // MCR p15, 0, r4, c7, ...
    };
    const Case cases[] = {
        {"invalidate the I-cache", 0xEE074F15},       {"invalidate both caches", 0xEE074F17},
        {"invalidate a set/way", 0xEE074F55},         {"invalidate the line by address", 0xEE074F35},
        {"prefetch the line by address", 0xEE074F3D},
    };
    LogCapture quiet;
    static Pair m;
    for (const Case &c : cases) {
        for (bool changed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (changed ? ", changed" : ", unchanged"));
            JitGuard g(&m.cpu_j);
            ASSERT_TRUE(g.ok);
            m.load({
                0xEE070F15, // mcr p15, 0, r0, c7, c5, 0 (the translations start afresh)
                0xE3A04C02, // mov r4, #0x200
                0xE12FFF34, // blx r4
                0xE5856000, // str r6, [r5] (r5 = 0x8200)
                c.mcr,      //
                0xE1A07000, // mov r7, r0
                0xE12FFF34, // blx r4
                0xEF000000, // swi 0
            });
            for (Arm9Cpu *cpu : {&m.cpu_i, &m.cpu_j}) {
                cpu->r[5] = 0x8000 + kRoutine;
                cpu->r[6] = changed ? 0xE3A00002 : 0xE3A00001; // mov r0, #2 or as it is
            }
            m.run_interpreter();
            m.run_jit();
            EXPECT_EQ(m.cpu_j.r[0], changed ? 2u : 1u);
            EXPECT_EQ(m.cpu_j.r[7], 1u);
            m.expect_agree();
            // Only the routine's line, and only when it changed.
            EXPECT_EQ(g_bridge->code.lines_invalidated, changed ? 1u : 0u);
            EXPECT_TRUE(code_line(0x100));
        }
    }
}

// Maintenance the interpreter executes (a slice run on it, a hot line)
// drops the JIT's stale code as well.
TEST(JitCode, InterpretedMaintenanceReachesTheJit) {
    struct Case {
        const char *name;
        u32 crm, op2, value;
    };
    const Case cases[] = {
        {"invalidate the I-cache", 5, 0, 0},
        {"invalidate the line by address", 5, 1, kRoutine},
    };
    LogCapture quiet;
    static Pair m;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JitGuard g(&m.cpu_j);
        ASSERT_TRUE(g.ok);
        m.load({0xE3A04C02, 0xE12FFF34, 0xEF000000}); // mov r4, #0x200; blx r4; swi 0
        m.run_jit();
        ASSERT_EQ(m.cpu_j.r[0], 1u);
        m.bus_j.put32(kRoutine, 0xE3A00003); // behind the JIT's back
        cp15_write(&m.cpu_j.cp15, 7, c.crm, c.op2, c.value);
        m.cpu_j.r[15] = 0x100;
        m.cpu_j.cpsr = 0x1F;
        m.run_jit();
        EXPECT_EQ(m.cpu_j.r[0], 3u);
    }
    // Without a JIT nothing listens.
    EXPECT_EQ(cp15_c7_hook, nullptr);
    cp15_write(&m.cpu_i.cp15, 7, 5, 0, 0);
}

// A routine rewritten before each of 40 calls: after a few retranslations
// its line runs on the interpreter, with the interpreter's results and
// cycles; once the line has settled it is translated again.
TEST(JitCode, RewrittenLineRunsOnTheInterpreterUntilItSettles) {
    LogCapture quiet;
    static Pair m;
    JitGuard g(&m.cpu_j);
    ASSERT_TRUE(g.ok);
    m.load({
        0xE3A09028, // mov r9, #40
        0xE1861009, // orr r1, r6, r9   "add r0, r0, #r9"
        0xE5821000, // str r1, [r2]     over the routine
        0xE12FFF32, // blx r2
        0xE2599001, // subs r9, r9, #1
        0x1AFFFFFA, // bne 0x104
        0xEF000000, // swi 0
    });
    for (Arm9Cpu *c : {&m.cpu_i, &m.cpu_j}) {
        c->r[0] = 0;
        c->r[2] = kRoutine;
        c->r[6] = 0xE2800000;
    }
    m.run_interpreter();
    m.run_jit();
    EXPECT_EQ(m.cpu_j.r[0], 820u);
    m.expect_agree();
    EXPECT_EQ(g_bridge->code.hot_entered, 1u);
    EXPECT_LE(g_bridge->code.lines_invalidated, (u64)JitCodeLines::kHotDrops);
    EXPECT_FALSE(code_line(kRoutine));
    {
        JitEnvScope stats({{"VFLASH_JITSTATS", "1"}});
        LogCapture log;
        jit_print_stats();
        EXPECT_TRUE(log.contains("[JIT] code lines rewritten over and over, sent to the interpreter: 1\n"));
        EXPECT_EQ(g_bridge->code.hot_entered, 0u);
    }

    // Settled: the next call through the line translates it again.
    g_bridge->code.hot.until[jit_lines_hot_slot(&g_bridge->code, kRoutine >> 6)] = m.cpu_j.cycles;
    m.cpu_j.r[15] = 0x10C;
    m.cpu_j.r[9] = 1;
    m.run_jit();
    EXPECT_FALSE(g_bridge->line_hot(kRoutine >> 6));
    m.cpu_j.r[15] = 0x10C;
    m.cpu_j.r[9] = 1;
    m.run_jit();
    EXPECT_TRUE(code_line(kRoutine));
    EXPECT_EQ(m.cpu_j.r[0], 820u + 2);

    // Code that another writer (DMA, the CD, a loader) puts over a hot line
    // is translated at once.
    jit_lines_make_hot(&g_bridge->code, kRoutine >> 6, m.cpu_j.cycles + 1000);
    ASSERT_TRUE(g_bridge->line_hot(kRoutine >> 6));
    jit_invalidate_range(kRoutine + 8, 4);
    EXPECT_FALSE(g_bridge->line_hot(kRoutine >> 6));
    EXPECT_EQ(g_bridge->code.hot_lines, 0u);
}
