// Engine-internal declarations shared by the graphics engine's files.
#pragma once
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include "ge/ge.h"

// ---------------------------------------------------------------------------
// Environment settings. All of them are resolved on the emulation thread
// (at the first list start, or at every list start for the per-list ones)
// before anything is drawn; the row walk only reads this record.
// ---------------------------------------------------------------------------
struct GeEnv {
    // once per process
    s32 half;             // VFLASH_HALF
    s32 swap4444;         // VFLASH_4444
    s32 ztest14;          // VFLASH_ZTEST14
    s32 nolight;          // VFLASH_NOLIGHT
    s32 clip;             // VFLASH_CLIP
    s32 cliplog;          // VFLASH_CLIPLOG
    u32 cull;             // VFLASH_CULL
    s32 cull11;           // VFLASH_CULL11
    s32 zless;            // VFLASH_ZLESS
    s32 filter;           // VFLASH_FILTER
    s32 watch_x, watch_y; // VFLASH_GEWATCH, -1 = none
    s32 sprd;             // VFLASH_SPRD
    s32 sprstrict;        // VFLASH_SPRSTRICT
    s32 dsta;             // VFLASH_DSTA
    s32 zalias;           // VFLASH_ZALIAS
    s32 d2;               // VFLASH_D2
    s32 threads;          // VFLASH_GETHREADS, worker threads (0 = none)
    // per list start
    s32 lcdlog, gelog, surflog, nodepth, no3d;
    s32 trace_set;
    u64 trace_n, trace_m;
};

// Process-wide environment record. ge_env() loads the once-per-process
// values on first use (emulation thread only).
const GeEnv &ge_env();
// Re-reads the variables that the list start reads at every list. The
// once-per-process ones are read again after env_reset_cache().
void ge_env_reload_per_list();

// ---------------------------------------------------------------------------
// Number decoding with the VFLASH_HALF choice resolved by the caller.
// ---------------------------------------------------------------------------
static inline float ge_gf16f(u16 v) {
    if ((v & 0x7FFF) == 0)
        return 0.0f;
    u32 bits = ((u32)(v & 0x8000) << 16) | ((((u32)v >> 9 & 0x3F) + 96u) << 23) | ((u32)(v & 0x1FF) << 14);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
static inline float ge_vec_value(u16 v, s32 half) { return half ? ge_half_to_float(v) : ge_gf16f(v); }
static inline float ge_mat_value(u16 v, s32 half) { return half ? (float)(s16)v / 4096.0f : ge_gf16f(v); }

// ---------------------------------------------------------------------------
// Guest RAM access.
// ---------------------------------------------------------------------------
static inline u32 ge_read32(const GeState *ge, u32 addr) {
    u32 off = addr - GE_RAM_BASE;
    if (ge->ram == nullptr || ge->ram_size < 4 || off >= ge->ram_size - 3)
        return 0;
    u32 v;
    std::memcpy(&v, ge->ram + off, 4);
    return v;
}

// The extent of RAM offsets written during the current top-level list:
// forgotten when a list starts, taken when it ends.
void ge_note_write(u32 ram_off, u32 len);
void ge_note_write64(u64 start, u64 end, u32 ram_size);
void ge_forget_written();
GeWritten ge_take_written();

static inline bool ge_write32(GeState *ge, u32 addr, u32 v) {
    u32 off = addr - GE_RAM_BASE;
    if (ge->ram == nullptr || ge->ram_size < 4 || off >= ge->ram_size - 3)
        return false;
    std::memcpy(ge->ram + off, &v, 4);
    ge_note_write(off, 4);
    return true;
}

// The part of GeState that places the surface in RAM. The row walk reads
// its own copy in the job, so that worker threads never look at GeState.
struct GeSurface {
    u8 *ram;
    u32 ram_size;
    u32 surface_base;
    s32 first_valid_row;
};
static inline GeSurface ge_surface_of(const GeState *ge) {
    return GeSurface{ge->ram, ge->ram_size, ge->surface_base, ge->first_valid_row};
}
// Guest RAM offset of band b (8 rows) of the surface, 32-bit wrap as for
// every guest address.
static inline u32 ge_band_offset(const GeSurface &s, u32 band) { return s.surface_base + band * 16384u - GE_RAM_BASE; }
// True when the whole band lies inside RAM (start and end in 64 bits).
static inline bool ge_band_in_ram(const GeSurface &s, u32 band) {
    return s.ram != nullptr && (u64)ge_band_offset(s, band) + 16384u <= (u64)s.ram_size;
}
static inline u32 ge_band_offset(const GeState *ge, u32 band) { return ge_band_offset(ge_surface_of(ge), band); }
static inline bool ge_band_in_ram(const GeState *ge, u32 band) { return ge_band_in_ram(ge_surface_of(ge), band); }
// Address of pixel (x, y), or null (the rule of ge_pixel_address).
static inline u16 *ge_surface_pixel(const GeSurface &s, s32 x, s32 y) {
    if ((u32)x >= 1024u || y < s.first_valid_row || y < 0 || s.ram == nullptr)
        return nullptr;
    u32 off = s.surface_base + ge_tiled_offset((u32)x, (u32)y) - GE_RAM_BASE;
    if (s.ram_size < 2 || off >= s.ram_size - 1)
        return nullptr;
    return (u16 *)(s.ram + off);
}

// ---------------------------------------------------------------------------
// Float to integer: truncation toward zero; out of the 32-bit range or NaN
// gives -2^31. Every conversion that guest values can drive uses it.
// ---------------------------------------------------------------------------
static inline s32 ge_f2i(float f) {
    if (f >= -2147483648.0f && f < 2147483648.0f)
        return (s32)f;
    return INT32_MIN;
}
static inline s32 ge_clamp_i(s32 v, s32 lo, s32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---------------------------------------------------------------------------
// Texture snapshot and rasteriser job.
// ---------------------------------------------------------------------------
struct GeTexSnapshot {
    s32 valid;
    s32 bpp;
    u32 smask, tmask;
    s32 tex_x, tex_y;
    s32 argb4444;
    s32 swap;     // VFLASH_4444 as resolved when the snapshot was taken
    u32 base_off; // surface base as a RAM offset
    const u8 *ram;
    u32 ram_size;
    u32 palette[256];
};
extern GeTexSnapshot g_ge_tex;

// Everything a direct texel fetch reads (the texture is not wholly inside
// the surface, so there is no snapshot), resolved when the triangle is set up.
struct GeTexSource {
    GeSurface surf;
    s32 tex_x, tex_y, tex_bpp;
    u32 tex_format;
    s32 pal_x, pal_y;
    s32 swap;
};
GeTexSource ge_tex_source(const GeState *ge, s32 swap);

// A 16-bit pixel or texel at p (any alignment).
static inline u16 ge_read_px(const u8 *p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
// The tiled offset splits into a row part and a column part.
static inline u32 ge_row_part(u32 y) { return (y >> 3) * 16384u + (y & 7u) * 64u; }
static inline u32 ge_col_part(u32 x) { return (x >> 5) * 512u + (x & 31u) * 2u; }

// Colour decoding with the settings resolved by the caller (`swap`:
// VFLASH_4444).
static inline u32 ge_decode_argb(u16 t, s32 swap) {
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
static inline u32 ge_decode16(u16 px, s32 argb, s32 swap) {
    if (argb)
        return ge_decode_argb(px, swap);
    return (px & 0x8000) ? 0u : (u32)px + 0x100000u;
}

// Texel column s of the snapshot's texture row that starts at RAM offset
// `rowoff`.
__attribute__((always_inline)) static inline u32 ge_texel_snap_row(const GeTexSnapshot *T, u32 rowoff, s32 s) {
    u32 sp = (u32)s & T->smask;
    const u8 *base = T->ram + rowoff;
    if (T->bpp == 4) {
        u16 px = ge_read_px(base + ge_col_part((u32)T->tex_x + (sp >> 2)));
        return T->palette[(px >> (4 * ((u32)s & 3))) & 0xF];
    }
    if (T->bpp == 8) {
        u16 px = ge_read_px(base + ge_col_part((u32)T->tex_x + (sp >> 1)));
        return T->palette[(px >> (8 * ((u32)s & 1))) & 0xFF];
    }
    return ge_decode16(ge_read_px(base + ge_col_part((u32)T->tex_x + sp)), T->argb4444, T->swap);
}
// RAM offset of texture row t. The surface base may lie below RAM with the
// texture's bands inside it: the sum wraps in 32 bits like guest addresses.
static inline u32 ge_snap_row_off(const GeTexSnapshot *T, s32 t) {
    return T->base_off + ge_row_part(((u32)t & T->tmask) + (u32)T->tex_y);
}
static inline u32 ge_texel_snap(const GeTexSnapshot *T, s32 s, s32 t) {
    return ge_texel_snap_row(T, ge_snap_row_off(T, t), s);
}

// Fetch texel (s, t) through the snapshot when valid, else directly.
u32 ge_texel_direct(GeState *ge, s32 s, s32 t);
static inline u32 ge_texel(GeState *ge, s32 s, s32 t) {
    if (g_ge_tex.valid)
        return ge_texel_snap(&g_ge_tex, s, t);
    return ge_texel_direct(ge, s, t);
}
// Marks the snapshot invalid (texels fetched directly) and resolves the
// settings the direct fetch uses.
void ge_texture_fetch_direct();

struct GeTriangleJob {
    GeState *ge;
    GeVertex p[3];
    s32 xs, xe;
    s32 tw, th;
    s32 lit, fog, depth_test, flat, plain;
    float w[3];
    float uw[3];
    float vw[3];
    float lw[9];
    float r, e0, e1;
    float z0;
    // Resolved per triangle on the emulation thread: the row walk (on any
    // thread) reads only the job, the snapshot it names, the buffers and
    // guest RAM.
    s32 textured;
    s32 depth_write;
    s32 zless;
    s32 filter;
    s32 argb_alpha;   // write texel alpha to the alpha buffer
    s32 blend_per;    // blend-mode bits 0-1 == 2
    s32 blend_always; // per and blend colour != 0xFFFFFF
    u32 blend_colour;
    float fogc[3]; // fog colour channels on the 0..31 scale
    float fog_start, fog_end;
    s32 watch_x, watch_y;
    u32 rec_addr; // drawing record, for the GE watch lines
    const char *rec_kind;
    GeSurface surf;
    const GeTexSnapshot *tex; // valid snapshot, or null: fetch through texsrc
    GeTexSource texsrc;
    float *depth;
    u8 *alpha;
    s32 self_sample; // texels or palette may come from the triangle's own pixels
    s32 generic;     // walk every row with the reference walk
};

// The reference row walk: every decision taken again at every pixel. The
// specialised walk (ge_raster_rows) must give the same bits.
u32 ge_raster_rows_generic(const GeTriangleJob *job, s32 first, s32 last);
// Tests and benchmarks: draw triangles with the reference walk; lanes of
// the specialised walk (4: the SSE2 walk, 8: the AVX2 walk without AVX-512's
// registers, 0: the widest the processor has).
void ge_set_generic_walk(bool on);
void ge_set_walk_lanes(s32 lanes);

// Worker threads. ge_share_rows draws rows first..last of the job with the
// pool's help when there is a pool (started on first use, VFLASH_GETHREADS)
// and returns the pixels written; false when the pool has no workers and
// the caller must draw the rows itself.
bool ge_share_rows(const GeTriangleJob *job, s32 first, s32 last, u32 *pixels);
// Claims and draws bands of 8 rows of job `seq` until none is left.
void ge_claim_rows(u32 seq);
// Body of a worker thread; returns 0 when told to stop.
int ge_worker_main();
// Workers running now (tests): -1 before the pool started.
s32 ge_worker_count();
// Tests: thread creations allowed before creation fails (-1: no limit),
// to see the pool cope with a thread that could not be created.
void ge_set_spawn_limit(s32 n);
// Triangles handed to the pool so far (tests).
u64 ge_shared_jobs();

// Current drawing record (for the GE watch) and list-trace registers.
struct GeTraceRegs {
    u32 list_start;
    u32 prev_word, prev_addr;
    u32 rec_addr;
    const char *rec_kind;
    u32 surf[3];
};
extern GeTraceRegs g_ge_trace;

// Model-call trace statistics.
struct GeModelStats {
    s32 tris, behind, crossing;
    float minx, miny, maxx, maxy, minz, maxz;
};
extern GeModelStats g_ge_model;

// Commands of ge_sprite.cpp: each returns the next pc.
u32 ge_cmd_sprite(GeState *ge, u32 pc, u32 w);
u32 ge_cmd_fill(GeState *ge, u32 pc, u32 w);
u32 ge_cmd_upload_rect(GeState *ge, u32 pc, u32 w);
u32 ge_cmd_upload(GeState *ge, u32 pc, u32 w);
u32 ge_cmd_readback(GeState *ge, u32 pc, u32 w);
u32 ge_cmd_blit(GeState *ge, u32 pc, u32 w);

// Writes the pixel at p (inside RAM) and notes the write.
static inline void ge_store_pixel(GeState *ge, u16 *p, u16 v) {
    std::memcpy(p, &v, 2);
    ge_note_write((u32)((u8 *)p - ge->ram), 2);
}

extern bool g_ge_depth_ready;
extern u32 g_ge_list_starts;
// Work of the running top-level list, in units of about a nanosecond of
// host time: every command, vertex and triangle set-up, every row and column
// a triangle's walk visits, every pixel, depth entry and word a sprite, fill,
// upload, readback or blit touches, each at the weight below; bench_ge's
// work table measures the host time per unit of each kind of drawing.
//
// The done time pays for the pixels the engine draws (10 ns each, and lists
// started while it is busy wait for it), so however a guest starts its lists
// it gets about 1.67 M pixels drawn in a 16.7 ms frame. The work of drawing
// them is therefore not charged again: each pixel a triangle's walk or a
// sprite draws pays for up to GE_WORK_PAID_PER_PIXEL units of that walk or
// sprite. The rest is overhead (g_ge_list_overhead): commands, calls,
// registers, vertices, set-ups, fills, uploads, readbacks and blits (none of
// which adds to the pixel count), walks and sprites that draw nothing, and
// what a walk or sprite does beyond what its pixels pay for (rows of
// slivers, hidden or transparent pixels). Overhead is what the bounds below
// hold back; both counts restart at every list start.
extern u64 g_ge_list_work;
extern u64 g_ge_list_overhead;
constexpr u64 GE_WORK_COMMAND = 4;        // a command decoded
constexpr u64 GE_WORK_CALL = 8;           // a sub-list or model call entered
constexpr u64 GE_WORK_REGISTER = 1;       // a register written by a register block
constexpr u64 GE_WORK_VERTEX = 40;        // a vertex fetched, transformed and lit
constexpr u64 GE_WORK_VERTEX_STORE = 100; // a vertex transformed and stored
constexpr u64 GE_WORK_TRIANGLE = 40;      // a triangle reaching the set-up, drawn or not
constexpr u64 GE_WORK_ROW = 24;           // a row of a triangle's box: its span found
constexpr u64 GE_WORK_SPRITE = 150;       // a sprite command's set-up
constexpr u64 GE_WORK_FILL = 20;          // a fill command's set-up
constexpr u64 GE_WORK_FILL_ROW = 2;       // a row of a fill, plus a unit per 2 entries
constexpr u64 GE_WORK_BLIT_PIXEL = 9;     // a pixel blitted (read, then written)
constexpr u64 GE_WORK_UPLOAD_PIXEL = 6;   // a pixel uploaded
constexpr u64 GE_WORK_READBACK_WORD = 10; // a word of two pixels read back
// How a triangle's rows are walked: the specialised walk tests coverage and
// depth for several columns at once and pays for texels and shading only
// where it draws; the reference walk (GE watch, triangles that sample their
// own pixels) takes each column alone, and fetches every texel through the
// surface rule when the texture is not wholly inside the surface.
enum GeWalkKind { GE_WALK_SPECIALISED = 1, GE_WALK_REFERENCE = 3, GE_WALK_DIRECT_TEXELS = 10 };
// A triangle's walk: `columns` visited over `rows`, `pixels` of them drawn.
// `shaded`: lit or fogged. Each row also pays for a vector's worth of
// pixels: the specialised walk computes whole groups of lanes.
static inline u64 ge_work_walk(u64 rows, u64 columns, u64 pixels, bool textured, bool filter, bool shaded,
                               GeWalkKind kind) {
    const u64 per_pixel = (textured ? (filter ? 9 : 4) : 0) + (shaded ? 2 : 0);
    return rows * (GE_WORK_ROW + 8 * (1 + per_pixel)) + (u64)kind * (columns + pixels * per_pixel);
}
// Where ordinary drawing ends and plainly hostile work begins. Figures from
// `bench_ge budget` (RelWithDebInfo, one thread's processor time, the least
// disturbed of several runs on a machine shared with other builds) and
// `bench_ge work`, whose table puts every kind of work at 0.57 to 1.23 ns a
// unit.
//
// GE_WORK_PAID_PER_PIXEL: the most walk or sprite work one drawn pixel pays
// for. Big triangles with every feature take 12 units a pixel, a model of
// 100 triangles with 16-pixel legs called 100 times 31 (1.32 M pixels, 41 M
// units), and long thin triangles about a row per pixel: 172 units a pixel
// for triangles 1.5 pixels wide at the top of a 512 x 288 window, tapering
// to its opposite corner, with every feature (1,000 of them: 229 k pixels,
// 39 M units; 7,400: 1.68 M pixels, a frame's fill rate, 291 M units,
// 0.17-0.2 s). 256 pays in full for any triangle about a pixel wide at its
// widest, and for a sprite drawing one pixel in 36 of those it visits (one
// in 16 where its texels are fetched one by one, at 16 units a visit;
// wherever they lie in it: the bound never cuts such a sprite part-way).
// Slivers half a pixel wide (370 units a pixel), triangles hidden by the
// depth buffer and sprites of transparent texels pay the rest as overhead.
//
// GE_FREE_WORK_PER_FRAME: overhead a frame's lists do before it delays
// their done time. The heaviest ordinary frame of the table, a clear, a
// depth fill, a 256 x 256 upload and 5,000 sprites most of which hide
// behind each other, does 8.3 M units; the others 0.6-2.2 M. Four times
// that is free: 19-41 ms of host time.
//
// GE_WORK_PER_US: overhead beyond the free work adds a microsecond to the
// done time for every 250 units, 4 ns a unit: 3 to 7 times its host time,
// so a storm of lists past the free work takes at most 16,667 x 250 = 4.2 M
// units (2.4-5 ms) of each further frame.
//
// GE_LIST_OVERHEAD_BUDGET: a list whose overhead passes a frame's free work
// does nothing a game does and ends: the table's such lists (fills, blits,
// uploads, readbacks and vertex stores in a loop, strips of empty triangles
// or of vertices behind the eye, hidden triangles, slivers, sprites clipped
// away or of transparent texels) end after 10 to 41 ms of host time.
//
// GE_LIST_WORK_BUDGET: a list whose work passes 2^29 units ends, past the
// heaviest ordinary list (291 M) and a frame's pixels at the most each
// pays for (1.67 M x 256 = 427 M): lists of sprites of 1024 x 1024 or of
// lit, textured triangles of 500,000 pixels end after 0.37-0.42 s.
//
// What a guest gets: lists that draw nothing (bench_hostile's storms by the
// CPU and by DMA, the self-jumping list) cost the host at most the free
// work, the charged work and one list past them in a frame, 2^25 + 4.2 M +
// 2^25 = 71 M units, plus what the item that passes the list's bound does:
// at most 11 M for a command or triangle (a store of 65,535 vertices; a
// hidden triangle of a million pixels whose texels are fetched one by one),
// and for a sprite of transparent texels, which runs on while its remaining
// rows could still pay for it, up to 97% of 4,096 rows of 1,024 (`bench_ge
// budget`: 29 M units through the snapshot, 63 M fetched one by one, 19 and
// 36 ms of host time): 47 to 165 ms at the table's 0.57-1.23 ns a unit.
// In bench_hostile the slowest frames of the storms of fills took 58 to 142
// ms as other builds loaded the machine (two lists of fills, up to 2 ns a
// unit), those of the self-jumping list 30-61 ms; on average a storm costs
// 1-55 ms a frame. Lists that draw cost what their pixels pay for: at most
// 1.67 M x 256 = 427 M units a frame, 0.25-0.5 s, for a guest drawing
// slivers with every feature at the engine's full rate, and a frame that
// starts a list of the largest work 0.4 s more.
constexpr u64 GE_WORK_PAID_PER_PIXEL = 256;
constexpr u64 GE_FREE_WORK_PER_FRAME = 1ull << 25;
constexpr u64 GE_WORK_PER_US = 250;
constexpr u64 GE_LIST_OVERHEAD_BUDGET = 1ull << 25;
constexpr u64 GE_LIST_WORK_BUDGET = 1ull << 29;

// Work that no drawn pixel pays for.
static inline void ge_charge_overhead(u64 work) {
    g_ge_list_work += work;
    g_ge_list_overhead += work;
}
// The drawing of one walk or sprite, charged as it goes (a sprite row by
// row): its pixels so far pay for its work so far.
struct GeDrawingTally {
    u64 work, overhead;
};
static inline void ge_charge_drawing(GeDrawingTally *t, u64 more_work, u64 pixels_so_far) {
    const u64 paid = pixels_so_far * GE_WORK_PAID_PER_PIXEL;
    t->work += more_work;
    const u64 overhead = t->work > paid ? t->work - paid : 0;
    g_ge_list_work += more_work;
    g_ge_list_overhead = g_ge_list_overhead - t->overhead + overhead;
    t->overhead = overhead;
}
// True once the running list passed a bound: it ends at the next command,
// triangle or sprite row.
static inline bool ge_list_over_budget() {
    return g_ge_list_overhead > GE_LIST_OVERHEAD_BUDGET || g_ge_list_work > GE_LIST_WORK_BUDGET;
}
// The bound as it stands between two rows of a drawing that is charged as it
// goes: `payable_left` is the most its remaining rows can still pay back
// (their visits at what a drawn pixel pays, less their own work). Only the
// overhead they cannot pay back counts, so a drawing whose pixels pay for all
// its work never ends part-way by its overhead, whatever order its drawn
// pixels come in; one that ends up not paying runs until its remaining rows
// could no longer pay for what it did.
static inline bool ge_list_over_budget_unless_paid(const GeDrawingTally *t, u64 payable_left) {
    const u64 unpaid = t->overhead > payable_left ? t->overhead - payable_left : 0;
    return g_ge_list_work > GE_LIST_WORK_BUDGET || g_ge_list_overhead - t->overhead + unpaid > GE_LIST_OVERHEAD_BUDGET;
}

// A sprite pixel: texels come through ge_texel one at a time, from the
// texture snapshot or, for small sprites, fetched directly.
static inline u64 ge_work_sprite_pixel(bool textured, bool snapshot) { return textured ? (snapshot ? 7 : 16) : 4; }
// Rows of depth or fill entries, `columns` wide.
static inline u64 ge_work_fill_rows(u64 rows, u64 columns) { return rows * (GE_WORK_FILL_ROW + columns / 2); }

// Observer of every triangle that reaches the set-up (tests only; null in
// the running machine).
typedef void (*GeSetupObserver)(const GeVertex *p0, const GeVertex *p1, const GeVertex *p2);
extern GeSetupObserver g_ge_setup_observer;
// Drops the palette memo.
void ge_forget_palette_memo();
