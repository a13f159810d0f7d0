// The machine's destruction stops and joins the graphics workers, and the
// next machine's first large triangle starts a new pool.
#include "ge/ge_internal.h"
#include "tests/hw/hw_support.h"

TEST(GeWorkersMachine, DestroyJoinsAndNextMachineRestarts) {
    ScopedEnv threads("VFLASH_GETHREADS", "2");
    // Stops any pool left by an earlier test and clears process state, so the first machine's
    // triangle is what starts the pool.
    ge_stop_workers();
    ge_reset_process_state();
    ge_depth_ensure_ready();
    const std::vector<u8> rom = rom_words({0xEAFFFFFE}); // b .
    for (int machine = 0; machine < 2; ++machine) {
        {
            TestMachine m(rom);
            GeState *ge = &m.soc()->ge;
            ge->ram = m.soc()->ram;
            ge->ram_size = GE_RAM_SIZE;
            ge->surface_base = GE_RAM_BASE;
            ge->clip_x1 = ge->clip_y1 = 1023;
            GeVertex v[3] = {};
            // The box spans about 490 by 290 pixels and the triangle covers about 71,000, so it
            // clears the 50,000-pixel check.
            const float xy[3][2] = {{10, 10}, {20, 300}, {500, 20}};
            for (int i = 0; i < 3; ++i) {
                v[i].sx = xy[i][0];
                v[i].sy = xy[i][1];
                v[i].cz = 1.0f;
                v[i].in_front = 1;
                v[i].lr = v[i].lg = v[i].lb = 1.0f;
                v[i].colour = 0x1234;
            }
            // Counted before drawing, so each machine must add exactly one shared job.
            const u64 shared = ge_shared_jobs();
            ge_setup_triangle(ge, &v[0], &v[1], &v[2]);
            EXPECT_EQ(ge_worker_count(), 2) << "machine " << machine;
            EXPECT_EQ(ge_shared_jobs(), shared + 1);
            EXPECT_GT(ge->stat_pixels, 50000u);
        }
        // The closing brace destroyed the machine; -1 means no pool exists until the next large
        // triangle.
        EXPECT_EQ(ge_worker_count(), -1) << "machine " << machine;
    }
    ge_reset_process_state();
}
