// JPEG decoder of the movie player's video frames.
//
// Header parsing checks everything before the first sample is written, so a
// failed call leaves the caller's planes as they were. Corrupt entropy data
// is not detected: it decodes to whatever its bits say, and running out of
// data reads zero bits.
#include "zdsp/jpeg.h"

#include <array>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Zigzag position -> natural (row-major) position.
const u8 kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Per natural position n, the bits it sets in a BlockShape packed as rows
// (bits 0-7), AC rows (8-15) and columns (16-23).
constexpr std::array<u32, 64> kWhere = [] {
    std::array<u32, 64> bits{};
    for (int n = 0; n < 64; ++n)
        bits[n] = 1u << (n >> 3) | ((n & 7) ? 1u << (8 + (n >> 3)) : 0) | 1u << (16 + (n & 7));
    return bits;
}();

JpegDecoderState g_state;

typedef float f32x4 __attribute__((vector_size(16)));

// Inverse DCT basis: t[x][k] = C(k)/2 cos((2x + 1)k pi / 16), with
// C(0) = 1/sqrt(2), and its transpose for the row pass.
struct IdctTable {
    float t[8][8];
    float tt[8][8];
};

const IdctTable &idct_table() {
    static const IdctTable table = [] {
        IdctTable tab;
        for (int x = 0; x < 8; ++x) {
            tab.t[x][0] = (float)(1.0 * 0.7071067811865476 * 0.5);
            for (int k = 1; k < 8; ++k)
                tab.t[x][k] = (float)(std::cos(((2 * x + 1) * k) * 3.141592653589793 * 0.0625) * 0.5);
        }
        for (int x = 0; x < 8; ++x)
            for (int k = 0; k < 8; ++k)
                tab.tt[k][x] = tab.t[x][k];
        return tab;
    }();
    return table;
}

inline f32x4 load4(const float *p) {
    f32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight sums of one output row to samples: rounded to the nearest integer,
// ties to even (the default rounding mode), plus 128, clamped to a byte.
// The sums are clamped in float first: a huge coefficient would make the
// conversion to integer undefined, and any sum beyond +-1024 gives 0 or
// 255 either way.
inline void store8(f32x4 lo, f32x4 hi, u8 *dst) {
#if defined(__SSE2__)
    const __m128 min = _mm_set1_ps(-1024.0f), max = _mm_set1_ps(1024.0f);
    __m128i a = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(lo, min), max));
    __m128i b = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(hi, min), max));
    __m128i w = _mm_add_epi16(_mm_packs_epi32(a, b), _mm_set1_epi16(128));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(w, w));
#else
    for (int x = 0; x < 8; ++x) {
        float s = x < 4 ? lo[x] : hi[x - 4];
        s = s < -1024.0f ? -1024.0f : s > 1024.0f ? 1024.0f : s;
        // Adding and taking away 1.5 x 2^23 rounds in the current mode.
        int v = (int)((s + 12582912.0f) - 12582912.0f) + 128;
        dst[x] = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
#endif
}

// Which coefficients of a block may be non-zero: bit v of `rows` for row v,
// bit v of `ac_rows` for row v outside column 0, bit u of `cols` for column
// u in any row.
struct BlockShape {
    u32 rows, ac_rows, cols;
};

BlockShape shape_of(u32 where) { return BlockShape{where & 0xFF, (where >> 8) & 0xFF, where >> 16}; }

// Zero terms are left out of the float sums: adding a zero product leaves a
// sum unchanged (up to the sign of a zero, which rounds to the same sample),
// so the result equals the full sums in their order. Columns x = 0-3 and
// 4-7 are the two halves of each vector pair.
void idct(const s32 *c, BlockShape shape, u8 *dst, size_t stride, const IdctTable &tab) {
    if ((shape.rows & ~1u) == 0 && (shape.ac_rows & 1u) == 0) {
        // Only the DC term: every sample is T[y][0] x (c00 x T[0][0]).
        f32x4 s = f32x4{} + tab.t[0][0] * ((float)c[0] * tab.t[0][0]);
        u8 row[8];
        store8(s, s, row);
        for (int y = 0; y < 8; ++y)
            std::memcpy(dst + y * stride, row, 8);
        return;
    }
    if (shape.ac_rows == 0) {
        // Only column 0: every row of the first pass is constant, and so is
        // every output row. The eight output rows are the lanes here.
        f32x4 lo = f32x4{}, hi = f32x4{};
        for (u32 m = shape.rows; m; m &= m - 1) {
            int v = __builtin_ctz(m);
            float tv = (float)c[v * 8] * tab.t[0][0];
            lo += load4(tab.tt[v]) * tv;
            hi += load4(tab.tt[v] + 4) * tv;
        }
        u8 col[8];
        store8(lo, hi, col);
        for (int y = 0; y < 8; ++y)
            std::memset(dst + y * stride, col[y], 8);
        return;
    }
    f32x4 t[8][2];
    for (u32 m = shape.rows; m; m &= m - 1) {
        int v = __builtin_ctz(m);
        const s32 *cv = c + v * 8;
        if (!(shape.ac_rows & (1u << v))) {
            // A row without AC terms: one multiplication.
            t[v][0] = t[v][1] = f32x4{} + (float)cv[0] * tab.t[0][0];
            continue;
        }
        f32x4 lo = f32x4{}, hi = f32x4{};
        for (u32 mu = shape.cols | 1; mu; mu &= mu - 1) {
            int u = __builtin_ctz(mu);
            float cu = (float)cv[u];
            lo += load4(tab.tt[u]) * cu;
            hi += load4(tab.tt[u] + 4) * cu;
        }
        t[v][0] = lo;
        t[v][1] = hi;
    }
    if (shape.rows == 1) {
        // Only row 0: every output row is T[y][0] x t[0], and T[y][0] is
        // the same for every y.
        u8 row[8];
        store8(tab.t[0][0] * t[0][0], tab.t[0][0] * t[0][1], row);
        for (int y = 0; y < 8; ++y)
            std::memcpy(dst + y * stride, row, 8);
        return;
    }
    for (int y = 0; y < 8; ++y) {
        f32x4 lo = f32x4{}, hi = f32x4{};
        for (u32 m = shape.rows; m; m &= m - 1) {
            int v = __builtin_ctz(m);
            float tv = tab.t[y][v];
            lo += tv * t[v][0];
            hi += tv * t[v][1];
        }
        store8(lo, hi, dst + y * stride);
    }
}

// Bit reader. At least 32 unread bits after a refill: one Huffman code
// (at most 16 bits) and its extra bits (at most 15) per refill.
inline void refill(JpegBitReader *br) {
    if (br->bits >= 32)
        return;
    if (br->end - br->pos >= 8) {
        u64 word;
        std::memcpy(&word, br->pos, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        // Whole bytes only enter the count; the part of the next byte that
        // also lands in the buffer is that byte's real bits, ORed in again
        // by the next refill.
        br->buffer |= word >> br->bits;
        br->pos += (63 - br->bits) >> 3;
        br->bits |= 56;
        return;
    }
    while (br->bits <= 56) {
        u64 byte = br->pos < br->end ? *br->pos++ : 0;
        br->buffer |= byte << (56 - br->bits);
        br->bits += 8;
    }
}

inline void consume(JpegBitReader *br, u32 n) {
    br->buffer <<= n;
    br->bits -= n;
}

// s = 1-16 bits as a signed value (the EXTEND of the coding standard).
inline s32 receive_extend(JpegBitReader *br, u32 s) {
    s32 v = (s32)(br->buffer >> (64 - s));
    consume(br, s);
    if (v < (1 << (s - 1)))
        v -= (1 << s) - 1;
    return v;
}

// Codes longer than the look-up, tried length by length as the code is
// read, from the next 16 bits at the top of `buffer`: (length << 8) |
// symbol; 16 bits and symbol 0 when none matches. Takes the bits by value
// so that the reader stays in registers around the call.
u32 huffman_slow(u64 buffer, const JpegHuffmanTable *t) {
    for (int l = JPEG_LOOKUP_BITS + 1; l <= 16; ++l) {
        s32 code = (s32)(buffer >> (64 - l));
        if (t->counts[l] && code <= t->last_code[l])
            return (u32)l << 8 | t->values[t->value_index[l] + code - t->first_code[l]];
    }
    return 16u << 8;
}

// Needs 16 unread bits.
inline int huffman(JpegBitReader *br, const JpegHuffmanTable *t) {
    u32 e = t->lookup[br->buffer >> (64 - JPEG_LOOKUP_BITS)];
    if (!e)
        e = huffman_slow(br->buffer, t);
    consume(br, e >> 8);
    return e & 0xFF;
}

u32 be16(const u8 *p) { return (u32)p[0] << 8 | p[1]; }

s32 saturate32(s64 v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (s32)v; }

// One component's tables and DC predictor during a scan.
struct ScanComponent {
    const JpegHuffmanTable *dc, *ac;
    const s32 *ac_fast;
    const u16 *quant;
    s64 predictor;
};

// Decodes one block's coefficients (all zero on entry) and reports where
// the non-zero ones may be, as idct() takes it.
inline BlockShape decode_block(JpegBitReader *reader, ScanComponent *sc, s32 *coef) {
    // A local copy, kept in registers through the block.
    JpegBitReader local = *reader, *br = &local;
    refill(br);
    u32 s = (u32)huffman(br, sc->dc); // at most 15, the header checks it
    if (s) {
        // The predictor runs over the whole picture and its product with a
        // 16-bit entry can pass 32 bits: both are kept in 64 bits. The
        // bound only matters past 2^31 blocks and keeps the product defined.
        s64 p = sc->predictor + receive_extend(br, s);
        const s64 bound = (s64)1 << 46;
        sc->predictor = p > bound ? bound : p < -bound ? -bound : p;
    }
    coef[0] = saturate32(sc->predictor * sc->quant[0]);
    u32 where = coef[0] != 0;
    for (int k = 1; k < 64;) {
        refill(br);
        s32 value;
        s32 f = sc->ac_fast[br->buffer >> (64 - JPEG_LOOKUP_BITS)];
        if (f) {
            k += (f >> 10) & 15;
            if (k > 63) {
                // A run past the block's end: its extra bits are not read.
                consume(br, (u32)(f >> 5) & 31);
                break;
            }
            consume(br, (u32)f & 31);
            value = f >> 16;
        } else {
            u32 rs = (u32)huffman(br, sc->ac);
            u32 run = rs >> 4;
            s = rs & 15;
            if (s == 0) {
                if (run != 15)
                    break;
                k += 16;
                continue;
            }
            k += (int)run;
            if (k > 63)
                break;
            value = receive_extend(br, s);
        }
        u32 n = kZigzag[k];
        // |value| < 2^15 and the entry < 2^16: the product fits 32 bits.
        coef[n] = value * (s32)sc->quant[n];
        where |= kWhere[n];
        ++k;
    }
    *reader = local;
    return shape_of(where);
}

// AC symbols whose code and extra bits together fit the look-up, resolved
// at once: (value << 16) | (run << 10) | (code length << 5) | (code length
// + extra bits); 0 for the others, which take the symbol path.
void build_ac_fast(const JpegHuffmanTable *t, s32 *fast) {
    for (u32 i = 0; i < (1u << JPEG_LOOKUP_BITS); ++i) {
        u32 e = t->lookup[i], len = e >> 8, rs = e & 0xFF, s = rs & 15;
        fast[i] = 0;
        if (!e || s == 0 || len + s > JPEG_LOOKUP_BITS)
            continue;
        s32 v = (s32)((i >> (JPEG_LOOKUP_BITS - len - s)) & ((1u << s) - 1));
        if (v < (1 << (s - 1)))
            v -= (1 << s) - 1;
        fast[i] = (s32)((u32)v << 16 | (rs >> 4) << 10 | len << 5 | (len + s));
    }
}

// Reads the marker segments of the header into the state.
int parse_header(JpegDecoderState *st, const u8 *h, size_t len) {
    if (len <= 1)
        return -1;
    size_t p = (h[0] == 0xFF && h[1] == 0xD8) ? 2 : 0;
    if (len < p + 4)
        return -1;
    while (len - p >= 4) {
        if (h[p] != 0xFF)
            return -1;
        size_t seg = be16(h + p + 2);
        // A length covers its own two bytes; a smaller one is no segment.
        if (seg < 2 || p + seg + 2 > len)
            return -1;
        u8 marker = h[p + 1];
        const u8 *pay = h + p + 4;
        size_t n = seg - 2;
        if (marker == 0xDA)
            break;
        if (marker == 0xDB && n > 64) {
            size_t q = 0;
            for (;;) {
                u32 pq = pay[q] >> 4, tq = pay[q] & 3;
                size_t size = pq == 0 ? 64 : 128;
                if (q + 1 + size > n)
                    break;
                for (int j = 0; j < 64; ++j)
                    st->quant[tq][kZigzag[j]] = (u16)(pq == 0 ? pay[q + 1 + j] : be16(pay + q + 1 + 2 * j));
                q += 1 + size;
                if (n - q < 65)
                    break;
            }
        } else if (marker == 0xC0 || marker == 0xC1) {
            // Fields are read only inside the segment: a short one leaves
            // the size or the components out, which the checks reject.
            st->height = n >= 3 ? (s32)be16(pay + 1) : 0;
            st->width = n >= 5 ? (s32)be16(pay + 3) : 0;
            s32 count = n >= 6 ? pay[5] : 0;
            if (count > 3)
                count = 3;
            if (n >= 6 && (s32)((n - 6) / 3) < count)
                count = (s32)((n - 6) / 3);
            st->component_count = count;
            for (s32 i = 0; i < count; ++i) {
                const u8 *cp = pay + 6 + 3 * i;
                st->component_id[i] = cp[0];
                st->h_factor[i] = cp[1] >> 4;
                st->v_factor[i] = cp[1] & 15;
                st->quant_table[i] = cp[2] & 3;
            }
        } else if (marker == 0xC4) {
            size_t q = 0;
            while (q < n) {
                if (q + 17 > n)
                    return -1;
                u32 tc = pay[q] >> 4, th = pay[q] & 3;
                JpegHuffmanTable *t = tc == 0 ? &st->dc[th] : &st->ac[th];
                size_t total = 0;
                for (int l = 1; l <= 16; ++l)
                    total += pay[q + l];
                if (total > 256 || q + 17 + total > n)
                    return -1;
                // A DC difference has at most 15 bits; a larger category
                // would read more bits than a symbol's refill provides.
                if (tc == 0)
                    for (size_t i = 0; i < total; ++i)
                        if (pay[q + 17 + i] > 15)
                            return -1;
                t->counts[0] = 0;
                std::memcpy(t->counts + 1, pay + q + 1, 16);
                std::memcpy(t->values, pay + q + 17, total);
                jpeg_huffman_build(t);
                if (tc != 0)
                    build_ac_fast(t, st->ac_fast[th]);
                q += 17 + total;
            }
        }
        p += seg + 2;
    }
    return 0;
}

} // namespace

void jpeg_huffman_build(JpegHuffmanTable *t) {
    s32 code = 0, k = 0;
    for (int l = 1; l <= 16; ++l) {
        t->value_index[l] = k;
        t->first_code[l] = code;
        code += t->counts[l];
        k += t->counts[l];
        t->last_code[l] = t->counts[l] ? code - 1 : -1;
        code *= 2;
    }
    // Canonical codes are prefix-free even when a length holds more codes
    // than fit (the next length's first code then lies beyond all of its
    // bit patterns), so each code's prefixes are its own.
    std::memset(t->lookup, 0, sizeof t->lookup);
    for (int l = 1; l <= JPEG_LOOKUP_BITS; ++l) {
        if (!t->counts[l])
            continue;
        s32 hi = t->last_code[l] < (1 << l) - 1 ? t->last_code[l] : (1 << l) - 1;
        u32 shift = JPEG_LOOKUP_BITS - l;
        for (s32 c = t->first_code[l]; c <= hi; ++c) {
            u16 entry = (u16)(l << 8 | t->values[t->value_index[l] + c - t->first_code[l]]);
            for (u32 i = (u32)c << shift; i < (u32)(c + 1) << shift; ++i)
                t->lookup[i] = entry;
        }
    }
}

void jpeg_bit_reader_init(JpegBitReader *br, const u8 *data, u32 length) {
    br->pos = data;
    br->end = data + length;
    br->buffer = 0;
    br->bits = 0;
}

int jpeg_huffman_decode(JpegBitReader *br, const JpegHuffmanTable *table) {
    refill(br);
    return huffman(br, table);
}

void jpeg_idct_block(const s32 *coefficients, u8 *dst, u32 stride) {
    u32 where = 0;
    for (int n = 0; n < 64; ++n)
        if (coefficients[n])
            where |= kWhere[n];
    idct(coefficients, shape_of(where), dst, stride, idct_table());
}

int jpeg_decode_frame(const u8 *header, u32 header_length, const u8 *scan, u32 scan_length, u8 *y_plane, u8 *cb_plane,
                      u8 *cr_plane, s32 *out_width, s32 *out_height, s32 max_width, s32 max_height) {
    JpegDecoderState *st = &g_state;
    std::memset(st, 0, sizeof *st);
    int rc = parse_header(st, header, header_length);
    if (rc)
        return rc;
    if (st->width == 0 || st->height == 0 || st->component_count != 3)
        return -1;
    if (st->width > max_width || st->height > max_height || st->width % 16 || st->height % 16)
        return -2;

    // Scan header. Its length must cover the component count and the two
    // bytes of every component it declares.
    if (scan_length < 5 || scan[0] != 0xFF || scan[1] != 0xDA)
        return -3;
    size_t ls = be16(scan + 2);
    size_t ns = scan[4];
    if (scan_length < ls + 2 || ls < 3 + 2 * ns)
        return -3;
    int order[3] = {0, 1, 2};
    int dc_sel[3] = {0, 0, 0}, ac_sel[3] = {0, 0, 0};
    for (size_t i = 1; i <= ns && i <= 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (scan[2 * i + 3] != st->component_id[j])
                continue;
            order[i - 1] = j;
            dc_sel[j] = (scan[2 * i + 4] >> 4) & 3;
            ac_sel[j] = scan[2 * i + 4] & 3;
        }
    }

    ScanComponent comps[3];
    for (int c = 0; c < 3; ++c) {
        comps[c].dc = &st->dc[dc_sel[c]];
        comps[c].ac = &st->ac[ac_sel[c]];
        comps[c].ac_fast = st->ac_fast[ac_sel[c]];
        comps[c].quant = st->quant[st->quant_table[c]];
        comps[c].predictor = 0;
    }
    JpegBitReader br;
    jpeg_bit_reader_init(&br, scan + ls + 2, (u32)(scan_length - ls - 2));
    const IdctTable &tab = idct_table();
    const size_t width = (size_t)st->width, height = (size_t)st->height;
    const size_t cstride = width / 2;
    alignas(32) s32 coef[64] = {};
    for (size_t my = 0; my < height / 16; ++my) {
        for (size_t mx = 0; mx < width / 16; ++mx) {
            for (int o = 0; o < 3; ++o) {
                int c = order[o];
                int blocks = st->h_factor[c] * st->v_factor[c];
                ScanComponent *sc = &comps[c];
                for (int j = 0; j < blocks; ++j) {
                    BlockShape shape = decode_block(&br, sc, coef);
                    u8 *dst = nullptr;
                    size_t stride = cstride;
                    if (c == 0) {
                        // Extra luma blocks of unusual sampling factors
                        // land further down; those below the picture are
                        // not written.
                        size_t row = (2 * my + (size_t)(j >> 1)) * 8;
                        size_t col = (2 * mx + (size_t)(j & 1)) * 8;
                        if (row + 8 <= height)
                            dst = y_plane + row * width + col;
                        stride = width;
                    } else if (j == blocks - 1) {
                        // Every chroma block of an MCU lands on the same
                        // place, so only the last one shows.
                        dst = (c == 1 ? cb_plane : cr_plane) + my * 8 * cstride + mx * 8;
                    }
                    if (dst)
                        idct(coef, shape, dst, stride, tab);
                    // Back to all zero for the next block.
                    for (u32 m = shape.rows; m; m &= m - 1)
                        std::memset(coef + 8 * __builtin_ctz(m), 0, 8 * sizeof *coef);
                }
            }
        }
    }
    *out_width = st->width;
    *out_height = st->height;
    return 0;
}
