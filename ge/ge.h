// Graphics engine: the per-machine state, the process-wide render settings
// and buffers, the number formats and every operation the machine calls.
//
// The engine draws into 16-bit tiled surfaces in guest RAM by running
// display lists that the guest starts through the LCD controller
// (0xA800xxxx). Lists run synchronously inside the register write.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

// ---------------------------------------------------------------------------
// Per-machine state, embedded in Soc. Zero when the machine is created.
// ---------------------------------------------------------------------------
struct GeState {
    u8 *ram;                                // guest RAM (0x10000000), set at every list start
    u32 ram_size;                           // 16 MB, set at every list start
    u32 surface_base;                       // guest address of pixel (0, 0)
    s32 first_valid_row;                    // rows above it are never drawn
    u32 regs[256];                          // engine registers, 16-bit values
    s32 clip_x0, clip_y0, clip_x1, clip_y1; // inclusive clip window
    s32 offset_x, offset_y;                 // drawing offset
    s32 tex_x, tex_y;                       // texture position in the surface
    s32 tex_bpp;                            // 0 none, 4, 8 or 16
    s32 pal_x, pal_y;                       // palette position
    s32 pending_bpp;                        // 0, 4 or 8
    u32 tex_format;                         // 24 bits
    u32 op_counts[256];                     // unknown commands met, per opcode
    s32 log_flag;                           // VFLASH_GELOG
    s32 trace_flag;                         // frame inside the VFLASH_GETRACE window
    // statistics
    u32 stat_sprites;
    u32 stat_pixels; // never reset, wraps
    u32 stat_lists;
    u32 stat_fills;
    u32 stat_model_calls;
    u32 stat_triangles;
    u32 vertex_base; // indexed vertices, vertex stores, readbacks
    s32 no_depth;    // VFLASH_NODEPTH
    s32 no_3d;       // VFLASH_NO3D
};

// ---------------------------------------------------------------------------
// Process-wide render settings (saved in GeSaveBlock where noted).
// ---------------------------------------------------------------------------
struct GeRenderSettings {
    u32 blend_mode;                                 // word 0
    u32 blend_colour;                               // word 1
    u32 cull_flags;                                 // word 2
    u32 render_flags;                               // word 3
    u32 fog_colour;                                 // word 4
    u32 fog_start;                                  // word 5 (16-bit vector value)
    u32 fog_end;                                    // word 6
    s32 depth_mode;                                 // word 7: 0 off, 1 test+write, 2 test only
    s32 zalias_mode;                                // word 8
    u32 upload_x, upload_y, upload_w, upload_h;     // words 9-12
    s32 zalias_ox, zalias_oy, zalias_ex, zalias_ey; // not saved; ox < 0: none
};

constexpr u32 GE_DEPTH_W = 1024, GE_DEPTH_H = 1024;
constexpr u32 GE_RAM_BASE = 0x10000000u, GE_RAM_SIZE = 0x1000000u;

GeRenderSettings *ge_settings();
float *ge_depth_buffer(); // 1024 x 1024, index y*1024 + x
u8 *ge_alpha_buffer();    // 1024 x 1024
// Fills the depth buffer with 1e30 unless it is ready; marks it ready.
void ge_depth_ensure_ready();
// Back to load-time values (settings, buffers not ready, alpha 0). Tests only.
void ge_reset_process_state();

// ---------------------------------------------------------------------------
// Number formats.
// ---------------------------------------------------------------------------
// GeFloat16: bit 15 sign, bits 9-14 exponent (bias 31), bits 0-8 mantissa.
double ge_float16_to_double(u16 bits);
// Encode; halves round away from zero; infinities and out-of-range values
// give sign | 0x7FFF, NaN gives 0.
u16 ge_float16_from_double(double x);
// Vector value (GeFloat16, or IEEE half under VFLASH_HALF).
float ge_float16_to_float(u16 bits);
// Matrix value (GeFloat16, or signed 3.12 under VFLASH_HALF).
float ge_matrix_value(u16 bits);
// IEEE 754 half precision decode with the engine's rules for exponent 31.
float ge_half_to_float(u16 bits);
// ARGB4444 texel to colour word (0 = transparent).
u32 ge_decode_argb4444(u16 texel);
// Address of pixel (x, y) of the surface, or null.
u16 *ge_pixel_address(GeState *ge, s32 x, s32 y);
// Byte offset of pixel (x, y) from the surface base in the tiled layout.
static inline u32 ge_tiled_offset(u32 x, u32 y) {
    return (y >> 3) * 16384u + (x >> 5) * 512u + (y & 7u) * 64u + (x & 31u) * 2u;
}

// ---------------------------------------------------------------------------
// LCD controller (0xA800xxxx) and list start.
// ---------------------------------------------------------------------------
// Everything the LCD controller needs from the machine, so that the engine
// can be driven without a CPU (tests, benchmarks). The machine builds it in
// its glue file (hw/ge_port.cpp).
// The engine's overhead in the current frame: the work its drawn pixels do
// not pay for (machine state, saved with it).
struct GeWorkCredit {
    u64 frame;
    u64 used;
};

struct GeLcdPort {
    GeState *ge;
    u8 *ram;                                            // 16 MB guest RAM
    u32 *regs;                                          // 1024 LCD registers
    u32 *log_count;                                     // logged LCD writes
    u32 *busy;                                          // GE busy
    u64 *done_time_us;                                  // GE done time
    u32 *start_pending;                                 // a start written while busy, run at the done time
    GeWorkCredit *credit;                               // work beyond pixels this frame, may be null
    u32 *lists_started;                                 // display lists started
    u64 frame;                                          // frame counter
    u64 now_us;                                         // cycles * 1e6 / cpu_hz
    u32 pc;                                             // CPU r15 for log lines
    void *user;                                         // passed to the callbacks
    void (*set_line)(void *user, int line, int level);  // IRQ line
    u32 (*read32)(void *user, u32 addr);                // bus read (list dump), may be null
    void (*capture_start)(void *user, u32 list_addr);   // GE capture hook, may be null
    void (*capture_after)(void *user);                  // copy RAM to the capture shadow, may be null
    void (*ram_written)(void *user, u32 addr, u32 len); // RAM a list wrote (code may lie there), may be null
};
// A list start written while the engine is still busy with the previous list
// (before its done time) is latched and runs at that done time: the engine's
// own throughput bounds the drawing a frame can ask for, whoever writes the
// start register (CPU or DMA) and however often.
void ge_lcd_port_write(GeLcdPort *port, u32 addr, u32 value);
// At or after the done time: completion status, line 8, then a latched start.
void ge_lcd_port_check_done(GeLcdPort *port);

// RAM a top-level list wrote: one extent from its lowest to its highest
// byte written (guest address and length; length 0 when nothing was).
struct GeWritten {
    u32 addr;
    u32 len;
};
// Start one top-level list; returns what it wrote, which the LCD controller
// reports through its port.
GeWritten ge_run_list(GeState *ge, u32 addr);
// Run commands from start until the list ends (end 0: no end address), on
// the budgets of the top-level list that ge_run_list started.
void ge_exec_list(GeState *ge, u32 start, u32 end, int depth);

// ---------------------------------------------------------------------------
// Geometry and rasteriser.
// ---------------------------------------------------------------------------
struct GeVertex {
    float sx, sy; // screen position
    float cz;     // camera z
    float u, v;   // texture coordinates
    u16 colour;   // RGB555
    s32 in_front;
    float cx, cy;     // camera x, y
    float lr, lg, lb; // light factors
};

u32 ge_draw_primitive(GeState *ge, u32 pc, u32 w);
u32 ge_vertex_address(GeState *ge, u32 pc, u32 w, u32 i);
GeVertex ge_fetch_vertex(GeState *ge, u32 addr, u32 flags);
void ge_project_vertex(GeState *ge, GeVertex *v);
void ge_light_vertex(GeState *ge, GeVertex *v, float nx, float ny, float nz);
void ge_clip_triangle(GeState *ge, const GeVertex *p0, const GeVertex *p1, const GeVertex *p2);
void ge_setup_triangle(GeState *ge, const GeVertex *p0, const GeVertex *p1, const GeVertex *p2);

struct GeTriangleJob;
// Rows first..last inclusive; returns pixels written. Safe to call per band
// of rows from several threads for one job.
u32 ge_raster_rows(const GeTriangleJob *job, s32 first, s32 last);
u32 ge_fetch_texel(GeState *ge, s32 s, s32 t);
u32 ge_fetch_palette_entry(GeState *ge, s32 i);
void ge_prepare_texture(GeState *ge);
u32 ge_blend_pixel(u32 c, u32 d);

// Worker threads (joined by soc_destroy).
void ge_stop_workers();

// ---------------------------------------------------------------------------
// Save block: 13 settings words, the depth buffer and the alpha buffer.
// ---------------------------------------------------------------------------
struct GeSaveBlock {
    u32 words[13];
    float depth[GE_DEPTH_W * GE_DEPTH_H];
    u8 alpha[GE_DEPTH_W * GE_DEPTH_H];
};
static_assert(sizeof(GeSaveBlock) == 0x500034, "GeSaveBlock layout");

u32 ge_state_size();
void ge_save_state(u8 *buf);
void ge_load_state(const u8 *buf);

// Save-state descriptors (ge_state_block.cpp): the per-machine GeState and
// the process-wide save block.
extern const StateBlock ge_state_block;
extern const StateBlock ge_save_state_block;
