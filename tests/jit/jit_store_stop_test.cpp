// Stores that end a run: a store that drops translated code ends the run
// right after it, so the next instruction runs from what memory holds now,
// and a store that raises an interrupt output ends it so that the interrupt
// is taken after that very instruction; the interpreter finishes the store's
// instruction without doing twice what it already did. Each program runs on
// the interpreter and on the JIT from the same start and must leave the same
// registers, cycle count and memory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/jit/jit_rig.h"
#include "tests/support/capture.h"

namespace {

// Registers are r0-r15; kIrqReturn names r14_irq.
constexpr u32 kIrqReturn = 16;

struct StopCase {
    const char *name;
    bool thumb;
    std::vector<u32> code; // at 0x100
    std::vector<std::pair<u32, u32>> regs;
    std::vector<std::pair<u32, u32>> expect; // what the program leaves, written out
    // At 0x200, seen at 0x8200 too.
    std::vector<u32> routine = {0xE3A00001, 0xE12FFF1E}; // mov r0, #1; bx lr
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

// A store at 0x108, in the middle of the block that begins at 0x100, over
// the instruction at 0x110, which the block holds too.
std::vector<u32> over_next(u32 store) {
    return {
        0xE3A00000, // mov r0, #0
        0xE2899001, // add r9, r9, #1
        store,      // 0x108
        0xE2899001, // add r9, r9, #1
        0xE3A00001, // 0x110: mov r0, #1
        0xE3A0A000, // mov r10, #0
        kRigSwi,
    };
}

constexpr u32 kMovR0_2 = 0xE3A00002;
constexpr u32 kMovR10_5 = 0xE3A0A005;

// cmp r9, #0 and a branch that makes 0x108 a block start, the instruction
// there, then the rest.
std::vector<u32> conditional_first(u32 first, std::vector<u32> after) {
    std::vector<u32> code = {0xE3590000, 0xEAFFFFFF, first};
    code.insert(code.end(), after.begin(), after.end());
    return code;
}

const std::vector<u32> kFlagWrite =
    conditional_first(0x12944001, {0xE2A55000, kRigSwi});                          // addnes r4, r4, #1; adc r5, r5, #0
const std::vector<u32> kThreeAdds = {0xE2844001, 0xE2844001, 0xE2844001, kRigSwi}; // add r4, r4, #1 (three)

const StopCase kCases[] = {
    {"WordOverTheNextInstruction", false, over_next(0xE5821000), {{1, kMovR0_2}, {2, 0x110}}, {{0, 2}}}, // str r1, [r2]
    {"ByteOverTheNextInstruction", false, over_next(0xE5C21000), {{1, 2}, {2, 0x110}}, {{0, 2}}},     // strb r1, [r2]
    {"HalfwordOverTheNextInstruction", false, over_next(0xE1C210B0), {{1, 2}, {2, 0x110}}, {{0, 2}}}, // strh r1, [r2]
    {"PostIndexedStoreMovesItsBaseOnce",
     false,
     over_next(0xE4821004), // str r1, [r2], #4
     {{1, kMovR0_2}, {2, 0x110}},
     {{0, 2}, {2, 0x114}}},
    {"StoreMultipleWithWriteback",
     false,
     over_next(0xE8A20082), // stmia r2!, {r1, r7}
     {{1, kMovR0_2}, {2, 0x110}, {7, kMovR10_5}},
     {{0, 2}, {2, 0x118}, {10, 5}}},
    {"DoublewordStoreWithWriteback",
     false,
     over_next(0xE1E260F8), // strd r6, [r2, #8]!
     {{2, 0x108}, {6, kMovR0_2}, {7, kMovR10_5}},
     {{0, 2}, {2, 0x110}, {10, 5}}},
    // The word replaced is the store itself: the store runs once, as it was.
    {"StoreOverItsOwnWord", false, over_next(0xE5821000), {{1, kMovR0_2}, {2, 0x108}}, {{0, 1}}},
    // A swap reads back the word its store replaced (at an offset in the
    // word for the byte swap: "mov r0, #1" becomes "movs r0, #1").
    {"SwapOverCode",
     false,
     over_next(0xE1023091), // swp r3, r1, [r2]
     {{1, kMovR0_2}, {2, 0x110}},
     {{0, 2}, {3, 0xE3A00001}}},
    {"ByteSwapOverCode", false, over_next(0xE1423091), {{1, 0xB0}, {2, 0x112}}, {{0, 1}, {3, 0xA0}}}, // swpb
    {"ThumbHalfwordOverTheNextInstruction",
     true,
     {0x2000, 0x3601, 0x8011, 0x3601, 0x2001, 0xDF00}, // movs r0, #0; adds r6, #1; strh r1, [r2]; ...; movs r0, #1
     {{1, 0x2002}, {2, 0x108}},
     {{0, 2}}},
    // The routine called before the store is called again through a
    // direct branch: the second call runs the new routine.
    {"RoutineCalledAgainAfterTheStore",
     false,
     {0xE3A04C02, 0xEB00003D, 0xE5841000, 0xEB00003B, 0xE1A07000, kRigSwi}, // mov r4, #0x200; bl; str r1, [r4]; bl
     {{1, kMovR0_2}},
     {{7, 2}}},
    {"ConditionalStoreAtABlockStartOverTheNextInstruction",
     false,
     conditional_first(0x05821000, {0xE3A00001, kRigSwi}), // streq r1, [r2]; mov r0, #1
     {{1, kMovR0_2}, {2, 0x10C}},
     {{0, 2}}},
    // A conditional VFP store there is the interpreter's, charged once.
    {"ConditionalVfpStoreAtABlockStartOverTheNextInstruction",
     false,
     {0xEE001A10, 0xE3590000, 0xEAFFFFFF, 0x0D820A00, 0xE3A00001, kRigSwi}, // fmsr s0, r1; ...; fstseq s0, [r2]
     {{1, kMovR0_2}, {2, 0x110}},
     {{0, 2}}},
    // Two conditional stores, entered at the first, then at the second,
    // which then writes over code (0x13C, in the program's line).
    {"ConditionalStoresEnteredAtTheSecond",
     false,
     {0xE3590000, 0xEAFFFFFF, 0x05821000, 0x05841000, 0xE2888001, 0xE3580002, 0x0A000002, 0xE3A04F4F, 0xE3590000,
      0xEAFFFFF8, 0xE1A07008, kRigSwi},
     {{1, 0x12345678}, {2, 0x1000}, {4, 0x1004}},
     {{7, 2}, {4, 0x13C}}},
    // The routine's line is translated, then its third word is rewritten
    // through the second view of memory, which drops nothing, and called:
    // that store over the line is finished as the word it is now, not as
    // the line's translation kept it ("mov r7, #7").
    {"StoreInALineRewrittenBehindTheJit",
     false,
     {0xE3A04C02, 0xE12FFF34, 0xE5856000, 0xE2844008, 0xE12FFF34, kRigSwi}, // blx 0x200; str r6, [r5]; blx 0x208
     {{1, 0x5A}, {2, 0x23C}, {5, 0x8208}, {6, 0xE5C21000}},                 // strb r1, [r2]
     {{0, 1}, {7, 0}},
     {0xE3A00001, 0xE12FFF1E, 0xE3A07007, 0xE12FFF1E}},
    // Stores that raise the interrupt output: the interrupt comes right
    // after them.
    {"StoreRaisesAnInterrupt",
     false,
     {0xE2844001, 0xE5821000, 0xE2844001, 0xE2844001, 0xE2844001, kRigSwi}, // add r4; str r1, [r2]; add r4 (three)
     {{1, 1}, {2, kRigIrqLine}},
     {{4, 1}, {kIrqReturn, 0x10C}}},
    {"ConditionalStoreAtABlockStartRaisesAnInterrupt",
     false,
     conditional_first(0x05821000, kThreeAdds), // streq r1, [r2]
     {{1, 1}, {2, kRigIrqLine}},
     {{4, 0}, {kIrqReturn, 0x110}}},
    // A conditional flag write that begins a block, failing and passing
    // (carry and zero, overflow), read by the next instruction.
    {"ConditionalFlagWriteFails", false, kFlagWrite, {{4, 5}}, {{4, 5}, {5, 1}}}, // the carry of cmp r9, #0
    {"ConditionalFlagWriteCarries", false, kFlagWrite, {{4, 0xFFFFFFFF}, {9, 1}}, {{4, 0}, {5, 1}}},
    {"ConditionalFlagWriteOverflows", false, kFlagWrite, {{4, 0x7FFFFFFF}, {9, 1}}, {{4, 0x80000000}, {5, 0}}},
};

class JitStoreStop : public ::testing::TestWithParam<StopCase> {};

} // namespace

TEST_P(JitStoreStop, TheJitLeavesTheInterpretersMachine) {
    const StopCase &c = GetParam();
    LogCapture quiet;
    static RigMachine interp, jit;
    JitGuard guard(&jit.cpu);
    ASSERT_TRUE(guard.ok);
    u32 regs[15] = {};
    regs[13] = 0x1800;
    for (auto [reg, value] : c.regs)
        regs[reg] = value;
    for (RigMachine *m : {&interp, &jit}) {
        m->load(c.code, c.thumb, regs);
        m->bus->alias_high = true;
        for (u32 i = 0; i < c.routine.size(); i++)
            m->bus->put32(0x200 + 4 * i, c.routine[i]);
    }
    interp.interpret();
    ASSERT_TRUE(interp.stopped());
    for (auto [reg, value] : c.expect)
        EXPECT_EQ(reg == kIrqReturn ? interp.cpu.r14_irq : interp.cpu.r[reg], value) << "register " << reg;
    jit.run_jit();
    EXPECT_TRUE(jit.stopped());
    EXPECT_EQ(rig_differences(interp, jit), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, JitStoreStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });
