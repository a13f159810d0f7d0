// JPEG decoder: pictures encoded by Debian's cjpeg decoded against
// libjpeg-turbo's raw-data output, the inverse DCT against a double-precision
// formula, the Huffman look-up against bit-by-bit decoding, hand-built
// streams for the block grammar and hostile values, and the error table with
// the planes left untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/zdsp/jpeg_reference.h"
#include "zdsp/jpeg.h"

namespace {

// Default limits handed to the decoder, and the size of the luma plane; each chroma plane is a
// quarter of it, since 4:2:0 halves both axes.
constexpr int kMaxW = 640, kMaxH = 480;
// Fill byte of fresh planes: a sample still equal to it after a decode was never written, which
// the guard checks and the error cases rely on.
constexpr u8 kUnwritten = 0x5A;

// Three planes sized for the largest picture and filled with kUnwritten; the tests build a fresh
// set for the decodes they inspect, so earlier results cannot hide a write.
struct Planes {
    std::vector<u8> y, cb, cr;
    Planes() : y(kMaxW * kMaxH, kUnwritten), cb(kMaxW * kMaxH / 4, kUnwritten), cr(kMaxW * kMaxH / 4, kUnwritten) {}
    // True only when no byte of any plane changed; the error cases use it to show that a failing
    // decode wrote nothing.
    bool untouched() const {
        for (const auto *p : {&y, &cb, &cr})
            for (u8 b : *p)
                if (b != kUnwritten)
                    return false;
        return true;
    }
};

// Runs jpeg_decode_frame on whole vectors into the three planes of out and returns its status
// code: 0 on success, or one of the negative codes that the last test lists.
int decode(const std::vector<u8> &header, const std::vector<u8> &scan, Planes *out, s32 *w, s32 *h, s32 max_w = kMaxW,
           s32 max_h = kMaxH) {
    return jpeg_decode_frame(header.data(), (u32)header.size(), scan.data(), (u32)scan.size(), out->y.data(),
                             out->cb.data(), out->cr.data(), w, h, max_w, max_h);
}

// Encodes the synthetic picture of that size with cjpeg. The seed follows from the size (48 x 32
// gives 48 * 31 + 32 = 1520), so a size always yields the same picture. The result is empty on
// failure.
std::vector<u8> cjpeg(int w, int h, const std::string &args) {
    return jref_cjpeg(jref_image(w, h, (u32)(w * 31 + h)), w, h, args, testing::TempDir());
}

// Largest absolute per-byte difference over n bytes; 0 when n is 0.
int max_difference(const u8 *a, const u8 *b, size_t n) {
    int worst = 0;
    for (size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::abs((int)a[i] - (int)b[i]));
    return worst;
}

// ---------------------------------------------------------------------------
// Hand-built streams: one quantisation table, a DC table whose 4-bit codes
// are the categories 0-15 and an AC table of four 2-bit codes.
// ---------------------------------------------------------------------------
enum AcCode : u32 { kEob = 0, kZrl = 1, kRun0Size1 = 2, kRun14Size1 = 3 };

// Writes bits most significant first into whole bytes, with acc holding the n bits of the
// unfinished byte. No zero byte is added after 0xFF, matching scans whose stuffed zeros are
// dropped.
struct Bits {
    std::vector<u8> bytes;
    u32 acc = 0;
    int n = 0;
    void put(u32 v, int count) {
        for (int i = count - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1);
            if (++n == 8) {
                bytes.push_back((u8)acc);
                acc = 0;
                n = 0;
            }
        }
    }
    // JPEG's magnitude code: a positive value is written as is and a negative one as v + 2^s - 1.
    // So in 2 bits, -3 is 00 and 3 is 11. The caller must pass an s large enough for |v|.
    void value(int v, int s) { put((u32)(v > 0 ? v : v + (1 << s) - 1), s); }
    // The category is the bit length of |diff|. Diff 8 passes 1, 2, 4 and 8 and stops at 16,
    // giving 4. That is sent as its own 4-bit code, because the DC table maps code n to category
    // n, followed by the bits 1000. An |diff| of 32768 or more reaches category 16.
    void dc(int diff) {
        int s = 0;
        while (s < 16 && std::abs(diff) >= (1 << s))
            ++s;
        put((u32)s, 4);
        if (s)
            value(diff, s);
    }
    // The AC table gives its four symbols the canonical 2-bit codes 00, 01, 10 and 11 in the order
    // EOB, ZRL, run 0 size 1, run 14 size 1, so each enum value is its own code.
    void ac(AcCode code) { put(code, 2); }
    void dc_only(int diff) // a block of its DC difference alone
    {
        dc(diff);
        ac(kEob);
    }
    // Pads the last byte with zero bits and returns everything written.
    std::vector<u8> done() {
        while (n)
            put(0, 1);
        return bytes;
    }
};

// A marker segment: 0xFF, the marker, then a big-endian length that counts its own two bytes plus
// the payload.
std::vector<u8> segment(u8 marker, const std::vector<u8> &payload) {
    std::vector<u8> s = {0xFF, marker, (u8)((payload.size() + 2) >> 8), (u8)(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<u8> kSoi = {0xFF, 0xD8};

// DQT for 8-bit table 0 (first payload byte 0x00), with all 64 entries equal to entry.
std::vector<u8> dqt8(u8 entry) {
    std::vector<u8> p(65, entry);
    p[0] = 0x00;
    return segment(0xDB, p);
}

// Frame header with `nf` in its count byte and the first `present` of the
// components (luma factors as given, chroma 1x1), all on table 0.
std::vector<u8> sof(int w, int h, u8 luma_factors = 0x22, int nf = 3, int present = 3) {
    // Precision 8, then height and width big-endian, then the component count; the components are
    // numbered from 1 to present.
    std::vector<u8> p = {8, (u8)(h >> 8), (u8)h, (u8)(w >> 8), (u8)w, (u8)nf};
    for (int i = 0; i < present; ++i)
        p.insert(p.end(), {(u8)(i + 1), i == 0 ? luma_factors : (u8)0x11, 0});
    return segment(0xC0, p);
}

// Two tables in one DHT. DC table 0 has sixteen 4-bit codes for the categories 0-15, the last of
// which can be replaced to test category 16. AC table 0 (class byte 0x10) has four 2-bit codes,
// for EOB 0x00, ZRL 0xF0, run 0 size 1 0x01 and run 14 size 1 0xE1.
std::vector<u8> dht_payload(u8 dc_top_value = 15) {
    std::vector<u8> p = {0x00, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (u8 v = 0; v < 16; ++v)
        p.push_back(v == 15 ? dc_top_value : v);
    p.insert(p.end(), {0x10, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xF0, 0x01, 0xE1});
    return p;
}

// SOI, DQT, SOF0, DHT. With the default 2x2 luma factors an MCU covers 16 x 16 and holds six
// blocks: four luma, then Cb and Cr.
std::vector<u8> header(int w, int h, u8 luma_factors = 0x22, std::vector<u8> dqt = dqt8(1)) {
    return cat({kSoi, dqt, sof(w, h, luma_factors), segment(0xC4, dht_payload())});
}

// SOS of three components, all on DC and AC table 0, with spectral range 0-63 and approximation 0,
// followed by the entropy data. The ids default to 1-3, matching sof.
std::vector<u8> scan(const std::vector<u8> &data, const u8 ids[3] = nullptr) {
    static const u8 kIds[3] = {1, 2, 3};
    if (!ids)
        ids = kIds;
    std::vector<u8> s = segment(0xDA, {3, ids[0], 0x00, ids[1], 0x00, ids[2], 0x00, 0, 63, 0});
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

// The sample of a block whose only coefficient is a DC of 8k (quantiser 1).
u8 flat(int k) { return (u8)(128 + k); }

// True when the 8x8 block at block column bx and block row by, in a plane with the given stride,
// holds only value.
bool block_is(const std::vector<u8> &plane, size_t stride, size_t bx, size_t by, u8 value) {
    for (size_t y = 0; y < 8; ++y)
        for (size_t x = 0; x < 8; ++x)
            if (plane[(by * 8 + y) * stride + bx * 8 + x] != value)
                return false;
    return true;
}

// ---------------------------------------------------------------------------

struct ReferenceCase {
    // Picture size, cjpeg quality and extra cjpeg options for one reference case.
    int w, h, quality;
    const char *extra;
};

// For each case, cjpeg encodes, libjpeg-turbo decodes the whole file raw, and the decoder under
// test decodes the split header and scan. Every sample may differ from the reference by at most 1.
TEST(JpegDecoder, MatchesLibjpeg) {
    const ReferenceCase cases[] = {
        {16, 16, 3, ""},
        {16, 16, 50, ""},
        {16, 16, 95, ""},
        {16, 16, 100, ""},
        {48, 32, 3, ""},
        {48, 32, 50, ""},
        {48, 32, 95, ""},
        {48, 32, 100, ""},
        {640, 480, 3, ""},
        {640, 480, 50, ""},
        {640, 480, 95, ""},
        {640, 480, 100, ""},
        {640, 480, 75, "-optimize"},
    };
    // One libjpeg-turbo decompressor serves every case and is freed at the end. want is reused as
    // well, and only its first picture-sized bytes are compared.
    JrefDecoder ref;
    jref_init(&ref);
    Planes want;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " quality " << c.quality << " " << c.extra);
        std::vector<u8> jpg = cjpeg(c.w, c.h, "-quality " + std::to_string(c.quality) + " " + c.extra);
        ASSERT_FALSE(jpg.empty()) << "cjpeg failed";
        std::vector<u8> hdr, scn;
        ASSERT_TRUE(jref_split(jpg, &hdr, &scn));
        int rw = 0, rh = 0;
        // jref_decode_raw accepts only 4:2:0 pictures whose sides are multiples of 16, so this
        // also requires cjpeg to have produced such a stream.
        ASSERT_TRUE(jref_decode_raw(&ref, jpg.data(), jpg.size(), want.y.data(), want.cb.data(), want.cr.data(), &rw,
                                    &rh, kMaxW, kMaxH));
        Planes got;
        s32 w = 0, h = 0;
        ASSERT_EQ(decode(hdr, scn, &got, &w, &h), 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        size_t luma = (size_t)c.w * c.h;
        EXPECT_LE(max_difference(got.y.data(), want.y.data(), luma), 1);
        EXPECT_LE(max_difference(got.cb.data(), want.cb.data(), luma / 4), 1);
        EXPECT_LE(max_difference(got.cr.data(), want.cr.data(), luma / 4), 1);
        // At 640 x 480 the picture fills the planes, leaving no byte beyond it to check.
        if (luma < got.y.size()) { // nothing beyond the picture's planes
            EXPECT_EQ(got.y[luma], kUnwritten);
            EXPECT_EQ(got.cb[luma / 4], kUnwritten);
            EXPECT_EQ(got.cr[luma / 4], kUnwritten);
        }
    }
    jref_free(&ref);
}

// Header forms that decode to the same picture as cjpeg's own header.
TEST(JpegDecoder, HeaderVariants) {
    std::vector<u8> jpg = cjpeg(48, 32, "-quality 80");
    std::vector<u8> hdr, scn;
    ASSERT_TRUE(jref_split(jpg, &hdr, &scn));
    Planes base;
    s32 w, h;
    ASSERT_EQ(decode(hdr, scn, &base, &w, &h), 0);

    // Walks the segments from just after SOI to SOF0. The length at offsets 2-3 counts itself, so
    // the next marker lies 2 + length further on.
    size_t sof_at = 2;
    while (hdr[sof_at + 1] != 0xC0)
        sof_at += 2 + (hdr[sof_at + 2] << 8 | hdr[sof_at + 3]);
    // Offsets from the SOF marker: 3 is the low length byte (17 becomes 20), 9 is the component
    // count, and 10-18 are the three component entries, so the fourth entry goes in at 19.
    std::vector<u8> four = hdr; // a fourth component, ignored
    four[sof_at + 3] += 3;
    four[sof_at + 9] = 4;
    four.insert(four.begin() + (long)sof_at + 19, {4, 0x11, 0});

    const struct {
        const char *name;
        std::vector<u8> header;
    } variants[] = {
        {"without SOI", std::vector<u8>(hdr.begin() + 2, hdr.end())},
        {"four components", four},
        {"restart interval and APP segments after the tables",
         cat({hdr, segment(0xDD, {0, 0}), segment(0xE5, {1, 2, 3}), segment(0xFE, {})})},
    };
    for (const auto &v : variants) {
        SCOPED_TRACE(v.name);
        Planes got;
        ASSERT_EQ(decode(v.header, scn, &got, &w, &h), 0);
        // Whole planes are compared, so every variant must match base byte for byte, including the
        // area left unwritten.
        EXPECT_EQ(got.y, base.y);
        EXPECT_EQ(got.cb, base.cb);
        EXPECT_EQ(got.cr, base.cr);
    }
}

TEST(JpegDecoder, IdctAgainstDoubleFormula) {
    // The double-precision 2D inverse DCT for one sample (x, y), before the 128 level shift is
    // added.
    auto reference = [](const s32 *c, int x, int y) {
        double s = 0;
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
                s += cu * cv / 4 * c[v * 8 + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                     std::cos((2 * y + 1) * v * M_PI / 16);
            }
        return s;
    };
    std::mt19937 rng(7);
    std::vector<std::vector<s32>> blocks;
    // Edge blocks: all zero, every coefficient INT32_MAX, and a checkerboard of INT32_MIN and
    // INT32_MAX, putting values at the s32 limits through the transform.
    blocks.push_back(std::vector<s32>(64, 0));
    blocks.push_back(std::vector<s32>(64, INT32_MAX));
    std::vector<s32> alternating(64);
    for (int i = 0; i < 64; ++i)
        alternating[i] = ((i >> 3) + i) & 1 ? INT32_MIN : INT32_MAX;
    blocks.push_back(alternating);
    // 300 random blocks, each with up to 19 nonzero terms. Every third block draws terms from
    // ±4096 and the rest from ±300. Some blocks are confined to one line of coefficients, and the
    // DC is always set within ±1024.
    for (int n = 0; n < 300; ++n) {
        std::vector<s32> c(64, 0);
        int terms = (int)(rng() % 20);
        int range = n % 3 == 0 ? 4096 : 300;
        for (int t = 0; t < terms; ++t) {
            u32 at = rng() % 64;
            if (n % 4 == 1)
                at &= 0x38; // column 0 only
            else if (n % 4 == 2)
                at &= 7; // row 0 only
            c[at] = (s32)(rng() % (2 * range + 1)) - range;
        }
        c[0] = (s32)(rng() % 2049) - 1024;
        blocks.push_back(c);
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        // An output stride of 10 leaves two spare columns per row; column 8 must stay kUnwritten.
        u8 out[8 * 10];
        std::memset(out, kUnwritten, sizeof out);
        jpeg_idct_block(blocks[b].data(), out, 10);
        // Float sums of huge coefficients are off by up to about 1e-6 of
        // their magnitude: only samples clear of that are checked there.
        double magnitude = 0;
        for (s32 c : blocks[b])
            magnitude += std::fabs((double)c);
        // For the all-INT32_MAX block the magnitudes sum to about 1.37e11, giving a margin near
        // 137,000. There, only samples far outside 0-255 are checked and the rounding check is
        // skipped. For the random blocks the margin stays below 0.1.
        double margin = 1e-6 * magnitude;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                double s = reference(blocks[b].data(), x, y) + 128;
                int got = out[y * 10 + x];
                // Reference values clearly above 255 or below 0 must clamp; the rest may differ
                // from the rounded reference by 1.
                if (s > 255.5 + margin) {
                    ASSERT_EQ(got, 255) << "x " << x << " y " << y;
                } else if (s < -0.5 - margin) {
                    ASSERT_EQ(got, 0) << "x " << x << " y " << y;
                } else if (margin < 0.5) {
                    ASSERT_LE(std::abs(got - (int)std::lround(s)), 1) << "x " << x << " y " << y;
                }
            }
            EXPECT_EQ(out[y * 10 + 8], kUnwritten);
        }
    }
    // A DC of 8 sums to 0.99999994 in float, which rounds to 1.
    s32 dc8[64] = {8};
    u8 out[64];
    // A stride of 8 makes out a plain 8x8 block.
    jpeg_idct_block(dc8, out, 8);
    for (u8 v : out)
        EXPECT_EQ(v, 129);
}

// The bits a plain bit-at-a-time reader gives, against the look-up decoder.
TEST(JpegDecoder, HuffmanMatchesBitByBit) {
    std::mt19937 rng(12);
    // 200 random tables. jpeg_huffman_build fills first_code, last_code and value_index, and the
    // reference below walks the canonical codes one bit at a time using those fields.
    for (int round = 0; round < 200; ++round) {
        JpegHuffmanTable t;
        std::memset(&t, 0, sizeof t);
        int total = 0;
        for (int l = 1; l <= 16; ++l) {
            // Sparse counts, sometimes more codes than a length can hold.
            int c = rng() % 4 == 0 ? (int)(rng() % (round % 5 == 0 ? 6 : 3) << (l > 8 ? 1 : 0)) : 0;
            if (round % 7 == 0)
                c = 0; // no codes at all: every symbol takes 16 bits
            // The counts together never exceed the 256 entries of values.
            c = std::min(c, 256 - total);
            t.counts[l] = (u8)c;
            total += c;
        }
        for (int i = 0; i < 256; ++i)
            t.values[i] = (u8)rng();
        jpeg_huffman_build(&t);

        std::vector<u8> data(64);
        // A third of the bytes are 0xFF and many are 0x00. The reference reads each byte as plain
        // data, so the look-up decoder must not treat 0xFF 0x00 as stuffing.
        for (auto &b : data)
            b = rng() % 3 == 0 ? 0xFF : rng() % 3 == 0 ? 0x00 : (u8)rng();
        size_t bitpos = 0;
        auto bit = [&]() -> s32 {
            size_t byte = bitpos >> 3;
            // Past the 64 bytes the reference supplies zero bits. Sixty symbols of up to 16 bits
            // can need 960 bits, more than the 512 given, so the decoder must match that as well.
            s32 v = byte < data.size() ? (data[byte] >> (7 - (bitpos & 7))) & 1 : 0;
            ++bitpos;
            return v;
        };
        JpegBitReader br;
        jpeg_bit_reader_init(&br, data.data(), (u32)data.size());
        for (int n = 0; n < 60; ++n) {
            s32 code = 0, want = 0;
            // A code matches at length l when it does not exceed last_code[l]; its value sits at
            // value_index[l] plus its offset from first_code[l]. With no match within 16 bits,
            // want stays 0.
            for (int l = 1; l <= 16; ++l) {
                code = code * 2 + bit();
                if (t.counts[l] && code <= t.last_code[l]) {
                    want = t.values[t.value_index[l] + code - t.first_code[l]];
                    break;
                }
            }
            ASSERT_EQ(jpeg_huffman_decode(&br, &t), want) << "round " << round << " symbol " << n;
        }
    }
}

// Block grammar: a run of sixteen zeros that carries k past 63 and a run that
// does so end the block without reading further bits.
TEST(JpegDecoder, RunsPastTheBlockEnd) {
    Bits b;
    b.dc(0); // Y0: ZRL at k = 1, 17, 33, 49; the last ends the block
    for (int i = 0; i < 4; ++i)
        b.ac(kZrl);
    // Y1's DC difference of 8 makes the predictor 8, a block of flat(1); Y2 and Y3 each add 8
    // more.
    b.dc_only(8); // Y1
    b.dc(8);      // Y2: three ZRL to k = 49, one coefficient, then run 14 to 64
    for (int i = 0; i < 3; ++i)
        b.ac(kZrl);
    // The coefficient 1 lands at zigzag position 49, after which k is 50 and run 14 takes it to
    // 64.
    b.ac(kRun0Size1);
    b.put(1, 1);
    // Run 14 size 1 carries k past 63, so its one magnitude bit is never read. If it were read,
    // Y3's DC code would start one bit late and Y3 would not come out as flat(3).
    b.ac(kRun14Size1);
    b.dc_only(8); // Y3
    // Cb and Cr keep their own predictors, starting at 0, so a difference of -16 gives a DC of
    // -16, a block of flat(-2).
    for (int c = 0; c < 2; ++c)
        b.dc_only(-16);
    Planes got;
    s32 w, h;
    ASSERT_EQ(decode(header(16, 16), scan(b.done()), &got, &w, &h), 0);
    EXPECT_TRUE(block_is(got.y, 16, 0, 0, flat(0)));
    EXPECT_TRUE(block_is(got.y, 16, 1, 0, flat(1)));
    // Y2's coefficients in natural order: DC 16 from the predictor, and zigzag position 49 at row
    // 7, column 3. The same inverse DCT turns them into the expected rows.
    s32 coef[64] = {16};
    coef[59] = 1; // zigzag position 49
    u8 want[64];
    jpeg_idct_block(coef, want, 8);
    for (int y = 0; y < 8; ++y)
        EXPECT_EQ(0, std::memcmp(&got.y[(8 + y) * 16], want + 8 * y, 8)) << "row " << y;
    EXPECT_TRUE(block_is(got.y, 16, 1, 1, flat(3)));
    EXPECT_TRUE(block_is(got.cb, 8, 0, 0, flat(-2)));
    EXPECT_TRUE(block_is(got.cr, 8, 0, 0, flat(-2)));
}

// DC differences of category 15 against 16-bit quantisers of 65535: the
// predictor times the quantiser passes 32 bits from the second block on and
// saturates, so luma stays white and chroma black.
TEST(JpegDecoder, DequantisationBeyond32Bits) {
    // A DQT payload of 129 bytes: 0x10 selects 16-bit table 0, followed by 64 entries of 0xFFFF.
    std::vector<u8> q16(129, 0xFF);
    q16[0] = 0x10;
    Bits b;
    // A 64 x 16 picture is four MCUs. The luma predictor grows by 32767 per block, category 15
    // being the largest below 32768, and the chroma predictors fall by as much. 32767 x 65535 is
    // 2147385345, still below 2^31, but 65534 x 65535 is not.
    for (int mcu = 0; mcu < 4; ++mcu) {
        for (int j = 0; j < 4; ++j)
            b.dc_only(32767);
        for (int c = 0; c < 2; ++c)
            b.dc_only(-32767);
    }
    Planes got;
    s32 w, h;
    ASSERT_EQ(decode(header(64, 16, 0x22, segment(0xDB, q16)), scan(b.done()), &got, &w, &h), 0);
    for (size_t i = 0; i < 64 * 16; ++i)
        ASSERT_EQ(got.y[i], 255) << i;
    for (size_t i = 0; i < 32 * 8; ++i) {
        ASSERT_EQ(got.cb[i], 0) << i;
        ASSERT_EQ(got.cr[i], 0) << i;
    }
}

// Luma sampled 2x4: blocks 4-7 of an MCU land one block row further down;
// in the last MCU row they would fall below the picture and are skipped.
TEST(JpegDecoder, LumaBlocksBelowThePictureSkipped) {
    Bits b;
    // pred tracks the luma DC predictor, so each block's difference brings its DC to target.
    int pred = 0;
    for (int mcu = 0; mcu < 2; ++mcu) {
        for (int j = 0; j < 8; ++j) {
            // Block j of MCU mcu gets DC 8 * (10 * mcu + j + 1), a block of flat(10 * mcu + j +
            // 1): 1-8 in the first MCU and 11-18 in the second.
            int target = 8 * (10 * mcu + j + 1);
            b.dc_only(target - pred);
            pred = target;
        }
        for (int c = 0; c < 2; ++c)
            b.dc_only(0);
    }
    // 0x24 makes luma 2 wide and 4 high, eight blocks per MCU placed two per block row.
    std::vector<u8> hdr = header(16, 32, 0x24), scn = scan(b.done());
    // Planes of exactly the picture's size, followed by a guard.
    std::vector<u8> y(16 * 32 + 512, kUnwritten), cb(8 * 16 + 64, kUnwritten), cr = cb;
    s32 w, h;
    // The limits of 16 x 32 equal the picture, and the planes end in guard bytes that must stay
    // kUnwritten.
    ASSERT_EQ(jpeg_decode_frame(hdr.data(), (u32)hdr.size(), scn.data(), (u32)scn.size(), y.data(), cb.data(),
                                cr.data(), &w, &h, 16, 32),
              0);
    // MCU row 0's lower blocks were overwritten by MCU row 1's upper ones.
    EXPECT_TRUE(block_is(y, 16, 0, 0, flat(1)));
    EXPECT_TRUE(block_is(y, 16, 1, 0, flat(2)));
    EXPECT_TRUE(block_is(y, 16, 0, 1, flat(3)));
    EXPECT_TRUE(block_is(y, 16, 1, 1, flat(4)));
    // Block rows 2 and 3 hold 11-14, the second MCU's upper blocks. Its blocks 15-18 would fall in
    // rows 4 and 5, below the 32 lines, and the guard check shows they were not written.
    EXPECT_TRUE(block_is(y, 16, 0, 2, flat(11)));
    EXPECT_TRUE(block_is(y, 16, 1, 2, flat(12)));
    EXPECT_TRUE(block_is(y, 16, 0, 3, flat(13)));
    EXPECT_TRUE(block_is(y, 16, 1, 3, flat(14)));
    for (size_t i = 16 * 32; i < y.size(); ++i)
        ASSERT_EQ(y[i], kUnwritten) << i;
    for (size_t i = 8 * 16; i < cb.size(); ++i)
        ASSERT_EQ(cb[i], kUnwritten) << i;
}

// Tables and selectors the header does not give stay zero.
TEST(JpegDecoder, MissingTablesDecodeAsZero) {
    Bits b;
    for (int j = 0; j < 6; ++j)
        b.dc_only(8);
    std::vector<u8> data = b.done();
    s32 w, h;
    // A DQT of 64 payload bytes holds no table: every coefficient is 0.
    Planes flat128;
    // Its first byte, 9, is followed by only 63 bytes, one short of a 64-entry table, so quantiser
    // table 0 keeps its zero entries.
    ASSERT_EQ(decode(header(16, 16, 0x22, segment(0xDB, std::vector<u8>(64, 9))), scan(data), &flat128, &w, &h), 0);
    for (size_t i = 0; i < 256; ++i)
        ASSERT_EQ(flat128.y[i], 128);
    // Scan ids that match no component keep the order and table 0.
    Planes normal, unmatched;
    const u8 ids[3] = {7, 8, 9};
    // Six DC differences of 8: the luma predictor reaches 32 by the fourth block, so Y3 is
    // flat(4), while Cb and Cr each get one difference and come out flat(1).
    ASSERT_EQ(decode(header(16, 16), scan(data), &normal, &w, &h), 0);
    std::vector<u8> odd = scan(data, ids);
    for (int i = 0; i < 3; ++i)
        odd[6 + 2 * i] = 0x33; // selectors of tables that do not exist
    ASSERT_EQ(decode(header(16, 16), odd, &unmatched, &w, &h), 0);
    EXPECT_EQ(unmatched.y, normal.y);
    EXPECT_EQ(unmatched.cb, normal.cb);
    EXPECT_TRUE(block_is(normal.y, 16, 1, 1, flat(4)));
    EXPECT_TRUE(block_is(normal.cr, 8, 0, 0, flat(1)));
}

// expect is the decoder's return code. max_w and max_h are the limits handed to it, 640 x 480
// unless a case sets them.
struct ErrorCase {
    const char *name;
    std::vector<u8> header, scan;
    int expect;
    s32 max_w = kMaxW, max_h = kMaxH;
};

TEST(JpegDecoder, ErrorsLeaveThePlanesUntouched) {
    // All-zero bits decode as DC category 0 followed by EOB, six bits per block. So 16 zero bytes
    // cover the 36 bits of the one MCU, which decodes to flat 128.
    std::vector<u8> data = Bits().done();
    for (int i = 0; i < 16; ++i)
        data.push_back(0);
    const std::vector<u8> good_h = header(16, 16), good_s = scan(data);
    const std::vector<u8> dqt = dqt8(1), dht = segment(0xC4, dht_payload());
    auto sized = [&](int w, int h) { return cat({kSoi, dqt, sof(w, h), dht}); };
    auto split = [](const std::vector<u8> &jpg, bool want_header) {
        std::vector<u8> hd, sc;
        EXPECT_TRUE(jref_split(jpg, &hd, &sc));
        return want_header ? hd : sc;
    };
    // cjpeg outputs the decoder must refuse: a progressive stream, a single-component stream, and
    // a width of 40, which is not a multiple of 16.
    std::vector<u8> progressive = cjpeg(32, 32, "-progressive");
    std::vector<u8> gray = cjpeg(32, 32, "-grayscale");
    std::vector<u8> odd_width = cjpeg(40, 32, "");
    ASSERT_FALSE(progressive.empty() || gray.empty() || odd_width.empty());
    // Sixteen counts of 255 add up to 4080 codes, more than the 256 values a table can hold.
    std::vector<u8> dht_many(17, 0xFF);
    dht_many[0] = 0x10;
    // Five 2-bit codes are counted, but only two values follow.
    std::vector<u8> dht_short = {0x10, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    std::vector<u8> short_scan = good_s;
    short_scan.resize(13); // the SOS segment is 14 bytes

    // The return codes group the errors: -1 for a header the decoder cannot use, -2 for a size
    // that is not a multiple of 16 or exceeds the limits, and -3 for a broken scan.
    std::vector<ErrorCase> cases = {
        {"control: the good stream, DC categories up to 15", good_h, good_s, 0},
        {"empty header", {}, good_s, -1},
        {"one header byte", {0xFF}, good_s, -1},
        {"SOI and three bytes", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, good_s, -1},
        {"segment without 0xFF", cat({good_h, {0x00, 0xE0, 0x00, 0x02}}), good_s, -1},
        {"segment past the header", std::vector<u8>(good_h.begin(), good_h.end() - 1), good_s, -1},
        {"segment length 1", cat({good_h, {0xFF, 0xE1, 0x00, 0x01}}), good_s, -1},
        {"segment length 0", cat({good_h, {0xFF, 0xE1, 0x00, 0x00, 0xFF, 0xE1}}), good_s, -1},
        {"DC category 16", cat({kSoi, dqt, sof(16, 16), segment(0xC4, dht_payload(16))}), good_s, -1},
        {"DHT counts beyond the segment", cat({good_h, segment(0xC4, {0x00, 1, 2})}), good_s, -1},
        {"DHT of more than 256 values", cat({good_h, segment(0xC4, dht_many)}), good_s, -1},
        {"DHT values beyond the segment", cat({good_h, segment(0xC4, dht_short)}), good_s, -1},
        {"no frame header", cat({kSoi, dqt, dht}), good_s, -1},
        {"two components", cat({kSoi, dqt, sof(16, 16, 0x22, 2, 2), dht}), good_s, -1},
        {"frame header cut short", cat({kSoi, dqt, sof(16, 16, 0x22, 3, 2), dht}), good_s, -1},
        {"progressive", split(progressive, true), split(progressive, false), -1},
        {"grayscale", split(gray, true), split(gray, false), -1},
        {"width 40", split(odd_width, true), split(odd_width, false), -2},
        {"656 x 480", sized(656, 480), good_s, -2},
        {"632 x 480", sized(632, 480), good_s, -2},
        {"640 x 496", sized(640, 496), good_s, -2},
        {"above the caller's limits", sized(640, 480), good_s, -2, 320, 240},
        {"empty scan", good_h, {}, -3},
        {"scan of 4 bytes", good_h, {0xFF, 0xDA, 0x00, 0x0C}, -3},
        {"scan without SOS", good_h, {0xFF, 0xDB, 0x00, 0x0C, 3, 1, 0, 2, 0, 3, 0, 0, 63, 0}, -3},
        {"scan shorter than its SOS segment", good_h, short_scan, -3},
        {"SOS length 2", good_h, {0xFF, 0xDA, 0x00, 0x02, 3, 1, 0, 2, 0, 3, 0}, -3},
        {"SOS length short of its components", good_h, cat({{0xFF, 0xDA, 0x00, 0x08, 3, 1, 0, 2, 0, 3, 0}, data}), -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Planes planes;
        // w and h start at -7, so any write to them on failure shows.
        s32 w = -7, h = -7;
        ASSERT_EQ(decode(c.header, c.scan, &planes, &w, &h, c.max_w, c.max_h), c.expect);
        if (c.expect == 0)
            continue;
        EXPECT_TRUE(planes.untouched());
        EXPECT_EQ(w, -7);
        EXPECT_EQ(h, -7);
    }
}

} // namespace
