// Graphics engine: process-wide settings and buffers, environment settings,
// number formats, surface addressing and the record of RAM written.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "common/env.h"
#include "common/log.h"
#include "ge/ge_internal.h"

// ---------------------------------------------------------------------------
// Process-wide settings and buffers.
// ---------------------------------------------------------------------------
static GeRenderSettings initial_settings() {
    GeRenderSettings s{};
    s.blend_mode = 0;
    s.blend_colour = 0xFFFFFF;
    s.cull_flags = 0x6760;
    s.render_flags = 0x17;
    s.fog_colour = 0;
    s.fog_start = 0;
    s.fog_end = 0;
    s.depth_mode = 1;
    s.zalias_mode = 0;
    s.zalias_ox = -1;
    return s;
}

// g_settings starts from initial_settings(), and ge_reset_process_state copies the same function's
// result back, so a reset returns to exactly the starting values.
static GeRenderSettings g_settings = initial_settings();
// Depth and alpha hold one entry per cell of the GE_DEPTH_W by GE_DEPTH_H grid and are never
// resized, so the raw pointers the accessors below return stay valid for the whole process.
static std::vector<float> g_depth(GE_DEPTH_W *GE_DEPTH_H, 0.0f);
static std::vector<u8> g_alpha(GE_DEPTH_W *GE_DEPTH_H, 0);
bool g_ge_depth_ready = false;

GeRenderSettings *ge_settings() { return &g_settings; }
float *ge_depth_buffer() { return g_depth.data(); }
u8 *ge_alpha_buffer() { return g_alpha.data(); }

// Depth is cleared lazily: the first call after a reset fills every entry with the very large
// value 1e30f, and later calls return at once until ge_reset_process_state drops the flag again.
void ge_depth_ensure_ready() {
    if (g_ge_depth_ready)
        return;
    std::fill(g_depth.begin(), g_depth.end(), 1e30f);
    g_ge_depth_ready = true;
}

// RAM written during the current top-level list (ge_note_write).
static u32 g_wr_lo = UINT32_MAX, g_wr_hi = 0; // [lo, hi) in RAM offsets

// Resets in this order: the written range, the settings, alpha to 0, depth to 0 with the ready
// flag dropped so the next ge_depth_ensure_ready refills it, the texture, the palette memo, and
// the trace registers with their record kind set back to "triangle".
void ge_reset_process_state() {
    ge_forget_written();
    g_settings = initial_settings();
    std::fill(g_alpha.begin(), g_alpha.end(), 0);
    std::fill(g_depth.begin(), g_depth.end(), 0.0f);
    g_ge_depth_ready = false;
    g_ge_tex.valid = 0;
    ge_forget_palette_memo();
    g_ge_trace = GeTraceRegs{};
    g_ge_trace.rec_kind = "triangle";
    g_ge_list_starts = 0;
}

// ---------------------------------------------------------------------------
// Environment.
// ---------------------------------------------------------------------------
static GeEnv g_env;
// Together with g_env_epoch, this lets ge_env parse the start-up variables again whenever
// env_cache_epoch changes, rather than only once.
static bool g_env_loaded = false;
static u32 g_env_epoch = 0;

// Decimal value of a variable, clamped to the 32-bit range; dflt when unset.
static s32 parse_dec(const char *v, s32 dflt) {
    // Example: "12abc" gives 12, "abc" gives 0 because strtoll converts nothing, and "99999999999"
    // clamps to INT_MAX.
    if (!v)
        return dflt;
    errno = 0;
    long long x = std::strtoll(v, nullptr, 10);
    if (x > INT_MAX)
        x = INT_MAX;
    if (x < INT_MIN)
        x = INT_MIN;
    return (s32)x;
}
static s32 env_dec(const char *name, s32 dflt) { return parse_dec(env_get_once(name), dflt); }
// Only whether env_get_once returns a value counts, so VFLASH_NOLIGHT=0 still sets nolight to 1.
static s32 env_set(const char *name) { return env_get_once(name) != nullptr; }

// "%d,%d" without the undefined behaviour of out-of-range scanf conversions.
static bool parse_pair(const char *v, s32 *a, s32 *b) {
    char *end = nullptr;
    long long x = std::strtoll(v, &end, 10);
    if (end == v || *end != ',')
        return false;
    const char *q = end + 1;
    long long y = std::strtoll(q, &end, 10);
    if (end == q)
        return false;
    auto clamp = [](long long t) { return (s32)(t > INT_MAX ? INT_MAX : (t < INT_MIN ? INT_MIN : t)); };
    *a = clamp(x);
    *b = clamp(y);
    return true;
}

static void load_once() {
    g_env.half = env_dec("VFLASH_HALF", 0);
    g_env.swap4444 = env_dec("VFLASH_4444", 0);
    g_env.ztest14 = env_dec("VFLASH_ZTEST14", 1);
    g_env.nolight = env_set("VFLASH_NOLIGHT");
    g_env.clip = env_dec("VFLASH_CLIP", 1);
    g_env.cliplog = env_set("VFLASH_CLIPLOG");
    g_env.cull = (u32)env_dec("VFLASH_CULL", 2);
    g_env.cull11 = env_dec("VFLASH_CULL11", 1);
    g_env.zless = env_dec("VFLASH_ZLESS", 0);
    g_env.filter = env_dec("VFLASH_FILTER", 1);
    // Both stay -1 unless VFLASH_GEWATCH parses as a pair such as "120,80"; a malformed value
    // leaves them at -1.
    g_env.watch_x = -1;
    g_env.watch_y = -1;
    if (const char *w = env_get_once("VFLASH_GEWATCH")) {
        s32 x, y;
        if (parse_pair(w, &x, &y)) {
            g_env.watch_x = x;
            g_env.watch_y = y;
        }
    }
    g_env.sprd = env_dec("VFLASH_SPRD", 1);
    g_env.sprstrict = env_dec("VFLASH_SPRSTRICT", 1);
    g_env.dsta = env_dec("VFLASH_DSTA", 1);
    g_env.zalias = env_dec("VFLASH_ZALIAS", 1);
    g_env.d2 = env_dec("VFLASH_D2", 1);
    g_env.threads = env_dec("VFLASH_GETHREADS", 0);
}

// Unlike load_once, this uses env_is_set and env_get and reads the variables again on every call.
void ge_env_reload_per_list() {
    g_env.lcdlog = env_is_set("VFLASH_LCDLOG");
    g_env.gelog = env_is_set("VFLASH_GELOG");
    g_env.surflog = env_is_set("VFLASH_SURFLOG");
    g_env.nodepth = env_is_set("VFLASH_NODEPTH");
    g_env.no3d = env_is_set("VFLASH_NO3D");
    g_env.trace_set = 0;
    // "5" gives n=5 and m=7, while "5-9" gives m=9. A dash with no digits after it keeps m=n+2,
    // and an n within 2 of ULLONG_MAX saturates m instead of wrapping.
    if (const char *t = env_get("VFLASH_GETRACE")) {
        char *end = nullptr;
        unsigned long long n = std::strtoull(t, &end, 10);
        unsigned long long m = n > ULLONG_MAX - 2 ? ULLONG_MAX : n + 2;
        if (end && *end == '-') {
            const char *q = end + 1;
            char *e2 = nullptr;
            unsigned long long mm = std::strtoull(q, &e2, 10);
            if (e2 != q)
                m = mm;
        }
        g_env.trace_set = 1;
        g_env.trace_n = n;
        g_env.trace_m = m;
    }
}

const GeEnv &ge_env() {
    if (!g_env_loaded || g_env_epoch != env_cache_epoch()) {
        g_env_epoch = env_cache_epoch();
        load_once();
        g_env_loaded = true;
    }
    return g_env;
}

// ---------------------------------------------------------------------------
// Number formats.
// ---------------------------------------------------------------------------
// GeFloat16 to single precision by building the float's bits: the exponent
// range 2^-31 .. 2^32 lies well inside the float's normal range.
static inline float gf16_to_float(u16 v) { return ge_gf16f(v); }

double ge_float16_to_double(u16 bits) { return (double)gf16_to_float(bits); }

// Packs the sign into bit 15, a 6-bit exponent with bias 31 into bits 9-14 and a 9-bit mantissa.
// For example, 1.0 gives f=0.5, k=1, m=0, e=31, so 0x3E00, and 3.0 gives f=0.75, k=2, m=256, e=32,
// so 0x4100.
u16 ge_float16_from_double(double x) {
    u16 sign;
    if (x < 0)
        sign = 0x8000;
    else if (x > 0)
        sign = 0;
    else
        return 0; // zero or NaN
    double ax = std::fabs(x);
    if (std::isinf(ax))
        return sign | 0x7FFF;
    int k = 0;
    double f = std::frexp(ax, &k); // 0.5 <= f < 1, exact
    // (2f - 1) * 512 is exact; std::round rounds halves away from zero.
    int m = (int)std::round((2.0 * f - 1.0) * 512.0);
    int e;
    // Rounding can carry the mantissa to 512, and that carry moves into the exponent.
    if (m == 512) {
        m = 0;
        e = k + 31;
    } else {
        e = k + 30;
    }
    // Underflow flushes to a signed zero, and overflow saturates to the same pattern as infinity.
    if (e < 0)
        return sign;
    if (e >= 64)
        return sign | 0x7FFF;
    return (u16)(sign | (u16)(e << 9) | (u16)m);
}

// Decodes an IEEE half. E=0 takes the subnormal path, and E=31 (infinity or NaN) becomes 65504
// with its sign. For example, 0x3C00 has E=15 and F=0, so it gives 1.0.
float ge_half_to_float(u16 v) {
    u32 E = (v >> 10) & 0x1F;
    u32 F = v & 0x3FF;
    float mag;
    if (E == 0)
        mag = (float)F / 1024.0f * 0x1p-14f;
    else if (E == 31)
        mag = 65504.0f;
    else
        mag = std::ldexp(1.0f + (float)F / 1024.0f, (int)E - 15);
    return (v & 0x8000) ? -mag : mag;
}

float ge_float16_to_float(u16 bits) {
    if (ge_env().half)
        return ge_half_to_float(bits);
    return gf16_to_float(bits);
}

float ge_matrix_value(u16 bits) {
    if (ge_env().half)
        return (float)(s16)bits / 4096.0f;
    return gf16_to_float(bits);
}

// A zero alpha nibble (any value below 0x1000) decodes to 0. Each colour nibble widens to 5 bits
// (0xF to 0x1F, 0x8 to 0x11), and alpha+1 is placed from bit 16. For example, 0xF00F gives
// 0x10001F.
u32 ge_decode_argb4444(u16 t) {
    if (t < 0x1000)
        return 0;
    u32 r = t & 0xF, g = (t >> 4) & 0xF, b = (t >> 8) & 0xF, a = (t >> 12) & 0xF;
    if (ge_env().swap4444) {
        u32 tmp = r;
        r = b;
        b = tmp;
    }
    auto w = [](u32 c) { return (c << 1) | (c >> 3); };
    return w(r) | (w(g) << 5) | (w(b) << 10) | ((a + 1) << 16);
}

// ---------------------------------------------------------------------------
// Surface addressing.
// ---------------------------------------------------------------------------
u16 *ge_pixel_address(GeState *ge, s32 x, s32 y) { return ge_surface_pixel(ge_surface_of(ge), x, y); }

// ---------------------------------------------------------------------------
// RAM written during the current top-level list.
// ---------------------------------------------------------------------------
void ge_note_write(u32 off, u32 len) {
    // The range only grows. Writes (0x100, 16) and (0x40, 8) leave [0x40, 0x110).
    if (off < g_wr_lo)
        g_wr_lo = off;
    if (off + len > g_wr_hi)
        g_wr_hi = off + len;
}

// Notes the part of [start, end) (64-bit RAM offsets, possibly past 2^32
// when a guest address wrapped) that lies inside RAM.
void ge_note_write64(u64 start, u64 end, u32 ram_size) {
    // With a 16 MB RAM, start 0xFFFFFFF0 and end 0x100000010 note nothing in pass 0 because start
    // lies past RAM. Pass 1 then notes the wrapped part [0, 0x10).
    for (int pass = 0; pass < 2; ++pass) {
        u64 a = start, b = end;
        if (pass == 1) {
            if (end <= (1ull << 32))
                break;
            a = start > (1ull << 32) ? start - (1ull << 32) : 0;
            b = end - (1ull << 32);
        }
        if (b > ram_size)
            b = ram_size;
        if (a < b)
            ge_note_write((u32)a, (u32)(b - a));
    }
}

void ge_forget_written() {
    g_wr_lo = UINT32_MAX;
    g_wr_hi = 0;
}

// The UINT32_MAX/0 pair left by ge_forget_written makes lo<hi false, so an untouched list yields
// {0, 0}. Otherwise the range comes back as a guest address and length, and either way it is
// cleared.
GeWritten ge_take_written() {
    GeWritten w{0, 0};
    if (g_wr_lo < g_wr_hi)
        w = GeWritten{GE_RAM_BASE + g_wr_lo, g_wr_hi - g_wr_lo};
    ge_forget_written();
    return w;
}
