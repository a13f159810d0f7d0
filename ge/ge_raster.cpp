// Graphics engine rasteriser: triangle set-up, the row walk, texture
// sampling with the texture snapshot, and the pixel blend.
#include "common/log.h"
#include "ge/ge_internal.h"
// The eight-lane walk needs GCC's target pragma and x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define GE_WALK_AVX2 1
#include <immintrin.h>
#else
#define GE_WALK_AVX2 0
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

GeTexSnapshot g_ge_tex;

// Palette memo: the raw entries of the last converted palette.
static s32 g_memo_count = -1;
static s32 g_memo_argb = 0;
static s32 g_memo_swap = 0;
static u16 g_memo_raw[256];

// ---------------------------------------------------------------------------
// Blend.
// ---------------------------------------------------------------------------
static inline u32 blend(u32 c, u32 d, s32 per, u32 bc) {
    u32 a = (c >> 16) & 0x1F;
    u32 W[3];
    if (a >= 1 && a <= 15) {
        for (int k = 0; k < 3; ++k)
            W[k] = per ? ((bc >> (8 * k)) & 0xFF) * a * 16 : a * 4080;
    } else if (per && bc != 0xFFFFFF) {
        for (int k = 0; k < 3; ++k)
            W[k] = ((bc >> (8 * k)) & 0xFF) * 256;
    } else {
        return c & 0xFFFF;
    }
    u32 out = 0;
    for (int k = 0; k < 3; ++k) {
        u32 dk = (d >> (5 * k)) & 0x1F, ck = (c >> (5 * k)) & 0x1F;
        u32 wk = W[k] > 65280 ? 65280 : W[k];
        out |= ((dk * (65280 - wk) + ck * wk) / 65280) << (5 * k);
    }
    return out;
}

u32 ge_blend_pixel(u32 c, u32 d) {
    const GeRenderSettings *s = ge_settings();
    return blend(c, d, (s->blend_mode & 3) == 2, s->blend_colour & 0xFFFFFF);
}

// ---------------------------------------------------------------------------
// Texel and palette fetches.
// ---------------------------------------------------------------------------
GeTexSource ge_tex_source(const GeState *ge, s32 swap) {
    return GeTexSource{ge_surface_of(ge), ge->tex_x, ge->tex_y, ge->tex_bpp,
                       ge->tex_format,    ge->pal_x, ge->pal_y, swap};
}

static u32 palette_entry(const GeTexSource &src, s32 i, s32 argb) {
    s64 x = (s64)src.pal_x + i;
    if (x > 1023 || x < 0)
        return 0;
    u16 *p = ge_surface_pixel(src.surf, (s32)x, src.pal_y);
    if (!p)
        return 0;
    return ge_decode16(ge_read_px((const u8 *)p), argb, src.swap);
}

u32 ge_fetch_palette_entry(GeState *ge, s32 i) {
    return palette_entry(ge_tex_source(ge, ge_env().swap4444), i, (ge->tex_format >> 8) & 1);
}

static u32 texel_direct(const GeTexSource &src, s32 s, s32 t) {
    u32 W = 8u << (src.tex_format & 7), H = 8u << ((src.tex_format >> 3) & 7);
    u32 sp = (u32)s & (W - 1);
    s64 row = (s64)((u32)t & (H - 1)) + src.tex_y;
    s32 argb = (src.tex_format >> 8) & 1;
    u32 shift = src.tex_bpp == 4 ? 2 : (src.tex_bpp == 8 ? 1 : 0);
    // Texture positions restored from a save state may lie anywhere: a
    // position outside the surface has no pixel.
    s64 col = (s64)src.tex_x + (sp >> shift);
    if (col < 0 || col > 1023 || row > INT32_MAX)
        return 0;
    u16 *p = ge_surface_pixel(src.surf, (s32)col, (s32)row);
    if (!p)
        return 0;
    if (shift == 2) {
        u32 idx = (ge_read_px((const u8 *)p) >> (4 * ((u32)s & 3))) & 0xF;
        return palette_entry(src, (s32)idx, argb);
    }
    if (shift == 1) {
        u32 idx = (ge_read_px((const u8 *)p) >> (8 * ((u32)s & 1))) & 0xFF;
        return palette_entry(src, (s32)idx, argb);
    }
    return ge_decode16(ge_read_px((const u8 *)p), argb, src.swap);
}

u32 ge_fetch_texel(GeState *ge, s32 s, s32 t) { return texel_direct(ge_tex_source(ge, ge_env().swap4444), s, t); }

u32 ge_texel_direct(GeState *ge, s32 s, s32 t) { return texel_direct(ge_tex_source(ge, g_ge_tex.swap), s, t); }

void ge_texture_fetch_direct() {
    g_ge_tex.valid = 0;
    g_ge_tex.swap = ge_env().swap4444;
}

void ge_prepare_texture(GeState *ge) {
    GeTexSnapshot *T = &g_ge_tex;
    T->valid = 0;
    T->swap = ge_env().swap4444;
    s32 W = 8 << (ge->tex_format & 7), H = 8 << ((ge->tex_format >> 3) & 7);
    s32 bpp = ge->tex_bpp;
    s32 rowpx = bpp == 4 ? W / 4 : (bpp == 8 ? W / 2 : W);
    if (ge->tex_x < 0 || (s64)ge->tex_x + rowpx > 1024 || ge->tex_y < ge->first_valid_row ||
        (s64)ge->tex_y + H > 4096 || ge->ram == nullptr)
        return;
    if (!ge_band_in_ram(ge, (u32)ge->tex_y >> 3) || !ge_band_in_ram(ge, (u32)(ge->tex_y + H - 1) >> 3))
        return;
    // Every band between the first and the last lies inside RAM too, since
    // their offsets grow monotonically between two in-RAM offsets.
    if (ge_band_offset(ge, (u32)(ge->tex_y + H - 1) >> 3) < ge_band_offset(ge, (u32)ge->tex_y >> 3))
        return;
    T->bpp = (bpp == 4 || bpp == 8) ? bpp : 16;
    T->smask = (u32)W - 1;
    T->tmask = (u32)H - 1;
    T->tex_x = ge->tex_x;
    T->tex_y = ge->tex_y;
    T->argb4444 = (ge->tex_format >> 8) & 1;
    T->base_off = ge->surface_base - GE_RAM_BASE;
    T->ram = ge->ram;
    T->ram_size = ge->ram_size;
    if (T->bpp == 4 || T->bpp == 8) {
        s32 count = T->bpp == 4 ? 16 : 256;
        bool inside = ge->pal_x >= 0 && (s64)ge->pal_x + count <= 1024 && ge->pal_y >= ge->first_valid_row &&
                      ge_band_in_ram(ge, (u32)ge->pal_y >> 3);
        if (inside) {
            u16 raw[256];
            const u8 *prow = ge->ram + ge_band_offset(ge, (u32)ge->pal_y >> 3) + ge_row_part((u32)ge->pal_y & 7);
            // The entries lie in runs of up to 32 pixels, one tile row each.
            for (s32 i = 0, run; i < count; i += run) {
                const u32 x = (u32)(ge->pal_x + i);
                run = std::min<s32>(32 - (s32)(x & 31), count - i);
                std::memcpy(raw + i, prow + ge_col_part(x), (size_t)run * 2);
            }
            if (!(g_memo_count == count && g_memo_argb == T->argb4444 && g_memo_swap == T->swap &&
                  std::memcmp(raw, g_memo_raw, (size_t)count * 2) == 0)) {
                for (s32 i = 0; i < count; ++i)
                    T->palette[i] = ge_decode16(raw[i], T->argb4444, T->swap);
                g_memo_count = count;
                g_memo_argb = T->argb4444;
                g_memo_swap = T->swap;
                std::memcpy(g_memo_raw, raw, (size_t)count * 2);
            }
        } else {
            GeTexSource src = ge_tex_source(ge, T->swap);
            for (s32 i = 0; i < count; ++i)
                T->palette[i] = palette_entry(src, i, T->argb4444);
            g_memo_count = -1;
        }
    } else {
        g_memo_count = -1;
    }
    T->valid = 1;
}

// Drops the palette memo.
void ge_forget_palette_memo() { g_memo_count = -1; }

// ---------------------------------------------------------------------------
// Sampling.
// ---------------------------------------------------------------------------
__attribute__((always_inline)) static inline u32 fetch(const GeTexSnapshot *T, const GeTexSource &src, s32 s, s32 t) {
    if (T->valid)
        return ge_texel_snap(T, s, t);
    return texel_direct(src, s, t);
}

// floor() for floats without a library call: values of 2^23 and above are
// integers already (infinities and NaN pass through as floor leaves them).
static inline float fast_floor(float x) {
    if (!(std::fabs(x) < 8388608.0f))
        return x;
    float t = (float)ge_f2i(x);
    return t > x ? t - 1.0f : t;
}

// floor(x) as a float and as an integer (the integer through the
// conversion rule) with one conversion.
static inline float floor_split(float x, s32 *n) {
    if (!(std::fabs(x) < 8388608.0f)) {
        *n = ge_f2i(x);
        return x;
    }
    s32 i = (s32)x;
    float t = (float)i;
    if (t > x) {
        --i;
        t -= 1.0f;
    }
    *n = i;
    return t;
}

static inline u32 bilerp(u32 T00, u32 T10, u32 T01, u32 T11, float fs, float ft) {
    s32 S = ge_clamp_i(ge_f2i(fs * 256), 0, 256), U = ge_clamp_i(ge_f2i(ft * 256), 0, 256);
    u32 w00 = (u32)((256 - S) * (256 - U)), w10 = (u32)(S * (256 - U)), w01 = (u32)((256 - S) * U), w11 = (u32)(S * U);
#define GE_CH(sh)                                                                                                      \
    (((((T00 >> (sh)) & 0x1F) * w00 + ((T10 >> (sh)) & 0x1F) * w10 + ((T01 >> (sh)) & 0x1F) * w01 +                    \
       ((T11 >> (sh)) & 0x1F) * w11 + 0x8000) >>                                                                       \
      16) &                                                                                                            \
     0x1F)                                                                                                             \
        << (sh)
    return GE_CH(0) | GE_CH(5) | GE_CH(10) | GE_CH(16);
#undef GE_CH
}

__attribute__((always_inline)) static inline u32 sample(const GeTexSnapshot *T, const GeTexSource &src, float s,
                                                        float t, s32 filter) {
    if (!filter)
        return fetch(T, src, ge_f2i(s), ge_f2i(t));
    float sp = s - 0.5f, tp = t - 0.5f;
    s32 N, P;
    float fls = floor_split(sp, &N), flt = floor_split(tp, &P);
    float fs = sp - fls, ft = tp - flt;
    if (fs < 1.0f / 256 && ft < 1.0f / 256)
        return fetch(T, src, N, P);
    s32 N1 = (s32)((u32)N + 1u), P1 = (s32)((u32)P + 1u);
    u32 T00, T10, T01, T11;
    if (T->valid) {
        u32 r0 = ge_snap_row_off(T, P), r1 = ge_snap_row_off(T, P1);
        T00 = ge_texel_snap_row(T, r0, N);
        T10 = ge_texel_snap_row(T, r0, N1);
        T01 = ge_texel_snap_row(T, r1, N);
        T11 = ge_texel_snap_row(T, r1, N1);
    } else {
        T00 = fetch(T, src, N, P);
        T10 = fetch(T, src, N1, P);
        T01 = fetch(T, src, N, P1);
        T11 = fetch(T, src, N1, P1);
    }
    if (T00 && T10 && T01 && T11)
        return bilerp(T00, T10, T01, T11, fs, ft);
    u32 idx = (ft >= 0.5f ? 2 : 0) + (fs >= 0.5f ? 1 : 0);
    switch (idx) {
    case 0: return T00;
    case 1: return T10;
    case 2: return T01;
    default: return T11;
    }
}

// ---------------------------------------------------------------------------
// Triangle set-up.
// ---------------------------------------------------------------------------
static inline float fmax_nan(float a, float b) { return b > a ? b : a; }
static inline float fmin_nan(float a, float b) { return b < a ? b : a; }

static GeTriangleJob g_job;
static bool g_generic_walk = false;
GeSetupObserver g_ge_setup_observer = nullptr;

void ge_set_generic_walk(bool on) { g_generic_walk = on; }

// Whether a row of a0..a1 and a row of b0..b1 (0..1,023) share their pixel
// addresses. Only rows from 0 to 2^31 - 1 have pixels; the band offset wraps
// in 32 bits, so rows 2^21 apart lie at the same address.
static bool rows_alias(s64 a0, s64 a1, s32 b0, s32 b1) {
    a0 = std::max<s64>(a0, 0);
    a1 = std::min<s64>(a1, INT32_MAX);
    if (a0 > a1)
        return false;
    const s64 period = 1 << 21;
    if (a1 - a0 + 1 >= period)
        return true;
    s64 r0 = a0 % period, r1 = r0 + (a1 - a0);
    return (r0 <= b1 && r1 >= b0) || (r0 <= b1 + period && r1 >= b0 + period);
}

// True when the triangle may read texels (or, without a snapshot, palette
// entries) from pixels it writes itself. Such a triangle is drawn in row
// order on one thread, every fetch after the writes before it, so that its
// picture never depends on which thread drew which band.
static bool samples_own_pixels(const GeTriangleJob *J, s32 ys, s32 ye) {
    if (!J->textured)
        return false;
    const GeTexSource &src = J->texsrc;
    const s32 bpp = src.tex_bpp;
    const s64 rowpx = bpp == 4 ? J->tw / 4 : (bpp == 8 ? J->tw / 2 : J->tw);
    const s64 lo_row = std::max<s64>(src.surf.first_valid_row, 0);
    auto hits = [&](s64 c0, s64 c1, s64 r0, s64 r1) {
        return c0 <= J->xe && c1 >= J->xs && rows_alias(std::max(r0, lo_row), r1, ys, ye);
    };
    if (hits(src.tex_x, src.tex_x + rowpx - 1, src.tex_y, (s64)src.tex_y + J->th - 1))
        return true;
    if (J->tex == nullptr && (bpp == 4 || bpp == 8))
        return hits(src.pal_x, (s64)src.pal_x + (bpp == 4 ? 16 : 256) - 1, src.pal_y, src.pal_y);
    return false;
}

// The walk's work: every row of the box finds its span, and each row visits
// the columns of its span and a few either side (the span is widened by a
// column and a half at each end, then rounded), never more than the box.
// The spans of the rows add up to the triangle's area, give or take a row's
// width. A long thin triangle thus costs its rows, not its box. The pixels
// it drew pay for it, up to their share.
static void charge_walk(const GeTriangleJob *J, float area, s64 ys, s64 ye, u32 pixels) {
    const u64 rows = (u64)(ye - ys + 1), width = (u64)(J->xe - J->xs + 1);
    const double spans = std::fabs((double)area) * 0.5 + 6.0 * (double)rows + (double)width;
    const u64 box = rows * width;
    const u64 columns = spans < (double)box ? (u64)spans : box; // not a number: the box
    GeWalkKind kind = GE_WALK_SPECIALISED;
    if (J->textured && !J->tex)
        kind = GE_WALK_DIRECT_TEXELS;
    else if (J->generic || J->self_sample || (J->watch_y >= ys && J->watch_y <= ye))
        kind = GE_WALK_REFERENCE;
    GeDrawingTally tally{};
    ge_charge_drawing(&tally, ge_work_walk(rows, columns, pixels, J->textured, J->filter, J->lit || J->fog, kind),
                      pixels);
}

void ge_setup_triangle(GeState *ge, const GeVertex *p0, const GeVertex *p1, const GeVertex *p2) {
    if (g_ge_setup_observer)
        g_ge_setup_observer(p0, p1, p2);
    ge_charge_overhead(GE_WORK_TRIANGLE);
    if (!p0->in_front || !p1->in_front || !p2->in_front || ge->no_3d)
        return;
    const GeEnv &env = ge_env();
    const GeRenderSettings *st = ge_settings();
    float sx0 = p0->sx, sy0 = p0->sy, sx1 = p1->sx, sy1 = p1->sy, sx2 = p2->sx, sy2 = p2->sy;
    float area = (sx1 - sx0) * (sy2 - sy0) - (sx2 - sx0) * (sy1 - sy0);
    u32 c = env.cull;
    if (c != 0) {
        u32 bit = (c >> 4) ? (c >> 4) : 6;
        bool enabled = bit < 32 && ((st->cull_flags >> bit) & 1);
        if (enabled && !(env.cull11 && (st->cull_flags & 0x800))) {
            if (((c & 0xF) == 1 && area < 0) || ((c & 0xF) == 2 && area > 0))
                return;
        }
    }
    if (area == 0)
        return;
    float minsx = fmin_nan(fmin_nan(sx0, sx1), sx2), maxsx = fmax_nan(fmax_nan(sx0, sx1), sx2);
    float minsy = fmin_nan(fmin_nan(sy0, sy1), sy2), maxsy = fmax_nan(fmax_nan(sy0, sy1), sy2);
    // Box in 64 bits: the conversions give -2^31 for values out of range.
    s64 xs = std::max<s64>(ge->clip_x0, ge_f2i(minsx));
    s64 xe = std::min<s64>(ge->clip_x1, (s64)ge_f2i(maxsx) + 1);
    if (xe - xs > 1024)
        return;
    s64 ys = std::max<s64>(ge->clip_y0, ge_f2i(minsy));
    s64 ye = std::min<s64>(ge->clip_y1, (s64)ge_f2i(maxsy) + 1);
    if (ye - ys > 1024)
        return;
    ge->stat_triangles++;
    ye = std::min<s64>(ye, 1023);
    ys = std::max<s64>(ys, 0);
    // Only columns 0..1,023 have pixels and depth entries (a clip window
    // restored from a save state may reach beyond them).
    xs = std::max<s64>(xs, 0);
    xe = std::min<s64>(xe, 1023);
    if (xs > xe || ys > ye)
        return; // empty box: nothing to set up

    GeTriangleJob *J = &g_job;
    J->ge = ge;
    J->p[0] = *p0;
    J->p[1] = *p1;
    J->p[2] = *p2;
    J->xs = (s32)xs;
    J->xe = (s32)xe;
    J->tw = 8 << (ge->tex_format & 7);
    J->th = 8 << ((ge->tex_format >> 3) & 7);
    const GeVertex *P[3] = {p0, p1, p2};
    bool lit = false;
    for (int i = 0; i < 3; ++i)
        if (P[i]->lr < 1 || P[i]->lg < 1 || P[i]->lb < 1)
            lit = true;
    J->lit = lit;
    J->fog = (st->render_flags & 8) && st->fog_start != st->fog_end;
    J->textured = ge->tex_bpp != 0;
    if (J->textured)
        ge_prepare_texture(ge);
    J->depth_test = st->depth_mode != 0 && !ge->no_depth;
    J->depth_write = st->depth_mode == 1;
    float wmax = -INFINITY, wmin = INFINITY;
    for (int i = 0; i < 3; ++i) {
        J->w[i] = 1.0f / P[i]->cz;
        wmax = fmax_nan(wmax, J->w[i]);
        wmin = fmin_nan(wmin, J->w[i]);
        J->uw[i] = P[i]->u * (float)J->tw * J->w[i];
        J->vw[i] = P[i]->v * (float)J->th * J->w[i];
        J->lw[3 * i + 0] = P[i]->lr * J->w[i];
        J->lw[3 * i + 1] = P[i]->lg * J->w[i];
        J->lw[3 * i + 2] = P[i]->lb * J->w[i];
    }
    J->flat = 1e-5f * std::fabs(wmax) >= wmax - wmin;
    J->plain = !(J->lit || J->fog || J->textured || st->depth_mode != 0);
    J->r = 1.0f / area;
    J->e0 = -(sy2 - sy1) * J->r;
    J->e1 = -(sy0 - sy2) * J->r;
    J->z0 = p0->cz;
    J->zless = env.zless != 0;
    J->filter = env.filter != 0;
    J->argb_alpha = J->textured && ((ge->tex_format >> 8) & 1);
    J->blend_per = (st->blend_mode & 3) == 2;
    J->blend_colour = st->blend_colour & 0xFFFFFF;
    J->blend_always = J->blend_per && J->blend_colour != 0xFFFFFF;
    u32 fc = st->fog_colour;
    for (int k = 0; k < 3; ++k)
        J->fogc[k] = fc < 0x10000 ? (float)((fc >> (5 * k)) & 0x1F) : (float)((fc >> (8 * k)) & 0xFF) / 255.0f * 31.0f;
    J->fog_start = ge_float16_to_float((u16)st->fog_start);
    J->fog_end = ge_float16_to_float((u16)st->fog_end);
    J->watch_x = env.watch_x;
    J->watch_y = env.watch_y;
    J->rec_addr = g_ge_trace.rec_addr;
    J->rec_kind = g_ge_trace.rec_kind;
    J->surf = ge_surface_of(ge);
    J->tex = J->textured && g_ge_tex.valid ? &g_ge_tex : nullptr;
    J->texsrc = ge_tex_source(ge, g_ge_tex.swap);
    J->depth = ge_depth_buffer();
    J->alpha = ge_alpha_buffer();
    J->self_sample = samples_own_pixels(J, (s32)ys, (s32)ye);
    J->generic = g_generic_walk;

    // Large triangles go to the worker threads, unless the GE watch or the
    // list trace reports on them or their rows depend on each other.
    const bool share = env.watch_x == -1 && env.watch_y == -1 && !ge->trace_flag && !J->self_sample &&
                       (xe - xs + 1) * (ye - ys + 1) >= 8192;
    u32 pixels;
    if (!share || !ge_share_rows(J, (s32)ys, (s32)ye, &pixels))
        pixels = ge_raster_rows(J, (s32)ys, (s32)ye);
    charge_walk(J, area, ys, ye, pixels);
    ge->stat_pixels += pixels;
    if (pixels) {
        // Report the bands the rows lie in (a superset of what was written).
        u32 b0 = (u32)ys >> 3, b1 = (u32)ye >> 3;
        u64 start = (u64)ge_band_offset(ge, b0);
        ge_note_write64(start, start + (u64)(b1 - b0 + 1) * 16384u, ge->ram_size);
    }
}

// ---------------------------------------------------------------------------
// Row set-up shared by both walks.
// ---------------------------------------------------------------------------
struct RowEdges {
    float sx0, sy0, sx1, sy1, sx2, sy2;
    float r, e0, e1, e2;
};

static inline RowEdges row_edges(const GeTriangleJob *J) {
    return RowEdges{J->p[0].sx, J->p[0].sy, J->p[1].sx, J->p[1].sy, J->p[2].sx,
                    J->p[2].sy, J->r,       J->e0,      J->e1,      -J->e0 - J->e1};
}

// Row y: the weights b0 and b1 at x = 0 (G, H) and the candidate columns.
// False when no column of the row can be covered.
__attribute__((always_inline)) static inline bool row_span(const GeTriangleJob *J, const RowEdges &E, s32 y, float *G_,
                                                           float *H_, s32 *cx0_, s32 *cx1_) {
    const float yc = (float)y + 0.5f;
    const float G = ((yc - E.sy1) * (E.sx2 - E.sx1) + (E.sy2 - E.sy1) * E.sx1) * E.r;
    const float H = ((yc - E.sy2) * (E.sx0 - E.sx2) + (E.sy0 - E.sy2) * E.sx2) * E.r;
    const float k2 = 1.0f - G - H;
    float lo = (float)J->xs, hi = (float)J->xe + 1.0f;
    const float es[3] = {E.e0, E.e1, E.e2}, ks[3] = {G, H, k2};
    for (int i = 0; i < 3; ++i) {
        float e = es[i], k = ks[i];
        if (e > 0)
            lo = fmax_nan(lo, -k / e);
        else if (e < 0)
            hi = fmin_nan(hi, -k / e);
        else if (e == 0 && k < -0.0001f)
            return false;
    }
    // Keep the bounds inside the box before converting them; outside it
    // they select no column either way.
    lo = fmin_nan(lo, (float)J->xe + 3.0f);
    hi = fmax_nan(hi, (float)J->xs - 3.0f);
    *cx0_ = std::max(J->xs, ge_f2i(fast_floor(lo - 0.5f)) - 1);
    *cx1_ = std::min(J->xe, ge_f2i(std::ceil(hi - 0.5f)) + 1);
    *G_ = G;
    *H_ = H;
    return *cx0_ <= *cx1_;
}

// Row y addressed band-wise, or null: every pixel through the surface rule.
static inline u8 *row_pointer(const GeSurface &S, s32 y, s32 cx0, s32 cx1) {
    if (cx0 >= 0 && cx1 <= 1023 && y >= S.first_valid_row && ge_band_in_ram(S, (u32)y >> 3))
        return S.ram + ge_band_offset(S, (u32)y >> 3) + (u32)(y & 7) * 64u;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reference row walk: every decision taken again at every pixel.
// ---------------------------------------------------------------------------
u32 ge_raster_rows_generic(const GeTriangleJob *job, s32 first, s32 last) {
    // Local copies: the pixel, depth and alpha stores below cannot touch
    // them, so the compiler keeps their fields in registers.
    const GeTriangleJob jl = *job;
    const GeTriangleJob *J = &jl;
    static const GeTexSnapshot no_snapshot{};
    GeTexSnapshot tl;
    const GeTexSnapshot *T = &no_snapshot;
    if (jl.textured && jl.tex) {
        tl = *jl.tex;
        T = &tl;
    }
    const GeTexSource &src = J->texsrc;
    float *depth = J->depth;
    u8 *alpha = J->alpha;
    const RowEdges E = row_edges(J);
    const float e0 = E.e0, e1 = E.e1;
    const bool shade = J->lit || J->fog;
    const bool zconst = J->flat || J->plain;
    const float fogd = J->fog_end - J->fog_start;
    const u32 flat_colour = (u32)J->p[0].colour + 0x100000u;
    u32 count = 0;
    if (first < 0)
        first = 0;
    if (last > 1023)
        last = 1023;
    for (s32 y = first; y <= last; ++y) {
        float G, H;
        s32 cx0, cx1;
        if (!row_span(J, E, y, &G, &H, &cx0, &cx1))
            continue;
        u8 *rowp = row_pointer(J->surf, y, cx0, cx1);
        const bool watch_row = y == J->watch_y;
        float *drow = depth + (size_t)y * 1024;
        u8 *arow = alpha + (size_t)y * 1024;
        for (s32 x = cx0; x <= cx1; ++x) {
            const float xc = (float)x + 0.5f;
            const float b0 = xc * e0 + G;
            if (!(b0 >= 0))
                continue;
            const float b1 = xc * e1 + H;
            if (!(b1 >= 0))
                continue;
            const float b2 = 1.0f - b0 - b1;
            if (!(b2 >= 0))
                continue;
            const float z = zconst ? J->z0 : 1.0f / (b0 * J->w[0] + b1 * J->w[1] + b2 * J->w[2]);
            const bool watched = watch_row && x == J->watch_x;
            if (watched) {
                const char *test = "off";
                if (J->depth_test)
                    test = (z > drow[x] || (J->zless && z >= drow[x])) ? "fails" : "passes";
                log_out("[GEW] (%d,%d) z %.4f vs %.4f, test %s, by the record at %08X\n", x, y, (double)z,
                        (double)drow[x], test, J->rec_addr);
            }
            if (J->depth_test) {
                float d = drow[x];
                if (z > d || (J->zless && z >= d))
                    continue;
            }
            u32 col;
            if (J->textured) {
                float s = (b0 * J->uw[0] + b1 * J->uw[1] + b2 * J->uw[2]) * z;
                float t = (b0 * J->vw[0] + b1 * J->vw[1] + b2 * J->vw[2]) * z;
                col = sample(T, src, s, t, J->filter);
                if (col == 0)
                    continue;
            } else {
                col = flat_colour;
            }
            if (shade) {
                float L[3];
                for (int k = 0; k < 3; ++k)
                    L[k] = (b0 * J->lw[k] + b1 * J->lw[3 + k] + b2 * J->lw[6 + k]) * z;
                float m = 0;
                if (J->fog) {
                    float g = (z - J->fog_start) / fogd;
                    m = g < 0 ? 0.0f : (g < 1.0f ? g : 1.0f); // not a number: 1, as fmin gives
                }
                if (!(L[0] >= 1 && L[1] >= 1 && L[2] >= 1 && m == 0)) {
                    u32 out = col & ~0x7FFFu;
                    for (int k = 0; k < 3; ++k) {
                        float ck = (float)((col >> (5 * k)) & 0x1F);
                        float v = J->fogc[k] * m + ck * L[k] * (1.0f - m) + 0.5f;
                        out |= (u32)ge_clamp_i(ge_f2i(v), 0, 31) << (5 * k);
                    }
                    col = out;
                }
            }
            u16 *pp;
            if (rowp)
                pp = (u16 *)(rowp + (u32)(x >> 5) * 512u + (u32)(x & 31) * 2u);
            else if (!(pp = ge_surface_pixel(J->surf, x, y)))
                continue;
            u32 a = (col >> 16) & 0x1F;
            u16 px;
            if ((a >= 1 && a <= 15) || J->blend_always)
                px = (u16)blend(col, ge_read_px((const u8 *)pp), J->blend_per, J->blend_colour);
            else
                px = (u16)col;
            std::memcpy(pp, &px, 2);
            if (J->depth_write)
                drow[x] = z;
            ++count;
            if (watched)
                log_out("[GEW] (%d,%d) = %04X by %s at %08X\n", x, y, px, J->rec_kind, J->rec_addr);
            arow[x] = J->argb_alpha ? (u8)a : 0;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Specialised row walk. The job's flags select one of a few compiled walks,
// so that the per-pixel loop holds only the work this triangle needs.
// Several columns are handled together, one per lane of a vector: coverage,
// depth, texture coordinates, texel addresses, the bilinear filter and the
// shading are computed lane by lane with the same operations, in the same
// order, as the reference walk, so every lane gives the reference's bits.
// Fetching a group's texels before writing its pixels is only done for
// triangles that cannot sample their own pixels; the others take the
// reference walk. The walk is compiled three times: four lanes with SSE2,
// and, on processors that have them, eight lanes with AVX2 and its gathers,
// and the same eight lanes with AVX-512's larger register file.
// ---------------------------------------------------------------------------
namespace {

typedef u32 (*WalkFn)(const GeTriangleJob *, s32, s32);

// The snapshot's fields in locals, and how to read a texel's pixel with a
// 32-bit load that stays inside RAM: from the pixel itself (the low half)
// when the texture ends at least two bytes before RAM does (`pairs`: the
// load then also takes in the next pixel), else from two bytes before it
// (the high half) when the texture starts at least two bytes into RAM;
// `wide` is false when neither holds.
struct TexView {
    const u8 *ram;
    const u32 *palette;
    u32 base_off, tex_x, tex_y, smask, tmask;
    s32 argb, swap;
    bool wide, pairs;
    u32 wide_back, wide_shift;
};

TexView tex_view(const GeTexSnapshot *T) {
    TexView V{T->ram,   T->palette,  T->base_off, (u32)T->tex_x, (u32)T->tex_y, T->smask,
              T->tmask, T->argb4444, T->swap,     false,         false,         0,
              0};
    // The texture's bands, as the snapshot found them inside RAM.
    const u32 first = T->base_off + ((u32)T->tex_y >> 3) * 16384u;
    const u64 end = (u64)(u32)(T->base_off + (((u32)T->tex_y + T->tmask) >> 3) * 16384u) + 16384u;
    if (end + 2 <= T->ram_size) {
        V.wide = V.pairs = true;
    } else if (first >= 2) {
        V.wide = true;
        V.wide_back = 2;
        V.wide_shift = 16;
    }
    return V;
}

// The texel in the pixel at RAM offset `off`, bit `sh`.
template <int BPP>
__attribute__((always_inline)) inline u32 texel_at(const TexView &V, u32 off, u32 sh) {
    const u16 px = ge_read_px(V.ram + off);
    if (BPP == 4)
        return V.palette[(px >> sh) & 0xF];
    if (BPP == 8)
        return V.palette[(px >> sh) & 0xFF];
    return ge_decode16(px, V.argb, V.swap);
}

namespace sse {

constexpr int L = 4;
// SSE2 has no 32-bit lane multiply: the bilinear mix multiplies in floats.
constexpr bool kIntMul = false;
typedef float vf __attribute__((vector_size(16)));
typedef s32 vi __attribute__((vector_size(16)));
typedef u32 vu __attribute__((vector_size(16)));
typedef u16 vh __attribute__((vector_size(8)));
typedef u8 vb __attribute__((vector_size(4)));

// ge_f2i lane by lane: cvttps2dq gives -2^31 for values out of range and
// for not-a-number, as ge_f2i does.
inline vi v_f2i(vf x) {
#if defined(__SSE2__)
    return (vi)_mm_cvttps_epi32((__m128)x);
#else
    return vi{ge_f2i(x[0]), ge_f2i(x[1]), ge_f2i(x[2]), ge_f2i(x[3])};
#endif
}
// Lanes of a comparison (all ones or zero) as bits.
inline u32 v_bits(vi m) {
#if defined(__SSE2__)
    return (u32)_mm_movemask_ps((__m128)m);
#else
    return (u32)((m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8));
#endif
}
// Every lane's offset lies inside the snapshot's texture, which lies inside
// RAM, whatever the lane's coordinates were; the texture is none of the
// triangle's own pixels.
template <int BPP>
inline vi texels(const TexView &V, vu off, vu sh) {
    return vi{(s32)texel_at<BPP>(V, off[0], sh[0]), (s32)texel_at<BPP>(V, off[1], sh[1]),
              (s32)texel_at<BPP>(V, off[2], sh[2]), (s32)texel_at<BPP>(V, off[3], sh[3])};
}
// Texel columns c0 and c1 (the bilinear filter's left and right texels) of
// the texture rows at RAM offsets r.
template <int BPP>
inline void texel_pair(const TexView &V, u32, vu r, vu c0, vu c1, vu h0, vu h1, vi *a, vi *b) {
    *a = texels<BPP>(V, r + c0, h0);
    *b = texels<BPP>(V, r + c1, h1);
}

#include "ge/ge_walk.inc"

} // namespace sse

#if GE_WALK_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "ge/ge_walk8.inc"
} // namespace avx2
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl,avx512bw,avx512dq")
namespace avx512 {
#include "ge/ge_walk8.inc"
} // namespace avx512
#pragma GCC pop_options
#endif

s32 g_walk_lanes = 0; // 0: the widest the processor has

#if GE_WALK_AVX2
bool use_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && g_walk_lanes != 4;
}
bool use_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    return has && g_walk_lanes == 0;
}
#endif

} // namespace

void ge_set_walk_lanes(s32 lanes) { g_walk_lanes = lanes; }

u32 ge_raster_rows(const GeTriangleJob *job, s32 first, s32 last) {
    // The reference walk keeps what the specialised one leaves out: the GE
    // watch, direct texel fetches (no snapshot) and triangles that sample
    // their own pixels, whose fetches must follow every earlier write.
    const bool watched = job->watch_y >= first && job->watch_y <= last;
    if (job->generic || job->self_sample || watched || (job->textured && !job->tex))
        return ge_raster_rows_generic(job, first, last);
#if GE_WALK_AVX2
    if (use_avx512())
        return avx512::choose(job)(job, first, last);
    if (use_avx2())
        return avx2::choose(job)(job, first, last);
#endif
    return sse::choose(job)(job, first, last);
}
