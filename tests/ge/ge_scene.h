// Seeded random triangle scenes for comparing ways of drawing the same
// triangles: random surface, depth and alpha contents, textures and palettes
// (some inside the area the triangles draw on, so that triangles sample
// their own pixels), blend, fog, depth and light settings per triangle, and
// large triangles reaching past the surface's edges.
#pragma once
#include <cstdint>
#include <ostream>
#include "ge_harness.h"

struct GeSceneRng {
    u64 s;
    explicit GeSceneRng(u64 seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    u32 next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (u32)(s >> 11);
    }
    s32 range(s32 lo, s32 hi) { return lo + (s32)(next() % (u32)(hi - lo + 1)); }
    float real(float lo, float hi) { return lo + (hi - lo) * (float)(next() & 0xFFFFFF) / 16777216.0f; }
    bool chance(int percent) { return (s32)(next() % 100) < percent; }
};

// Everything a scene leaves behind, as a hash of each part.
struct GeSceneResult {
    u64 ram = 0, depth = 0, alpha = 0;
    u32 pixels = 0, triangles = 0;

    bool operator==(const GeSceneResult &o) const {
        return pixels == o.pixels && triangles == o.triangles && ram == o.ram && depth == o.depth && alpha == o.alpha;
    }
};

inline u64 ge_scene_hash(const void *data, size_t bytes) {
    const u8 *p = (const u8 *)data;
    u64 h = 0x243F6A8885A308D3ull;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        u64 v;
        std::memcpy(&v, p + i, 8);
        h = (h ^ v) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < bytes; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

inline std::ostream &operator<<(std::ostream &os, const GeSceneResult &r) {
    return os << "pixels " << r.pixels << " triangles " << r.triangles << " ram " << std::hex << r.ram << " depth "
              << r.depth << " alpha " << r.alpha << std::dec;
}

struct GeSceneOptions {
    int triangles = 24;
    float min_extent = 60.0f; // triangles' size on screen
    float max_extent = 700.0f;
    bool self_sampling = true; // textures placed in the drawing area
};

// Draws scene `seed` over whatever the harness holds: everything a scene
// reads is set afresh.
inline void ge_draw_scene(GeHarness &h, u64 seed, const GeSceneOptions &opt = GeSceneOptions()) {
    GeSceneRng rng(seed);
    h.ge.first_valid_row = 0;
    h.ge.stat_pixels = h.ge.stat_triangles = 0;
    // Surface: random pixels over the first 1,024 rows (4,096 for textures
    // further down).
    for (size_t i = 0; i + 4 <= 1024 * 2048 * 4 && i + 4 <= h.ram.size(); i += 4) {
        u32 v = rng.next();
        std::memcpy(&h.ram[i], &v, 4);
    }
    float *depth = ge_depth_buffer();
    u8 *alpha = ge_alpha_buffer();
    for (u32 i = 0; i < GE_DEPTH_W * GE_DEPTH_H; ++i) {
        u32 v = rng.next();
        depth[i] = (v & 7) == 0 ? 1e30f : 0.5f + (float)(v >> 8 & 0xFFFF) / 4096.0f;
        alpha[i] = (u8)(v >> 24 & 0x1F);
    }
    if (rng.chance(30))
        h.ge.first_valid_row = rng.range(0, 60);
    for (int n = 0; n < opt.triangles; ++n) {
        GeRenderSettings *st = ge_settings();
        st->depth_mode = rng.range(0, 2);
        h.ge.no_depth = rng.chance(10);
        st->blend_mode = rng.chance(30) ? 2u : (u32)rng.range(0, 1);
        st->blend_colour = rng.chance(40) ? 0xFFFFFFu : rng.next() & 0xFFFFFF;
        st->render_flags = rng.chance(40) ? 0x1F : 0x17;
        st->fog_start = f16(rng.real(0.5f, 3.0f));
        st->fog_end = rng.chance(10) ? st->fog_start : f16(rng.real(2.0f, 12.0f));
        st->fog_colour = rng.chance(50) ? rng.next() & 0x7FFF : rng.next() & 0xFFFFFF;
        st->cull_flags = 0x6760 | 0x800; // draw both windings
        static const s32 bpps[] = {0, 4, 8, 16};
        h.ge.tex_bpp = bpps[rng.range(0, 3)];
        h.ge.tex_format = (u32)rng.range(0, 5) | (u32)rng.range(0, 5) << 3 | (rng.chance(40) ? 0x100u : 0u);
        const bool own = opt.self_sampling && rng.chance(30);
        h.ge.tex_x = own ? rng.range(0, 900) : rng.range(0, 1023) & ~63;
        h.ge.tex_y = own ? rng.range(0, 900) : rng.range(1024, 3000);
        if (rng.chance(8))
            h.ge.tex_x = rng.range(990, 1023); // past the right edge: no snapshot
        h.ge.pal_x = rng.chance(10) ? rng.range(800, 1023) : rng.range(0, 700);
        h.ge.pal_y = own && rng.chance(50) ? rng.range(0, 900) : rng.range(1024, 2000);
        const float cx = rng.real(-100.0f, 1100.0f), cy = rng.real(-100.0f, 1100.0f);
        const float ext = rng.real(opt.min_extent, opt.max_extent);
        const bool flat = rng.chance(20);
        GeVertex v[3];
        for (int i = 0; i < 3; ++i) {
            v[i] = gv(cx + rng.real(-ext, ext), cy + rng.real(-ext, ext), flat ? 2.0f : rng.real(0.6f, 9.0f),
                      (u16)rng.next());
            v[i].u = rng.real(-2.0f, 3.0f);
            v[i].v = rng.real(-2.0f, 3.0f);
            if (rng.chance(50)) {
                v[i].lr = rng.real(0.0f, 1.6f);
                v[i].lg = rng.real(0.0f, 1.6f);
                v[i].lb = rng.real(0.0f, 1.6f);
            }
        }
        ge_setup_triangle(&h.ge, &v[0], &v[1], &v[2]);
    }
}

inline GeSceneResult ge_scene_result(const GeHarness &h) {
    GeSceneResult r;
    r.ram = ge_scene_hash(h.ram.data(), h.ram.size());
    r.depth = ge_scene_hash(ge_depth_buffer(), GE_DEPTH_W * GE_DEPTH_H * sizeof(float));
    r.alpha = ge_scene_hash(ge_alpha_buffer(), GE_DEPTH_W * GE_DEPTH_H);
    r.pixels = h.ge.stat_pixels;
    r.triangles = h.ge.stat_triangles;
    return r;
}
