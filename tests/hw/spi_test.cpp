// SPI controller: bit packing of a transfer, the system flash commands, the
// memory card commands, address wrap at the image ends, the card's changed
// flag and the read window.
#include "hw_support.h"

#include <algorithm>

#include "hw/storage.h"

namespace {

constexpr u32 SPI = 0xA1000000;
constexpr u32 CTRL = SPI + 0x04, DATA = SPI + 0x1C, DATA_LO = SPI + 0x20;
constexpr u32 GPIO_A_P2_OUT = 0x90000000 + (2 << 6) + 0x14;

struct Spi {
    TestMachine &m;
    void select_flash() { m.w32(GPIO_A_P2_OUT, 0x08); }
    void select_card() { m.w32(GPIO_A_P2_OUT, 0x00); }
    // One transfer of `bits` bits with the bytes given (top byte first); the
    // answer comes back as a 64-bit number (high word 0x1C, low word 0x20).
    u64 xfer(u32 bits, u64 out) {
        m.w32(DATA, (u32)(out >> 32));
        m.w32(DATA_LO, (u32)out);
        m.w32(CTRL, ((bits - 1) << 16) | 1);
        return ((u64)m.r32(DATA) << 32) | m.r32(DATA_LO);
    }
    // A transfer of the given bytes; returns the received bytes.
    std::vector<u8> bytes(std::vector<u8> tx) {
        u64 out = 0;
        for (size_t j = 0; j < 8; j++)
            out = (out << 8) | (j < tx.size() ? tx[j] : 0);
        const u32 bits = (u32)tx.size() * 8;
        u64 in = xfer(bits, out);
        std::vector<u8> rx(tx.size());
        if (bits > 32) {
            // 0x1C holds the first 32 bits received, 0x20 the last 32.
            u64 r = ((in >> 32) << (bits - 32)) | (in & 0xFFFFFFFFu);
            for (size_t j = 0; j < rx.size(); j++)
                rx[j] = (u8)(r >> (8 * (rx.size() - 1 - j)));
        } else {
            for (size_t j = 0; j < rx.size(); j++)
                rx[j] = (u8)(in >> (32 + 8 * (rx.size() - 1 - j)));
        }
        return rx;
    }
};

std::vector<u8> card_image(u32 size = MEMCARD_SIZE) {
    std::vector<u8> img(size);
    for (u32 i = 0; i < size; i++)
        img[i] = (u8)((i * 7) ^ (i >> 8) ^ (i >> 16));
    return img;
}

} // namespace

// How the bits of one transfer map onto the data words, with the flash
// answering 0x00 bytes and the status byte, and without a card answering
// ones.
TEST(Spi, BitPackingTable) {
    LogCapture log;
    struct Case {
        bool flash;
        u32 bits;
        u32 data, data_lo;
        u32 want, want_lo;
    };
    const Case cases[] = {
        // Fewer than 8 bits: ones shift in, no device sees the transfer.
        {false, 1, 0x80000001, 0x11111111, 0x00000003, 0x11111111},
        {true, 7, 0x05000000, 0x11111111, 0x8000007F, 0x11111111},
        // Status read: the first byte answers 0, the rest the status.
        {true, 8, 0x05000000, 0, 0x00000000, 0},
        {true, 12, 0x05ABCDEF, 0, 0xBCDEF00F, 0},
        {true, 16, 0x05000000, 0, 0x0000000C, 0},
        {true, 20, 0x05000000, 0, 0x000000CF, 0},
        {true, 32, 0x05000000, 0, 0x000C0C0C, 0},
        {true, 40, 0x05000000, 0x22222222, 0x000C0C0C, 0x0C0C0C0C},
        {true, 44, 0x05000000, 0, 0x000C0C0C, 0xC0C0C0CF},
        {true, 64, 0x05000000, 0, 0x000C0C0C, 0x0C0C0C0C},
        // No card: all ones, whatever the length.
        {false, 8, 0x03000000, 0, 0x000000FF, 0},
        {false, 24, 0x12345678, 0, 0x78FFFFFF, 0},
        {false, 32, 0x03000000, 0, 0xFFFFFFFF, 0},
        {false, 33, 0x03000000, 0x01234567, 0xFFFFFFFF, 0xFFFFFFFF},
        {false, 64, 0x03000000, 0x01234567, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    TestMachine m;
    Spi spi{m};
    for (const Case &c : cases) {
        if (c.flash)
            spi.select_flash();
        else
            spi.select_card();
        m.w32(DATA, c.data);
        m.w32(DATA_LO, c.data_lo);
        m.w32(CTRL, ((c.bits - 1) << 16) | 1);
        EXPECT_EQ(m.r32(DATA), c.want) << c.bits << (c.flash ? " flash" : " card");
        EXPECT_EQ(m.r32(DATA_LO), c.want_lo) << c.bits << (c.flash ? " flash" : " card");
    }
}

TEST(Spi, RegistersAndTransferStart) {
    LogCapture log;
    TestMachine m;
    EXPECT_EQ(m.r32(SPI + 0x10), 1u); // always ready
    m.w32(SPI + 0x10, 0xAA);
    EXPECT_EQ(m.soc()->spi.regs[4], 0xAAu);
    EXPECT_EQ(m.r32(SPI + 0x10), 1u);
    EXPECT_EQ(m.r32(SPI + 0x50), 0xAAu); // word 4 at another address
    // Only a control write at offset 0x04 with bit 0 starts a transfer.
    m.w32(DATA, 0x12345678);
    m.w32(CTRL, 0x00070000);
    m.w32(SPI + 0x44, 0x00070001);
    EXPECT_EQ(m.r32(DATA), 0x12345678u);
    EXPECT_EQ(m.r32(CTRL), 0x00070001u);
    m.w32(CTRL, 0x00070001);
    EXPECT_EQ(m.r32(DATA), 0x345678FFu);
}

TEST(Spi, FlashReadsAndIds) {
    LogCapture log;
    TestMachine m;
    Spi spi{m};
    spi.select_flash();
    u8 *flash = m.soc()->flash.image;
    for (u32 i = 0; i < SYSFLASH_SIZE; i++)
        flash[i] = (u8)(i ^ (i >> 8));
    // Read: data from the fifth byte on, wrapping at 64 KB.
    EXPECT_EQ(spi.bytes({0x03, 0x00, 0x12, 0x34, 0, 0, 0, 0}),
              (std::vector<u8>{0, 0, 0, 0, flash[0x1234], flash[0x1235], flash[0x1236], flash[0x1237]}));
    EXPECT_EQ(spi.bytes({0x03, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}),
              (std::vector<u8>{0, 0, 0, 0, flash[0xFFFE], flash[0xFFFF], flash[0], flash[1]}));
    // Fast read: one dummy byte more.
    EXPECT_EQ(spi.bytes({0x0B, 0x00, 0xFF, 0xFE, 0, 0, 0}),
              (std::vector<u8>{0, 0, 0, 0, 0, flash[0xFFFE], flash[0xFFFF]}));
    // IDs alternate by address parity.
    EXPECT_EQ(spi.bytes({0x90, 0, 0, 0, 0, 0, 0, 0}), (std::vector<u8>{0, 0, 0, 0, 0xBF, 0x48, 0xBF, 0x48}));
    EXPECT_EQ(spi.bytes({0xAB, 0, 0, 1, 0, 0}), (std::vector<u8>{0, 0, 0, 0, 0x48, 0xBF}));
    // Commands that do nothing answer zeros.
    EXPECT_EQ(spi.bytes({0x00, 1, 2, 3}), (std::vector<u8>{0, 0, 0, 0}));
    EXPECT_EQ(spi.bytes({0x50, 1, 2, 3}), (std::vector<u8>{0, 0, 0, 0}));
    EXPECT_EQ(spi.bytes({0x77, 1, 2, 3}), (std::vector<u8>{0, 0, 0, 0}));
}

TEST(Spi, FlashWriteEnableRules) {
    LogCapture log;
    TestMachine m;
    Spi spi{m};
    spi.select_flash();
    u8 *flash = m.soc()->flash.image;
    auto status = [&]() { return spi.bytes({0x05, 0})[1]; };
    EXPECT_EQ(status(), 0x0C);
    // Status write: block protection bits only, WEL kept.
    spi.bytes({0x01, 0xFF});
    EXPECT_EQ(status(), 0x0C);
    spi.bytes({0x06});
    EXPECT_EQ(status(), 0x0E);
    spi.bytes({0x01, 0xF3});
    EXPECT_EQ(status(), 0x02);
    spi.bytes({0x01}); // too short: no change
    EXPECT_EQ(status(), 0x02);
    spi.bytes({0x01, 0xFF});
    EXPECT_EQ(status(), 0x0E);
    spi.bytes({0x04});
    EXPECT_EQ(status(), 0x0C);

    // Byte program needs WEL, ANDs the byte in and clears WEL.
    flash[0x0100] = 0xF0;
    spi.bytes({0x02, 0, 0x01, 0x00, 0x3C});
    EXPECT_EQ(flash[0x0100], 0xF0);
    spi.bytes({0x06});
    spi.bytes({0x02, 0, 0x01, 0x00, 0x3C});
    EXPECT_EQ(flash[0x0100], 0x30);
    EXPECT_EQ(status(), 0x0C);
    // A 32-bit program clears WEL but programs nothing.
    spi.bytes({0x06});
    spi.bytes({0x02, 0, 0x01, 0x00});
    EXPECT_EQ(status(), 0x0C);
    EXPECT_EQ(flash[0x0100], 0x30);
    // The address is 16 bits; the first address byte is ignored.
    spi.bytes({0x06});
    spi.bytes({0x02, 0x77, 0xFF, 0xFF, 0x0F});
    EXPECT_EQ(flash[0xFFFF], 0x0F);
}

TEST(Spi, FlashErases) {
    LogCapture log;
    TestMachine m;
    Spi spi{m};
    spi.select_flash();
    u8 *flash = m.soc()->flash.image;
    auto fill_zero = [&]() { std::memset(flash, 0, SYSFLASH_SIZE); };
    auto erased = [&](u32 from, u32 len) {
        for (u32 i = 0; i < SYSFLASH_SIZE; i++) {
            const bool in = i - from < len;
            if (flash[i] != (in ? 0xFF : 0x00))
                return false;
        }
        return true;
    };
    struct Case {
        std::vector<u8> cmd;
        u32 from, len;
    };
    const Case cases[] = {
        {{0x20, 0, 0x5F, 0xFF}, 0x5000, 0x1000},
        {{0x20, 0, 0xFF, 0xFF}, 0xF000, 0x1000},
        {{0x52, 0, 0x7F, 0xFF}, 0x0000, 0x8000},
        {{0x52, 0, 0x80, 0x00}, 0x8000, 0x8000},
        {{0x60}, 0, SYSFLASH_SIZE},
        {{0xC7}, 0, SYSFLASH_SIZE},
    };
    for (const Case &c : cases) {
        fill_zero();
        spi.bytes(c.cmd);
        EXPECT_TRUE(erased(0, 0)) << "without WEL " << std::hex << +c.cmd[0];
        spi.bytes({0x06});
        spi.bytes(c.cmd);
        EXPECT_TRUE(erased(c.from, c.len)) << std::hex << +c.cmd[0];
        EXPECT_EQ(spi.bytes({0x05, 0})[1], 0x0C) << "WEL cleared";
    }
}

TEST(Spi, FlashAutoIncrementProgramWraps) {
    LogCapture log;
    TestMachine m;
    Spi spi{m};
    spi.select_flash();
    u8 *flash = m.soc()->flash.image;
    spi.bytes({0xAF, 0, 0xFF, 0xFE, 0x11}); // ignored: no WEL
    EXPECT_EQ(flash[0xFFFE], 0xFF);
    EXPECT_EQ(m.soc()->flash.aai_mode, 0);
    spi.bytes({0x06});
    spi.bytes({0xAF, 0, 0xFF, 0xFE, 0x11});
    EXPECT_EQ(flash[0xFFFE], 0x11);
    EXPECT_EQ(m.soc()->flash.aai_mode, 1);
    spi.bytes({0xAF, 0x22});
    spi.bytes({0xAF, 0x33}); // wraps to address 0
    spi.bytes({0xAF});       // too short: nothing, address kept
    spi.bytes({0xAF, 0x44, 0x99});
    EXPECT_EQ(flash[0xFFFF], 0x22);
    EXPECT_EQ(flash[0x0000], 0x33);
    EXPECT_EQ(flash[0x0001], 0x44);
    EXPECT_EQ(flash[0x0002], 0xFF);
    EXPECT_EQ(spi.bytes({0x05, 0})[1], 0x0E); // WEL stays set
    spi.bytes({0x04});
    EXPECT_EQ(m.soc()->flash.aai_mode, 0);
    EXPECT_EQ(spi.bytes({0x05, 0})[1], 0x0C);
    // A first AAI transfer shorter than five bytes programs nothing but
    // starts the sequence.
    spi.bytes({0x06});
    spi.bytes({0xAF, 0, 0x10, 0x00});
    spi.bytes({0xAF, 0x5A});
    EXPECT_EQ(flash[0x1000], 0xFF);
    EXPECT_EQ(flash[0x1001], 0x5A);
}

TEST(Spi, CardReadsAndIds) {
    LogCapture log;
    TestMachine m;
    std::vector<u8> img = card_image();
    ASSERT_TRUE(memcard_load(m.soc(), img.data(), (u32)img.size()));
    Spi spi{m};
    spi.select_card();
    const u8 *card = m.soc()->card.image;
    auto at = [&](u32 a) { return card[a & 0x7FFFFF]; };
    // 64-bit read: bytes X to X + 3 in positions 4-7, so 0x20 holds them
    // big-endian and 0x1C reads all ones.
    EXPECT_EQ(spi.xfer(64, 0x03123456ull << 32), 0xFFFFFFFF00000000ull | ((u64)at(0x123456) << 24) |
                                                     (at(0x123457) << 16) | (at(0x123458) << 8) | at(0x123459));
    // Address wrap at the end of the card, with the top address bit ignored.
    for (u32 x : {0x7FFFFEu, 0xFFFFFDu}) {
        EXPECT_EQ(spi.bytes({0x03, (u8)(x >> 16), (u8)(x >> 8), (u8)x, 0, 0, 0, 0}),
                  (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF, at(x), at(x + 1), at(x + 2), at(x + 3)}));
        EXPECT_EQ(spi.bytes({0x0B, (u8)(x >> 16), (u8)(x >> 8), (u8)x, 0, 0, 0, 0}),
                  (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, at(x), at(x + 1), at(x + 2)}));
    }
    // Eight-byte headers leave no room for data.
    for (u8 c : {0x68, 0xE8, 0x52, 0xD2})
        EXPECT_EQ(spi.bytes({c, 0, 0, 0, 0, 0, 0, 0}), std::vector<u8>(8, 0xFF)) << std::hex << +c;
    EXPECT_EQ(spi.bytes({0x9F, 0, 0, 0, 0, 0, 0, 0}),
              (std::vector<u8>{0xFF, 0x1F, 0x28, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(spi.bytes({0x9F, 0, 0}), (std::vector<u8>{0xFF, 0x1F, 0x28}));
    EXPECT_EQ(spi.bytes({0x57, 0, 0, 0}), (std::vector<u8>{0xFF, 0xBD, 0xBD, 0xBD}));
    EXPECT_EQ(spi.bytes({0xD7, 0}), (std::vector<u8>{0xFF, 0xBD}));
    EXPECT_EQ(spi.bytes({0x42, 1, 2, 3, 4, 5, 6, 7}), std::vector<u8>(8, 0xFF));
    EXPECT_EQ(m.soc()->card.changed, 0u);
}

TEST(Spi, CardBuffersAndPages) {
    LogCapture log;
    TestMachine m;
    std::vector<u8> img = card_image();
    ASSERT_TRUE(memcard_load(m.soc(), img.data(), (u32)img.size()));
    Spi spi{m};
    spi.select_card();
    u8 *card = m.soc()->card.image;
    const u32 page = 0x7FFC00; // the last page
    const u32 other = 0x001400;
    // Page to buffer 1 / 2, read back from the buffer with wrap inside it.
    spi.bytes({0x53, 0x7F, 0xFC, 0x00});
    spi.bytes({0x55, 0x00, 0x14, 0x00});
    EXPECT_EQ(std::memcmp(m.soc()->card.buf[0], card + page, 1024), 0);
    EXPECT_EQ(std::memcmp(m.soc()->card.buf[1], card + other, 1024), 0);
    EXPECT_EQ(
        spi.bytes({0x54, 0x00, 0x03, 0xFE, 0, 0, 0, 0}),
        (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF, card[page + 0x3FE], card[page + 0x3FF], card[page], card[page + 1]}));
    EXPECT_EQ(
        spi.bytes({0xD6, 0x00, 0x00, 0x10, 0, 0, 0, 0}),
        (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, card[other + 0x10], card[other + 0x11], card[other + 0x12]}));
    EXPECT_EQ(spi.bytes({0x56, 0x00, 0x00, 0x10, 0, 0})[4], card[other + 0x10]);
    EXPECT_EQ(spi.bytes({0xD4, 0x00, 0x00, 0x10, 0, 0, 0})[5], card[page + 0x10]);
    EXPECT_EQ(m.soc()->card.changed, 0u);

    // Buffer writes, wrapping inside the buffer; no change to the card yet.
    spi.bytes({0x84, 0x00, 0x03, 0xFF, 0xA1, 0xA2, 0xA3});
    EXPECT_EQ(m.soc()->card.buf[0][0x3FF], 0xA1);
    EXPECT_EQ(m.soc()->card.buf[0][0x000], 0xA2);
    EXPECT_EQ(m.soc()->card.buf[0][0x001], 0xA3);
    spi.bytes({0x87, 0x00, 0x00, 0x20, 0xB1});
    EXPECT_EQ(m.soc()->card.buf[1][0x20], 0xB1);
    EXPECT_EQ(m.soc()->card.changed, 0u);

    // Buffer to page: plain copy, and the AND form that programs without
    // erasing.
    spi.bytes({0x83, 0x00, 0x08, 0x00});
    EXPECT_EQ(std::memcmp(card + 0x800, m.soc()->card.buf[0], 1024), 0);
    EXPECT_EQ(memcard_dirty(m.soc(), 1), 1u);
    std::vector<u8> before(card + 0x2000, card + 0x2400);
    spi.bytes({0x89, 0x00, 0x20, 0x00});
    for (u32 i = 0; i < 1024; i++)
        ASSERT_EQ(card[0x2000 + i], before[i] & m.soc()->card.buf[1][i]) << i;
    EXPECT_EQ(memcard_dirty(m.soc(), 1), 1u);
    before.assign(card + 0x2000, card + 0x2400);
    spi.bytes({0x88, 0x00, 0x20, 0x00});
    for (u32 i = 0; i < 1024; i++)
        ASSERT_EQ(card[0x2000 + i], before[i] & m.soc()->card.buf[0][i]) << i;
    // Write through a buffer into a page in one command.
    spi.bytes({0x85, 0x00, 0x30, 0x05, 0xC1, 0xC2});
    EXPECT_EQ(card[0x3005], 0xC1);
    EXPECT_EQ(card[0x3006], 0xC2);
    EXPECT_EQ(std::memcmp(card + 0x3000, m.soc()->card.buf[1], 1024), 0);
    spi.bytes({0x82, 0x7F, 0xFF, 0xFF, 0xD1});
    EXPECT_EQ(card[0x7FFFFF], 0xD1);
}

TEST(Spi, CardErases) {
    LogCapture log;
    TestMachine m;
    std::vector<u8> img(MEMCARD_SIZE, 0x00);
    img[0] = 1; // not blank: no marker
    ASSERT_TRUE(memcard_load(m.soc(), img.data(), (u32)img.size()));
    Spi spi{m};
    spi.select_card();
    u8 *card = m.soc()->card.image;
    struct Case {
        std::vector<u8> cmd;
        u32 from, len;
    };
    const Case cases[] = {
        {{0x81, 0x12, 0x37, 0xFF}, 0x123400, 0x400},   {{0x81, 0xFF, 0xFF, 0xFF}, 0x7FFC00, 0x400},
        {{0x50, 0x12, 0x3F, 0xFF}, 0x122000, 0x2000},  {{0x50, 0xFF, 0xFF, 0xFF}, 0x7FE000, 0x2000},
        {{0x7C, 0x47, 0xFF, 0xFF}, 0x440000, 0x40000}, {{0x7C, 0xFF, 0xFF, 0xFF}, 0x7C0000, 0x40000},
        {{0xC7, 0x94, 0x80, 0x9A}, 0, MEMCARD_SIZE},
    };
    for (const Case &c : cases) {
        std::memset(card, 0, MEMCARD_SIZE);
        memcard_dirty(m.soc(), 1);
        spi.bytes(c.cmd);
        EXPECT_EQ(memcard_dirty(m.soc(), 1), 1u) << std::hex << +c.cmd[0];
        u32 bad = 0;
        for (u32 i = 0; i < MEMCARD_SIZE; i++)
            bad += card[i] != ((i - c.from < c.len) ? 0xFF : 0x00);
        EXPECT_EQ(bad, 0u) << std::hex << +c.cmd[0] << " " << c.from;
    }
    // Chip erase needs its three key bytes.
    std::memset(card, 0, MEMCARD_SIZE);
    for (std::vector<u8> cmd :
         {std::vector<u8>{0xC7, 0x94, 0x80, 0x9B}, std::vector<u8>{0xC7, 0x94, 0x80}, std::vector<u8>{0xC7}}) {
        spi.bytes(cmd);
        EXPECT_EQ(memcard_dirty(m.soc(), 1), 0u);
        EXPECT_EQ(card[0], 0x00);
    }
}

// Repeated chip erases skip the fill while the card is still erased, and
// every kind of programming in between is erased again by the next one.
TEST(Spi, RepeatedChipErasesStayCorrect) {
    LogCapture log;
    TestMachine m;
    std::vector<u8> img = card_image();
    ASSERT_TRUE(memcard_load(m.soc(), img.data(), (u32)img.size()));
    Spi spi{m};
    spi.select_card();
    const u8 *card = m.soc()->card.image;
    auto all_erased = [&] {
        for (u32 i = 0; i < MEMCARD_SIZE; i++)
            if (card[i] != 0xFF)
                return false;
        return true;
    };
    const std::vector<u8> chip_erase = {0xC7, 0x94, 0x80, 0x9A};
    const std::vector<std::vector<u8>> programs = {
        {0x82, 0x00, 0x10, 0x00, 0x12}, // buffer 1 write into a page
        {0x85, 0x7F, 0xFF, 0xFF, 0x34}, // buffer 2 write into a page
        {0x84, 0x00, 0x00, 0x00, 0x00}, // buffer 1 only...
        {0x83, 0x00, 0x20, 0x00},       // ...then buffer 1 to a page
        {0x88, 0x00, 0x30, 0x00},       // AND-program from buffer 1
    };
    spi.bytes(chip_erase);
    EXPECT_TRUE(all_erased());
    for (const std::vector<u8> &p : programs) {
        spi.bytes(p);
        spi.bytes(chip_erase);
        EXPECT_TRUE(all_erased()) << std::hex << +p[0];
        EXPECT_EQ(memcard_dirty(m.soc(), 1), 1u);
    }
    // A reloaded card is not known to be erased.
    ASSERT_TRUE(memcard_load(m.soc(), img.data(), (u32)img.size()));
    spi.bytes(chip_erase);
    EXPECT_TRUE(all_erased());
}

// Every command byte against a card: the changed flag is set by exactly the
// commands that modify the card, and by nothing when the flash is selected.
TEST(Spi, ChangedFlagByExactlyTheModifyingCommands) {
    LogCapture log;
    TestMachine m;
    ASSERT_TRUE(memcard_load(m.soc(), nullptr, 0));
    Spi spi{m};
    const std::vector<u8> modifying = {0x50, 0x7C, 0x81, 0x82, 0x83, 0x85, 0x86, 0x88, 0x89, 0xC7};
    for (u32 c = 0; c < 256; c++) {
        spi.select_card();
        memcard_dirty(m.soc(), 1);
        spi.bytes({(u8)c, 0x94, 0x80, 0x9A, 0x00, 0x00, 0x00, 0x00});
        const bool want = std::find(modifying.begin(), modifying.end(), (u8)c) != modifying.end();
        EXPECT_EQ(memcard_dirty(m.soc(), 1), want ? 1u : 0u) << std::hex << c;
        spi.select_flash();
        spi.bytes({0x06});
        spi.bytes({(u8)c, 0x94, 0x80, 0x9A, 0x00, 0x00, 0x00, 0x00});
        EXPECT_EQ(memcard_dirty(m.soc(), 1), 0u) << "flash " << std::hex << c;
    }
}

TEST(Spi, NoCardAnswersAllOnes) {
    LogCapture log;
    TestMachine m;
    Spi spi{m};
    spi.select_card();
    const s32 logged_before = m.soc()->spi.log_count;
    for (u32 c = 0; c < 256; c++) {
        EXPECT_EQ(spi.xfer(64, ((u64)c << 56) | 0x00123456789ABCDEull), ~0ull) << c;
        EXPECT_EQ(spi.xfer(32, (u64)c << 56) >> 32, 0xFFFFFFFFu) << c;
    }
    // The first 40 transfers of the machine print their line.
    EXPECT_EQ(logged_before, 0);
    EXPECT_EQ(log.count("[SPI] tx "), 40u);
    EXPECT_TRUE(log.contains("[SPI] tx 00123456 len=63 PC=")) << log.text.substr(0, 200);
    EXPECT_EQ(m.r32(0xA0000000), 0xFFFFFFFFu);
}

TEST(Spi, CardWindow) {
    LogCapture log;
    TestMachine m;
    std::vector<u8> img = card_image();
    ASSERT_TRUE(memcard_load(m.soc(), img.data(), (u32)img.size()));
    const u8 *card = m.soc()->card.image;
    for (u32 a : {0xA0000000u, 0xA0000004u, 0xA000FFFCu, 0xA0001233u}) {
        const u32 o = a & 0xFFFC;
        const u32 want = ((u32)card[o] << 24) | (card[o + 1] << 16) | (card[o + 2] << 8) | card[o + 3];
        EXPECT_EQ(m.r32(a), want) << std::hex << a;
    }
    // The window is the 64 KB block 0xA000xxxx: 0xA001xxxx is another block
    // (unknown to the bus), so the window does not repeat beyond it.
    EXPECT_EQ(m.r32(0xA0010000), 0u);
    // Writes there are unknown accesses and change nothing.
    log.clear();
    m.w32(0xA0000000, 0);
    EXPECT_TRUE(log.contains("[HW?] write32 A0000000")) << log.text;
    EXPECT_EQ(card[0], img[0]);
    // The window log prints while VFLASH_MCLOG is set.
    ScopedEnv env{{"VFLASH_MCLOG", "1"}};
    log.clear();
    m.cpu().r[15] = 0x40;
    m.r32(0xA0000010);
    EXPECT_TRUE(log.text.empty() || log.text == "[MC] window read A0000010 PC=00000040\n") << log.text;
}
