// Display-list interpreter and LCD controller.
#include "ge_harness.h"

// Every command is followed by end markers; the interpreter records the
// address of the command it read last, which is the end marker at the
// command's next pc.
TEST(GeList, OpcodeToNextPc) {
    struct Case {
        u32 w;
        u32 words;
    } cases[] = {
        {0x00000000, 1}, {0x12000000, 1},  {0x10000000, 2}, {0x0A000000, 2}, {0x0C000000, 2}, {0x0E000003, 2},
        {0x1C000000, 1}, {0x1E008000, 1},  {0x20000000, 1}, {0x20100003, 3}, {0x20100004, 3}, {0x20100005, 4},
        {0x40000003, 7}, {0x44380002, 11}, {0x6F400003, 3}, {0x6F400004, 3}, {0x67080001, 4}, {0x40A00002, 7},
        {0x81000000, 1}, {0x82000000, 1},  {0x83000000, 1}, {0x84000000, 1}, {0x85000000, 1}, {0x86000000, 1},
        {0x87000000, 1}, {0x88000000, 1},  {0x89000000, 1}, {0x8A000000, 1}, {0x8B000000, 1}, {0x8C000000, 1},
        {0x8D000000, 1}, {0x8F000000, 1},  {0x94000000, 1}, {0x95000000, 1}, {0x96000000, 1}, {0x97000000, 1},
        {0xC0000005, 6}, {0xDF000002, 3},  {0xE0000005, 1}, {0xFF00FFFF, 1}, {0xC8000005, 6}, {0xD0000002, 3},
        {0xD1000002, 3}, {0xD2000003, 4},  {0xD6000003, 4}, {0xD3000009, 4}, {0xD3000000, 4}, {0x1400FE00, 1},
        {0x30000000, 1},
    };
    for (const Case &c : cases) {
        GeHarness h;
        u32 start = h.at();
        h.emit(c.w);
        for (int i = 0; i < 40; ++i)
            h.emit(0x04000000);
        ge_run_list(&h.ge, start);
        EXPECT_EQ(g_ge_trace.prev_addr, start + 4 * c.words) << std::hex << c.w;
    }
}

TEST(GeList, EndMarkers) {
    GeHarness h;
    h.emit({0x1400FE00, 0x1400FD00, 0x81000005}).run();
    EXPECT_EQ(h.ge.op_counts[0x14], 1u);
    EXPECT_EQ(h.ge.offset_x, 0); // ended before the offset command
    GeHarness h2;
    h2.emit({0x04000000, 0x81000005}).run();
    EXPECT_EQ(h2.ge.offset_x, 0);
}

TEST(GeList, RegisterBlockWraps) {
    GeHarness h;
    h.emit({0x20FE0003, 0x22221111, 0x00003333, 0x81000007}).run();
    EXPECT_EQ(h.ge.regs[0xFE], 0x1111u);
    EXPECT_EQ(h.ge.regs[0xFF], 0x2222u);
    EXPECT_EQ(h.ge.regs[0x00], 0x3333u);
    EXPECT_EQ(h.ge.regs[0x01], 0u);
    EXPECT_EQ(h.ge.offset_x, 7);
}

TEST(GeList, StateCommands) {
    GeHarness h;
    h.emit({0x81123456, 0x82001002, 0x83FFF3FF, 0x8401234A, 0x86000108, 0x90005010, 0x87002020, 0x93003004, 0x87004040,
            0x88000042, 0x8AFFFFFF, 0x8B00ABCD, 0x8C001234, 0x8D00F0F0, 0x1C000840, 0x1E004000})
        .run();
    GeRenderSettings *s = ge_settings();
    EXPECT_EQ(h.ge.offset_x, 0x456);
    EXPECT_EQ(h.ge.offset_y, 0x123);
    EXPECT_EQ(h.ge.clip_x0, 2);
    EXPECT_EQ(h.ge.clip_y0, 1);
    EXPECT_EQ(h.ge.clip_x1, 0x3FF);
    EXPECT_EQ(h.ge.clip_y1, 0xFFF);
    EXPECT_EQ(s->render_flags, 0x01234Au);
    EXPECT_EQ(h.ge.tex_format, 0x108u);
    // 0x90 announces 8 bpp, taken by the first 0x87; 0x93 announces 4 bpp.
    EXPECT_EQ(h.ge.tex_x, 0x040);
    EXPECT_EQ(h.ge.tex_y, 0x004);
    EXPECT_EQ(h.ge.tex_bpp, 4);
    EXPECT_EQ(h.ge.pal_x, 0x004);
    EXPECT_EQ(h.ge.pal_y, 0x003);
    EXPECT_EQ(h.ge.pending_bpp, 0);
    EXPECT_EQ(s->blend_mode, 0x42u);
    EXPECT_EQ(s->fog_colour, 0xFFFFFFu);
    EXPECT_EQ(s->fog_start, 0xABCDu);
    EXPECT_EQ(s->fog_end, 0x1234u);
    EXPECT_EQ(s->blend_colour, 0xF0F0u);
    EXPECT_EQ(s->cull_flags, 0x840u);
    EXPECT_EQ(s->depth_mode, 2);
    // A texture-position command without a palette command gives 16 bpp.
    GeHarness h2;
    h2.emit({0x87000000}).run();
    EXPECT_EQ(h2.ge.tex_bpp, 16);
}

TEST(GeList, DepthModeCommand) {
    struct Case {
        u32 w;
        const char *ztest14;
        s32 mode;
    } cases[] = {
        {0x1E008000, nullptr, 1}, {0x1E00C000, nullptr, 1}, {0x1E004000, nullptr, 2},
        {0x1E004000, "0", 0},     {0x1E000000, nullptr, 0},
    };
    for (const Case &c : cases) {
        GeHarness h;
        if (c.ztest14)
            h.setenv_("VFLASH_ZTEST14", c.ztest14);
        h.emit(c.w).run();
        EXPECT_EQ(ge_settings()->depth_mode, c.mode) << std::hex << c.w;
    }
}

TEST(GeList, UnknownOpcodesAreCountedAndLoggedOnce) {
    GeHarness h;
    h.ge.log_flag = 1;
    h.emit({0x97000001, 0x97000002, 0xE0000005}).run();
    EXPECT_EQ(h.ge.op_counts[0x97], 2u);
    EXPECT_EQ(h.ge.op_counts[0xE0], 1u);
    EXPECT_NE(h.log.find("[GE] unknown op 97000001 at 10800000 (list 10800000, after 00000000 at 00000000)\n"),
              std::string::npos);
    EXPECT_EQ(h.log.find("unknown op 97000002"), std::string::npos);
    EXPECT_NE(h.log.find("[GE] unknown op E0000005 at 10800008 (list 10800000, after 97000002 at 10800004)\n"),
              std::string::npos);
}

TEST(GeList, BudgetStopsARunawayList) {
    GeHarness h;
    h.ge.log_flag = 1;
    // 200,000 no-ops: RAM is zero, so the list is all op 0x00.
    ge_run_list(&h.ge, 0x10100000);
    EXPECT_EQ(g_ge_trace.prev_addr, 0x10100000u + 4 * 99999);
    EXPECT_NE(h.log.find("[GE] runaway list 10100000 (depth 0, now at 10161A80)\n"), std::string::npos);
}

TEST(GeList, ListLeavingRam) {
    GeHarness h;
    h.ge.log_flag = 1;
    ge_run_list(&h.ge, 0x10FFFFF8); // two no-ops, then out of RAM
    EXPECT_NE(h.log.find("[GE] list 10FFFFF8 left RAM at 11000000 (after 00000000 at 10FFFFFC)\n"), std::string::npos);
}

TEST(GeList, SubListsAndDepthLimit) {
    // A sub-list that calls itself: nine levels run, the ninth op 0x08 is
    // skipped and each level continues at w2.
    GeHarness h;
    u32 a = h.at();
    h.emit({0x08000000, a, a + 12, 0x81000001 /* at a + 12 */});
    h.run(a);
    EXPECT_EQ(h.ge.offset_x, 1);

    // Sub-list whose w2 is 0: runs until its own end, then the list ends.
    GeHarness h2;
    u32 sub = 0x10900000;
    h2.w32(sub, 0x82000003);
    h2.w32(sub + 4, 0x04000000);
    h2.emit({0x08000000, sub, 0, 0x81000009});
    h2.run();
    EXPECT_EQ(h2.ge.clip_x0, 3);
    EXPECT_EQ(h2.ge.offset_x, 0);

    // Sub-list with an end address: commands at and after it do not run in it.
    GeHarness h3;
    u32 s3 = 0x10900000;
    h3.w32(s3, 0x82000003);
    h3.w32(s3 + 4, 0x81000004);
    h3.emit({0x08000000, s3, s3 + 4});
    h3.run();
    // After the sub-list the caller continues at w2 = s3 + 4, which runs the
    // offset command and then the no-ops until the budget.
    EXPECT_EQ(h3.ge.clip_x0, 3);
    EXPECT_EQ(h3.ge.offset_x, 4);
}

TEST(GeList, ModelCallsNestAndCount) {
    GeHarness h;
    u32 m = 0x10900000;
    h.w32(m, 0x82000005);
    h.w32(m + 4, 0x04000000);
    h.emit({0x09000000, m, 0x09000000, 0x20000000 /* outside RAM */, 0x81000002});
    h.run();
    EXPECT_EQ(h.ge.stat_model_calls, 2u);
    EXPECT_EQ(h.ge.clip_x0, 5);
    EXPECT_EQ(h.ge.offset_x, 2);

    // A model call at depth 8 is skipped as two words.
    GeHarness h2;
    u32 a = h2.at();
    h2.emit({0x09000000, a, 0x04000000});
    ge_run_list(&h2.ge, a);
    EXPECT_EQ(h2.ge.stat_model_calls, 9u);
}

// One budget for the whole top-level list: a list calling itself ten times
// per level would otherwise run for 10^9 commands.
TEST(GeList, SharedBudgetBoundsSelfCallingLists) {
    GeHarness h;
    h.ge.log_flag = 1;
    u32 a = h.at();
    for (int i = 0; i < 10; ++i)
        h.emit({0x09000000, a});
    h.emit(0x04000000);
    ge_run_list(&h.ge, a);
    // At most the list budget, plus the calls still open on the eight levels
    // above the one where it ran out.
    EXPECT_LE(h.ge.stat_model_calls, 1000000u + 8);
    EXPECT_GE(h.ge.stat_model_calls, 100000u);
    EXPECT_NE(h.log.find("[GE] runaway list"), std::string::npos);
    // The next list gets a fresh budget.
    GeHarness h2;
    h2.emit(0x81000003).run();
    EXPECT_EQ(h2.ge.offset_x, 3);
}

// ---------------------------------------------------------------------------
// LCD controller.
// ---------------------------------------------------------------------------
TEST(GeLcd, ControlWriteStartsList) {
    GeHarness h;
    u32 list = h.at();
    h.emit({0x81000007, 0x04000000});
    ge_lcd_port_write(&h.port, 0xA8000028, list);
    ge_lcd_port_write(&h.port, 0xA8000000, 1);
    EXPECT_EQ(h.lists, 1u);
    EXPECT_EQ(h.ge.offset_x, 7);
    ge_lcd_port_write(&h.port, 0xA8000000, 1); // same value again still starts
    EXPECT_EQ(h.lists, 2u);
    ge_lcd_port_write(&h.port, 0xA8000000, 0);
    ge_lcd_port_write(&h.port, 0xA8000000, 2);
    EXPECT_EQ(h.lists, 2u);
    // Register 10 changes are not logged, others are.
    EXPECT_EQ(h.log.find("A8000028"), std::string::npos);
    EXPECT_NE(h.log.find("[LCD] A8000000 = 00000001 (was 00000000) PC=00000000\n"), std::string::npos);
    EXPECT_EQ(h.log_count, 3u);
}

TEST(GeLcd, SurfaceSetUpFromRegisters) {
    GeHarness h;
    h.lcd[0x24] = 20u << 16;
    h.lcd[0x26] = 0x10200000;
    u32 list = h.at();
    h.emit(0x04000000);
    h.lcd[10] = list;
    ge_lcd_port_write(&h.port, 0xA8000000, 1);
    EXPECT_EQ(h.ge.first_valid_row, 20);
    EXPECT_EQ(h.ge.surface_base, 0x10200000u - 2 * 0x4000);
    EXPECT_EQ(h.ge.ram_size, GE_RAM_SIZE);
}

TEST(GeLcd, StatusWriteOneToClearDrivesLine8) {
    GeHarness h;
    h.lcd[5] = 0xFD08;
    ge_lcd_port_write(&h.port, 0xA8000014, 0x08);
    EXPECT_EQ(h.lcd[5], 0xFD00u);
    ASSERT_EQ(h.lines.size(), 1u);
    EXPECT_EQ(h.lines[0], std::make_pair(8, 0));
    h.lcd[5] = 0x0B;
    ge_lcd_port_write(&h.port, 0xA8000014, 0x01);
    EXPECT_EQ(h.lcd[5], 0x0Au);
    EXPECT_EQ(h.lines.back(), std::make_pair(8, 1));
}

TEST(GeLcd, DoneTimeFollowsPixels) {
    struct Case {
        u32 w, hgt;
        u64 delay;
    } cases[] = {{40, 25, 30}, {99, 1, 20}, {0, 0, 20}, {100, 3, 23}};
    for (const Case &c : cases) {
        GeHarness h;
        u32 list = h.at();
        // Untextured sprite of w x h pixels at (0, 0).
        h.emit({0xC8000004, 0x3E00, 0, c.w | c.hgt << 16, 0x001F, 0x04000000});
        h.lcd[10] = list;
        h.lcd[0x26] = GE_RAM_BASE;
        h.port.now_us = 1000;
        ge_lcd_port_write(&h.port, 0xA8000000, 1);
        EXPECT_EQ(h.busy, 1u);
        EXPECT_EQ(h.done_us, 1000 + c.delay) << c.w << "x" << c.hgt;
        h.port.now_us = 1000 + c.delay - 1;
        ge_lcd_port_check_done(&h.port);
        EXPECT_EQ(h.busy, 1u);
        EXPECT_TRUE(h.lines.empty());
        h.port.now_us = 1000 + c.delay;
        ge_lcd_port_check_done(&h.port);
        EXPECT_EQ(h.busy, 0u);
        EXPECT_EQ(h.lcd[5], 0xFD08u);
        ASSERT_EQ(h.lines.size(), 1u);
        EXPECT_EQ(h.lines[0], std::make_pair(8, 1));
    }
}

// Long thin triangles (lines, outlines, horizon strips) have huge boxes and
// few pixels. A list of many of them, each its own command, is drawn whole
// and finishes at the done time of its pixels, whatever the frame's lists
// did before it, up to what a frame can hold.
TEST(GeLcd, ListsOfThinTrianglesAreDrawnWholeAtTheirDoneTime) {
    // Triangle k: 1.5 pixels wide at the top, reaching across a 640 x 480
    // surface to the opposite corner (identity transform, z 1).
    auto setup = [](GeHarness &h) {
        u32 *r = h.ge.regs;
        r[0x3C] = r[0x3D] = r[0x3E] = r[0x40] = r[0x44] = r[0x48] = f16(1);
        r[0x50] = r[0x54] = r[0x58] = r[0x78] = r[0x79] = f16(1);
        h.ge.clip_x1 = 639;
        h.ge.clip_y1 = 479;
        h.lcd[0x26] = GE_RAM_BASE;
        ge_settings()->depth_mode = 0;
    };
    auto triangle = [](GeHarness &h, int k) {
        const double x = k % 64 * 3;
        h.emit({0x44080003, half2(x + 1.5, 0), f16(1), 0x001F, half2(x, 0), f16(1), 0x001F, half2(639 - x, 479), f16(1),
                0x001F});
    };
    for (int count : {14, 50, 200}) {
        SCOPED_TRACE(count);
        // Each triangle in a list of its own: the pixels they draw together.
        u32 pixels = 0;
        {
            GeHarness h;
            setup(h);
            for (int k = 0; k < count; ++k) {
                const u32 list = h.at();
                triangle(h, k);
                h.emit(0x04000000);
                const u32 before = h.ge.stat_pixels;
                ge_run_list(&h.ge, list);
                EXPECT_GT(h.ge.stat_pixels - before, 300u) << k;
            }
            pixels = h.ge.stat_pixels;
        }
        // All of them in one list, started through the LCD controller after
        // other lists of the frame did the overhead of the heaviest ordinary
        // frame that bench_ge's budget table draws (5,000 sprites, most of
        // them hidden, after a clear, a depth fill and an upload: 8.3 M
        // units).
        GeHarness h;
        setup(h);
        GeWorkCredit credit{7, 8300000};
        h.port.credit = &credit;
        h.port.frame = 7;
        h.port.now_us = 5000;
        const u32 list = h.at();
        for (int k = 0; k < count; ++k)
            triangle(h, k);
        h.emit(0x04000000);
        h.lcd[10] = list;
        ge_lcd_port_write(&h.port, 0xA8000000, 1);
        EXPECT_EQ(h.ge.stat_triangles, (u32)count);
        EXPECT_EQ(h.ge.stat_pixels, pixels);
        EXPECT_EQ(h.done_us, 5000u + pixels / 100 + 20);
    }
}

TEST(GeLcd, DepthBufferFilledOncePerProcess) {
    GeHarness h;
    ge_depth_buffer()[5] = 7.0f;
    h.emit(0x04000000);
    ge_run_list(&h.ge, 0x10800000);
    ge_run_list(&h.ge, 0x10800000);
    EXPECT_EQ(ge_depth_buffer()[5], 7.0f);
    EXPECT_EQ(ge_depth_buffer()[6], 1e30f);
}

// ---------------------------------------------------------------------------
// Diagnostics of the list start.
// ---------------------------------------------------------------------------
TEST(GeLcd, DiagnosticLines) {
    GeHarness h;
    h.setenv_("VFLASH_LCDLOG", "1");
    h.setenv_("VFLASH_SURFLOG", "1");
    h.setenv_("VFLASH_GELOG", "1");
    h.setenv_("VFLASH_GETRACE", "120");
    u32 list = h.at();
    h.emit({0x20400002, 0x00023E00, 0x1400FD00});
    h.lcd[10] = list;
    h.lcd[0x26] = GE_RAM_BASE;
    h.lcd[0x25] = 7;
    h.port.frame = 120;
    ge_lcd_port_write(&h.port, 0xA8000000, 1);
    EXPECT_NE(h.log.find("[LCD] run list at 10800000: 20400002 00023E00 1400FD00\n"), std::string::npos) << h.log;
    EXPECT_NE(h.log.find("[GET] list 10800000 surface 10000000 (row 0)\n"), std::string::npos);
    EXPECT_NE(h.log.find("[SURF] frame 120 list 10800000: +90 00000000 +94 00000007 +98 10000000\n"),
              std::string::npos);
    EXPECT_NE(h.log.find("[GET] 10800000 20400002 00023E00\n"), std::string::npos);
    EXPECT_NE(h.log.find("[GET] 10800008 1400FD00\n"), std::string::npos);
    EXPECT_NE(h.log.find("[GE] frame 120: 0 sprites, 0 pixels so far; tex (0,0) 0 bpp pal (0,0)\n"), std::string::npos);
    EXPECT_EQ(h.ge.regs[0x40], 0x3E00u);
    EXPECT_EQ(h.ge.regs[0x41], 0x0002u);
    // Outside the trace window, and with unchanged surface registers: quiet.
    h.log.clear();
    h.port.frame = 123;
    ge_lcd_port_write(&h.port, 0xA8000000, 1);
    EXPECT_EQ(h.log.find("[GET]"), std::string::npos);
    EXPECT_EQ(h.log.find("[SURF]"), std::string::npos);
    EXPECT_EQ(h.ge.trace_flag, 0);
}

TEST(GeLcd, ListDumpCoversTheFirst200ListStarts) {
    GeHarness h;
    u32 list = h.at();
    h.emit(0x04000000);
    h.lcd[10] = list;
    for (int i = 0; i < 199; ++i)
        ge_lcd_port_write(&h.port, 0xA8000000, 1);
    h.setenv_("VFLASH_LCDLOG", "1");
    ge_lcd_port_write(&h.port, 0xA8000000, 1); // the 200th start is dumped
    EXPECT_NE(h.log.find("[LCD] run list at 10800000: 04000000 00000000"), std::string::npos) << h.log;
    h.log.clear();
    ge_lcd_port_write(&h.port, 0xA8000000, 1); // the 201st is not
    EXPECT_EQ(h.log.find("[LCD] run list"), std::string::npos) << h.log;
}

TEST(GeList, ModelCallTrace) {
    GeHarness h;
    h.ge.trace_flag = 1;
    h.ge.regs[0x74] = 0x3C00;
    u32 m = 0x10900000;
    h.w32(m, 0x04000000);
    h.emit({0x09000000, m}).run();
    EXPECT_NE(h.log.find("[GET]   regs: 74=3C00\n"), std::string::npos) << h.log;
    EXPECT_NE(
        h.log.find("[GET]   call 10900000: 0 tris, 0 behind, 0 crossing; box (1000000000,1000000000)-(-1000000000,"
                   "-1000000000) z 1000000000.000..-1000000000.000\n"),
        std::string::npos)
        << h.log;
}
