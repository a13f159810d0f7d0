// The translation rules and the run driver on small programs: what is handed
// back to the interpreter, software interrupts, coprocessor encodings that
// must never stop the process, MSR requests, self-modifying code and the
// run's budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/log.h"
#include "tests/jit/jit_support.h"

namespace {

void quiet(void *, int, const char *t) {
    if (std::getenv("JIT_TEST_LOG"))
        fputs(t, stdout);
}

struct Quiet {
    Quiet() { log_set_sink(quiet, nullptr); }
    ~Quiet() { log_set_sink(nullptr, nullptr); }
};

// Two machines with one program at 0x100 (ARM words or Thumb halfwords)
// followed by a software interrupt; the interpreter runs one, the JIT the
// other, both until the SWI has entered its (high) vector.
struct Pair {
    JitTestBus bus_i, bus_j;
    Arm9Cpu cpu_i, cpu_j;

    void load(std::initializer_list<u32> code, bool thumb, u32 cpsr) {
        for (JitTestBus *b : {&bus_i, &bus_j}) {
            for (u32 a = 0; a < JitTestBus::kSize; a += 4)
                b->put32(a, 0xEF000000u);
            b->vector_swi = true;
            b->outside = 0xEF000000u;
            u32 a = 0x100;
            for (u32 w : code) {
                if (thumb) {
                    b->put16(a, (u16)w);
                    a += 2;
                } else {
                    b->put32(a, w);
                    a += 4;
                }
            }
            if (thumb)
                b->put16(a, 0xDF00);
            else
                b->put32(a, 0xEF000000u);
        }
        for (Arm9Cpu *c : {&cpu_i, &cpu_j}) {
            jit_test_cpu(c, c == &cpu_i ? &bus_i : &bus_j);
            c->cp15.high_vectors = 1;
            for (u32 i = 0; i < 13; i++)
                c->r[i] = 0x2000 + 0x40 * i;
            c->r[13] = 0x3000;
            c->r[15] = 0x100;
            c->cpsr = cpsr | (thumb ? (u32)ARM9_CPSR_T : 0u);
            c->spsr = 0x10;
            c->spsr_svc = 0x10;
            c->spsr_irq = 0x1F;
        }
        jit_invalidate_range(0, JitTestBus::kSize);
    }
    void run() {
        while (cpu_i.r[15] != 0xFFFF0008u && cpu_i.cycles < 10000)
            arm9_step(&cpu_i);
        while (cpu_j.r[15] != 0xFFFF0008u && cpu_j.cycles < 10000)
            jit_run_until(&cpu_j, 10000);
    }
    bool agree() const {
        return std::memcmp(cpu_i.r, cpu_j.r, sizeof cpu_i.r) == 0 && cpu_i.cpsr == cpu_j.cpsr &&
               cpu_i.spsr == cpu_j.spsr && cpu_i.cycles == cpu_j.cycles &&
               std::memcmp(cpu_i.r8_r12_fiq, cpu_j.r8_r12_fiq,
                           offsetof(Arm9Cpu, reset_epoch) - offsetof(Arm9Cpu, r8_r12_fiq)) == 0 &&
               std::memcmp(&cpu_i.cp15, &cpu_j.cp15, sizeof cpu_i.cp15) == 0 &&
               std::memcmp(bus_i.mem, bus_j.mem, JitTestBus::kSize) == 0;
    }
};

enum Expect { TRANSLATED, HANDED_BACK, REQUEST };

struct RuleCase {
    const char *name;
    u32 word; // with condition AL; the failing form gets NE with Z set
    Expect expect;
    u32 cpsr;
};

} // namespace

// Each form with its condition passing and failing: the JIT result equals
// the interpreter's (cycles included), and the form took the expected road.
// A failing condition still hands back (the interpreter tests it).
TEST(JitRules, HandBackTable) {
    static const RuleCase cases[] = {
        {"MRC p15 c0 (ID)", 0xEE100F10, HANDED_BACK, 0x1F},
        {"MCR p15 c1 (control)", 0xEE011F10, HANDED_BACK, 0x1F},
        {"MCR p15 c2 (table base)", 0xEE022F10, HANDED_BACK, 0x1F},
        {"MCR p15 c7 c10 4 (drain)", 0xEE070F9A, TRANSLATED, 0x1F},
        {"MCR p15 c7 c0 4 (wait for interrupt)", 0xEE070F90, TRANSLATED, 0x1F},
        {"MCR p15 c7 c5 0 (I-cache)", 0xEE070F15, REQUEST, 0x1F},
        {"MRC p14", 0xEE100E10, HANDED_BACK, 0x1F},
        {"MCR p6", 0xEE001610, HANDED_BACK, 0x1F},
        {"CDP p5", 0xEE012503, HANDED_BACK, 0x1F},
        {"LDC p5", 0xED912500, HANDED_BACK, 0x1F},
        {"STC p3", 0xED812300, HANDED_BACK, 0x1F},
        {"MCRR p7", 0xEC412703, HANDED_BACK, 0x1F},
        {"MRRC p15", 0xEC512F03, HANDED_BACK, 0x1F},
        {"FMRX FPSCR", 0xEEF10A10, HANDED_BACK, 0x1F},
        {"FMXR FPEXC", 0xEEE80A10, HANDED_BACK, 0x1F},
        {"FADDS", 0xEE300A01, TRANSLATED, 0x1F},
        {"LDMIA r0, {r1, r2}^", 0xE8D00006, HANDED_BACK, 0x13},
        {"LDMFD sp!, {r0-r3, pc}^", 0xE8FD800F, HANDED_BACK, 0x13},
        {"STMIA r0, {r13, r14}^", 0xE8C06000, HANDED_BACK, 0x13},
        {"MSR CPSR_c, #0x13 (mode)", 0xE321F013, REQUEST, 0x1F},
        {"MSR CPSR_c, #0x9F (I)", 0xE321F09F, REQUEST, 0x1F},
        {"MSR CPSR_fc, r1", 0xE129F001, REQUEST, 0x1F},
        {"MSR CPSR_x, r1", 0xE122F001, REQUEST, 0x1F},
        {"MSR CPSR_f, r1", 0xE128F001, TRANSLATED, 0x1F},
        {"MSR SPSR_c, #0x10", 0xE361F010, HANDED_BACK, 0x13},
        {"MRS r0, SPSR", 0xE14F0000, HANDED_BACK, 0x13},
        {"MRS r0, CPSR", 0xE10F0000, TRANSLATED, 0x13},
        {"MOVS pc, lr", 0xE1B0F00E, HANDED_BACK, 0x13},
        {"media (SXTB)", 0xE6AF0071, HANDED_BACK, 0x13},
    };
    static const u32 unconditional[] = {0xF1080080 /* CPSIE i */, 0xF8900A00 /* RFE */, 0xF84D0513 /* SRS */,
                                        0xFE000010 /* MCR2 */};
    Quiet q;
    static Pair m;
    JitGuard guard(&m.cpu_j);
    ASSERT_TRUE(guard.ok);
    auto check = [&](const char *name, u32 word, Expect expect, u32 cpsr) {
        m.load({0xE3A01A02 /* mov r1, #0x2000: a control word keeping the high vectors */, word,
                0xE2822001 /* add r2, #1 */},
               false, cpsr);
        const u64 given0 = g_bridge->given_back, msrs0 = g_bridge->msrs;
        m.run();
        EXPECT_TRUE(m.agree()) << name << std::hex << " " << word;
        const u64 given = g_bridge->given_back - given0 - 1; // less the final SWI
        if (expect == HANDED_BACK) {
            EXPECT_EQ(given, 1u) << name;
        }
        if (expect == TRANSLATED) {
            EXPECT_EQ(given, 0u) << name;
        }
        (void)msrs0;
    };
    for (const RuleCase &c : cases) {
        check(c.name, c.word, c.expect, c.cpsr);
        // NE with Z set fails; handing back still happens for the handed-back forms.
        check(c.name, (c.word & 0x0FFFFFFF) | 0x10000000, c.expect == REQUEST ? TRANSLATED : c.expect,
              c.cpsr | 0x40000000);
    }
    for (u32 w : unconditional)
        check("unconditional space", w, HANDED_BACK, 0x13);
}

// MSR requests change I, F and the flags inside the run; a mode change is
// executed by the interpreter at the MSR itself.
TEST(JitRules, MsrRequests) {
    Quiet q;
    static Pair m;
    JitGuard guard(&m.cpu_j);
    ASSERT_TRUE(guard.ok);
    u32 irq_out[2] = {0, 0};
    jit_set_irq_flags(irq_out);

    // System mode, I clear: setting I is applied without a hand-back.
    m.load({0xE321F09F, 0xE2800001}, false, 0x1F);
    u64 given0 = g_bridge->given_back, msrs0 = g_bridge->msrs;
    m.run();
    EXPECT_TRUE(m.agree());
    EXPECT_EQ(g_bridge->msrs - msrs0, 1u);
    EXPECT_EQ(g_bridge->given_back - given0, 1u); // the final SWI only

    // A mode change: handed back, executed at its own address.
    m.load({0xE321F013, 0xE2800001}, false, 0x1F);
    given0 = g_bridge->given_back;
    m.run();
    EXPECT_TRUE(m.agree());
    EXPECT_EQ(g_bridge->given_back - given0, 2u);

    // I set and the IRQ output up: clearing I stops the run right after the
    // MSR, before the next instruction, so the interrupt can be taken there.
    m.load({0xE321F01F, 0xE2800001, 0xEAFFFFFE}, false, 0x9F);
    irq_out[0] = 1;
    jit_run_until(&m.cpu_j, 1000);
    EXPECT_EQ(m.cpu_j.r[15], 0x104u);
    EXPECT_EQ(m.cpu_j.cpsr & 0xFF, 0x1Fu);
    EXPECT_EQ(m.cpu_j.r[0], 0x2000u);
    // With the output down the run goes on.
    m.load({0xE321F01F, 0xE2800001, 0xEAFFFFFE}, false, 0x9F);
    irq_out[0] = 0;
    jit_run_until(&m.cpu_j, 1000);
    EXPECT_EQ(m.cpu_j.r[0], 0x2001u);
    EXPECT_GE(m.cpu_j.cycles, 1000u);
    jit_set_irq_flags(nullptr);
}

// A software interrupt enters Supervisor mode at the vector with the address
// of the next instruction in r14, from either state.
TEST(JitRules, SoftwareInterruptEntersSupervisor) {
    Quiet q;
    static Pair m;
    JitGuard guard(&m.cpu_j);
    ASSERT_TRUE(guard.ok);
    m.load({0xE3A00005 /* mov r0, #5 */}, false, 0x10);
    m.run();
    EXPECT_TRUE(m.agree());
    EXPECT_EQ(m.cpu_j.r[15], 0xFFFF0008u);
    EXPECT_EQ(m.cpu_j.cpsr & 0xFF, 0x93u);
    EXPECT_EQ(m.cpu_j.r[14], 0x108u);
    EXPECT_EQ(m.cpu_j.spsr, 0x10u);
    EXPECT_EQ(m.cpu_j.r[0], 5u);

    m.load({0x2005 /* movs r0, #5 */}, true, 0x10);
    m.run();
    EXPECT_TRUE(m.agree());
    EXPECT_EQ(m.cpu_j.r[15], 0xFFFF0008u);
    EXPECT_EQ(m.cpu_j.cpsr & 0xFF, 0x93u); // ARM state
    EXPECT_EQ(m.cpu_j.r[14], 0x104u);
    EXPECT_EQ(m.cpu_j.spsr, 0x30u);
}

// Every coprocessor number with every coprocessor form, conditional and in
// the unconditional space, and a lone Thumb BL half: the JIT hands back or
// translates, never stops the process, and agrees with the interpreter.
TEST(JitRules, NoCoprocessorEncodingStopsTheProcess) {
    Quiet q;
    static Pair m;
    JitGuard guard(&m.cpu_j);
    ASSERT_TRUE(guard.ok);
    static const u32 forms[] = {0x0E012003, 0x0E112013, 0x0E012013, 0x0D912004, 0x0D812004,
                                0x0C412003, 0x0C512003, 0x0CB12002, 0x0C312002, 0x0E340B45};
    for (u32 cp = 0; cp < 16; cp++)
        for (u32 f : forms)
            for (u32 cond : {0xEu, 0x1u, 0xFu}) {
                const u32 w = cond << 28 | (f & ~0xF00u) | cp << 8;
                m.load({w}, false, 0x1F);
                m.run();
                EXPECT_TRUE(m.agree()) << std::hex << w;
            }
    // A BL suffix reached on its own (the prefix ran on the interpreter), and
    // a prefix followed by something else.
    for (u32 half : {0xF801u, 0xE802u, 0xFFFFu}) {
        m.load({half, 0x2001}, true, 0x1F);
        m.cpu_i.r[14] = m.cpu_j.r[14] = 0x2001;
        m.run();
        EXPECT_TRUE(m.agree()) << std::hex << half;
    }
    m.load({0xF000, 0x2001, 0xF802}, true, 0x1F);
    m.run();
    EXPECT_TRUE(m.agree());
}

// A routine rewritten before every call runs its new instructions each time
// when the writer invalidates the I-cache, as ARM9 code must.
TEST(JitRules, RewrittenCodeRunsItsNewInstructions) {
    Quiet q;
    static Pair m;
    JitGuard guard(&m.cpu_j);
    ASSERT_TRUE(guard.ok);
    // 0x100: orr r1, r6, r3      r1 := "add r0, r0, #r3"
    //        str r1, [r2]        over the routine at 0x200
    //        mcr p15, 0, r0, c7, c5, 0
    //        bl 0x200
    //        subs r3, r3, #1
    //        bne 0x100
    const u32 loop[] = {0xE1861003, 0xE5821000, 0xEE070F15, 0xEB00003B, 0xE2533001, 0x1AFFFFF9};
    m.load({loop[0], loop[1], loop[2], loop[3], loop[4], loop[5]}, false, 0x1F);
    for (JitTestBus *b : {&m.bus_i, &m.bus_j}) {
        b->put32(0x200, 0xE2800001);
        b->put32(0x204, 0xE12FFF1E);
    }
    for (Arm9Cpu *c : {&m.cpu_i, &m.cpu_j}) {
        c->r[0] = 0;
        c->r[6] = 0xE2800000;
        c->r[2] = 0x200;
        c->r[3] = 200;
    }
    m.run();
    EXPECT_EQ(m.cpu_j.r[0], 20100u);
    EXPECT_TRUE(m.agree());

    // Without the invalidation the new code runs at the latest from the next
    // run on; code written between runs (by DMA, the CD or the interpreter's
    // stores) is new at once.
    m.load({0xE2800001}, false, 0x1F);
    m.run();
    EXPECT_EQ(m.cpu_j.r[0], 0x2001u);
    m.bus_j.put32(0x100, 0xE2800002);
    jit_invalidate_range(0x100, 4);
    m.cpu_j.r[15] = 0x100;
    m.cpu_j.cpsr = 0x1F;
    m.run();
    EXPECT_EQ(m.cpu_j.r[0], 0x2003u);
    JitTestBus::w32(&m.bus_j, 0x100, 0xE2800004); // a store through the bus, as the interpreter's
    m.cpu_j.r[15] = 0x100;
    m.cpu_j.cpsr = 0x1F;
    m.run();
    EXPECT_EQ(m.cpu_j.r[0], 0x2007u);
}

// A branch to itself through a register ends its run when the budget is
// spent; so does a linked loop whose store raised an interrupt output (the
// halt takes effect at the run's end at the latest).
TEST(JitRules, LoopsEndWithTheirBudget) {
    Quiet q;
    static Pair m;
    JitGuard guard(&m.cpu_j);
    ASSERT_TRUE(guard.ok);
    m.load({0xE12FFF10 /* bx r0 */}, false, 0x1F);
    m.cpu_j.r[0] = 0x100;
    jit_run_until(&m.cpu_j, 5000);
    EXPECT_GE(m.cpu_j.cycles, 5000u);
    EXPECT_LT(m.cpu_j.cycles, 5010u);
    EXPECT_EQ(m.cpu_j.r[15], 0x100u);

    // str r1, [r2]; add r0, #1; b loop, the store raising an interrupt.
    m.load({0xE5821000, 0xE2800001, 0xEAFFFFFC}, false, 0x9F);
    m.cpu_j.r[0] = 0;
    m.bus_j.on_write = [](u32, u32) { jit_halt_for_interrupt(); };
    jit_run_until(&m.cpu_j, 100000);
    EXPECT_LE(m.cpu_j.cycles, 100000u + 8);
    m.bus_j.on_write = nullptr;
}
