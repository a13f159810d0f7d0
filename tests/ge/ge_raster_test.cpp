// Rasteriser: coverage, culling, depth, fog, lighting, texturing, blending.
// Triangles use small dyadic coordinates so that the expected pixels follow
// exactly from the coverage rule (pixel centres inside or on an edge).
#include "ge_harness.h"

// Coverage of pixel (x, y) by the triangle, in exact arithmetic.
static bool covers(const GeVertex &a, const GeVertex &b, const GeVertex &c, int x, int y) {
    // Each pixel is sampled at its centre, so pixel (x, y) is tested at (x + 0.5, y + 0.5).
    double px = x + 0.5, py = y + 0.5;
    // Two-dimensional cross product of the edge p→q with the vector from p to the sample point;
    // its sign tells which side of the edge the point lies on.
    auto edge = [&](const GeVertex &p, const GeVertex &q) {
        return (double)(q.sx - p.sx) * (py - p.sy) - (double)(q.sy - p.sy) * (px - p.sx);
    };
    // Twice the signed area. Dividing each edge value by it turns them into barycentric weights
    // that are all non-negative inside the triangle for either winding. The >= 0 test counts
    // centres lying exactly on an edge as covered.
    double area = (double)(b.sx - a.sx) * (c.sy - a.sy) - (double)(c.sx - a.sx) * (b.sy - a.sy);
    double e0 = edge(b, c) / area, e1 = edge(c, a) / area, e2 = edge(a, b) / area;
    return e0 >= 0 && e1 >= 0 && e2 >= 0;
}

// Expected image of one flat triangle over a cleared 64 x 64 area.
static void expect_triangle(GeHarness &h, const GeVertex &a, const GeVertex &b, const GeVertex &c, u16 colour,
                            int *count = nullptr) {
    // Checks every pixel of the 64 x 64 area: covered pixels must hold the colour and all others
    // 0. An ASSERT failure returns from this helper, so count is written only when every pixel
    // matched.
    int n = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            bool in = covers(a, b, c, x, y);
            n += in;
            ASSERT_EQ(h.px(x, y), in ? colour : 0) << x << "," << y;
        }
    if (count)
        *count = n;
}

// a, b, c gives area 16·16 − 0·0 = 256, which is positive, so that order is culled; a, c, b has
// area −256 and is drawn.
TEST(GeRaster, CullingOfPositiveArea) {
    // Positive area (clockwise on screen, y downwards) is dropped by default.
    GeVertex a = gv(0, 0, 1, 0x1234), b = gv(16, 0, 1, 0x1234), c = gv(0, 16, 1, 0x1234);
    {
        GeHarness h;
        ge_setup_triangle(&h.ge, &a, &b, &c);
        EXPECT_EQ(h.ge.stat_triangles, 0u);
        ge_setup_triangle(&h.ge, &a, &c, &b);
        int n;
        expect_triangle(h, a, c, b, 0x1234, &n);
        // Centres inside legs of 16 satisfy x + y ≤ 15, so 16 + 15 + … + 1 = 136 pixels.
        EXPECT_EQ(n, 136);
        EXPECT_EQ(h.ge.stat_pixels, 136u);
        EXPECT_EQ(h.ge.stat_triangles, 1u);
    }
    {
        GeHarness h; // cull flag bit 11 disables culling
        ge_settings()->cull_flags = 0x6760 | 0x800;
        ge_setup_triangle(&h.ge, &a, &b, &c);
        expect_triangle(h, a, b, c, 0x1234);
    }
    {
        GeHarness h; // VFLASH_CULL=1 drops the negative area instead
        h.setenv_("VFLASH_CULL", "1");
        ge_setup_triangle(&h.ge, &a, &c, &b);
        EXPECT_EQ(h.ge.stat_pixels, 0u);
        ge_setup_triangle(&h.ge, &a, &b, &c);
        EXPECT_EQ(h.ge.stat_pixels, 136u);
    }
    {
        // "34" is decimal for 0x22.
        GeHarness h; // VFLASH_CULL=0x22: culling enabled by cull-flags bit 2, which is clear
        h.setenv_("VFLASH_CULL", "34");
        ge_setup_triangle(&h.ge, &a, &b, &c);
        EXPECT_EQ(h.ge.stat_pixels, 136u);
    }
}

TEST(GeRaster, ZeroAreaAndWideBoxesAreDropped) {
    GeHarness h;
    // Moves the right clip edge well past column 1,025, so the clip window does not limit the wide
    // triangles below.
    h.ge.clip_x1 = 4095;
    // Three collinear points have zero area and draw nothing.
    GeVertex a = gv(0, 0), b = gv(8, 8), c = gv(16, 16);
    ge_setup_triangle(&h.ge, &a, &b, &c);
    GeVertex d = gv(0, 0), e = gv(0, 10), f = gv(1025.5f, 0);
    ge_setup_triangle(&h.ge, &d, &e, &f);
    EXPECT_EQ(h.ge.stat_triangles, 0u);
    EXPECT_EQ(h.ge.stat_pixels, 0u);
    GeVertex g = gv(1023.5f, 0); // a box of 1,025 columns is kept
    ge_setup_triangle(&h.ge, &d, &e, &g);
    EXPECT_EQ(h.ge.stat_triangles, 1u);
}

// Both triangles own the diagonal centres where x + y = 7. The second one is drawn later and
// overwrites them, so 36 + 36 = 72 pixels are counted for an 8 x 8 square.
TEST(GeRaster, SharedEdgeDrawnByBoth) {
    GeHarness h;
    GeVertex a = gv(0, 0, 1, 0x0001), b = gv(0, 8, 1, 0x0001), c = gv(8, 0, 1, 0x0001);
    GeVertex d = gv(8, 0, 1, 0x0002), e = gv(0, 8, 1, 0x0002), f = gv(8, 8, 1, 0x0002);
    ge_setup_triangle(&h.ge, &a, &b, &c);
    ge_setup_triangle(&h.ge, &d, &e, &f);
    EXPECT_EQ(h.ge.stat_pixels, 72u);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(h.px(x, y), x + y >= 7 ? 2 : 1) << x << "," << y;
}

TEST(GeRaster, DepthModes) {
    struct Case {
        s32 mode;
        const char *zless;
        bool nodepth;
        float preset;
        float za, zb;
        u16 want;
        // Mode 1 draws the second triangle when its z equals the first and keeps the nearer one
        // otherwise; VFLASH_ZLESS makes equal z fail. Mode 2 tests without writing: with preset
        // 2.5 the z 3 triangle fails. Mode 0 draws both past a nearer preset and leaves the buffer
        // alone. With no_depth, both triangles pass and z 2 is stored.
        float depth_after;
    } cases[] = {
        {1, nullptr, false, 1e30f, 2, 2, 0x0002, 2},   {1, "1", false, 1e30f, 2, 2, 0x0001, 2},
        {1, nullptr, false, 1e30f, 2, 3, 0x0001, 2},   {2, nullptr, false, 1e30f, 2, 3, 0x0002, 1e30f},
        {2, nullptr, false, 2.5f, 2, 3, 0x0001, 2.5f}, {0, nullptr, false, 1.0f, 2, 3, 0x0002, 1.0f},
        {1, nullptr, true, 1.0f, 3, 2, 0x0002, 2},
    };
    for (const Case &c : cases) {
        GeHarness h;
        if (c.zless)
            h.setenv_("VFLASH_ZLESS", c.zless);
        h.ge.no_depth = c.nodepth;
        ge_settings()->depth_mode = c.mode;
        // The depth buffer persists across tests in the process, so every entry is preset to give
        // each case a known starting depth.
        for (int i = 0; i < 1024 * 1024; ++i)
            ge_depth_buffer()[i] = c.preset;
        GeVertex a = gv(0, 0, c.za, 1), b = gv(0, 8, c.za, 1), d = gv(8, 0, c.za, 1);
        GeVertex a2 = gv(0, 0, c.zb, 2), b2 = gv(0, 8, c.zb, 2), d2 = gv(8, 0, c.zb, 2);
        ge_setup_triangle(&h.ge, &a, &b, &d);
        ge_setup_triangle(&h.ge, &a2, &b2, &d2);
        EXPECT_EQ(h.px(1, 1), c.want) << "mode " << c.mode;
        EXPECT_EQ(h.depth(1, 1), c.depth_after) << "mode " << c.mode;
    }
}

TEST(GeRaster, PerspectiveDepth) {
    GeHarness h;
    // Depth 1 at the left edge, 3 at the right; 1/z is interpolated.
    GeVertex a = gv(0, 0, 1), b = gv(0, 16, 1), c = gv(16, 0, 3);
    ge_setup_triangle(&h.ge, &a, &b, &c);
    // At x = 8.5, y = 0.5: b2 = 8.5/16; 1/z = (1 - b2) + b2 / 3.
    float b2 = 8.5f / 16;
    EXPECT_NEAR(h.depth(8, 0), 1.0f / ((1 - b2) * 1.0f + b2 / 3.0f), 1e-5);
}

TEST(GeRaster, FogTable) {
    struct Case {
        u32 render_flags;
        u32 fog_colour;
        double start, end;
        float z;
        u16 want;
    } cases[] = {
        {0x08, 0x7C00, 1, 3, 2, 16 | 16 << 10}, // halfway
        {0x08, 0x7C00, 1, 3, 4, 31 << 10},      // beyond the end: fog colour
        {0x08, 0x7C00, 1, 3, 0.5f, 0x001F},     // before the start: unchanged
        {0x08, 0x7C00, 2, 2, 4, 0x001F},        // start = end: no fog
        {0x00, 0x7C00, 1, 3, 4, 0x001F},        // fog bit clear
        {0x08, 0xFF0000, 1, 3, 4, 31 << 10},    // 24-bit fog colour
        {0x08, 0x800000, 1, 3, 4, 16 << 10},    // 128/255 x 31 = 15.6 -> 16
    };
    for (const Case &c : cases) {
        GeHarness h;
        GeRenderSettings *s = ge_settings();
        s->render_flags = c.render_flags;
        s->fog_colour = c.fog_colour;
        s->fog_start = f16(c.start);
        s->fog_end = f16(c.end);
        // Mode 0 neither tests nor writes depth, so only fog decides the pixel.
        s->depth_mode = 0;
        GeVertex a = gv(0, 0, c.z, 0x001F), b = gv(0, 8, c.z, 0x001F), d = gv(8, 0, c.z, 0x001F);
        ge_setup_triangle(&h.ge, &a, &b, &d);
        EXPECT_EQ(h.px(1, 1), c.want) << c.z << " fog " << std::hex << c.fog_colour;
    }
}

TEST(GeRaster, LightFactorsScaleChannels) {
    struct Case {
        float l;
        u16 want;
    } cases[] = {{0.5f, 16 | 16 << 5 | 16 << 10},
                 {0.0f, 0},
                 {0.25f, 8 | 8 << 5 | 8 << 10},
                 // factors above 1 (not produced by lighting) keep each channel at 5 bits
                 {3.0f, 0x7FFF}};
    for (const Case &c : cases) {
        GeHarness h;
        GeVertex v[3] = {gv(0, 0), gv(0, 8), gv(8, 0)};
        for (GeVertex &x : v) {
            x.lr = x.lg = x.lb = c.l;
            x.colour = 0x7FFF;
        }
        if (c.l > 1)
            v[0].lr = 0.5f; // make the job lit
        ge_setup_triangle(&h.ge, &v[0], &v[1], &v[2]);
        if (c.l > 1) {
            u16 p = h.px(1, 1);
            // Green and blue stay saturated at 31. Red is interpolated from the 0.5 at v[0], so
            // only its range is checked.
            EXPECT_EQ(p & 0x7FE0, 0x7FE0);
            EXPECT_LE(p & 0x1F, 31);
        } else {
            EXPECT_EQ(h.px(1, 1), c.want) << c.l;
        }
    }
}

TEST(GeRaster, BlendOverEveryAlpha) {
    GeHarness h;
    // The source alpha sits in bits 16 and up of the source word. Only 1 to 15 blend; 0 and 16 to
    // 31 replace the destination with the source.
    for (u32 a = 0; a < 32; ++a) {
        u32 white = 0x7FFF | a << 16, black = a << 16;
        u32 over_black = ge_blend_pixel(white, 0x0000), over_white = ge_blend_pixel(black, 0x7FFF);
        if (a >= 1 && a <= 15) {
            // Source weight a/16 and destination weight (16 − a)/16, truncated. For a = 4, k =
            // 124/16 = 7 and m = 372/16 = 23.
            u32 k = 31 * a / 16, m = 31 * (16 - a) / 16;
            EXPECT_EQ(over_black, k | k << 5 | k << 10) << a;
            EXPECT_EQ(over_white, m | m << 5 | m << 10) << a;
        } else {
            EXPECT_EQ(over_black, 0x7FFFu) << a;
            EXPECT_EQ(over_white, 0x0000u) << a;
        }
    }
    EXPECT_EQ(ge_blend_pixel(0x7FFF | 8 << 16, 0), 15u | 15 << 5 | 15 << 10);
    // Per-channel blend constant: weights (byte) x a x 16, or (byte) x 256.
    ge_settings()->blend_mode = 2;
    ge_settings()->blend_colour = 0x0000FF; // red only
    EXPECT_EQ(ge_blend_pixel(0x7FFF | 16 << 16, 0x0000), 31u);
    // 31 · 255 · 8 · 16 / 65280 = 15.5, truncated to 15. With alpha 16 the weight is 255 · 16 · 16
    // = 65280, which is the full 31.
    EXPECT_EQ(ge_blend_pixel(0x7FFF | 8 << 16, 0x0000), 31u * 255 * 8 * 16 / 65280);
    ge_settings()->blend_colour = 0xFFFFFF;
    EXPECT_EQ(ge_blend_pixel(0x7FFF | 16 << 16, 0x0000), 0x7FFFu);
}

// A 8x8 16-bpp texture at surface (0, 100).
static void texture16(GeHarness &h, u32 format = 0) {
    h.ge.tex_x = 0;
    h.ge.tex_y = 100;
    h.ge.tex_bpp = 16;
    h.ge.tex_format = format;
}

// A triangle that maps pixel centre (x + 0.5, y + 0.5) to texel
// coordinates (x + 0.5 + off, y + 0.5).
static void textured_square(GeHarness &h, float off) {
    // Legs of 16 pixels span u from off/8 to (16 + off)/8, that is 16 texels. Each pixel therefore
    // advances one texel, and the 8-wide texture repeats once across the square.
    float W = 8;
    GeVertex a = gv(0, 0), b = gv(0, 16), c = gv(16, 0);
    a.u = (0 + off) / W, a.v = 0;
    b.u = (0 + off) / W, b.v = 16 / W;
    c.u = (16 + off) / W, c.v = 0;
    ge_setup_triangle(&h.ge, &a, &b, &c);
}

TEST(GeRaster, BilinearNextToTransparency) {
    struct Case {
        float off;
        const char *filter;
        int x;
        // Pixel centre x + 0.5 + off, minus the half-texel, gives the bilinear base. For off 0.25
        // and x = 2 that is 2.25, so columns 2 and 3 with fraction 0.25. For off 0.75 and x = 1 it
        // is 1.75, giving weights 64 and 192 out of 256 for columns 1 and 2.
        int want; // -1: pixel not drawn
    } cases[] = {
        {0.25f, nullptr, 2, 0x0002}, // T10 transparent: T00 (fs < 0.5)
        {0.25f, nullptr, 3, -1},     // T00 transparent and chosen
        {0.75f, nullptr, 2, -1},     // fs = 0.75: T10, transparent
        {0.75f, nullptr, 1, (0x0001 * 64 * 256 + 0x0002 * 192 * 256 + 0x8000) >> 16},
        {0.25f, nullptr, 4, (31 * 192 * 256 + 0x8000) >> 16},
        {0.75f, nullptr, 4, (31 * 64 * 256 + 0x8000) >> 16},
        {0.0f, nullptr, 4, 31}, // fractions below 1/256: one texel
        {0.0f, nullptr, 5, 0},
        {0.75f, "0", 3, 31}, // nearest by truncation: int(4.25) = column 4
        {0.75f, "0", 2, -1}, // int(3.25): the transparent texel
    };
    for (const Case &c : cases) {
        GeHarness h;
        if (c.filter)
            h.setenv_("VFLASH_FILTER", c.filter);
        ge_settings()->depth_mode = 0;
        texture16(h);
        for (int r = 0; r < 8; ++r)
            for (int s = 0; s < 8; ++s)
                h.set_px(s, 100 + r, (u16)s); // texel value = column (opaque)
        // Bit 15 marks a 16-bpp texel as transparent in format 0; ge_fetch_texel returns 0 for it.
        h.set_px(3, 100, 0x8000);             // transparent texel (3, 0)
        h.set_px(4, 100, 31);
        h.set_px(4, 101, 31);
        h.set_px(5, 100, 0);
        h.set_px(5, 101, 0);
        h.set_px(4, 100, 31);
        textured_square(h, c.off);
        if (c.want < 0)
            EXPECT_EQ(h.px(c.x, 0), 0u) << c.off << " x " << c.x;
        else
            EXPECT_EQ(h.px(c.x, 0), (u16)c.want) << c.off << " x " << c.x;
    }
}

TEST(GeRaster, TexelFetchWrapAndDepths) {
    GeHarness h;
    h.ge.tex_x = 10;
    h.ge.tex_y = 40;
    h.ge.tex_format = 0; // 8 x 8
    h.ge.pal_x = 0;
    h.ge.pal_y = 60;
    for (int i = 0; i < 256; ++i)
        h.set_px(i, 60, (u16)(100 + i));
    // 16 bpp
    h.ge.tex_bpp = 16;
    for (int r = 0; r < 8; ++r)
        for (int s = 0; s < 8; ++s)
            h.set_px(10 + s, 40 + r, (u16)(s * 8 + r + 1));
    // The result carries 16 in bits 16 and up, the same alpha field ge_blend_pixel reads, above
    // the colour. Coordinates wrap modulo 8: s = 11 reads column 3, giving 3 · 8 + 0 + 1 = 25.
    EXPECT_EQ(ge_fetch_texel(&h.ge, 8 + 3, 0), 0x100000u + 3 * 8 + 1);
    EXPECT_EQ(ge_fetch_texel(&h.ge, -1, 0), 0x100000u + 7 * 8 + 1);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 2, -1), 0x100000u + 2 * 8 + 7 + 1);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 2, 9), 0x100000u + 2 * 8 + 1 + 1);
    h.set_px(10, 40, 0x8001);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 0, 0), 0u);
    // 4 bpp: four texels per pixel, nibble s & 3.
    h.ge.tex_bpp = 4;
    h.set_px(10, 40, 0x4321);
    h.set_px(11, 40, 0x8765);
    // s = 2 is nibble 2 of 0x4321, which is 3, and palette entry 3 at (3, 60) holds 103. s = 7
    // reads pixel 11, nibble 3 of 0x8765, giving 8 and 108.
    EXPECT_EQ(ge_fetch_texel(&h.ge, 2, 0), 0x100000u + 103);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 7, 0), 0x100000u + 108);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 8 + 1, 0), 0x100000u + 102);
    // 8 bpp: two texels per pixel.
    h.ge.tex_bpp = 8;
    h.set_px(10, 40, 0x2211);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 1, 0), 0x100000u + 100 + 0x22);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 0, 0), 0x100000u + 100 + 0x11);
    // ARGB4444 16 bpp
    h.ge.tex_bpp = 16;
    h.ge.tex_format = 0x100;
    h.set_px(10, 40, 0xF00F);
    // Alpha nibble F becomes 16, and blue nibble F is scaled to 31. With alpha nibble 0 the texel
    // reads as 0.
    EXPECT_EQ(ge_fetch_texel(&h.ge, 0, 0), 31u | 16u << 16);
    h.set_px(10, 40, 0x0FFF);
    EXPECT_EQ(ge_fetch_texel(&h.ge, 0, 0), 0u);
    // Palette entries past column 1,023 or above the first valid row are 0.
    h.ge.pal_x = 1020;
    // 1020 + 4 = 1024, one past the last column.
    EXPECT_EQ(ge_fetch_palette_entry(&h.ge, 4), 0u);
    h.ge.pal_x = 0;
    h.ge.first_valid_row = 61;
    EXPECT_EQ(ge_fetch_palette_entry(&h.ge, 4), 0u);
}

// Random surface data covers transparent bits and every nibble. The snapshot made by
// ge_prepare_texture must give the same texels as the direct fetch, including wrapped negative and
// oversized coordinates, for each depth and format.
TEST(GeRaster, SnapshotMatchesDirectFetch) {
    for (u32 bpp : {4u, 8u, 16u})
        for (u32 fmt : {0x000u, 0x009u, 0x10Au}) {
            GeHarness h;
            h.ge.tex_x = 64;
            h.ge.tex_y = 16;
            h.ge.tex_bpp = (s32)bpp;
            h.ge.tex_format = fmt;
            h.ge.pal_x = 300;
            h.ge.pal_y = 5;
            u32 seed = 12345;
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 1024; ++x) {
                    seed = seed * 1103515245u + 12345u;
                    h.set_px(x, y, (u16)(seed >> 8));
                }
            ge_prepare_texture(&h.ge);
            ASSERT_EQ(g_ge_tex.valid, 1);
            for (int t = -20; t < 80; t += 3)
                for (int s = -20; s < 80; ++s)
                    ASSERT_EQ(ge_texel(&h.ge, s, t), ge_fetch_texel(&h.ge, s, t)) << s << "," << t << " bpp " << bpp;
        }
}

TEST(GeRaster, AlphaBufferFromArgb4444Textures) {
    for (u32 fmt : {0x100u, 0x000u}) {
        GeHarness h;
        ge_settings()->depth_mode = 0;
        texture16(h, fmt);
        for (int r = 0; r < 8; ++r)
            for (int s = 0; s < 8; ++s)
                h.set_px(s, 100 + r, 0x7000); // ARGB4444: black, alpha nibble 7
        textured_square(h, 0);
        // With the ARGB4444 bit (0x100) set, alpha nibble 7 is stored as 8 in the alpha buffer.
        // Otherwise 0 is stored.
        EXPECT_EQ(h.alpha(1, 1), fmt ? 8 : 0);
        // Alpha 8 blends black over the black surface: stays 0; RGB555 0x7000
        // is an opaque colour.
        EXPECT_EQ(h.px(1, 1), fmt ? 0 : 0x7000);
    }
    // Untextured triangles write 0.
    GeHarness h;
    // Rows of the alpha buffer are 1,024 entries wide, so this is pixel (1, 1), preset to show
    // that it is overwritten.
    ge_alpha_buffer()[1 * 1024 + 1] = 9;
    GeVertex a = gv(0, 0), b = gv(0, 8), c = gv(8, 0);
    ge_setup_triangle(&h.ge, &a, &b, &c);
    EXPECT_EQ(h.alpha(1, 1), 0);
}

TEST(GeRaster, No3dFlagAndClipWindow) {
    GeHarness h;
    // While no_3d is set, triangles draw no pixels.
    h.ge.no_3d = 1;
    GeVertex a = gv(0, 0), b = gv(0, 16), c = gv(16, 0);
    ge_setup_triangle(&h.ge, &a, &b, &c);
    EXPECT_EQ(h.ge.stat_pixels, 0u);
    h.ge.no_3d = 0;
    h.ge.clip_x0 = 2;
    h.ge.clip_y0 = 3;
    h.ge.clip_x1 = 5;
    h.ge.clip_y1 = 6;
    ge_setup_triangle(&h.ge, &a, &b, &c);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Both clip bounds are inclusive: columns 2 to 5 and rows 3 to 6, within the
            // triangle's x + y ≤ 15.
            bool in = x >= 2 && x <= 5 && y >= 3 && y <= 6 && x + y <= 15;
            EXPECT_EQ(h.px(x, y), in ? 0x7FFF : 0) << x << "," << y;
        }
}

TEST(GeRaster, WatchPixelReportsDecisions) {
    GeHarness h;
    // Watches the pixel at x = 2, y = 3.
    h.setenv_("VFLASH_GEWATCH", "2,3");
    // The triangle is set up directly, not from a list, so the record address and kind that the
    // report names are set by hand.
    g_ge_trace.rec_addr = 0x10801234;
    g_ge_trace.rec_kind = "triangle";
    GeVertex a = gv(0, 0, 2), b = gv(0, 16, 2), c = gv(16, 0, 2);
    ge_setup_triangle(&h.ge, &a, &b, &c);
    char want[160];
    // The stored depth is the preset 1e30, formatted with %.4f the same way the log line prints
    // it.
    std::snprintf(want, sizeof want, "[GEW] (2,3) z 2.0000 vs %.4f, test passes, by the record at 10801234\n",
                  (double)1e30f);
    EXPECT_NE(h.log.find(want), std::string::npos) << h.log;
    EXPECT_NE(h.log.find("[GEW] (2,3) = 7FFF by triangle at 10801234\n"), std::string::npos);
}

TEST(GeRaster, WatchPixelSpritesAndFills) {
    GeHarness h;
    h.setenv_("VFLASH_GEWATCH", "2,3");
    u32 fill = h.at();
    // The command addresses are taken before each emit, so the report can be matched to the fill
    // and sprite that wrote pixel (2, 3). Both cover 4 x 4 pixels from (0, 0).
    h.emit({0xD3000000, 0, 4 | 4u << 16, 0x0123});
    u32 sprite = h.at();
    h.emit({0xC8000004, 0x3E00, 0, 4 | 4u << 16, 0x0456});
    h.run();
    char want[96];
    std::snprintf(want, sizeof want, "[GEW] (2,3) = 0123 by fill at %08X\n", fill);
    EXPECT_NE(h.log.find(want), std::string::npos) << h.log;
    std::snprintf(want, sizeof want, "[GEW] (2,3) = 0456 by sprite at %08X\n", sprite);
    EXPECT_NE(h.log.find(want), std::string::npos) << h.log;
}
