// Video engine registers and compositor, driven through the bus and RAM.
#include "ve_fixture.h"

namespace {

struct VeFixture : VeMachine {};

} // namespace

TEST_F(VeFixture, OutputSize) {
    struct Row {
        u32 value, w, h;
    };
    const Row rows[] = {
        {0, 320, 240},
        {(287u << 16) | 511, 512, 288},
        {(288u << 16) | 511, 320, 240},
        {(100u << 16) | 512, 320, 240},
        {(239u << 16) | 319, 320, 240},
        {(99u << 16) | 199, 200, 100},
    };
    for (const Row &row : rows) {
        reg(0x00C, row.value);
        compose();
        u32 w, h;
        soc_video_size(s, &w, &h);
        EXPECT_EQ(w, row.w) << std::hex << row.value;
        EXPECT_EQ(h, row.h) << std::hex << row.value;
    }
}

TEST_F(VeFixture, StatusMaskAndLine21) {
    s->ve.win0[VE_STATUS] = 2;
    reg(0x004, 2); // mask: the line rises
    EXPECT_TRUE(s->ic.raw >> 21 & 1);
    reg(0x000, 0); // writing 0 leaves the status alone
    EXPECT_EQ(soc_read32(s, 0xB8000000), 2u);
    reg(0x000, 2); // write 1 to clear
    EXPECT_EQ(soc_read32(s, 0xB8000000), 0u);
    EXPECT_FALSE(s->ic.raw >> 21 & 1);
    s->ve.win0[VE_STATUS] = 2;
    reg(0x004, 2); // the same mask again re-evaluates the line
    EXPECT_TRUE(s->ic.raw >> 21 & 1);
}

TEST_F(VeFixture, WindowsStorageAndUnknownOffsets) {
    quiet = false;
    LogCapture log;
    reg(0x7FC, 0x11);
    reg(0x1000, 0x22);
    reg(0x2FFC, 0x33);
    reg(0x3000, 0x44);
    EXPECT_EQ(soc_read32(s, 0xB80007FC), 0x11u);
    EXPECT_EQ(soc_read32(s, 0xB8001000), 0x22u);
    EXPECT_EQ(soc_read32(s, 0xB8002FFC), 0x33u);
    EXPECT_EQ(soc_read32(s, 0xB8003000), 0u);
    EXPECT_EQ(log.count("[HW?] write32 B8003000 = 00000044"), 1u);
    EXPECT_EQ(log.count("[HW?] read32  B8003000"), 1u);
    EXPECT_EQ(log.count("[VE] B80007FC = 00000011 (was 00000000) PC="), 1u);
}

TEST_F(VeFixture, ChangeLogCap) {
    quiet = false;
    LogCapture log;
    for (u32 i = 1; i <= 301; i++)
        reg(0x200, i);
    reg(0x200, 301); // unchanged: not counted
    EXPECT_EQ(log.count("[VE] "), 300u);
    EXPECT_EQ(s->ve.log_count, 301u);
}

TEST_F(VeFixture, BackgroundAndLinearBitmapClipped) {
    reg(0x10C, 0x801F); // red, bit 15 ignored for the background
    reg(0x100, 1u << 4);
    reg(0x130, (230u << 16) | 310); // window 310..319+ x 230..239+, clipped
    reg(0x134, (245u << 16) | 325);
    reg(0x160, 0x10100000);
    const u32 ww = 16;
    for (u32 i = 0; i < 16; i++)
        for (u32 j = 0; j < ww; j++)
            ram16(0x10100000 + (i * ww + j) * 2, (u16)((j == 1) ? 0x8000 : 0x03E0)); // green, one transparent column
    compose();
    EXPECT_EQ(px(0, 0), 0xFFFF0000u);
    EXPECT_EQ(px(310, 230), 0xFF00FF00u);
    EXPECT_EQ(px(311, 230), 0xFFFF0000u); // transparent pixel
    EXPECT_EQ(px(319, 239), 0xFF00FF00u);
    EXPECT_EQ(px(309, 239), 0xFFFF0000u);
}

TEST_F(VeFixture, TiledBitmapAndEmptyWindow) {
    reg(0x100, (1u << 4) | (1u << 5) | (1u << 14));
    reg(0x108, 4); // layer 0 tiled
    reg(0x130, 0);
    reg(0x134, (15u << 16) | 63);
    reg(0x160, 0x10200000);
    reg(0x138, 20); // layer 1: bottom-right left of top-left
    reg(0x13C, (5u << 16) | 10);
    reg(0x164, 0x10300000);
    ram16(0x10200000 + 1 * 16384 + 1 * 512 + 2 * 64 + 3 * 2, 0x7C00); // (i 10, j 35): blue
    compose();
    EXPECT_EQ(px(35, 10), 0xFF0000FFu);
    EXPECT_EQ(px(34, 10), 0xFF000000u);
}

TEST_F(VeFixture, SourceOutsideRamSkipsLayer) {
    reg(0x10C, 0x001F);
    reg(0x100, 1u << 4);
    reg(0x134, (1u << 16) | 1);
    reg(0x160, 0x10FFFFFE); // 2x2 pixels need 8 bytes
    compose();
    EXPECT_EQ(px(0, 0), 0xFFFF0000u);
}

TEST_F(VeFixture, YCbCrLayer) {
    reg(0x100, 1u << 5); // layer 1, bit 14 clear: YCbCr
    reg(0x138, 0);
    reg(0x13C, (1u << 16) | 32); // 33 x 2: chroma rows of 17 bytes
    reg(0x164, 0x10400000);
    reg(0x168, 0x10410000);
    reg(0x16C, 0x10420000);
    for (u32 j = 0; j < 33; j++) {
        ram8(0x10400000 + j, 255);
        ram8(0x10400000 + 33 + j, 0);
    }
    for (u32 c = 0; c < 17; c++) {
        ram8(0x10410000 + c, 128);
        ram8(0x10420000 + c, 128);
    }
    ram8(0x10420000 + 16, 255); // last chroma column: strong red
    compose();
    EXPECT_EQ(px(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(px(0, 1), 0xFF000000u);
    EXPECT_EQ(px(32, 1) >> 16 & 0xFF, 178u); // 0 + (127 x 91881 + 32768) >> 16
}

TEST_F(VeFixture, TileLayerScrollAndTransparency) {
    reg(0x100, 1);          // tile layer 0
    reg(0x104, 0);          // 16 tiles wide
    reg(0x140, 0x10500000); // map
    reg(0x150, 0x10510000); // patterns
    reg(0x110, 0xFFFFFFFF); // scroll -1, -1
    pal(1, 0x001F);
    pal(2, 0x8000 | 0x03E0);                   // transparent entry
    pal(0, 0x7C00);                            // index 0 is transparent whatever it holds
    ram16(0x10500000 + (63 * 16 + 15) * 2, 1); // map row 63, column 15 -> tile 1
    ram8(0x10510000 + 64 + 7 * 8 + 7, 1);      // tile 1, row 7, column 7
    ram8(0x10510000 + 64 + 7 * 8 + 6, 2);
    reg(0x10C, 0x0000);
    compose();
    EXPECT_EQ(px(0, 0), 0xFFFF0000u);   // map's last column and row at the corner
    EXPECT_EQ(px(319, 0), 0xFF000000u); // the transparent entry and index 0 show black
    EXPECT_EQ(px(1, 1), 0xFF000000u);
}

TEST_F(VeFixture, LayerAddressLineWithVelog) {
    ScopedEnv velog("VFLASH_VELOG", "1");
    quiet = false;
    LogCapture log;
    reg(0x100, 0x30);
    reg(0x164, 0x10400000);
    EXPECT_EQ(log.count("[VE] f0 layer 1 address 10400000 (was 00000000) PC=00000000; +100 00000030 +104 "
                        "00000000 +108 00000000\n"),
              1u);
    for (u32 i = 0; i < 3100; i++)
        reg(0x200, i + 1);
    EXPECT_EQ(log.count("[VE] B8000200"), 2999u - 2);
}
