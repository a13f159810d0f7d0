// The bridge's own data processing (a conditional flag write that begins a
// block) against the interpreter: word by word on random operands, and in
// runs of the JIT over streams made of such words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "common/log.h"
#include "jit/alu.h"
#include "tests/cpu/diff_support.h"
#include "tests/jit/jit_support.h"

namespace {

void quiet(void *, int, const char *) {}

// A data-processing word of one of the three operand forms, condition AL,
// registers chosen so that jit_alu_execute must take it.
u32 alu_word(DiffRng *g) {
    const u32 opcode = diff_below(g, 16);
    const bool compare = opcode >= 8 && opcode <= 11;
    const u32 s = compare || diff_below(g, 4) ? 1u : 0u;
    const u32 rd = diff_below(g, 15);
    u32 w = 0xE0000000u | opcode << 21 | s << 20 | rd << 12;
    switch (diff_below(g, 3)) {
    case 0: // immediate, rotated
        return w | 1u << 25 | diff_below(g, 16) << 16 | diff_below(g, 16) << 8 | diff_below(g, 256);
    case 1: // register shifted by an immediate (r15 allowed)
        return w | diff_below(g, 16) << 16 | diff_below(g, 32) << 7 | diff_below(g, 4) << 5 | diff_below(g, 16);
    default: // register shifted by a register
        return w | diff_below(g, 15) << 16 | diff_below(g, 15) << 8 | diff_below(g, 4) << 5 | 1u << 4 |
               diff_below(g, 15);
    }
}

// A shift amount register: the low byte matters, around 0, 32 and 256.
u32 amount_value(DiffRng *g) {
    static const u32 edges[] = {0, 1, 31, 32, 33, 255, 256, 0xFFFFFF20};
    return diff_below(g, 2) ? edges[diff_below(g, 8)] : diff_value(g);
}

struct Interp {
    JitTestBus bus;
    Arm9Cpu cpu;
};

} // namespace

// Every operand form and opcode on edge and random values: registers and
// CPSR exactly as the interpreter's step leaves them.
TEST(JitAlu, MatchesInterpreter) {
    static Interp m;
    log_set_sink(quiet, nullptr);
    DiffRng g{0x5EED0A1Bu};
    const u32 count = diff_count(200000);
    u32 shown = 0;
    for (u32 k = 0; k < count; k++) {
        const u32 w = alu_word(&g);
        const u32 at = 0x100 + 4 * diff_below(&g, 0x1000);
        jit_test_cpu(&m.cpu, &m.bus);
        m.bus.put32(at, w);
        u32 r[16];
        for (u32 i = 0; i < 15; i++)
            r[i] = (i == ((w >> 8) & 15)) ? amount_value(&g) : diff_value(&g);
        r[15] = at + 4; // where the library stands after the word
        std::memcpy(m.cpu.r, r, sizeof r);
        m.cpu.r[15] = at;
        m.cpu.cpsr = diff_flags(&g) | ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F;
        u32 cpsr = m.cpu.cpsr;
        arm9_step(&m.cpu);

        ASSERT_TRUE(jit_alu_execute(w, at, r, &cpsr)) << std::hex << w;
        r[15] = m.cpu.r[15]; // the interpreter moved its PC on; the library did before
        if ((std::memcmp(r, m.cpu.r, sizeof r) != 0 || cpsr != m.cpu.cpsr) && shown++ < 8) {
            std::string d;
            char line[96];
            for (u32 i = 0; i < 15; i++)
                if (r[i] != m.cpu.r[i]) {
                    std::snprintf(line, sizeof line, " r%u %08X (interpreter %08X)", i, r[i], m.cpu.r[i]);
                    d += line;
                }
            std::snprintf(line, sizeof line, " cpsr %08X (interpreter %08X)", cpsr, m.cpu.cpsr);
            ADD_FAILURE() << std::hex << "word " << w << " at " << at << ":" << d << line;
        }
    }
    log_set_sink(nullptr, nullptr);
    EXPECT_EQ(shown, 0u);
}

// What it leaves to the interpreter, untouched.
TEST(JitAlu, RefusesOtherWords) {
    static const struct {
        const char *name;
        u32 word;
    } cases[] = {
        {"MULS r1, r2, r1", 0xE0110192},
        {"SWP r1, r2, [r0]", 0xE1001092},
        {"LDRH r0, [r0]", 0xE1D000B0},
        {"MRS r0, CPSR", 0xE10F0000},
        {"MSR CPSR_fc, r1", 0xE129F001},
        {"MSR CPSR_f, #0xF0000000", 0xE328F20F},
        {"QADD r0, r0, r0", 0xE1000050},
        {"TST without S (0x03000000)", 0xE3000000},
        {"MOVS pc, lr", 0xE1B0F00E},
        {"ADD pc, r0, r1", 0xE080F001},
        {"ADDS r0, r0, r1, LSL pc", 0xE0900F11},
        {"ADDS r0, pc, r1, LSL r2", 0xE09F0211},
        {"ADDS r0, r1, pc, LSL r2", 0xE091021F},
        {"LDR r0, [r0]", 0xE5900000},
        {"STR r0, [r1, #4]", 0xE5810004},
        {"B .", 0xEAFFFFFE},
        {"SWI 0", 0xEF000000},
        {"FADDS s0, s0, s1", 0xEE300A20},
    };
    for (const auto &c : cases) {
        u32 r[16], cpsr = 0x6000001F;
        for (u32 i = 0; i < 16; i++)
            r[i] = 0x1000 + i;
        EXPECT_FALSE(jit_alu_execute(c.word, 0x100, r, &cpsr)) << c.name;
        for (u32 i = 0; i < 16; i++)
            EXPECT_EQ(r[i], 0x1000 + i) << c.name << " r" << i;
        EXPECT_EQ(cpsr, 0x6000001Fu) << c.name;
    }
}

// Streams of conditional data processing run through the JIT, in runs (the
// instructions inside blocks, their results selected by their conditions)
// or in single steps (a flag write that begins a block executed by the
// bridge through a software interrupt): registers, CPSR and cycles as the
// interpreter's. Each stream is run once per pass, in single steps or in
// runs as the pass says, over the translations the passes before left: a
// word that began a single step's block and then lay inside a run's must
// still run as it did.
static void conditional_streams(std::initializer_list<bool> passes) {
    static JitTestBus bus_i, bus_j;
    static Arm9Cpu cpu_i, cpu_j;
    jit_test_cpu(&cpu_j, &bus_j);
    JitGuard guard(&cpu_j);
    ASSERT_TRUE(guard.ok);
    log_set_sink(quiet, nullptr);
    DiffRng g{passes.size() > 1 ? 0x3A11u : *passes.begin() ? 0x5EB5u : 0xC0FFEE11u};
    const u32 count = diff_count(3000);
    constexpr u32 kCode = 0x100, kStop = 0xFFFF0008u;
    u32 differ = 0;
    for (u32 k = 0; k < count; k++) {
        u32 code[8];
        const u32 n = 1 + diff_below(&g, 8);
        for (u32 i = 0; i < n; i++) {
            // Mostly conditional, now and then an unconditional word between.
            const u32 cond = diff_below(&g, 4) ? diff_below(&g, 14) : 14u;
            code[i] = (alu_word(&g) & 0x0FFFFFFFu) | cond << 28;
        }
        u32 r[15], cpsr = diff_flags(&g) | ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F;
        for (u32 i = 0; i < 15; i++)
            r[i] = diff_below(&g, 3) ? diff_value(&g) : amount_value(&g);
        for (JitTestBus *b : {&bus_i, &bus_j}) {
            for (u32 a = 0; a < JitTestBus::kSize; a += 4)
                b->put32(a, 0xEF000000u); // a software interrupt everywhere else
            b->vector_swi = true;
            b->outside = 0xEF000000u;
            for (u32 i = 0; i < n; i++)
                b->put32(kCode + 4 * i, code[i]);
        }
        jit_invalidate_range(0, JitTestBus::kSize);
        u32 pass = 0;
        for (const bool steps : passes) {
            for (Arm9Cpu *c : {&cpu_i, &cpu_j}) {
                jit_test_cpu(c, c == &cpu_i ? &bus_i : &bus_j);
                c->cp15.high_vectors = 1;
                std::memcpy(c->r, r, sizeof r);
                c->r[15] = kCode;
                c->cpsr = cpsr;
            }
            jit_frame_start();
            while (cpu_i.r[15] != kStop && cpu_i.cycles < 1000)
                arm9_step(&cpu_i);
            while (cpu_j.r[15] != kStop && cpu_j.cycles < 1000) {
                if (steps)
                    jit_run_slice(g_bridge, &cpu_j, 1000, true);
                else
                    jit_run_until(&cpu_j, 1000);
            }
            pass++;
            const bool agree = std::memcmp(cpu_i.r, cpu_j.r, sizeof cpu_i.r) == 0 && cpu_i.cpsr == cpu_j.cpsr &&
                               cpu_i.spsr == cpu_j.spsr && cpu_i.cycles == cpu_j.cycles;
            if (!agree && differ++ < 8) {
                std::string s;
                char word[16];
                for (u32 i = 0; i < n; i++) {
                    std::snprintf(word, sizeof word, " %08X", code[i]);
                    s += word;
                }
                for (u32 i = 0; i < 16; i++)
                    if (cpu_i.r[i] != cpu_j.r[i]) {
                        std::snprintf(word, sizeof word, " r%u", i);
                        s += word;
                    }
                ADD_FAILURE() << "stream" << s << ", pass " << pass << std::hex << ": cpsr " << cpu_i.cpsr << " (JIT "
                              << cpu_j.cpsr << "), cycles " << std::dec << cpu_i.cycles << " (JIT " << cpu_j.cycles
                              << ")";
            }
        }
    }
    log_set_sink(nullptr, nullptr);
    EXPECT_EQ(differ, 0u);
}

TEST(JitAlu, ConditionalStreamsInRuns) { conditional_streams({false}); }
TEST(JitAlu, ConditionalStreamsInSingleSteps) { conditional_streams({true}); }
TEST(JitAlu, ConditionalStreamsInStepsAfterRuns) { conditional_streams({true, false, true}); }
