// Hostile display lists and settings: the engine stays inside its buffers,
// bounded in time and free of undefined behaviour.
#include <random>
#include "ge_harness.h"

// RAM with guard zones before and after it.
struct GuardedRam {
    static constexpr size_t GUARD = 1 << 16;
    std::vector<u8> buf;
    explicit GuardedRam(GeHarness &h) : buf(GE_RAM_SIZE + 2 * GUARD, 0x5A) {
        std::memset(buf.data() + GUARD, 0, GE_RAM_SIZE);
        // Keep the list the harness wrote.
        std::memcpy(buf.data() + GUARD, h.ram.data(), GE_RAM_SIZE);
        h.ge.ram = buf.data() + GUARD;
    }
    bool guards_intact() const {
        for (size_t i = 0; i < GUARD; ++i)
            if (buf[i] != 0x5A || buf[GUARD + GE_RAM_SIZE + i] != 0x5A)
                return false;
        return true;
    }
    u16 px(const GeState &ge, u32 x, u32 y) const {
        u32 off = ge.surface_base + ge_tiled_offset(x, y) - GE_RAM_BASE;
        u16 v;
        std::memcpy(&v, buf.data() + GUARD + off, 2);
        return v;
    }
};

// A surface whose first band straddles the end of RAM, or its start.
TEST(GeHostile, BandsStraddlingRamEdgesAreAddressedPerPixel) {
    for (u32 base : {GE_RAM_BASE + GE_RAM_SIZE - 8192, GE_RAM_BASE - 8192, GE_RAM_BASE + GE_RAM_SIZE - 2}) {
        GeHarness h;
        h.ge.surface_base = base;
        u32 list = h.at();
        h.emit({0xD3000000, 0, 1024 | 8u << 16, 0x1111});         // colour fill of the band
        h.emit({0xC8000004, f16(1), 0, 1024 | 8u << 16, 0x2222}); // sprite over it
        h.emit(0x04000000);
        GuardedRam g(h);
        ge_run_list(&h.ge, list);
        GeVertex a = gv(-1, -1, 1, 0x3333), b = gv(-1, 20, 1, 0x3333), c = gv(2000, -1, 1, 0x3333);
        h.ge.clip_x1 = 1023;
        ge_setup_triangle(&h.ge, &a, &b, &c);
        EXPECT_TRUE(g.guards_intact()) << std::hex << base;
        // Pixels that are inside RAM were drawn by the triangle.
        u32 drawn = 0, inside = 0;
        for (u32 y = 0; y < 8; ++y)
            for (u32 x = 0; x < 1024; ++x) {
                u32 off = base + ge_tiled_offset(x, y) - GE_RAM_BASE;
                if (off < GE_RAM_SIZE - 1) {
                    ++inside;
                    drawn += g.px(h.ge, x, y) == 0x3333;
                }
            }
        EXPECT_EQ(drawn, inside) << std::hex << base;
    }
}

TEST(GeHostile, EmptyClampedBoxReturnsBeforeAnyWork) {
    GeHarness h;
    h.ge.clip_y1 = 4095;
    h.ge.tex_bpp = 16;
    g_ge_tex.valid = 0;
    // Rows below 1,023 only.
    GeVertex a = gv(0, 2000), b = gv(0, 2010), c = gv(10, 2000);
    ge_setup_triangle(&h.ge, &a, &b, &c);
    EXPECT_EQ(g_ge_tex.valid, 0);
    EXPECT_EQ(h.ge.stat_pixels, 0u);
    // A box that is empty after the conversion of an out-of-range maximum.
    GeVertex d = gv(1, 1), e = gv(1, 30), f = gv(1e30f, 1);
    ge_setup_triangle(&h.ge, &d, &e, &f);
    EXPECT_EQ(g_ge_tex.valid, 0);
    EXPECT_EQ(h.ge.stat_pixels, 0u);
    // Coordinates out of the 32-bit range, infinite or not a number.
    const float bad[] = {1e30f, -1e30f, INFINITY, -INFINITY, NAN, 3e9f, -3e9f};
    for (float v : bad)
        for (int k = 0; k < 6; ++k) {
            GeVertex p[3] = {gv(1, 1), gv(1, 30), gv(30, 1)};
            (k < 3 ? p[k].sx : p[k - 3].sy) = v;
            ge_setup_triangle(&h.ge, &p[0], &p[1], &p[2]);
            ge_setup_triangle(&h.ge, &p[0], &p[2], &p[1]);
        }
}

TEST(GeHostile, HostileInterpolantsStayInRange) {
    // Texture coordinates and depths that are huge, infinite or not a number
    // go through the conversion rule; channels stay 5 bits.
    const float bad[] = {1e30f, -1e30f, INFINITY, -INFINITY, NAN, 3e9f, 0.0f};
    for (int filter = 0; filter < 2; ++filter)
        for (float v : bad) {
            GeHarness h;
            if (!filter)
                h.setenv_("VFLASH_FILTER", "0");
            ge_settings()->render_flags = 0x08;
            ge_settings()->fog_start = f16(1);
            ge_settings()->fog_end = f16(2);
            ge_settings()->fog_colour = 0xFFFFFF;
            h.ge.tex_x = 0;
            h.ge.tex_y = 100;
            h.ge.tex_bpp = 8;
            h.ge.tex_format = 0x3F;
            h.ge.pal_x = 0;
            h.ge.pal_y = 90;
            for (int i = 0; i < 256; ++i)
                h.set_px(i, 90, (u16)(i * 97));
            for (int y = 100; y < 612; ++y)
                for (int x = 0; x < 512; ++x)
                    h.set_px(x, y, (u16)(x * 7 + y));
            GeVertex p[3] = {gv(0, 0, 1), gv(0, 40, 2), gv(40, 0, 3)};
            p[0].u = v;
            p[1].v = v;
            p[2].cz = v == 0 ? 1e-30f : v;
            p[1].lr = 0.5f;
            ge_setup_triangle(&h.ge, &p[0], &p[1], &p[2]);
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ(h.px(x, y) & 0x8000, 0) << x << "," << y;
        }
}

TEST(GeHostile, ReadbackOnlyInsideRam) {
    for (u32 vb : {GE_RAM_BASE + GE_RAM_SIZE - 8, GE_RAM_BASE - 16, 0x00000000u, 0xFFFFFFF0u}) {
        GeHarness h;
        h.ge.vertex_base = vb;
        u32 list = h.at();
        h.emit({0xD1000002, 0, 0xFFFF | 0x7FFFu << 16}); // 65,535 x 32,767 pixels
        h.emit(0x04000000);
        GuardedRam g(h);
        ge_run_list(&h.ge, list);
        EXPECT_TRUE(g.guards_intact()) << std::hex << vb;
    }
    // A readback ending at the last word of RAM writes it.
    GeHarness h;
    h.set_px(0, 0, 0x1234);
    h.ge.vertex_base = GE_RAM_BASE + GE_RAM_SIZE - 4;
    h.emit({0xD1000002, 0, 2 | 1u << 16}).run();
    EXPECT_EQ(h.r32(GE_RAM_BASE + GE_RAM_SIZE - 4), 0x1234u);
}

TEST(GeHostile, HugeFillsAndSpritesVisitOnlyExistingPixels) {
    GeHarness h;
    h.ge.clip_x1 = 0;
    h.ge.clip_y1 = 0; // clip window ignored by colour fills
    // The surface leaves the first megabyte of RAM, where the list lives,
    // out of the fills' reach: rows 0..7679 lie inside RAM.
    h.ge.surface_base = GE_RAM_BASE + 0x100000;
    h.wp = GE_RAM_BASE;
    u32 list = h.at();
    h.emit({0xD3000000, 0, 0xFFFFFFFF, 0x4321}); // one fill
    h.emit(0x82000000);
    h.emit(0x83FFFFFF); // clip to 4095 x 4095
    h.emit(0x1E000000); // depth mode 0: every sprite pixel passes
    for (int i = 0; i < 2; ++i)
        h.emit({0xC8000004, f16(1), 0x80008000, 0xFFFFFFFF, 0x1234});
    h.emit(0x04000000);
    GuardedRam g(h);
    ge_run_list(&h.ge, list);
    EXPECT_TRUE(g.guards_intact());
    EXPECT_EQ(g.px(h.ge, 1023, 7679), 0x4321); // the fill reached the last row of RAM
    EXPECT_EQ(g.px(h.ge, 1023, 4095), 0x1234); // sprites: rows 0..4095 of the clip window
    EXPECT_EQ(h.ge.stat_pixels, 2u * 1024 * 4096);
}

TEST(GeHostile, CodeInvalidationOncePerListOverTheExtent) {
    GeHarness h;
    h.ge.vertex_base = 0x10A00000;
    u32 list = h.at();
    h.emit({0xD3000000, 0, 4 | 2u << 16, 0x1111}); // rows 0-1, columns 0-3
    h.emit({0xD1000002, 0, 4 | 1u << 16});         // two words at 0x10A00000
    h.emit({0x67000001, 0, 0});                    // vertex store: 20 bytes at 0x10A00000
    u32 end_marker = h.at();
    h.emit(0x04000000);
    h.run_list(list);
    ASSERT_EQ(GeHarness::invalidations.size(), 1u);
    u32 a = GeHarness::invalidations[0].first;
    u64 len = GeHarness::invalidations[0].second;
    EXPECT_EQ(a, GE_RAM_BASE); // pixel (0, 0)
    EXPECT_EQ(a + len, 0x10A00000u + 20);
    // Started through the LCD controller, the list reports through its port.
    GeHarness::invalidations.clear();
    h.lcd[10] = list;
    h.lcd[0x26] = GE_RAM_BASE;
    ge_lcd_port_write(&h.port, 0xA8000000, 1);
    ASSERT_EQ(GeHarness::invalidations.size(), 1u);
    EXPECT_EQ(GeHarness::invalidations[0], std::make_pair(a, len));
    // A list that writes nothing reports nothing.
    GeHarness::invalidations.clear();
    h.run_list(end_marker);
    EXPECT_TRUE(GeHarness::invalidations.empty());
    // Triangles, sprites, uploads and blits report their writes too.
    GeHarness h2;
    u32 l2 = h2.at();
    h2.w32(0x10B00000, 0x12345678);
    h2.emit({0xD0000002, 5 | 500u << 16, 2, 0x0E000001, 0x10B00000}); // pixels (5..6, 500)
    h2.emit(0x04000000);
    h2.run_list(l2);
    ASSERT_EQ(GeHarness::invalidations.size(), 1u);
    EXPECT_EQ(GeHarness::invalidations[0].first, GE_RAM_BASE + ge_tiled_offset(5, 500));
    EXPECT_EQ(GeHarness::invalidations[0].second, 4u);
}

// Fills and sprites across tile columns and bands: exactly the rectangle is
// written and the reported range runs from its first to its last byte.
TEST(GeHostile, RectanglesAcrossTilesWriteAndReportTheirExtent) {
    struct Case {
        u32 op, x, y, w, h;
    };
    const Case cases[] = {
        {0xD3000000, 30, 6, 5, 3},   // fill over a tile column and a band edge
        {0xD3000000, 1, 0, 70, 1},   // fill over three tile columns, odd start
        {0xC8000004, 30, 6, 5, 3},   // sprite over a tile column and a band edge
        {0xC8000004, 63, 15, 34, 2}, // sprite from a tile's last column
    };
    for (const Case &c : cases) {
        GeHarness h;
        u32 list = h.at();
        h.emit(0x82000000);
        h.emit(0x83FFFFFF);
        h.emit(0x1E000000);
        if (c.op == 0xD3000000)
            h.emit({c.op, c.x | c.y << 16, c.w | c.h << 16, 0x1357});
        else
            h.emit({c.op, f16(1), c.x | c.y << 16, c.w | c.h << 16, 0x1357});
        h.emit(0x04000000);
        h.run_list(list);
        for (u32 y = c.y ? c.y - 1 : 0; y <= c.y + c.h; ++y)
            for (u32 x = c.x - 1; x <= c.x + c.w; ++x) {
                const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                EXPECT_EQ(h.px(x, y), inside ? 0x1357 : 0) << std::hex << c.op << std::dec << " " << x << "," << y;
            }
        ASSERT_EQ(GeHarness::invalidations.size(), 1u);
        EXPECT_EQ(GeHarness::invalidations[0].first, GE_RAM_BASE + ge_tiled_offset(c.x, c.y));
        EXPECT_EQ(GeHarness::invalidations[0].first + GeHarness::invalidations[0].second,
                  GE_RAM_BASE + ge_tiled_offset(c.x + c.w - 1, c.y + c.h - 1) + 2);
    }
}

TEST(GeHostile, EnvironmentValuesWithoutUndefinedBehaviour) {
    const char *culls[] = {"512", "-1", "99999999999999999999", "4294967295", "abc", "33"};
    for (const char *c : culls) {
        GeHarness h;
        h.setenv_("VFLASH_CULL", c);
        GeVertex a = gv(0, 0), b = gv(16, 0), d = gv(0, 16);
        ge_setup_triangle(&h.ge, &a, &b, &d);
    }
    GeHarness h;
    h.setenv_("VFLASH_GEWATCH", "99999999999,-99999999999");
    h.setenv_("VFLASH_GETRACE", "18446744073709551615");
    u32 list = h.at();
    h.emit(0x04000000);
    h.lcd[10] = list;
    h.lcd[0x26] = GE_RAM_BASE;
    h.port.frame = ~0ull;
    ge_lcd_port_write(&h.port, 0xA8000000, 1);
    EXPECT_EQ(h.ge.trace_flag, 1);
    EXPECT_EQ(ge_env().watch_x, INT32_MAX);
    EXPECT_EQ(ge_env().watch_y, INT32_MIN);
}

// Random display lists (fixed seed) with random surface registers.
TEST(GeHostile, RandomListsStayInBounds) {
    static const u8 ops[] = {0x00, 0x04, 0x08, 0x09, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x1C, 0x1E, 0x20,
                             0x40, 0x44, 0x67, 0x6F, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8A,
                             0x8B, 0x8C, 0x8D, 0x8F, 0x92, 0x96, 0xC8, 0xD0, 0xD1, 0xD2, 0xD3, 0xD6, 0xC3};
    std::mt19937 rng(20240607);
    auto small = [&](u32 limit) { return rng() % limit; };
    GeHarness h;
    GuardedRam g(h);
    h.ram.clear();
    h.ram.shrink_to_fit();
    u8 *ram = h.ge.ram;
    h.port.ram = ram;
    auto put = [&](u32 a, u32 v) {
        u32 off = a - GE_RAM_BASE;
        if (off <= GE_RAM_SIZE - 4)
            std::memcpy(ram + off, &v, 4);
    };
    for (int iter = 0; iter < 150; ++iter) {
        u32 list = 0x10800000 + 0x1000 * (u32)small(64);
        u32 pc = list;
        for (int k = 0; k < 48; ++k) {
            u32 op = ops[small(sizeof ops)];
            u32 w = op << 24 | (u32)(rng() & 0xFF) << 16 | small(rng() % 8 == 0 ? 0x10000 : 12);
            put(pc, w);
            pc += 4;
            for (int j = 0; j < 6; ++j) {
                u32 v = rng();
                switch (small(4)) {
                case 0: v = 0x10800000 + small(0x100000); break; // addresses in RAM
                case 1: v = small(64) | small(64) << 16; break;  // small halves
                case 2: v = f16((double)(int)small(200) - 100) | (u32)f16(small(50)) << 16; break;
                default: break;
                }
                put(pc, v);
                pc += 4;
            }
        }
        put(pc, 0x04000000);
        h.lcd[0x24] = rng();
        h.lcd[0x26] = small(2) ? rng() : 0x10000000 + small(0x1000000);
        h.lcd[10] = list;
        ge_lcd_port_write(&h.port, 0xA8000000, 1);
        ASSERT_TRUE(g.guards_intact()) << iter;
    }
}

// A surface whose base lies below RAM (the band register names a row band
// near the start of RAM): the texture's band offsets wrap past 2^32 and
// still name RAM, and texel reads through the snapshot stay inside it.
TEST(GeHostile, TextureBelowWrappedSurfaceBase) {
    GeHarness h;
    h.ge.surface_base = GE_RAM_BASE - 0x4000; // band 1 is the start of RAM
    h.ge.tex_x = 0;
    h.ge.tex_y = 8;
    h.ge.tex_bpp = 16;
    h.ge.tex_format = 0; // 8 x 8
    ge_settings()->depth_mode = 0;
    for (u32 t = 0; t < 8; ++t)
        for (u32 s = 0; s < 8; ++s)
            h.set_px(s, 8 + t, (u16)(s | t << 5));
    // Pixel centre (x + 0.5, y + 0.5) maps to texel centre (x + 0.5, y - 15.5):
    // fractions 0, one texel each.
    GeVertex a = gv(0, 16), b = gv(0, 32), c = gv(16, 16);
    a.u = 0, a.v = 0;
    b.u = 0, b.v = 2;
    c.u = 2, c.v = 0;
    ge_setup_triangle(&h.ge, &a, &b, &c);
    EXPECT_EQ(h.px(1, 17), 1 | 1 << 5);
    EXPECT_EQ(h.px(6, 19), 6 | 3 << 5);
    EXPECT_EQ(h.px(9, 18), 1 | 2 << 5); // wraps at 8
    // A sprite of 16 x 16 (through the snapshot) at row 40.
    h.emit({0xC8010004, 0, 0 | 40u << 16, 16 | 16u << 16, 0}).run();
    EXPECT_EQ(h.px(3, 45), 3 | 5 << 5);
    EXPECT_EQ(h.px(12, 50), 4 | 2 << 5);
}

// Engine fields restored from a save state can hold any value: the engine
// stays inside its depth and alpha buffers and free of signed overflow.
TEST(GeHostile, RestoredFieldsOutOfRange) {
    const s32 bad[] = {-50, -4096, INT32_MIN, INT32_MAX, 5000};
    for (s32 v : bad) {
        GeHarness h;
        h.ge.clip_x0 = v;
        h.ge.clip_y0 = v;
        h.ge.tex_x = v;
        h.ge.tex_y = v;
        h.ge.pal_x = v;
        h.ge.pal_y = v;
        h.ge.offset_x = v;
        h.ge.offset_y = v;
        for (s32 bpp : {4, 8, 16}) {
            h.ge.tex_bpp = bpp;
            h.ge.tex_format = 0x3F;
            GeVertex a = gv(-20, -20), b = gv(-20, 30), c = gv(30, -20);
            ge_setup_triangle(&h.ge, &a, &b, &c);
            EXPECT_EQ(ge_fetch_texel(&h.ge, 1, 1), 0u) << v;
        }
        // A depth fill in z-alias mode takes the clip origin; a textured
        // z-alias sprite then converts texels into depth entries.
        h.ge.clip_x0 = 1;
        h.ge.offset_x = h.ge.offset_y = 0;
        h.ge.first_valid_row = 100;
        u32 list = h.at();
        h.emit({0x85000000, 0xD3000000, 0, 2000 | 2000u << 16, 0});
        h.emit({0x82000000, 0x83000000 | 500 | 50u << 12}); // clip (0, 0)-(500, 50)
        h.emit({0xC8010004, 0, 0, 64 | 64u << 16, 0});
        h.emit({0xC8000004, 0, 0, 64 | 64u << 16, 0x1234});
        h.emit(0x04000000);
        ge_run_list(&h.ge, list);
        h.ge.clip_x0 = v;
        h.ge.clip_y0 = v;
        h.ge.clip_x1 = v;
        h.ge.clip_y1 = v;
        GeVertex d = gv(-20, -20), e = gv(-20, 30), f = gv(30, -20);
        ge_setup_triangle(&h.ge, &d, &e, &f);
    }
}

TEST(GeHostile, LoopingListOfHugeFillsEndsWithinItsWorkBudget) {
    // A list whose sub-list call continues at the list's own start repeats
    // surface-sized fills until the command budget runs out; the work budget
    // ends it after a bounded number of them: 8 to 70 ms of host time, like
    // every list that draws nothing, at 3.0 ms a fill (measured, one
    // thread's processor time).
    GeHarness h;
    h.ge.log_flag = 1;
    h.ge.clip_x1 = 0;
    h.ge.clip_y1 = 0; // clip window ignored by colour fills
    h.ge.surface_base = GE_RAM_BASE + 0x100000;
    h.wp = GE_RAM_BASE;
    u32 list = h.at();
    h.emit({0xD3000000, 0, 0xFFFFFFFF, 0x4321}); // rows 0..7679 of RAM, 1,024 columns
    h.emit({0x08000000, list + 0x100, list});    // empty sub-list, then back to the start
    GuardedRam g(h);
    ge_run_list(&h.ge, list);
    EXPECT_TRUE(g.guards_intact());
    EXPECT_EQ(g.px(h.ge, 1023, 7679), 0x4321);
    EXPECT_GE(h.ge.stat_fills * 3.0, 8.0) << h.ge.stat_fills << " fills";
    EXPECT_LE(h.ge.stat_fills * 3.0, 70.0) << h.ge.stat_fills << " fills";
    EXPECT_NE(h.log.find("[GE] runaway list"), std::string::npos);
}
