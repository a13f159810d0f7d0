// Guest programs on the whole machine: interrupts from the timers, FIQ
// before IRQ, and the soft reset. They need the CPU interpreter.
#include "hw_support.h"

TEST(GuestMachine, TimerInterruptHandlerCounts) {
    TestMachine m(read_guest("hw_irq"));
    m.run(1);
    // 306,304 timer ticks in the frame: compare matches every 1,000 ticks,
    // the first after 900; one raised in the frame's last slice may still
    // wait for the next frame.
    u32 runs = m.ram32(0x10000000);
    EXPECT_GE(runs, 305u);
    EXPECT_LE(runs, 306u);
    EXPECT_EQ(m.ram32(0x10000004), 5u);
    EXPECT_GT(m.ram32(0x10000008), 1000u); // the main loop runs between them
    m.run(1);
    runs = m.ram32(0x10000000);
    EXPECT_GE(runs, 611u);
    EXPECT_LE(runs, 612u);
    EXPECT_EQ(m.soc()->irq_count, runs);
    EXPECT_EQ(m.soc()->irq_per_line[5], runs);
}

TEST(GuestMachine, FiqBeforeIrq) {
    TestMachine m(read_guest("hw_fiq"));
    m.run(1);
    EXPECT_EQ(m.ram32(0x10000000), 2u);
    EXPECT_EQ(m.ram32(0x10000004), 1u); // FIQ first
    EXPECT_EQ(m.ram32(0x10000008), 2u); // then IRQ
}

TEST(GuestMachine, SoftResetFromAStore) {
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    TestMachine m(read_guest("hw_softreset"));
    Soc *s = m.soc();
    LogCapture log;
    soc_host_run_frames(m.h, 1);
    EXPECT_EQ(log.count("[HW] soft reset via 0x900A0008 (RTC[0x88]=CAFEBABE)\n"), 1u);
    EXPECT_EQ(s->sched.soft_resets, 1u);
    EXPECT_EQ(m.ram32(0x10000000), 2u);          // booted twice: PC restarted at 0
    EXPECT_EQ(m.ram32(0x10000008), 0u);          // nothing after the resetting store ran
    EXPECT_EQ(m.ram32(0x10000010), 0u);          // first boot: reset status 0
    EXPECT_EQ(m.ram32(0x10000020), 2u);          // second boot: reset status 2
    EXPECT_EQ(m.ram32(0x10000014), 1000000u);    // clock seconds from VFLASH_RTC
    EXPECT_EQ(m.ram32(0x10000024), 1000000u);    // continues (well under a second ran)
    EXPECT_EQ(m.ram32(0x10000028), 0xCAFEBABEu); // clock RAM kept
    EXPECT_EQ(s->cpu_hz, 36000000u);             // clocks kept
    EXPECT_EQ(s->timer_hz, 18000000u);
    EXPECT_EQ(s->sysctrl.reset_status, 2u);
    EXPECT_EQ(s->frame, 1u);
    // The frame in progress still lasted its length of emulated time: the
    // cycles before the reset plus those after make one frame.
    EXPECT_LT(m.cpu().cycles, 612608u);

    // The next frames run normally, cpu_hz/60 cycles each.
    for (int f = 0; f < 3; f++) {
        u64 c0 = m.cpu().cycles;
        u32 rounds0 = m.ram32(0x1000000C);
        soc_host_run_frames(m.h, 1);
        EXPECT_GE(m.cpu().cycles - c0, 600000u);
        EXPECT_LT(m.cpu().cycles - c0, 600000u + 512);
        EXPECT_GT(m.ram32(0x1000000C), rounds0 + 50000);
    }
    EXPECT_EQ(s->frame, 4u);
}

// The reset sequence rebases every absolute time by the elapsed time.
TEST(GuestMachine, SoftResetRebasesDeadlines) {
    TestMachine m(rom_words({0xE2800001, 0xEAFFFFFD}));
    Soc *s = m.soc();
    m.run(2);
    Arm9Cpu &c = m.cpu();
    u64 cycles = c.cycles;
    u64 now = soc_now_us(s);
    ASSERT_EQ(cycles, 2u * 612608);
    s->ge_busy = 1;
    s->ge_done_us = now + 1000;
    s->snd_timer_period_us = 363;
    s->snd_timer_next_us = now + 363;
    s->cd.sector_tick_us = now + 2000;
    s->cd.timer_a_us = now - 5; // already due: stays armed
    s->cd.timer_b_us = 0;       // not armed: stays 0
    s->clk.alarm = cycles + 1000;
    s->sched.frame_end = cycles + 5000;
    s->sched.slice_start = cycles - 100;
    s->sched.slice_end = cycles + 156;
    s->rtc.base = 5000;
    u32 pc = c.r[15];
    {
        LogCapture log;
        soc_write16(s, 0x900A0008, 0); // any width, any value
        EXPECT_EQ(log.count("[HW] soft reset via 0x900A0008"), 1u);
    }
    EXPECT_EQ(s->sched.reset_pending, 1u);
    EXPECT_EQ(c.r[15], pc); // nothing happens before the instruction boundary
    EXPECT_EQ(c.cycles, cycles);
    {
        LogCapture quiet;
        EXPECT_TRUE(soc_service_soft_reset(s));
    }
    EXPECT_FALSE(soc_service_soft_reset(s));
    EXPECT_EQ(c.r[15], 0u);
    EXPECT_EQ(c.cycles, 0u);
    EXPECT_EQ(s->sysctrl.reset_status, 2u);
    EXPECT_EQ(s->rtc.base, 5000 + (s64)(now / 1000000));
    EXPECT_EQ(s->ge_done_us, 1000u);
    EXPECT_EQ(s->snd_timer_next_us, 363u); // stopped, its deadline rebased
    EXPECT_EQ(s->snd_timer_period_us, 0u);
    EXPECT_EQ(s->cd.sector_tick_us, 2000u);
    EXPECT_EQ(s->cd.timer_a_us, 1u);
    EXPECT_EQ(s->cd.timer_b_us, 0u);
    EXPECT_EQ(s->clk.alarm, 1000u);
    EXPECT_EQ(s->sched.frame_end, 5000u);
    EXPECT_EQ(s->sched.slice_start, 0u);
    EXPECT_EQ(s->sched.slice_end, 156u);
}

TEST(GuestMachine, BusWidthsFromLoadsAndStores) {
    TestMachine m(read_guest("hw_bus"));
    LogCapture log;
    soc_host_run_frames(m.h, 1);
    ASSERT_EQ(m.ram32(0x10000040), 1u);
    const u32 expect[] = {0x5A5A5A5A, 0x12341234, 0x89AB, 0xCD, 0x89ABCDEF, 0x99223344, 0xFFFFAABB, 0xAA, 0};
    for (u32 i = 0; i < sizeof expect / 4; i++)
        EXPECT_EQ(m.ram32(0x10000000 + 4 * i), expect[i]) << i;
    EXPECT_EQ(log.count("[HW?] read32  8FFF0000        PC="), 1u);
}

TEST(GuestMachine, MmuThroughCp15) {
    TestMachine m(read_guest("hw_mmu"));
    LogCapture log;
    soc_host_run_frames(m.h, 1);
    ASSERT_EQ(m.ram32(0x10000010), 1u);
    EXPECT_EQ(m.ram32(0x10000000), 0x600D0001u);
    EXPECT_EQ(m.ram32(0x10000004), 0x600D0005u);
    EXPECT_EQ(m.ram32(0x10000008), 0x600D0001u);
    EXPECT_EQ(m.ram32(0x1000000C), 0u);
    EXPECT_EQ(log.count("[HW] translation fault VA=50000000"), 1u);
    Soc *s = m.soc();
    EXPECT_EQ(s->mark_ttb, 0x1000C000u);
    EXPECT_EQ(s->pt_marks[4], 0);  // the old table's page
    EXPECT_NE(s->pt_marks[12], 0); // the new one
}
