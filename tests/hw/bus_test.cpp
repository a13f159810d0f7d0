// The bus callbacks against the memory map, driven directly (no CPU needed).
#include "hw_support.h"

#include <algorithm>

namespace {

constexpr u32 kRomSize = 0x1003; // odd size: the last word is partial

std::vector<u8> test_rom() {
    std::vector<u8> rom(kRomSize);
    for (u32 i = 0; i < kRomSize; i++)
        rom[i] = (u8)(i * 7 + 1);
    return rom;
}

u32 rom_word(const std::vector<u8> &rom, u32 a) {
    u32 v = 0;
    for (u32 i = 0; i < 4; i++)
        if (a + i < rom.size())
            v |= (u32)rom[a + i] << (8 * i);
    return v;
}

struct BusFixture : ::testing::Test {
    std::vector<u8> rom = test_rom();
    TestMachine m{rom};
    Soc *s = m.soc();
    u32 r(int w, u32 a) { return w == 32 ? soc_read32(s, a) : w == 16 ? soc_read16(s, a) : soc_read8(s, a); }
    void wr(int w, u32 a, u32 v) {
        if (w == 32)
            soc_write32(s, a, v);
        else if (w == 16)
            soc_write16(s, a, v);
        else
            soc_write8(s, a, v);
    }
};

} // namespace

// Memory regions: what a write followed by a read gives at every boundary.
TEST_F(BusFixture, RegionBoundaries) {
    struct Row {
        const char *what;
        u32 addr;
        bool stored; // a written word reads back
    };
    const Row rows[] = {
        {"RAM first word", 0x10000000, true},      {"RAM last word", 0x10FFFFFC, true},
        {"palette first word", 0xB8000800, true},  {"palette last word", 0xB8000FFC, true},
        {"SRAM first word", 0xF8000000, true},     {"SRAM last word", 0xF8001FFC, true},
        {"past RAM", 0x11000000, false},           {"past SRAM", 0xF8002000, false},
        {"ROM (not writable)", 0x00000100, false},
    };
    LogCapture log;
    for (const Row &row : rows) {
        u32 before = soc_read32(s, row.addr);
        soc_write32(s, row.addr, 0xA5C3E1F0);
        u32 after = soc_read32(s, row.addr);
        if (row.stored)
            EXPECT_EQ(after, 0xA5C3E1F0u) << row.what;
        else
            EXPECT_EQ(after, before) << row.what;
    }
    // Unknown blocks: one line per address and direction.
    EXPECT_EQ(log.count("[HW?] read32  11000000        PC="), 1u);
    EXPECT_EQ(log.count("[HW?] write32 11000000 = A5C3E1F0  PC="), 1u);
    EXPECT_EQ(log.count("[HW?] read32  F8002000"), 1u);
    EXPECT_EQ(log.count("[HW?] write32 00000100 = A5C3E1F0"), 1u);
    EXPECT_EQ(rom_word(rom, 0x100), soc_read32(s, 0x100));
    // The words around the palette belong to the video engine's registers.
    soc_write32(s, 0xB80007FC, 0x11111111);
    soc_write32(s, 0xB8001000, 0x22222222);
    u32 first, last;
    std::memcpy(&first, s->palette, 4);
    std::memcpy(&last, s->palette + SOC_PALETTE_SIZE - 4, 4);
    EXPECT_EQ(first, 0xA5C3E1F0u);
    EXPECT_EQ(last, 0xA5C3E1F0u);
}

// Widths and alignment in RAM: sub-word reads of any lane, rounding down.
TEST_F(BusFixture, WidthsAndAlignment) {
    soc_write32(s, 0x10000100, 0x44332211);
    struct Row {
        int width;
        u32 addr;
        u32 expect;
    };
    const Row rows[] = {
        {32, 0x10000100, 0x44332211}, {32, 0x10000103, 0x44332211}, // unaligned: aligned word
        {16, 0x10000100, 0x2211},     {16, 0x10000101, 0x2211},     // odd: rounded down
        {16, 0x10000102, 0x4433},     {8, 0x10000100, 0x11},        {8, 0x10000101, 0x22},
        {8, 0x10000102, 0x33},        {8, 0x10000103, 0x44},
    };
    for (const Row &row : rows)
        EXPECT_EQ(r(row.width, row.addr), row.expect) << row.width << " @" << std::hex << row.addr;
    soc_write16(s, 0x10000103, 0xBEEF); // rounded down to 0x10000102
    soc_write8(s, 0x10000100, 0x1FF);   // truncated to a byte
    EXPECT_EQ(soc_read32(s, 0x10000100), 0xBEEF22FFu);
}

// The end of an odd-sized ROM: bytes past it read 0 and nothing past the
// image is read; past the ROM the address is an unknown block.
TEST_F(BusFixture, RomEnd) {
    LogCapture log;
    EXPECT_EQ(soc_read32(s, 0x1000), rom_word(rom, 0x1000));
    EXPECT_EQ(soc_read32(s, 0x1000) >> 24, 0u);
    EXPECT_EQ(soc_read16(s, 0x1002), (u32)rom[0x1002]);
    EXPECT_EQ(soc_read8(s, 0x1002), (u32)rom[0x1002]);
    EXPECT_EQ(soc_read8(s, 0x1003), 0u);
    EXPECT_EQ(log.count("[HW?] read8  00001000        PC="), 1u);
    EXPECT_EQ(soc_read32(s, 0xFFC), rom_word(rom, 0xFFC));
}

// Register blocks see whole words: byte and halfword stores are replicated,
// sub-word reads pick their lane of the register word.
TEST_F(BusFixture, RegisterReplicationAndLanes) {
    struct Row {
        int width;
        u32 addr;
        u32 value;
        u32 word; // the register word afterwards
    };
    const Row rows[] = {
        {8, 0x90080000, 0x5A, 0x5A5A5A5A},        {8, 0x90080003, 0x01, 0x01010101},
        {16, 0x90080002, 0x1234, 0x12341234},     {16, 0x90080001, 0xBEEF, 0xBEEFBEEF},
        {32, 0x90080002, 0xCAFEF00D, 0xCAFEF00D},
    };
    for (const Row &row : rows) {
        wr(row.width, row.addr, row.value);
        EXPECT_EQ(s->scratch[0], row.word) << row.width << " @" << std::hex << row.addr;
    }
    soc_write32(s, 0x90080004, 0x89ABCDEF);
    EXPECT_EQ(soc_read32(s, 0x90080044), 0x89ABCDEFu); // the block repeats every 64 bytes
    EXPECT_EQ(soc_read16(s, 0x90080006), 0x89ABu);     // upper half
    EXPECT_EQ(soc_read16(s, 0x90080004), 0xCDEFu);
    EXPECT_EQ(soc_read8(s, 0x90080007), 0x89u);
    EXPECT_EQ(soc_read8(s, 0x90080005), 0xCDu);
}

TEST_F(BusFixture, UnknownAccessLoggedOnce) {
    LogCapture log;
    EXPECT_EQ(soc_read32(s, 0x8FFF0000), 0u);
    soc_write32(s, 0x8FFF0000, 1); // ignored without a log
    EXPECT_EQ(log.count("[HW?] read32  8FFF0000        PC="), 1u);
    EXPECT_EQ(log.count("8FFF0000 ="), 0u);

    log.clear();
    soc_read32(s, 0x12340010);
    soc_read16(s, 0x12340012); // same word, other width: no second line
    soc_read8(s, 0x12340013);
    soc_write8(s, 0x12340011, 7);
    soc_write32(s, 0x12340010, 9); // same word and direction: no second line
    EXPECT_EQ(log.out, "[HW?] read32  12340010        PC=00000000\n"
                       "[HW?] write8 12340010 = 07070707  PC=00000000\n");

    // A known block that does not claim an offset logs it as a word access
    // whatever the store's width: the memory-card window takes no writes.
    log.clear();
    soc_write8(s, 0xA0000005, 0x3C);
    EXPECT_EQ(log.out, "[HW?] write32 A0000004 = 3C3C3C3C  PC=00000000\n");
}

TEST_F(BusFixture, SampleReader) {
    s->ram[0xFFFFFE] = 0x34;
    s->ram[0xFFFFFF] = 0x12;
    s->ram[0x101] = 0xCD;
    s->ram[0x102] = 0xAB;
    u16 v = 0x7777;
    EXPECT_EQ(soc_snd_read_sample(s, 0x10FFFFFF, &v), 0);
    EXPECT_EQ(soc_snd_read_sample(s, 0x0FFFFFFE, &v), 0);
    EXPECT_EQ(v, 0x7777);
    EXPECT_EQ(soc_snd_read_sample(s, 0x10FFFFFE, &v), 1);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(soc_snd_read_sample(s, 0x10000101, &v), 1); // any alignment
    EXPECT_EQ(v, 0xABCD);
}

// Page lookups and the fast path's host pages.
TEST_F(BusFixture, PagesAndFastPath) {
    EXPECT_EQ(soc_read_page(s, 0x10000123), s->ram);
    EXPECT_EQ(soc_rw_page(s, 0x10005000), s->ram + 0x5000);
    EXPECT_EQ(soc_rw_page(s, 0xF8001000), s->sram + 0x1000);
    EXPECT_EQ(soc_read_page(s, 0x00000010), m.h->rom); // whole ROM page
    EXPECT_EQ(soc_rw_page(s, 0x00000010), nullptr);    // ROM is not writable
    EXPECT_EQ(soc_read_page(s, 0x00001000), nullptr);  // partial last page
    EXPECT_EQ(soc_read_page(s, 0xB8000800), nullptr);  // palette page shares registers
    EXPECT_EQ(soc_read_page(s, 0x90080000), nullptr);

    // After one access the entry carries host pages: a host-side change is
    // seen by the next read without another translation.
    soc_read32(s, 0x10003000);
    const TlbEntry &e = s->tlb[3];
    EXPECT_EQ(e.tag, 0x10003001u);
    EXPECT_EQ(e.rd, s->ram + 0x3000);
    EXPECT_EQ(e.wr, s->ram + 0x3000);
    s->ram[0x3004] = 0x42;
    EXPECT_EQ(soc_read8(s, 0x10003004), 0x42u);
}

TEST(BusRom, PaddedImage) {
    u8 *rom = soc_alloc_rom_image(4097);
    ASSERT_NE(rom, nullptr);
    for (u32 i = 4097; i < 8192; i++) // zero-filled up to the page end
        ASSERT_EQ(rom[i], 0) << i;
    soc_free_rom_image(rom);
}

// Hostile register traffic: random widths, values and offsets in every block
// (and a few soft resets), with the peripherals clocked in between, never
// reads or writes outside the machine's buffers.
TEST(BusRobustness, RandomRegisterTraffic) {
    const u16 blocks[] = {0x8FFF, 0x9000, 0x9001, 0x9002, 0x9003, 0x9008, 0x9009, 0x900A, 0x900B,
                          0x900C, 0x900D, 0xA000, 0xA100, 0xA400, 0xA800, 0xB000, 0xB800, 0xBC00,
                          0xC000, 0xC400, 0xDC00, 0x1000, 0x10FF, 0xF800, 0x0000, 0x1234};
    u32 seed = 0x2545F491;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    std::vector<u8> rom(0x1003, 0xE1); // mvn r1, r1, ror #3 ... then "b ." at 0xFFC
    const u32 spin = 0xEAFFFFFE;
    std::memcpy(rom.data() + 0xFFC, &spin, 4);
    TestMachine m(rom);
    Soc *s = m.soc();
    LogCapture quiet;
    for (int i = 0; i < 100000; i++) {
        u32 off = (next() & 7) ? (next() & 0xFF) : (next() & 0xFFFF);
        u32 addr = (u32)blocks[next() % (sizeof blocks / sizeof blocks[0])] << 16 | off;
        u32 v = next();
        switch (next() % 6) {
        case 0: soc_read32(s, addr); break;
        case 1: soc_read16(s, addr); break;
        case 2: soc_read8(s, addr); break;
        case 3: soc_write32(s, addr, v); break;
        case 4: soc_write16(s, addr, v); break;
        default: soc_write8(s, addr, v); break;
        }
        if ((i & 1023) == 0) {
            soc_clock_peripherals(s, 256 + (next() & 1023));
            soc_service_soft_reset(s);
        }
    }
    soc_host_run_frames(m.h, 2);
    EXPECT_EQ(s->frame, 2u);
}

// The unknown-access log against a plain model of its set (8,192 slots,
// at most 4,096 probes): the same lines, also after the set has filled up,
// when no probe can print any more.
TEST(BusUnknownLog, FillsUpLikeItsModel) {
    std::vector<u32> model(8192, 0);
    auto model_log = [&model](u32 addr, u32 is_write) {
        u32 key = ((addr & ~3u) | is_write) + 1u;
        u32 slot = (key * 0x9E3779B1u) >> 19;
        for (u32 i = 0; i < 4096; i++, slot = (slot + 1) & 8191) {
            if (model[slot] == key)
                return false;
            if (model[slot] == 0) {
                model[slot] = key;
                return true;
            }
        }
        return false;
    };
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    LogCapture log;
    u32 seed = 12345, expected = 0;
    for (u32 i = 0; i < 40000; i++) {
        seed = seed * 1103515245u + 12345u;
        // A sweep through unmapped space, revisits of older addresses.
        u32 addr = (i & 3) ? 0x20000000 + 4 * i : 0x20000000 + 4 * ((seed >> 8) % (i + 1));
        u32 w = (seed >> 4) & 1;
        expected += model_log(addr, w);
        soc_log_unknown_io(s, addr, w, 32, 0);
    }
    EXPECT_EQ(log.count("[HW?] "), expected);
    EXPECT_EQ(std::count(model.begin(), model.end(), 0u), 0);
    EXPECT_EQ(std::memcmp(model.data(), s->unknown_io, sizeof s->unknown_io), 0);
    EXPECT_EQ(s->sched.unknown_io_used, 8192u);
}
