// A guest program starts a display list through the LCD controller, waits
// for the completion status and acknowledges it.
#include "../hw/hw_support.h"
#include "ge/ge_internal.h"
#include "jit/jit.h"

// mov r1, #0xA8000000; ldr r0, =0x10800000; str r0, [r1, #0x28]
// mov r2, #0x10000000; str r2, [r1, #0x98]; mov r3, #1; str r3, [r1]
// 1: ldr r4, [r1, #0x14]; tst r4, #8; beq 1b
// ldr r5, =0x10000100; str r4, [r5]; mov r4, #8; str r4, [r1, #0x14]
// ldr r4, [r1, #0x14]; str r4, [r5, #4]; 2: b 2b
static const std::initializer_list<u32> kProgram = {
    0xe3a0132a, 0xe3a00542, 0xe5810028, 0xe3a02201, 0xe5812098, 0xe3a03001, 0xe5813000, 0xe5914014, 0xe3140008,
    0x0afffffc, 0xe59f5014, 0xe5854000, 0xe3a04008, 0xe5814014, 0xe5914014, 0xe5854004, 0xeafffffe, 0x10000100,
};

TEST(GeGuest, ListStartedThroughTheLcdControllerCompletes) {
    TestMachine m(rom_words(kProgram, 4096));
    Soc *s = m.soc();
    // The list: clip window 1024 x 1024, a 20 x 50 untextured sprite (1,000
    // pixels), then the end.
    const u32 list[] = {0x833FF3FF, 0xC8000004, 0x3E00, 2 | 3u << 16, 20 | 50u << 16, 0x03E0, 0x04000000};
    std::memcpy(s->ram + 0x800000, list, sizeof list);
    m.run(1);
    EXPECT_EQ(s->lists_started, 1u);
    EXPECT_EQ(s->ge.stat_sprites, 1u);
    u16 px;
    std::memcpy(&px, s->ram + ge_tiled_offset(2, 3), 2);
    EXPECT_EQ(px, 0x03E0);
    std::memcpy(&px, s->ram + ge_tiled_offset(21, 52), 2);
    EXPECT_EQ(px, 0x03E0);
    std::memcpy(&px, s->ram + ge_tiled_offset(22, 52), 2);
    EXPECT_EQ(px, 0);
    // The guest saw the completion status, then cleared bit 3 itself.
    EXPECT_EQ(m.ram32(0x10000100), 0xFD08u);
    EXPECT_EQ(m.ram32(0x10000104), 0xFD00u);
    EXPECT_EQ(s->ge_busy, 0u);
    EXPECT_EQ(s->ic.raw & (1u << 8), 0u);
    ge_reset_process_state();
    env_reset_cache();
}

// A graphics capture that begins at a list start copies RAM into its shadow
// after that very list, so the next list's page records hold only what
// changed since the first list ended.
TEST(GeGuest, CaptureStartedByAListTakesItsWritesIntoTheShadow) {
    std::string path = std::string(testing::TempDir()) + "/kestrum_ge_gecap.bin";
    std::string value = path + ",1,1";
    {
        ScopedEnv env("VFLASH_GECAP", value.c_str());
        TestMachine m(rom_words({0xEAFFFFFE}));
        Soc *s = m.soc();
        // The list fills pixels (0..3, 0) at the start of RAM.
        const u32 list[] = {0x833FF3FF, 0xD3000000, 0, 4 | 1u << 16, 0x1234, 0x04000000};
        std::memcpy(s->ram + 0x800000, list, sizeof list);
        s->frame = 1;
        ge_lcd_write(s, 0xA8000028, 0x10800000);
        ge_lcd_write(s, 0xA8000098, 0x10000000);
        ge_lcd_write(s, 0xA8000000, 1);       // the capture begins with this list
        ge_port_done_event(s, s->ge_done_us); // each start waits for the last list's end
        ge_lcd_write(s, 0xA8000000, 1);       // nothing changed in between
        ge_port_done_event(s, s->ge_done_us);
        s->frame = 2;
        ge_lcd_write(s, 0xA8000000, 1); // ends the capture
        ge_reset_process_state();
    }
    std::vector<u8> f;
    if (FILE *fp = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(fp)) != EOF)
            f.push_back((u8)c);
        std::fclose(fp);
    }
    std::remove(path.c_str());
    size_t at = 10 + sizeof(GeState);
    ASSERT_GT(f.size(), at);
    while (at < f.size() && f[at] == 'P')
        at += 1 + 4 + 4096;
    ASSERT_LT(at, f.size());
    ASSERT_EQ(f[at], 'L');
    at += 17;
    ASSERT_LT(at, f.size());
    EXPECT_EQ(f[at], 'L'); // no page records before the second list
}

// A list started while the engine is busy runs at the done time of the one
// before it, from the machine's completion event rather than from a register
// write; the RAM it writes is reported all the same, so code it overwrites
// runs anew under the JIT as under the interpreter.
TEST(GeGuest, CodeWrittenByAListRunAtTheDoneTimeRunsAnew) {
    std::vector<u8> rom = read_guest("ramw_ge");
    for (bool jit : {false, true}) {
        SCOPED_TRACE(jit ? "JIT" : "interpreter");
        LogCapture quiet;
        ge_reset_process_state();
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(jit_active(), jit);
        auto word = [&](u32 addr) {
            u32 v;
            std::memcpy(&v, h->soc->ram + (addr - SOC_RAM_BASE), 4);
            return v;
        };
        for (int frame = 0; frame < 30 && word(0x10100008) != 1; frame++)
            soc_host_run_frames(h, 1);
        EXPECT_EQ(word(0x10100008), 1u) << "the program did not finish";
        EXPECT_EQ(h->soc->lists_started, 2u);
        EXPECT_EQ(word(0x10100000), 1u);
        EXPECT_EQ(word(0x10100004), 2u) << "the routine the second list wrote did not run";
        soc_host_destroy(h);
    }
    ge_reset_process_state();
}
