// Guest programs driving the interrupt controller through the timers and the
// clock unit on the whole machine, run by the CPU interpreter.
#include "hw_support.h"

namespace {

// Compare matches of a channel in mode 1 counting up from 0 with divider 9
// and compare `cmp` after `ticks` timer ticks: the first after 10 x cmp
// ticks, then one every 10 x (cmp + 1).
u64 matches(u64 ticks, u64 cmp) {
    u64 first = 10 * cmp, period = 10 * (cmp + 1);
    return ticks < first ? 0 : (ticks - first) / period + 1;
}

TEST(IntcGuest, TwoTimersAtTwoPrioritiesCountInRam) {
    std::vector<u8> rom = read_guest("irq_timers");
    ASSERT_FALSE(rom.empty());
    TestMachine m(rom);
    m.run(10);
    Soc *s = m.soc();
    u64 ticks = m.cpu().cycles * s->timer_hz / s->cpu_hz;
    u32 n5 = m.ram32(0x10000014), n6 = m.ram32(0x10000018);
    // The units start a few instructions into the first slice, and a match in
    // the last slice may wait for the next frame: one count either way.
    EXPECT_NEAR((double)n5, (double)matches(ticks, 99), 1.0);
    EXPECT_NEAR((double)n6, (double)matches(ticks, 249), 1.0);
    EXPECT_GT(n5, 3000u);
    EXPECT_GT(n6, 1200u);
    EXPECT_EQ(m.ram32(0x10000024), 0u);     // every acknowledge found its line
    EXPECT_EQ(m.ram32(0x10000028), 4u);     // the limit rose to the served priority
    EXPECT_GT(m.ram32(0x10000020), 10000u); // the main loop runs in between
    EXPECT_NEAR((double)s->irq_per_line[5], (double)n5, 1.0);
    EXPECT_NEAR((double)s->irq_per_line[6], (double)n6, 1.0);
    EXPECT_EQ(s->irq_count, (u64)s->irq_per_line[5] + s->irq_per_line[6]);
    // Each handler acknowledges once (the last may not have reached it yet).
    EXPECT_NEAR((double)s->ic_ack_reads, (double)s->irq_count, 1.0);
    // Unit 1's status writes are the acknowledges the statistics count.
    EXPECT_NEAR((double)s->timer_acks, (double)n6, 1.0);
    EXPECT_EQ(s->ic.irq_limit, 8);
}

TEST(IntcGuest, FiqFirstAndFiqInsideAnIrqHandler) {
    std::vector<u8> rom = read_guest("irq_fiq_nest");
    ASSERT_FALSE(rom.empty());
    TestMachine m(rom);
    m.run(1);
    const u32 expect[] = {0xF1, 0x11, 0xF1, 0x12, 0xAA};
    ASSERT_EQ(m.ram32(0x10000100), 5u);
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(m.ram32(0x10000104 + 4 * i), expect[i]) << i;
    EXPECT_EQ(m.ram32(0x10000080), 5u);
    Soc *s = m.soc();
    EXPECT_EQ(s->irq_count, 1u);
    EXPECT_EQ(s->irq_per_line[5], 1u);
    EXPECT_EQ(s->ic.raw & ((1u << 5) | (1u << 15)), 0u);
    EXPECT_EQ(s->ic.irq_output, 0u);
    EXPECT_EQ(s->ic.fiq_output, 0u);
}

} // namespace

namespace {

// Over whole frames the timers see floor(total cycles x timer_hz / cpu_hz)
// ticks, whatever the slices' lengths, after a clock change by the guest.
TEST(TimerGuest, TicksFollowTotalCyclesAcrossFrames) {
    std::vector<u8> rom = read_guest("irq_timer_ticks");
    ASSERT_FALSE(rom.empty());
    TestMachine m(rom);
    Soc *s = m.soc();
    u64 last = 0;
    for (int f = 1; f <= 3; f++) {
        m.run(1);
        // The first frame's length was set by the clocks it started with.
        EXPECT_GE(m.cpu().cycles - last, f == 1 ? 612500u : 1250000u);
        last = m.cpu().cycles;
        ASSERT_EQ(s->cpu_hz, 75000000u);
        ASSERT_EQ(s->timer_hz, 12500000u);
        u64 ticks = m.cpu().cycles * s->timer_hz / s->cpu_hz;
        EXPECT_EQ(s->timers[0].ch[0].counter, (u16)ticks) << f;
        EXPECT_EQ(s->timers[0].ch[1].counter, (u16)(ticks / 100)) << f;
        EXPECT_EQ(s->timer_rem, m.cpu().cycles * s->timer_hz % s->cpu_hz);
    }
}

} // namespace
