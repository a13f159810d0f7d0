// Graphics engine: sprites, fills, uploads, blits and readback.
#include "common/log.h"
#include "ge/ge_internal.h"

// Holds a blit's whole source rectangle before any destination pixel is written, so overlapping
// rectangles read the original pixels; its 65536 entries match the width times height cap in
// ge_cmd_blit.
static u16 g_blit_buf[65536];

// Rows r0..r1 of the surface that have at least one pixel inside RAM, as at
// most two intervals (the surface's guest addresses may wrap past 2^32 once
// over the rows a command can name). Returns the number of intervals.
static int rows_in_ram(const GeState *ge, s64 r0, s64 r1, s64 out[2][2]) {
    int n = 0;
    // Rows above first_valid_row, and then negative rows, are dropped before any band arithmetic.
    if (r0 < ge->first_valid_row)
        r0 = ge->first_valid_row;
    if (r0 < 0)
        r0 = 0;
    if (ge->ram == nullptr || r0 > r1)
        return 0;
    // The surface offset is taken modulo 2^32, so a base below GE_RAM_BASE becomes a large offset
    // that only the second pass can bring back into RAM.
    const s64 B0 = (s64)(u32)(ge->surface_base - GE_RAM_BASE);
    const s64 size = ge->ram_size;
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 tests RAM at offsets [0, size); pass 1 tests the same RAM reached after the
        // addresses wrap past 2^32.
        s64 T0 = pass ? (1ll << 32) : 0, T1 = T0 + size;
        // band b overlaps [T0, T1) when B0 + 16384 b < T1 and B0 + 16384 (b + 1) > T0
        s64 bmax = T1 - B0 - 1; // 16384 b <= bmax
        if (bmax < 0)
            continue;
        bmax /= 16384;
        s64 num = T0 - B0 - 16384; // 16384 b > num
        // A negative num means every band from 0 ends past T0. Example: B0 = 0 and size 0x200000
        // give bands 0..127 in pass 0, so rows 0..1023; pass 1 starts at band 262144, far past any
        // r1.
        s64 bmin = num < 0 ? 0 : num / 16384 + 1;
        if (bmin > bmax)
            continue;
        // Band b covers rows 8b..8b+7, so the band range becomes rows bmin*8 through bmax*8+7,
        // then is cut to r0..r1.
        s64 a = std::max(r0, bmin * 8), b = std::min(r1, bmax * 8 + 7);
        if (a <= b) {
            out[n][0] = a;
            out[n][1] = b;
            ++n;
        }
    }
    return n;
}

// Bits 15 to 20 of c pass through unchanged; each 5-bit colour channel k (bit 5k) is scaled by
// byte k of m over 255. Example: channel 31 with byte 128 gives 31*128/255 = 15.
static inline u32 modulate(u32 c, u32 m) {
    u32 out = c & 0x1F8000u;
    for (int k = 0; k < 3; ++k) {
        u32 ck = (c >> (5 * k)) & 0x1F;
        u32 mk = (m >> (8 * k)) & 0xFF;
        out |= ((ck * mk) / 255) << (5 * k);
    }
    return out;
}

// The triangle row walk's rule: blend partial alpha, or always with the
// per-channel blend constant (`always`); else write the low 16 bits.
static inline u32 blend_rule(u32 c, u16 old, bool always) {
    // Alpha sits in bits 16 to 20: values 1 to 15 blend, while 0 and 16 to 31 store the colour's
    // low 16 bits unless `always` is set.
    u32 a = (c >> 16) & 0x1F;
    if ((a >= 1 && a <= 15) || always)
        return ge_blend_pixel(c, old) & 0xFFFF;
    return c & 0xFFFF;
}

// ---------------------------------------------------------------------------
// Sprite (0xC8).
// ---------------------------------------------------------------------------
u32 ge_cmd_sprite(GeState *ge, u32 pc, u32 w) {
    const GeEnv &env = ge_env();
    GeRenderSettings *st = ge_settings();
    // Bit 0 of f selects texturing and bit 2 modulation; next skips the command word plus n
    // argument words.
    u32 f = (w >> 16) & 0xFF, n = w & 0xFFFF;
    u32 next = pc + 4 + 4 * n;
    ge->stat_sprites++;
    ge_charge_overhead(GE_WORK_SPRITE);
    u32 w1 = ge_read32(ge, pc + 4), w2 = ge_read32(ge, pc + 8), w3 = ge_read32(ge, pc + 12),
        w4 = ge_read32(ge, pc + 16);
    bool textured = f & 1;
    // Position halves are signed 16-bit values shifted by the draw offset, while width, height and
    // texture coordinates are unsigned.
    s64 x = (s64)(s16)(w2 & 0xFFFF) + ge->offset_x, y = (s64)(s16)(w2 >> 16) + ge->offset_y;
    s64 width = w3 & 0xFFFF, height = w3 >> 16;
    s64 u = textured ? (w4 & 0xFFFF) : 0, v = textured ? (w4 >> 16) : 0;
    if (ge->trace_flag)
        log_out(
            "[GET]   sprite at (%d,%d) %dx%d uv (%d,%d) tex (%d,%d) %d bpp fmt %03X pal (%d,%d) clip (%d,%d)-(%d,%d)\n",
            (int)x, (int)y, (int)width, (int)height, (int)u, (int)v, ge->tex_x, ge->tex_y, ge->tex_bpp,
            ge->tex_format & 0xFFF, ge->pal_x, ge->pal_y, ge->clip_x0, ge->clip_y0, ge->clip_x1, ge->clip_y1);
    // skip_x and skip_y count columns and rows cut off at the top-left clip edge; the right and
    // bottom edges shrink width and height. Example: x = -5 with clip_x0 = 0 gives skip_x = 5, so
    // c0 starts at 0.
    s64 skip_x = x < ge->clip_x0 ? ge->clip_x0 - x : 0;
    s64 skip_y = y < ge->clip_y0 ? ge->clip_y0 - y : 0;
    if (x + width - 1 > ge->clip_x1)
        width = ge->clip_x1 - x + 1;
    if (y + height - 1 > ge->clip_y1)
        height = ge->clip_y1 - y + 1;
    if (textured) {
        // Only the visible area chooses the texture path: 16 by 16 (256 pixels) prepares the
        // texture, 15 by 17 (255) fetches directly.
        if ((width - skip_x) * (height - skip_y) > 255)
            ge_prepare_texture(ge);
        else
            ge_texture_fetch_direct();
    }
    const u64 pixel_work = ge_work_sprite_pixel(textured, g_ge_tex.valid);
    float zv = (float)ge_float16_to_double((u16)(w1 & 0xFFFF));
    // Depth is kept as the reciprocal of the half-float, so larger z is farther; a zero or
    // negative value becomes 1e30, farther than any finite entry.
    float z = zv > 0 ? 1.0f / zv : 1e30f;
    bool sdepth = env.sprd && !ge->no_depth;
    u32 colour = 0, modc = 0;
    bool mod = false, argb = false, dsta = false;
    if (!textured) {
        // Adding 0x100000 sets bit 20, giving an alpha field of 16, which blend_rule treats as
        // opaque unless blending is forced.
        colour = (w4 & 0xFFFF) + 0x100000u;
    } else {
        u32 w5 = ge_read32(ge, pc + 20);
        modc = w5 & 0xFFFFFF;
        // A modulation colour of 0xFFFFFF is skipped outright.
        mod = (f & 4) && modc != 0xFFFFFF;
        argb = (ge->tex_format >> 8) & 1;
        // Destination alpha applies only to textures without the ARGB format bit, when the
        // sprd-style env switch is on and blend mode bits 0x43 equal 0x42.
        dsta = !argb && env.dsta && (st->blend_mode & 0x43) == 0x42;
    }
    const bool zalias = st->zalias_ox >= 0 && (st->zalias_ox != 0 || st->zalias_oy != 0) && ge->clip_x0 == 0 &&
                        ge->clip_y0 == 0 && ge->clip_x1 < st->zalias_ex && ge->clip_y1 < st->zalias_ey &&
                        ge->clip_y1 < ge->first_valid_row && env.zalias;
    s64 r0 = y + skip_y, r1 = y + height - 1;
    s64 c0 = x + skip_x, c1 = x + width - 1;
    float *depth = ge_depth_buffer();
    u8 *alpha = ge_alpha_buffer();

    if (zalias) {
        // The sprite's texels become depth values; only entries inside the
        // z-alias rectangle and the depth buffer are reached.
        // (An origin taken from a clip window restored from a save state may
        // be negative.)
        s64 ra = std::max<s64>({r0, 0, -(s64)st->zalias_oy});
        // The bounds 1023 minus the origin keep origin plus row inside the 1024-entry depth
        // buffer. Example: zalias_oy = 100 limits rows to 923.
        s64 rb = std::min<s64>({r1, (s64)st->zalias_ey - 1, 1023 - (s64)st->zalias_oy});
        s64 ca = std::max<s64>({c0, 0, -(s64)st->zalias_ox});
        s64 cb = std::min<s64>({c1, (s64)st->zalias_ex - 1, 1023 - (s64)st->zalias_ox});
        if (ra <= rb && ca <= cb)
            ge_charge_overhead((u64)(rb - ra + 1) * (u64)(cb - ca + 1) * pixel_work);
        for (s64 r = ra; r <= rb; ++r)
            for (s64 c = ca; c <= cb; ++c) {
                // Column c reads texel u + (c - x), so the sprite's top-left pixel maps to (u, v)
                // even after clipping.
                u32 col = textured ? ge_texel(ge, (s32)(u + c - x), (s32)(v + r - y)) : colour;
                if (textured && col == 0)
                    continue;
                float tv = (float)ge_float16_to_double((u16)(col & 0xFFFF));
                // The texel's low 16 bits are read as a half-float and stored as a reciprocal
                // depth, the same encoding as z.
                depth[(size_t)(st->zalias_oy + r) * 1024 + (size_t)(st->zalias_ox + c)] = tv > 0 ? 1.0f / tv : 1e30f;
            }
        // A z-alias sprite writes only depth and never touches colour pixels.
        return next;
    }

    // Only columns 0..1023 have pixels; only rows inside RAM are visited.
    c0 = std::max<s64>(c0, 0);
    c1 = std::min<s64>(c1, 1023);
    if (c0 > c1)
        return next;
    s64 rr[2][2];
    int nr = rows_in_ram(ge, r0, r1, rr);
    const bool strict = env.sprstrict != 0;
    const s32 dmode = st->depth_mode;
    // Blending is forced when blend mode bits 0..1 equal 2 and the blend constant is not white.
    const bool blend_always = (st->blend_mode & 3) == 2 && (st->blend_colour & 0xFFFFFF) != 0xFFFFFF;
    const s32 watch_x = env.watch_x, watch_y = env.watch_y;
    // A list already past its bound with this sprite's set-up ends before
    // its first row rather than part-way.
    if (ge_list_over_budget())
        return next;
    // visits_left counts every pixel still to visit in all row intervals; the per-row budget check
    // below uses it.
    const u64 columns = (u64)(c1 - c0 + 1);
    u64 visits_left = 0;
    for (int ri = 0; ri < nr; ++ri)
        visits_left += (u64)(rr[ri][1] - rr[ri][0] + 1) * columns;
    const u32 pixels_before = ge->stat_pixels;
    GeDrawingTally tally{};
    for (int ri = 0; ri < nr; ++ri)
        for (s64 r = rr[ri][0]; r <= rr[ri][1]; ++r) {
            u8 *rowp = nullptr;
            // When the band is wholly in RAM the row is addressed directly: band offset plus 64
            // bytes per row within the band; column c then lies at (c >> 5) * 512 + (c & 31) * 2,
            // so c = 40 gives byte 528.
            if (ge_band_in_ram(ge, (u32)r >> 3))
                rowp = ge->ram + ge_band_offset(ge, (u32)r >> 3) + (u32)(r & 7) * 64u;
            // Depth and alpha entries exist only for rows 0 to 1023.
            const bool in_buf = r <= 1023;
            // Offsets grow with the column inside a row, so the row's writes
            // are noted once as the span from the first to the last.
            u32 wr_first = UINT32_MAX, wr_last = 0;
            for (s64 c = c0; c <= c1; ++c) {
                u32 col = colour;
                if (textured) {
                    col = ge_texel(ge, (s32)(u + c - x), (s32)(v + r - y));
                    if (col == 0)
                        continue;
                }
                u16 *pp = rowp ? (u16 *)(rowp + (u32)(c >> 5) * 512u + (u32)(c & 31) * 2u)
                               : ge_pixel_address(ge, (s32)c, (s32)r);
                if (!pp)
                    continue;
                if (in_buf) {
                    size_t idx = (size_t)r * 1024 + (size_t)c;
                    if (sdepth) {
                        if (dmode == 1 || dmode == 2) {
                            float d = depth[idx];
                            // Modes 1 and 2 reject a farther sprite pixel, and strict mode also
                            // rejects an equal one; other modes write depth without testing.
                            if (z > d || (strict && z >= d))
                                continue;
                        }
                        depth[idx] = z;
                    }
                    if (dsta) {
                        // A destination alpha of 0 hides the pixel; any other value replaces the
                        // colour's alpha bits before modulation.
                        u32 a = alpha[idx];
                        if (a == 0)
                            continue;
                        col = (a << 16) | (col & 0x7FFF);
                        if (mod)
                            col = modulate(col, modc);
                    } else {
                        if (mod)
                            col = modulate(col, modc);
                        // The alpha buffer records the source alpha for ARGB textures and 0
                        // otherwise.
                        alpha[idx] = argb ? (u8)((col >> 16) & 0x1F) : 0;
                    }
                } else {
                    // Rows past 1023 have no alpha entry to consult, so destination-alpha pixels
                    // there are dropped.
                    if (dsta)
                        continue;
                    if (mod)
                        col = modulate(col, modc);
                }
                u16 old;
                std::memcpy(&old, pp, 2);
                u16 px = (u16)blend_rule(col, old, blend_always);
                if (rowp) {
                    std::memcpy(pp, &px, 2);
                    const u32 off = (u32)((u8 *)pp - ge->ram);
                    wr_first = std::min(wr_first, off);
                    // Offsets only grow within a row, so the latest offset is the span's end.
                    wr_last = off;
                } else {
                    ge_store_pixel(ge, pp, px);
                }
                ge->stat_pixels++;
                if (c == watch_x && r == watch_y)
                    log_out("[GEW] (%d,%d) = %04X by %s at %08X\n", (int)c, (int)r, px, "sprite", g_ge_trace.rec_addr);
            }
            // The length covers the last pixel's two bytes: first 100 and last 140 give 42.
            if (wr_first <= wr_last)
                ge_note_write(wr_first, wr_last + 2 - wr_first);
            // The sprite's pixels pay for its rows; a list past its bound
            // stops here (one sprite can visit four million pixels), unless
            // the rows still to come could pay for what this one left unpaid.
            ge_charge_drawing(&tally, columns * pixel_work, ge->stat_pixels - pixels_before);
            visits_left -= columns;
            // visits_left times the margin between the paid rate and this sprite's per-pixel work
            // is the credit the remaining rows can still supply.
            if (ge_list_over_budget_unless_paid(&tally, visits_left * (GE_WORK_PAID_PER_PIXEL - pixel_work)))
                return next;
        }
    return next;
}

// ---------------------------------------------------------------------------
// Fill (0xD3).
// ---------------------------------------------------------------------------
u32 ge_cmd_fill(GeState *ge, u32 pc, u32 w) {
    GeRenderSettings *st = ge_settings();
    ge->stat_fills++;
    ge_charge_overhead(GE_WORK_FILL);
    u32 w1 = ge_read32(ge, pc + 4), w2 = ge_read32(ge, pc + 8), w3 = ge_read32(ge, pc + 12);
    // Position and size are unsigned 16-bit halves.
    s64 x = w1 & 0xFFFF, y = w1 >> 16, width = w2 & 0xFFFF, height = w2 >> 16;
    s64 cx0 = ge->clip_x0, cy0 = ge->clip_y0, cx1 = ge->clip_x1, cy1 = ge->clip_y1;
    // The depth path is taken in z-alias mode, or when the rectangle fits inside the clip size and
    // the clip origin lies at or past its end on either axis. Example: clip (100,100)-(419,339)
    // with fill 0,0,50,50 qualifies and clears depth rows 100 to 149.
    bool depth_fill = st->zalias_mode || (cx1 - cx0 + 1 >= x + width && cy1 - cy0 + 1 >= y + height &&
                                          (cx0 >= x + width || cy0 >= y + height));
    float *depth = ge_depth_buffer();
    if (depth_fill) {
        u16 zh = (u16)(w3 & 0xFFFF);
        float zv = (float)ge_float16_to_double(zh);
        // A zero half-float of either sign, or any non-positive value, becomes the far depth 1e30.
        float z = ((zh & 0x7FFF) != 0 && zv > 0) ? 1.0f / zv : 1e30f;
        // The rectangle is placed relative to the clip origin and cut to the 1024 by 1024 buffer;
        // rb and cb are inclusive.
        s64 ra = std::max<s64>(0, cy0 + y), rb = std::min<s64>(1024, cy0 + y + height) - 1;
        s64 ca = std::max<s64>(0, cx0 + x), cb = std::min<s64>(1024, cx0 + x + width) - 1;
        if (ra <= rb && ca <= cb)
            ge_charge_overhead(ge_work_fill_rows((u64)(rb - ra + 1), (u64)(cb - ca + 1)));
        for (s64 r = ra; r <= rb; ++r)
            for (s64 c = ca; c <= cb; ++c)
                depth[r * 1024 + c] = z;
        // In z-alias mode the filled rectangle becomes the alias window that ge_cmd_sprite maps
        // texels into.
        if (st->zalias_mode) {
            st->zalias_ox = (s32)cx0;
            st->zalias_oy = (s32)cy0;
            st->zalias_ex = (s32)(x + width);
            st->zalias_ey = (s32)(y + height);
        }
        // Fill is always four words long, whatever the count field says.
        return pc + 16;
    }
    s64 xa = x, ya = y, xend = x + width, yend = y + height;
    // Clipping is applied only when clip_x1 or clip_y1 is nonzero; with both zero the rectangle is
    // used as given.
    if (cx1 != 0 || cy1 != 0) {
        xa = std::max(x, cx0);
        ya = std::max(y, cy0);
        xend = std::min(x + width, cx1 + 1);
        yend = std::min(y + height, cy1 + 1);
    }
    // Columns past 1023 are dropped; cb is inclusive.
    s64 cb = std::min<s64>(xend, 1024) - 1;
    if (xa > cb)
        return pc + 16;
    u16 colour = (u16)(w3 & 0xFFFF);
    // One tile row of the colour: rows are filled a tile run at a time.
    u16 run_px[32];
    std::fill_n(run_px, 32, colour);
    u8 *alpha = ge_alpha_buffer();
    s64 rr[2][2];
    int nr = rows_in_ram(ge, ya, yend - 1, rr);
    const GeEnv &env = ge_env();
    for (int ri = 0; ri < nr; ++ri)
        for (s64 r = rr[ri][0]; r <= rr[ri][1]; ++r) {
            // Depth and alpha entries exist for rows up to 1,023 (columns
            // are below 1,024 already).
            ge_charge_overhead(ge_work_fill_rows(1, (u64)(cb - xa + 1)));
            float *drow = r <= 1023 ? depth + r * 1024 : nullptr;
            u8 *arow = r <= 1023 ? alpha + r * 1024 : nullptr;
            if (ge_band_in_ram(ge, (u32)r >> 3)) {
                // The whole band is in RAM: address the row directly.
                u32 rowoff = ge_band_offset(ge, (u32)r >> 3) + (u32)(r & 7) * 64u;
                u8 *rowp = ge->ram + rowoff;
                for (s64 c = xa; c <= cb;) {
                    // A run stops at its tile's last column (c | 31) or at cb. Example: columns 30
                    // to 70 copy runs of 2, 32 and 7 pixels.
                    const s64 run = std::min<s64>(cb, c | 31) - c + 1;
                    std::memcpy(rowp + (u32)(c >> 5) * 512u + (u32)(c & 31) * 2u, run_px, (size_t)run * 2);
                    c += run;
                }
                // The noted span runs from the first pixel's byte to past the last pixel's,
                // spanning the other rows' bytes between tiles. Example: columns 30 to 70 start at
                // byte 60 and are 978 bytes long.
                ge_note_write(rowoff + (u32)(xa >> 5) * 512u + (u32)(xa & 31) * 2u,
                              (u32)(cb >> 5) * 512u + (u32)(cb & 31) * 2u + 2 - (u32)(xa >> 5) * 512u -
                                  (u32)(xa & 31) * 2u);
                if (drow) {
                    // Filled pixels get the far depth and zero alpha, so later sprites pass the
                    // depth test over them.
                    std::fill(drow + xa, drow + cb + 1, 1e30f);
                    std::fill(arow + xa, arow + cb + 1, (u8)0);
                }
            } else {
                // A band not wholly in RAM is written pixel by pixel, skipping columns with no
                // address.
                for (s64 c = xa; c <= cb; ++c)
                    if (u16 *pp = ge_pixel_address(ge, (s32)c, (s32)r)) {
                        ge_store_pixel(ge, pp, colour);
                        if (drow) {
                            drow[c] = 1e30f;
                            arow[c] = 0;
                        }
                    }
            }
            // The watch message is printed only when the watched pixel has an address.
            if (r == env.watch_y && env.watch_x >= xa && env.watch_x <= cb && ge_pixel_address(ge, env.watch_x, (s32)r))
                log_out("[GEW] (%d,%d) = %04X by %s at %08X\n", env.watch_x, (int)r, colour, "fill",
                        g_ge_trace.rec_addr);
        }
    return pc + 16;
}

// ---------------------------------------------------------------------------
// Upload rectangle (0xD0) and upload (0x0E).
// ---------------------------------------------------------------------------
u32 ge_cmd_upload_rect(GeState *ge, u32 pc, u32 w) {
    GeRenderSettings *st = ge_settings();
    u32 w1 = ge_read32(ge, pc + 4), w2 = ge_read32(ge, pc + 8);
    st->upload_x = w1 & 0xFFFF;
    st->upload_y = w1 >> 16;
    st->upload_w = w2 & 0xFFFF;
    st->upload_h = w2 >> 16;
    // The count field gives the argument word total, so the command may carry extra words that are
    // skipped.
    return pc + 4 + 4 * (w & 0xFFFF);
}

u32 ge_cmd_upload(GeState *ge, u32 pc, u32 w) {
    GeRenderSettings *st = ge_settings();
    u32 src = ge_read32(ge, pc + 4);
    u32 n = w & 0xFFFF;
    u32 width = st->upload_w & 0xFFFF;
    // A zero upload width returns before the j % width division below.
    if (width == 0)
        return pc + 8;
    ge_charge_overhead(2 * (u64)n * GE_WORK_UPLOAD_PIXEL);
    for (u32 j = 0; j < 2 * n; ++j) {
        // Pixel j goes row-major across the upload width; each source word supplies two pixels,
        // low half first. Example: width 3 puts j = 4 at (x+1, y+1) from word 2's low half.
        s64 px = (s64)(st->upload_x & 0xFFFF) + j % width, py = (s64)(st->upload_y & 0xFFFF) + j / width;
        u16 *pp = ge_pixel_address(ge, (s32)px, (s32)py);
        if (!pp)
            continue;
        u32 word = ge_read32(ge, src + 4 * (j / 2));
        ge_store_pixel(ge, pp, (u16)((j & 1) ? word >> 16 : word & 0xFFFF));
    }
    return pc + 8;
}

// ---------------------------------------------------------------------------
// Readback (0xD1).
// ---------------------------------------------------------------------------
u32 ge_cmd_readback(GeState *ge, u32 pc, u32 w) {
    u32 next = pc + 4 + 4 * (w & 0xFFFF);
    u32 w1 = ge_read32(ge, pc + 4), w2 = ge_read32(ge, pc + 8);
    u32 x = w1 & 0xFFFF, y = w1 >> 16, width = w2 & 0xFFFF, height = w2 >> 16;
    u32 count = width * height;
    // Counts of 2^31 and above, and RAM too small for one whole word, skip the command.
    if (count == 0 || count >= 0x80000000u || ge->ram == nullptr || ge->ram_size < 4)
        return next;
    // P(k) reads surface pixel k in row-major order over the rectangle; an off-surface pixel reads
    // as 0.
    auto P = [&](u64 k) -> u32 {
        u64 px = x + k % width, py = y + k / width;
        if (px > 0x7FFFFFFF || py > 0x7FFFFFFF)
            return 0;
        u16 *p = ge_pixel_address(ge, (s32)px, (s32)py);
        if (!p)
            return 0;
        u16 v;
        std::memcpy(&v, p, 2);
        return v;
    };
    // Destination words at vertex base + 2j (j even) inside RAM only: the
    // destination offsets sweep less than 2^32 bytes, so the even j whose
    // word lies in RAM form at most two runs.
    const u64 D0 = (u32)(ge->vertex_base - GE_RAM_BASE);
    const u64 last_ok = ge->ram_size - 4; // highest offset of a whole word
    for (int pass = 0; pass < 2; ++pass) {
        u64 T0 = pass ? (1ull << 32) : 0;
        // D0 + 2j in [T0, T0 + last_ok]
        u64 lo_b = T0 > D0 ? T0 - D0 : 0;
        if (T0 + last_ok < D0)
            continue;
        u64 hi_b = T0 + last_ok - D0; // 2j <= hi_b
        // jlo is the first j with 2j at or past lo_b, then rounded up to even. Example: lo_b = 5
        // gives 3, then 4.
        u64 jlo = (lo_b + 1) / 2, jhi = hi_b / 2;
        if (jlo & 1)
            ++jlo;
        // Up to four million words: charged a thousand at a time, so that a
        // list past its bound stops here.
        for (u64 j = jlo; j <= jhi && j < count; j += 2) {
            if ((j - jlo) % 2048 == 0) {
                // Each charge covers at most 1024 words, or the words left up to jhi and count.
                ge_charge_overhead(std::min<u64>(1024, (std::min<u64>(jhi, count - 1) - j) / 2 + 1) *
                                   GE_WORK_READBACK_WORD);
                if (ge_list_over_budget())
                    return next;
            }
            // Pass 1 subtracts 2^32 to bring the wrapped destination back to a RAM offset.
            u32 off = (u32)(D0 + 2 * j - T0);
            // Each destination word packs pixel j in its low half and pixel j+1 in its high half.
            u32 val = P(j) | P(j + 1) << 16;
            std::memcpy(ge->ram + off, &val, 4);
            ge_note_write(off, 4);
        }
    }
    return next;
}

// ---------------------------------------------------------------------------
// Blit (0xD2) and transparent blit (0xD6).
// ---------------------------------------------------------------------------
u32 ge_cmd_blit(GeState *ge, u32 pc, u32 w) {
    u32 op = w >> 24;
    u32 next = pc + 4 + 4 * (w & 0xFFFF);
    const GeEnv &env = ge_env();
    u32 A = ge_read32(ge, pc + 4), S = ge_read32(ge, pc + 8), B = ge_read32(ge, pc + 12);
    // The env switch d2 swaps which operand is the source and which the destination.
    u32 src = env.d2 ? B : A, dst = env.d2 ? A : B;
    if (!env.d2 && op == 0xD6)
        return next;
    u32 width = S & 0xFFFF, height = S >> 16;
    // The width times height cap matches g_blit_buf's size, so staging never overruns it.
    if (width == 0 || height == 0 || width * height > 65536)
        return next;
    ge_charge_overhead((u64)width * height * GE_WORK_BLIT_PIXEL);
    s32 sx = (s32)(src & 0xFFFF), sy = (s32)(src >> 16), dx = (s32)(dst & 0xFFFF), dy = (s32)(dst >> 16);
    u32 k = 0;
    for (u32 r = 0; r < height; ++r)
        for (u32 c = 0; c < width; ++c) {
            u16 *p = ge_pixel_address(ge, sx + (s32)c, sy + (s32)r);
            // An off-surface source pixel reads as 0x8000, which the transparent blit then skips
            // and the plain blit stores.
            u16 v = 0x8000;
            if (p)
                std::memcpy(&v, p, 2);
            g_blit_buf[k++] = v;
        }
    k = 0;
    for (u32 r = 0; r < height; ++r)
        for (u32 c = 0; c < width; ++c) {
            u16 v = g_blit_buf[k++];
            // The transparent blit skips every staged pixel with bit 15 set.
            if (op == 0xD6 && (v & 0x8000))
                continue;
            u16 *p = ge_pixel_address(ge, dx + (s32)c, dy + (s32)r);
            if (p)
                ge_store_pixel(ge, p, v);
        }
    if (ge->trace_flag)
        log_out("[GET]   %02X: (%d,%d) %dx%d <- (%d,%d)\n", op, dx, dy, (int)width, (int)height, sx, sy);
    return next;
}
