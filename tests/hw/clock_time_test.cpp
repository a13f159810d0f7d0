// Emulated time across changes of the CPU clock: "now", the deadlines kept in
// microseconds, the real-time clock, the soft reset and save states, and a
// guest that changes its clock in the middle of a disc read.
#include "../cd/cd_support.h"
#include "hw_support.h"

#include "common/bytes.h"
#include "hw/savestate.h"
#include "jit/jit.h"

using namespace cd_test;

namespace {

constexpr u32 RTC = 0x90090000;
constexpr u64 HZ0 = 36750000; // the clock the machine starts with

// Microseconds `cycles` make at `hz`, exactly.
u64 us_at(u64 cycles, u64 hz) { return (u64)((unsigned __int128)cycles * 1000000 / hz); }

} // namespace

// Each row runs some cycles at the current clock, then applies a new
// configuration: "now" never moves at a change and counts each stretch at
// the rate it ran.
TEST(ClockTime, NowCountsEachStretchAtItsOwnRate) {
    TestMachine m;
    LogCapture quiet;
    Soc *s = m.soc();
    struct Row {
        u64 cycles; // run at the clock of the previous row
        u32 config; // applied next
        u32 hz;     // the clock it gives
    };
    const Row rows[] = {
        {123456789, 0x141003, 18375000}, {5000000, 0x141001, 73500000},           {1, 0x000000, 150000000},
        {777, 0x141004, 9187500},        {3600ull * 9187500, 0x141002, 36750000}, {999999, 0x141002, 36750000},
    };
    u64 hz = HZ0, cycles = 0;
    u64 expect = 0;
    for (const Row &r : rows) {
        // Whole microseconds of each stretch, plus what the current one adds.
        cycles += r.cycles;
        m.cpu().cycles = cycles;
        const u64 now = soc_now_us(s);
        EXPECT_EQ(now, expect + us_at(r.cycles, hz)) << r.config;
        clk_apply(s, r.config);
        EXPECT_EQ(s->cpu_hz, r.hz);
        EXPECT_EQ(soc_now_us(s), now) << "a clock change moved now: " << std::hex << r.config;
        expect = now;
        hz = r.hz;
    }
    // Whatever the rate now, a second of it is a second.
    m.cpu().cycles += hz;
    EXPECT_EQ(soc_now_us(s), expect + 1000000);
}

// A deadline in microseconds falls due after the same emulated time whether
// or not the clock changed in between: an hour in, doubling the clock no
// longer halves "now" (which pushed every deadline half an hour away).
TEST(ClockTime, DeadlinesKeepTheirMomentWhenTheClockChanges) {
    TestMachine m(rom_words({0xE2800001, 0xEAFFFFFD}));
    LogCapture quiet;
    Soc *s = m.soc();
    m.cpu().cycles = 3600ull * HZ0; // an hour of play
    const u64 now = soc_now_us(s);
    ASSERT_EQ(now, 3600000000ull);
    s->snd_timer_period_us = 500;
    s->snd_timer_next_us = now + 500;
    s->ge_busy = 1;
    s->ge_done_us = now + 5000; // inside the next frame
    clk_apply(s, 0x141001);     // 73.5 MHz
    EXPECT_EQ(soc_now_us(s), now);
    m.run(1);
    EXPECT_EQ(s->ge_busy, 0u);
    EXPECT_EQ(s->snd.regs[0x1004 / 4] & 2, 2u);
    EXPECT_GT(s->snd_timer_next_us, soc_now_us(s));
    EXPECT_LE(s->snd_timer_next_us, soc_now_us(s) + 500);
    // The frame lasted 1/60 s of emulated time at the new clock.
    EXPECT_NEAR((double)(soc_now_us(s) - now), 1e6 / 60, 10.0);

    // Halving the clock: a deadline past the next frame stays past it.
    const u64 later = soc_now_us(s);
    s->ge_busy = 1;
    s->ge_done_us = later + 20000;
    clk_apply(s, 0x141003); // 18.375 MHz
    EXPECT_EQ(soc_now_us(s), later);
    m.run(1);
    EXPECT_EQ(s->ge_busy, 1u);
    m.run(1);
    EXPECT_EQ(s->ge_busy, 0u);
}

// The real-time clock counts emulated seconds: never backwards when the
// clock changes, and carried over a soft reset by the same time.
TEST(ClockTime, RealTimeClockFollowsTheSameTime) {
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    TestMachine m;
    LogCapture quiet;
    Soc *s = m.soc();
    m.cpu().cycles = 3600ull * HZ0 + HZ0 / 2; // an hour and a half second
    EXPECT_EQ(m.rd(RTC), 1003600u);
    const u32 configs[] = {0x141001, 0x000000, 0x141007, 0x141002, 0x141003};
    u32 last = m.rd(RTC);
    for (u32 c : configs) {
        clk_apply(s, c);
        EXPECT_EQ(m.rd(RTC), last) << std::hex << c;
        m.cpu().cycles += s->cpu_hz / 2; // half a second at the new clock
        u32 now = m.rd(RTC);
        EXPECT_GE(now, last);
        EXPECT_LE(now, last + 1);
        last = now;
    }
    // Three seconds more: three more seconds on the clock.
    m.cpu().cycles += 3ull * s->cpu_hz;
    EXPECT_EQ(m.rd(RTC), last + 3);
    last = m.rd(RTC);

    // The soft reset restarts the cycle counter (and time) at 0; the clock's
    // base takes over the seconds reached, at the rate they were reached.
    const u64 now = soc_now_us(s);
    s->cd.sector_tick_us = now + 2000;
    s->ge_busy = 1;
    s->ge_done_us = now + 700;
    soc_request_soft_reset(s);
    ASSERT_TRUE(soc_service_soft_reset(s));
    EXPECT_EQ(m.cpu().cycles, 0u);
    EXPECT_EQ(soc_now_us(s), 0u);
    EXPECT_EQ(m.rd(RTC), last);
    EXPECT_EQ(s->cd.sector_tick_us, 2000u);
    EXPECT_EQ(s->ge_done_us, 700u);
    EXPECT_EQ(s->cpu_hz, 18375000u); // the reset keeps the clocks
    m.cpu().cycles = 2ull * s->cpu_hz;
    EXPECT_EQ(m.rd(RTC), last + 2);
}

// The time base travels with a save state; a stored base near the end of its
// range (where adding to it would wrap) is refused.
TEST(ClockTime, SaveStatesCarryTheTimeBase) {
    TestMachine m(rom_words({0xE2800001, 0xEAFFFFFD}));
    LogCapture quiet;
    Soc *s = m.soc();
    m.cpu().cycles = 1000ull * HZ0;
    clk_apply(s, 0x141001);
    m.cpu().cycles += 73500000;
    const u64 now = soc_now_us(s);
    ASSERT_EQ(now, 1001000000ull);
    std::vector<u8> buf(soc_state_size(s));
    ASSERT_TRUE(soc_state_save(s, buf.data(), buf.size()));
    clk_apply(s, 0x141002);
    m.cpu().cycles += 12345;
    ASSERT_TRUE(soc_state_load(s, buf.data(), buf.size()));
    EXPECT_EQ(s->cpu_hz, 73500000u);
    EXPECT_EQ(s->clk.since_cycles, 1000ull * HZ0);
    EXPECT_EQ(s->clk.since_us, 1000000000ull);
    EXPECT_EQ(soc_now_us(s), now);

    const size_t at = 32 + sizeof(Arm9Cpu) + offsetof(Soc, clk);
    struct Row {
        size_t field;
        u64 value;
        bool ok;
    };
    const Row rows[] = {
        {offsetof(ClockUnit, since_us), (u64{1} << 62) - 1, true},
        {offsetof(ClockUnit, since_us), u64{1} << 62, false},
        {offsetof(ClockUnit, since_us), ~0ull, false},
        {offsetof(ClockUnit, since_cycles), u64{1} << 62, false},
    };
    for (const Row &r : rows) {
        std::vector<u8> copy = buf;
        std::memcpy(copy.data() + at + r.field, &r.value, 8);
        EXPECT_EQ(soc_state_load(s, copy.data(), copy.size()), r.ok) << r.field << " " << r.value;
    }
}

// ---------------------------------------------------------------------------
// A guest that changes its clock every four sectors of a 24-sector read.

namespace {

struct ClockReadRun {
    std::vector<u32> headers; // header words in the order the guest saw them
    std::vector<u32> rtc;     // real-time clock around each change
    u32 logged = 0, done = 0, status = 0, sectors = 0;
    bool ring_ok = true;
    bool jit = false; // the machine ran on the JIT
};

ClockReadRun run_clock_read(bool use_jit) {
    ClockReadRun out;
    std::vector<u8> rom = read_guest("time_cd_clock");
    TempDir dir;
    EXPECT_TRUE(write_file(dir / "game.bin", raw_image(64)));
    EXPECT_TRUE(
        write_text(dir / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
    ScopedEnv rtc("VFLASH_RTC", "500");
    LogCapture quiet;
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), use_jit);
    if (!h) {
        ADD_FAILURE() << "no machine";
        return out;
    }
    EXPECT_EQ(cd_image_open(h->disc, (dir / "game.cue").c_str()), 1);
    Soc *s = h->soc;
    out.jit = jit_active();
    cdsp_init(&s->cdsp, h->disc);
    // An hour into play, where a clock change used to move "now" by half an
    // hour or more at once.
    h->cpu.cycles = 3600ull * HZ0;
    const u32 OUT = 0x10100000;
    auto word = [&](u32 a) { return le32(s->ram + (a - SOC_RAM_BASE)); };
    for (int f = 0; f < 240 && word(OUT + 4) != 1; f++)
        soc_run_frame(s);
    out.logged = word(OUT);
    out.done = word(OUT + 4);
    out.status = word(OUT + 8);
    out.sectors = s->cd.sectors;
    for (u32 i = 0; i < out.logged && i < 64; i++)
        out.headers.push_back(word(OUT + 0x100 + 4 * i));
    for (u32 i = 0; i < 10; i++)
        out.rtc.push_back(word(OUT + 0x200 + 4 * i));
    for (u32 k = 0; k < 24; k++) {
        std::vector<u8> raw = raw_sector(16 + k);
        out.ring_ok = out.ring_ok && std::memcmp(s->ram + 0x400000 + 2048 * k, raw.data() + 16, 2048) == 0;
    }
    soc_host_destroy(h);
    return out;
}

void expect_every_sector_once_in_order(const ClockReadRun &r) {
    ASSERT_EQ(r.done, 1u) << "the read did not finish; " << r.logged << " sectors logged";
    EXPECT_EQ(r.logged, 24u);
    EXPECT_EQ(r.sectors, 24u);
    EXPECT_EQ(r.status & 0x10, 0x10u); // stopped at the count
    ASSERT_EQ(r.headers.size(), 24u);
    for (u32 k = 0; k < 24; k++) {
        u8 msf[4];
        cd_lba_to_bcd_msf(msf, 16 + k + 150);
        msf[3] = 1;
        EXPECT_EQ(r.headers[k], le32(msf)) << "sector " << k;
    }
    EXPECT_TRUE(r.ring_ok);
    // The seconds read around each change: never backwards, and no jump.
    for (u32 i = 0; i < 10; i++) {
        EXPECT_GE(r.rtc[i], 4100u) << i;
        EXPECT_LE(r.rtc[i], 4102u) << i;
        if (i) {
            EXPECT_GE(r.rtc[i], r.rtc[i - 1]) << i;
        }
    }
}

} // namespace

TEST(ClockTime, GuestChangingItsClockMidReadReadsEverySectorOnce) {
    expect_every_sector_once_in_order(run_clock_read(false));
}

TEST(ClockTime, GuestChangingItsClockMidReadReadsEverySectorOnceUnderTheJit) {
    ClockReadRun jit = run_clock_read(true);
    ASSERT_TRUE(jit.jit) << "the JIT did not start";
    expect_every_sector_once_in_order(jit);
    ClockReadRun interp = run_clock_read(false);
    EXPECT_EQ(jit.headers, interp.headers);
    EXPECT_EQ(jit.rtc, interp.rtc);
}
