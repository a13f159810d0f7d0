// Interrupt controller: winner selection, outputs, acknowledge, edge mode,
// polarity and the register block.
#include "hw_support.h"

#include "hw/intc.h"

namespace {

// The test drives each block through fixed offsets: in the IRQ and FIQ blocks 0x00 reads pending
// lines masked by the enable, 0x04 reads all pending lines, 0x08 sets and 0x0C clears enable bits
// (both read the enable), 0x20 reads the winner, 0x24 acknowledges, 0x28 holds the limit saved by
// the last acknowledge and 0x2C the limit; MODE+0x00 is the polarity and MODE+0x04 the edge-mode
// mask; PRIO holds one priority word per line at 4 x line.
constexpr u32 IC_IRQ = 0xDC000000;
constexpr u32 IC_FIQ = 0xDC000100;
constexpr u32 IC_MODE = 0xDC000200;
constexpr u32 IC_PRIO = 0xDC000300;

// A limit of 8 lets every priority 0-7 through, and all-ones polarity makes every line active
// high, so a raised line is active at once.
TEST(IntcReset, StartsWithLimitsEightAndAllLinesActiveHigh) {
    TestMachine m;
    const IntCtrl &ic = m.soc()->ic;
    EXPECT_EQ(ic.irq_limit, 8);
    EXPECT_EQ(ic.fiq_limit, 8);
    EXPECT_EQ(ic.polarity, 0xFFFFFFFFu);
    EXPECT_EQ(ic.level, 0u);
    EXPECT_EQ(ic.pending, 0u);
    EXPECT_EQ(ic.irq_output, 0u);
    EXPECT_EQ(ic.fiq_output, 0u);
    EXPECT_EQ(m.rd(IC_MODE + 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(m.rd(IC_IRQ + 0x2C), 8u);
    EXPECT_EQ(m.rd(IC_FIQ + 0x2C), 8u);
    // The JIT reads the FIQ output in the word after the IRQ output.
    EXPECT_EQ(&ic.irq_output + 1, &ic.fiq_output);
}

// Priorities are given as (line, priority) pairs to keep the table short.
struct PrioSet {
    int line;
    u8 prio;
};

// One row of the winner table: `lines` are driven active, `enable` is written to the block's
// enable-set register, `limit` to its limit, and `winner` is the line expected to win, or -1 when
// the output must stay low. Lines missing from `prios` keep priority 0.
struct Case {
    const char *name;
    u32 lines;
    u32 enable;
    std::vector<PrioSet> prios;
    u32 limit;
    int winner;
};

const std::vector<Case> kCases = {
    {"nothing pending", 0, 0xFFFFFFFF, {}, 8, -1},
    {"pending but not enabled", 1u << 5, 1u << 6, {}, 8, -1},
    {"single line", 1u << 5, 1u << 5, {}, 8, 5},
    {"equal priorities: lowest line", (1u << 9) | (1u << 3), 0xFFFFFFFF, {{3, 2}, {9, 2}}, 8, 3},
    {"more urgent higher line", (1u << 9) | (1u << 3), 0xFFFFFFFF, {{3, 2}, {9, 1}}, 8, 9},
    {"priority equal to the limit", 1u << 5, 1u << 5, {{5, 3}}, 3, -1},
    {"priority just below the limit", 1u << 5, 1u << 5, {{5, 2}}, 3, 5},
    {"limit 0 masks everything", 1u << 5, 1u << 5, {{5, 0}}, 0, -1},
    {"priority 7 under limit 8", 1u << 31, 1u << 31, {{31, 7}}, 8, 31},
    {"priority 7 under limit 7", 1u << 31, 1u << 31, {{31, 7}}, 7, -1},
    {"limit above 8", 1u << 31, 1u << 31, {{31, 7}}, 15, 31},
    {"only lines below the limit compete",
     (1u << 1) | (1u << 2) | (1u << 20),
     0xFFFFFFFF,
     {{1, 6}, {2, 4}, {20, 4}},
     4,
     -1},
    {"best of three", (1u << 1) | (1u << 2) | (1u << 20), 0xFFFFFFFF, {{1, 6}, {2, 4}, {20, 3}}, 8, 20},
    {"disabled urgent line ignored", (1u << 1) | (1u << 2), 1u << 2, {{1, 0}, {2, 5}}, 8, 2},
};

// The parameter picks the FIQ block (true) or the IRQ block (false); one table covers both, since
// their selection logic is expected to match.
class IntcWinner : public ::testing::TestWithParam<bool> {};

TEST_P(IntcWinner, TableOfPendingEnablesPrioritiesAndLimits) {
    bool fiq = GetParam();
    u32 base = fiq ? IC_FIQ : IC_IRQ;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // A new machine per row, so priorities, enables and limits of one row never leak into the
        // next.
        TestMachine m;
        // Priorities live in one table shared by both blocks; only the enable and the limit are
        // per block.
        for (const PrioSet &p : c.prios)
            m.wr(IC_PRIO + 4 * p.line, p.prio);
        m.wr(base + 0x2C, c.limit);
        m.wr(base + 0x08, c.enable);
        // Lines start in level mode, so each raised line pends at once.
        for (u32 line = 0; line < 32; line++)
            if (c.lines & (1u << line))
                ic_set_line(m.soc(), line, 1);
        const IntCtrl &ic = m.soc()->ic;
        u32 out = fiq ? ic.fiq_output : ic.irq_output;
        u32 other = fiq ? ic.irq_output : ic.fiq_output;
        EXPECT_EQ(out, c.winner >= 0 ? 1u : 0u);
        // The other block's enable is still 0 from reset, so nothing may reach its output.
        EXPECT_EQ(other, 0u);
        EXPECT_EQ(m.rd(base + 0x20), c.winner >= 0 ? (u32)c.winner : 0u);
        EXPECT_EQ(m.rd(base + 0x04), c.lines);
        EXPECT_EQ(m.rd(base + 0x00), c.lines & c.enable);
        // The helper called directly with the same mask and limit must agree with the register
        // path.
        EXPECT_EQ(ic_winner(&ic, ic.pending & c.enable, c.limit), c.winner);
    }
}

INSTANTIATE_TEST_SUITE_P(BothOutputs, IntcWinner, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Fiq" : "Irq"; });

TEST(IntcAck, RaisesTheLimitToTheServedLineAndRestores) {
    TestMachine m;
    m.wr(IC_PRIO + 4 * 3, 2);
    m.wr(IC_PRIO + 4 * 9, 1);
    m.wr(IC_PRIO + 4 * 12, 0);
    m.wr(IC_IRQ + 0x08, (1u << 3) | (1u << 9) | (1u << 12));
    ic_set_line(m.soc(), 3, 1);
    ic_set_line(m.soc(), 9, 1);
    EXPECT_EQ(m.soc()->ic.irq_output, 1u);

    // Reading the acknowledge returns the winner, counts one read, saves the old limit 8 in 0x28
    // and sets the limit to the served priority 1.
    EXPECT_EQ(m.rd(IC_IRQ + 0x24), 9u);
    EXPECT_EQ(m.soc()->ic_ack_reads, 1u);
    EXPECT_EQ(m.rd(IC_IRQ + 0x28), 8u);
    EXPECT_EQ(m.rd(IC_IRQ + 0x2C), 1u);
    // Line 3 (priority 2) is not more urgent than the served line.
    EXPECT_EQ(m.soc()->ic.irq_output, 0u);
    // A more urgent line interrupts the handler.
    ic_set_line(m.soc(), 12, 1);
    EXPECT_EQ(m.soc()->ic.irq_output, 1u);
    EXPECT_EQ(m.rd(IC_IRQ + 0x20), 12u);
    ic_set_line(m.soc(), 12, 0);
    // The handler clears its source and restores the limit it saw.
    ic_set_line(m.soc(), 9, 0);
    m.wr(IC_IRQ + 0x2C, m.rd(IC_IRQ + 0x28));
    EXPECT_EQ(m.rd(IC_IRQ + 0x2C), 8u);
    EXPECT_EQ(m.soc()->ic.irq_output, 1u);
    EXPECT_EQ(m.rd(IC_IRQ + 0x20), 3u);
    // The FIQ block keeps its own limits.
    EXPECT_EQ(m.rd(IC_FIQ + 0x2C), 8u);
    // The FIQ block was never acknowledged, so its saved limit is still 0.
    EXPECT_EQ(m.rd(IC_FIQ + 0x28), 0u);
}

// Lines are raised high line first to show that the order of raising does not decide a tie between
// equal priorities 0.
TEST(IntcAck, EqualPrioritiesServeTheLowestLine) {
    TestMachine m;
    m.wr(IC_FIQ + 0x08, (1u << 17) | (1u << 18));
    ic_set_line(m.soc(), 18, 1);
    ic_set_line(m.soc(), 17, 1);
    EXPECT_EQ(m.soc()->ic.fiq_output, 1u);
    EXPECT_EQ(m.rd(IC_FIQ + 0x24), 17u);
    // The acknowledge set the FIQ limit to priority 0, which masks every line.
    EXPECT_EQ(m.soc()->ic.fiq_output, 0u);
    // An acknowledge of one block leaves the other's limit alone.
    EXPECT_EQ(m.rd(IC_IRQ + 0x2C), 8u);
}

TEST(IntcAck, NothingPendingTakesLineZero) {
    TestMachine m;
    m.wr(IC_PRIO + 0, 5);
    m.wr(IC_IRQ + 0x2C, 6);
    EXPECT_EQ(m.rd(IC_IRQ + 0x24), 0u);
    EXPECT_EQ(m.rd(IC_IRQ + 0x28), 6u);
    EXPECT_EQ(m.rd(IC_IRQ + 0x2C), 5u);
}

TEST(IntcEdge, ALineThatStaysActivePendsOnce) {
    TestMachine m;
    m.wr(IC_MODE + 0x04, 1u << 14);
    m.wr(IC_IRQ + 0x08, 1u << 14);
    ic_set_line(m.soc(), 14, 1);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 1u << 14);
    EXPECT_EQ(m.soc()->ic.irq_output, 1u);
    // The latch holds after the source drops.
    ic_set_line(m.soc(), 14, 0);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 1u << 14);
    ic_set_line(m.soc(), 14, 1);
    // Acknowledge the edge: clear while the line stays active.
    m.wr(IC_FIQ + 0x04, 1u << 14);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 0u);
    EXPECT_EQ(m.soc()->ic.irq_output, 0u);
    // The line is already high, so this is no new edge and nothing pends.
    ic_set_line(m.soc(), 14, 1);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 0u);
    // A new rising edge pends again.
    ic_set_line(m.soc(), 14, 0);
    ic_set_line(m.soc(), 14, 1);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 1u << 14);
    EXPECT_EQ(m.soc()->ic.irq_output, 1u);
}

// In level mode pending follows the source: the 0x04 write is ignored and only dropping the line
// clears it.
TEST(IntcEdge, LevelModeIgnoresTheEdgeAcknowledge) {
    TestMachine m;
    ic_set_line(m.soc(), 4, 1);
    m.wr(IC_IRQ + 0x04, 0xFFFFFFFF);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 1u << 4);
    ic_set_line(m.soc(), 4, 0);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 0u);
}

TEST(IntcPolarity, ActiveLowLinesAndTheLatchOnAPolarityWrite) {
    TestMachine m;
    // Line 7 becomes active low while its source drives 0: it is active at
    // once and its edge latch is set.
    m.wr(IC_MODE + 0x00, ~(1u << 7));
    EXPECT_EQ(m.soc()->ic.level, 1u << 7);
    EXPECT_EQ(m.soc()->ic.edge_latch, 1u << 7);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 1u << 7);
    // Driving the active-low line high makes it inactive, and in level mode its pending bit drops.
    ic_set_line(m.soc(), 7, 1);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 0u);
    // In edge mode the latch from the polarity change pends.
    m.wr(IC_MODE + 0x04, 1u << 7);
    EXPECT_EQ(m.rd(IC_IRQ + 0x04), 1u << 7);
    EXPECT_EQ(m.rd(IC_MODE + 0x04), 1u << 7);
    EXPECT_EQ(m.rd(IC_MODE + 0x08), 0u);
}

TEST(IntcRegs, EnableSetAndClearAndByteReplication) {
    TestMachine m;
    m.wr(IC_IRQ + 0x08, 0x0000F00F);
    m.wr(IC_IRQ + 0x0C, 0x00000003);
    // 0xF00F set, then bits 0-1 cleared, leaves 0xF00C.
    EXPECT_EQ(m.rd(IC_IRQ + 0x08), 0x0000F00Cu);
    EXPECT_EQ(m.rd(IC_IRQ + 0x0C), 0x0000F00Cu);
    EXPECT_EQ(m.rd(IC_FIQ + 0x08), 0u);
    // A byte store reaches the register replicated into all four lanes.
    soc_write8(m.soc(), IC_FIQ + 0x08, 0x01);
    EXPECT_EQ(m.soc()->ic.fiq_enable, 0x01010101u);
    // Limits keep four bits; priorities three.
    m.wr(IC_IRQ + 0x2C, 0x1234);
    EXPECT_EQ(m.rd(IC_IRQ + 0x2C), 4u);
    m.wr(IC_PRIO + 4 * 31, 0xFF);
    EXPECT_EQ(m.rd(IC_PRIO + 4 * 31), 7u);
    EXPECT_EQ(m.soc()->ic.priority[31], 7);
    // Bits 10-15 are not decoded.
    EXPECT_EQ(m.rd(IC_PRIO + 0xFC00 + 4 * 31), 7u);
    // Every access above was decoded, so no unknown-access line was logged.
    EXPECT_TRUE(m.log.text.empty()) << m.log.text;
}

// 0x80 is past the 32 priority words, 0x10 is a hole in the IRQ block, and 0x24 and 0x00 are
// read-only; each access logs a line with its address (and the value for writes) and changes
// nothing.
TEST(IntcRegs, UndecodedOffsetsAreUnknownAccesses) {
    TestMachine m;
    m.wr(IC_PRIO + 0x80, 3);
    EXPECT_EQ(m.rd(IC_PRIO + 0x84), 0u);
    EXPECT_EQ(m.rd(IC_IRQ + 0x10), 0u);
    m.wr(IC_IRQ + 0x24, 1);
    m.wr(IC_IRQ + 0x00, 1);
    EXPECT_NE(m.log.text.find("[HW?] write32 DC000380 = 00000003"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] read32  DC000384"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] read32  DC000010"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] write32 DC000024"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] write32 DC000000"), std::string::npos) << m.log.text;
    // The unknown write at PRIO+0x80 reached no line's priority.
    for (u32 line = 0; line < 32; line++)
        EXPECT_EQ(m.soc()->ic.priority[line], 0) << line;
    EXPECT_EQ(m.soc()->ic.irq_enable, 0u);
}

TEST(IntcSetLine, UnchangedRawBitDoesNothing) {
    TestMachine m;
    m.wr(IC_MODE + 0x04, 1u << 2);
    ic_set_line(m.soc(), 2, 1);
    m.wr(IC_IRQ + 0x04, 1u << 2);
    // Setting an already-set line must not re-latch an edge.
    ic_set_line(m.soc(), 2, 1);
    EXPECT_EQ(m.soc()->ic.pending, 0u);
    ic_set_line(m.soc(), 2, 0);
    EXPECT_EQ(m.soc()->ic.raw, 0u);
}

TEST(IntcDeliver, FiqFirstAndMasksRespected) {
    TestMachine m;
    m.wr(IC_IRQ + 0x08, 1u << 6);
    m.wr(IC_FIQ + 0x08, 1u << 1);
    ic_set_line(m.soc(), 6, 1);
    ASSERT_EQ(m.cpu().cpsr, ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F); // reset state
    ic_deliver(m.soc());
    EXPECT_EQ(m.soc()->irq_count, 0u);
    EXPECT_EQ(m.cpu().cpsr & 0x1F, ARM9_MODE_SVC);

    arm9_set_cpsr(&m.cpu(), ARM9_MODE_SVC);
    ic_deliver(m.soc());
    EXPECT_EQ(m.soc()->irq_count, 1u);
    EXPECT_EQ(m.soc()->irq_per_line[6], 1u);
    EXPECT_EQ(m.cpu().cpsr & 0x1F, ARM9_MODE_IRQ);
    EXPECT_EQ(m.cpu().r[15], 0x18u);

    // With an FIQ due and unmasked, the FIQ goes first and no IRQ is counted.
    ic_set_line(m.soc(), 1, 1);
    arm9_set_cpsr(&m.cpu(), ARM9_MODE_SVC);
    ic_deliver(m.soc());
    EXPECT_EQ(m.soc()->irq_count, 1u);
    EXPECT_EQ(m.cpu().cpsr & 0x1F, ARM9_MODE_FIQ);
    EXPECT_EQ(m.cpu().r[15], 0x1Cu);
    // A masked FIQ lets the IRQ through.
    arm9_set_cpsr(&m.cpu(), ARM9_MODE_SVC | ARM9_CPSR_F);
    ic_deliver(m.soc());
    EXPECT_EQ(m.cpu().cpsr & 0x1F, ARM9_MODE_IRQ);
    EXPECT_EQ(m.soc()->irq_count, 2u);
    EXPECT_EQ(m.soc()->irq_per_line[6], 2u);
    // Delivery changes nothing in the controller.
    EXPECT_EQ(m.soc()->ic.irq_output, 1u);
    EXPECT_EQ(m.soc()->ic.fiq_output, 1u);
    EXPECT_EQ(m.soc()->ic.pending, (1u << 6) | (1u << 1));
}

} // namespace
