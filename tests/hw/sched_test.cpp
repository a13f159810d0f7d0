// Frame loop: slice accounting, the idle skip, per-slice clocking and the
// timed events. Most of these hold whatever the CPU executes, since they
// depend only on the cycle counter and the scheduler's bookkeeping.
#include "hw_support.h"

#include "cd/cd_image.h"
#include "hw/dbg.h"

namespace {

constexpr u64 kFrameCycles = 612608; // 2,393 slices of 256 cycles at 36.75 MHz

// add r0, r0, #1 ; b .-4  (4 cycles a round, which divides 256)
std::vector<u8> loop_rom() { return rom_words({0xE2800001, 0xEAFFFFFD}); }

// A busy-wait pattern at 0x100 and "b ." everywhere else (the vectors too).
std::vector<u8> idle_rom(bool first_pattern) {
    std::vector<u8> rom(0x1000, 0);
    auto put = [&](u32 at, u32 w) { std::memcpy(rom.data() + at, &w, 4); };
    for (u32 at = 0; at < 0x1000; at += 4)
        put(at, 0xEAFFFFFE); // "b ." everywhere else
    const u32 p1[15] = {0xE3A03000, 0xE5CD3007, 0xE3A03000, 0xE58D3000, 0xE59D3000, 0xE35300FE, 0x9A000000, 0xEAFFFFF7,
                        0xE5DD3007, 0xE2833001, 0xE5CD3007, 0xE59D3000, 0xE2833001, 0xE58D3000, 0xEAFFFFF4};
    const u32 p2[5] = {0xE3A03000, 0xE2833001, 0xE35300FE, 0x9AFFFFFC, 0xEAFFFFFA};
    if (first_pattern)
        for (u32 i = 0; i < 15; i++)
            put(0x100 + 4 * i, p1[i]);
    else
        for (u32 i = 0; i < 5; i++)
            put(0x100 + 4 * i, p2[i]);
    return rom;
}

struct SinkCount {
    u64 samples = 0;
    u32 calls = 0;
    u32 max_count = 0;
    static void fn(void *user, const s16 *, u32 count) {
        SinkCount *c = (SinkCount *)user;
        c->samples += count;
        c->calls++;
        if (count > c->max_count)
            c->max_count = count;
    }
};

} // namespace

TEST(Frames, WholeSlicesPerFrame) {
    TestMachine m(loop_rom());
    m.run(1);
    EXPECT_EQ(m.cpu().cycles, kFrameCycles);
    EXPECT_EQ(m.soc()->frame, 1u);
    m.run(2);
    EXPECT_EQ(m.cpu().cycles, 3 * kFrameCycles);
    EXPECT_EQ(m.soc()->ve.frame_count, 3u);
    EXPECT_EQ(m.cpu().r[0], 3 * kFrameCycles / 4);
}

// Timer ticks follow the cycles exactly, the fraction of a tick carried over.
TEST(Frames, TimerTicksFollowCycles) {
    struct Row {
        u32 config;
        u32 frames;
    };
    const Row rows[] = {{0x141002, 1}, {0x141202, 3}, {0x141302, 2}, {0x000001, 2}};
    for (const Row &row : rows) {
        TestMachine m(loop_rom());
        Soc *s = m.soc();
        {
            LogCapture quiet;
            clk_apply(s, row.config);
        }
        soc_write32(s, 0x90010004, 0);    // divider 0: one step per tick
        soc_write32(s, 0x90010000, 0);    // counter 0
        soc_write32(s, 0x90010008, 0x0F); // mode 7 (free running), counting up
        m.run(row.frames);
        u64 cycles = m.cpu().cycles;
        unsigned __int128 exact = (unsigned __int128)cycles * s->timer_hz;
        u64 ticks = (u64)(exact / s->cpu_hz);
        EXPECT_EQ(s->timers[0].ch[0].counter, (u16)ticks) << std::hex << row.config;
        EXPECT_EQ(s->timer_rem, (u64)(exact % s->cpu_hz)) << std::hex << row.config;
        EXPECT_EQ(cycles, row.frames * (((u64)s->cpu_hz / 60 + 255) / 256 * 256));
    }
}

TEST(Frames, IdleSkip) {
    struct Row {
        const char *what;
        bool first_pattern;
        u32 pc;
        u32 cpsr;
        int interrupt;      // 0 none, 1 IRQ line up, 2 FIQ line up
        const char *noidle; // VFLASH_NOIDLE
        bool breakpoint;
        bool skip;
    };
    const Row rows[] = {
        {"pattern 2, first word", false, 0x100, 0xD3, 0, nullptr, false, true},
        {"pattern 2, middle", false, 0x10C, 0xD3, 0, nullptr, false, true},
        {"pattern 1, middle", true, 0x11C, 0xD3, 0, nullptr, false, true},
        {"pattern 1, last word", true, 0x138, 0xD3, 0, nullptr, false, true},
        {"outside the pattern", false, 0x114, 0xD3, 0, nullptr, false, false},
        {"Thumb state", false, 0x104, 0xF3, 0, nullptr, false, false},
        {"IRQ up, masked", false, 0x104, 0xD3, 1, nullptr, false, true},
        {"IRQ up, unmasked", false, 0x104, 0x53, 1, nullptr, false, false},
        {"FIQ up, masked", false, 0x104, 0xD3, 2, nullptr, false, true},
        {"FIQ up, unmasked", false, 0x104, 0x93, 2, nullptr, false, false},
        {"VFLASH_NOIDLE", false, 0x104, 0xD3, 0, "1", false, false},
        {"stepwise (breakpoint set)", false, 0x104, 0xD3, 0, nullptr, true, false},
    };
    for (const Row &row : rows) {
        ScopedEnv env("VFLASH_NOIDLE", row.noidle);
        TestMachine m(idle_rom(row.first_pattern));
        Soc *s = m.soc();
        Arm9Cpu &c = m.cpu();
        c.r[15] = row.pc;
        c.cpsr = row.cpsr;
        if (row.interrupt) {
            s->ic.irq_enable = row.interrupt == 1 ? 1u << 5 : 0;
            s->ic.fiq_enable = row.interrupt == 2 ? 1u << 5 : 0;
            ic_set_line(s, 5, 1);
        }
        if (row.breakpoint)
            dbg_add_breakpoint(s, 0x800);
        m.run(1);
        if (row.skip) {
            EXPECT_EQ(s->idle_slices, 2393u) << row.what;
            EXPECT_EQ(c.r[15], row.pc) << row.what;
            EXPECT_EQ(c.cycles, kFrameCycles) << row.what;
        } else {
            EXPECT_EQ(s->idle_slices, 0u) << row.what;
        }
    }
}

// Whichever word of a pattern the PC stands on, the slice is skipped; one
// word later, past the pattern's end, it is not.
TEST(Frames, IdleSkipFromEveryWordOfAPattern) {
    for (bool first : {true, false}) {
        const u32 n = first ? 15 : 5;
        for (u32 i = 0; i <= n; i++) {
            TestMachine m(idle_rom(first));
            m.cpu().r[15] = 0x100 + 4 * i;
            m.cpu().cpsr = 0xD3;
            m.run(1);
            EXPECT_EQ(m.soc()->idle_slices, i < n ? 2393u : 0u)
                << (first ? "pattern 1, word " : "pattern 2, word ") << i;
        }
    }
}

TEST(Frames, IdleStatistics) {
    TestMachine m(idle_rom(false));
    m.cpu().r[15] = 0x104;
    m.cpu().cpsr = 0xD3;
    LogCapture log;
    soc_host_run_frames(m.h, 60);
    EXPECT_EQ(log.count("[HW]   idle: 100% of slices skipped\n"), 1u);
    EXPECT_EQ(log.count("[HW] frame 60 PC=00000104 CPSR=000000D3 irqs=0"), 1u);
    EXPECT_EQ(log.count("[HW]   timer0: v="), 1u);
    EXPECT_EQ(m.soc()->idle_slices, 0u); // cleared by the report
}

// 36.75 MHz and 44,100 Hz: 1,000 slices give 307 stereo frames, 60 frames
// of 612,608 cycles give 44,107, in batches of at most 256.
TEST(Frames, AudioAccumulator) {
    TestMachine m(loop_rom());
    Soc *s = m.soc();
    SinkCount sink;
    soc_set_sample_sink(s, &sink, SinkCount::fn);
    for (int i = 0; i < 1000; i++)
        soc_clock_peripherals(s, 256);
    EXPECT_EQ(sink.samples, 2u * 307);
    sink = SinkCount();
    s->audio_acc = 0;
    m.run(60);
    EXPECT_EQ(sink.samples, 2u * 44107);
    EXPECT_LE(sink.max_count, 512u);
}

TEST(Frames, GraphicsDoneAndSoundTimerEvents) {
    TestMachine m(loop_rom());
    Soc *s = m.soc();
    s->ge_busy = 1;
    s->ge_done_us = 5000; // inside the first frame (16.67 ms)
    s->lcd.regs[5] = 0x1234;
    s->snd_timer_period_us = 363;
    s->snd_timer_next_us = 363;
    m.run(1);
    EXPECT_EQ(s->ge_busy, 0u);
    EXPECT_EQ(s->lcd.regs[5], 0xFD08u);
    EXPECT_TRUE(s->ic.raw >> IC_LINE_LCD & 1);
    EXPECT_EQ(s->snd.regs[0x1004 / 4] & 2, 2u);
    EXPECT_TRUE(s->ic.raw >> IC_LINE_SOUND & 1);
    // The deadline moved on by whole periods from the slice that fired last.
    EXPECT_GT(s->snd_timer_next_us, soc_now_us(s));
    EXPECT_LE(s->snd_timer_next_us, soc_now_us(s) + 363);
}

TEST(Frames, VblankLine) {
    TestMachine m(loop_rom());
    Soc *s = m.soc();
    m.run(1);
    EXPECT_EQ(s->ve.win0[VE_STATUS] & 2, 2u);
    EXPECT_FALSE(s->ic.raw >> IC_LINE_VBLANK & 1); // masked
    s->ve.win0[VE_IRQ_MASK] = 2;
    m.run(1);
    EXPECT_TRUE(s->ic.raw >> IC_LINE_VBLANK & 1);
}

TEST(Frames, PadStatusPacket) {
    struct Row {
        u32 input;
        u8 bytes[6];
    };
    const Row rows[] = {
        {0, {0x01, 0, 0, 0, 0, 0}},
        {1u << 0, {0xF1, 0x07, 0, 0, 0, 0}},              // Up
        {1u << 1, {0x11, 0x08, 0, 0, 0, 0}},              // Down
        {1u << 10, {0x01, 0x00, 0x40, 0x00, 0x00, 0x00}}, // L -> status bit 0
        {1u << 6, {0x01, 0x00, 0x00, 0x00, 0x10, 0x00}},  // Green -> status bit 14
    };
    TestMachine m(loop_rom());
    for (const Row &row : rows) {
        soc_set_input(m.soc(), row.input);
        u8 pkt[6];
        soc_pad_status_packet(m.soc(), pkt);
        EXPECT_EQ(std::vector<u8>(pkt, pkt + 6), std::vector<u8>(row.bytes, row.bytes + 6)) << row.input;
    }
}

TEST(Frames, FastBootNeedsAnOpenDisc) {
    TestMachine m(loop_rom());
    EXPECT_FALSE(soc_fastboot_active(m.soc()));
    m.h->disc->is_open = 1;
    EXPECT_TRUE(soc_fastboot_active(m.soc()));
    m.soc()->lists_started = 16;
    EXPECT_FALSE(soc_fastboot_active(m.soc()));
    m.soc()->lists_started = 15;
    m.soc()->frame = 1800;
    EXPECT_FALSE(soc_fastboot_active(m.soc()));
    m.h->disc->is_open = 0;
}

// Cycles to microseconds never overflows: the split form equals the exact
// quotient for every counter value.
TEST(Time, CyclesToMicroseconds) {
    const u64 cycles[] = {0, 1, 36749999, 36750000, 612608, 1ull << 44, 1ull << 45, 0x7FFFFFFFFFFFFFFFull, ~0ull};
    const u32 hz[] = {36750000, 150000000, 1, 7, 0xFFFFFFFF};
    for (u64 c : cycles)
        for (u32 h : hz) {
            unsigned __int128 exact = (unsigned __int128)c * 1000000 / h;
            if (exact > ~0ull)
                continue;
            EXPECT_EQ(soc_cycles_to_us(c, h), (u64)exact) << c << " / " << h;
        }
    EXPECT_EQ(soc_cycles_to_us(~0ull, 36750000), (u64)((unsigned __int128)~0ull * 1000000 / 36750000));
}

TEST(Debugger, BreakpointSlots) {
    TestMachine m(loop_rom());
    Soc *s = m.soc();
    LogCapture log;
    for (u32 i = 1; i <= 17; i++)
        dbg_add_breakpoint(s, i * 4);
    dbg_add_breakpoint(s, 8); // already there
    EXPECT_EQ(s->bp_count, 16);
    EXPECT_EQ(log.err, "[DBG] No free breakpoint slots\n");
    dbg_remove_breakpoint(s, 8);
    dbg_remove_breakpoint(s, 0);
    u32 list[20];
    ASSERT_EQ(dbg_list_breakpoints(s, list, 20), 15u);
    EXPECT_EQ(list[0], 4u);
    EXPECT_EQ(list[1], 12u);
    EXPECT_EQ(dbg_list_breakpoints(s, list, 3), 3u);
    dbg_add_breakpoint(s, 0x100);
    EXPECT_EQ(s->bp[1], 0x100u); // the freed slot
    dbg_clear_breakpoints(s);
    EXPECT_EQ(s->bp_count, 0);
}

// With the interpreter: a breakpoint stops the frame before the instruction;
// the next frame steps over it first.
TEST(Debugger, BreakpointStopsFrame) {
    TestMachine m(rom_words({0xE2800001, 0xE2811001, 0xEAFFFFFC})); // add r0; add r1; b 0
    Soc *s = m.soc();
    dbg_add_breakpoint(s, 4);
    m.run(1);
    EXPECT_EQ(dbg_breakpoint_hit(s), 1u);
    EXPECT_EQ(m.cpu().r[15], 4u);
    EXPECT_EQ(s->frame, 0u);
    EXPECT_EQ(m.cpu().r[0], 1u);
    EXPECT_EQ(m.cpu().r[1], 0u);
    m.run(1);
    EXPECT_EQ(m.cpu().r[15], 4u);
    EXPECT_EQ(m.cpu().r[1], 1u);
    EXPECT_EQ(m.cpu().r[0], 2u);
    dbg_clear_breakpoints(s);
    u32 taken = dbg_step(s);
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(m.cpu().r[15], 8u);
}

// Frame-number settings read every frame: a value that is not a number
// leaves its feature off; a number switches it on from that frame.
TEST(FrameSettings, ExitAndCdLogNeedANumber) {
    {
        ScopedEnv cdlog("VFLASH_CDLOG", "later");
        TestMachine m(loop_rom());
        m.run(1);
        EXPECT_FALSE(cd_log_flag());
    }
    {
        ScopedEnv cdlog("VFLASH_CDLOG", "1");
        TestMachine m(loop_rom());
        m.run(1);
        EXPECT_FALSE(cd_log_flag()); // frame 0 is before 1
        m.run(1);
        EXPECT_TRUE(cd_log_flag());
    }
    cd_set_log_flag(false);
    // The exit ends the process with status 0; the child below reports with
    // status 3 when it ran its frames without exiting.
    auto run_frames = [](const char *exit_at, u64 frames) {
        ScopedEnv e("VFLASH_EXIT", exit_at);
        TestMachine m(loop_rom());
        m.run(frames);
        std::exit(3);
    };
    EXPECT_EXIT(run_frames("soon", 3), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(run_frames("", 3), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(run_frames("2", 2), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(run_frames("2", 3), ::testing::ExitedWithCode(0), "");
}

// A trace line at PC 0, followed by the memory words of VFLASH_TRACEMEM's
// register (modulo 16) only when that names a register.
TEST(FrameSettings, TraceMemoryLine) {
    struct Row {
        const char *tracemem;
        const char *line; // expected memory line, or null for none
    };
    const Row rows[] = {
        {nullptr, nullptr},
        {"R1", nullptr},
        {"17", "[TRACE]   [R1] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"},
        {"0", "[TRACE]   [R0] E2800001 E2811001 EAFFFFFC 00000000 00000000 00000000 00000000 00000000\n"},
    };
    for (const Row &row : rows) {
        ScopedEnv pc("VFLASH_TRACEPC", "0,1");
        ScopedEnv mem("VFLASH_TRACEMEM", row.tracemem);
        TestMachine m(rom_words({0xE2800001, 0xE2811001, 0xEAFFFFFC}, 64));
        m.cpu().r[1] = 0x10000000;
        LogCapture log;
        soc_run_frame(m.soc());
        EXPECT_EQ(log.count("[TRACE] 00000000 R0=00000000 R1=10000000"), 1u) << row.tracemem;
        if (row.line)
            EXPECT_EQ(log.count(row.line), 1u) << row.tracemem;
        else
            EXPECT_EQ(log.count("[TRACE]   [R"), 0u) << (row.tracemem ? row.tracemem : "unset");
    }
}

// The report's unknown graphics commands: increases since the last report,
// also when a new machine's counters start again below the kept snapshot.
TEST(Frames, GraphicsUnknownCommandIncreases) {
    auto report = [](u32 count_05, u32 count_07) {
        TestMachine m(loop_rom());
        Soc *s = m.soc();
        s->ge.log_flag = 1;
        s->ge.op_counts[0x05] = count_05;
        s->ge.op_counts[0x07] = count_07;
        s->frame = 59;
        LogCapture log;
        soc_run_frame(s);
        size_t at = log.out.find("[HW]   ge unknown:");
        return at == std::string::npos ? std::string() : log.out.substr(at, log.out.find('\n', at) - at);
    };
    report(0, 0); // whatever earlier machines left in the snapshot
    EXPECT_EQ(report(0, 0), "");
    EXPECT_EQ(report(100, 2), "[HW]   ge unknown: 05:100 07:2");
    EXPECT_EQ(report(3, 2), "[HW]   ge unknown: 05:3"); // 07 unchanged since the last report
}
