// Sprites, fills, uploads, readback and blits.
#include "ge_harness.h"

// 16-bpp 8x8 texture at surface (0, 200), texel (s, t) = s + 8 t + 1.
static void sprite_texture(GeHarness &h, u32 format = 0) {
    // Texel values start at 1, so a surface pixel still 0 after a draw shows it was not drawn;
    // every sprite test below tells drawn from skipped pixels that way.
    h.ge.tex_x = 0;
    h.ge.tex_y = 200;
    h.ge.tex_bpp = 16;
    h.ge.tex_format = format;
    for (int t = 0; t < 8; ++t)
        for (int s = 0; s < 8; ++s)
            h.set_px(s, 200 + t, (u16)(s + 8 * t + 1));
}

// Each coordinate keeps only its low 16 bits, so negatives pack as two's complement, e.g. xy(-5,
// 2) is 0x0002FFFB.
static u32 xy(int x, int y) { return (u32)(u16)x | (u32)(u16)y << 16; }

TEST(GeSprite, ClipSkipsTexelsOnTheLeft) {
    GeHarness h;
    sprite_texture(h);
    // The sprite starts at column -5 and is 10 wide, covering -5..4; the five columns left of 0
    // are clipped away and their texels skipped, so screen column 0 shows texel column 5, value 6.
    h.emit({0xC8010004, f16(1), xy(-5, 2), xy(10, 1), xy(0, 0)}).run();
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(h.px(x, 2), x <= 4 ? ((x + 5) & 7) + 1 : 0) << x; // texel columns wrap at 8
    // Only the five surviving pixels are counted, while the sprite itself still counts once.
    EXPECT_EQ(h.ge.stat_pixels, 5u);
    EXPECT_EQ(h.ge.stat_sprites, 1u);
}

TEST(GeSprite, ClipOnTheRightAndDrawingOffset) {
    GeHarness h;
    sprite_texture(h);
    h.ge.clip_x1 = 12;
    h.ge.clip_y1 = 3;
    h.ge.offset_x = 10;
    h.ge.offset_y = 1;
    // Position (0, 0) plus offset (10, 1) puts the 8x8 sprite at column 10, row 1; the inclusive
    // clip edges 12 and 3 cut it to 3x3. Pixel (12, 3), for example, reads texel (4, 5), value 45.
    h.emit({0xC8010004, f16(1), xy(0, 0), xy(8, 8), xy(2, 3)}).run();
    // Columns 10..12, rows 1..3, texels (2 + c - 10, 3 + r - 1).
    for (int y = 0; y < 6; ++y)
        for (int x = 8; x < 16; ++x) {
            bool in = x >= 10 && x <= 12 && y >= 1 && y <= 3;
            int s = (2 + x - 10) & 7, t = (3 + y - 1) & 7;
            EXPECT_EQ(h.px(x, y), in ? s + 8 * t + 1 : 0) << x << "," << y;
        }
}

TEST(GeSprite, DepthRules) {
    struct Case {
        s32 mode;
        u16 z;
        float preset;
        const char *strict;
        const char *sprd;
        bool nodepth;
        bool drawn;
        float after;
    } cases[] = {
        {1, 0, 1e30f, nullptr, nullptr, false, false, 1e30f}, // 1e30 never passes 1e30 when strict
        {1, 0, 1e30f, "0", nullptr, false, true, 1e30f},
        {1, 0x3E00, 1.0f, nullptr, nullptr, false, false, 1.0f}, // equal fails when strict
        {1, 0x3E00, 1.0f, "0", nullptr, false, true, 1.0f},
        {1, 0x4000, 1.0f, nullptr, nullptr, false, true, 0.5f}, // z = 1/2 in front of 1
        {0, 0x3E00, 0.5f, nullptr, nullptr, false, true, 1.0f}, // mode 0 writes depth
        {2, 0x4000, 1.0f, nullptr, nullptr, false, true, 0.5f}, // mode 2 writes too
        {1, 0x3E00, 0.5f, nullptr, "0", false, true, 0.5f},     // VFLASH_SPRD=0
        {1, 0x3E00, 0.5f, nullptr, nullptr, true, true, 0.5f},  // no-depth flag
    };
    // A fresh harness per case keeps one case's environment settings and depth contents out of the
    // next.
    for (const Case &c : cases) {
        GeHarness h;
        if (c.strict)
            h.setenv_("VFLASH_SPRSTRICT", c.strict);
        if (c.sprd)
            h.setenv_("VFLASH_SPRD", c.sprd);
        h.ge.no_depth = c.nodepth;
        ge_settings()->depth_mode = c.mode;
        // The depth buffer is indexed row by row, 1,024 entries per row, so pixel (3, 3) is entry
        // 3,075.
        ge_depth_buffer()[3 * 1024 + 3] = c.preset;
        // Op 0xC8 with bit 16 clear draws untextured, so the last word is the colour and the pixel
        // shows 0x001F only when the depth rules let it through.
        h.emit({0xC8000004, c.z, xy(3, 3), xy(1, 1), 0x001F}).run();
        EXPECT_EQ(h.px(3, 3), c.drawn ? 0x001F : 0) << "case z " << c.z << " mode " << c.mode;
        EXPECT_EQ(h.depth(3, 3), c.after) << "case z " << c.z << " mode " << c.mode;
    }
}

TEST(GeSprite, ModulationAndUntexturedColour) {
    struct Case {
        u32 f;
        u32 w5;
        u16 want;
    } cases[] = {
        {0x05, 0xFFFFFF, 0x7FFF}, {0x05, 0x000000, 0x0000}, {0x05, 0x808080, 15 | 15 << 5 | 15 << 10},
        {0x05, 0x0000FF, 0x001F}, {0x01, 0x000000, 0x7FFF}, // bit 2 clear: no modulation
    };
    for (const Case &c : cases) {
        GeHarness h;
        sprite_texture(h);
        h.set_px(0, 200, 0x7FFF);
        // The case's flags go in at bit 16, and bit 0 of them selects the texture. A white texel
        // (31 per channel) modulated by 0x808080 comes out as 15 per channel, and by 0x0000FF
        // keeps only the low 5-bit field.
        h.emit({0xC8000005 | c.f << 16, f16(1), xy(0, 0), xy(1, 1), xy(0, 0), c.w5}).run();
        EXPECT_EQ(h.px(0, 0), c.want) << std::hex << c.w5;
    }
    // Untextured: the colour with its bit 15, alpha 0 in the alpha buffer.
    GeHarness h;
    ge_alpha_buffer()[0] = 5;
    // Flag 0x04 without bit 0 draws untextured, so the fifth word is the pixel value itself.
    h.emit({0xC8040005, f16(1), xy(0, 0), xy(1, 1), 0x8123, 0x000000}).run();
    EXPECT_EQ(h.px(0, 0), 0x8123);
    EXPECT_EQ(h.alpha(0, 0), 0);
}

TEST(GeSprite, Argb4444WritesAlphaAndBlends) {
    GeHarness h;
    sprite_texture(h, 0x100);
    h.set_px(0, 200, 0x7FFF); // white, alpha nibble 7 -> 8
    h.set_px(0, 0, 0x0000);
    // Blending the white texel over the black destination gives 15 per channel, about half way
    // between 31 and 0.
    h.emit({0xC8010004, f16(1), xy(0, 0), xy(1, 1), xy(0, 0)}).run();
    EXPECT_EQ(h.alpha(0, 0), 8);
    EXPECT_EQ(h.px(0, 0), 15 | 15 << 5 | 15 << 10);
}

// VFLASH_4444 swaps red and blue for small sprites (texels fetched
// directly) as for large ones (through the snapshot).
TEST(GeSprite, Argb4444SwapForSmallAndLargeSprites) {
    for (const char *swap : {"0", "1"}) {
        for (u32 size : {1u, 16u}) {
            GeHarness h;
            h.setenv_("VFLASH_4444", swap);
            sprite_texture(h, 0x100);
            for (int t = 0; t < 8; ++t)
                for (int s = 0; s < 8; ++s)
                    h.set_px(s, 200 + t, 0xF00F); // opaque, nibbles 0-3 = 15, nibbles 8-11 = 0
            h.emit({0xC8010004, f16(1), xy(0, 0), xy(size, size), xy(0, 0)}).run();
            // Only the texel's low nibble and top nibble are set, so without the swap the result
            // lands in the low 5-bit field (0x001F), and with it in the high field (0x7C00).
            EXPECT_EQ(h.px(0, 0), swap[0] == '1' ? 0x7C00 : 0x001F) << swap << " " << size;
        }
    }
}

TEST(GeSprite, DestinationAlpha) {
    GeHarness h;
    sprite_texture(h);
    // With this blend mode a pixel is drawn only where the alpha buffer holds a non-zero alpha for
    // it.
    ge_settings()->blend_mode = 0x42;
    h.set_px(0, 200, 0x7FFF);
    h.set_px(1, 200, 0x7FFF);
    ge_alpha_buffer()[0] = 8; // pixel (0, 0) takes alpha 8; pixel (1, 0) has none
    h.emit({0xC8010004, f16(1), xy(0, 0), xy(2, 1), xy(0, 0)}).run();
    EXPECT_EQ(h.px(0, 0), 15 | 15 << 5 | 15 << 10);
    EXPECT_EQ(h.px(1, 0), 0);
    EXPECT_EQ(h.alpha(0, 0), 8);    // left unchanged
    EXPECT_EQ(h.depth(1, 0), 1.0f); // depth written before the alpha check
    // VFLASH_DSTA=0 turns it off.
    GeHarness h2;
    // With the check off, the texel at (1, 0) is written as it is, despite the zero alpha there.
    h2.setenv_("VFLASH_DSTA", "0");
    sprite_texture(h2);
    ge_settings()->blend_mode = 0x42;
    h2.set_px(1, 200, 0x7FFF);
    h2.emit({0xC8010004, f16(1), xy(0, 0), xy(2, 1), xy(0, 0)}).run();
    EXPECT_EQ(h2.px(1, 0), 0x7FFF);
}

TEST(GeSprite, ZAliasSpriteWritesDepth) {
    GeHarness h;
    // The z-alias rectangle starts at (10, 20), outside the 50x50 clip window, yet still receives
    // writes.
    h.ge.first_valid_row = 100;
    sprite_texture(h);
    GeRenderSettings *s = ge_settings();
    s->zalias_ox = 10;
    s->zalias_oy = 20;
    s->zalias_ex = 64;
    s->zalias_ey = 64;
    h.ge.clip_x1 = 50;
    h.ge.clip_y1 = 50;
    h.set_px(0, 200, f16(2));
    h.set_px(1, 200, 0x0000);
    // The sprite's texels land in the depth buffer at the rectangle's origin rather than on the
    // surface: texel f16(2) becomes depth 0.5 at (10, 20), texel 0 leaves (11, 20) at 1e30, and no
    // surface pixel is written or counted.
    h.emit({0xC8010004, f16(1), xy(0, 0), xy(2, 1), xy(0, 0)}).run();
    EXPECT_EQ(h.depth(10, 20), 0.5f);
    EXPECT_EQ(h.depth(11, 20), 1e30f);
    EXPECT_EQ(h.ge.stat_pixels, 0u);
    EXPECT_EQ(h.px(0, 0), 0);
}

// ---------------------------------------------------------------------------
// Fills.
// ---------------------------------------------------------------------------
TEST(GeFill, DepthOrColourDecision) {
    {
        // Left of the clip window and fitting its size: depth only.
        GeHarness h;
        h.ge.clip_x0 = 100;
        // The fill lands at the clip origin: columns 100..149 and rows 0..9 get depth 0.25, the
        // reciprocal of the fill value 4.
        h.emit({0xD3000000, xy(0, 0), xy(50, 10), f16(4)}).run();
        EXPECT_EQ(h.depth(100, 0), 0.25f);
        EXPECT_EQ(h.depth(149, 9), 0.25f);
        EXPECT_EQ(h.depth(150, 9), 1e30f);
        EXPECT_EQ(h.depth(100, 10), 1e30f);
        EXPECT_EQ(h.px(100, 0), 0);
        EXPECT_EQ(h.ge.stat_fills, 1u);
    }
    {
        // z-alias mode: every fill is a depth fill and sets the z-alias rectangle.
        GeHarness h;
        // After op 0x85 the fill at (1, 2) of size (3, 4) writes no depth; the rectangle's extent
        // becomes position plus size, (4, 6), with origin (0, 0).
        h.emit({0x85000000, 0xD3000000, xy(1, 2), xy(3, 4), 0}).run();
        EXPECT_EQ(h.depth(1, 2), 1e30f);
        EXPECT_EQ(h.px(1, 2), 0);
        GeRenderSettings *s = ge_settings();
        EXPECT_EQ(s->zalias_ox, 0);
        EXPECT_EQ(s->zalias_oy, 0);
        EXPECT_EQ(s->zalias_ex, 4);
        EXPECT_EQ(s->zalias_ey, 6);
    }
    {
        // Colour fill resets depth and alpha under it; no pixel statistic.
        GeHarness h;
        h.ge.clip_x0 = 2;
        h.ge.clip_y0 = 2;
        h.ge.clip_x1 = 5;
        h.ge.clip_y1 = 5;
        // Presets cover the first 16 rows, enough for the 10x10 area checked below.
        for (int i = 0; i < 16 * 1024; ++i) {
            ge_depth_buffer()[i] = 3;
            ge_alpha_buffer()[i] = 7;
        }
        // The clip window 2..5 is inclusive, so only a 4x4 block of the 10x10 fill is written.
        h.emit({0xD3000000, xy(0, 0), xy(10, 10), 0x1234}).run();
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                bool in = x >= 2 && x <= 5 && y >= 2 && y <= 5;
                EXPECT_EQ(h.px(x, y), in ? 0x1234 : 0);
                EXPECT_EQ(h.depth(x, y), in ? 1e30f : 3.0f);
                EXPECT_EQ(h.alpha(x, y), in ? 0 : 7);
            }
        EXPECT_EQ(h.ge.stat_pixels, 0u);
    }
    {
        // A clip window with x1 = y1 = 0 is ignored.
        GeHarness h;
        h.ge.clip_x1 = 0;
        h.ge.clip_y1 = 0;
        // With the window ignored, the 2x2 fill at (3, 3) covers columns and rows 3..4, so (4, 4)
        // is filled and (5, 4) is not.
        h.emit({0xD3000000, xy(3, 3), xy(2, 2), 0x0042}).run();
        EXPECT_EQ(h.px(4, 4), 0x0042);
        EXPECT_EQ(h.px(5, 4), 0);
    }
}

// ---------------------------------------------------------------------------
// Upload, readback, blit.
// ---------------------------------------------------------------------------
TEST(GeTransfer, UploadFillsRowsOfTheRectangle) {
    GeHarness h;
    u32 src = 0x10A00000;
    h.w32(src, 0x00020001);
    h.w32(src + 4, 0x00040003);
    h.w32(src + 8, 0x00060005);
    h.w32(src + 12, 0x00080007);
    // Each source word holds two pixels, low half first, so 0x00020001 gives 1 then 2. Pixels 5
    // and 6 continue on row 21 and the seventh is not written.
    h.emit({0xD0000002, xy(10, 20), xy(4, 1), 0x0E000003, src}).run();
    EXPECT_EQ(h.px(10, 20), 1);
    EXPECT_EQ(h.px(13, 20), 4);
    EXPECT_EQ(h.px(10, 21), 5);
    EXPECT_EQ(h.px(11, 21), 6);
    EXPECT_EQ(h.px(12, 21), 0);
    GeRenderSettings *s = ge_settings();
    EXPECT_EQ(s->upload_x, 10u);
    EXPECT_EQ(s->upload_h, 1u);
}

TEST(GeTransfer, ReadbackPacksPixelPairs) {
    GeHarness h;
    h.set_px(5, 6, 0x1111);
    h.set_px(6, 6, 0x2222);
    h.set_px(7, 6, 0x3333);
    h.set_px(5, 7, 0x4444);
    h.ge.vertex_base = 0x10A00000;
    // The word after the two written ones is preset to show that three pixels fill exactly two
    // words and nothing more is written.
    h.w32(0x10A00008, 0xDEADBEEF);
    h.emit({0xD1000002, xy(5, 6), xy(3, 1)}).run();
    EXPECT_EQ(h.r32(0x10A00000), 0x22221111u);
    EXPECT_EQ(h.r32(0x10A00004), 0x44443333u); // odd count: the pixel after the rectangle
    EXPECT_EQ(h.r32(0x10A00008), 0xDEADBEEFu);
}

TEST(GeTransfer, BlitOverlapBothDirections) {
    for (int dir = -1; dir <= 1; dir += 2) {
        GeHarness h;
        for (int x = 0; x < 40; ++x)
            h.set_px(x, 0, (u16)(x + 1));
        // Copy columns 10..19 to 10 + 3 * dir: overlapping.
        int dst = 10 + 3 * dir;
        // The first pair is the destination and the last the source. For dir = 1 the copy lands at
        // 13..22, so column 13 gets the value of source column 10, 11; both directions must
        // survive the overlap.
        h.emit({0xD2000003, xy(dst, 0), xy(10, 1), xy(10, 0)}).run();
        for (int x = 0; x < 40; ++x) {
            int want = (x >= dst && x < dst + 10) ? (x - dst + 10 + 1) : x + 1;
            EXPECT_EQ(h.px(x, 0), want) << "dir " << dir << " x " << x;
        }
    }
}

TEST(GeTransfer, BlitLimitsAndTransparency) {
    {
        GeHarness h; // 256 x 257 > 65,536: nothing
        h.set_px(0, 0, 5);
        h.emit({0xD2000003, xy(300, 0), xy(256, 257), xy(0, 0)}).run();
        EXPECT_EQ(h.px(300, 0), 0);
    }
    {
        GeHarness h; // source partly outside the surface: 0x8000 there
        h.set_px(1022, 0, 7);
        h.set_px(1023, 0, 8);
        // The surface is 1,024 columns wide, so the third source column, 1024, lies outside it.
        h.emit({0xD2000003, xy(0, 0), xy(3, 1), xy(1022, 0)}).run();
        EXPECT_EQ(h.px(0, 0), 7);
        EXPECT_EQ(h.px(1, 0), 8);
        EXPECT_EQ(h.px(2, 0), 0x8000);
    }
    {
        GeHarness h; // transparent blit leaves the destination there
        h.set_px(1023, 0, 8);
        h.set_px(2, 0, 0x0101);
        h.set_px(5, 1, 0x8005);
        // The skipped sources, the outside column and 0x8005, both have bit 15 set, while the
        // value 8 has it clear and is copied to (1, 0).
        h.emit({0xD6000003, xy(0, 0), xy(3, 1), xy(1022, 0), 0xD6000003, xy(0, 1), xy(1, 1), xy(5, 1)}).run();
        EXPECT_EQ(h.px(1, 0), 8);
        EXPECT_EQ(h.px(2, 0), 0x0101);
        EXPECT_EQ(h.px(0, 1), 0);
    }
    {
        GeHarness h; // VFLASH_D2=0: from A to B, and op 0xD6 ignored
        h.setenv_("VFLASH_D2", "0");
        h.set_px(0, 0, 9);
        // With this setting the first coordinate pair is the source and the third the destination,
        // so (0, 0) is copied to (50, 0), while the 0xD6 op writes nothing at (60, 0).
        h.emit({0xD2000003, xy(0, 0), xy(1, 1), xy(50, 0), 0xD6000003, xy(0, 0), xy(1, 1), xy(60, 0)}).run();
        EXPECT_EQ(h.px(50, 0), 9);
        EXPECT_EQ(h.px(60, 0), 0);
    }
}
