// The list bound. Heavy ordinary lists are drawn whole and finish at the done
// time of their pixels (pixels / 100 + 20 us) whatever else their frame did;
// plainly hostile lists end after a bounded host time; storms of lists that
// draw nothing cost the host a bounded time per frame. The expected figures
// come from the done-time rule and from host times measured with
// `bench_ge budget` (the least disturbed of several runs, one thread's
// processor time, RelWithDebInfo build), never from the bound's constants:
// the tests count what the engine did and price it at the measured times.
#include "ge_harness.h"
#include "ge_heavy_lists.h"
#include "ge_scene.h"

namespace {

// What a run left: the first 1,024 rows of the surface (the first 2 MB of
// RAM), the depth and alpha buffers and the pixel count.
struct Drawn {
    u64 surface, depth, alpha;
    u32 pixels;
    bool operator==(const Drawn &o) const {
        return surface == o.surface && depth == o.depth && alpha == o.alpha && pixels == o.pixels;
    }
};
std::ostream &operator<<(std::ostream &os, const Drawn &d) {
    return os << d.pixels << " pixels, surface " << std::hex << d.surface << " depth " << d.depth << " alpha "
              << d.alpha << std::dec;
}
Drawn drawn(const GeHarness &h) {
    return {ge_scene_hash(h.ram.data(), 1024 * 2048), ge_scene_hash(ge_depth_buffer(), 4 * GE_DEPTH_W * GE_DEPTH_H),
            ge_scene_hash(ge_alpha_buffer(), GE_DEPTH_W * GE_DEPTH_H), h.ge.stat_pixels};
}

// Starts the list at `addr` through the LCD controller at time `now` of
// frame 7; returns its done time.
u64 start_list(GeHarness &h, u32 addr, u64 now) {
    h.port.now_us = now;
    h.port.frame = 7;
    ge_lcd_port_check_done(&h.port);
    h.lcd[10] = addr;
    ge_lcd_port_write(&h.port, 0xA8000000, 1);
    return h.done_us;
}

// The plan's drawing, each piece a list of its own, after the frame start.
Drawn run_pieces(const GeListPlan &plan) {
    GeHarness h;
    ge_plan_place(h.ram.data(), plan);
    ge_plan_put(h.ram.data(), GE_PLAN_PIECE, ge_plan_frame_start());
    ge_run_list(&h.ge, GE_PLAN_PIECE);
    for (const std::vector<u32> &piece : plan.pieces) {
        std::vector<u32> list = piece;
        list.push_back(0x04000000);
        ge_plan_put(h.ram.data(), GE_PLAN_PIECE, list);
        ge_run_list(&h.ge, GE_PLAN_PIECE);
    }
    return drawn(h);
}

// A harness whose LCD controller keeps the frame's work and logs nothing.
struct FrameHarness : GeHarness {
    GeWorkCredit credit{};
    FrameHarness() {
        log_count = 400; // the register log is full
        port.credit = &credit;
        lcd[0x26] = GE_RAM_BASE;
    }
};

} // namespace

// The lists a game could draw that an earlier budget slowed or cut (a model
// called 100 times; long thin triangles with every feature), those it let
// through, and a frame of the engine's fill rate in thin triangles: each
// runs whole, drawing what its pieces draw as lists of their own, and
// finishes at the done time of its pixels after the frame's clear, depth
// fill and texture upload.
TEST(GeBudget, HeavyOrdinaryListsAreDrawnWholeAtTheirDoneTime) {
    for (const GeListPlan &plan : ge_heavy_ordinary_lists()) {
        SCOPED_TRACE(plan.name);
        const Drawn expect = run_pieces(plan);
        FrameHarness h;
        ge_plan_place(h.ram.data(), plan);
        ge_plan_put(h.ram.data(), GE_PLAN_PIECE, ge_plan_frame_start());
        const u64 now = start_list(h, GE_PLAN_PIECE, 1000);
        EXPECT_EQ(now, 1000u + 20);
        const u64 done = start_list(h, GE_PLAN_LIST, now);
        EXPECT_EQ(drawn(h), expect);
        EXPECT_EQ(done, now + expect.pixels / 100 + 20);
    }
    // The last is a frame's fill rate: 16,667 us of 10 ns pixels.
    EXPECT_GE(run_pieces(ge_heavy_ordinary_lists().back()).pixels, 1666700u);
}

// Ordinary lists one after another, in one frame, together far past what one
// list may do: each starts afresh. So does a list that does not run at all
// (its address lies outside RAM) after a hostile one.
TEST(GeBudget, EveryListStartsItsWorkAfresh) {
    const GeListPlan plan = ge_plan_thin("2,000 thin full-height triangles", 2000);
    const u32 pixels = run_pieces(plan).pixels;
    FrameHarness h;
    ge_plan_place(h.ram.data(), plan);
    ge_plan_put(h.ram.data(), GE_PLAN_PIECE, ge_plan_frame_start());
    u64 now = 1000;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        now = start_list(h, GE_PLAN_PIECE, now); // the clear and the depth fill
        const u32 before = h.ge.stat_pixels;
        const u64 done = start_list(h, GE_PLAN_LIST, now);
        EXPECT_EQ(h.ge.stat_pixels - before, pixels);
        EXPECT_EQ(done, now + pixels / 100 + 20);
        now = done;
    }
    FrameHarness hostile;
    ge_plan_put(hostile.ram.data(), GE_PLAN_LIST, ge_storm_lists()[1].list); // the self-jumping list
    ge_plan_put(hostile.ram.data(), GE_PLAN_PIECE, {0x82000000, 0x04000000});
    for (u64 t = 0; t < 16667; t = hostile.done_us)
        start_list(hostile, GE_PLAN_LIST, t); // past the frame's free work
    const u64 t = hostile.done_us;
    EXPECT_EQ(start_list(hostile, 0x20000000, t), t + 20);
    EXPECT_EQ(start_list(hostile, GE_PLAN_PIECE, t + 20), t + 40);
}

// Plainly hostile lists end. The first kinds draw nothing (or next to
// nothing) for their work: such a list ends after 8 to 70 ms of host time.
// The last two draw far more than a frame's worth of pixels: they end after
// 0.15 to 1.2 s, past the heaviest ordinary list (a frame's fill rate in
// thin triangles with every feature, 0.17-0.2 s).
TEST(GeBudget, HostileListsEndWithinTheirHostTime) {
    struct Measured {
        const char *name;
        double ms_per_item;
    };
    const Measured measured[] = {
        {"fills of 1024x1024", 0.44},
        {"sprites of transparent texels", 2.0},
        {"strips of 65,535 empty triangles", 2.1},
        {"strips of 65,535 vertices behind the eye", 2.0},
        {"triangles hidden by the depth buffer", 0.31},
        {"slivers half a pixel wide", 0.050},
        {"1,000 sprites clipped away", 0.079},
        {"blits of 256x256", 0.39},
        {"uploads of 131,070 pixels", 0.54},
        {"readbacks of 1024x256", 0.88},
        {"stores of 20,000 vertices", 1.2},
        {"sprites of 1024x1024", 2.85},
        {"triangles of 500,000 pixels, every feature", 4.7},
    };
    const std::vector<GeHostilePlan> plans = ge_hostile_lists();
    ASSERT_EQ(plans.size(), sizeof measured / sizeof measured[0]);
    for (size_t i = 0; i < plans.size(); ++i) {
        const GeHostilePlan &plan = plans[i];
        SCOPED_TRACE(plan.name);
        ASSERT_STREQ(plan.name, measured[i].name);
        GeHarness h;
        h.ge.log_flag = 1;
        ge_plan_put(h.ram.data(), GE_PLAN_LIST, plan.list);
        ge_plan_put(h.ram.data(), GE_PLAN_MODEL, plan.model);
        ge_run_list(&h.ge, GE_PLAN_LIST);
        const u32 items = h.ge.stat_model_calls;
        EXPECT_LT(items, plan.calls);
        EXPECT_NE(h.log.find("[GE] runaway list 10800000"), std::string::npos);
        const double ms = items * measured[i].ms_per_item;
        EXPECT_GE(ms, plan.draws ? 150.0 : 8.0) << items << " items";
        EXPECT_LE(ms, plan.draws ? 1200.0 : 70.0) << items << " items";
    }
}

// Lists started again as soon as the engine is done, each drawing nothing:
// no frame costs the host more than 100 ms. A list past the frame's free
// work delays the engine 2.5 to 20 times the host time it took, so that such
// a storm leaves the host most of each frame but is not stalled for long
// by a little excess.
TEST(GeBudget, StormsOfListsCostABoundedHostTimePerFrame) {
    struct Measured {
        const char *name;
        double ms_per_list;
        bool light; // many lists a frame: lists past the free work are charged whole
    };
    const Measured measured[] = {
        {"100,000 no-ops", 0.245, true},
        {"self-jumping list", 0.78, true},
        {"register blocks of 256", 14.4, false},
        {"80 fills of 1024x1024", 28.0, false},
    };
    const std::vector<GeStormPlan> plans = ge_storm_lists();
    ASSERT_EQ(plans.size(), sizeof measured / sizeof measured[0]);
    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE(plans[i].name);
        ASSERT_STREQ(plans[i].name, measured[i].name);
        FrameHarness h;
        ge_plan_put(h.ram.data(), GE_PLAN_LIST, plans[i].list);
        const double host_us = measured[i].ms_per_list * 1000;
        double most_ratio = 0;
        u64 now = 0;
        for (u64 frame = 0; frame < 8; ++frame) {
            u32 lists = 0;
            for (; now < (frame + 1) * 16667; ++lists) {
                h.port.now_us = now;
                h.port.frame = frame;
                ge_lcd_port_check_done(&h.port);
                h.lcd[10] = GE_PLAN_LIST;
                ge_lcd_port_write(&h.port, 0xA8000000, 1);
                most_ratio = std::max(most_ratio, (double)(h.done_us - now - 20) / host_us);
                now = h.done_us;
            }
            EXPECT_LE(lists * measured[i].ms_per_list, 100.0) << "frame " << frame << ": " << lists << " lists";
        }
        EXPECT_EQ(h.ge.stat_pixels, 0u);
        if (measured[i].light) {
            EXPECT_GE(most_ratio, 2.5);
            EXPECT_LE(most_ratio, 20.0);
        }
    }
}

// ---------------------------------------------------------------------------
// What the engine charges and where the bound stops a list. The weights below
// are the cost model written out (units of about a nanosecond of host time):
// a command 4, a sub-list call 8, a register 1, a vertex fetched 40 and
// stored 100, a triangle's set-up 40, a walk row 24 plus 8 for its vector of
// lanes, a walk column 1, a sprite's set-up 150, a sprite visit 4 untextured,
// 7 through the texture snapshot and 16 for a texel fetched directly, a
// fill's set-up 20, a fill row 2 plus 1 per 2 entries, a word read back 10,
// a pixel blitted 9 and uploaded 6. A drawn pixel pays for up to 256 units
// of its walk or sprite. A list ends once its overhead passes 2^25 units
// (about 34 M) or its work 2^29 (about 537 M); a frame's first 2^25 units of
// overhead are free, and every 250 more delay the done time by a microsecond.
// ---------------------------------------------------------------------------
namespace {

constexpr u64 kOverheadBound = 1ull << 25;
constexpr u64 kWorkBound = 1ull << 29;

// A w x h colour fill, command included.
constexpr u64 fill_units(u64 w, u64 h) { return 4 + 20 + h * (2 + w / 2); }

// Texture of 16-bit texels at (0, kTexY): 32 x 32 (format 0x12) for the
// sprite tests, 512 x 512 (0x36) for the large sprite.
constexpr u32 kTexY = 1100;

// Identity transforms and the rest of a scene's settings, then the whole
// surface as the clip window and the 16-bit texture at (0, kTexY) of the
// given format; run as a list of its own before the list under test.
void run_settings(GeHarness &h, u32 tex_format = 0x12) {
    std::vector<u32> w = ge_plan_settings();
    w.insert(w.end(), {0x82000000, 0x83000000 | 1023 | 1023u << 12, 0x86000000 | tex_format, 0x87000000 | kTexY << 12,
                       0x04000000});
    ge_plan_put(h.ram.data(), GE_PLAN_PIECE, w);
    ge_run_list(&h.ge, GE_PLAN_PIECE);
}

// Paints texels (x, kTexY + y) for x < w, y < rows: transparent unless
// `opaque` says otherwise.
template <typename F>
void paint_texture(GeHarness &h, u32 w, u32 rows, F opaque) {
    for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < w; ++x)
            h.set_px(x, kTexY + y, opaque(x, y) ? 0x2345 : 0x8000);
}

u32 g_setups = 0;
void count_setup(const GeVertex *, const GeVertex *, const GeVertex *) { ++g_setups; }

struct Charged {
    u64 work, overhead;
    u32 pixels, setups;
};
// Runs `list` (ended here) at GE_PLAN_LIST: what it charged and drew.
Charged run_charged(GeHarness &h, std::vector<u32> list) {
    list.push_back(0x04000000);
    ge_plan_put(h.ram.data(), GE_PLAN_LIST, list);
    g_setups = 0;
    g_ge_setup_observer = count_setup;
    const u32 before = h.ge.stat_pixels;
    ge_run_list(&h.ge, GE_PLAN_LIST);
    g_ge_setup_observer = nullptr;
    return {g_ge_list_work, g_ge_list_overhead, h.ge.stat_pixels - before, g_setups};
}

// A strip, fan or list command of n vertices at one point in front of the
// eye (colour only): every triangle reaches the set-up and draws nothing.
std::vector<u32> empty_primitive(u32 op, u32 n) {
    std::vector<u32> w = {op << 24 | 0x08u << 16 | n};
    for (u32 i = 0; i < n; ++i)
        w.insert(w.end(), {ge_plan_half2(10, 10), ge_float16_from_double(1.0), 0x1234});
    return w;
}

std::vector<u32> sprite(u32 x, u32 y, u32 w, u32 h, u32 u = 0, u32 v = 0) {
    return {0xC8010005, ge_float16_from_double(1.0), x | y << 16, w | h << 16, u | v << 16, 0xFFFFFF};
}

// 63 fills of the whole surface: overhead just short of the list's bound.
std::vector<u32> near_the_bound() {
    std::vector<u32> w;
    for (int i = 0; i < 63; ++i)
        w.insert(w.end(), {0xD3000000, 0, 1024 | 1024u << 16, 0x1111});
    return w;
}
constexpr u64 kNearTheBound = 63 * fill_units(1024, 1024);

std::vector<u32> operator+(std::vector<u32> a, const std::vector<u32> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Each kind of work is charged its weight, and what a drawing's pixels pay
// for is not overhead. A textured sprite's visits cost 7, so it pays for its
// rows once 1 in 36.6 of them draw: 28 texels of 1,024, wherever they lie.
TEST(GeBudget, EachKindOfWorkIsChargedItsWeight) {
    struct Case {
        const char *name;
        std::vector<u32> list;
        u32 opaque_texels; // in the last texel row of the 32 x 32 texture
        u64 work, overhead;
    };
    const u32 dest = GE_PLAN_PIECE + 0x10000;
    const Case cases[] = {
        {"strip of 10 vertices", empty_primitive(0x40, 10), 0, 4 + 10 * 40 + 8 * 40, 4 + 10 * 40 + 8 * 40},
        {"fan of 10 vertices", empty_primitive(0x6F, 10), 0, 4 + 10 * 40 + 8 * 40, 4 + 10 * 40 + 8 * 40},
        {"list of 9 vertices", empty_primitive(0x44, 9), 0, 4 + 9 * 40 + 3 * 40, 4 + 9 * 40 + 3 * 40},
        {"vertex store of 4",
         {0x0C000000, dest, 0x67080004, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         4 + 4 + 4 * 100,
         4 + 4 + 4 * 100},
        {"colour fill of 100 x 10",
         {0xD3000000, 0, 100 | 10u << 16, 0x1234},
         0,
         4 + 20 + 10 * (2 + 50),
         4 + 20 + 10 * (2 + 50)},
        {"depth fill of 200 x 10 beside the window",
         {0x82000000 | 512, 0xD3000000, 0, 200 | 10u << 16, 0x3C00},
         0,
         4 + 4 + 20 + 10 * (2 + 100),
         4 + 4 + 20 + 10 * (2 + 100)},
        {"register block of 6", {0x20A00006, 1, 2, 3}, 0, 4 + 6, 4 + 6},
        {"sub-list of two no-ops",
         {0x08000000, GE_PLAN_LIST + 12, GE_PLAN_LIST + 20, 0, 0},
         0,
         4 + 8 + 2 * 4,
         4 + 8 + 2 * 4},
        {"readback of 64 x 4", {0x0C000000, dest, 0xD1000002, 0, 64 | 4u << 16}, 0, 4 + 4 + 128 * 10, 4 + 4 + 128 * 10},
        {"blit of 16 x 16", {0xD2000003, 0, 16 | 16u << 16, 100}, 0, 4 + 256 * 9, 4 + 256 * 9},
        {"upload of 100 words",
         {0xD0000002, 600u << 16, 64 | 4u << 16, 0x0E000064, dest},
         0,
         4 + 4 + 200 * 6,
         4 + 4 + 200 * 6},
        {"untextured 16 x 8 sprite",
         {0xC8000004, ge_float16_from_double(1.0), 0, 16 | 8u << 16, 0x1234},
         0,
         4 + 150 + 128 * 4,
         4 + 150},
        {"8 x 8 sprite, texels fetched directly", sprite(0, 0, 8, 8), 0, 4 + 150 + 64 * 16, 4 + 150 + 64 * 16},
        {"32 x 32 sprite of transparent texels", sprite(0, 0, 32, 32), 0, 4 + 150 + 1024 * 7, 4 + 150 + 1024 * 7},
        {"32 x 32 sprite drawing one pixel", sprite(0, 0, 32, 32), 1, 4 + 150 + 1024 * 7, 4 + 150 + 1024 * 7 - 256},
        {"32 x 32 sprite drawing 27 pixels", sprite(0, 0, 32, 32), 27, 4 + 150 + 1024 * 7,
         4 + 150 + 1024 * 7 - 27 * 256},
        {"32 x 32 sprite drawing 28 pixels", sprite(0, 0, 32, 32), 28, 4 + 150 + 1024 * 7, 4 + 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GeHarness h;
        run_settings(h);
        paint_texture(h, 32, 32, [&](u32 x, u32 y) { return y == 31 && x < c.opaque_texels; });
        const Charged got = run_charged(h, c.list);
        EXPECT_EQ(got.work, c.work);
        EXPECT_EQ(got.overhead, c.overhead);
    }
}

// A triangle's walk: its set-up (40), then every row of its box at 24 plus 8
// for a vector of lanes, and every column visited at 1 (no texture, light or
// fog): the columns are the spans of the rows, half the doubled area plus 6
// a row plus the box's width, or the whole box when that is less.
TEST(GeBudget, TriangleWalksAreChargedByRowsAndColumns) {
    struct Case {
        const char *name;
        float x[3], y[3];
        u64 rows, columns;
    };
    const Case cases[] = {
        // (both wound so that the default culling keeps them)
        // box of 18 x 18 (one past the far vertex), spans 128 + 108 + 18
        {"right triangle with 16-pixel legs", {0, 0, 16}, {0, 16, 0}, 18, 128 + 6 * 18 + 18},
        // box of 4 x 102 (408 columns) under spans of 100 + 612 + 4
        {"thin tall triangle", {0, 0, 2}, {0, 100, 0}, 102, 4 * 102},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GeHarness h;
        g_ge_list_work = g_ge_list_overhead = 0;
        const GeVertex a = gv(c.x[0], c.y[0]), b = gv(c.x[1], c.y[1]), d = gv(c.x[2], c.y[2]);
        ge_setup_triangle(&h.ge, &a, &b, &d);
        EXPECT_GT(h.ge.stat_pixels, 0u);
        EXPECT_EQ(g_ge_list_work, 40 + c.rows * (24 + 8) + c.columns);
        EXPECT_EQ(g_ge_list_overhead, 40u); // the pixels pay for the walk
    }
}

// A list whose overhead passes its bound stops inside the command that passed
// it: between two triangles of a strip, fan or list, between two rows of a
// sprite that cannot pay for itself, between two blocks of 1,024 words of a
// readback (the block that passes it is charged, not copied). The list first does 63 fills of the whole surface; the
// rule gives where each item ends, counted by what the engine did after the bound passed (so the test stays short when
// a stop is missing).
TEST(GeBudget, TheBoundStopsInsideTheCommandThatPassesIt) {
    const u64 left = kOverheadBound - kNearTheBound; // overhead the list may still do
    // Triangles: the vertices are charged as the command starts, each
    // triangle at its set-up; the one that passes the bound is the last.
    auto triangles_until_bound = [&](u64 vertices) { return (left - vertices * 40) / 40 + 1; };
    // A sprite row of 1,024 transparent texels costs 7,168 and the rows after
    // it could pay back (256 - 7) a visit: the sprite ends at the first row
    // where what it did, less that, passes what the list had left. A sprite
    // of 512 rows ends at the same row were it 256; one of 1,024 a row
    // earlier.
    auto sprite_rows_until_bound = [&](u64 rows) {
        u64 r = 1;
        while (150 + (7168 * r > 249 * 1024 * (rows - r) ? 7168 * r - 249 * 1024 * (rows - r) : 0) <= left)
            ++r;
        return r;
    };
    const u64 blocks = left / 10240 + 1; // readback blocks of 1,024 words at 10 units
    const u32 dest = GE_PLAN_PIECE - 0x200000;
    struct Case {
        const char *name;
        std::vector<u32> item;
        u64 setups;       // triangles that reached the set-up
        u64 work;         // the item's work
        u64 words_copied; // readback words written
    };
    const u64 strip_tris = triangles_until_bound(6000), list_tris = triangles_until_bound(9000);
    const u64 rows = sprite_rows_until_bound(512), tall_rows = sprite_rows_until_bound(1024);
    const Case cases[] = {
        {"strip of 6,000 vertices", empty_primitive(0x40, 6000), strip_tris, 4 + 6000 * 40 + strip_tris * 40, 0},
        {"fan of 6,000 vertices", empty_primitive(0x6F, 6000), strip_tris, 4 + 6000 * 40 + strip_tris * 40, 0},
        {"list of 9,000 vertices", empty_primitive(0x44, 9000), list_tris, 4 + 9000 * 40 + list_tris * 40, 0},
        {"1024 x 512 sprite of transparent texels", sprite(0, 0, 1024, 512), 0, 4 + 150 + rows * 7168, 0},
        {"1024 x 1024 sprite of transparent texels", sprite(0, 0, 1024, 1024), 0, 4 + 150 + tall_rows * 7168, 0},
        {"readback of 1024 x 512",
         {0x0C000000, dest, 0xD1000002, 0, 1024 | 512u << 16},
         0,
         4 + 4 + blocks * 10240,
         (blocks - 1) * 1024},
    };
    EXPECT_EQ(strip_tris, 3844u);
    EXPECT_EQ(list_tris, 844u);
    EXPECT_EQ(rows, 500u);
    EXPECT_EQ(tall_rows, 998u); // 999 if the rows to come could pay back 256 a visit
    EXPECT_EQ(blocks, 39u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GeHarness h;
        run_settings(h);
        paint_texture(h, 32, 32, [](u32, u32) { return false; });
        for (u32 i = 0; i < 1024 * 512 / 2; ++i)
            h.w32(dest + 4 * i, 0xDEADBEEF);
        const Charged got = run_charged(h, near_the_bound() + c.item);
        EXPECT_EQ(got.setups, c.setups);
        EXPECT_EQ(got.work, kNearTheBound + c.work);
        u64 copied = 0;
        for (u32 i = 0; i < 1024 * 512 / 2; ++i)
            copied += h.r32(dest + 4 * i) != 0xDEADBEEF;
        EXPECT_EQ(copied, c.words_copied);
    }
}

// Through the LCD controller: a list of 80 fills of the whole surface ends
// after the fill whose overhead passes the list's bound (the 64th), and its
// done time pays for the overhead beyond the frame's free work at a
// microsecond per 250 units: the first list of a frame for what passes the
// free work, a second one in that frame for all of its overhead, a list in
// the next frame again for what passes the free work.
TEST(GeBudget, OverheadPastTheFreeWorkDelaysTheDoneTime) {
    u64 fills = 0;
    while (8 + fills * fill_units(1024, 1024) <= kOverheadBound)
        ++fills;
    const u64 overhead = 8 + fills * fill_units(1024, 1024); // the clip window, then the fills
    EXPECT_EQ(fills, 64u);
    FrameHarness h;
    std::vector<u32> list = {0x82000000, 0x83000000 | 1023 | 1023u << 12};
    for (u32 i = 0; i < 80; ++i)
        list.insert(list.end(), {0xD3000000, 0, 1024 | 1024u << 16, 0x1234 + i});
    list.push_back(0x04000000);
    ge_plan_put(h.ram.data(), GE_PLAN_LIST, list);
    struct Start {
        u64 frame, now, delay;
    };
    const Start starts[] = {
        {7, 1000, (overhead - kOverheadBound) / 250},
        {7, 30000, overhead / 250},
        {8, 200000, (overhead - kOverheadBound) / 250},
    };
    for (const Start &s : starts) {
        SCOPED_TRACE(s.now);
        const u32 before = h.ge.stat_fills;
        h.port.now_us = s.now;
        h.port.frame = s.frame;
        ge_lcd_port_check_done(&h.port);
        h.lcd[10] = GE_PLAN_LIST;
        ge_lcd_port_write(&h.port, 0xA8000000, 1);
        EXPECT_EQ(h.ge.stat_fills - before, fills);
        EXPECT_EQ(g_ge_list_overhead, overhead);
        EXPECT_EQ(h.done_us, s.now + 20 + s.delay);
    }
}

// A list of sprites of 1024 x 1024 (untextured: every pixel drawn pays for
// its 4 units) ends inside the sprite whose rows take its work past the
// list's bound, at the row that does.
TEST(GeBudget, WorkPastTheListBoundEndsItBetweenSpriteRows) {
    const u64 per_sprite = 4 + 150 + 1024 * 4096;
    const u64 whole = (kWorkBound - 4) / per_sprite;                         // sprites drawn whole
    const u64 rows = (kWorkBound - 4 - whole * per_sprite - 150) / 4096 + 1; // rows of the next
    EXPECT_EQ(whole, 127u);
    GeHarness h;
    std::vector<u32> list = {0x1E000000}; // no depth test
    for (u64 i = 0; i < whole + 3; ++i)
        list.insert(list.end(), {0xC8000004, ge_float16_from_double(1.0), 0, 1024 | 1024u << 16, 0x3DEF});
    const Charged got = run_charged(h, list);
    EXPECT_EQ(got.pixels, whole * 1024 * 1024 + rows * 1024);
    EXPECT_EQ(got.work, 4 + whole * per_sprite + 150 + rows * 4096 + 4);
    EXPECT_EQ(got.overhead, 4 + (whole + 1) * (4 + 150));
}

// Sprites drawing a pixel in 1,024 (32 x 32, one opaque texel) pay for a
// quarter of a row: the rest, 7,066 units a sprite with its command, is
// overhead. A list of 5,000 of them draws those that start within its bound
// (the one that passes it is drawn whole: its later rows could still pay),
// and its done time pays for what passes the frame's free work.
TEST(GeBudget, AListOfSparseSpritesCostsTheirUnpaidWork) {
    const u64 per_sprite = 4 + 150 + 1024 * 7 - 256;
    u64 drawn = 0;
    while (drawn * per_sprite + 150 <= kOverheadBound)
        ++drawn;
    const u64 overhead = drawn * per_sprite;
    EXPECT_EQ(drawn, 4749u);
    FrameHarness h;
    run_settings(h);
    paint_texture(h, 32, 32, [](u32 x, u32 y) { return x == 0 && y == 0; });
    std::vector<u32> list;
    for (u32 k = 0; k < 5000; ++k)
        list = list + sprite(k % 480, k / 480 * 16, 32, 32);
    list.push_back(0x04000000);
    ge_plan_put(h.ram.data(), GE_PLAN_LIST, list);
    const u32 before = h.ge.stat_pixels;
    const u64 done = start_list(h, GE_PLAN_LIST, 1000);
    EXPECT_EQ(h.ge.stat_pixels - before, drawn);
    EXPECT_EQ(g_ge_list_overhead, overhead);
    EXPECT_EQ(done, 1000 + drawn / 100 + 20 + (overhead - kOverheadBound) / 250);
}

// A sprite whose drawn pixels pay for all its work is drawn whole even when
// the list's overhead passes its bound during the sprite's transparent rows:
// 4,700 sprites drawing a pixel each, then a 512 x 288 sprite whose first 256
// rows are transparent and whose last 32 draw (16,384 pixels, paying 4.2 M
// for 1 M units of rows). It draws what it draws as a list of its own.
TEST(GeBudget, ASpriteThatPaysForItsRowsIsNeverCutPartWay) {
    GeHarness h;
    run_settings(h, 0x36); // 512 x 512 texels
    // Texel rows 256..287 opaque; below them, texel (0, 300) alone.
    paint_texture(h, 512, 512, [](u32 x, u32 y) { return (y >= 256 && y < 288) || (x == 0 && y == 300); });
    std::vector<u32> list;
    for (u32 k = 0; k < 4700; ++k)
        list = list + sprite(k % 480, k / 480 * 16, 32, 32, 0, 300);
    const u64 particles = 4700 * (4 + 150 + 1024 * 7 - 256);
    const u64 big_rows = 288 * 512 * 7;
    ASSERT_LE(particles + 150, kOverheadBound);
    ASSERT_GT(particles + 150 + big_rows, kOverheadBound); // its transparent rows alone pass the bound
    const Charged got = run_charged(h, list + sprite(0, 0, 512, 288));
    EXPECT_EQ(got.pixels, 4700u + 32 * 512);
    EXPECT_EQ(got.overhead, particles + 4 + 150);
    for (u32 y : {256u, 287u})
        for (u32 x : {0u, 511u})
            EXPECT_EQ(h.px(x, y), 0x2345) << x << ", " << y;
}

// A sprite whose set-up takes the list past its bound draws nothing, rather
// than a row of itself: the list's overhead is brought to `slack` units
// under the bound (63 whole fills, a fill of whole rows at 514 units, then
// one row of 2 + w / 2), then come two opaque 32 x 32 sprites, each paying
// for its rows and costing 154 with its command. The first draws whole when
// its set-up (150) fits in the slack; the second starts only when the
// first's 154 do, and its set-up then passes the bound.
TEST(GeBudget, ASpriteStartsWholeOrNotAtAll) {
    struct Case {
        u64 slack;
        u32 pixels, started;
    };
    const Case cases[] = {{100, 0, 1}, {149, 0, 1}, {150, 1024, 1}, {200, 1024, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slack);
        GeHarness h;
        run_settings(h);
        paint_texture(h, 32, 32, [](u32, u32) { return true; });
        const u64 fill_up = kOverheadBound - c.slack - kNearTheBound;
        const u64 rows = (fill_up - 24 - 24 - 2) / 514;
        const u64 last = fill_up - 24 - rows * 514; // 24 + 2 + w / 2
        ASSERT_GE(last, 26u);
        ASSERT_LE(last, 26 + 512u);
        const std::vector<u32> fills = {
            0xD3000000, 0, 1024 | (u32)rows << 16, 0x1111, 0xD3000000, 0, (u32)(2 * (last - 26)) | 1u << 16, 0x1111};
        const Charged got = run_charged(h, near_the_bound() + fills + sprite(0, 0, 32, 32) + sprite(64, 0, 32, 32));
        EXPECT_EQ(got.pixels, c.pixels);
        EXPECT_EQ(got.overhead, kOverheadBound - c.slack + c.started * 154);
    }
}
