// DMA controller: RAM moves, word copies through the bus, status, mask and
// line 12, and the transfers that reach the controller itself or the end of
// the address space.
#include "hw_support.h"

#include "hw/dma.h"

namespace {

constexpr u32 DMA = 0xBC000000;
constexpr u32 BUSY = DMA + 0x0C, START = DMA + 0x10, MASK = DMA + 0x18, STATUS = DMA + 0x1C;
constexpr u32 RAM = 0x10000000;

u32 channel(u32 i) { return DMA + 0x100 + 16 * i; }

void setup(TestMachine &m, u32 ch, u32 count, u32 unit_code, u32 src, u32 dst) {
    m.w32(channel(ch) + 0, count | (unit_code << 16));
    m.w32(channel(ch) + 4, src);
    m.w32(channel(ch) + 8, dst);
}

void fill_pattern(u8 *p, u32 n, u32 seed) {
    for (u32 i = 0; i < n; i++)
        p[i] = (u8)(i * 13 + seed);
}

} // namespace

TEST(Dma, RamMoveOverlapsBothWays) {
    LogCapture log;
    TestMachine m;
    u8 *ram = m.soc()->ram;
    struct Case {
        u32 src, dst, count, unit;
    };
    const Case cases[] = {
        {0x1000, 0x1003, 100, 0}, // forward overlap
        {0x1003, 0x1000, 100, 0}, // backward overlap
        {0x2000, 0x2002, 50, 1},    {0x2002, 0x2000, 50, 1}, {0x3000, 0x3010, 0x3FF, 2},
        {0x3010, 0x3000, 0x3FF, 3}, {0x4000, 0x4000, 10, 2}, {0x0, 0xFFF000, 0x3FF, 3},
    };
    for (const Case &c : cases) {
        fill_pattern(ram, 0x10000, c.src);
        const u32 len = c.count * (c.unit == 0 ? 1 : c.unit == 1 ? 2 : 4);
        std::vector<u8> want(ram, ram + SOC_RAM_SIZE);
        std::vector<u8> tmp(want.begin() + c.src, want.begin() + c.src + len);
        std::copy(tmp.begin(), tmp.end(), want.begin() + c.dst);
        setup(m, 2, c.count, c.unit, RAM + c.src, RAM + c.dst);
        m.w32(START, 1u << 2);
        EXPECT_EQ(std::memcmp(ram, want.data(), SOC_RAM_SIZE), 0) << std::hex << c.src << " -> " << c.dst;
    }
}

// A source outside RAM (boot ROM, SRAM) or a range that runs past RAM's end
// goes word by word through the bus; lengths round up to whole words.
TEST(Dma, WordCopiesThroughTheBus) {
    LogCapture log;
    std::vector<u8> rom(8192);
    fill_pattern(rom.data(), (u32)rom.size(), 5);
    TestMachine m(rom);
    u8 *ram = m.soc()->ram;
    struct Case {
        u32 src, dst, count, unit;
        u32 bytes_copied; // from src rounded down to a word
    };
    const Case cases[] = {
        {0x100, RAM + 0x100, 6, 0, 8},   {0x101, RAM + 0x201, 3, 0, 4}, {0x200, RAM + 0x300, 5, 1, 12},
        {0x400, RAM + 0x400, 16, 2, 64}, {0x800, RAM + 0x800, 1, 3, 4}, {0x1000, RAM + 0x1000, 1023, 2, 4092},
    };
    for (const Case &c : cases) {
        std::memset(ram, 0xEE, 0x3000);
        setup(m, 0, c.count, c.unit, c.src, c.dst);
        m.w32(START, 1);
        const u32 s0 = c.src & ~3u, d0 = (c.dst & ~3u) - RAM;
        EXPECT_EQ(std::memcmp(ram + d0, rom.data() + s0, c.bytes_copied), 0) << std::hex << c.src;
        EXPECT_EQ(ram[d0 + c.bytes_copied], 0xEE) << std::hex << c.src;
        if (d0) {
            EXPECT_EQ(ram[d0 - 1], 0xEE) << std::hex << c.src;
        }
    }
    // On-chip SRAM to RAM.
    fill_pattern(m.soc()->sram, SOC_SRAM_SIZE, 9);
    setup(m, 1, 0x200, 2, 0xF8000800, RAM + 0x8000);
    m.w32(START, 2);
    EXPECT_EQ(std::memcmp(ram + 0x8000, m.soc()->sram + 0x800, 0x800), 0);
    // Past the end of RAM: the words beyond it go to the bus (and are lost).
    fill_pattern(ram + 0xFFFF00, 0x100, 1);
    std::vector<u8> tail(ram + 0xFFFFF0, ram + 0x1000000);
    setup(m, 1, 8, 2, RAM + 0xFFFFF0, RAM + 0xFFFFE0);
    m.w32(START, 2);
    EXPECT_EQ(std::memcmp(ram + 0xFFFFE0, tail.data(), 16), 0);
}

TEST(Dma, ZeroCountAndLogLines) {
    LogCapture log;
    TestMachine m;
    setup(m, 5, 0, 2, RAM, RAM + 0x100);
    m.w32(START, 1u << 5);
    EXPECT_EQ(m.r32(STATUS), 1u << 5);
    EXPECT_TRUE(log.contains("[DMAC] ch5 10000000 -> 10000100, 0 bytes (cfg 00020000)\n")) << log.text;
    // The start register is not stored; other words are plain storage.
    EXPECT_EQ(m.r32(START), 0u);
    m.w32(DMA + 0x1F0, 0xCAFEF00D);
    EXPECT_EQ(m.r32(DMA + 0x1F0), 0xCAFEF00Du);
    EXPECT_EQ(m.r32(DMA + 0x11F0), 0xCAFEF00Du); // bits 12-15 ignored
    log.clear();
    EXPECT_EQ(m.r32(DMA + 0x200), 0u); // bits 9-11: unknown
    EXPECT_TRUE(log.contains("[HW?] read32  BC000200")) << log.text;
    // After 50 transfers only VFLASH_DMALOG prints them.
    for (int i = 0; i < 60; i++)
        m.w32(START, 1);
    log.clear();
    m.w32(START, 1);
    EXPECT_EQ(log.count("[DMAC]"), 0u);
    ScopedEnv env{{"VFLASH_DMALOG", "1"}};
    m.w32(START, 1);
    EXPECT_EQ(log.count("[DMAC] ch0 "), 1u);
}

TEST(Dma, StatusMaskAndLine12) {
    LogCapture log;
    TestMachine m;
    m.w32(BUSY, 0xFF);
    setup(m, 0, 4, 2, RAM, RAM + 0x40);
    setup(m, 3, 4, 2, RAM, RAM + 0x80);
    m.w32(START, 0x09);
    EXPECT_EQ(m.r32(STATUS), 0x09u);
    EXPECT_EQ(m.r32(BUSY), 0xF6u);
    EXPECT_FALSE(m.line(12)); // mask 0
    m.w32(MASK, 0x08);
    EXPECT_TRUE(m.line(12));
    m.w32(STATUS, 0x08); // write one to clear
    EXPECT_EQ(m.r32(STATUS), 0x01u);
    EXPECT_FALSE(m.line(12));
    m.w32(MASK, 0x01);
    EXPECT_TRUE(m.line(12));
    m.w32(STATUS, 0x09);
    EXPECT_FALSE(m.line(12));
    // A start of no channel still drives the line from status and mask.
    m.soc()->dma.regs[0x1C / 4] = 1;
    m.w32(START, 0x100);
    EXPECT_TRUE(m.line(12));
    EXPECT_EQ(m.r32(STATUS), 1u);
}

// A word copy whose destination is a UART's transmit register sends one byte
// per word, as CPU stores would.
TEST(Dma, WordCopyIntoRegisters) {
    LogCapture log;
    TestMachine m;
    const u32 words[2] = {0x0A0A595A, 0x0000000A}; // "ZY\n\n", "\n"
    std::memcpy(m.soc()->ram + 0x500, words, 8);
    setup(m, 0, 4, 0, RAM + 0x500, 0x90030000);
    setup(m, 1, 1, 2, RAM + 0x504, 0x90030000);
    m.w32(START, 1);
    m.w32(START, 2);
    EXPECT_TRUE(log.contains("[UART1] Z\n")) << log.text;
}

// A transfer that writes the start register (or an alias of it) does not
// recurse: the start is latched and runs once after the running transfers.
TEST(Dma, StartWrittenByATransferIsLatched) {
    LogCapture log;
    TestMachine m;
    u8 *ram = m.soc()->ram;
    // Channel 0 copies two words to the aliases 0xBC00100C (busy word) and
    // 0xBC001010 (start): the second starts channel 1.
    const u32 busy_then_start[2] = {0, 0x02};
    std::memcpy(ram + 0x600, busy_then_start, 8);
    setup(m, 0, 2, 2, RAM + 0x600, 0xBC00100C);
    setup(m, 1, 4, 2, RAM + 0x800, RAM + 0x900);
    fill_pattern(ram + 0x700, 16, 1);
    fill_pattern(ram + 0x800, 16, 2);
    // Channel 2 (also started by the guest) rewrites channel 1's source
    // after channel 0 latched the start: the latched start sees it.
    const u32 new_src = RAM + 0x700;
    std::memcpy(ram + 0x680, &new_src, 4);
    setup(m, 2, 1, 2, RAM + 0x680, channel(1) + 4);
    m.w32(START, 0x05);
    EXPECT_EQ(m.r32(STATUS), 0x07u);
    EXPECT_EQ(std::memcmp(ram + 0x900, ram + 0x700, 16), 0);
    // Order of the log: channel 0, channel 2, then the latched channel 1.
    const size_t a = log.text.find("[DMAC] ch0"), b = log.text.find("[DMAC] ch2"), c = log.text.find("[DMAC] ch1");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(log.count("[DMAC] ch1"), 1u);
}

TEST(Dma, SelfRestartingTransferStops) {
    LogCapture log;
    ScopedEnv env{{"VFLASH_DMALOG", nullptr}};
    TestMachine m;
    const u32 start_self = 0x01;
    std::memcpy(m.soc()->ram + 0x600, &start_self, 4);
    setup(m, 0, 1, 2, RAM + 0x600, START);
    m.w32(START, 1);
    EXPECT_EQ(m.r32(STATUS), 1u);
    EXPECT_TRUE(log.contains("[DMAC] transfers keep restarting themselves")) << log.text.substr(0, 400);
    // The controller is usable afterwards.
    setup(m, 1, 1, 2, RAM + 0x600, RAM + 0x640);
    m.w32(STATUS, 0xFF);
    m.w32(START, 2);
    EXPECT_EQ(m.r32(STATUS), 2u);
    EXPECT_EQ(m.soc()->ram[0x640], 0x01);
}

// Ranges that end at 0xFFFFFFFF stop there: nothing spills past the end of
// the address space onto address 0 and beyond.
TEST(Dma, RangesAtTheEndOfTheAddressSpaceDoNotWrap) {
    LogCapture log;
    TestMachine m;
    u8 *ram = m.soc()->ram;
    std::memset(ram, 0x11, 0x100);
    // Source up to the end: words at 0xFFFFFFF8 and 0xFFFFFFFC only (unknown
    // register block, read as 0).
    setup(m, 0, 2, 2, 0xFFFFFFF8, RAM);
    m.w32(START, 1);
    EXPECT_EQ(ram[0], 0x00);
    EXPECT_EQ(ram[7], 0x00);
    EXPECT_EQ(ram[8], 0x11);
    // Destination up to the end.
    setup(m, 1, 4, 2, RAM, 0xFFFFFFF0);
    m.w32(START, 2);
    EXPECT_EQ(m.r32(STATUS), 3u);
    // Unaligned source at the very end: 3 bytes are one word.
    setup(m, 2, 3, 0, 0xFFFFFFFE, RAM + 0x80);
    m.w32(START, 4);
    EXPECT_EQ(ram[0x80], 0x00);
    EXPECT_EQ(ram[0x84], 0x11);
    // Watch lines use the range that was really written.
    m.soc()->watch_addr = 0xFFFFFFF0;
    m.soc()->watch_len = 0x10;
    log.clear();
    m.w32(START, 2);
    EXPECT_TRUE(log.contains("[WATCH] DMAC ch1 10000000 -> FFFFFFF0, 16 bytes")) << log.text;
}

// Word copies whose source or destination runs past 0xFFFFFFFF wrap with
// 32-bit addresses: 16 bytes from 0xFFFFFFF8 put the boot ROM's word 0 at
// destination + 8. The destination wraps too (seen here through the MMU,
// which maps both ends of the address space onto RAM), and the write watch
// sees the bytes written on both sides of the wrap.
TEST(Dma, RangesPastTheEndOfTheAddressSpaceWrap) {
    LogCapture log;
    TestMachine m(rom_words({0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2, 0xA3A3A3A3}, 4096));
    u8 *ram = m.soc()->ram;
    auto ram32 = [&](u32 off) { return m.ram32(RAM + off); };
    std::memset(ram, 0x11, 0x100);
    // Source at the end (an unknown register block, read as 0), then on at 0.
    setup(m, 0, 4, 2, 0xFFFFFFF8, RAM);
    m.w32(START, 1);
    EXPECT_EQ(ram32(0), 0u);
    EXPECT_EQ(ram32(4), 0u);
    EXPECT_EQ(ram32(8), 0xA0A0A0A0u);
    EXPECT_EQ(ram32(12), 0xA1A1A1A1u);
    EXPECT_EQ(ram32(16), 0x11111111u);
    // An unaligned source 2 bytes before the end: 6 bytes are two words,
    // the second read at 2, rounded down to the ROM's word 0.
    setup(m, 2, 6, 0, 0xFFFFFFFE, RAM + 0x80);
    m.w32(START, 4);
    EXPECT_EQ(ram32(0x80), 0u);
    EXPECT_EQ(ram32(0x84), 0xA0A0A0A0u);
    EXPECT_EQ(ram32(0x88), 0x11111111u);

    // Destination at the end: the top megabyte maps to RAM + 0x200000, the
    // first to RAM + 0x300000.
    Arm9Cpu &cpu = m.cpu();
    const u32 ttb = 0x10004000;
    auto l1 = [&](u32 mb, u32 desc) { std::memcpy(ram + (ttb - RAM) + 4 * mb, &desc, 4); };
    for (u32 mb = 0x100; mb < 0x110; mb++)
        l1(mb, (mb << 20) | 2); // RAM flat
    l1(0xFFF, 0x10200000 | 2);
    l1(0xBC0, 0xBC000000 | 2); // the DMA controller flat
    l1(0x000, 0x10300000 | 2);
    cpu.cp15.ttb = ttb;
    cpu.cp15.mmu_enabled = 1;
    cpu.cp15.generation++;
    const u32 words[] = {0xB0B0B0B0, 0xB1B1B1B1, 0xB2B2B2B2, 0xB3B3B3B3};
    std::memcpy(ram + 0x100, words, sizeof words);
    setup(m, 1, 4, 2, RAM + 0x100, 0xFFFFFFF8);
    m.soc()->watch_addr = 0;
    m.soc()->watch_len = 8;
    log.clear();
    m.w32(START, 2);
    EXPECT_EQ(ram32(0x2FFFF8), 0xB0B0B0B0u);
    EXPECT_EQ(ram32(0x2FFFFC), 0xB1B1B1B1u);
    EXPECT_EQ(ram32(0x300000), 0xB2B2B2B2u);
    EXPECT_EQ(ram32(0x300004), 0xB3B3B3B3u);
    EXPECT_EQ(m.r32(STATUS), 7u);
    EXPECT_TRUE(log.contains("[WATCH] DMAC ch1 10000100 -> FFFFFFF8, 16 bytes")) << log.text;
    // A watch on the top bytes sees the same copy; one behind the wrapped
    // part does not.
    struct Watch {
        u32 addr, len;
        bool hit;
    };
    const Watch watches[] = {{0xFFFFFFFC, 4, true}, {0xFFFFFFF0, 8, false}, {4, 4, true}, {8, 0x100, false}};
    for (const Watch &w : watches) {
        m.soc()->watch_addr = w.addr;
        m.soc()->watch_len = w.len;
        log.clear();
        m.w32(START, 2);
        EXPECT_EQ(log.contains("[WATCH] DMAC ch1"), w.hit) << std::hex << w.addr << "+" << w.len;
    }
    // A long copy across the end finishes, and the watch line gives the
    // whole length asked for.
    for (u32 w = 0; w < 1023; w++) {
        const u32 v = 0xC0000000 | w;
        std::memcpy(ram + 0x100 + 4 * w, &v, 4);
    }
    setup(m, 1, 1023, 2, RAM + 0x100, 0xFFFFFFF8);
    m.w32(STATUS, 0xFF);
    m.soc()->watch_addr = 0xFFFFFFF8;
    m.soc()->watch_len = 8;
    log.clear();
    m.w32(START, 2);
    EXPECT_EQ(m.r32(STATUS), 2u);
    EXPECT_EQ(ram32(0x2FFFF8), 0xC0000000u);
    EXPECT_EQ(ram32(0x300000 + 4 * 1022 - 8), 0xC00003FEu);
    EXPECT_TRUE(log.contains("[WATCH] DMAC ch1 10000100 -> FFFFFFF8, 4092 bytes")) << log.text;
}

// The word path writes whole aligned words: the write watch sees the bytes
// really written, not the requested range.
TEST(Dma, WatchCoversTheAlignedWords) {
    LogCapture log;
    std::vector<u8> rom(4096, 0xAB);
    TestMachine m(rom);
    m.soc()->watch_addr = RAM + 0x100;
    m.soc()->watch_len = 2;
    // Requested [0x10000102, +4): written [0x10000100, 0x10000108).
    setup(m, 0, 4, 0, 0x0, RAM + 0x102);
    log.clear();
    m.w32(START, 1);
    EXPECT_TRUE(log.contains("[WATCH] DMAC ch0 00000000 -> 10000102, 4 bytes frame 0\n")) << log.text;
    EXPECT_EQ(m.soc()->ram[0x100], 0xAB);
    // A RAM move writes exactly its range: [0x10000102, +4) misses it.
    setup(m, 1, 4, 0, RAM + 0x200, RAM + 0x102);
    log.clear();
    m.w32(START, 2);
    EXPECT_FALSE(log.contains("[WATCH] DMAC")) << log.text;
    setup(m, 1, 4, 0, RAM + 0x200, RAM + 0xFE);
    m.w32(START, 2);
    EXPECT_TRUE(log.contains("[WATCH] DMAC ch1 10000200 -> 100000FE, 4 bytes")) << log.text;
}

// A RAM move into a page the table walk has read flushes the TLB, as a CPU
// store there would.
TEST(Dma, MoveIntoPageTableFlushesTlb) {
    LogCapture log;
    TestMachine m;
    m.soc()->pt_marks[0x20] = 1;
    m.r32(RAM + 0x5000); // fill an entry
    const u32 gen = m.cpu().cp15.generation;
    setup(m, 0, 4, 2, RAM + 0x100, RAM + 0x1F000);
    m.w32(START, 1);
    EXPECT_EQ(m.cpu().cp15.generation, gen);       // unmarked page: nothing
    setup(m, 0, 4, 2, RAM + 0x100, RAM + 0x1FFFC); // straddles into page 0x20
    m.w32(START, 1);
    EXPECT_NE(m.cpu().cp15.generation, gen);
    EXPECT_EQ(m.soc()->tlb_gen, m.cpu().cp15.generation);
}
