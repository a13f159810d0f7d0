// A conditional compare at the head of a loop in RAM while a timer
// interrupts every few hundred cycles (tests/guest/jit_cond_head.S). A run
// that begins at the head with an interrupt due executes the compare alone,
// and the JIT translates that one-instruction block otherwise than the
// blocks that run through the head. What the compare does and costs must
// not depend on which of them was translated first: a state loaded into a
// new machine, or into one that ran ahead, goes on as the straight run, and
// a single step at the head costs what the interpreter charges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jit/jit_history_support.h"
#include "tests/jit/jit_rig.h"

namespace {

constexpr u64 kFrames = 32;

// The straight run, checked to be the guest's: rounds counted, the compare
// executed and skipped, the timer interrupting.
RunOutput straight_run(const std::vector<u8> &rom, u64 frames) {
    RunOutput straight = run_with_loads(rom, frames, {});
    EXPECT_EQ(straight.frames.size(), frames);
    if (straight.frames.size() == frames) {
        const FrameRecord &last = straight.frames.back();
        EXPECT_GT(last.words[0], 10000 * frames) << "rounds";
        EXPECT_GT(last.words[3], 1000 * frames) << "interrupts";
    }
    return straight;
}

} // namespace

TEST(JitCondHead, StatesLoadedIntoNewMachinesGoOnAsTheStraightRun) {
    const std::vector<u8> rom = read_guest("jit_cond_head");
    const RunOutput straight = straight_run(rom, kFrames);
    for (u64 before : {5u, 12u, 25u}) {
        SCOPED_TRACE("into a new machine before frame " + std::to_string(before));
        const RunOutput loaded = run_with_loads(rom, kFrames, {{before, true}});
        EXPECT_EQ(first_differences(straight, loaded), "");
    }
}

TEST(JitCondHead, RunAheadMakesTheFramesOfTheStraightRun) {
    const std::vector<u8> rom = read_guest("jit_cond_head");
    constexpr u64 kShown = 12, kMostAhead = 2;
    const RunOutput straight = straight_run(rom, kShown + kMostAhead);
    for (u64 ahead : {1u, 2u}) {
        SCOPED_TRACE("run-ahead of " + std::to_string(ahead));
        EXPECT_EQ(run_ahead_difference(rom, straight, kShown, ahead), "");
    }
}

// The loop of the guest on the rig, the interpreter beside it as the
// reference: single steps at the head (an interrupt due, not taken) between
// runs through it, in both orders of translation (the step's block first,
// then the loop's, which the second step finds translated). Each step is
// one instruction on both engines and must leave the same record, the cycle
// count included; each run is followed by the interpreter up to its cycle
// count.
TEST(JitCondHead, ASingleStepAtTheHeadCostsWhatTheInterpreterCharges) {
    LogCapture quiet;
    static RigMachine interp, jit;
    JitGuard guard(&jit.cpu);
    ASSERT_TRUE(guard.ok);
    const std::vector<u32> loop = {
        0x11500001, // head: cmpne r0, r1
        0x80822000, // addhi r2, r2, r0
        0xE2800001, // add r0, r0, #1
        0xE2103007, // ands r3, r0, #7
        0xEAFFFFFA, // b head
    };
    u32 regs[15] = {};
    regs[1] = 5;
    interp.load(loop, false, regs);
    jit.load(loop, false, regs);
    jit_frame_start();
    jit_set_irq_flags(jit.irq);
    for (u32 step = 0; step < 6; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_EQ(jit.cpu.r[15], kRigCode) << "the run ended elsewhere than at the head";
        // The compare's condition holds unless the loop's ANDS found the
        // counter a multiple of 8.
        jit.irq[0] = 1;
        jit_run_until(&jit.cpu, jit.cpu.cycles + 256);
        jit.irq[0] = 0;
        arm9_step(&interp.cpu);
        ASSERT_EQ(rig_differences(interp, jit), "") << "after the single step";
        // Runs through the head, ending there (the loop is one block).
        jit_run_until(&jit.cpu, jit.cpu.cycles + 40 + 7 * step);
        while (interp.cpu.cycles < jit.cpu.cycles)
            arm9_step(&interp.cpu);
        ASSERT_EQ(rig_differences(interp, jit), "") << "after the run";
    }
}
