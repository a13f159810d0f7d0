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
#include "tests/ge/ge_heavy_lists.h"

namespace {

// Owns a GE_RAM_SIZE byte buffer that serves as the engine's RAM and a GeState pointed at it. A
// list is built at the fixed address `list` with begin, emit and end, then replayed by run. wp
// starts at 0, so begin must come before the first emit.
struct Bench {
    std::vector<u8> ram = std::vector<u8>(GE_RAM_SIZE, 0);
    GeState ge{};
    u32 wp = 0;
    // emit indexes ram with wp - GE_RAM_BASE, so this address and every word after it have to lie
    // in [GE_RAM_BASE, GE_RAM_BASE + GE_RAM_SIZE).
    u32 list = 0x10800000;

    Bench() {
        // Each Bench resets the process-wide engine state before pointing the state at its own
        // RAM. Every case below builds a fresh Bench, so each case starts from this reset.
        ge_reset_process_state();
        ge.ram = ram.data();
        ge.ram_size = GE_RAM_SIZE;
        ge.surface_base = GE_RAM_BASE;
        // Inclusive bounds, so the clip window is 1024 x 1024 pixels. This matches the 1024 * 1024
        // depth values that wc_big_hidden fills.
        ge.clip_x1 = 1023;
        ge.clip_y1 = 1023;
        u32 *r = ge.regs;
        // Half-precision 1.0 is packed once and stored into each of the registers below.
        u16 one = ge_float16_from_double(1.0);
        r[0x3C] = r[0x3D] = r[0x3E] = one;
        r[0x40] = r[0x44] = r[0x48] = one;
        r[0x50] = r[0x54] = r[0x58] = one;
        r[0x78] = r[0x79] = one;
        // A 256 x 256 texture area at rows 512.., a palette at row 1000.
        u32 seed = 1;
        // Linear congruential step with u32 wrap, taking bits 9 to 23 and clearing bit 15. From
        // seed 1: 1 * 1103515245 + 12345 = 1103527590, >> 9 gives 2155327, and & 0x7FFF gives
        // 25407 (0x633F) for texel (0, 512).
        for (u32 y = 512; y < 768; ++y)
            for (u32 x = 0; x < 256; ++x) {
                seed = seed * 1103515245u + 12345u;
                put_px(x, y, (u16)((seed >> 9) & 0x7FFF));
            }
        // 256 palette entries along row 1000. For example, i = 1 gives 129 and i = 255 gives 32895
        // & 0x7FFF = 127.
        for (u32 i = 0; i < 256; ++i)
            put_px(i, 1000, (u16)(i * 129 & 0x7FFF));
        ge.pal_x = 0;
        ge.pal_y = 1000;
        ge.tex_x = 0;
        ge.tex_y = 512;
    }
    // The surface is stored in tiles, so a pixel's byte offset comes from ge_tiled_offset and not
    // from y * width + x. memcpy avoids any alignment demand on the byte buffer.
    void put_px(u32 x, u32 y, u16 v) { std::memcpy(&ram[ge_tiled_offset(x, y)], &v, 2); }
    void begin() { wp = list; }
    // Stores the word at wp in host byte order and advances by one word. The caller keeps the list
    // inside the buffer, because emit writes wherever wp points.
    void emit(u32 w) {
        std::memcpy(&ram[wp - GE_RAM_BASE], &w, 4);
        wp += 4;
    }
    // Every list ends with this word. wc_self_jump and the list-bound lists write it by hand.
    void end() { emit(0x04000000); }
    // Packs two half-floats into one word, a in the low 16 bits and b in the high 16. It is used
    // for (x, y) corners, (u, v) pairs and the 0x20 pair.
    static u32 h2(double a, double b) { return (u32)ge_float16_from_double(a) | (u32)ge_float16_from_double(b) << 16; }
    // A list of `count` triangles of legs `size`, tiled over a 960 x 480 area;
    // flags: 0x08 colour, 0x10 texture, 0x20 normal.
    void triangles(int count, int size, u32 flags) {
        // The vertex count 3 * count shares the word with the flags at bit 16. It must stay at or
        // below 65535; the largest call here, 20,000 triangles, gives 60,000.
        emit(0x44000000 | flags << 16 | (u32)(3 * count));
        // Positions wrap along the row every per_row triangles and down every 480 / size rows, so
        // large counts overdraw. Size 16 gives 60 x 30 places. Size 400 gives per_row 2 and a
        // single row, so the 8 row-walk triangles alternate between x 0 and x 400. size must not
        // exceed 480, since 480 / size is used as a modulus.
        int per_row = 960 / size, i = 0;
        for (int k = 0; k < count; ++k, ++i) {
            int cx = (i % per_row) * size, cy = (i / per_row % (480 / size)) * size;
            // A right triangle with two legs of `size`, covering size * size / 2 pixels. Size 16
            // gives 128 pixels ("about 130") and size 400 gives 80,000.
            double vx[3] = {(double)cx, (double)cx, (double)cx + size};
            double vy[3] = {(double)cy, (double)cy + size, (double)cy};
            double uu[3] = {0, 0, 0.9}, vv[3] = {0, 0.9, 0};
            for (int v = 0; v < 3; ++v) {
                emit(h2(vx[v], vy[v]));
                // The low half steps through seven values, 1.0, 1.001, ..., 1.006, one per
                // triangle by k % 7. With flag 0x20 the high half also carries 0.3.
                emit((u32)ge_float16_from_double(1.0 + 0.001 * (k % 7)) |
                     (flags & 0x20 ? (u32)ge_float16_from_double(0.3) << 16 : 0));
                // The optional words follow in the order 0x20, 0x10, 0x08; triangle() below uses
                // the same order.
                if (flags & 0x20)
                    emit(h2(0.5, 0.8));
                if (flags & 0x10)
                    emit(h2(uu[v], vv[v]));
                if (flags & 0x08)
                    emit(0x1234u + (u32)v * 0x0421u);
            }
        }
    }
    // Five words per sprite. Positions scatter by k * 37 modulo 1024 - w and k * 53 modulo 480 -
    // h. For k = 40 with w = h = 16 that is (472, 264). w must stay below 1024 and h below 480.
    // The textured flag sets bit 16 of the first word.
    void sprites(int count, int w, int h, bool textured) {
        for (int k = 0; k < count; ++k) {
            int x = (k * 37) % (1024 - w), y = (k * 53) % (480 - h);
            emit(0xC8000004 | (textured ? 0x10000u : 0u));
            emit(ge_float16_from_double(1.0));
            emit((u32)x | (u32)y << 16);
            emit((u32)w | (u32)h << 16);
            // For textured sprites this word packs k & 63 and k & 31 in its two halves; otherwise
            // it is the constant 0x3DEF.
            emit(textured ? (u32)(k & 63) | (u32)(k & 31) << 16 : 0x3DEF);
        }
    }
    // Runs the list `reps` times; returns seconds.
    double run(int reps) {
        // Each replay starts from `list` again. The surface and the stat counters carry over
        // between replays, which is why callers read counters before and after.
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i)
            ge_run_list(&ge, list);
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(t1 - t0).count();
    }
};

// ge_settings() takes no Bench, so these writes reach a record that every Bench shares. Each case
// therefore sets it again before building its list. The fog values are the same in every case.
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
    // 8 bpp, format 0x12, depth mode 1 and render flag 0x01, with the same three register values
    // as the row walk's large triangles.
    settings_for(b, 8, 0x12, 1, 0x01);
    b.ge.regs[0x62] = ge_float16_from_double(1.0);
    b.ge.regs[0x6C] = 0x7FFF;
    b.ge.regs[0x70] = 0x0842;
    b.begin();
    // The list starts with a fill of 640 x 480 at (0, 0) in colour 0, so every replay clears that
    // corner before drawing. The triangles, tiled over 960 x 480, reach past it.
    b.emit(0xD3000000);
    b.emit(0);
    b.emit(640u | 480u << 16);
    b.emit(0);
    b.triangles(1000, 16, 0x30);
    b.sprites(200, 16, 16, true);
    b.end();
}

// The counter difference is taken modulo 2^32 through the u32 cast, so it stays right if
// stat_pixels wraps once during the run.
void report_pixels(const char *name, Bench &b, int reps) {
    u32 p0 = b.ge.stat_pixels;
    double t = b.run(reps);
    double px = (double)(u32)(b.ge.stat_pixels - p0);
    std::printf("%-34s %8.1f Mpixels/s  (%.2f ms per list)\n", name, px / t / 1e6, t / reps * 1e3);
}

// The filter variable is set or removed, then env_reset_cache runs, before the Bench exists, so
// the first run reads the new value. The "0" filter is used for the nearest cases in main. Each
// case draws 200 triangles of 2,048 pixels, replayed 20 times.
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
    // In best_times the thread-time column leaves out the workers' time. For that reason the table
    // prints it only for modes with workers 0.
    const char *name;
    bool generic;
    int lanes; // 0: the widest the processor has
    int workers;
};
// The order is relied on: row_walk_comparison takes index 0 as the reference and index 1 as the
// one-thread baseline for the worker rows. The representative list uses only the first three
// modes.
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
    // The running workers are stopped first. The next run then starts a pool sized from
    // VFLASH_GETHREADS as just set, with the cache reset so that the new value is read.
    ge_stop_workers();
    char n[8];
    // Worker counts here run from 0 to 8, one digit, so n never fills up.
    std::snprintf(n, sizeof n, "%d", m.workers);
    setenv("VFLASH_GETHREADS", n, 1);
    env_reset_cache();
    ge_set_generic_walk(m.generic);
    ge_set_walk_lanes(m.lanes);
}

// Processor time of the calling thread only, in seconds. Time spent in worker threads does not
// count.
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
    // Starts far above any timing, so the first min replaces it.
    double wall = 1e30, cpu = 1e30;
};
// Rounds form the outer loop and modes the inner one, so the modes take turns. Each timing is one
// warm run followed by `reps` runs divided by reps. *pixels ends up as the per-list count from the
// last timing, since every mode draws the same list.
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
    // Leaves the specialised walk with the widest lanes and no workers. The variable is then
    // removed so that later cases do not inherit a thread count.
    use_mode(WalkMode{"", false, 0, 0});
    unsetenv("VFLASH_GETHREADS");
    env_reset_cache();
}

// frame_only cuts the rounds to one, for profiling runs.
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
        // With size 400 all eight triangles sit at y 0, alternating between x 0 and x 400. Each
        // spot is drawn four times, 80,000 pixels per triangle.
        b.triangles(8, 400, 0x30);
        b.end();
        Timing best[kModeCount];
        u32 px = 0;
        best_times(b, kModes, kModeCount, 4, rounds, best, &px);
        for (size_t i = 0; i < kModeCount; ++i) {
            // px is pixels per list and best[i].wall is seconds per list, so their ratio is the
            // pixel rate.
            std::printf("  %-32s %6.1f Mpx/s", kModes[i].name, px / best[i].wall / 1e6);
            if (kModes[i].workers == 0)
                std::printf(" %6.1f Mpx/s", px / best[i].cpu / 1e6);
            else
                std::printf(" %12s", "");
            // Rows 1 and 2 are compared with the reference row 0. The worker rows are compared
            // with row 1, the specialised walk on the calling thread. For example, 10 ms against 4
            // ms prints 2.50x.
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
        // Only the reference, specialised and 4-lane modes, with 10 replays per timing.
        best_times(b, kModes, 3, 10, rounds, best, &px);
        for (int i = 0; i < 3; ++i) {
            // The share of a frame is ms / 16.7 * 100. For example, 5.0 ms prints as 30%.
            std::printf("  %-32s %6.2f ms per list (%3.0f%% of a 16.7 ms frame), thread time %.2f ms", kModes[i].name,
                        best[i].wall * 1e3, best[i].wall * 1e3 / 16.7 * 100, best[i].cpu * 1e3);
            if (i)
                std::printf("  %.2fx the reference (%.2fx in thread time)", best[0].wall / best[i].wall,
                            best[0].cpu / best[i].cpu);
            std::printf("\n");
        }
    }
}

// ---------------------------------------------------------------------------
// Work charge: host time per unit of the work a list is charged with, for
// each kind of drawing, including the ones a hostile list would pick (the
// most host time per unit). The list bound in ge_list.cpp is sized from it.
// ---------------------------------------------------------------------------
struct WorkCase {
    // Shown in the table.
    const char *name;
    // Applies the case's settings to the Bench and writes its whole list.
    void (*build)(Bench &b);
};

void wc_nops(Bench &b) {
    b.begin();
    for (int i = 0; i < 99990; ++i)
        b.emit(0);
    b.end();
}
// Four words written by hand, the last one the end word. end() is not called, so the list is
// exactly these words.
void wc_self_jump(Bench &b) { // 100,000 sub-list calls of an empty list
    b.begin();
    b.emit(0x08000000);
    b.emit(b.list + 12);
    b.emit(b.list);
    b.emit(0x04000000);
}
// 2,000 blocks, each one header word and 128 data words, then the end word: 258,001 words.
void wc_registers(Bench &b) {
    b.begin();
    for (int i = 0; i < 2000; ++i) {
        b.emit(0x20400100);
        for (int j = 0; j < 128; ++j)
            b.emit(0x3E003E00);
    }
    b.end();
}
// Settings are zeroed so that no texture, depth or flag setting from a shared earlier state
// applies. Fill i goes to (i * 7 % 64, i * 5 % 64), for example (6, 50) for i = 10, with colour
// 0x1234 + i. The 1024-wide fills thus reach past the clip window.
void fills(Bench &b, int count, u32 w, u32 h) {
    settings_for(b, 0, 0, 0, 0);
    b.begin();
    for (int i = 0; i < count; ++i) {
        b.emit(0xD3000000);
        b.emit((u32)(i * 7 % 64) | (u32)(i * 5 % 64) << 16);
        b.emit(w | h << 16);
        b.emit(0x1234u + (u32)i);
    }
    b.end();
}
// The same fill command at the two extremes of size, so the per-unit cost of large and tiny fills
// can be set side by side.
void wc_fills_big(Bench &b) { fills(b, 16, 1024, 1024); }
void wc_fills_tiny(Bench &b) { fills(b, 20000, 1, 1); }
void wc_sprites_big(Bench &b) {
    settings_for(b, 8, 0x3F, 0, 0);
    b.begin();
    b.sprites(40, 256, 256, true);
    b.end();
}
void wc_sprites_flat(Bench &b) {
    settings_for(b, 0, 0, 0, 0);
    b.begin();
    b.sprites(40, 256, 256, false);
    b.end();
}
void wc_sprites_small(Bench &b) {
    settings_for(b, 8, 0x3F, 0, 0);
    b.begin();
    b.sprites(20000, 8, 8, true);
    b.end();
}
void wc_sprites_empty(Bench &b) { // clipped away: the command alone
    settings_for(b, 8, 0x3F, 0, 0);
    b.begin();
    for (int k = 0; k < 20000; ++k) {
        b.emit(0xC8010004);
        b.emit(ge_float16_from_double(1.0));
        b.emit(2000u | 2000u << 16);
        b.emit(8u | 8u << 16);
        b.emit(0);
    }
    b.end();
}
// `count` blits of 256 x 256 pixels from the texture area.
void blits(Bench &b, int count) {
    b.begin();
    for (int i = 0; i < count; ++i) {
        b.emit(0xD2000003);
        b.emit((u32)(300 + i) | 100u << 16);
        b.emit(256u | 256u << 16);
        b.emit(0u | 512u << 16);
    }
    b.end();
}
void wc_blits(Bench &b) { blits(b, 64); }
void wc_uploads(Bench &b) {
    b.begin();
    b.emit(0xD0000002);
    b.emit(0);
    b.emit(1024u | 512u << 16);
    for (int i = 0; i < 16; ++i) {
        b.emit(0x0E000000 | 0xFFFF);
        b.emit(0x10C00000);
    }
    b.end();
}
void wc_readback(Bench &b) {
    // The same address that wc_uploads and wc_stores use.
    b.ge.vertex_base = 0x10C00000;
    b.begin();
    for (int i = 0; i < 16; ++i) {
        b.emit(0xD1000002);
        b.emit(0);
        b.emit(1024u | 256u << 16);
    }
    b.end();
}
// One triangle command per triangle, corners (x0, y0), (x1, y1), (x2, y2).
void triangle(Bench &b, double x0, double y0, double x1, double y1, double x2, double y2, u32 flags) {
    b.emit(0x44000003 | flags << 16);
    const double x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const double u[3] = {0, 0.9, 0.1}, v[3] = {0, 0.1, 0.9};
    for (int k = 0; k < 3; ++k) {
        b.emit(Bench::h2(x[k], y[k]));
        b.emit((u32)ge_float16_from_double(1.0) | (flags & 0x20 ? (u32)ge_float16_from_double(0.3) << 16 : 0));
        if (flags & 0x20)
            b.emit(Bench::h2(0.5, 0.8));
        if (flags & 0x10)
            b.emit(Bench::h2(u[k], v[k]));
        if (flags & 0x08)
            b.emit(0x1234u);
    }
}
// 40 triangles with legs of 1,000, each about 500,000 pixels and all inside the 1024 x 1024 clip
// window.
void big_triangles(Bench &b, u32 flags) {
    b.begin();
    for (int i = 0; i < 40; ++i)
        triangle(b, 0, 0, 0, 1000, 1000, 0, flags);
    b.end();
}
// The same three register values that the representative list uses.
void lit_scene(Bench &b) {
    b.ge.regs[0x62] = ge_float16_from_double(1.0);
    b.ge.regs[0x6C] = 0x7FFF;
    b.ge.regs[0x70] = 0x0842;
}
void wc_big_flat(Bench &b) {
    settings_for(b, 0, 0, 0, 0);
    big_triangles(b, 0x08);
}
void wc_big_textured(Bench &b) { // 8 bpp, bilinear, lit, fogged, depth-tested
    settings_for(b, 8, 0x3F, 1, 0x09);
    lit_scene(b);
    big_triangles(b, 0x30);
}
void wc_big_hidden(Bench &b) { // behind what is there: every depth test fails
    settings_for(b, 8, 0x3F, 2, 0x09);
    lit_scene(b);
    // The depth buffer is made ready before it is written. The buffer is then filled with 0.0 over
    // 1024 x 1024 values, the whole clip window.
    ge_depth_ensure_ready();
    std::fill(ge_depth_buffer(), ge_depth_buffer() + 1024 * 1024, 0.0f);
    big_triangles(b, 0x30);
}
void wc_big_reference(Bench &b) { // texture reaching past the surface: texels fetched one by one
    settings_for(b, 16, 0x3F, 1, 0x09);
    lit_scene(b);
    b.ge.tex_x = 900;
    big_triangles(b, 0x30);
}
void wc_big_self(Bench &b) { // a texture under the triangle: rows in order, reference walk
    settings_for(b, 16, 0x3F, 1, 0x09);
    lit_scene(b);
    // Rows 0.. are the rows that the triangles draw over, so the texture lies under what is being
    // drawn.
    b.ge.tex_y = 0;
    big_triangles(b, 0x30);
}
void wc_thin(Bench &b) { // long thin triangles across a 640 x 480 surface
    settings_for(b, 0, 0, 0, 0);
    b.begin();
    for (int k = 0; k < 2000; ++k) {
        // x runs 0, 3, ..., 189 and then repeats. For k = 10 the corners are (31.5, 0), (30, 0)
        // and (609, 479): a base 1.5 pixels wide and an apex across the surface.
        double x = k % 64 * 3;
        triangle(b, x + 1.5, 0, x, 0, 639 - x, 479, 0x08);
    }
    b.end();
}
void wc_thin_textured(Bench &b) {
    settings_for(b, 8, 0x3F, 1, 0x09);
    lit_scene(b);
    b.begin();
    for (int k = 0; k < 2000; ++k) {
        double x = k % 64 * 3;
        // The same slivers transposed: a base 1.5 pixels tall on column 0 and the apex at (639,
        // 479 - x).
        triangle(b, 0, x, 0, x + 1.5, 639, 479 - x, 0x30);
    }
    b.end();
}
void wc_tiny(Bench &b) {
    settings_for(b, 0, 0, 1, 0);
    b.begin();
    // Legs of 2 give 2 pixels each, placed over 480 x 240 positions, so the 20,000 triangles do
    // not overlap.
    b.triangles(20000, 2, 0x08);
    b.end();
}
// Three words per vertex. Even vertices sit at (x0, y0 + dy) and odd ones at (x0 + dx, y0). n must
// fit below the flag bits; 65,535 is the largest used.
void strip(Bench &b, double x0, double y0, double dx, double dy, u32 n) {
    b.emit(0x40080000 | n);
    for (u32 i = 0; i < n; ++i) {
        b.emit(Bench::h2(x0 + (i & 1 ? dx : 0), y0 + (i & 1 ? 0 : dy)));
        b.emit(ge_float16_from_double(1.0));
        b.emit(0x1234);
    }
}
void wc_culled(Bench &b) { // one strip of 65,535 vertices, every triangle empty
    settings_for(b, 0, 0, 0, 0);
    b.begin();
    strip(b, 10, 10, 0, 0, 65535);
    b.end();
}
void wc_offscreen(Bench &b) { // boxes outside the clip window
    settings_for(b, 0, 0, 0, 0);
    b.begin();
    strip(b, 2000, 2000, 30, 30, 65535);
    b.end();
}
// 20,000 items of five words each after a single header word: 100,002 words with the end word.
void wc_stores(Bench &b) {
    b.ge.vertex_base = 0x10C00000;
    b.begin();
    b.emit(0x67000000 | 0x38u << 16 | 20000u);
    for (u32 i = 0; i < 20000; ++i)
        for (int k = 0; k < 5; ++k)
            b.emit(0x3E003E00);
    b.end();
}

// Printed in this order, each case into a fresh Bench.
const WorkCase kWorkCases[] = {
    {"no-ops", wc_nops},
    {"sub-list calls", wc_self_jump},
    {"register blocks", wc_registers},
    {"fills 1024x1024", wc_fills_big},
    {"fills 1x1", wc_fills_tiny},
    {"sprites 256x256 textured", wc_sprites_big},
    {"sprites 256x256 untextured", wc_sprites_flat},
    {"sprites 8x8 textured", wc_sprites_small},
    {"sprites clipped away", wc_sprites_empty},
    {"blits 256x256", wc_blits},
    {"uploads 131070 pixels", wc_uploads},
    {"readbacks 1024x256", wc_readback},
    {"big triangles, flat", wc_big_flat},
    {"big triangles, all features", wc_big_textured},
    {"big triangles, depth test fails", wc_big_hidden},
    {"big triangles, direct texels", wc_big_reference},
    {"big triangles, own texture", wc_big_self},
    {"thin triangles, flat", wc_thin},
    {"thin triangles, all features", wc_thin_textured},
    {"tiny triangles", wc_tiny},
    {"strip of empty triangles", wc_culled},
    {"strip outside the clip", wc_offscreen},
    {"vertex stores", wc_stores},
};

// g_ge_list_work is read after each run, so units is the last run's charged work. The cost is best
// * 1e9 / units nanoseconds. The cheapest and costliest cases are tracked by name.
void work_table() {
    std::printf("work charge: host time per unit of charged work (one thread, best of 3)\n");
    double lo = 1e30, hi = 0;
    const char *lo_name = "", *hi_name = "";
    for (const WorkCase &c : kWorkCases) {
        Bench b;
        c.build(b);
        double best = 1e30;
        u64 units = 0;
        for (int r = 0; r < 3; ++r) {
            const double t = b.run(1);
            units = g_ge_list_work;
            best = std::min(best, t);
        }
        const double ns = best * 1e9 / (double)units;
        std::printf("  %-34s %9.3f ms %12llu units %7.3f ns/unit\n", c.name, best * 1e3, (unsigned long long)units, ns);
        if (ns < lo)
            lo = ns, lo_name = c.name;
        if (ns > hi)
            hi = ns, hi_name = c.name;
    }
    // 16.7e6 ns divided by the cost gives the units that fit in one frame. For example, 2 ns gives
    // 8.35 M units.
    std::printf("  cheapest unit %.3f ns (%s): a 16.7 ms list of it does %.1f M units\n", lo, lo_name,
                16.7e6 / lo / 1e6);
    std::printf("  costliest unit %.3f ns (%s): %.1f M units take 16.7 ms\n", hi, hi_name, 16.7e6 / hi / 1e6);
}

// ---------------------------------------------------------------------------
// The list bound: heavy ordinary lists (pixels, work, overhead, host time,
// and the done time against pixels / 100 + 20 us after a frame's other
// work), plainly hostile ones (the items done before the list ends, their
// host time) and storms of lists started as soon as the engine is done
// (lists and host time per frame). The constants in ge_internal.h and the
// budget tests' figures come from this table.
// ---------------------------------------------------------------------------
struct PortBench {
    Bench b;
    u32 lcd[1024]{};
    u32 log_count = 400, busy = 0, lists = 0; // the register log is full
    u64 done_us = 0;
    GeWorkCredit credit{};
    GeLcdPort port{};
    PortBench() {
        port.ge = &b.ge;
        port.ram = b.ram.data();
        port.regs = lcd;
        port.log_count = &log_count;
        port.busy = &busy;
        port.done_time_us = &done_us;
        port.credit = &credit;
        port.lists_started = &lists;
        // Slot 0x26 of the LCD registers is given the RAM base.
        lcd[0x26] = GE_RAM_BASE;
    }
    // Starts the list at `addr` at time `now` of frame `frame`; returns the
    // host time it took (the thread's processor time), in milliseconds.
    double start(u32 addr, u64 now, u64 frame) {
        // The port's clock and frame are set, and ge_lcd_port_check_done runs at that time before
        // the start write. Only the write that starts the list at lcd[10] is timed.
        port.now_us = now;
        port.frame = frame;
        ge_lcd_port_check_done(&port);
        lcd[10] = addr;
        const double t0 = thread_seconds();
        ge_lcd_port_write(&port, 0xA8000000, 1);
        return (thread_seconds() - t0) * 1e3;
    }
};

void budget_table() {
    std::printf("list bound: heavy ordinary lists after a frame's clear, depth fill and texture upload "
                "(one thread's processor time, best of 3)\n");
    // Each round uses a fresh PortBench. The frame-start piece runs at 1,000 us of frame 7. The
    // measured list then starts at the piece's done time, so it meets the cleared, depth-filled
    // surface with its texture uploaded.
    for (const GeListPlan &plan : ge_heavy_ordinary_lists()) {
        double best = 1e30;
        u32 pixels = 0;
        u64 work = 0, overhead = 0, delay = 0;
        for (int r = 0; r < 3; ++r) {
            PortBench pb;
            ge_plan_place(pb.b.ram.data(), plan);
            ge_plan_put(pb.b.ram.data(), GE_PLAN_PIECE, ge_plan_frame_start());
            pb.start(GE_PLAN_PIECE, 1000, 7);
            const u64 now = pb.done_us;
            const u32 p0 = pb.b.ge.stat_pixels;
            best = std::min(best, pb.start(GE_PLAN_LIST, now, 7));
            pixels = pb.b.ge.stat_pixels - p0;
            work = g_ge_list_work;
            overhead = g_ge_list_overhead;
            // Compared in the printout with pixels / 100 + 20 microseconds. For example, 150,000
            // pixels gives 1,520 us.
            delay = pb.done_us - now;
        }
        std::printf("  %-44s %8u pixels %10llu units %9llu overhead %8.2f ms  done %6llu us (pixels: %u us)\n",
                    plan.name, pixels, (unsigned long long)work, (unsigned long long)overhead, best,
                    (unsigned long long)delay, pixels / 100 + 20);
    }
    // Hostile lists run straight through ge_run_list, without the port. items counts the model
    // calls reached out of plan.calls.
    std::printf("list bound: plainly hostile lists, ended by the bound (one thread's processor time, best of 5)\n");
    for (const GeHostilePlan &plan : ge_hostile_lists()) {
        double best = 1e30;
        u32 items = 0;
        u64 work = 0, overhead = 0;
        for (int r = 0; r < 5; ++r) {
            Bench b;
            ge_plan_put(b.ram.data(), GE_PLAN_LIST, plan.list);
            ge_plan_put(b.ram.data(), GE_PLAN_MODEL, plan.model);
            const double t0 = thread_seconds();
            ge_run_list(&b.ge, GE_PLAN_LIST);
            best = std::min(best, (thread_seconds() - t0) * 1e3);
            items = b.ge.stat_model_calls;
            work = g_ge_list_work;
            overhead = g_ge_list_overhead;
        }
        std::printf("  %-44s %5u of %5u items %10llu units %9llu overhead %8.2f ms  %.4f ms per item\n", plan.name,
                    items, plan.calls, (unsigned long long)work, (unsigned long long)overhead, best, best / items);
    }
    // A sprite the bound meets part-way runs on while its remaining rows
    // could still pay for what it left unpaid: the most a list does past its
    // bound is such a sprite of transparent texels over 4,096 rows of 1,024,
    // after 63 fills of the surface have brought the list near its bound.
    std::printf("list bound: the sprite that passes it, 1024 x 4096 transparent texels after 63 fills "
                "(one thread's processor time, best of 3)\n");
    for (const bool direct : {false, true}) {
        double best = 1e30, fills_best = 1e30;
        u64 sprite_work = 0, fills_work = 0;
        u32 pixels = 0;
        for (int r = 0; r < 3; ++r) {
            Bench b;
            // 32 x 32 texels inside the surface (the snapshot), or reaching
            // past its column 1,023 (fetched one by one; no texel there).
            const u32 tex_x = direct ? 1000 : 0;
            // With direct true, only columns 1000 to 1023 get texels, since x stops at 1024. The
            // rest of the 32 columns lie past the surface.
            for (u32 y = 4000; y < 4032; ++y)
                for (u32 x = tex_x; x < std::min(tex_x + 32, 1024u); ++x)
                    b.put_px(x, y, 0x8000);
            std::vector<u32> list = {0x83000000 | 1023 | 4095u << 12, 0x86000012, 0x87000000 | tex_x | 4000u << 12};
            // 63 fills of the whole 1024 x 1024 window, each four words, come after the three
            // leading words.
            for (int i = 0; i < 63; ++i)
                list.insert(list.end(), {0xD3000000, 0, 1024 | 1024u << 16, 0x1111});
            ge_plan_put(b.ram.data(), GE_PLAN_PIECE, list);
            // The end word goes right after the list's last word, at 4 * size bytes. The first run
            // therefore times the fills alone.
            ge_plan_put(b.ram.data(), GE_PLAN_PIECE + 4 * (u32)list.size(), {0x04000000});
            double t0 = thread_seconds();
            ge_run_list(&b.ge, GE_PLAN_PIECE);
            fills_best = std::min(fills_best, (thread_seconds() - t0) * 1e3);
            fills_work = g_ge_list_work;
            // The sprite's seven words, including its own end word, are appended to the same
            // prefix and fills. The sprite's work is the full list's work minus the fills' work.
            list.insert(list.end(),
                        {0xC8010005, ge_float16_from_double(1.0), 0, 1024 | 4096u << 16, 0, 0xFFFFFF, 0x04000000});
            ge_plan_put(b.ram.data(), GE_PLAN_LIST, list);
            t0 = thread_seconds();
            ge_run_list(&b.ge, GE_PLAN_LIST);
            best = std::min(best, (thread_seconds() - t0) * 1e3);
            sprite_work = g_ge_list_work - fills_work;
            pixels = b.ge.stat_pixels;
        }
        std::printf("  %-44s %10llu units past the fills, %u pixels %8.2f ms (fills alone %.2f ms)\n",
                    direct ? "texels fetched one by one" : "texels through the snapshot",
                    (unsigned long long)sprite_work, pixels, best, fills_best);
    }
    // 20 frames of 16,667 us each. now carries over between frames, so a list is counted in the
    // frame where it starts.
    const u64 frames = 20;
    std::printf("list bound: storms, lists started as soon as the engine is done (%llu frames, one thread's "
                "processor time)\n",
                (unsigned long long)frames);
    for (const GeStormPlan &plan : ge_storm_lists()) {
        PortBench pb;
        ge_plan_put(pb.b.ram.data(), GE_PLAN_LIST, plan.list);
        u32 most = 0, count = 0;
        double worst = 0, total = 0;
        u64 now = 0;
        for (u64 frame = 0; frame < frames; ++frame) {
            u32 lists = 0;
            double ms = 0;
            // Lists start back to back, each at the previous one's done time. The loop ends only
            // because each done time lies past its start.
            for (; now < (frame + 1) * 16667; ++lists) {
                ms += pb.start(GE_PLAN_LIST, now, frame);
                now = pb.done_us;
            }
            most = std::max(most, lists);
            worst = std::max(worst, ms);
            total += ms;
            count += lists;
        }
        std::printf("  %-44s %5u lists in a frame at most, %8.2f ms a frame at most, %6.2f ms a frame, %.4f ms per "
                    "list\n",
                    plan.name, most, worst, total / (double)frames, total / count);
    }
}

} // namespace

// "work" and "budget" print only their tables. "frame" skips the rate cases and tables, runs the
// row walk for one round and replays the representative list 300 times.
int main(int argc, char **argv) {
    // "frame": only the representative list (for profiling).
    const bool frame_only = argc > 1 && std::strcmp(argv[1], "frame") == 0;
    // "work": only the work charge table.
    if (argc > 1 && std::strcmp(argv[1], "work") == 0) {
        work_table();
        return 0;
    }
    // "budget": only the list bound's table.
    if (argc > 1 && std::strcmp(argv[1], "budget") == 0) {
        budget_table();
        return 0;
    }
    std::printf("graphics engine (synthetic lists, no CPU)\n");
    if (!frame_only) {
        // Arguments: bpp, format, depth mode, render flags, vertex flags and the filter value. The
        // "0" filter is used for the nearest cases.
        triangle_case("flat triangles", 0, 0, 0, 0, 0x08, nullptr);
        triangle_case("textured 16 bpp bilinear", 16, 0x12, 0, 0, 0x10, nullptr);
        triangle_case("textured 16 bpp nearest", 16, 0x12, 0, 0, 0x10, "0");
        triangle_case("textured 8 bpp bilinear", 8, 0x12, 0, 0, 0x10, nullptr);
        triangle_case("textured 4 bpp bilinear", 4, 0x12, 0, 0, 0x10, nullptr);
        triangle_case("textured 4 bpp nearest", 4, 0x12, 0, 0, 0x10, "0");
        triangle_case("lit and fogged, textured", 16, 0x12, 0, 0x09, 0x30, nullptr);
        triangle_case("depth-tested, textured", 16, 0x12, 1, 0, 0x10, nullptr);
        // Removed after the last case, so the later benches use the default filter.
        unsetenv("VFLASH_FILTER");
        env_reset_cache();

        {
            Bench b;
            settings_for(b, 0, 0, 1, 0);
            b.begin();
            // Tiny triangles: legs of 3 pixels.
            b.triangles(20000, 3, 0x08);
            b.end();
            // The triangle rate comes from the stat_triangles difference over 5 replays.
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
            // The rate comes from the known 2,000 sprites times 20 replays, not from a counter.
            // begin then rewrites the list in the same Bench.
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
            // The rate comes from the nominal 8 fills of 1024 x 480 per replay. All of them lie
            // inside the 1024-wide clip window.
            std::printf("%-34s %8.1f Mpixels/s\n", "fill 1024x480", 8.0 * 1024 * 480 * 10 / t / 1e6);
            // The blits replace the fills' list in the same Bench, keeping its zeroed settings.
            blits(b, 8);
            t = b.run(10);
            std::printf("%-34s %8.1f Mpixels/s\n", "blit 256x256", 8.0 * 65536 * 10 / t / 1e6);
        }
    }
    row_walk_comparison(frame_only);
    if (!frame_only) {
        work_table();
        budget_table();
    }
    {
        Bench b;
        representative(b);
        u32 p0 = b.ge.stat_pixels;
        // Ten times more replays in frame mode, for profiling.
        int reps = frame_only ? 300 : 30;
        double t = b.run(reps);
        double ms = t / reps * 1e3;
        std::printf("%-34s %8.2f ms per list (%.0f%% of a 16.7 ms frame), %.0f lists/s, %.1f Mpixels/s\n",
                    "representative list", ms, ms / 16.7 * 100, reps / t, (b.ge.stat_pixels - p0) / t / 1e6);
    }
    return 0;
}
