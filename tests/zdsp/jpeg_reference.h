// Reference streams and decodes for the JPEG decoder's test and benchmark:
// a synthetic RGB picture, Debian's cjpeg to encode it, libjpeg-turbo's
// raw-data interface to decode it, and the split of a standard stream into
// the header and scan the movie player hands over (stuffed zero bytes
// dropped, as the movie encoder writes the entropy data).
#pragma once
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "common/types.h"

// A picture with smooth areas, sharp edges, fine texture and noise, so that
// every coefficient range and code length appears.
inline std::vector<u8> jref_image(int w, int h, u32 seed) {
    std::vector<u8> rgb((size_t)w * h * 3);
    u32 lcg = seed * 2654435761u + 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            lcg = lcg * 1664525u + 1013904223u;
            int noise = (int)(lcg >> 27) - 16;
            int r = x * 255 / w, g = y * 255 / h, b = 128 + ((x * y) & 63) - 32;
            int dx = x - w / 3, dy = y - h / 2;
            if (dx * dx + dy * dy < h * h / 16)
                r = 255 - r, b = 40;
            if (x > 2 * w / 3)
                g = ((x ^ y) & 4) ? 230 : 25;
            if ((y / 8) % 5 == 2)
                b = (x * 37) & 255;
            u8 *p = &rgb[((size_t)y * w + x) * 3];
            p[0] = (u8)std::min(255, std::max(0, r + noise));
            p[1] = (u8)std::min(255, std::max(0, g + noise / 2));
            p[2] = (u8)std::min(255, std::max(0, b - noise));
        }
    }
    return rgb;
}

// Encodes with cjpeg (extra options in `args`); empty on failure.
inline std::vector<u8> jref_cjpeg(const std::vector<u8> &rgb, int w, int h, const std::string &args,
                                  const std::string &dir) {
    static int serial;
    std::string base = dir + "/jpeg_ref_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    std::string ppm = base + ".ppm", jpg = base + ".jpg";
    std::vector<u8> out;
    FILE *f = std::fopen(ppm.c_str(), "wb");
    if (!f)
        return out;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
    std::string cmd = "cjpeg " + args + " -outfile " + jpg + " " + ppm + " 2>/dev/null";
    if (std::system(cmd.c_str()) == 0 && (f = std::fopen(jpg.c_str(), "rb"))) {
        u8 buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    std::remove(ppm.c_str());
    std::remove(jpg.c_str());
    return out;
}

// Header: SOI up to the first SOS. Scan: the SOS segment and the
// entropy-coded data to the end, every 0xFF 0x00 pair as 0xFF alone.
inline bool jref_split(const std::vector<u8> &jpg, std::vector<u8> *header, std::vector<u8> *scan) {
    size_t p = 2;
    while (p + 4 <= jpg.size() && jpg[p] == 0xFF && jpg[p + 1] != 0xDA)
        p += 2 + ((size_t)jpg[p + 2] << 8 | jpg[p + 3]);
    if (p + 4 > jpg.size() || jpg[p] != 0xFF)
        return false;
    header->assign(jpg.begin(), jpg.begin() + (long)p);
    size_t data = p + 2 + ((size_t)jpg[p + 2] << 8 | jpg[p + 3]);
    if (data > jpg.size())
        return false;
    scan->assign(jpg.begin() + (long)p, jpg.begin() + (long)data);
    for (size_t i = data; i < jpg.size(); ++i) {
        scan->push_back(jpg[i]);
        if (jpg[i] == 0xFF && i + 1 < jpg.size() && jpg[i + 1] == 0x00)
            ++i;
    }
    return true;
}

struct JrefError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

inline void jref_error_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JrefError *>(cinfo->err)->jump, 1); }

// libjpeg-turbo decompressor kept across pictures.
struct JrefDecoder {
    jpeg_decompress_struct cinfo;
    JrefError err;
};

inline void jref_init(JrefDecoder *d) {
    d->cinfo.err = jpeg_std_error(&d->err.mgr);
    d->err.mgr.error_exit = jref_error_exit;
    jpeg_create_decompress(&d->cinfo);
}

inline void jref_free(JrefDecoder *d) { jpeg_destroy_decompress(&d->cinfo); }

// Decodes a 4:2:0 stream whose sizes are multiples of 16 into raw planes
// (Y w x h, Cb and Cr w/2 x h/2) without colour conversion or upsampling.
// False when libjpeg fails or the picture is not such a stream or larger
// than max_w x max_h.
inline bool jref_decode_raw(JrefDecoder *d, const u8 *data, size_t len, u8 *y, u8 *cb, u8 *cr, int *w, int *h,
                            int max_w, int max_h) {
    jpeg_decompress_struct *c = &d->cinfo;
    if (setjmp(d->err.jump)) {
        jpeg_abort_decompress(c);
        return false;
    }
    jpeg_mem_src(c, data, (unsigned long)len);
    jpeg_read_header(c, TRUE);
    if (c->num_components != 3 || c->comp_info[0].h_samp_factor != 2 || c->comp_info[0].v_samp_factor != 2 ||
        c->image_width % 16 || c->image_height % 16 || (int)c->image_width > max_w || (int)c->image_height > max_h) {
        jpeg_abort_decompress(c);
        return false;
    }
    c->raw_data_out = TRUE;
    c->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(c);
    const int cw = (int)c->image_width, ch = (int)c->image_height;
    JSAMPROW yrows[16], cbrows[8], crrows[8];
    JSAMPARRAY planes[3] = {yrows, cbrows, crrows};
    while ((int)c->output_scanline < ch) {
        int line = (int)c->output_scanline;
        for (int i = 0; i < 16; ++i)
            yrows[i] = y + (size_t)(line + i) * cw;
        for (int i = 0; i < 8; ++i) {
            cbrows[i] = cb + (size_t)(line / 2 + i) * (cw / 2);
            crrows[i] = cr + (size_t)(line / 2 + i) * (cw / 2);
        }
        if (jpeg_read_raw_data(c, planes, 16) != 16) {
            jpeg_abort_decompress(c);
            return false;
        }
    }
    jpeg_finish_decompress(c);
    *w = cw;
    *h = ch;
    return true;
}
