// Where a run of translated code ends follows from the guest's instructions
// and the run's budget alone, never from what was translated before: a run
// made right after everything was dropped ends where the same run ends
// with every block translated and linked. Each run also goes on to its
// budget (nothing in these loops ends a run early but an instruction handed
// back) and ends on the interpreter's path, with its cycles.
//
// The loops call and return (through the link register, the stack, in
// Thumb state) and begin blocks with a conditional flag write (data
// processing, a multiply, the VFP's flags) or store.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/jit/jit_rig.h"
#include "tests/support/capture.h"

namespace {

struct LoopCase {
    const char *name;
    bool thumb;
    std::vector<u32> code;   // at 0x100, a loop that never ends
    bool hands_back = false; // the interpreter executes one of its instructions: a run ends there
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

const LoopCase kLoops[] = {
    // bl 0x10C; add r5, r5, #1; b 0x100; add r4, r4, #1; add r4, r4, #2; bx lr
    {"CallAndReturnThroughTheLinkRegister",
     false,
     {0xEB000001, 0xE2855001, 0xEAFFFFFC, 0xE2844001, 0xE2844002, 0xE12FFF1E}},
    // bl 0x10C; add r5, r5, #1; b 0x100; stmfd sp!, {r6, lr}; add r4, r4, #1; ldmfd sp!, {r6, pc}
    {"CallAndReturnThroughTheStack", false, {0xEB000001, 0xE2855001, 0xEAFFFFFC, 0xE92D4040, 0xE2844001, 0xE8BD8040}},
    // bl 0x108; adds r5, #1; b 0x100; push {lr}; adds r4, #1; adds r4, #2; pop {pc}
    {"ThumbCallAndReturnThroughTheStack", true, {0xF000, 0xF802, 0x3501, 0xE7FB, 0xB500, 0x3401, 0x3402, 0xBD00}},
    // add r3, r3, #1; tst r3, #1; b 0x10C; addnes r4, r4, #1; add r5, r5, #1; b 0x100
    {"ConditionalFlagWriteAtABlockStart",
     false,
     {0xE2833001, 0xE3130001, 0xEAFFFFFF, 0x12944001, 0xE2855001, 0xEAFFFFF9}},
    // add r3, r3, #1; tst r3, #1; b 0x10C; mulnes r4, r3, r5; add r5, r5, #1; b 0x100 (a multiply: the
    // block runs it as a software interrupt with its condition)
    {"ConditionalMultiplyWithFlagsAtABlockStart",
     false,
     {0xE2833001, 0xE3130001, 0xEAFFFFFF, 0x10140593, 0xE2855001, 0xEAFFFFF9}},
    // add r3, r3, #1; tst r3, #1; b 0x10C; fmstatne; add r5, r5, #1; b 0x100 (the VFP's flags: zero; handed
    // back)
    {"ConditionalVfpFlagWriteAtABlockStart",
     false,
     {0xE2833001, 0xE3130001, 0xEAFFFFFF, 0x1EF1FA10, 0xE2855001, 0xEAFFFFF9},
     true},
    // add r3, r3, #1; tst r3, #1; b 0x10C; strne r3, [r6]; add r5, r5, #1; b 0x100
    {"ConditionalStoreAtABlockStart", false, {0xE2833001, 0xE3130001, 0xEAFFFFFF, 0x15863000, 0xE2855001, 0xEAFFFFF9}},
};

// The data the loops write (the stack at 0x1800, the store's word at 0x1000).
constexpr u32 kData = 0x1000, kDataSize = 0x1000;

// One run: where it started, with its target, and where it ended.
struct RunRecord {
    Arm9Cpu start;
    std::vector<u8> data;
    u64 target;
    u32 end_r[16];
    u32 end_cpsr;
    u64 end_cycles;
};

std::string describe_end(const u32 *r, u32 cpsr, u64 cycles) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "pc %08X cpsr %08X cycles %llu r3 %X r4 %X r5 %X", r[15], cpsr,
                  (unsigned long long)cycles, r[3], r[4], r[5]);
    return buf;
}

class JitRunEnd : public ::testing::TestWithParam<LoopCase> {};

} // namespace

TEST_P(JitRunEnd, SameEndWithNothingTranslatedAsWithEverything) {
    const LoopCase &c = GetParam();
    LogCapture quiet;
    static RigMachine interp, jit;
    JitGuard guard(&jit.cpu);
    ASSERT_TRUE(guard.ok);
    u32 regs[15] = {};
    regs[6] = kData;
    regs[13] = kData + 0x800;
    interp.load(c.code, c.thumb, regs);
    jit.load(c.code, c.thumb, regs);
    jit_frame_start();

    // Everything translated and linked, the returns seen.
    while (jit.cpu.cycles < 2000)
        jit_run_until(&jit.cpu, jit.cpu.cycles + 50);
    while (interp.cpu.cycles < jit.cpu.cycles)
        arm9_step(&interp.cpu);
    ASSERT_EQ(rig_differences(interp, jit), "");

    // Budgets from 1 to 13 cycles (an iteration of a loop takes about 10),
    // in an order of their own (xorshift), end the runs in every block of the
    // loops, after every other block, in either turn of a condition.
    std::vector<RunRecord> runs(300);
    u32 random = 0x2545F491;
    for (u32 k = 0; k < runs.size(); k++) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        RunRecord &run = runs[k];
        run.start = jit.cpu;
        run.data.assign(jit.bus->mem + kData, jit.bus->mem + kData + kDataSize);
        run.target = jit.cpu.cycles + 1 + random % 13;
        jit_run_until(&jit.cpu, run.target);
        std::memcpy(run.end_r, jit.cpu.r, sizeof run.end_r);
        run.end_cpsr = jit.cpu.cpsr;
        run.end_cycles = jit.cpu.cycles;
        SCOPED_TRACE("run " + std::to_string(k) + " to " + std::to_string(run.target));
        if (!c.hands_back)
            ASSERT_GE(jit.cpu.cycles, run.target) << "ended before its budget";
        while (interp.cpu.cycles < jit.cpu.cycles)
            arm9_step(&interp.cpu);
        ASSERT_EQ(rig_differences(interp, jit), "") << "not on the interpreter's path";
    }

    // Each run again from its start with nothing translated.
    for (u32 k = 0; k < runs.size(); k++) {
        const RunRecord &run = runs[k];
        jit.cpu = run.start;
        jit.cpu.fetch_page = nullptr;
        std::memcpy(jit.bus->mem + kData, run.data.data(), kDataSize);
        jit_flush();
        jit_frame_start();
        jit_run_until(&jit.cpu, run.target);
        EXPECT_EQ(describe_end(jit.cpu.r, jit.cpu.cpsr, jit.cpu.cycles),
                  describe_end(run.end_r, run.end_cpsr, run.end_cycles))
            << "run " << k << " from pc " << std::hex << run.start.r[15] << " to cycle " << std::dec << run.target;
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, JitRunEnd, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });

// A run that begins with an interrupt due is a single step: one instruction,
// after which the interrupt is taken. A conditional flag write stepped so
// gives the interpreter's registers, flags and cycles, its condition passing
// or failing, whatever was translated at its address before (nothing, the
// block a run translated there, or the same step), and a run through it
// after the step does too.
TEST(JitRunEnd, ASteppedConditionalFlagWriteRunsAsOnTheInterpreter) {
    struct Word {
        const char *name;
        u32 word;
    };
    const Word words[] = {
        {"cmpne r3, r4", 0x11530004},
        {"addnes r4, r4, #1", 0x12944001},
        {"movnes r4, r3, lsl r5", 0x11B04513},
        {"mulnes r4, r3, r5", 0x10140593},
        {"mlaeqs r4, r3, r5, r4", 0x00344593},
        {"umullnes r4, r6, r3, r5", 0x10964593},
        {"smlalnes r4, r6, r3, r5", 0x10F64593},
    };
    enum History { NOTHING, A_RUN_BEFORE, THE_SAME_STEP };
    const char *const history_names[] = {"nothing translated", "after a run through it", "stepped before"};
    LogCapture quiet;
    static RigMachine interp, jit;
    JitGuard guard(&jit.cpu);
    ASSERT_TRUE(guard.ok);
    u32 regs[15] = {};
    regs[3] = 0x80000003; // the products are negative, the shift and the compare carry out
    regs[4] = 0x7FFFFFFF;
    regs[5] = 1;
    const u32 kZ = 0x40000000;
    // The word, then a loop that counts in r7.
    auto start = [&](RigMachine *m, const std::vector<u32> &code, u32 flags) {
        m->load(code, false, regs);
        m->cpu.cpsr |= flags;
    };
    for (const Word &w : words)
        for (u32 flags : {0u, kZ})
            for (History history : {NOTHING, A_RUN_BEFORE, THE_SAME_STEP}) {
                SCOPED_TRACE(std::string(w.name) + (flags ? ", Z set, " : ", Z clear, ") + history_names[history]);
                const std::vector<u32> code = {w.word, 0xE2877001, 0xEAFFFFFD};
                start(&jit, code, flags);
                jit_set_irq_flags(jit.irq);
                jit_flush();
                jit_frame_start();
                if (history != NOTHING) {
                    jit.irq[0] = history == THE_SAME_STEP; // due: the run is a single step
                    jit_run_until(&jit.cpu, jit.cpu.cycles + 40);
                }
                // The step.
                start(&jit, code, flags);
                start(&interp, code, flags);
                jit.irq[0] = 1;
                jit_run_until(&jit.cpu, jit.cpu.cycles + 40);
                arm9_step(&interp.cpu);
                EXPECT_EQ(rig_differences(interp, jit), "") << "stepped";
                // A run through it.
                start(&jit, code, flags);
                start(&interp, code, flags);
                jit_run_until(&jit.cpu, jit.cpu.cycles + 40);
                while (interp.cpu.cycles < jit.cpu.cycles)
                    arm9_step(&interp.cpu);
                EXPECT_EQ(rig_differences(interp, jit), "") << "run through after the step";
            }
    jit_set_irq_flags(nullptr);
}
