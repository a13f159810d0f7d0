// Video engine: the register windows and the compositor.
//
// Once per frame the picture is stacked, bottom to top, from the background
// colour, bitmap layer 1 (16-bit pixels or YCbCr 4:2:0 planes), bitmap layer
// 0 (16-bit pixels) and tile layers 0-3 (8 x 8 tiles of 8-bit palette
// indices). Colours are RGB555 with bit 15 meaning transparent; sources are
// guest RAM, read directly and checked against its 16 MB.
#include "hw/ve.h"

#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "hw/soc.h"

namespace {

enum : u32 {
    R_OUTPUT_SIZE = 0x00C / 4,
    R_LAYER_CTRL = 0x100 / 4,
    R_MAP_WIDTHS = 0x104 / 4,
    R_BITMAP_LAYOUT = 0x108 / 4,
    R_BACKGROUND = 0x10C / 4,
    R_SCROLL0 = 0x110 / 4,
    R_BMP0_TL = 0x130 / 4,
    R_MAP0 = 0x140 / 4,
    R_PATTERN0 = 0x150 / 4,
    R_BMP0_SRC = 0x160 / 4,
    R_BMP1_SRC = 0x164 / 4,
    R_CB = 0x168 / 4,
    R_CR = 0x16C / 4,
};

// The register word of a window, or null outside the three windows.
u32 *reg_word(Soc *s, u32 addr) {
    u32 off = addr & 0xFFFF;
    if (off < 0x800)
        return &s->ve.win0[off >> 2];
    if (off >= 0x1000 && off < 0x2000)
        return &s->ve.win1[(off - 0x1000) >> 2];
    if (off >= 0x2000 && off < 0x3000)
        return &s->ve.win2[(off - 0x2000) >> 2];
    return nullptr;
}

void update_line(Soc *s) { ic_set_line(s, IC_LINE_VBLANK, (s->ve.win0[VE_STATUS] & s->ve.win0[VE_IRQ_MASK]) != 0); }

inline u32 widen(u32 c) {
    u32 r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

inline u16 ram16(const u8 *ram, s64 off) { return (u16)(ram[off] | ram[off + 1] << 8); }

// A source of `size` bytes at guest address `addr` lies wholly in RAM. All
// arithmetic is signed 64-bit, so no window or address can wrap around.
inline bool in_ram(u32 addr, s64 size, s64 *off) {
    s64 o = (s64)addr - (s64)SOC_RAM_BASE;
    if (o < 0 || o > (s64)SOC_RAM_SIZE - 1 || size < 0 || o + size > (s64)SOC_RAM_SIZE)
        return false;
    *off = o;
    return true;
}

inline s32 clamp255(s32 v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

inline u32 ycbcr_pixel(s32 y, s32 cb, s32 cr) {
    s32 red = clamp255(y + ((cr * 91881 + 32768) >> 16));
    s32 green = clamp255(y - ((cb * 22554 + cr * 46802 + 32768) >> 16));
    s32 blue = clamp255(y + ((cb * 116130 + 32768) >> 16));
    return 0xFF000000u | (u32)red << 16 | (u32)green << 8 | (u32)blue;
}

// Bitmap layer 0 or 1 over the picture of w x h pixels.
void draw_bitmap(Soc *s, u32 layer, u32 *fb, s64 w, s64 h) {
    const u32 *r = s->ve.win0;
    u32 tl = r[R_BMP0_TL + 2 * layer], br = r[R_BMP0_TL + 2 * layer + 1];
    s64 x0 = tl & 0x3FF, y0 = (tl >> 16) & 0x3FF;
    s64 x1 = br & 0x3FF, y1 = (br >> 16) & 0x3FF;
    s64 ww = x1 - x0 + 1, wh = y1 - y0 + 1;
    if (ww < 1 || wh < 1)
        return;
    // Rows and columns that land on the picture; the rest is clipped.
    s64 rows = wh < h - y0 ? wh : h - y0;
    s64 cols = ww < w - x0 ? ww : w - x0;
    const u8 *ram = s->ram;
    bool ycbcr = layer == 1 && !(r[R_LAYER_CTRL] & (1u << 14));
    if (ycbcr) {
        s64 cw = (ww + 1) / 2, ch = (wh + 1) / 2;
        s64 oy, ocb, ocr;
        if (!in_ram(r[R_BMP1_SRC], ww * wh, &oy) || !in_ram(r[R_CB], cw * ch, &ocb) || !in_ram(r[R_CR], cw * ch, &ocr))
            return;
        for (s64 i = 0; i < rows; i++) {
            u32 *row = fb + (y0 + i) * w + x0;
            const u8 *yp = ram + oy + i * ww;
            const u8 *cbp = ram + ocb + (i / 2) * cw;
            const u8 *crp = ram + ocr + (i / 2) * cw;
            for (s64 j = 0; j < cols; j++)
                row[j] = ycbcr_pixel(yp[j], (s32)cbp[j / 2] - 128, (s32)crp[j / 2] - 128);
        }
        return;
    }
    bool tiled = r[R_BITMAP_LAYOUT] & (layer == 0 ? 4u : 8u);
    s64 size = tiled ? (wh + 7) / 8 * 16384 : ww * wh * 2;
    s64 src;
    if (!in_ram(r[R_BMP0_SRC + layer], size, &src))
        return;
    for (s64 i = 0; i < rows; i++) {
        u32 *row = fb + (y0 + i) * w + x0;
        if (tiled) {
            // The row's pixels lie in the 32-pixel-wide tiles of its band.
            const u8 *band = ram + src + (i >> 3) * 16384 + (i & 7) * 64;
            for (s64 j = 0; j < cols; j++) {
                u16 px = ram16(band, (j >> 5) * 512 + (j & 31) * 2);
                if (!(px & 0x8000))
                    row[j] = widen(px);
            }
        } else {
            const u8 *line = ram + src + i * ww * 2;
            for (s64 j = 0; j < cols; j++) {
                u16 px = ram16(line, j * 2);
                if (!(px & 0x8000))
                    row[j] = widen(px);
            }
        }
    }
}

// Tile layer 0-3 over the picture of w x h pixels. `colours` holds the
// widened palette, 0 for transparent entries (index 0 included).
void draw_tiles(Soc *s, u32 layer, u32 *fb, s64 w, s64 h, const u32 *colours) {
    const u32 *r = s->ve.win0;
    s64 tw = (s64)16 << ((r[R_MAP_WIDTHS] >> (8 * layer)) & 3);
    s64 om = (s64)r[R_MAP0 + layer] - (s64)SOC_RAM_BASE;
    s64 op = (s64)r[R_PATTERN0 + layer] - (s64)SOC_RAM_BASE;
    if (om < 0 || om > 0xFFFFFF || om + tw * 128 > (s64)SOC_RAM_SIZE || op < 0 || op > 0xFFFFFF)
        return;
    u32 scroll = r[R_SCROLL0 + layer];
    s64 sx = (s16)(u16)(scroll & 0xFFFF), sy = (s16)(u16)(scroll >> 16);
    s64 wrap_x = tw * 8;
    const u8 *ram = s->ram;
    s64 px0 = ((sx % wrap_x) + wrap_x) % wrap_x;
    for (s64 Y = 0; Y < h; Y++) {
        s64 py = (((Y + sy) % 512) + 512) % 512;
        const u8 *map_row = ram + om + (py >> 3) * tw * 2;
        s64 pattern_row = (py & 7) * 8;
        u32 *row = fb + Y * w;
        // Runs of up to 8 pixels share one map entry.
        s64 px = px0;
        for (s64 X = 0; X < w;) {
            s64 run = 8 - (px & 7);
            if (run > w - X)
                run = w - X;
            s64 t = map_row[(px >> 3) * 2] | map_row[(px >> 3) * 2 + 1] << 8;
            s64 base = op + t * 64;
            if (base <= 0xFFFFC0) {
                const u8 *pattern = ram + base + pattern_row + (px & 7);
                for (s64 k = 0; k < run; k++)
                    if (u32 c = colours[pattern[k]])
                        row[X + k] = c;
            }
            X += run;
            px += run;
            if (px == wrap_x)
                px = 0;
        }
    }
}

} // namespace

u32 ve_reg_read(Soc *s, u32 addr) {
    u32 *w = reg_word(s, addr);
    if (!w) {
        soc_log_unknown_io(s, addr, 0, 32, 0);
        return 0;
    }
    return *w;
}

void ve_reg_write(Soc *s, u32 addr, u32 value) {
    u32 *w = reg_word(s, addr);
    if (!w) {
        soc_log_unknown_io(s, addr, 1, 32, value);
        return;
    }
    u32 off = addr & 0xFFFF;
    if (off == 0) {
        s->ve.win0[VE_STATUS] &= ~value;
        update_line(s);
        return;
    }
    u32 old = *w;
    if (old != value) {
        bool velog = env_is_set("VFLASH_VELOG");
        if (velog && (off == 0x160 || off == 0x164))
            log_out("[VE] f%lu layer %u address %08X (was %08X) PC=%08X; +100 %08X +104 %08X +108 %08X\n",
                    (unsigned long)(u32)s->frame, off == 0x164 ? 1u : 0u, value, old, s->cpu->r[15],
                    s->ve.win0[R_LAYER_CTRL], s->ve.win0[R_MAP_WIDTHS], s->ve.win0[R_BITMAP_LAYOUT]);
        u32 before = s->ve.log_count++;
        if (before < 300 || (velog && s->ve.log_count <= 2999))
            log_out("[VE] %08X = %08X (was %08X) PC=%08X\n", addr, value, old, s->cpu->r[15]);
        *w = value;
    }
    if (off == 4)
        update_line(s);
}

void ve_output_size(u32 v, u32 *width, u32 *height) {
    u32 w = (v & 0x3FF) + 1, h = ((v >> 16) & 0x3FF) + 1;
    if (v == 0 || w > SOC_FB_WIDTH || h > SOC_FB_HEIGHT) {
        w = 320;
        h = 240;
    }
    *width = w;
    *height = h;
}

bool ve_size_valid(u32 width, u32 height) {
    return width >= 1 && width <= SOC_FB_WIDTH && height >= 1 && height <= SOC_FB_HEIGHT;
}

void ve_compose(Soc *s) {
    const u32 *r = s->ve.win0;
    u32 w, h;
    ve_output_size(r[R_OUTPUT_SIZE], &w, &h);
    s->ve.width = w;
    s->ve.height = h;
    u32 *fb = s->framebuffer;
    if (!fb || !s->ram)
        return;
    u32 bg = widen(r[R_BACKGROUND]);
    for (u32 i = 0; i < w * h; i++)
        fb[i] = bg;
    u32 ctrl = r[R_LAYER_CTRL];
    if (ctrl & (1u << 5))
        draw_bitmap(s, 1, fb, w, h);
    if (ctrl & (1u << 4))
        draw_bitmap(s, 0, fb, w, h);
    if (!(ctrl & 0xF))
        return;
    u32 colours[256];
    colours[0] = 0;
    for (u32 i = 1; i < 256; i++) {
        u16 c = (u16)(s->palette[2 * i] | s->palette[2 * i + 1] << 8);
        colours[i] = (c & 0x8000) ? 0 : widen(c);
    }
    for (u32 layer = 0; layer < 4; layer++)
        if (ctrl & (1u << layer))
            draw_tiles(s, layer, fb, w, h, colours);
}

// ---------------------------------------------------------------------------
// Save-state descriptor

static constexpr StateSpan kVeSpans[] = {
    STATE_SPAN(VideoEngine, win0),      STATE_SPAN(VideoEngine, win1),     STATE_SPAN(VideoEngine, win2),
    STATE_SPAN(VideoEngine, log_count), STATE_SPAN(VideoEngine, reserved), STATE_SPAN(VideoEngine, frame_count),
    STATE_SPAN(VideoEngine, width),     STATE_SPAN(VideoEngine, height),
};
// The log count caps the log of the running machine.
static constexpr StateSpan kVeKept[] = {STATE_KEEP(VideoEngine, log_count)};

// The stored video size is one composition can produce (the front end hands
// that many pixels of the 512 x 288 framebuffer over).
static bool ve_state_valid(const void *stored) {
    const VideoEngine *ve = (const VideoEngine *)stored;
    return ve_size_valid(ve->width, ve->height) && ve->reserved == 0;
}

const StateBlock ve_state_block = {
    "video engine", sizeof(VideoEngine),  alignof(VideoEngine), kVeSpans, STATE_COUNT(kVeSpans), nullptr, 0,
    kVeKept,        STATE_COUNT(kVeKept), ve_state_valid,
};
