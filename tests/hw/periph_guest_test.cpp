// Guest programs driving the peripherals through the CPU: text through
// UART1, the controller link on UART0, the memory card over SPI and a DMA
// transfer completing with its interrupt.
#include "hw_support.h"

#include "hw/storage.h"

TEST(PeriphGuest, PrintsThroughUart1) {
    LogCapture log;
    TestMachine m(read_guest("periph_uart_print"));
    soc_run_frame(m.soc());
    EXPECT_TRUE(log.contains("[UART1] periph: hello from UART1\n")) << log.text.substr(0, 2000);
    EXPECT_TRUE(log.contains("[UART1] math 1.5 -> 3F00\n")) << log.text.substr(0, 2000);
    EXPECT_TRUE(log.contains("[UART1] dma status 01: copied by DMA\n")) << log.text.substr(0, 2000);
}

TEST(PeriphGuest, ReadsControllerPackets) {
    LogCapture log;
    TestMachine m(read_guest("periph_pad"));
    const u32 OUT = 0x10100000;
    for (int f = 0; f < 4; f++)
        soc_run_frame(m.soc());
    EXPECT_EQ(m.ram32(OUT + 0), 1u);          // one reply
    EXPECT_EQ(m.ram32(OUT + 4), 0x00008008u); // nothing held: centred, OK up
    EXPECT_EQ(m.ram32(OUT + 8), 0u);          // no key events
    EXPECT_EQ(m.ram32(OUT + 16), 2u);         // status on the odd frames 1 and 3
    EXPECT_EQ(m.ram32(OUT + 28), 0u);         // every checksum good

    // Red, OK and Up held: one key event for Red (button 1), the guest asks
    // again and the reply shows Up and OK; the status packets carry them.
    soc_set_input(m.soc(), (1u << 4) | (1u << 8) | (1u << 0));
    for (int f = 0; f < 4; f++)
        soc_run_frame(m.soc());
    EXPECT_EQ(m.ram32(OUT + 8), 1u);
    EXPECT_EQ(m.ram32(OUT + 12), 1u);
    EXPECT_EQ(m.ram32(OUT + 0), 2u);
    EXPECT_EQ(m.ram32(OUT + 4), 0x0001800Fu);
    EXPECT_EQ(m.ram32(OUT + 16), 4u);
    // A = 0x7F (Up), B = 0, K = bit 12 (Red) | bit 2 (OK) = 0x1004.
    EXPECT_EQ(m.ram32(OUT + 20), 0x010007F1u);
    EXPECT_EQ(m.ram32(OUT + 24), 0x0004u);
    EXPECT_EQ(m.ram32(OUT + 28), 0u);
    EXPECT_EQ(m.soc()->uart[0].pad_active, 1);
}

// The guest writes the memory card over SPI; the card image, handed on as
// the front end does through its save file, holds the data in the next
// machine, where the guest finds it and writes nothing.
TEST(PeriphGuest, MemoryCardSurvivesAReload) {
    LogCapture log;
    const u32 OUT = 0x10100000;
    const std::vector<u8> program = read_guest("periph_memcard");
    std::vector<u8> saved;
    {
        TestMachine m(program);
        ASSERT_TRUE(memcard_load(m.soc(), nullptr, 0)); // a blank card
        soc_run_frame(m.soc());
        ASSERT_EQ(m.ram32(OUT + 40), 1u);
        EXPECT_EQ(m.ram32(OUT + 36), 1u); // wrote
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(m.ram32(OUT + 4 * i), 0xFFFFFFFFu) << i;
        const u32 text[4] = {0x4B455354, 0x52554D20, 0x43415244, 0x204F4B21}; // "KESTRUM CARD OK!"
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(m.ram32(OUT + 16 + 4 * i), text[i]) << i;
        EXPECT_EQ(m.ram32(OUT + 32), text[0]); // the window reads big-endian words
        EXPECT_EQ(memcard_dirty(m.soc(), 0), 1u);
        u32 size = 0;
        const u8 *card = memcard_data(m.soc(), &size);
        ASSERT_EQ(size, MEMCARD_SIZE);
        EXPECT_EQ(std::memcmp(card + 0x2400, "KESTRUM CARD OK!", 16), 0);
        EXPECT_EQ(std::memcmp(card, "VFLASH_EXT_FLAG", 15), 0); // the rest of the card is kept
        EXPECT_EQ(card[0x2410], 0xFF);
        saved.assign(card, card + size);
        memcard_dirty(m.soc(), 1);
    }
    {
        TestMachine m(program);
        ASSERT_TRUE(memcard_load(m.soc(), saved.data(), (u32)saved.size()));
        soc_run_frame(m.soc());
        ASSERT_EQ(m.ram32(OUT + 40), 1u);
        EXPECT_EQ(m.ram32(OUT + 36), 0u); // found the text, wrote nothing
        EXPECT_EQ(m.ram32(OUT + 0), 0x4B455354u);
        EXPECT_EQ(memcard_dirty(m.soc(), 0), 0u);
    }
}

TEST(PeriphGuest, DmaCompletesWithItsInterrupt) {
    LogCapture log;
    TestMachine m(read_guest("periph_dma_irq"));
    soc_run_frame(m.soc());
    const u32 RAM = SOC_RAM_BASE;
    EXPECT_EQ(m.ram32(RAM + 0x10), 1u);
    EXPECT_EQ(m.ram32(RAM + 0x00), 1u);   // one interrupt
    EXPECT_EQ(m.ram32(RAM + 0x04), 12u);  // on line 12
    EXPECT_EQ(m.ram32(RAM + 0x08), 0x4u); // channel 2's status bit
    EXPECT_EQ(m.ram32(RAM + 0x0C), 0u);   // cleared by the handler
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(m.ram32(RAM + 0x200 + 4 * i), 0x11111111u * (i + 1)) << i;
    EXPECT_FALSE(m.line(12));
    EXPECT_EQ(m.soc()->irq_per_line[12], 1u);
}
