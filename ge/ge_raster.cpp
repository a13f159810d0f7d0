// Graphics engine rasteriser: triangle set-up, the row walk, texture
// sampling with the texture snapshot, and the pixel blend.
#include "ge/ge_internal.h"
#include "common/log.h"

GeTexSnapshot g_ge_tex;

// Palette memo: the raw entries of the last converted palette.
static s32 g_memo_count = -1;
static s32 g_memo_argb = 0;
static u16 g_memo_raw[256];

// ---------------------------------------------------------------------------
// Colour decoding with settings resolved by the caller.
// ---------------------------------------------------------------------------
static inline u32 decode_argb(u16 t, s32 swap)
{
    if (t < 0x1000)
        return 0;
    u32 r = t & 0xF, g = (t >> 4) & 0xF, b = (t >> 8) & 0xF, a = (t >> 12) & 0xF;
    if (swap) {
        u32 tmp = r;
        r = b;
        b = tmp;
    }
    r = (r << 1) | (r >> 3);
    g = (g << 1) | (g >> 3);
    b = (b << 1) | (b >> 3);
    return r | (g << 5) | (b << 10) | ((a + 1) << 16);
}
static inline u32 decode16(u16 px, s32 argb, s32 swap)
{
    if (argb)
        return decode_argb(px, swap);
    return (px & 0x8000) ? 0u : (u32)px + 0x100000u;
}

// ---------------------------------------------------------------------------
// Blend.
// ---------------------------------------------------------------------------
static inline u32 blend(u32 c, u32 d, s32 per, u32 bc)
{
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

u32 ge_blend_pixel(u32 c, u32 d)
{
    const GeRenderSettings* s = ge_settings();
    return blend(c, d, (s->blend_mode & 3) == 2, s->blend_colour & 0xFFFFFF);
}

// ---------------------------------------------------------------------------
// Texel and palette fetches.
// ---------------------------------------------------------------------------
static inline u16 read_px(const u8* p)
{
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

static u32 palette_entry(GeState* ge, s32 i, s32 argb, s32 swap)
{
    s64 x = (s64)ge->pal_x + i;
    if (x > 1023 || x < 0)
        return 0;
    u16* p = ge_pixel_address(ge, (s32)x, ge->pal_y);
    if (!p)
        return 0;
    return decode16(read_px((const u8*)p), argb, swap);
}

u32 ge_fetch_palette_entry(GeState* ge, s32 i)
{
    return palette_entry(ge, i, (ge->tex_format >> 8) & 1, ge_env().swap4444);
}

static u32 texel_direct(GeState* ge, s32 s, s32 t, s32 swap)
{
    u32 W = 8u << (ge->tex_format & 7), H = 8u << ((ge->tex_format >> 3) & 7);
    u32 sp = (u32)s & (W - 1);
    s64 row = (s64)((u32)t & (H - 1)) + ge->tex_y;
    s32 argb = (ge->tex_format >> 8) & 1;
    u32 shift = ge->tex_bpp == 4 ? 2 : (ge->tex_bpp == 8 ? 1 : 0);
    // Texture positions restored from a save state may lie anywhere: a
    // position outside the surface has no pixel.
    s64 col = (s64)ge->tex_x + (sp >> shift);
    if (col < 0 || col > 1023 || row > INT32_MAX)
        return 0;
    u16* p = ge_pixel_address(ge, (s32)col, (s32)row);
    if (!p)
        return 0;
    if (shift == 2) {
        u32 idx = (read_px((const u8*)p) >> (4 * ((u32)s & 3))) & 0xF;
        return palette_entry(ge, (s32)idx, argb, swap);
    }
    if (shift == 1) {
        u32 idx = (read_px((const u8*)p) >> (8 * ((u32)s & 1))) & 0xFF;
        return palette_entry(ge, (s32)idx, argb, swap);
    }
    if (!p)
        return 0;
    return decode16(read_px((const u8*)p), argb, swap);
}

u32 ge_fetch_texel(GeState* ge, s32 s, s32 t) { return texel_direct(ge, s, t, ge_env().swap4444); }

static s32 g_snap_swap = 0;  // VFLASH_4444 as resolved at the last snapshot

// The tiled offset splits into a row part and a column part.
static inline u32 row_part(u32 y) { return (y >> 3) * 16384u + (y & 7u) * 64u; }
static inline u32 col_part(u32 x) { return (x >> 5) * 512u + (x & 31u) * 2u; }

// Texel column s of the texture row that starts at RAM offset `rowoff`.
__attribute__((always_inline)) static inline u32 texel_snap_row(const GeTexSnapshot* T, u32 rowoff, s32 s)
{
    u32 sp = (u32)s & T->smask;
    const u8* base = T->ram + rowoff;
    if (T->bpp == 4) {
        u16 px = read_px(base + col_part((u32)T->tex_x + (sp >> 2)));
        return T->palette[(px >> (4 * ((u32)s & 3))) & 0xF];
    }
    if (T->bpp == 8) {
        u16 px = read_px(base + col_part((u32)T->tex_x + (sp >> 1)));
        return T->palette[(px >> (8 * ((u32)s & 1))) & 0xFF];
    }
    return decode16(read_px(base + col_part((u32)T->tex_x + sp)), T->argb4444, g_snap_swap);
}

// RAM offset of texture row t. The surface base may lie below RAM with the
// texture's bands inside it: the sum wraps in 32 bits like guest addresses.
static inline u32 snap_row_off(const GeTexSnapshot* T, s32 t)
{
    return T->base_off + row_part(((u32)t & T->tmask) + (u32)T->tex_y);
}

static inline u32 texel_snap(const GeTexSnapshot* T, s32 s, s32 t) { return texel_snap_row(T, snap_row_off(T, t), s); }

u32 ge_texel(GeState* ge, s32 s, s32 t)
{
    if (g_ge_tex.valid)
        return texel_snap(&g_ge_tex, s, t);
    return texel_direct(ge, s, t, g_snap_swap);
}

void ge_texture_fetch_direct()
{
    g_ge_tex.valid = 0;
    g_snap_swap = ge_env().swap4444;
}

void ge_prepare_texture(GeState* ge)
{
    GeTexSnapshot* T = &g_ge_tex;
    T->valid = 0;
    g_snap_swap = ge_env().swap4444;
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
    if (T->bpp == 4 || T->bpp == 8) {
        s32 count = T->bpp == 4 ? 16 : 256;
        bool inside = ge->pal_x >= 0 && (s64)ge->pal_x + count <= 1024 && ge->pal_y >= ge->first_valid_row &&
                      ge_band_in_ram(ge, (u32)ge->pal_y >> 3);
        if (inside) {
            u16 raw[256];
            const u8* prow = ge->ram + ge_band_offset(ge, (u32)ge->pal_y >> 3) + row_part((u32)ge->pal_y & 7);
            for (s32 i = 0; i < count; ++i)
                raw[i] = read_px(prow + col_part((u32)(ge->pal_x + i)));
            if (!(g_memo_count == count && g_memo_argb == T->argb4444 &&
                  std::memcmp(raw, g_memo_raw, (size_t)count * 2) == 0)) {
                for (s32 i = 0; i < count; ++i)
                    T->palette[i] = decode16(raw[i], T->argb4444, g_snap_swap);
                g_memo_count = count;
                g_memo_argb = T->argb4444;
                std::memcpy(g_memo_raw, raw, (size_t)count * 2);
            }
        } else {
            for (s32 i = 0; i < count; ++i)
                T->palette[i] = palette_entry(ge, i, T->argb4444, g_snap_swap);
            g_memo_count = -1;
        }
    } else {
        g_memo_count = -1;
    }
    T->valid = 1;
}

// Drops the palette memo (the memo also depends on VFLASH_4444).
void ge_forget_palette_memo() { g_memo_count = -1; }

// ---------------------------------------------------------------------------
// Sampling.
// ---------------------------------------------------------------------------
__attribute__((always_inline)) static inline u32 fetch(GeState* ge, const GeTexSnapshot* T, s32 s, s32 t)
{
    if (T->valid)
        return texel_snap(T, s, t);
    return texel_direct(ge, s, t, g_snap_swap);
}

// floor() for floats without a library call: values of 2^23 and above are
// integers already (infinities and NaN pass through as floor leaves them).
static inline float fast_floor(float x)
{
    if (!(std::fabs(x) < 8388608.0f))
        return x;
    float t = (float)ge_f2i(x);
    return t > x ? t - 1.0f : t;
}

// floor(x) as a float and as an integer (the integer through the
// conversion rule) with one conversion.
static inline float floor_split(float x, s32* n)
{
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

static inline u32 bilerp(u32 T00, u32 T10, u32 T01, u32 T11, float fs, float ft)
{
    s32 S = ge_clamp_i(ge_f2i(fs * 256), 0, 256), U = ge_clamp_i(ge_f2i(ft * 256), 0, 256);
    u32 w00 = (u32)((256 - S) * (256 - U)), w10 = (u32)(S * (256 - U)), w01 = (u32)((256 - S) * U), w11 = (u32)(S * U);
#define GE_CH(sh)                                                                                              \
    (((((T00 >> (sh)) & 0x1F) * w00 + ((T10 >> (sh)) & 0x1F) * w10 + ((T01 >> (sh)) & 0x1F) * w01 +            \
       ((T11 >> (sh)) & 0x1F) * w11 + 0x8000) >> 16) & 0x1F) << (sh)
    return GE_CH(0) | GE_CH(5) | GE_CH(10) | GE_CH(16);
#undef GE_CH
}

__attribute__((always_inline)) static inline u32 sample(GeState* ge, const GeTexSnapshot* T, float s, float t, s32 filter)
{
    if (!filter)
        return fetch(ge, T, ge_f2i(s), ge_f2i(t));
    float sp = s - 0.5f, tp = t - 0.5f;
    s32 N, P;
    float fls = floor_split(sp, &N), flt = floor_split(tp, &P);
    float fs = sp - fls, ft = tp - flt;
    if (fs < 1.0f / 256 && ft < 1.0f / 256)
        return fetch(ge, T, N, P);
    s32 N1 = (s32)((u32)N + 1u), P1 = (s32)((u32)P + 1u);
    u32 T00, T10, T01, T11;
    if (T->valid) {
        u32 r0 = snap_row_off(T, P), r1 = snap_row_off(T, P1);
        T00 = texel_snap_row(T, r0, N);
        T10 = texel_snap_row(T, r0, N1);
        T01 = texel_snap_row(T, r1, N);
        T11 = texel_snap_row(T, r1, N1);
    } else {
        T00 = fetch(ge, T, N, P);
        T10 = fetch(ge, T, N1, P);
        T01 = fetch(ge, T, N, P1);
        T11 = fetch(ge, T, N1, P1);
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
GeSetupObserver g_ge_setup_observer = nullptr;

void ge_setup_triangle(GeState* ge, const GeVertex* p0, const GeVertex* p1, const GeVertex* p2)
{
    if (g_ge_setup_observer)
        g_ge_setup_observer(p0, p1, p2);
    if (!p0->in_front || !p1->in_front || !p2->in_front || ge->no_3d)
        return;
    const GeEnv& env = ge_env();
    const GeRenderSettings* st = ge_settings();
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
        return;  // empty box: nothing to set up
    g_ge_list_work += (u64)(ye - ys + 1) * (u64)(xe - xs + 1);

    GeTriangleJob* J = &g_job;
    J->ge = ge;
    J->p[0] = *p0;
    J->p[1] = *p1;
    J->p[2] = *p2;
    J->xs = (s32)xs;
    J->xe = (s32)xe;
    J->tw = 8 << (ge->tex_format & 7);
    J->th = 8 << ((ge->tex_format >> 3) & 7);
    const GeVertex* P[3] = {p0, p1, p2};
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

    u32 pixels = ge_raster_rows(J, (s32)ys, (s32)ye);
    ge->stat_pixels += pixels;
    if (pixels) {
        // Report the bands the rows lie in (a superset of what was written).
        u32 b0 = (u32)ys >> 3, b1 = (u32)ye >> 3;
        u64 start = (u64)ge_band_offset(ge, b0);
        ge_note_write64(start, start + (u64)(b1 - b0 + 1) * 16384u, ge->ram_size);
    }
}

// ---------------------------------------------------------------------------
// Row walk.
// ---------------------------------------------------------------------------
u32 ge_raster_rows(const GeTriangleJob* job, s32 first, s32 last)
{
    // Local copies: the pixel, depth and alpha stores below cannot touch
    // them, so the compiler keeps their fields in registers.
    const GeTriangleJob jl = *job;
    const GeTriangleJob* J = &jl;
    GeTexSnapshot tl;
    if (jl.textured && g_ge_tex.valid)
        tl = g_ge_tex;
    else
        tl.valid = 0;
    const GeTexSnapshot* T = &tl;
    GeState* ge = J->ge;
    float* depth = ge_depth_buffer();
    u8* alpha = ge_alpha_buffer();
    const float sx0 = J->p[0].sx, sy0 = J->p[0].sy, sx1 = J->p[1].sx, sy1 = J->p[1].sy, sx2 = J->p[2].sx,
                sy2 = J->p[2].sy;
    const float r = J->r, e0 = J->e0, e1 = J->e1, e2 = -e0 - e1;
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
        const float yc = (float)y + 0.5f;
        const float G = ((yc - sy1) * (sx2 - sx1) + (sy2 - sy1) * sx1) * r;
        const float H = ((yc - sy2) * (sx0 - sx2) + (sy0 - sy2) * sx2) * r;
        const float k2 = 1.0f - G - H;
        float lo = (float)J->xs, hi = (float)J->xe + 1.0f;
        bool empty = false;
        const float es[3] = {e0, e1, e2}, ks[3] = {G, H, k2};
        for (int i = 0; i < 3; ++i) {
            float e = es[i], k = ks[i];
            if (e > 0)
                lo = fmax_nan(lo, -k / e);
            else if (e < 0)
                hi = fmin_nan(hi, -k / e);
            else if (e == 0 && k < -0.0001f)
                empty = true;
        }
        if (empty)
            continue;
        // Keep the bounds inside the box before converting them; outside it
        // they select no column either way.
        lo = fmin_nan(lo, (float)J->xe + 3.0f);
        hi = fmax_nan(hi, (float)J->xs - 3.0f);
        s32 cx0 = std::max(J->xs, ge_f2i(fast_floor(lo - 0.5f)) - 1);
        s32 cx1 = std::min(J->xe, ge_f2i(std::ceil(hi - 0.5f)) + 1);
        if (cx0 > cx1)
            continue;
        u8* rowp = nullptr;
        if (cx0 >= 0 && cx1 <= 1023 && y >= ge->first_valid_row && ge_band_in_ram(ge, (u32)y >> 3))
            rowp = ge->ram + ge_band_offset(ge, (u32)y >> 3) + (u32)(y & 7) * 64u;
        const bool watch_row = y == J->watch_y;
        float* drow = depth + (size_t)y * 1024;
        u8* arow = alpha + (size_t)y * 1024;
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
                const char* test = "off";
                if (J->depth_test)
                    test = (z > drow[x] || (J->zless && z >= drow[x])) ? "fails" : "passes";
                log_out("[GEW] (%d,%d) z %.4f vs %.4f, test %s, by the record at %08X\n", x, y, (double)z,
                        (double)drow[x], test, g_ge_trace.rec_addr);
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
                col = sample(ge, T, s, t, J->filter);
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
                    m = g < 0 ? 0.0f : (g < 1.0f ? g : 1.0f);  // not a number: 1, as fmin gives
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
            u16* pp;
            if (rowp)
                pp = (u16*)(rowp + (u32)(x >> 5) * 512u + (u32)(x & 31) * 2u);
            else if (!(pp = ge_pixel_address(ge, x, y)))
                continue;
            u32 a = (col >> 16) & 0x1F;
            u16 px;
            if ((a >= 1 && a <= 15) || J->blend_always)
                px = (u16)blend(col, read_px((const u8*)pp), J->blend_per, J->blend_colour);
            else
                px = (u16)col;
            std::memcpy(pp, &px, 2);
            if (J->depth_write)
                drow[x] = z;
            ++count;
            if (watched)
                log_out("[GEW] (%d,%d) = %04X by %s at %08X\n", x, y, px, g_ge_trace.rec_kind, g_ge_trace.rec_addr);
            arow[x] = J->argb_alpha ? (u8)a : 0;
        }
    }
    return count;
}

// Worker threads are not started: every triangle is drawn on the emulation
// thread, so there is nothing to stop.
void ge_stop_workers() {}
