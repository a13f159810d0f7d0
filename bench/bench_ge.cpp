// Graphics engine benchmark: replays synthetic display lists without a CPU
// and prints pixel and primitive rates, and host time per list against the
// 16.7 ms of one video frame. The row walk is compared in one run: the
// reference walk, the specialised walk, and the specialised walk with 1, 2,
// 4 and 8 worker threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include "common/env.h"
#include "ge/ge.h"
#include "ge/ge_internal.h"

namespace {

struct Bench {
    std::vector<u8> ram = std::vector<u8>(GE_RAM_SIZE, 0);
    GeState ge{};
    u32 wp = 0;
    u32 list = 0x10800000;

    Bench() {
        ge_reset_process_state();
        ge.ram = ram.data();
        ge.ram_size = GE_RAM_SIZE;
        ge.surface_base = GE_RAM_BASE;
        ge.clip_x1 = 1023;
        ge.clip_y1 = 1023;
        u32 *r = ge.regs;
        u16 one = ge_float16_from_double(1.0);
        r[0x3C] = r[0x3D] = r[0x3E] = one;
        r[0x40] = r[0x44] = r[0x48] = one;
        r[0x50] = r[0x54] = r[0x58] = one;
        r[0x78] = r[0x79] = one;
        // A 256 x 256 texture area at rows 512.., a palette at row 1000.
        u32 seed = 1;
        for (u32 y = 512; y < 768; ++y)
            for (u32 x = 0; x < 256; ++x) {
                seed = seed * 1103515245u + 12345u;
                put_px(x, y, (u16)((seed >> 9) & 0x7FFF));
            }
        for (u32 i = 0; i < 256; ++i)
            put_px(i, 1000, (u16)(i * 129 & 0x7FFF));
        ge.pal_x = 0;
        ge.pal_y = 1000;
        ge.tex_x = 0;
        ge.tex_y = 512;
    }
    void put_px(u32 x, u32 y, u16 v) { std::memcpy(&ram[ge_tiled_offset(x, y)], &v, 2); }
    void begin() { wp = list; }
    void emit(u32 w) {
        std::memcpy(&ram[wp - GE_RAM_BASE], &w, 4);
        wp += 4;
    }
    void end() { emit(0x04000000); }
    static u32 h2(double a, double b) { return (u32)ge_float16_from_double(a) | (u32)ge_float16_from_double(b) << 16; }
    // A list of `count` triangles of legs `size`, tiled over a 960 x 480 area;
    // flags: 0x08 colour, 0x10 texture, 0x20 normal.
    void triangles(int count, int size, u32 flags) {
        emit(0x44000000 | flags << 16 | (u32)(3 * count));
        int per_row = 960 / size, i = 0;
        for (int k = 0; k < count; ++k, ++i) {
            int cx = (i % per_row) * size, cy = (i / per_row % (480 / size)) * size;
            double vx[3] = {(double)cx, (double)cx, (double)cx + size};
            double vy[3] = {(double)cy, (double)cy + size, (double)cy};
            double uu[3] = {0, 0, 0.9}, vv[3] = {0, 0.9, 0};
            for (int v = 0; v < 3; ++v) {
                emit(h2(vx[v], vy[v]));
                emit((u32)ge_float16_from_double(1.0 + 0.001 * (k % 7)) |
                     (flags & 0x20 ? (u32)ge_float16_from_double(0.3) << 16 : 0));
                if (flags & 0x20)
                    emit(h2(0.5, 0.8));
                if (flags & 0x10)
                    emit(h2(uu[v], vv[v]));
                if (flags & 0x08)
                    emit(0x1234u + (u32)v * 0x0421u);
            }
        }
    }
    void sprites(int count, int w, int h, bool textured) {
        for (int k = 0; k < count; ++k) {
            int x = (k * 37) % (1024 - w), y = (k * 53) % (480 - h);
            emit(0xC8000004 | (textured ? 0x10000u : 0u));
            emit(ge_float16_from_double(1.0));
            emit((u32)x | (u32)y << 16);
            emit((u32)w | (u32)h << 16);
            emit(textured ? (u32)(k & 63) | (u32)(k & 31) << 16 : 0x3DEF);
        }
    }
    // Runs the list `reps` times; returns seconds.
    double run(int reps) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i)
            ge_run_list(&ge, list);
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(t1 - t0).count();
    }
};

void settings_for(Bench &b, int bpp, u32 fmt, s32 depth_mode, u32 render_flags) {
    b.ge.tex_bpp = bpp;
    b.ge.tex_format = fmt;
    GeRenderSettings *s = ge_settings();
    s->depth_mode = depth_mode;
    s->render_flags = render_flags;
    s->fog_start = ge_float16_from_double(0.5);
    s->fog_end = ge_float16_from_double(3.0);
    s->fog_colour = 0x4210;
}

// A representative frame of a 320 x 240 game with some overdraw: 1,000 lit,
// textured, depth-tested triangles of about 130 pixels, 200 textured sprites
// of 16x16 and a clearing fill.
void representative(Bench &b) {
    settings_for(b, 8, 0x12, 1, 0x01);
    b.ge.regs[0x62] = ge_float16_from_double(1.0);
    b.ge.regs[0x6C] = 0x7FFF;
    b.ge.regs[0x70] = 0x0842;
    b.begin();
    b.emit(0xD3000000);
    b.emit(0);
    b.emit(640u | 480u << 16);
    b.emit(0);
    b.triangles(1000, 16, 0x30);
    b.sprites(200, 16, 16, true);
    b.end();
}

void report_pixels(const char *name, Bench &b, int reps) {
    u32 p0 = b.ge.stat_pixels;
    double t = b.run(reps);
    double px = (double)(u32)(b.ge.stat_pixels - p0);
    std::printf("%-34s %8.1f Mpixels/s  (%.2f ms per list)\n", name, px / t / 1e6, t / reps * 1e3);
}

void triangle_case(const char *name, int bpp, u32 fmt, s32 depth, u32 rflags, u32 vflags, const char *filter) {
    if (filter)
        setenv("VFLASH_FILTER", filter, 1);
    else
        unsetenv("VFLASH_FILTER");
    env_reset_cache();
    Bench b;
    settings_for(b, bpp, fmt, depth, rflags);
    b.ge.regs[0x60] = ge_float16_from_double(0.0);
    b.ge.regs[0x61] = ge_float16_from_double(0.6);
    b.ge.regs[0x62] = ge_float16_from_double(0.8);
    b.ge.regs[0x6C] = 0x7FFF;
    b.ge.regs[0x70] = 0x0842;
    b.begin();
    b.triangles(200, 64, vflags);
    b.end();
    report_pixels(name, b, 20);
}

// The ways of drawing that the row-walk comparison sets side by side.
struct WalkMode {
    const char *name;
    bool generic;
    int lanes; // 0: the widest the processor has
    int workers;
};
const WalkMode kModes[] = {
    {"reference walk", true, 0, 0},
    {"specialised walk", false, 0, 0},
    {"specialised walk, 4 lanes", false, 4, 0},
    {"specialised, 1 worker", false, 0, 1},
    {"specialised, 2 workers", false, 0, 2},
    {"specialised, 4 workers", false, 0, 4},
    {"specialised, 8 workers", false, 0, 8},
};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];

void use_mode(const WalkMode &m) {
    ge_stop_workers();
    char n[8];
    std::snprintf(n, sizeof n, "%d", m.workers);
    setenv("VFLASH_GETHREADS", n, 1);
    env_reset_cache();
    ge_set_generic_walk(m.generic);
    ge_set_walk_lanes(m.lanes);
}

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Best of `rounds` timings of one run of the list in each mode, the modes
// taking turns so that load elsewhere on the machine hits them alike; both
// elapsed time and the calling thread's processor time (which other
// programs on the machine disturb less; it leaves out the workers' time).
struct Timing {
    double wall = 1e30, cpu = 1e30;
};
void best_times(Bench &b, const WalkMode *modes, size_t n, int reps, int rounds, Timing *best, u32 *pixels) {
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < n; ++i) {
            use_mode(modes[i]);
            b.run(1); // the pool starts, caches warm
            u32 p0 = b.ge.stat_pixels;
            double c0 = thread_seconds();
            double t = b.run(reps) / reps;
            double c = (thread_seconds() - c0) / reps;
            *pixels = (b.ge.stat_pixels - p0) / (u32)reps;
            best[i].wall = std::min(best[i].wall, t);
            best[i].cpu = std::min(best[i].cpu, c);
        }
    use_mode(WalkMode{"", false, 0, 0});
    unsetenv("VFLASH_GETHREADS");
    env_reset_cache();
}

void row_walk_comparison(bool frame_only) {
    const int rounds = frame_only ? 1 : 5;
    std::printf("row walk: large triangles (8 bpp bilinear texture, lit, depth-tested, about 80,000 pixels each)\n");
    std::printf("  %-32s %11s %11s\n", "", "elapsed", "thread time");
    {
        Bench b;
        settings_for(b, 8, 0x12, 1, 0x01);
        b.ge.regs[0x62] = ge_float16_from_double(1.0);
        b.ge.regs[0x6C] = 0x7FFF;
        b.ge.regs[0x70] = 0x0842;
        b.begin();
        b.triangles(8, 400, 0x30);
        b.end();
        Timing best[kModeCount];
        u32 px = 0;
        best_times(b, kModes, kModeCount, 4, rounds, best, &px);
        for (size_t i = 0; i < kModeCount; ++i) {
            std::printf("  %-32s %6.1f Mpx/s", kModes[i].name, px / best[i].wall / 1e6);
            if (kModes[i].workers == 0)
                std::printf(" %6.1f Mpx/s", px / best[i].cpu / 1e6);
            else
                std::printf(" %12s", "");
            if (i == 1 || i == 2)
                std::printf("  %.2fx the reference (%.2fx in thread time)", best[0].wall / best[i].wall,
                            best[0].cpu / best[i].cpu);
            else if (i > 2)
                std::printf("  %.2fx one thread", best[1].wall / best[i].wall);
            std::printf("\n");
        }
    }
    std::printf("row walk: representative list (1,000 lit, textured, depth-tested triangles, 200 sprites, a clear)\n");
    {
        Bench b;
        representative(b);
        Timing best[3];
        u32 px = 0;
        best_times(b, kModes, 3, 10, rounds, best, &px);
        for (int i = 0; i < 3; ++i) {
            std::printf("  %-32s %6.2f ms per list (%3.0f%% of a 16.7 ms frame), thread time %.2f ms", kModes[i].name,
                        best[i].wall * 1e3, best[i].wall * 1e3 / 16.7 * 100, best[i].cpu * 1e3);
            if (i)
                std::printf("  %.2fx the reference (%.2fx in thread time)", best[0].wall / best[i].wall,
                            best[0].cpu / best[i].cpu);
            std::printf("\n");
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // "frame": only the representative list (for profiling).
    const bool frame_only = argc > 1 && std::strcmp(argv[1], "frame") == 0;
    std::printf("graphics engine (synthetic lists, no CPU)\n");
    if (!frame_only) {
        triangle_case("flat triangles", 0, 0, 0, 0, 0x08, nullptr);
        triangle_case("textured 16 bpp bilinear", 16, 0x12, 0, 0, 0x10, nullptr);
        triangle_case("textured 16 bpp nearest", 16, 0x12, 0, 0, 0x10, "0");
        triangle_case("textured 8 bpp bilinear", 8, 0x12, 0, 0, 0x10, nullptr);
        triangle_case("textured 4 bpp bilinear", 4, 0x12, 0, 0, 0x10, nullptr);
        triangle_case("textured 4 bpp nearest", 4, 0x12, 0, 0, 0x10, "0");
        triangle_case("lit and fogged, textured", 16, 0x12, 0, 0x09, 0x30, nullptr);
        triangle_case("depth-tested, textured", 16, 0x12, 1, 0, 0x10, nullptr);
        unsetenv("VFLASH_FILTER");
        env_reset_cache();

        {
            Bench b;
            settings_for(b, 0, 0, 1, 0);
            b.begin();
            // Tiny triangles: legs of 3 pixels.
            b.triangles(20000, 3, 0x08);
            b.end();
            u32 t0 = b.ge.stat_triangles;
            double t = b.run(5);
            std::printf("%-34s %8.2f Mtriangles/s\n", "tiny triangles (3 px legs)",
                        (b.ge.stat_triangles - t0) / t / 1e6);
        }
        {
            Bench b;
            settings_for(b, 16, 0x12, 0, 0);
            b.begin();
            b.sprites(2000, 8, 8, true);
            b.end();
            double t = b.run(20);
            std::printf("%-34s %8.2f Msprites/s\n", "sprites 8x8 textured", 2000.0 * 20 / t / 1e6);
            b.begin();
            b.sprites(20, 256, 256, true);
            b.end();
            report_pixels("sprites 256x256 textured", b, 10);
        }
        {
            Bench b;
            settings_for(b, 0, 0, 0, 0);
            b.begin();
            for (int i = 0; i < 8; ++i) {
                b.emit(0xD3000000);
                b.emit(0);
                b.emit(1024u | 480u << 16);
                b.emit(0x1234u + (u32)i);
            }
            b.end();
            double t = b.run(10);
            std::printf("%-34s %8.1f Mpixels/s\n", "fill 1024x480", 8.0 * 1024 * 480 * 10 / t / 1e6);
            b.begin();
            for (int i = 0; i < 8; ++i) {
                b.emit(0xD2000003);
                b.emit((u32)(300 + i) | 100u << 16);
                b.emit(256u | 256u << 16);
                b.emit(0u | 512u << 16);
            }
            b.end();
            t = b.run(10);
            std::printf("%-34s %8.1f Mpixels/s\n", "blit 256x256", 8.0 * 65536 * 10 / t / 1e6);
        }
    }
    row_walk_comparison(frame_only);
    {
        Bench b;
        representative(b);
        u32 p0 = b.ge.stat_pixels;
        int reps = frame_only ? 300 : 30;
        double t = b.run(reps);
        double ms = t / reps * 1e3;
        std::printf("%-34s %8.2f ms per list (%.0f%% of a 16.7 ms frame), %.0f lists/s, %.1f Mpixels/s\n",
                    "representative list", ms, ms / 16.7 * 100, reps / t, (b.ge.stat_pixels - p0) / t / 1e6);
    }
    return 0;
}
