// Compositor: output size, colour widening, transparency, tile wrap and
// scroll, YCbCr conversion, source range checks with hostile registers, and a
// small picture that stacks every layer.
#include <cmath>
#include <random>

#include "ve_fixture.h"

namespace {

constexpr u32 VE = 0xB8000000;

struct Compose : VeMachine {};

// A 5-bit channel widened by the rule (c << 3) | (c >> 2), computed here by
// scaling to 0-255 and checking the two agree where they must.
u32 widened(u32 c) { return (c << 3) | (c >> 2); }

// Reference YCbCr conversion in floating point: each term is the integer
// formula's fixed-point product, rounded half up (floor of x + 0.5).
u32 ycbcr_ref(int y, int cb, int cr) {
    cb -= 128;
    cr -= 128;
    auto round_half_up = [](double x) { return (int)std::floor(x + 0.5); };
    int r = y + round_half_up(cr * 91881 / 65536.0);
    int g = y - round_half_up((cb * 22554 + cr * 46802) / 65536.0);
    int b = y + round_half_up(cb * 116130 / 65536.0);
    auto clamp = [](int v) { return (u32)(v < 0 ? 0 : v > 255 ? 255 : v); };
    return 0xFF000000u | clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}

} // namespace

TEST_F(Compose, OutputSizeTable) {
    struct Row {
        u32 value, w, h;
    } const rows[] = {
        {0, 320, 240},
        {(287u << 16) | 511, 512, 288},
        {(288u << 16) | 511, 320, 240},
        {(0u << 16) | 512, 320, 240},
        {(239u << 16) | 319, 320, 240},
        {(0u << 16) | 1, 2, 1},
        {1u << 16, 1, 2},
        {0xFFFFFFFF, 320, 240},
        {0xFC00FC00 | (9u << 16) | 19, 20, 10}, // bits outside the fields are ignored
    };
    for (const Row &r : rows) {
        reg(0x00C, r.value);
        std::fill(s->framebuffer, s->framebuffer + SOC_FB_WIDTH * SOC_FB_HEIGHT, 0x12345678u);
        compose();
        u32 w, h;
        soc_video_size(s, &w, &h);
        EXPECT_EQ(w, r.w) << std::hex << r.value;
        EXPECT_EQ(h, r.h) << std::hex << r.value;
        // W x H pixels are written from the first byte, the rest is left alone.
        EXPECT_EQ(s->framebuffer[w * h - 1], 0xFF000000u) << std::hex << r.value;
        if (w * h < SOC_FB_WIDTH * SOC_FB_HEIGHT) {
            EXPECT_EQ(s->framebuffer[w * h], 0x12345678u) << std::hex << r.value;
        }
    }
}

TEST_F(Compose, WideningTable) {
    const u32 channels[] = {0, 1, 2, 15, 16, 30, 31};
    const u32 expect8[] = {0x00, 0x08, 0x10, 0x7B, 0x84, 0xF7, 0xFF};
    for (size_t i = 0; i < std::size(channels); i++) {
        u32 c = channels[i];
        ASSERT_EQ(widened(c), expect8[i]);
        reg(0x10C, c | (31 - c) << 5 | c << 10 | 0x8000); // bit 15 is ignored for the background
        compose();
        EXPECT_EQ(px(0, 0), 0xFF000000u | expect8[i] << 16 | widened(31 - c) << 8 | expect8[i]) << c;
    }
}

TEST_F(Compose, TransparencyTable) {
    reg(0x10C, 0x001F);         // red background
    reg(0x100, (1u << 4) | 1u); // bitmap 0 and tile layer 0
    reg(0x134, (0u << 16) | 3); // bitmap 0: x 0-3, row 0
    reg(0x160, 0x10100000);
    ram16(0x10100000 + 0, 0x03E0); // opaque green
    ram16(0x10100000 + 2, 0x83E0); // bit 15: not drawn
    ram16(0x10100000 + 4, 0x8000);
    ram16(0x10100000 + 6, 0x7FFF);   // opaque white
    reg(0x140, 0x10200000);          // tile map (all tile 0)
    reg(0x150, 0x10210000);          // patterns
    pal(0, 0x7C00);                  // index 0 is transparent whatever it holds
    pal(1, 0x7C00);                  // opaque blue
    pal(2, 0xFC00);                  // bit 15: transparent
    ram8(0x10210000 + 1 * 8 + 0, 0); // row 1: indices 0, 1, 2
    ram8(0x10210000 + 1 * 8 + 1, 1);
    ram8(0x10210000 + 1 * 8 + 2, 2);
    compose();
    struct Row {
        u32 x, y, rgb;
    } const rows[] = {
        {0, 0, 0xFF00FF00}, {1, 0, 0xFFFF0000}, {2, 0, 0xFFFF0000}, {3, 0, 0xFFFFFFFF},
        {0, 1, 0xFFFF0000}, {1, 1, 0xFF0000FF}, {2, 1, 0xFFFF0000},
    };
    for (const Row &r : rows)
        EXPECT_EQ(px(r.x, r.y), r.rgb) << r.x << "," << r.y;
}

TEST_F(Compose, TileWrapAndScrollTable) {
    // One marker pixel (palette 1) in one tile, at map entry (row, col) and
    // pattern pixel (prow, pcol); the table gives where it must appear.
    struct Row {
        u32 code;
        s32 sx, sy;
        u32 row, col, prow, pcol;
        u32 x, y;
    } const rows[] = {
        {0, -1, 0, 0, 15, 0, 7, 0, 0},         // last column of a 16-tile map at X 0
        {0, 0, -1, 63, 0, 7, 0, 0, 0},         // map row 63, pattern row 7 at Y 0
        {1, 250, 0, 0, 0, 0, 6, 12, 0},        // 256-pixel wrap
        {3, -1021, 0, 1, 2, 2, 1, 14, 10},     // 1,024-pixel wrap
        {0, -32768, 32767, 2, 0, 3, 5, 5, 20}, // extreme scrolls
        {2, 300, 0, 0, 50, 0, 0, 100, 0},      // 512-pixel wrap
        {0, 5, 7, 0, 1, 0, 0, 3, 505},         // wraps vertically after 512: Y 505 off-screen below
    };
    const u32 map = 0x10300000, patterns = 0x10310000;
    pal(1, 0x03E0);
    reg(0x100, 1);
    reg(0x140, map);
    reg(0x150, patterns);
    for (const Row &r : rows) {
        std::memset(s->ram + (map - SOC_RAM_BASE), 0, 128 * 128);
        std::memset(s->ram + (patterns - SOC_RAM_BASE), 0, 128);
        u32 tw = 16u << r.code;
        ram16(map + (r.row * tw + r.col) * 2, 1);
        ram8(patterns + 64 + r.prow * 8 + r.pcol, 1);
        reg(0x104, r.code);
        reg(0x110, (u32)(u16)r.sx | (u32)(u16)r.sy << 16);
        compose();
        // Copies repeat every tw x 8 columns and every 512 rows.
        u32 wrap = tw * 8, marked = 0, misplaced = 0;
        for (u32 y = 0; y < 240; y++)
            for (u32 x = 0; x < 320; x++)
                if (px(x, y) == 0xFF00FF00u) {
                    marked++;
                    if (y != r.y || x % wrap != r.x)
                        misplaced++;
                }
        u32 copies = 0;
        if (r.y < 240)
            for (u32 x = r.x; x < 320; x += wrap)
                copies++;
        EXPECT_EQ(marked, copies) << "code " << r.code << " scroll " << r.sx << "," << r.sy;
        EXPECT_EQ(misplaced, 0u) << "code " << r.code << " scroll " << r.sx << "," << r.sy;
        if (r.y < 240) {
            EXPECT_EQ(px(r.x, r.y), 0xFF00FF00u);
        }
    }
}

TEST_F(Compose, YCbCrTable) {
    struct Row {
        u8 y, cb, cr;
        u32 rgb;
    } const rows[] = {
        {255, 128, 128, 0xFFFFFFFF}, {0, 128, 128, 0xFF000000},
        {0, 128, 255, 0xFFB20000}, // red (127 x 91881 + 32768) >> 16 = 178
        {128, 0, 0, 0xFF00FF00},   // negative terms round toward minus infinity
        {100, 128, 128, 0xFF646464},
    };
    reg(0x100, 1u << 5); // bitmap 1, bit 14 clear: YCbCr
    reg(0x13C, 0);       // a 1 x 1 window
    reg(0x164, 0x10400000);
    reg(0x168, 0x10410000);
    reg(0x16C, 0x10420000);
    for (const Row &r : rows) {
        ram8(0x10400000, r.y);
        ram8(0x10410000, r.cb);
        ram8(0x10420000, r.cr);
        compose();
        EXPECT_EQ(px(0, 0), r.rgb) << (int)r.y << " " << (int)r.cb << " " << (int)r.cr;
        EXPECT_EQ(ycbcr_ref(r.y, r.cb, r.cr), r.rgb);
    }
}

TEST_F(Compose, YCbCrPlanesAgainstReference) {
    // A 33 x 7 window at (5, 3): chroma rows of 17 bytes, 4 chroma rows.
    const u32 ww = 33, wh = 7, cw = 17, x0 = 5, y0 = 3;
    const u32 yp = 0x10400000, cbp = 0x10410000, crp = 0x10420000;
    std::mt19937 rng(7);
    for (u32 i = 0; i < ww * wh; i++)
        ram8(yp + i, (u8)rng());
    for (u32 i = 0; i < cw * 4; i++) {
        ram8(cbp + i, (u8)rng());
        ram8(crp + i, (u8)rng());
    }
    reg(0x100, 1u << 5);
    reg(0x138, y0 << 16 | x0);
    reg(0x13C, (y0 + wh - 1) << 16 | (x0 + ww - 1));
    reg(0x164, yp);
    reg(0x168, cbp);
    reg(0x16C, crp);
    compose();
    for (u32 i = 0; i < wh; i++)
        for (u32 j = 0; j < ww; j++) {
            auto at = [&](u32 a) { return s->ram[a - SOC_RAM_BASE]; };
            u32 want = ycbcr_ref(at(yp + i * ww + j), at(cbp + (i / 2) * cw + j / 2), at(crp + (i / 2) * cw + j / 2));
            ASSERT_EQ(px(x0 + j, y0 + i), want) << i << "," << j;
        }
    EXPECT_EQ(px(x0 + ww, y0), 0xFF000000u);
    EXPECT_EQ(px(x0, y0 + wh), 0xFF000000u);
}

TEST_F(Compose, TiledBitmapLayout) {
    // A 40 x 12 tiled window: pixel (i, j) at (i >> 3) x 16384 + (j >> 5) x 512
    // + (i & 7) x 64 + (j & 31) x 2 from the source.
    const u32 src = 0x10500000;
    reg(0x100, (1u << 5) | (1u << 14)); // bitmap 1, 16-bit
    reg(0x108, 8);                      // bitmap 1 tiled
    reg(0x138, 0);
    reg(0x13C, (11u << 16) | 39);
    reg(0x164, src);
    for (u32 i = 0; i < 12; i++)
        for (u32 j = 0; j < 40; j++)
            ram16(src + (i >> 3) * 16384 + (j >> 5) * 512 + (i & 7) * 64 + (j & 31) * 2,
                  (u16)((i & 31) | (j & 31) << 5));
    compose();
    for (u32 i = 0; i < 12; i++)
        for (u32 j = 0; j < 40; j++)
            ASSERT_EQ(px(j, i), 0xFF000000u | widened(i & 31) << 16 | widened(j & 31) << 8) << i << "," << j;
}

TEST_F(Compose, SourceRangeTable) {
    // Layers whose sources do not lie wholly in RAM are skipped whole.
    struct Row {
        const char *what;
        u32 ctrl, layout, tl, br, src, cb, cr;
        bool drawn;
    } const rows[] = {
        {"linear 2x2 at the last 8 bytes", 1u << 4, 0, 0, (1u << 16) | 1, 0x10FFFFF8, 0, 0, true},
        {"linear 2x2 one byte too far", 1u << 4, 0, 0, (1u << 16) | 1, 0x10FFFFF9, 0, 0, false},
        {"below RAM", 1u << 4, 0, 0, 0, 0x0FFFFFFF, 0, 0, false},
        {"top of the address space", 1u << 4, 0, 0, 0, 0xFFFFFFFF, 0, 0, false},
        {"address 0", 1u << 4, 0, 0, 0, 0, 0, 0, false},
        {"largest linear window", 1u << 4, 0, 0, 0x03FF03FF, 0x10E00000, 0, 0, true},
        {"largest linear window, a pixel late", 1u << 4, 0, 0, 0x03FF03FF, 0x10E00002, 0, 0, false},
        {"tiled: two bands end at the end of RAM", 1u << 4, 4, 0, (8u << 16) | 0, 0x10FF8000, 0, 0, true},
        {"tiled: nine rows need two bands", 1u << 4, 4, 0, (8u << 16) | 0, 0x10FF8001, 0, 0, false},
        {"YCbCr planes at the end", 1u << 5, 0, 0, (1u << 16) | 2, 0x10FFFFFA, 0x10FFFFFE, 0x10FFFFFE, true},
        {"YCbCr chroma one byte late", 1u << 5, 0, 0, (1u << 16) | 2, 0x10FFFFFA, 0x10FFFFFF, 0x10FFFFFE, false},
        {"YCbCr Y below RAM", 1u << 5, 0, 0, 0, 0x0FFFFFFF, 0x10000000, 0x10000000, false},
        {"inverted window", 1u << 4, 0, 0x00050005, 0x00040004, 0x10000000, 0, 0, false},
        {"inverted rows only", 1u << 4, 0, 0x00050000, 0x00040004, 0x10000000, 0, 0, false},
    };
    for (const Row &r : rows) {
        reg(0x10C, 0x001F);
        reg(0x100, r.ctrl);
        reg(0x108, r.layout);
        u32 base = r.ctrl & (1u << 5) ? 0x138 : 0x130;
        reg(base, r.tl);
        reg(base + 4, r.br);
        reg(r.ctrl & (1u << 5) ? 0x164 : 0x160, r.src);
        reg(0x168, r.cb);
        reg(0x16C, r.cr);
        // Sources hold opaque black pixels / Y 0 with neutral chroma.
        for (u32 a : {r.src, r.cb, r.cr})
            if (a - SOC_RAM_BASE < SOC_RAM_SIZE)
                std::memset(s->ram + (a - SOC_RAM_BASE), r.ctrl & (1u << 5) && a != r.src ? 128 : 0,
                            std::min<u32>(SOC_RAM_SIZE - (a - SOC_RAM_BASE), 8));
        compose();
        u32 x = r.tl & 0x3FF, y = (r.tl >> 16) & 0x3FF;
        EXPECT_EQ(px(x, y) == 0xFF000000u, r.drawn) << r.what;
        EXPECT_EQ(px(x, y) == 0xFFFF0000u, !r.drawn) << r.what;
    }
}

TEST_F(Compose, TileRangeTable) {
    struct Row {
        const char *what;
        u32 code, map, patterns;
        bool drawn;
    } const rows[] = {
        {"map ends at the end of RAM", 0, 0x11000000 - 16 * 128, 0x10000000, true},
        {"map one byte past", 0, 0x11000000 - 16 * 128 + 1, 0x10000000, false},
        {"wide map one byte past", 3, 0x11000000 - 128 * 128 + 1, 0x10000000, false},
        {"map below RAM", 0, 0x0FFFFFFE, 0x10000000, false},
        {"patterns below RAM", 0, 0x10100000, 0x0FFFFFC0, false},
        {"patterns past RAM", 0, 0x10100000, 0x11000000, false},
        {"last whole pattern", 0, 0x10100000, 0x10FFFFC0, true},
        {"pattern past the end", 0, 0x10100000, 0x10FFFFC1, false},
    };
    pal(1, 0x03E0);
    for (const Row &r : rows) {
        std::memset(s->ram + 0x100000, 0, 0x1000);
        std::memset(s->ram + (SOC_RAM_SIZE - 0x10000), 0, 0x10000);
        reg(0x10C, 0x001F);
        reg(0x100, 1);
        reg(0x104, r.code);
        reg(0x110, 0);
        reg(0x140, r.map);
        reg(0x150, r.patterns);
        // Map entry 0 is tile 0; its first pattern byte is index 1 when in RAM.
        if (r.patterns - SOC_RAM_BASE < SOC_RAM_SIZE)
            ram8(r.patterns, 1);
        compose();
        EXPECT_EQ(px(0, 0) == 0xFF00FF00u, r.drawn) << r.what;
    }
    // A tile number whose pattern would pass the end of RAM leaves its pixels
    // undrawn while the others draw.
    std::memset(s->ram + 0x100000, 0, 0x1000);
    reg(0x140, 0x10100000);
    reg(0x150, 0x10FF0000);
    ram16(0x10100000 + 2, 0x3FF); // tile 1023: 0xFF0000 + 0xFFC0 = 0xFFFFC0, the last whole pattern
    ram16(0x10100000 + 4, 0x400); // tile 1024: past the end
    ram8(0x10FF0000 + 0x3FF * 64, 1);
    ram8(0x10FF0000, 1);
    compose();
    EXPECT_EQ(px(0, 0), 0xFF00FF00u);
    EXPECT_EQ(px(8, 0), 0xFF00FF00u);
    EXPECT_EQ(px(16, 0), 0xFFFF0000u);
}

TEST_F(Compose, HostileRegistersStayInsideRam) {
    // Random register words, with sources aimed near both ends of RAM, never
    // read outside RAM or write outside the picture (checked by the
    // sanitizer build) and always leave a valid size.
    std::mt19937 rng(1214);
    const u32 near[] = {0x10000000, 0x10FFFFFF, 0x10FFF000, 0x0FFFFFFF, 0x11000000, 0xFFFFFFF0, 0};
    for (int it = 0; it < 200; it++) {
        for (u32 off = 0x100; off < 0x170; off += 4) {
            u32 v = rng();
            if (off >= 0x140 && (rng() & 1))
                v = near[rng() % std::size(near)] - (rng() % 4096) * (rng() & 1);
            reg(off, v);
        }
        reg(0x00C, (rng() & 1) ? rng() : 0x011F01FF);
        compose();
        u32 w, h;
        soc_video_size(s, &w, &h);
        ASSERT_TRUE(w >= 1 && w <= 512 && h >= 1 && h <= 288);
    }
}

// A 16 x 8 picture with the background, both bitmap layers and all four tile
// layers, each covering part of the others. Legend: B background (blue),
// G YCbCr grey, R bitmap 0 red, g tile layer 0 green, W tile layer 1 white,
// M tile layer 2 magenta, Y tile layer 3 yellow.
TEST_F(Compose, GoldenStackOfEveryLayer) {
    const char *const expected[8] = {
        "YYGGBBBBgBBBBBBB", // tile 3 (scrolled up a row) covers (0,0),(1,0)
        "GGGGBBBBBgBBBBBB",
        "GGGRRRBBBBgBBBBB", // bitmap 0's top-left pixel is transparent
        "MMRRRRBBMBBgBBBB", // tile 2 scrolled left: map's last column at X 0
        "BBRRRRBBBBBBgBBB", "BBRRRRBBBBBBBgBB", "BBBBBBBBBBBBBBgB", "WWWWWWWWBBBBBBBg",
    };
    auto colour = [](char c) -> u32 {
        switch (c) {
        case 'B': return 0xFF0000FF;
        case 'G': return 0xFF808080;
        case 'R': return 0xFFFF0000;
        case 'g': return 0xFF00FF00;
        case 'W': return 0xFFFFFFFF;
        case 'M': return 0xFFFF00FF;
        case 'Y': return 0xFFFFFF00;
        }
        return 0;
    };
    const u32 pat = 0x10600000;
    const u32 maps[4] = {0x10610000, 0x10620000, 0x10630000, 0x10640000};
    reg(0x00C, (7u << 16) | 15);
    reg(0x10C, 0x7C00);
    reg(0x100, 0x3F); // every layer, bitmap 1 in YCbCr mode
    // Bitmap 1 (YCbCr), 4 x 4 at (0, 0): Y 128, neutral chroma.
    reg(0x138, 0);
    reg(0x13C, (3u << 16) | 3);
    reg(0x164, 0x10500000);
    reg(0x168, 0x10510000);
    reg(0x16C, 0x10520000);
    std::memset(s->ram + 0x500000, 128, 16);
    std::memset(s->ram + 0x510000, 128, 4);
    std::memset(s->ram + 0x520000, 128, 4);
    // Bitmap 0 (linear), 4 x 4 at (2, 2): red, its first pixel transparent.
    reg(0x130, (2u << 16) | 2);
    reg(0x134, (5u << 16) | 5);
    reg(0x160, 0x10530000);
    for (u32 i = 0; i < 16; i++)
        ram16(0x10530000 + 2 * i, i == 0 ? 0x801F : 0x001F);
    // Palette: 1 green, 2 white, 3 transparent red, 4 magenta, 5 yellow.
    pal(1, 0x03E0);
    pal(2, 0x7FFF);
    pal(3, 0x801F);
    pal(4, 0x7C1F);
    pal(5, 0x03FF);
    // Patterns: tile 0 empty; tile 1 a diagonal of index 1; tile 2 its last
    // row index 2 and its first pixel index 3; tile 3 index 4 at row 3,
    // columns 0 and 7; tile 5 index 5 at row 7, columns 0 and 1.
    for (u32 r = 0; r < 8; r++)
        ram8(pat + 1 * 64 + r * 8 + r, 1);
    for (u32 c = 0; c < 8; c++)
        ram8(pat + 2 * 64 + 7 * 8 + c, 2);
    ram8(pat + 2 * 64, 3);
    ram8(pat + 3 * 64 + 3 * 8 + 0, 4);
    ram8(pat + 3 * 64 + 3 * 8 + 7, 4);
    ram8(pat + 5 * 64 + 7 * 8 + 0, 5);
    ram8(pat + 5 * 64 + 7 * 8 + 1, 5);
    for (u32 i = 0; i < 4; i++) {
        reg(0x140 + 4 * i, maps[i]);
        reg(0x150 + 4 * i, pat);
    }
    reg(0x104, 1u << 24);      // tile layer 3: 32-tile map
    ram16(maps[0] + 1 * 2, 1); // layer 0: tile 1 at map column 1
    ram16(maps[1] + 0 * 2, 2); // layer 1: tile 2 at map column 0
    ram16(maps[2] + 0 * 2, 3); // layer 2: tile 3 at columns 0 and 15
    ram16(maps[2] + 15 * 2, 3);
    reg(0x118, 0xFFFF);                    // layer 2: scroll x -1
    ram16(maps[3] + (63 * 32 + 0) * 2, 5); // layer 3: tile 5 at map row 63
    reg(0x11C, 0xFFFF0000);                // layer 3: scroll y -1
    compose();
    u32 w, h;
    soc_video_size(s, &w, &h);
    ASSERT_EQ(w, 16u);
    ASSERT_EQ(h, 8u);
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 16; x++)
            EXPECT_EQ(s->framebuffer[y * 16 + x], colour(expected[y][x])) << x << "," << y;
}
