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
