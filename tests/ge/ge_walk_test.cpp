// The specialised row walk against the reference walk: seeded random scenes
// drawn both ways leave the same RAM, depth, alpha and statistics.
#include "ge_scene.h"

namespace {

struct WalkEnv {
    const char* zless;
    const char* filter;
    const char* swap4444;
};

GeSceneResult draw(u64 seed, bool generic, const WalkEnv& e, const GeSceneOptions& opt)
{
    GeHarness h;
    h.setenv_("VFLASH_ZLESS", e.zless);
    h.setenv_("VFLASH_FILTER", e.filter);
    h.setenv_("VFLASH_4444", e.swap4444);
    ge_set_generic_walk(generic);
    ge_draw_scene(h, seed, opt);
    ge_set_generic_walk(false);
    return ge_scene_result(h);
}

} // namespace

TEST(GeWalk, SpecialisedMatchesReference)
{
    const WalkEnv envs[] = {{"0", "1", "0"}, {"1", "1", "1"}, {"0", "0", "0"}, {"1", "0", "1"}};
    GeSceneOptions big;
    big.triangles = 10;
    big.max_extent = 500.0f;
    GeSceneOptions small;
    small.triangles = 300;
    small.min_extent = 1.0f;
    small.max_extent = 24.0f;
    for (u64 seed = 1; seed <= 8; ++seed) {
        const WalkEnv& e = envs[seed % 4];
        const GeSceneOptions& opt = seed & 1 ? small : big;
        GeSceneResult ref = draw(seed, true, e, opt), fast = draw(seed, false, e, opt);
        ASSERT_GT(ref.pixels, 0u) << seed;
        EXPECT_EQ(ref, fast) << "seed " << seed;
    }
}

// Vertices on pixel centres and pixel corners, edges through pixel centres,
// horizontal and vertical edges: where a lane's rounding would show first.
TEST(GeWalk, EdgeCasesMatchReference)
{
    GeSceneResult ref;
    for (int generic = 1; generic >= 0; --generic) {
        GeHarness h;
        ge_set_generic_walk(generic);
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
        if (generic)
            ref = ge_scene_result(h);
        else
            EXPECT_EQ(ref, ge_scene_result(h));
    }
    EXPECT_GT(ref.pixels, 50000u);
}
