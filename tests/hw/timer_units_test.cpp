// Timer units: counting modes, compares, status and mask, the two lines and
// the conversion of CPU cycles into timer ticks.
#include "hw_support.h"

#include "hw/clock.h"
#include "hw/timer.h"

namespace {

constexpr u32 T0 = 0x90010000;
constexpr u32 T1 = 0x900C0000;
constexpr u32 SC = 0x900A0000;

enum : u32 {
    CH0_COUNT = 0x00,
    CH0_DIV = 0x04,
    CH0_CTL = 0x08,
    CH1_COUNT = 0x0C,
    CH1_DIV = 0x10,
    CH1_CTL = 0x14,
    CMP0 = 0x18
};

bool line_up(const TestMachine &m, u32 line) { return (m.soc()->ic.raw >> line) & 1; }

TEST(TimerReset, AllChannelsStoppedCountingDown) {
    TestMachine m;
    for (const TimerBlock &t : m.soc()->timers) {
        EXPECT_EQ(t.ch[0].control, 0x10);
        EXPECT_EQ(t.ch[1].control, 0x10);
        EXPECT_EQ(t.ch[0].counter, 0);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.mask, 0);
    }
}

// Counter after each of a run of single ticks, for one channel setup.
struct StepCase {
    const char *name;
    u16 start;
    u16 divider;
    u16 control;
    u16 compare0;
    std::vector<u16> counters; // after tick 1, 2, ...
};

const std::vector<StepCase> kSteps = {
    {"free running up", 0xFFFD, 0, 7 | TIMER_CTL_UP, 0, {0xFFFE, 0xFFFF, 0, 1}},
    {"free running down", 1, 0, 7, 0, {0, 0xFFFF, 0xFFFE}},
    {"mode 0 down stops at 0", 2, 0, 0, 0, {1, 0, 0, 0}},
    {"mode 0 up stops only at 0", 0xFFFE, 0, TIMER_CTL_UP, 0, {0xFFFF, 0, 0}},
    {"mode 1 up reloads after compare", 0, 0, 1 | TIMER_CTL_UP, 3, {1, 2, 3, 0, 1, 2, 3, 0}},
    {"mode 1 down reloads after compare", 5, 0, 1, 3, {4, 3, 5, 4, 3, 5}},
    {"divider 2 steps every third tick", 10, 2, 7 | TIMER_CTL_UP, 0, {10, 10, 11, 11, 11, 12}},
};

TEST(TimerAdvance, StepTable) {
    for (const StepCase &c : kSteps) {
        SCOPED_TRACE(c.name);
        TestMachine m;
        // Compare 0 and the start count are written before the control word that starts the
        // channel. Writing the count also sets the reload value, and that is the value mode 1
        // returns to after passing the compare.
        m.wr(T0 + CMP0, c.compare0);
        m.wr(T0 + CH0_COUNT, c.start);
        m.wr(T0 + CH0_DIV, c.divider);
        m.wr(T0 + CH0_CTL, c.control);
        // Each call advances exactly one tick, so entry i of the table is the counter after i + 1
        // ticks.
        for (size_t i = 0; i < c.counters.size(); i++) {
            timer_advance(m.soc(), 0, 1);
            EXPECT_EQ(m.soc()->timers[0].ch[0].counter, c.counters[i]) << "tick " << i + 1;
        }
    }
}

// Divider 0xFFFF means 65,536 ticks per step. After 65,535 ticks the accumulator holds 65,535 and
// the counter has not moved. After 65,536 more ticks (131,071 in all) the counter has stepped once
// and the accumulator is full again. Channel 1, with divider 0, steps on every tick instead.
TEST(TimerAdvance, DividerExtremes) {
    TestMachine m;
    m.wr(T0 + CH0_DIV, 0xFFFF);
    m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP);
    m.wr(T0 + CH1_DIV, 0);
    m.wr(T0 + CH1_CTL, 7 | TIMER_CTL_UP);
    timer_advance(m.soc(), 0, 65535);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 0);
    EXPECT_EQ(m.soc()->timers[0].ch[0].prescale, 65535);
    EXPECT_EQ(m.soc()->timers[0].ch[1].counter, 65535);
    timer_advance(m.soc(), 0, 65536);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 1);
    EXPECT_EQ(m.soc()->timers[0].ch[0].prescale, 65535);
    EXPECT_EQ(m.soc()->timers[0].ch[1].counter, 65535); // 131,071 steps, modulo 65,536
}

TEST(TimerCompare, StatusSetEachTimeTheCounterReachesTheCompare) {
    TestMachine m;
    m.wr(T0 + CMP0, 3);
    for (u32 i = 1; i < 6; i++)
        m.wr(T0 + CMP0 + 4 * i, 0x1234);
    m.wr(T0 + CH0_COUNT, 0);
    m.wr(T0 + CH0_CTL, 1 | TIMER_CTL_UP);
    m.wr(SC + 0x34, 1);
    timer_advance(m.soc(), 0, 2);
    EXPECT_EQ(m.soc()->timers[0].status, 0);
    EXPECT_FALSE(line_up(m, 5));
    timer_advance(m.soc(), 0, 1);
    EXPECT_EQ(m.soc()->timers[0].status, 1);
    EXPECT_TRUE(line_up(m, 5));
    // Writing 1 to unit 0's status clears bit 0, and the line drops at once. The next three ticks
    // reload to 0 and count to 2, and the fourth matches again.
    m.wr(SC + 0x2C, 1);
    EXPECT_FALSE(line_up(m, 5));
    timer_advance(m.soc(), 0, 3); // 0, 1, 2
    EXPECT_EQ(m.soc()->timers[0].status, 0);
    timer_advance(m.soc(), 0, 1); // 3 again
    EXPECT_EQ(m.soc()->timers[0].status, 1);
}

// All six compares are 5, so the status value shows which channel checked which compare. 0x3D is
// bits 0 and 2 to 5 without bit 1, and 0x3F is all six.
TEST(TimerCompare, ChannelOneOwnsTheCompareItsModeNames) {
    TestMachine m;
    for (u32 i = 0; i < 6; i++)
        m.wr(T0 + CMP0 + 4 * i, 5);
    // Channel 1 in mode 2 owns compare 1, even while stopped: channel 0
    // passing 5 sets every status bit but 1.
    m.wr(T0 + CH1_CTL, 2 | TIMER_CTL_UP | TIMER_CTL_STOP);
    m.wr(T0 + CH0_COUNT, 0);
    m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP);
    timer_advance(m.soc(), 0, 5);
    EXPECT_EQ(m.soc()->timers[0].status, 0x3D);
    m.wr(SC + 0x2C, 0xFF);
    m.wr(T0 + CH0_COUNT, 0);
    m.wr(T0 + CH1_COUNT, 0);
    m.wr(T0 + CH1_CTL, 2 | TIMER_CTL_UP);
    timer_advance(m.soc(), 0, 4);
    EXPECT_EQ(m.soc()->timers[0].status, 0);
    timer_advance(m.soc(), 0, 1);
    // Both counters are 5: channel 0 sets every bit but 1, channel 1 sets bit 1.
    EXPECT_EQ(m.soc()->timers[0].status, 0x3F);
    m.wr(SC + 0x2C, 0xFF);
    // Channel 0 alone passing 5 again never sets bit 1.
    m.wr(T0 + CH1_CTL, 2 | TIMER_CTL_UP | TIMER_CTL_STOP);
    m.wr(T0 + CH0_COUNT, 4);
    timer_advance(m.soc(), 0, 1);
    EXPECT_EQ(m.soc()->timers[0].status, 0x3D);
    // Channel 1 in mode 7 checks nothing; channel 0 then checks all six.
    m.wr(SC + 0x2C, 0xFF);
    // In mode 7 channel 1 gives up compare 1, so channel 0 alone sets 0x3F. Channel 1's counter
    // reaching 5 shows it still counted.
    m.wr(T0 + CH1_CTL, 7 | TIMER_CTL_UP);
    m.wr(T0 + CH1_COUNT, 4);
    m.wr(T0 + CH0_COUNT, 4);
    timer_advance(m.soc(), 0, 1);
    EXPECT_EQ(m.soc()->timers[0].status, 0x3F);
    EXPECT_EQ(m.soc()->timers[0].ch[1].counter, 5);
}

// Mode 0 counts down and holds at 0, and divider 3 gives one step every four ticks. Only compare 2
// is 0, so status 4 is bit 2. With the counter held at 0 the match repeats once per four-tick
// period: three ticks after the clear show nothing, and the fourth sets bit 2 again.
TEST(TimerCompare, StoppedAtZeroMatchesOncePerPeriod) {
    TestMachine m;
    m.wr(T0 + CMP0 + 8, 0);  // compare 2 = 0
    m.wr(T0 + CMP0, 0x1234); // the others far away
    m.wr(T0 + CMP0 + 4, 0x1234);
    m.wr(T0 + CMP0 + 12, 0x1234);
    m.wr(T0 + CMP0 + 16, 0x1234);
    m.wr(T0 + CMP0 + 20, 0x1234);
    m.wr(T0 + CH0_COUNT, 1);
    m.wr(T0 + CH0_DIV, 3);
    m.wr(T0 + CH0_CTL, 0);
    timer_advance(m.soc(), 0, 4);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 0);
    EXPECT_EQ(m.soc()->timers[0].status, 4);
    m.wr(SC + 0x2C, 4);
    timer_advance(m.soc(), 0, 3);
    EXPECT_EQ(m.soc()->timers[0].status, 0);
    timer_advance(m.soc(), 0, 1);
    EXPECT_EQ(m.soc()->timers[0].status, 4);
}

// Six ticks at divider 3 give one step (four ticks) with 2 left in the accumulator. While the
// channel is stopped both values stay put. After resuming, two more ticks fill the accumulator to
// 4, step the counter and leave 0.
TEST(TimerControl, StoppedChannelKeepsCounterAndAccumulator) {
    TestMachine m;
    m.wr(T0 + CH0_COUNT, 100);
    m.wr(T0 + CH0_DIV, 3);
    m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP);
    timer_advance(m.soc(), 0, 6);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 101);
    EXPECT_EQ(m.soc()->timers[0].ch[0].prescale, 2);
    m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP | TIMER_CTL_STOP);
    timer_advance(m.soc(), 0, 1000);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 101);
    EXPECT_EQ(m.soc()->timers[0].ch[0].prescale, 2);
    m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP);
    timer_advance(m.soc(), 0, 2);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 102);
    EXPECT_EQ(m.soc()->timers[0].ch[0].prescale, 0);
}

TEST(TimerStatus, MaskAndWriteOneToClearDriveLinesFiveAndSix) {
    TestMachine m;
    for (u32 unit = 0; unit < 2; unit++) {
        SCOPED_TRACE(unit);
        u32 st = SC + 0x2C + 4 * unit, mask = SC + 0x34 + 4 * unit, line = 5 + unit;
        m.soc()->timers[unit].status = 0x24; // bits 2 and 5 as if compares matched
        m.wr(mask, 0xFF);
        // The mask keeps only six bits, so 0xFF reads back as 0x3F.
        EXPECT_EQ(m.rd(mask), 0x3Fu);
        EXPECT_TRUE(line_up(m, line));
        EXPECT_EQ(m.rd(st), 0x24u);
        // Writing a one clears that status bit, so 0x04 removes bit 2 and leaves bit 5. The line
        // stays up while status & mask is nonzero: mask 0x1F hides bit 5, and 0x20 shows it again.
        m.wr(st, 0x04);
        EXPECT_EQ(m.rd(st), 0x20u);
        EXPECT_TRUE(line_up(m, line));
        m.wr(mask, 0x1F);
        EXPECT_FALSE(line_up(m, line));
        m.wr(mask, 0x20);
        EXPECT_TRUE(line_up(m, line));
        m.wr(mask, 0);
        EXPECT_FALSE(line_up(m, line));
        EXPECT_EQ(m.rd(st), 0x20u);
        // The upper bits of the word are ignored, and bit 5 is cleared.
        m.wr(st, 0xFFFFFF20);
        EXPECT_EQ(m.rd(st), 0u);
    }
    // Only unit 1's status writes count as acknowledges.
    EXPECT_EQ(m.soc()->timer_acks, 2u);
}

// Only six address bits are decoded, so T1 + 0x40 and T1 + 0xFFC0 reach the same registers as T1.
// Values are cut to each field's width: the 16-bit counter, five control bits and the 16-bit
// divider.
TEST(TimerRegs, UnitBlocksDecodeSixAddressBits) {
    TestMachine m;
    m.wr(T1 + CH0_COUNT, 0xABCD1234);
    EXPECT_EQ(m.soc()->timers[1].ch[0].counter, 0x1234);
    EXPECT_EQ(m.soc()->timers[1].ch[0].reload, 0x1234);
    m.wr(T1 + 0x40 + CH1_CTL, 0xFFFF);
    EXPECT_EQ(m.rd(T1 + CH1_CTL), 0x1Fu);
    m.wr(T1 + CH1_DIV, 0x10005);
    EXPECT_EQ(m.rd(T1 + 0xFFC0 + CH1_DIV), 5u);
    for (u32 i = 0; i < 6; i++)
        m.wr(T1 + CMP0 + 4 * i, 0x100 + i);
    for (u32 i = 0; i < 6; i++)
        EXPECT_EQ(m.soc()->timers[1].compare[i], 0x100 + i);
    // The compare writes to unit 1 leave unit 0's compares untouched.
    EXPECT_EQ(m.soc()->timers[0].compare[0], 0);
    m.wr(T0 + 0x30, 1); // ignored silently
    EXPECT_TRUE(m.log.text.empty()) << m.log.text;
    EXPECT_EQ(m.rd(T0 + 0x30), 0u);
    m.wr(T0 + 0x34, 1);
    // The write to offset 0x30 made no log entry, but the read of 0x30 logs as an unknown access,
    // as does the write to 0x34.
    EXPECT_NE(m.log.text.find("[HW?] read32  90010030"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] write32 90010034"), std::string::npos) << m.log.text;
    // No register write touches accumulators or the lines.
    m.soc()->timers[1].status = 1;
    m.wr(T1 + CMP0, 0);
    EXPECT_FALSE(line_up(m, 6));
}

// Total ticks after many slices equal floor(total cycles x timer_hz / cpu_hz).
TEST(TimerClock, TicksFollowTheTotalCyclesOverManySlices) {
    // Each word is handed to clk_apply to set the CPU and timer rates for one pass.
    const u32 configs[] = {0x141002, 0x141302, 0x000000, 0x1F0705, 0x0A0201};
    for (u32 config : configs) {
        SCOPED_TRACE(config);
        TestMachine m;
        clk_apply(m.soc(), config);
        m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP);
        m.wr(T1 + CH1_CTL, 7 | TIMER_CTL_UP);
        u64 total = 0;
        u32 seed = 12345;
        for (int i = 0; i < 500; i++) {
            seed = seed * 1103515245u + 12345u;
            // The LCG gives slices of 256 to 316 cycles. Uneven slices check that timer_rem
            // carries the fractional tick from one call to the next, so the total never drifts
            // from the exact quotient.
            u64 c = 256 + (seed >> 16) % 61; // a slice plus its overrun
            timer_clock(m.soc(), c);
            total += c;
            u64 expect = total * m.soc()->timer_hz / m.soc()->cpu_hz;
            ASSERT_EQ(m.soc()->timers[0].ch[0].counter, (u16)expect) << "slice " << i;
            ASSERT_EQ(m.soc()->timers[1].ch[1].counter, (u16)expect) << "slice " << i;
            ASSERT_EQ(m.soc()->timer_rem, total * m.soc()->timer_hz % m.soc()->cpu_hz);
        }
    }
}

// At the reset clocks the timer runs at half the CPU rate: 256 cycles give 128 ticks. Then 255
// cycles give 127.5 ticks, leaving the counter at 255 with half a tick held in timer_rem. One more
// cycle completes that tick (256) and clears the remainder.
TEST(TimerClock, HalfTicksCarryOverAndLargeCountsChunk) {
    TestMachine m;
    m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP);
    timer_clock(m.soc(), 256);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 128);
    timer_clock(m.soc(), 255);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 255);
    EXPECT_NE(m.soc()->timer_rem, 0u);
    timer_clock(m.soc(), 1);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 256);
    EXPECT_EQ(m.soc()->timer_rem, 0u);
    // 300,000 ticks in one call: chunks of 65,536, wrapping the counter.
    timer_clock(m.soc(), 600000);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, (u16)(256 + 300000));
    // The third unit is never clocked.
    m.soc()->timers[2].ch[0].control = 7 | TIMER_CTL_UP;
    timer_clock(m.soc(), 1000);
    EXPECT_EQ(m.soc()->timers[2].ch[0].counter, 0);
}

// Clocking skips the counting only while all four channels are stopped:
// any one of them running alone counts its ticks, and the others keep
// their counts.
TEST(TimerClock, AnyOneRunningChannelCounts) {
    struct Case {
        u32 unit, ch;
    };
    const Case cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << " channel " << c.ch);
        TestMachine m;
        m.wr((c.unit ? T1 : T0) + (c.ch ? CH1_CTL : CH0_CTL), 7 | TIMER_CTL_UP);
        timer_clock(m.soc(), 256);
        timer_clock(m.soc(), 255);
        for (u32 u = 0; u < 2; u++)
            for (u32 n = 0; n < 2; n++)
                EXPECT_EQ(m.soc()->timers[u].ch[n].counter, u == c.unit && n == c.ch ? 255 : 0) << u << "." << n;
    }
    // All stopped: nothing counts, the remainder still moves on.
    TestMachine m;
    // Even with no channel counting, the cycles still advance timer_rem.
    timer_clock(m.soc(), 255);
    for (const TimerBlock &t : m.soc()->timers)
        for (const TimerChannel &ch : t.ch)
            EXPECT_EQ(ch.counter, 0);
    EXPECT_NE(m.soc()->timer_rem, 0u);
}

// With divider 0xFFFF each counter step takes 65,536 ticks. So 2^32 ticks make exactly 65,536
// steps, wrapping the counter back to 0 with an empty accumulator and no remainder. The product
// total × timer_hz must be formed without overflowing 64 bits.
TEST(TimerClock, HugeCycleCountsDoNotOverflow) {
    TestMachine m;
    m.wr(T0 + CH0_CTL, 7 | TIMER_CTL_UP);
    m.wr(T0 + CH0_DIV, 0xFFFF);
    // 2^33 cycles at the reset clocks: 2^32 ticks, 65,536 counter steps.
    timer_clock(m.soc(), 1ull << 33);
    EXPECT_EQ(m.soc()->timers[0].ch[0].counter, 0);
    EXPECT_EQ(m.soc()->timers[0].ch[0].prescale, 0);
    EXPECT_EQ(m.soc()->timer_rem, 0u);
}

} // namespace
