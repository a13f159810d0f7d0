// Clock and power unit, system control and real-time clock.
#include "hw_support.h"

#include "hw/clock.h"

namespace {

constexpr u32 PMU = 0x900B0000;
constexpr u32 SC = 0x900A0000;
constexpr u32 RTC = 0x90090000;

bool line_up(const TestMachine &m, u32 line) { return (m.soc()->ic.raw >> line) & 1; }

struct ClockCase {
    u32 config;
    u32 cpu_hz;
    u32 timer_hz;
};

// Timer clocks are half the CPU clock unless bits 8 to 10 are set. The low field divides 150 MHz
// by 1, 2 or 8 for values 0, 1 and 3. Values 4 to 7 all give 9375000, which is 150 MHz / 16, so
// the divider stops growing at 16.
const ClockCase kClocks[] = {
    {0x141002, 36750000, 18375000}, // the reset configuration: 294 MHz / 8, / 2
    {0x000000, 150000000, 75000000}, {0x000001, 75000000, 37500000}, {0x000003, 18750000, 9375000},
    {0x000004, 9375000, 4687500},    {0x000005, 9375000, 4687500},   {0x000006, 9375000, 4687500},
    {0x000007, 9375000, 4687500},    {0x01F000, 57000000, 28500000}, // 300 - 31 x 6 = 114 MHz / 2
    {0x000700, 150000000, 9375000},                                  // timer clock divided by 8
    {0x000300, 150000000, 18750000}, {0x01F707, 3562500, 222656},    // slowest: 114 MHz / 32, / 8 / 2
    {0xFFFFFFFF, 3562500, 222656},                                   // bits outside the fields are ignored
};

// Each case is checked twice: once through the pure helpers, and once through the registers on a
// fresh machine. The fresh machine means the log holds exactly the one line that the applied write
// prints.
TEST(ClockConfig, ConfigurationWordGivesCpuAndTimerClocks) {
    for (const ClockCase &c : kClocks) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(clk_cpu_hz_for(c.config), c.cpu_hz);
        EXPECT_EQ(clk_timer_hz_for(c.config), c.timer_hz);
        TestMachine m;
        m.wr(PMU + 0x00, c.config);
        // Bit 0 of offset 0x04 applies the word stored at 0x00. Without it, the write only stores
        // (see the next test).
        m.wr(PMU + 0x04, 1);
        EXPECT_EQ(m.soc()->cpu_hz, c.cpu_hz);
        EXPECT_EQ(m.soc()->timer_hz, c.timer_hz);
        // Offset 0x24 reads back the configuration in force, not the last word stored at 0x00.
        EXPECT_EQ(m.rd(PMU + 0x24), c.config);
        char line[80];
        std::snprintf(line, sizeof line, "[HW] PMU clocks %08X -> CPU %u Hz\n", c.config, c.cpu_hz);
        EXPECT_EQ(m.log.text, line);
    }
}

TEST(ClockConfig, MachineStartsAtTheResetClocks) {
    TestMachine m;
    EXPECT_EQ(m.soc()->cpu_hz, 36750000u);
    EXPECT_EQ(m.soc()->timer_hz, 18375000u);
    EXPECT_EQ(m.rd(PMU + 0x00), 0x141002u);
    EXPECT_EQ(m.rd(PMU + 0x24), 0x141002u);
    EXPECT_EQ(m.rd(PMU + 0x08), 0x2000u);
    EXPECT_EQ(m.rd(PMU + 0x28), 0x114u);
    EXPECT_EQ(m.rd(PMU + 0x14), 0u);
}

// The stored word reads back masked to 25 bits (0xFFFFFFFE becomes 0x1FFFFFE). The pending 0 at
// offset 0x00 is not applied, so the clocks, 0x24, the alarm and the log all stay as they were at
// reset.
TEST(ClockRegs, RegisterFourWithoutBitZeroOnlyStores) {
    TestMachine m;
    m.wr(PMU + 0x00, 0);
    m.wr(PMU + 0x04, 0xFFFFFFFE);
    EXPECT_EQ(m.rd(PMU + 0x04), 0x1FFFFFEu);
    EXPECT_EQ(m.soc()->cpu_hz, 36750000u);
    EXPECT_EQ(m.soc()->clk.alarm, 0u);
    EXPECT_EQ(m.rd(PMU + 0x24), 0x141002u);
    EXPECT_TRUE(m.log.text.empty()) << m.log.text;
}

TEST(ClockRegs, OffsetCAppliesAndRaisesLine15WithoutAlarm) {
    TestMachine m;
    m.wr(PMU + 0x00, 0);
    m.wr(PMU + 0x0C, 3); // bit 2 clear: nothing
    EXPECT_EQ(m.soc()->cpu_hz, 36750000u);
    EXPECT_FALSE(line_up(m, 15));
    m.wr(PMU + 0x0C, 4);
    EXPECT_EQ(m.soc()->cpu_hz, 150000000u);
    EXPECT_TRUE(line_up(m, 15));
    EXPECT_EQ(m.soc()->clk.alarm, 0u);
    EXPECT_EQ(m.rd(PMU + 0x0C), 0u);
    // Any status write lowers the line.
    m.wr(PMU + 0x14, 0);
    EXPECT_FALSE(line_up(m, 15));
}

// Applying through 0x04 arms the alarm 1000 cycles ahead: 5000 + 1000 = 6000. The first status
// read at or past that cycle sets bit 0 and disarms the alarm by zeroing it.
TEST(ClockRegs, AlarmShowsAfterAThousandCyclesUntilCleared) {
    TestMachine m;
    m.cpu().cycles = 5000;
    m.wr(PMU + 0x04, 1);
    EXPECT_EQ(m.soc()->clk.alarm, 6000u);
    m.cpu().cycles = 5999;
    EXPECT_EQ(m.rd(PMU + 0x14), 0u);
    m.cpu().cycles = 6000;
    EXPECT_EQ(m.rd(PMU + 0x14), 1u);
    EXPECT_EQ(m.soc()->clk.alarm, 0u);
    m.cpu().cycles = 100000;
    EXPECT_EQ(m.rd(PMU + 0x14), 1u);
    // Bit 0 stays set until a write with bit 0 set. Writing 2 leaves it, and writing 1 clears it.
    m.wr(PMU + 0x14, 2);
    EXPECT_EQ(m.rd(PMU + 0x14), 1u);
    m.wr(PMU + 0x14, 1);
    EXPECT_EQ(m.rd(PMU + 0x14), 0u);
}

// Input bit 25 is merged into status bit 5 at read time only. Clearing the input drops 0x20 while
// the stored bit 0 remains.
TEST(ClockRegs, HomeKeySetsStatusBitFiveWithoutStoringIt) {
    TestMachine m;
    soc_set_input(m.soc(), 1u << 25);
    EXPECT_EQ(m.rd(PMU + 0x14), 0x20u);
    m.soc()->clk.status = 1;
    EXPECT_EQ(m.rd(PMU + 0x14), 0x21u);
    soc_set_input(m.soc(), 0);
    EXPECT_EQ(m.rd(PMU + 0x14), 0x01u);
}

// Offsets 0x18 and 0x20 are plain storage. Writes to 0x08 and 0x10 are silent, yet 0x10 reads 0
// and is logged as unknown. Writes to 0x24 and 0x1C are logged and change nothing.
TEST(ClockRegs, PlainWordsAndUnknownOffsets) {
    TestMachine m;
    m.wr(PMU + 0x18, 0x12345678);
    m.wr(PMU + 0x20, 0x9ABCDEF0);
    EXPECT_EQ(m.rd(PMU + 0x18), 0x12345678u);
    EXPECT_EQ(m.rd(PMU + 0x58), 0x12345678u); // bits 6-15 not decoded
    EXPECT_EQ(m.rd(PMU + 0x20), 0x9ABCDEF0u);
    m.wr(PMU + 0x08, 1);
    m.wr(PMU + 0x10, 1);
    EXPECT_TRUE(m.log.text.empty()) << m.log.text;
    EXPECT_EQ(m.rd(PMU + 0x10), 0u);
    m.wr(PMU + 0x24, 0);
    m.wr(PMU + 0x1C, 0);
    EXPECT_NE(m.log.text.find("[HW?] read32  900B0010"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] write32 900B0024"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] write32 900B001C"), std::string::npos) << m.log.text;
    EXPECT_EQ(m.rd(PMU + 0x24), 0x141002u);
}

// ---------------------------------------------------------------------------

struct KeyCase {
    u32 input;
    u32 keys;
};

// The mapping shown is input bit 23 to key bit 0, 22 to 1, 21 to 8, 20 to 16, 19 to 24 and 24 to
// 25. So an all-ones input gives 0x03010103. Bits 0 to 18 and bit 25 map to no key.
const KeyCase kKeys[] = {
    {0, 0},
    {1u << 23, 1u << 0},
    {1u << 22, 1u << 1},
    {1u << 21, 1u << 8},
    {1u << 20, 1u << 16},
    {1u << 19, 1u << 24},
    {1u << 24, 1u << 25},
    {(1u << 19) | (1u << 24), 0x03000000},
    {0xFFFFFFFF, 0x03010103},
    {0x0007FFFF | (1u << 25), 0},
};

TEST(SysCtrl, ConsoleKeysFromTheInputWord) {
    // VFLASH_KEYS is cleared so that only the input word decides the keys.
    ScopedEnv keys("VFLASH_KEYS", nullptr);
    TestMachine m;
    for (const KeyCase &c : kKeys) {
        soc_set_input(m.soc(), c.input);
        EXPECT_EQ(m.rd(SC + 0x018), c.keys) << std::hex << c.input;
    }
}

TEST(SysCtrl, ScriptedKeysApplyInsideTheirFrames) {
    ScopedEnv keys("VFLASH_KEYS", "100@2-4");
    TestMachine m;
    // With "100@2-4", frames 2 and 3 read 0x100 and frame 4 does not, so the end frame is
    // excluded.
    const u32 expect[] = {0, 0, 0x100, 0x100, 0, 0};
    for (u64 f = 0; f < 6; f++) {
        m.soc()->frame = f;
        EXPECT_EQ(m.rd(SC + 0x018), expect[f]) << f;
    }
    // The variable is consulted again after the machine exists: under the new value, frame 3 reads
    // 0.
    ScopedEnv bad("VFLASH_KEYS", "100@2");
    m.soc()->frame = 3;
    EXPECT_EQ(m.rd(SC + 0x018), 0u);
}

TEST(SysCtrl, IdentificationResetStatusAndPlainWords) {
    TestMachine m;
    // Offset 0x000 reads a fixed identification word. Offsets 0x004 and 0x00C start at 0, and
    // 0x00C keeps whatever is written to it.
    EXPECT_EQ(m.rd(SC + 0x000), 0x01000010u);
    EXPECT_EQ(m.rd(SC + 0x004), 0u);
    EXPECT_EQ(m.rd(SC + 0x00C), 0u);
    m.wr(SC + 0x00C, 0x55);
    EXPECT_EQ(m.rd(SC + 0x00C), 0x55u);
    m.wr(SC + 0x004, 0x77);
    m.wr(SC + 0xF04, 0x77);
    EXPECT_TRUE(m.log.text.empty()) << m.log.text;

    // These four words are stored, and each access prints a line carrying the PC.
    const u32 offs[] = {0x010, 0x014, 0x01C, 0x03C};
    for (u32 i = 0; i < 4; i++)
        m.wr(SC + offs[i], 0xA0 + i);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(m.rd(SC + offs[i]), 0xA0 + i);
    EXPECT_NE(m.log.text.find("[HW] misc write 900A0010 = 000000A0 PC="), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW] misc read  900A003C -> 000000A3 PC="), std::string::npos) << m.log.text;
    // 0x018 stores a word that reads never return.
    m.wr(SC + 0x018, 0xDEAD);
    EXPECT_EQ(m.soc()->sysctrl.misc[2], 0xDEADu);
    EXPECT_EQ(m.rd(SC + 0x018), 0u);
    // Unknown offsets.
    EXPECT_EQ(m.rd(SC + 0x008), 0u);
    m.wr(SC + 0x000, 1);
    EXPECT_EQ(m.rd(SC + 0xF04), 0u);
    EXPECT_EQ(m.rd(SC + 0x040), 0u);
    EXPECT_NE(m.log.text.find("[HW?] read32  900A0008"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] write32 900A0000"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] read32  900A0F04"), std::string::npos) << m.log.text;
    EXPECT_NE(m.log.text.find("[HW?] read32  900A0040"), std::string::npos) << m.log.text;
}

// Writing 0x008 logs the word at RTC 0x88 and only sets reset_pending. The actual reset happens in
// soc_service_soft_reset, which clears irq_enable, makes 0x00C read 2 and keeps the RTC RAM word.
TEST(SysCtrl, SoftResetWriteOnlyMarksTheResetPending) {
    TestMachine m;
    m.wr(RTC + 0x88, 0xCAFEF00D);
    m.wr(SC + 0x00C, 0);
    m.soc()->ic.irq_enable = 0x20;
    m.wr(SC + 0x008, 0);
    EXPECT_EQ(m.log.text, "[HW] soft reset via 0x900A0008 (RTC[0x88]=CAFEF00D)\n");
    // Nothing is reset yet: the store completes against the old state.
    EXPECT_NE(m.soc()->sched.reset_pending, 0u);
    EXPECT_EQ(m.rd(SC + 0x00C), 0u);
    EXPECT_EQ(m.soc()->ic.irq_enable, 0x20u);
    EXPECT_TRUE(soc_service_soft_reset(m.soc()));
    EXPECT_EQ(m.rd(SC + 0x00C), 2u);
    EXPECT_EQ(m.soc()->ic.irq_enable, 0u);
    EXPECT_EQ(m.rd(RTC + 0x88), 0xCAFEF00Du);
}

// ---------------------------------------------------------------------------

TEST(Rtc, FixedBaseDoesNotDependOnHostTime) {
    // VFLASH_RTC sets the base seconds. A base of -5 plus 7 seconds of cycles at the reset clock
    // of 36.75 MHz reads 2.
    ScopedEnv rtc("VFLASH_RTC", "1700000000");
    TestMachine a;
    EXPECT_EQ(a.rd(RTC + 0x00), 1700000000u);
    ScopedEnv rtc2("VFLASH_RTC", "-5");
    TestMachine b;
    EXPECT_EQ(b.soc()->rtc.base, -5);
    b.cpu().cycles = 7ull * 36750000;
    EXPECT_EQ(b.rd(RTC + 0x00), 2u);
}

// Writing 0x08 sets the seconds counter to the written value, whatever the cycle count at that
// moment.
TEST(Rtc, SetSecondsThenCount) {
    ScopedEnv rtc("VFLASH_RTC", "1700000000");
    TestMachine m;
    m.cpu().cycles = 123456789;
    m.wr(RTC + 0x08, 1000);
    EXPECT_EQ(m.rd(RTC + 0x00), 1000u);
    m.cpu().cycles += 5ull * 36750000;
    EXPECT_EQ(m.rd(RTC + 0x00), 1005u);
    // A faster CPU clock leaves the seconds where they are; the cycles run
    // from then on count at its rate.
    u32 before = m.rd(RTC + 0x00);
    clk_apply(m.soc(), 0);
    EXPECT_EQ(m.rd(RTC + 0x00), before);
    m.cpu().cycles += 2ull * 150000000;
    EXPECT_EQ(m.rd(RTC + 0x00), before + 2);
}

TEST(Rtc, ElapsedSecondsNeverOverflow) {
    ScopedEnv rtc("VFLASH_RTC", "0");
    TestMachine m;
    // cycles x 1,000,000 would overflow 64 bits long before this count.
    m.cpu().cycles = 0xFFFFFFFFFFFFFFFFull;
    // Elapsed seconds are whole seconds of cycles at the CPU clock, here 2^64 - 1 divided by
    // 36750000. The register returns the low 32 bits.
    u64 e = 0xFFFFFFFFFFFFFFFFull / 36750000u;
    EXPECT_EQ(rtc_elapsed(m.soc()), e);
    EXPECT_EQ(m.rd(RTC + 0x00), (u32)e);
}

TEST(Rtc, SoftResetCarriesTheSecondsOver) {
    ScopedEnv rtc("VFLASH_RTC", "1000");
    TestMachine m;
    m.wr(RTC + 0x08, 50); // offset = 0 + 1000 - 50
    // This is 10 whole seconds plus one cycle short of an 11th, and the fraction is dropped, so 50
    // + 10 reads 60.
    m.cpu().cycles = 10ull * 36750000 + 36749999;
    EXPECT_EQ(m.rd(RTC + 0x00), 60u);
    // The soft reset folds the 10 elapsed seconds into the base (1000 + 10 = 1010), so the counter
    // reads 60 again after cycles restart from 0.
    rtc_soft_reset(m.soc());
    m.cpu().cycles = 0;
    EXPECT_EQ(m.rd(RTC + 0x00), 60u);
    EXPECT_EQ(m.soc()->rtc.base, 1010);
}

TEST(Rtc, RamAndUnknownOffsets) {
    TestMachine m;
    // The RAM holds 32 words at 0x80 to 0xFC, and each keeps its own value.
    for (u32 i = 0; i < 32; i++)
        m.wr(RTC + 0x80 + 4 * i, 0x1000 + i);
    for (u32 i = 0; i < 32; i++)
        EXPECT_EQ(m.rd(RTC + 0x80 + 4 * i), 0x1000 + i);
    // Offset 0x14 reads 0 without a log line, unlike the unknown reads below.
    EXPECT_EQ(m.rd(RTC + 0x14), 0u);
    // Writes to these offsets are dropped silently, but reads of the same offsets are logged as
    // unknown.
    const u32 ignored[] = {0x04, 0x0C, 0x10, 0x1C};
    for (u32 off : ignored)
        m.wr(RTC + off, 1);
    EXPECT_TRUE(m.log.text.empty()) << m.log.text;
    const u32 unknown_reads[] = {0x04, 0x08, 0x0C, 0x10, 0x18, 0x1C, 0x20, 0x7C, 0x100, 0xFFFC};
    for (u32 off : unknown_reads)
        EXPECT_EQ(m.rd(RTC + off), 0u);
    const u32 unknown_writes[] = {0x00, 0x14, 0x18, 0x20, 0x7C, 0x100, 0x180};
    for (u32 off : unknown_writes)
        m.wr(RTC + off, 0x99);
    for (u32 off : unknown_reads) {
        char line[64];
        std::snprintf(line, sizeof line, "[HW?] read32  %08X", RTC + off);
        EXPECT_NE(m.log.text.find(line), std::string::npos) << line;
    }
    for (u32 off : unknown_writes) {
        char line[64];
        std::snprintf(line, sizeof line, "[HW?] write32 %08X = 00000099", RTC + off);
        EXPECT_NE(m.log.text.find(line), std::string::npos) << line;
    }
    // 0x180 is not a RAM alias: the RAM keeps its words.
    EXPECT_EQ(m.rd(RTC + 0x80), 0x1000u);
}

} // namespace
