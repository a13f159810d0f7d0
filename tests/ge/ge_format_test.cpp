// Number formats, colour formats and surface addressing of the graphics engine.
#include <cfloat>
#include <cmath>
#include <immintrin.h>
#include <set>
#include "ge_harness.h"

// Each of the 65536 codes is checked against the format's formula. Bit 15 is the sign, bits 9–14
// hold an exponent biased by 31, and bits 0–8 hold a mantissa with an implied leading one. For
// example, 0x3E00 has e = 31 and m = 0, so it decodes to 1.0. Codes whose low 15 bits are zero
// decode to zero, not to ±2^-31.
TEST(GeFloat16, EveryCodeDecodes) {
    EnvCacheGuard env_guard;
    for (u32 c = 0; c < 65536; ++c) {
        u32 s = c >> 15, e = (c >> 9) & 0x3F, m = c & 0x1FF;
        double want = (c & 0x7FFF) == 0 ? 0.0 : std::ldexp(1.0 + m / 512.0, (int)e - 31) * (s ? -1 : 1);
        double got = ge_float16_to_double((u16)c);
        ASSERT_EQ(got, want) << std::hex << c;
        // ASSERT_EQ treats -0.0 and +0.0 as equal, so the sign of a zero result is checked on its
        // own.
        ASSERT_FALSE(std::signbit(got) && got == 0.0) << "zero decodes as +0.0, code " << std::hex << c;
        ASSERT_EQ(ge_float16_to_float((u16)c), (float)want);
    }
}

TEST(GeFloat16, EncodeOfDecodeIsIdentity) {
    for (u32 c = 0; c < 65536; ++c) {
        u16 want = c == 0x8000 ? 0 : (u16)c; // the signed zero decodes as +0.0
        ASSERT_EQ(ge_float16_from_double(ge_float16_to_double((u16)c)), want) << std::hex << c;
    }
}

// A value exactly halfway between code c and code c + 1 must encode to c + 1, and its negation to
// the same code with the sign bit set. The next double toward zero must encode to c. For example,
// with c = 0x3E00 (1.0), 1 + 1/1024 encodes to 0x3E01.
TEST(GeFloat16, MidpointsRoundAwayFromZero) {
    for (u32 c = 1; c < 0x7FFF; ++c) {
        // Midway between code c and code c + 1 (the next code may start a new
        // exponent, where m = 511 rounds up to the next power of two).
        double a = ge_float16_to_double((u16)c), b = ge_float16_to_double((u16)(c + 1));
        // With m = 511 the upper neighbour is 2^(e-30), the power of two with exponent e + 1 and
        // mantissa 0.
        if ((c & 0x1FF) == 0x1FF)
            b = std::ldexp(1.0, (int)((c >> 9) & 0x3F) - 30);
        double mid = (a + b) / 2;
        if ((c & 0x7E00) == 0 && (c & 0x1FF) == 0)
            continue; // code 0 is zero, not 2^-31
        ASSERT_EQ(ge_float16_from_double(mid), (u16)(c + 1)) << std::hex << c;
        ASSERT_EQ(ge_float16_from_double(-mid), (u16)(0x8000 | (c + 1))) << std::hex << c;
        ASSERT_EQ(ge_float16_from_double(std::nextafter(mid, 0.0)), (u16)c) << std::hex << c;
    }
}

TEST(GeFloat16, BoundaryTable) {
    struct Case {
        double x;
        u16 want;
    } cases[] = {
        {1.0, 0x3E00},
        {-1.0, 0xBE00},
        {0.0, 0x0000},
        {-0.0, 0x0000},
        {std::ldexp(1.0, -32), 0x0000},
        {-std::ldexp(1.0, -32), 0x8000},
        {std::ldexp(1.0, 33), 0x7FFF},
        {-std::ldexp(1.0, 33), 0xFFFF},
        {1.9990234375, 0x4000},
        {std::ldexp(1.0 + 511.0 / 512, 32), 0x7FFF},
        {std::ldexp(1.0, -31), 0x0000},
        {std::ldexp(1.0 + 1.0 / 512, -31), 0x0001},
        {INFINITY, 0x7FFF},
        {-INFINITY, 0xFFFF},
        {NAN, 0x0000},
        {-NAN, 0x0000},
        {DBL_MAX, 0x7FFF},
        {-DBL_MAX, 0xFFFF},
        {DBL_TRUE_MIN, 0x0000},
        {-DBL_TRUE_MIN, 0x8000},
        {0.5, 0x3C00},
        {3.0, 0x4100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ge_float16_from_double(c.x), c.want) << c.x;
    // 0x7FFF is the largest magnitude, (1 + 511/512)·2^32.
    EXPECT_EQ(ge_float16_to_double(0x7FFF), std::ldexp(1.0 + 511.0 / 512, 32));
    EXPECT_EQ(ge_float16_to_double(0x3E00), 1.0);
    EXPECT_EQ(ge_float16_to_double(0x8000), 0.0);
}

// Independent reference: the host's F16C conversion.
__attribute__((target("f16c"))) static float f16c_decode(u16 h) { return _cvtsh_ss(h); }

// ge_half_to_float reads IEEE half precision and must match the hardware conversion on every code.
// The one exception is exponent 31, infinity or NaN in IEEE terms, which decodes to ±65504, the
// largest finite half.
TEST(GeHalf, MatchesF16cDecoder) {
    // The reference is the host CPU's own conversion, which no package can
    // add to a CPU without it.
    if (!__builtin_cpu_supports("f16c"))
        GTEST_SKIP() << "host without F16C";
    for (u32 c = 0; c < 65536; ++c) {
        float got = ge_half_to_float((u16)c);
        if (((c >> 10) & 0x1F) == 31) {
            ASSERT_EQ(got, (c & 0x8000) ? -65504.0f : 65504.0f) << std::hex << c;
            continue;
        }
        float want = f16c_decode((u16)c);
        ASSERT_EQ(got, want) << std::hex << c;
        ASSERT_EQ(std::signbit(got), std::signbit(want)) << std::hex << c;
    }
}

// VFLASH_HALF switches ge_float16_to_float to IEEE half decoding. Under it 0x3C00 is 1.0 rather
// than GeFloat16's 0.5, the infinity and NaN codes give 65504, and 0x0001 is the subnormal 2^-24.
TEST(GeHalf, VectorAndMatrixValuesUnderHalfMode) {
    GeHarness h;
    h.setenv_("VFLASH_HALF", "1");
    EXPECT_EQ(ge_float16_to_float(0x3C00), 1.0f);
    EXPECT_EQ(ge_float16_to_float(0x7C00), 65504.0f);
    EXPECT_EQ(ge_float16_to_float(0x7E00), 65504.0f);
    EXPECT_EQ(ge_float16_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::signbit(ge_float16_to_float(0x8000)));
    // These matrix values fit a signed 16-bit value divided by 4096: 0x1000 = 4096 gives 1, 0xF000
    // = -4096 gives -1, and 0x8000 = -32768 gives -8.
    EXPECT_EQ(ge_matrix_value(0x1000), 1.0f);
    EXPECT_EQ(ge_matrix_value(0xF000), -1.0f);
    EXPECT_EQ(ge_matrix_value(0x8000), -8.0f);
    // Depth values and vertex stores stay GeFloat16.
    EXPECT_EQ(ge_float16_to_double(0x3E00), 1.0);
}

// Alpha is the top nibble, and an alpha of 0 gives 0 whatever the colour. Each 4-bit channel
// widens to 5 bits by rounding c·31/15, so 15 becomes 31 and 1 becomes 2. Red comes from the low
// nibble and blue from bits 8–11 unless swap exchanges them. The result packs r | g<<5 | b<<10 |
// (a+1)<<16.
static u32 argb_reference(u32 t, bool swap) {
    u32 a = t >> 12;
    if (a == 0)
        return 0;
    auto wid = [](u32 c) { return (u32)std::lround(c * 31.0 / 15.0); };
    u32 lo = t & 0xF, hi = (t >> 8) & 0xF;
    u32 r = swap ? hi : lo, b = swap ? lo : hi, g = (t >> 4) & 0xF;
    return wid(r) + 32 * wid(g) + 1024 * wid(b) + 65536 * (a + 1);
}

TEST(GeColour, Argb4444Exhaustive) {
    EnvCacheGuard env_guard;
    for (int swap = 0; swap < 2; ++swap) {
        GeHarness h;
        if (swap)
            h.setenv_("VFLASH_4444", "1");
        for (u32 t = 0; t < 65536; ++t)
            ASSERT_EQ(ge_decode_argb4444((u16)t), argb_reference(t, swap)) << std::hex << t << " swap " << swap;
    }
    // These codes decode alike in either channel order: alpha 0 gives 0, 0xF000 has all channels
    // zero, and 0x1111 has equal red and blue.
    EXPECT_EQ(ge_decode_argb4444(0x0FFF), 0u);
    EXPECT_EQ(ge_decode_argb4444(0xF000), 16u << 16);
    EXPECT_EQ(ge_decode_argb4444(0x1111), 2u | 2u << 5 | 2u << 10 | 2u << 16);
}

// Pixels are 2 bytes in tiles of 32×8, so offset = (y/8)·16384 + (x/32)·512 + (y%8)·64 + (x%32)·2.
// For example, (33, 9) lies in band 1, tile 1, row 1, column 1.
TEST(GeSurface, TiledOffsetTable) {
    struct Case {
        u32 x, y, off;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 2},
        {31, 0, 62},
        {32, 0, 512},
        {0, 1, 64},
        {1023, 7, 31 * 512 + 7 * 64 + 62},
        {0, 8, 16384},
        {33, 9, 16384 + 512 + 64 + 2},
        {1023, 1023, 127 * 16384 + 31 * 512 + 7 * 64 + 62},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ge_tiled_offset(c.x, c.y), c.off) << c.x << "," << c.y;
}

// 128 rows make 16 bands of 16384 bytes. Every pixel must land on its own even offset, and every
// even offset must be hit.
TEST(GeSurface, TiledOffsetIsABijectionOverBands) {
    std::vector<u8> seen(16 * 16384, 0);
    for (u32 y = 0; y < 128; ++y)
        for (u32 x = 0; x < 1024; ++x) {
            u32 o = ge_tiled_offset(x, y);
            ASSERT_EQ(o % 2, 0u);
            ASSERT_LT(o, seen.size());
            ASSERT_EQ(seen[o], 0) << x << "," << y;
            seen[o] = 1;
        }
    for (size_t i = 0; i < seen.size(); i += 2)
        ASSERT_EQ(seen[i], 1) << i;
}

// Out-of-range x, rows below first_valid_row, and addresses outside RAM give nullptr. Otherwise
// the result is harness RAM at surface_base plus the tiled offset.
TEST(GeSurface, PixelAddressLimits) {
    GeHarness h;
    h.ge.first_valid_row = 16;
    h.ge.surface_base = GE_RAM_BASE;
    EXPECT_EQ(ge_pixel_address(&h.ge, -1, 20), nullptr);
    EXPECT_EQ(ge_pixel_address(&h.ge, 1024, 20), nullptr);
    EXPECT_EQ(ge_pixel_address(&h.ge, 0, 15), nullptr);
    EXPECT_EQ((u8 *)ge_pixel_address(&h.ge, 1023, 16), h.ram.data() + ge_tiled_offset(1023, 16));
    // The last pixel of RAM and the one after it.
    h.ge.surface_base = GE_RAM_BASE + GE_RAM_SIZE - 16384;
    h.ge.first_valid_row = 0;
    EXPECT_EQ((u8 *)ge_pixel_address(&h.ge, 1023, 7), h.ram.data() + GE_RAM_SIZE - 2);
    EXPECT_EQ(ge_pixel_address(&h.ge, 0, 8), nullptr);
    // A surface that starts before RAM reaches it through the 32-bit wrap.
    h.ge.surface_base = GE_RAM_BASE - 16384;
    EXPECT_EQ(ge_pixel_address(&h.ge, 0, 7), nullptr);
    EXPECT_EQ((u8 *)ge_pixel_address(&h.ge, 0, 8), h.ram.data());
}

// Conversion truncates toward zero. 2147483520, the largest float below 2^31, converts exactly,
// while 2^31, values below -2^31, the infinities and NaN give INT32_MIN.
TEST(GeConvert, FloatToIntRule) {
    struct Case {
        float f;
        s32 want;
    } cases[] = {
        {0.0f, 0},
        {1.9f, 1},
        {-1.9f, -1},
        {2147483520.0f, 2147483520},
        {2147483648.0f, INT32_MIN},
        {-2147483648.0f, INT32_MIN},
        {-2147483904.0f, INT32_MIN},
        {INFINITY, INT32_MIN},
        {-INFINITY, INT32_MIN},
        {NAN, INT32_MIN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ge_f2i(c.f), c.want) << c.f;
}
