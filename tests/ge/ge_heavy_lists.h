// Display lists that weigh on the list bound: heavy but ordinary scenes (up
// to a frame of the engine's fill rate, every feature, long thin and tiny
// triangles, sprites, fills) and plainly hostile ones (work that draws no
// pixels, lists that draw far beyond a frame). Each ordinary scene also comes
// cut into pieces, each piece a list of its own, so that a test can see the
// whole list draw everything. Shared by the budget tests and bench_ge.
#pragma once
#include <cstring>
#include <vector>
#include "ge/ge.h"

constexpr u32 GE_PLAN_LIST = 0x10800000;  // the list
constexpr u32 GE_PLAN_MODEL = 0x10C00000; // its model, when it calls one
constexpr u32 GE_PLAN_PIECE = 0x10E00000; // one piece at a time
// Texture and palette below the rows triangles draw (0..1,023), so that no
// triangle samples its own pixels.
constexpr u32 GE_PLAN_TEX_Y = 1100; // 128 x 128 texels of 8 bits
constexpr u32 GE_PLAN_PAL_Y = 1090;

struct GeListPlan {
    const char *name;
    std::vector<u32> list;                // ends with op 0x04
    std::vector<u32> model;               // may be empty
    std::vector<std::vector<u32>> pieces; // the same drawing, in order, without their op 0x04
};

inline u32 ge_plan_half2(double lo, double hi) {
    return (u32)ge_float16_from_double(lo) | (u32)ge_float16_from_double(hi) << 16;
}

inline void ge_plan_put(u8 *ram, u32 addr, const std::vector<u32> &words) {
    if (!words.empty())
        std::memcpy(ram + (addr - GE_RAM_BASE), words.data(), 4 * words.size());
}

// Puts a list's texture and palette in RAM (surface at the start of RAM) and
// the list and its model at their addresses.
inline void ge_plan_place(u8 *ram, const GeListPlan &p) {
    u32 seed = 1;
    for (u32 y = GE_PLAN_TEX_Y; y < GE_PLAN_TEX_Y + 128; ++y)
        for (u32 x = 0; x < 64; ++x) {
            seed = seed * 1103515245u + 12345u;
            const u16 v = (u16)(seed >> 12);
            std::memcpy(ram + ge_tiled_offset(x, y), &v, 2);
        }
    for (u32 i = 0; i < 256; ++i) {
        const u16 v = (u16)((i * 129) & 0x7FFF);
        std::memcpy(ram + ge_tiled_offset(i, GE_PLAN_PAL_Y), &v, 2);
    }
    ge_plan_put(ram, GE_PLAN_LIST, p.list);
    ge_plan_put(ram, GE_PLAN_MODEL, p.model);
}

// Every setting a scene with every feature needs, from a fresh engine:
// identity transforms, a light, fog, depth test and write, an 8-bit
// bilinear-filtered texture, a 512 x 288 clip window.
inline std::vector<u32> ge_plan_settings() {
    u32 regs[256] = {};
    const u32 one = ge_float16_from_double(1.0);
    for (u32 r : {0x3Cu, 0x3Du, 0x3Eu, 0x40u, 0x44u, 0x48u, 0x50u, 0x54u, 0x58u, 0x78u, 0x79u})
        regs[r] = one;
    regs[0x61] = ge_float16_from_double(0.6);
    regs[0x62] = ge_float16_from_double(0.8);
    regs[0x6C] = 0x7FFF;
    regs[0x70] = 0x0842;
    std::vector<u32> w = {0x20000000u | 0x3Cu << 16 | 62u};
    for (u32 r = 0x3C; r < 0x3C + 62; r += 2)
        w.push_back(regs[r] | regs[r + 1] << 16);
    w.insert(w.end(),
             {0x82000000, 0x83000000 | 511 | 287u << 12, 0x84000009, 0x8A004210,
              0x8B000000 | ge_float16_from_double(0.5), 0x8C000000 | ge_float16_from_double(3.0), 0x1E008000,
              0x88000000, 0x8F000000 | GE_PLAN_PAL_Y << 12, 0x86000024, 0x87000000 | GE_PLAN_TEX_Y << 12, 0x81000000});
    return w;
}

// One triangle command with normals, texture coordinates and colours.
inline std::vector<u32> ge_plan_triangle(double x0, double y0, double x1, double y1, double x2, double y2,
                                         double z = 1.0) {
    const double x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const double u[3] = {0, 0.9, 0.1}, v[3] = {0, 0.1, 0.9};
    std::vector<u32> w = {0x44380003};
    for (int k = 0; k < 3; ++k)
        w.insert(w.end(), {ge_plan_half2(x[k], y[k]), ge_plan_half2(z + 0.002 * k, 0.3), ge_plan_half2(0.5, 0.8),
                           ge_plan_half2(u[k], v[k]), 0x1234u + 0x0421u * (u32)k});
    return w;
}

// A plan whose every piece is one step of the list.
inline GeListPlan ge_plan_of_pieces(const char *name, std::vector<std::vector<u32>> pieces) {
    GeListPlan p{name, {}, {}, std::move(pieces)};
    for (const auto &piece : p.pieces)
        p.list.insert(p.list.end(), piece.begin(), piece.end());
    p.list.push_back(0x04000000);
    return p;
}

// A model of 100 triangles with 16-pixel legs, called 100 times at as many
// places, each call a little nearer than the one before (so that every
// pixel passes the depth test).
inline GeListPlan ge_plan_model_calls() {
    GeListPlan p{"model of 100 triangles called 100 times", {}, {}, {}};
    std::vector<std::vector<u32>> tris;
    for (int k = 0; k < 100; ++k) {
        const double cx = k % 10 * 16, cy = k / 10 * 12;
        tris.push_back(ge_plan_triangle(cx, cy, cx, cy + 16, cx + 16, cy));
        p.model.insert(p.model.end(), tris.back().begin(), tris.back().end());
    }
    p.model.push_back(0x04000000);
    p.pieces.push_back(ge_plan_settings());
    p.list = p.pieces.back();
    for (u32 i = 0; i < 100; ++i) {
        const std::vector<u32> place = {0x81000000 | (i * 37 % 340) | (i * 13 % 120) << 12, 0x204E0001,
                                        ge_float16_from_double(-0.001 * i)};
        p.list.insert(p.list.end(), place.begin(), place.end());
        p.list.insert(p.list.end(), {0x09000000, GE_PLAN_MODEL});
        p.pieces.push_back(place);
        p.pieces.insert(p.pieces.end(), tris.begin(), tris.end());
    }
    p.list.push_back(0x04000000);
    return p;
}

// `count` triangles 1.5 pixels wide at the top of the 512 x 288 window,
// each reaching to the opposite bottom corner: every row of the window.
inline GeListPlan ge_plan_thin(const char *name, int count) {
    std::vector<std::vector<u32>> pieces = {ge_plan_settings()};
    for (int k = 0; k < count; ++k) {
        const double x = k % 160 * 3;
        pieces.push_back(ge_plan_triangle(x + 1.5, 0, x, 0, 511 - x, 287));
    }
    return ge_plan_of_pieces(name, std::move(pieces));
}

// `count` full-window quads, two triangles each.
inline GeListPlan ge_plan_quads(int count) {
    std::vector<std::vector<u32>> pieces = {ge_plan_settings()};
    for (int k = 0; k < count; ++k) {
        pieces.push_back(ge_plan_triangle(0, 0, 0, 288, 512, 0));
        pieces.push_back(ge_plan_triangle(512, 0, 0, 288, 512, 288));
    }
    return ge_plan_of_pieces("11 full-window quads", std::move(pieces));
}

// 10,000 triangles with 6-pixel legs.
inline GeListPlan ge_plan_small_triangles() {
    std::vector<std::vector<u32>> pieces = {ge_plan_settings()};
    for (int k = 0; k < 10000; ++k) {
        const double cx = k % 84 * 6, cy = k / 84 % 47 * 6;
        pieces.push_back(ge_plan_triangle(cx, cy, cx, cy + 6, cx + 6, cy));
    }
    return ge_plan_of_pieces("10,000 small triangles", std::move(pieces));
}

// Ten fills of the window.
inline GeListPlan ge_plan_fills() {
    std::vector<std::vector<u32>> pieces = {ge_plan_settings()};
    for (u32 k = 0; k < 10; ++k)
        pieces.push_back({0xD3000000, 0, 512 | 288u << 16, 0x1234 + k});
    return ge_plan_of_pieces("ten 512x288 fills", std::move(pieces));
}

// 5,000 textured 16 x 16 sprites.
inline GeListPlan ge_plan_sprites() {
    std::vector<std::vector<u32>> pieces = {ge_plan_settings()};
    for (u32 k = 0; k < 5000; ++k) {
        const u32 x = k * 37 % 496, y = k * 53 % 272;
        pieces.push_back({0xC8010005, ge_float16_from_double(1.0), x | y << 16, 16 | 16u << 16,
                          (k & 63) | (k & 31) << 16, 0xFFFFFF});
    }
    return ge_plan_of_pieces("5,000 textured 16x16 sprites", std::move(pieces));
}

// The heavy ordinary lists: the first three are the costliest a game could
// draw per pixel (many lit, textured, fogged, depth-tested triangles; long
// thin ones), the last a frame of the engine's fill rate in thin triangles.
inline std::vector<GeListPlan> ge_heavy_ordinary_lists() {
    return {ge_plan_model_calls(),
            ge_plan_thin("1,000 thin full-height triangles", 1000),
            ge_plan_thin("2,000 thin full-height triangles", 2000),
            ge_plan_quads(11),
            ge_plan_fills(),
            ge_plan_small_triangles(),
            ge_plan_sprites(),
            ge_plan_thin("7,400 thin triangles: a frame's fill rate", 7400)};
}

// What else a heavy frame does besides its drawing: a clear, a depth fill
// (beside the window, where the clip window's origin puts it) and a texture
// upload of 256 x 256 pixels below the window.
inline std::vector<u32> ge_plan_frame_start() {
    std::vector<u32> w = ge_plan_settings();
    w.insert(w.end(), {0xD3000000, 0, 512 | 288u << 16, 0x0421});
    w.insert(w.end(), {0x82000000 | 512, 0x83000000 | 1023 | 287u << 12, 0xD3000000, 0, 512 | 288u << 16, 0});
    w.insert(w.end(), {0x82000000, 0x83000000 | 511 | 287u << 12});
    w.insert(w.end(), {0xD0000002, 700u << 16, 256 | 256u << 16, 0x0E000000 | 32768, GE_PLAN_PIECE});
    w.push_back(0x04000000);
    return w;
}

// ---------------------------------------------------------------------------
// Plainly hostile lists: `calls` model calls of a model that does one item
// of hostile work. The first five draw nothing, or next to nothing, for
// their work; the last two draw far more than a frame's worth of pixels.
// ---------------------------------------------------------------------------
struct GeHostilePlan {
    const char *name;
    std::vector<u32> list;  // settings, then the calls
    std::vector<u32> model; // one item
    u32 calls;
    bool draws; // its work is drawing (bounded with the list's work), not overhead
};

inline GeHostilePlan ge_hostile_plan(const char *name, std::vector<u32> settings, std::vector<u32> model, u32 calls,
                                     bool draws) {
    GeHostilePlan p{name, std::move(settings), std::move(model), calls, draws};
    for (u32 i = 0; i < calls; ++i)
        p.list.insert(p.list.end(), {0x09000000, GE_PLAN_MODEL});
    p.list.push_back(0x04000000);
    p.model.push_back(0x04000000);
    return p;
}

// The settings of a scene with every feature, over a 1024 x 1024 window.
inline std::vector<u32> ge_plan_settings_1024(std::vector<u32> more = {}) {
    std::vector<u32> w = ge_plan_settings();
    w.push_back(0x83000000 | 1023 | 1023u << 12);
    w.insert(w.end(), more.begin(), more.end());
    return w;
}

inline std::vector<GeHostilePlan> ge_hostile_lists() {
    std::vector<GeHostilePlan> v;
    v.push_back(ge_hostile_plan("fills of 1024x1024", ge_plan_settings_1024(),
                                {0xD3000000, 0, 1024 | 1024u << 16, 0x1234}, 1000, false));
    // A 16-bit texture of transparent texels (painted by a fill first).
    v.push_back(ge_hostile_plan(
        "sprites of transparent texels",
        ge_plan_settings_1024({0x83FFFFFF, 0xD3000000, 1024u << 16, 1024 | 1024u << 16, 0x8000,
                               0x83000000 | 1023 | 1023u << 12, 0x1E000000, 0x8600003F, 0x87000000 | 1024u << 12}),
        {0xC8010005, ge_float16_from_double(1.0), 0, 1024 | 1024u << 16, 0, 0xFFFFFF}, 100, false));
    std::vector<u32> strip = {0x40080000 | 65535};
    for (u32 i = 0; i < 65535; ++i)
        strip.insert(strip.end(), {ge_plan_half2(10, 10), ge_float16_from_double(1.0), 0x1234});
    v.push_back(ge_hostile_plan("strips of 65,535 empty triangles", ge_plan_settings_1024(), strip, 100, false));
    std::vector<u32> behind = {0x40080000 | 65535};
    for (u32 i = 0; i < 65535; ++i)
        behind.insert(behind.end(), {ge_plan_half2(i % 7, i % 5), ge_float16_from_double(-1.0), 0x1234});
    v.push_back(
        ge_hostile_plan("strips of 65,535 vertices behind the eye", ge_plan_settings_1024(), behind, 100, false));
    // Behind a depth fill of the nearest depth (through the z-alias mode,
    // which takes the clip window's origin, (0, 0)).
    v.push_back(ge_hostile_plan("triangles hidden by the depth buffer",
                                ge_plan_settings_1024({0x85000000, 0xD3000000, 0, 1024 | 1024u << 16,
                                                       ge_float16_from_double(1e9), 0x96000000, 0x1E004000}),
                                ge_plan_triangle(0, 0, 0, 1000, 1000, 0), 200, false));
    // Half a pixel wide at the top, leaning 40 columns over 1,000 rows: a
    // pixel centre every four rows or so.
    v.push_back(ge_hostile_plan("slivers half a pixel wide", ge_plan_settings_1024(),
                                ge_plan_triangle(100.5, 0, 100, 0, 140, 1000), 5000, false));
    std::vector<u32> clipped;
    for (u32 i = 0; i < 1000; ++i)
        clipped.insert(clipped.end(),
                       {0xC8010005, ge_float16_from_double(1.0), 2000 | 2000u << 16, 8 | 8u << 16, 0, 0xFFFFFF});
    v.push_back(ge_hostile_plan("1,000 sprites clipped away", ge_plan_settings_1024(), clipped, 1000, false));
    v.push_back(ge_hostile_plan("blits of 256x256", ge_plan_settings_1024(),
                                {0xD2000003, 300 | 100u << 16, 256 | 256u << 16, 0}, 1000, false));
    v.push_back(ge_hostile_plan("uploads of 131,070 pixels", ge_plan_settings_1024({0xD0000002, 0, 1024 | 512u << 16}),
                                {0x0E000000 | 0xFFFF, GE_PLAN_PIECE}, 1000, false));
    v.push_back(ge_hostile_plan("readbacks of 1024x256", ge_plan_settings_1024({0x0C000000, GE_PLAN_PIECE}),
                                {0xD1000002, 0, 1024 | 256u << 16}, 500, false));
    std::vector<u32> stores = {0x67380000 | 20000u};
    stores.resize(1 + 5 * 20000, 0x3E003E00);
    v.push_back(ge_hostile_plan("stores of 20,000 vertices", ge_plan_settings_1024({0x0C000000, GE_PLAN_PIECE}), stores,
                                500, false));
    v.push_back(ge_hostile_plan("sprites of 1024x1024", ge_plan_settings_1024({0x1E000000}),
                                {0xC8000004, ge_float16_from_double(1.0), 0, 1024 | 1024u << 16, 0x3DEF}, 500, true));
    v.push_back(ge_hostile_plan("triangles of 500,000 pixels, every feature", ge_plan_settings_1024(),
                                ge_plan_triangle(0, 0, 0, 1000, 1000, 0), 1000, true));
    return v;
}

// ---------------------------------------------------------------------------
// Storms: lists started again as soon as the engine is done, each within
// the list bound, drawing nothing.
// ---------------------------------------------------------------------------
struct GeStormPlan {
    const char *name;
    std::vector<u32> list; // at GE_PLAN_LIST; empty: RAM of zeros, 100,000 no-ops
};

inline std::vector<GeStormPlan> ge_storm_lists() {
    std::vector<GeStormPlan> v;
    v.push_back({"100,000 no-ops", {}});
    v.push_back({"self-jumping list", {0x08000000, GE_PLAN_LIST + 12, GE_PLAN_LIST, 0x04000000}});
    std::vector<u32> regs = {0x20000000 | 256};
    regs.resize(1 + 128, 0x3E003E00);
    regs.insert(regs.end(), {0x08000000, GE_PLAN_LIST + 0x100000, GE_PLAN_LIST});
    v.push_back({"register blocks of 256", regs});
    std::vector<u32> fills = {0x833FF3FF};
    for (u32 i = 0; i < 80; i++)
        fills.insert(fills.end(), {0xD3000000, 0, 1024 | 1024u << 16, 0x1234 + i});
    fills.push_back(0x04000000);
    v.push_back({"80 fills of 1024x1024", fills});
    return v;
}
