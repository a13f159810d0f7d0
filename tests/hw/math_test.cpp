// MATH unit: conversions between IEEE singles, 20.12 fixed point and
// GeFloat16 through the registers, and the IEEE half mode.
#include "hw_support.h"

#include <cmath>
#include <limits>

#include "hw/dma.h"

namespace {

constexpr u32 MATH = 0xA4000000;

u32 bits_of(float f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

float float_of(u32 b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The value of a GeFloat16 code, computed independently of the engine.
double reference_value(u16 c) {
    if ((c & 0x7FFF) == 0)
        return 0.0;
    const int e = (c >> 9) & 0x3F, m = c & 0x1FF;
    const double v = std::ldexp(512.0 + m, e - 31 - 9);
    return (c & 0x8000) ? -v : v;
}

// GeFloat16 x 4096, rounded half away from zero, low 32 bits, by integers:
// the magnitude is (512 + m) x 2^(e - 28).
u32 reference_fixed12(u16 c) {
    if ((c & 0x7FFF) == 0)
        return 0;
    const int e = (c >> 9) & 0x3F;
    const u64 mant = 512 + (c & 0x1FF);
    u64 mag;
    if (e >= 28)
        mag = mant << (e - 28);
    else if (28 - e >= 12)
        mag = 0; // below 1/2
    else
        mag = (mant + (1ull << (27 - e))) >> (28 - e);
    return (c & 0x8000) ? (u32)(0 - mag) : (u32)mag;
}

// GeFloat16 of a 20.12 fixed-point number, by integers.
u16 reference_from_fixed12(s32 w) {
    if (w == 0)
        return 0;
    const u16 sign = w < 0 ? 0x8000 : 0;
    const u64 n = w < 0 ? (u64)(-(s64)w) : (u64)w;
    int k = 63 - __builtin_clzll(n); // 2^k <= n < 2^(k+1)
    const u64 frac = n - (1ull << k);
    u64 m;
    if (k <= 9)
        m = frac << (9 - k);
    else
        m = ((frac << 9) + (1ull << (k - 1))) >> k; // halves away from zero
    if (m == 512) {
        m = 0;
        k++;
    }
    const int e = k - 12 + 31;
    return (u16)(sign | (e << 9) | m);
}

struct Math {
    TestMachine &m;
    u32 read(u32 offset) { return m.r32(MATH + offset); }
    void write(u32 offset, u32 v) { m.w32(MATH + offset, v); }
    u32 to_float16(float f) {
        write(0x00, bits_of(f));
        return read(0x00);
    }
};

} // namespace

// Every code through offsets 0x04 (GeFloat16 to single) and 0x00 (single to
// GeFloat16): the value is exact and converts back to the same code (both
// zeros to 0x0000).
TEST(Math, EveryCodeRoundTripsThroughTheRegisters) {
    LogCapture log;
    TestMachine m;
    Math math{m};
    u32 bad_value = 0, bad_trip = 0, bad_fixed = 0;
    for (u32 c = 0; c < 0x10000; c++) {
        math.write(0x04, 0xABCD0000 | c); // bits 16-31 are ignored
        const u32 single = math.read(0x04);
        if ((double)float_of(single) != reference_value((u16)c) || (single == 0x80000000))
            bad_value++;
        math.write(0x00, single);
        const u32 canonical = (c & 0x7FFF) ? c : 0;
        if (math.read(0x00) != canonical)
            bad_trip++;
        math.write(0x1C, 0x55550000 | c);
        if (math.read(0x1C) != reference_fixed12((u16)c))
            bad_fixed++;
    }
    EXPECT_EQ(bad_value, 0u);
    EXPECT_EQ(bad_trip, 0u);
    EXPECT_EQ(bad_fixed, 0u);
}

// Singles exactly halfway between two codes round away from zero.
TEST(Math, MidpointsRoundAwayFromZero) {
    LogCapture log;
    TestMachine m;
    Math math{m};
    for (int e = 1; e < 63; e++) {
        for (int mant : {0, 1, 2, 255, 256, 510, 511}) {
            const double mid = std::ldexp(512.0 + mant + 0.5, e - 31 - 9);
            const float f = (float)mid;
            ASSERT_EQ((double)f, mid);
            const u32 up = mant == 511 ? (u32)((e + 1) << 9) : (u32)((e << 9) | (mant + 1));
            EXPECT_EQ(math.to_float16(f), up) << e << " " << mant;
            EXPECT_EQ(math.to_float16(-f), 0x8000 | up) << e << " " << mant;
            // Just below the midpoint rounds down.
            const float below = std::nextafter(f, 0.0f);
            EXPECT_EQ(math.to_float16(below), (u32)((e << 9) | mant)) << e << " " << mant;
        }
    }
    // 20.12 fixed point: 1 + 1/1024 is halfway between 0x3E00 and 0x3E01.
    math.write(0x18, 4096 + 4);
    EXPECT_EQ(math.read(0x18), 0x3E01u);
    math.write(0x18, (u32) - (4096 + 4));
    EXPECT_EQ(math.read(0x18), 0xBE01u);
    math.write(0x18, 4096 + 5);
    EXPECT_EQ(math.read(0x18), 0x3E01u);
    math.write(0x18, 4096 + 3);
    EXPECT_EQ(math.read(0x18), 0x3E00u);
    math.write(0x18, 4096 + 2);
    EXPECT_EQ(math.read(0x18), 0x3E00u);
}

TEST(Math, FixedPointToFloat16) {
    LogCapture log;
    TestMachine m;
    Math math{m};
    u32 bad = 0;
    auto check = [&](s32 w) {
        math.write(0x18, (u32)w);
        if (math.read(0x18) != reference_from_fixed12(w)) {
            if (bad++ < 10)
                ADD_FAILURE() << "fixed " << w << " got " << std::hex << math.read(0x18) << " want "
                              << reference_from_fixed12(w);
        }
    };
    for (s32 w = -70000; w <= 70000; w++)
        check(w);
    for (u64 w = 0; w <= 0xFFFFFFFFu; w += 999983)
        check((s32)(u32)w);
    for (s32 w : {std::numeric_limits<s32>::min(), std::numeric_limits<s32>::max(), 0x1800})
        check(w);
    EXPECT_EQ(bad, 0u);
    math.write(0x18, 0x1800); // 1.5
    EXPECT_EQ(math.read(0x18), 0x3F00u);
}

// Inputs at and beyond the ends of the format, and the values the format
// leaves open: infinities and out of range saturate, NaN gives 0.
TEST(Math, BoundaryTable) {
    LogCapture log;
    TestMachine m;
    Math math{m};
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        u32 out;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x0000},
        {1.0f, 0x3E00},
        {-1.0f, 0xBE00},
        {1.5f, 0x3F00},
        {1.9990234375f, 0x4000},
        {std::ldexp(1.0f, -32), 0x0000},
        {-std::ldexp(1.0f, -32), 0x8000},
        {std::ldexp(1.0f, -31), 0x0000}, // exponent 0, mantissa 0: reads back as 0
        {std::ldexp(513.0f, -40), 0x0001},
        {-std::ldexp(513.0f, -40), 0x8001},
        {std::ldexp(1023.0f, 23), 0x7FFF}, // the largest value
        {std::ldexp(2047.0f, 22), 0x7FFF}, // rounds up past the largest
        {std::ldexp(1.0f, 33), 0x7FFF},
        {-std::ldexp(1.0f, 33), 0xFFFF},
        {std::numeric_limits<float>::max(), 0x7FFF},
        {-std::numeric_limits<float>::max(), 0xFFFF},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
        {-std::numeric_limits<float>::denorm_min(), 0x8000},
        {inf, 0x7FFF},
        {-inf, 0xFFFF},
        {std::numeric_limits<float>::quiet_NaN(), 0x0000},
        {-std::numeric_limits<float>::quiet_NaN(), 0x0000},
        {float_of(0x7F800001), 0x0000}, // signalling NaN
    };
    for (const Case &c : cases)
        EXPECT_EQ(math.to_float16(c.in), c.out) << c.in << " " << std::hex << bits_of(c.in);

    // Offset 0x1C beyond 32 bits keeps the low 32 bits of the 64-bit result.
    const std::pair<u32, u32> fixed[] = {
        {0x3E00, 0x1000},     {0xBE00, 0xFFFFF000}, {0x0000, 0},          {0x8000, 0},          {0x3601, 0x101},
        {0xB601, 0xFFFFFEFF}, {0x3600, 0x100},      {0x3401, 0x80},       {0x3200, 0x40},       {0x2400, 1},
        {0xA400, 0xFFFFFFFF}, {0x23FF, 0},          {0x5DFF, 0x0FFC0000}, {0xDDFF, 0xF0040000}, {0x5E00, 0x10000000},
        {0x6E01, 0x08000000}, {0x7001, 0x10000000}, {0x7201, 0x20000000}, {0xF201, 0xE0000000}, {0x7FFF, 0},
        {0xFFFF, 0},          {0x0001, 0},          {0x9801, 0},
    };
    for (auto [code, want] : fixed) {
        math.write(0x1C, code);
        EXPECT_EQ(math.read(0x1C), want) << std::hex << code;
    }
}

TEST(Math, PlainWordsAndLog) {
    LogCapture log;
    TestMachine m;
    Math math{m};
    for (u32 o = 0; o < 0x40; o += 4)
        math.write(o, 0x01010101u * (o + 1));
    for (u32 o : {0x08u, 0x0Cu, 0x10u, 0x14u, 0x20u, 0x3Cu})
        EXPECT_EQ(math.read(o), 0x01010101u * (o + 1)) << o;
    EXPECT_EQ(math.read(0x48), 0x01010101u * 9); // repeats every 64 bytes
    EXPECT_EQ(log.count("[MATH]"), 0u);
    ScopedEnv env{{"VFLASH_MATHLOG", ""}};
    m.cpu().r[15] = 0x100;
    m.cpu().r[14] = 0x200;
    math.write(0x04, 1);
    math.write(0x00, 0x3F800000);
    EXPECT_EQ(log.count("[MATH]"), 1u);
    EXPECT_TRUE(log.contains("[MATH] +00 <- 3F800000 PC=00000100 LR=00000200\n")) << log.text;
}

// Single to IEEE half as the unit's half mode computes it (the first dropped
// bit rounds up), against the compiler's own conversion, which rounds ties to
// even: the two agree everywhere but on exact ties and NaN payloads.
TEST(Math, SingleToHalfAgainstCompiler) {
    u32 checked = 0, bad = 0;
    auto check = [&](u32 w) {
        const float f = float_of(w);
        const u32 e = (w >> 23) & 0xFF;
        if (e == 255 && (w & 0x7FFFFF))
            return; // NaN: this unit gives a plain quiet NaN
        // Dropped bits of a tie: exactly the first one set.
        u32 shift = e >= 113 ? 13 : e >= 102 ? 126 - e : 32;
        if (shift < 32) {
            const u32 full = (w & 0x7FFFFF) | (e >= 113 ? 0 : 0x800000);
            const u32 dropped = full & ((1u << shift) - 1);
            if (dropped == 1u << (shift - 1))
                return;
        }
        _Float16 h = (_Float16)f;
        u16 hb;
        std::memcpy(&hb, &h, 2);
        checked++;
        if (math_single_to_half(w) != hb && bad++ < 10)
            ADD_FAILURE() << std::hex << w << " -> " << math_single_to_half(w) << " want " << hb;
    };
    for (u64 w = 0; w <= 0xFFFFFFFFu; w += 4099)
        check((u32)w);
    for (u32 e = 95; e <= 145; e++)
        for (u32 m = 0; m < 0x7FFFFF; m += 997)
            for (u32 s : {0u, 0x80000000u})
                check(s | (e << 23) | m);
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(checked, 1000000u);

    const std::pair<u32, u16> table[] = {
        {0x3F800000, 0x3C00}, {0xBF800000, 0xBC00}, {0x477FE000, 0x7BFF}, {0x477FF000, 0x7C00}, {0x33000000, 0x0001},
        {0xB3000000, 0x8001}, {0x32FFFFFF, 0x0000}, {0x7F800000, 0x7C00}, {0xFF800000, 0xFC00}, {0x7FC00000, 0x7E00},
        {0x7F800001, 0x7E00}, {0xFFFFFFFF, 0xFE00}, {0x38800000, 0x0400}, {0x387FF000, 0x0400}, {0x00000000, 0x0000},
        {0x80000000, 0x8000}, {0x7F7FFFFF, 0x7C00}, {0x33800000, 0x0001}, {0x33C00000, 0x0002}, {0x3F801000, 0x3C01},
    };
    for (auto [w, h] : table)
        EXPECT_EQ(math_single_to_half(w), h) << std::hex << w;
}

// VFLASH_HALF is read once per process, so the half mode runs in a child
// process of its own.
TEST(MathDeathTest, HalfModeInAChildProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = []() {
        setenv("VFLASH_HALF", "1", 1);
        env_reset_cache();
        LogCapture log;
        TestMachine m;
        Math math{m};
        int failures = 0;
        const std::pair<u32, u32> table[] = {
            {0x3F800000, 0x3C00}, {0x477FF000, 0x7C00}, {0x33000000, 0x0001}, {0xC0000000, 0xC000}};
        for (auto [w, h] : table)
            failures += math.to_float16(float_of(w)) != h;
        // Every other offset returns the stored word.
        for (u32 o = 4; o < 0x40; o += 4) {
            math.write(o, 0x3E00 + o);
            failures += math.read(o) != 0x3E00 + o;
        }
        std::exit(failures);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
