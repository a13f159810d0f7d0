// The specialised row walk against the reference walk: seeded random scenes
// drawn both ways leave the same RAM, depth, alpha and statistics, with the
// widest lanes the processor has, with the eight-lane AVX2 walk and with the
// four-lane walk.
#include <sys/mman.h>
#include <unistd.h>
#include "ge_scene.h"

namespace {

struct WalkEnv {
    const char *zless;
    const char *filter;
    const char *swap4444;
};

// Walks compared: the reference, then the specialised one at its widest,
// with eight lanes of AVX2 alone and with four lanes.
struct Walk {
    bool generic;
    s32 lanes;
};
constexpr Walk kWalks[] = {{true, 0}, {false, 0}, {false, 8}, {false, 4}};
constexpr int kWalkCount = sizeof kWalks / sizeof kWalks[0];

GeSceneResult draw(GeHarness &h, u64 seed, const Walk &w, const WalkEnv &e, const GeSceneOptions &opt) {
    h.setenv_("VFLASH_ZLESS", e.zless);
    h.setenv_("VFLASH_FILTER", e.filter);
    h.setenv_("VFLASH_4444", e.swap4444);
    ge_set_generic_walk(w.generic);
    ge_set_walk_lanes(w.lanes);
    ge_draw_scene(h, seed, opt);
    ge_set_generic_walk(false);
    ge_set_walk_lanes(0);
    return ge_scene_result(h);
}

} // namespace

TEST(GeWalk, SpecialisedMatchesReference) {
    const WalkEnv envs[] = {{"0", "1", "0"}, {"1", "1", "1"}, {"0", "0", "0"}, {"1", "0", "1"}};
    GeSceneOptions big;
    big.triangles = 10;
    big.max_extent = 500.0f;
    GeSceneOptions small;
    small.triangles = 300;
    small.min_extent = 1.0f;
    small.max_extent = 24.0f;
    GeHarness h;
    for (u64 seed = 1; seed <= 8; ++seed) {
        const WalkEnv &e = envs[seed % 4];
        const GeSceneOptions &opt = seed & 1 ? small : big;
        const GeSceneResult ref = draw(h, seed, kWalks[0], e, opt);
        ASSERT_GT(ref.pixels, 0u) << seed;
        for (const Walk &w : kWalks)
            EXPECT_EQ(draw(h, seed, w, e, opt), ref) << "seed " << seed << ", lanes " << w.lanes;
    }
}

// Vertices on pixel centres and pixel corners, edges through pixel centres,
// horizontal and vertical edges: where a lane's rounding would show first.
TEST(GeWalk, EdgeCasesMatchReference) {
    GeSceneResult ref;
    for (const Walk &w : kWalks) {
        GeHarness h;
        ge_set_generic_walk(w.generic);
        ge_set_walk_lanes(w.lanes);
        ge_settings()->cull_flags = 0x6760 | 0x800;
        h.ge.tex_bpp = 8;
        h.ge.tex_format = 0x12;
        h.ge.tex_y = 1100;
        GeSceneRng r(5);
        for (int i = 0; i < 1500; ++i) {
            const float ox = (float)r.range(-8, 1030), oy = (float)r.range(-8, 1030);
            auto coord = [&](float o) { return o + (float)r.range(-12, 12) + (r.chance(50) ? 0.5f : 0.0f); };
            GeVertex a = gv(coord(ox), coord(oy), r.real(0.5f, 4.0f));
            GeVertex b = gv(r.chance(30) ? a.sx : coord(ox), coord(oy), r.real(0.5f, 4.0f));
            GeVertex c = gv(coord(ox), r.chance(30) ? a.sy : coord(oy), r.real(0.5f, 4.0f));
            a.u = 0.25f, b.u = 4.0f, c.v = 7.5f;
            ge_settings()->depth_mode = r.range(0, 2);
            ge_setup_triangle(&h.ge, &a, &b, &c);
        }
        ge_set_generic_walk(false);
        ge_set_walk_lanes(0);
        if (w.generic)
            ref = ge_scene_result(h);
        else
            EXPECT_EQ(ge_scene_result(h), ref) << "lanes " << w.lanes;
    }
    EXPECT_GT(ref.pixels, 50000u);
}

// Textures at the very start and end of RAM, with the surface at odd and
// even addresses: the eight-lane walk reads a texel's pixel with a 32-bit
// load, which must stay inside RAM. RAM sits between two inaccessible pages
// here, so a read outside it ends the test.
TEST(GeWalk, TexturesAtTheEdgesOfRam) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE), size = 65536;
    u8 *map = (u8 *)mmap(nullptr, size + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(map + page + size, page, PROT_NONE), 0);
    u8 *ram = map + page;
    struct Case {
        const char *what;
        u32 base_off; // surface base as a RAM offset
        s32 tex_h_code;
    } cases[] = {
        {"texture filling RAM", 0, 2},                 // rows 0-31: bytes 0..65,535
        {"texture at the start, odd surface", 1, 1},   // rows 0-15: bytes 1..32,768
        {"texture at the end", 32768, 1},              // rows 0-15: bytes 32,768..65,535
        {"texture at the end, odd surface", 32767, 1}, // bytes 32,767..65,534
    };
    GeHarness h;
    for (const Case &c : cases) {
        u64 hashes[kWalkCount];
        for (int w = 0; w < kWalkCount; ++w) {
            GeSceneRng r(3);
            h.ge.stat_pixels = 0;
            for (size_t i = 0; i < size; ++i)
                ram[i] = (u8)r.next();
            h.ge.ram = ram;
            h.ge.ram_size = (u32)size;
            h.ge.surface_base = GE_RAM_BASE + c.base_off;
            ge_settings()->cull_flags = 0x6760 | 0x800;
            ge_settings()->depth_mode = 0;
            h.ge.tex_bpp = 16;
            h.ge.tex_format = 2u | (u32)c.tex_h_code << 3; // 32 texels wide
            h.ge.tex_x = 992;                              // the rows' last 32 pixels
            ge_set_generic_walk(kWalks[w].generic);
            ge_set_walk_lanes(kWalks[w].lanes);
            for (int i = 0; i < 40; ++i) {
                GeVertex a = gv(r.real(0, 900), r.real(0, 15), 1.0f), b = gv(r.real(0, 900), r.real(0, 15), 2.0f),
                         d = gv(r.real(0, 900), r.real(0, 15), 3.0f);
                a.u = r.real(-3, 3), b.u = r.real(-3, 3), d.u = r.real(-3, 3);
                a.v = r.real(-3, 3), b.v = r.real(-3, 3), d.v = r.real(-3, 3);
                ge_setup_triangle(&h.ge, &a, &b, &d);
            }
            ge_set_generic_walk(false);
            ge_set_walk_lanes(0);
            EXPECT_EQ(g_ge_tex.valid, 1) << c.what;
            EXPECT_GT(h.ge.stat_pixels, 1000u) << c.what;
            hashes[w] = ge_scene_hash(ram, size) ^ h.ge.stat_pixels;
        }
        for (int w = 1; w < kWalkCount; ++w)
            EXPECT_EQ(hashes[w], hashes[0]) << c.what << ", lanes " << kWalks[w].lanes;
    }
    munmap(map, size + 2 * page);
}
