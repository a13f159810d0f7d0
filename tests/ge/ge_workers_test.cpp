// Worker threads: pictures identical to the single-threaded ones whatever
// the number of workers, the pool's lazy start, its stop and restart, and
// which triangles are shared.
#include <string>
#include "ge_scene.h"

namespace {

// Sets VFLASH_GETHREADS (null: unset) and drops the pool, as a machine's
// destruction does, so that the next large triangle starts a new one.
struct PoolEnv {
    explicit PoolEnv(const char *threads) {
        ge_stop_workers();
        if (threads)
            setenv("VFLASH_GETHREADS", threads, 1);
        else
            unsetenv("VFLASH_GETHREADS");
        env_reset_cache();
    }
    ~PoolEnv() {
        ge_stop_workers();
        ge_set_spawn_limit(-1);
        unsetenv("VFLASH_GETHREADS");
        env_reset_cache();
    }
};

GeSceneResult draw_scene(GeHarness &h, u64 seed, const char *threads, s32 expect_workers, const GeSceneOptions &opt) {
    PoolEnv pool(threads);
    const u64 shared = ge_shared_jobs();
    ge_draw_scene(h, seed, opt);
    EXPECT_EQ(ge_worker_count(), expect_workers) << (threads ? threads : "unset");
    if (expect_workers > 0)
        EXPECT_GT(ge_shared_jobs(), shared) << "no triangle was shared";
    else
        EXPECT_EQ(ge_shared_jobs(), shared);
    return ge_scene_result(h);
}

// Fewer scenes under ThreadSanitizer, which makes every access slow.
#if defined(KESTRUM_TSAN)
constexpr u64 kScenes = 1;
#else
constexpr u64 kScenes = 3;
#endif

GeSceneOptions large_scene() {
    GeSceneOptions opt;
    opt.triangles = 16;
    opt.min_extent = 90.0f;
    opt.max_extent = 400.0f;
    return opt;
}

// A large triangle over rows 100..300 and columns 100..400 (its box holds
// more than 8,192 pixels).
void big_triangle(GeHarness &h) {
    GeVertex a = gv(100, 100, 1.5f), b = gv(400, 120, 2.0f), c = gv(150, 300, 3.0f);
    a.u = 0.1f, b.u = 2.5f, c.v = 3.0f;
    ge_setup_triangle(&h.ge, &a, &c, &b); // negative area: not culled
}

} // namespace

TEST(GeWorkers, PicturesIndependentOfWorkerCount) {
    const GeSceneOptions opt = large_scene();
    GeHarness h;
    for (u64 seed = 11; seed < 11 + kScenes; ++seed) {
        const GeSceneResult one = draw_scene(h, seed, nullptr, 0, opt);
        ASSERT_GT(one.pixels, 100000u);
        for (const char *k : {"0", "1", "2", "3", "8"})
            EXPECT_EQ(draw_scene(h, seed, k, std::atoi(k), opt), one) << "seed " << seed << ", " << k << " workers";
    }
}

TEST(GeWorkers, PoolStartsLazilyWithAtMostEightWorkers) {
    struct Case {
        const char *value;
        s32 limit; // thread creations that succeed (-1: all)
        s32 workers;
    } cases[] = {
        {nullptr, -1, 0}, {"0", -1, 0}, {"-3", -1, 0}, {"junk", -1, 0},
        {"20", -1, 8},    {"3", -1, 3}, {"8", 2, 2},   {"4", 0, 0},
    };
    GeHarness h;
    for (const Case &c : cases) {
        PoolEnv pool(c.value);
        ge_set_spawn_limit(c.limit);
        h.ge.stat_pixels = 0;
        h.ge.tex_bpp = 16;
        h.ge.tex_format = 0x12;
        h.ge.tex_y = 2000;
        GeVertex a = gv(10, 10), b = gv(20, 10), c3 = gv(10, 20);
        ge_setup_triangle(&h.ge, &a, &b, &c3); // small: the pool stays unstarted
        EXPECT_EQ(ge_worker_count(), -1);
        big_triangle(h);
        EXPECT_EQ(ge_worker_count(), c.workers) << (c.value ? c.value : "unset") << " limit " << c.limit;
        EXPECT_GT(h.ge.stat_pixels, 10000u);
    }
}

// A texture (or, without a snapshot, a palette) inside the triangle's own
// rows and columns makes its rows depend on each other: such a triangle is
// drawn by one thread in row order.
TEST(GeWorkers, TrianglesSamplingTheirOwnPixelsAreNotShared) {
    struct Case {
        const char *what;
        s32 bpp, tex_x, tex_y, pal_x, pal_y;
        bool shared;
    } cases[] = {
        {"texture elsewhere", 16, 0, 2000, 0, 0, true},
        {"texture inside the box", 16, 200, 150, 0, 0, false},
        {"texture beside the box", 16, 500, 150, 0, 0, true},
        {"texture below the box", 16, 200, 400, 0, 0, true},
        {"texture 2^21 rows below the box, no snapshot", 16, 200, (1 << 21) + 150, 0, 0, false},
        {"palette inside the box, snapshot", 8, 0, 2000, 200, 150, true},
        {"palette inside the box, no snapshot", 8, 1020, 2000, 200, 150, false},
        {"palette elsewhere, no snapshot", 8, 1020, 2000, 200, 2000, true},
    };
    GeHarness h;
    for (const Case &c : cases) {
        PoolEnv pool("2");
        h.ge.tex_bpp = c.bpp;
        h.ge.tex_format = 0x1B; // 64 x 64 texels
        h.ge.tex_x = c.tex_x;
        h.ge.tex_y = c.tex_y;
        h.ge.pal_x = c.pal_x;
        h.ge.pal_y = c.pal_y;
        const u64 before = ge_shared_jobs();
        big_triangle(h);
        EXPECT_EQ(ge_shared_jobs() - before, c.shared ? 1u : 0u) << c.what;
    }
}

TEST(GeWorkers, WatchTraceAndSmallBoxesAreNotShared) {
    PoolEnv pool("2");
    {
        GeHarness h;
        h.ge.trace_flag = 1;
        const u64 before = ge_shared_jobs();
        big_triangle(h);
        EXPECT_EQ(ge_shared_jobs(), before);
        h.ge.trace_flag = 0;
        big_triangle(h);
        EXPECT_EQ(ge_shared_jobs(), before + 1);
        // A box of 910 x 9 = 8,190 pixels is drawn alone, one of
        // 1,024 x 8 = 8,192 is shared.
        GeVertex a = gv(0, 0), b = gv(908.5f, 0), c = gv(0, 7.5f);
        ge_setup_triangle(&h.ge, &a, &c, &b);
        EXPECT_EQ(ge_shared_jobs(), before + 1);
        GeVertex d = gv(0, 0), e = gv(1023.5f, 0), f = gv(0, 6.5f);
        ge_setup_triangle(&h.ge, &d, &f, &e);
        EXPECT_EQ(ge_shared_jobs(), before + 2);
        // A box clamped to nothing is never posted.
        GeVertex g = gv(-900, -900), k = gv(-100, -900), l = gv(-900, -100);
        ge_setup_triangle(&h.ge, &g, &l, &k);
        EXPECT_EQ(h.ge.stat_triangles, 5u);
        EXPECT_EQ(ge_shared_jobs(), before + 2);
    }
    {
        GeHarness h;
        h.setenv_("VFLASH_GEWATCH", "1000,1000");
        const u64 before = ge_shared_jobs();
        big_triangle(h);
        EXPECT_EQ(ge_shared_jobs(), before);
    }
}

// Each machine's destruction stops and joins the pool; the next machine's
// first large triangle starts a new one with the same lock and condition.
TEST(GeWorkers, PoolStopsAndRestartsAcrossMachines) {
    PoolEnv pool("3");
    GeSceneResult first;
    for (int machine = 0; machine < 3; ++machine) {
        {
            GeHarness h;
            ge_draw_scene(h, 21, large_scene());
            EXPECT_EQ(ge_worker_count(), 3);
            if (machine == 0)
                first = ge_scene_result(h);
            else
                EXPECT_EQ(ge_scene_result(h), first) << "machine " << machine;
        }
        ge_stop_workers();
        EXPECT_EQ(ge_worker_count(), -1);
        ge_stop_workers(); // a second stop does nothing
    }
}
