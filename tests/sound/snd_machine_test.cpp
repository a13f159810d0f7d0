// The sound block inside the machine: stores of any width reach the key
// registers as replicated words, the status word drives line 9, the sound
// timer interrupts a guest program at its period, and mixing after the slices
// raises line 9 for the address watch.
#include "hw/intc.h"
#include "tests/hw/hw_support.h"

namespace {

constexpr u32 SND = 0xB0000000;

bool line9(const Soc *s) { return (s->ic.raw >> IC_LINE_SOUND) & 1; }

// Every voice a silent fixed-rate PCM voice over RAM.
void program_all_voices(Soc *s) {
    const u32 words[10] = {0x10000000, 0x10000000, 0x10000000, 16, 4096, 0xFFFFFFFF, 0xFFFF0000, 0xFFFFFFFF, 0xFFFF, 0};
    for (u32 v = 0; v < 64; v++)
        for (u32 i = 0; i < 10; i++)
            soc_write32(s, SND + v * 0x40 + 4 * i, words[i]);
}

} // namespace

// A byte store repeats its byte in all four lanes and a halfword store its
// halfword in both halves, so each keys several voices at once.
TEST(SndMachine, KeyRegistersSeeReplicatedStores) {
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    program_all_voices(s);
    struct Step {
        int width;
        u32 addr, value;
        u64 keyed;
    };
    const Step steps[] = {
        {8, 0x1010, 0x01, 0x0000000001010101ull},    {8, 0x1013, 0x80, 0x0000000081818181ull},
        {16, 0x1016, 0x8001, 0x8001800181818181ull}, {8, 0x101B, 0x01, 0x8001800180808080ull},
        {16, 0x101C, 0x8000, 0x0001000180808080ull}, {32, 0x1018, 0x80808080, 0x0001000100000000ull},
    };
    for (const Step &st : steps) {
        if (st.width == 8)
            soc_write8(s, SND + st.addr, st.value);
        else if (st.width == 16)
            soc_write16(s, SND + st.addr, st.value);
        else
            soc_write32(s, SND + st.addr, st.value);
        EXPECT_EQ(s->snd.keyed_mask, st.keyed) << std::hex << st.addr << " = " << st.value;
        EXPECT_EQ(s->snd.active_mask, st.keyed);
    }
    EXPECT_EQ(soc_read32(s, SND + 0x1010), 0u);
}

// Status bits are cleared by writing ones; after every write of the word,
// line 9 shows whether any status bit is left.
TEST(SndMachine, StatusWritesSetLine9) {
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    s->snd.regs[0x1004 / 4] = 0x3;
    soc_write32(s, SND + 0x1004, 0x1);
    EXPECT_EQ(soc_read32(s, SND + 0x1004), 0x2u);
    EXPECT_TRUE(line9(s));
    soc_write32(s, SND + 0x1004, 0x2);
    EXPECT_EQ(soc_read32(s, SND + 0x1004), 0u);
    EXPECT_FALSE(line9(s));
    // A byte store of 0x01 writes 0x01010101: bit 0 cleared, bits 8, 16 and
    // 24 stored.
    s->snd.regs[0x1004 / 4] = 0x21;
    soc_write8(s, SND + 0x1004, 0x01);
    EXPECT_EQ(soc_read32(s, SND + 0x1004), 0x01010120u);
    EXPECT_TRUE(line9(s));
}

// Bit 9 with a period in bits 16-31 starts the sound timer at the write:
// 4 units of 90.703 us (or of VFLASH_SNDTIMER_US, when it holds a finite
// number in (0, 1e9]) rounded to whole microseconds; without either the
// timer stops.
TEST(SndMachine, SoundTimerStartsAtTheStatusWrite) {
    struct Row {
        const char *us_per_unit;
        u32 status;
        u64 period;
    };
    const Row rows[] = {
        {nullptr, 0x00040200, 363}, {nullptr, 0x00040000, 0}, {nullptr, 0x00000200, 0},
        {"100", 0x00040200, 400},   {"0.1", 0x00010200, 1},   {"1e9", 0xFFFF0200, 65535000000000ull},
        {"0", 0x00040200, 363},     {"-5", 0x00040200, 363},  {"nan", 0x00040200, 363},
        {"1e300", 0x00040200, 363},
    };
    for (const Row &row : rows) {
        ScopedEnv e("VFLASH_SNDTIMER_US", row.us_per_unit);
        TestMachine m(rom_words({0xEAFFFFFE}));
        Soc *s = m.soc();
        m.run(1);
        soc_write32(s, SND + 0x1004, row.status);
        EXPECT_EQ(s->snd_timer_period_us, row.period) << (row.us_per_unit ? row.us_per_unit : "default");
        if (row.period) {
            EXPECT_EQ(s->snd_timer_next_us, soc_now_us(s) + row.period);
        }
    }
}

// The guest's handler runs at every expiry of a 4-unit timer (363 us by
// default); each of its clearing writes starts the period again.
TEST(SndMachine, SoundTimerInterruptsTheGuest) {
    std::vector<u8> rom = read_guest("snd_timer");
    ASSERT_FALSE(rom.empty());
    TestMachine m(rom);
    m.run(30);
    Soc *s = m.soc();
    EXPECT_EQ(s->snd_timer_period_us, 363u);
    const double us = (double)soc_now_us(s);
    const double n = m.ram32(0x10000010);
    EXPECT_LE(n, us / 363 + 1);
    EXPECT_GE(n, us / (363 + 20) - 1); // the check after each slice adds at most one slice
    EXPECT_EQ(m.ram32(0x10000014), 0x00040202u);
    EXPECT_GT(m.ram32(0x10000018), 1000u);
    EXPECT_NEAR((double)s->irq_per_line[IC_LINE_SOUND], n, 1.0);
}

// A voice stepping onto the watch address sets status bit 0 while mixing, and
// the machine raises line 9 after that batch.
TEST(SndMachine, WatchRaisesLine9AfterMixing) {
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    const u32 words[10] = {0x10000100, 0x10000200, 0x10000100, 16, 4096, 0xFFFFFFFF, 0xFFFF0000, 0xFFFFFFFF, 0xFF, 0};
    for (u32 i = 0; i < 10; i++)
        soc_write32(s, SND + 0x40 * 3 + 4 * i, words[i]);
    soc_write32(s, SND + 0x1020, 0x10000140);
    soc_write32(s, SND + 0x1004, 0x100);
    soc_write32(s, SND + 0x1010, 1u << 3);
    EXPECT_FALSE(line9(s));
    m.run(1); // about 735 frames: the voice passes 0x10000140 after 32
    EXPECT_EQ(soc_read32(s, SND + 0x1004), 0x101u);
    EXPECT_TRUE(line9(s));
    soc_write32(s, SND + 0x1004, 0x101);
    EXPECT_FALSE(line9(s));
}
