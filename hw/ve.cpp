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

void update_line(Soc *s) {
    ic_set_line(s, IC_LINE_VBLANK, (s->ve.win0[VE_STATUS] & s->ve.win0[VE_IRQ_MASK]) != 0);
}

inline u32 widen(u32 c) {
    u32 r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

inline u16 ram16(const u8 *ram, u32 off) { return (u16)(ram[off] | ram[off + 1] << 8); }

// A source of `size` bytes at guest address `addr` lies wholly in RAM.
inline bool in_ram(u32 addr, u64 size, u32 *off) {
    u32 o = addr - SOC_RAM_BASE;
    if (o > 0xFFFFFF || (u64)o + size > SOC_RAM_SIZE)
        return false;
    *off = o;
    return true;
}

inline s32 clamp255(s32 v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

void draw_bitmap(Soc *s, u32 layer, u32 *fb, u32 w, u32 h) {
    const u32 *r = s->ve.win0;
    u32 tl = r[R_BMP0_TL + 2 * layer], br = r[R_BMP0_TL + 2 * layer + 1];
    s32 x0 = (s32)(tl & 0x3FF), y0 = (s32)((tl >> 16) & 0x3FF);
    s32 x1 = (s32)(br & 0x3FF), y1 = (s32)((br >> 16) & 0x3FF);
    s32 ww = x1 - x0 + 1, wh = y1 - y0 + 1;
    if (ww < 1 || wh < 1)
        return;
    const u8 *ram = s->ram;
    bool ycbcr = layer == 1 && !(r[R_LAYER_CTRL] & (1u << 14));
    if (ycbcr) {
        u32 cw = (u32)(ww + 1) / 2, ch = (u32)(wh + 1) / 2;
        u32 oy, ocb, ocr;
        if (!in_ram(r[R_BMP1_SRC], (u64)ww * wh, &oy) || !in_ram(r[R_CB], (u64)cw * ch, &ocb) ||
            !in_ram(r[R_CR], (u64)cw * ch, &ocr))
            return;
        for (s32 i = 0; i < wh && (u32)(y0 + i) < h; i++) {
            u32 *row = fb + (size_t)(y0 + i) * w;
            for (s32 j = 0; j < ww && (u32)(x0 + j) < w; j++) {
                s32 y = ram[oy + (u32)i * ww + j];
                u32 c = (u32)(i / 2) * cw + (u32)(j / 2);
                s32 cb = (s32)ram[ocb + c] - 128, cr = (s32)ram[ocr + c] - 128;
                s32 red = clamp255(y + ((cr * 91881 + 32768) >> 16));
                s32 green = clamp255(y - ((cb * 22554 + cr * 46802 + 32768) >> 16));
                s32 blue = clamp255(y + ((cb * 116130 + 32768) >> 16));
                row[x0 + j] = 0xFF000000u | (u32)red << 16 | (u32)green << 8 | (u32)blue;
            }
        }
        return;
    }
    bool tiled = r[R_BITMAP_LAYOUT] & (layer == 0 ? 4u : 8u);
    u64 size = tiled ? (u64)((wh + 7) / 8) * 16384 : (u64)ww * wh * 2;
    u32 src;
    if (!in_ram(r[R_BMP0_SRC + layer], size, &src))
        return;
    for (s32 i = 0; i < wh && (u32)(y0 + i) < h; i++) {
        u32 *row = fb + (size_t)(y0 + i) * w;
        for (s32 j = 0; j < ww && (u32)(x0 + j) < w; j++) {
            u32 o = tiled ? (u32)(i >> 3) * 16384 + (u32)(j >> 5) * 512 + (u32)(i & 7) * 64 + (u32)(j & 31) * 2
                          : ((u32)i * ww + j) * 2;
            u16 px = ram16(ram, src + o);
            if (!(px & 0x8000))
                row[x0 + j] = widen(px);
        }
    }
}

void draw_tiles(Soc *s, u32 layer, u32 *fb, u32 w, u32 h) {
    const u32 *r = s->ve.win0;
    u32 tw = 16u << ((r[R_MAP_WIDTHS] >> (8 * layer)) & 3);
    u32 om = r[R_MAP0 + layer] - SOC_RAM_BASE;
    u32 op = r[R_PATTERN0 + layer] - SOC_RAM_BASE;
    if (om > 0xFFFFFF || (u64)om + tw * 128 > SOC_RAM_SIZE || op > 0xFFFFFF)
        return;
    u32 scroll = r[R_SCROLL0 + layer];
    s32 sx = (s16)(scroll & 0xFFFF), sy = (s16)(scroll >> 16);
    s32 wrap_x = (s32)tw * 8;
    const u8 *ram = s->ram;
    const u8 *pal = s->palette;
    for (u32 Y = 0; Y < h; Y++) {
        s32 py = ((s32)Y + sy) % 512;
        if (py < 0)
            py += 512;
        u32 *row = fb + (size_t)Y * w;
        for (u32 X = 0; X < w; X++) {
            s32 px = ((s32)X + sx) % wrap_x;
            if (px < 0)
                px += wrap_x;
            u32 t = ram16(ram, om + ((u32)(py >> 3) * tw + (u32)(px >> 3)) * 2);
            u64 base = (u64)op + (u64)t * 64;
            if (base > 0xFFFFC0)
                continue;
            u32 index = ram[base + (u32)(py & 7) * 8 + (u32)(px & 7)];
            if (!index)
                continue;
            u16 c = (u16)(pal[index * 2] | pal[index * 2 + 1] << 8);
            if (!(c & 0x8000))
                row[X] = widen(c);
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

void ve_compose(Soc *s) {
    const u32 *r = s->ve.win0;
    u32 v = r[R_OUTPUT_SIZE];
    u32 w = (v & 0x3FF) + 1, h = ((v >> 16) & 0x3FF) + 1;
    if (v == 0 || w > SOC_FB_WIDTH || h > SOC_FB_HEIGHT) {
        w = 320;
        h = 240;
    }
    s->ve.width = w;
    s->ve.height = h;
    u32 *fb = s->framebuffer;
    if (!fb)
        return;
    u32 bg = widen(r[R_BACKGROUND]);
    for (u32 i = 0; i < w * h; i++)
        fb[i] = bg;
    u32 ctrl = r[R_LAYER_CTRL];
    if (ctrl & (1u << 5))
        draw_bitmap(s, 1, fb, w, h);
    if (ctrl & (1u << 4))
        draw_bitmap(s, 0, fb, w, h);
    for (u32 layer = 0; layer < 4; layer++)
        if (ctrl & (1u << layer))
            draw_tiles(s, layer, fb, w, h);
}
