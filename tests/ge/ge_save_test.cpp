// The graphics engine's block of a save state.
#include <cstddef>
#include "ge_harness.h"

TEST(GeSave, SizeAndOffsets) {
    EXPECT_EQ(ge_state_size(), 0x500034u);
    EXPECT_EQ(offsetof(GeSaveBlock, depth), 0x34u);
    EXPECT_EQ(offsetof(GeSaveBlock, alpha), 0x400034u);
}

static u32 get32(const std::vector<u8> &b, size_t off) {
    return (u32)b[off] | (u32)b[off + 1] << 8 | (u32)b[off + 2] << 16 | (u32)b[off + 3] << 24;
}

TEST(GeSave, BeforeAnyListHoldsInitialSettings) {
    EnvCacheGuard env_guard;
    env_reset_cache();
    ge_reset_process_state(); // as at load of the library: depth buffer not ready
    std::vector<u8> buf(ge_state_size(), 0xAA);
    ge_save_state(buf.data());
    const u32 want[13] = {0, 0xFFFFFF, 0x6760, 0x17, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(get32(buf, 4 * i), want[i]) << i;
    u32 bits = 0;
    float one_e30 = 1e30f;
    std::memcpy(&bits, &one_e30, 4);
    for (size_t i = 0; i < 1024 * 1024; i += 4099)
        ASSERT_EQ(get32(buf, 0x34 + 4 * i), bits) << i;
    EXPECT_EQ(get32(buf, 0x34 + 4 * (1024 * 1024 - 1)), bits);
    for (size_t i = 0; i < 1024 * 1024; ++i)
        ASSERT_EQ(buf[0x400034 + i], 0) << i;
}

TEST(GeSave, RoundTripAndNoRefillAfterLoad) {
    EnvCacheGuard env_guard;
    std::vector<u8> buf(ge_state_size());
    GeRenderSettings saved;
    {
        GeHarness h;
        // Every saved setting set through the list.
        h.emit({0x88000042, 0x8D00ABCD, 0x1C000840, 0x8400000F, 0x8A001234, 0x8B003E00, 0x8C004000, 0x1E004000,
                0x85000000, 0xD0000002, 0x00050003, 0x00070009})
            .run();
        ge_depth_buffer()[12345] = 0.25f;
        ge_alpha_buffer()[54321] = 9;
        saved = *ge_settings();
        ge_save_state(buf.data());
    }
    // A fresh process state: depth buffer not ready, settings initial.
    env_reset_cache();
    ge_reset_process_state();
    ge_settings()->zalias_ox = 77;
    ge_settings()->zalias_ey = 5;
    ge_load_state(buf.data());
    const GeRenderSettings *s = ge_settings();
    EXPECT_EQ(s->blend_mode, 0x42u);
    EXPECT_EQ(s->blend_colour, 0xABCDu);
    EXPECT_EQ(s->cull_flags, 0x840u);
    EXPECT_EQ(s->render_flags, 0x0Fu);
    EXPECT_EQ(s->fog_colour, 0x1234u);
    EXPECT_EQ(s->fog_start, 0x3E00u);
    EXPECT_EQ(s->fog_end, 0x4000u);
    EXPECT_EQ(s->depth_mode, 2);
    EXPECT_EQ(s->zalias_mode, 1);
    EXPECT_EQ(s->upload_x, 3u);
    EXPECT_EQ(s->upload_y, 5u);
    EXPECT_EQ(s->upload_w, 9u);
    EXPECT_EQ(s->upload_h, 7u);
    EXPECT_EQ(saved.upload_w, 9u);
    // The z-alias rectangle is not part of the block.
    EXPECT_EQ(s->zalias_ox, 77);
    EXPECT_EQ(s->zalias_ey, 5);
    EXPECT_EQ(ge_depth_buffer()[12345], 0.25f);
    EXPECT_EQ(ge_depth_buffer()[0], 1e30f);
    EXPECT_EQ(ge_alpha_buffer()[54321], 9);
    // The next list keeps the loaded depth buffer.
    std::vector<u8> ram(GE_RAM_SIZE, 0);
    GeState ge{};
    ge.ram = ram.data();
    ge.ram_size = GE_RAM_SIZE;
    std::memset(ram.data(), 0, 4); // a list of one no-op... then op 0x04
    ram[7] = 0x04;
    ge_run_list(&ge, GE_RAM_BASE);
    EXPECT_EQ(ge_depth_buffer()[12345], 0.25f);
    // Saving again gives the same bytes.
    std::vector<u8> again(ge_state_size());
    ge_save_state(again.data());
    EXPECT_TRUE(again == buf);
    ge_reset_process_state();
}
