// VFP unit: data processing, register transfers, loads and stores, driven
// with instruction words straight into the unit's entry points. Expected
// values are constants or host IEEE arithmetic computed here in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cpu/arm9.h"
#include "tests/cpu/cpu_fixture.h"

namespace {

constexpr u32 MEM_SIZE = 0x10000;

// A flat 64 KB memory at address 0 behind the CPU's bus callbacks; accesses
// outside it read 0 and are dropped. Every word access is recorded.
struct RecordingBus {
    u8 mem[MEM_SIZE];
    std::vector<u32> reads, writes;
    Arm9Cpu *cpu = nullptr;
    int reset_on_write = -1; // the nth write (from 0) resets the CPU
};

u32 bus_read32(void *user, u32 addr) {
    auto *b = static_cast<RecordingBus *>(user);
    b->reads.push_back(addr);
    if (addr > MEM_SIZE - 4)
        return 0;
    u32 v;
    std::memcpy(&v, b->mem + addr, 4);
    return v;
}
u32 bus_read16(void *, u32) { return 0; }
u32 bus_read8(void *, u32) { return 0; }
void bus_write32(void *user, u32 addr, u32 value) {
    auto *b = static_cast<RecordingBus *>(user);
    if ((int)b->writes.size() == b->reset_on_write)
        b->cpu->reset_epoch++; // a soft reset
    b->writes.push_back(addr);
    if (addr > MEM_SIZE - 4)
        return;
    std::memcpy(b->mem + addr, &value, 4);
}
void bus_write16(void *, u32, u32) {}
void bus_write8(void *, u32, u32) {}

u32 fbits(float f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}
float bfloat(u32 b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}
u64 dbits(double d) {
    u64 b;
    std::memcpy(&b, &d, 8);
    return b;
}
double bdouble(u64 b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

constexpr float FNAN = std::numeric_limits<float>::quiet_NaN();
constexpr double DNAN = std::numeric_limits<double>::quiet_NaN();
constexpr float FINF = std::numeric_limits<float>::infinity();
constexpr double DINF = std::numeric_limits<double>::infinity();

class Vfp : public ::testing::Test {
  protected:
    Arm9Cpu cpu{};
    RecordingBus *bus = new RecordingBus{};

    void SetUp() override {
        std::memset(bus->mem, 0, sizeof bus->mem);
        bus->cpu = &cpu;
        cpu.bus =
            Arm9Bus{bus, bus_read32, bus_read16, bus_read8, bus_write32, bus_write16, bus_write8, nullptr, nullptr};
        cpu.cpsr = 0x13;
        cpu.r[15] = 0x108; // the instruction sits at 0x100
        // Distinct patterns everywhere, so a stray write shows.
        for (u32 i = 0; i < 32; i++)
            cpu.vfp_s[i] = 0xA5A50000u + i;
    }
    void TearDown() override { delete bus; }

    void set_s(u32 i, float f) { cpu.vfp_s[i] = fbits(f); }
    float s(u32 i) const { return bfloat(cpu.vfp_s[i]); }
    void set_d(u32 i, double d) { set_d_bits(i, dbits(d)); }
    void set_d_bits(u32 i, u64 b) {
        cpu.vfp_s[2 * i] = (u32)b;
        cpu.vfp_s[2 * i + 1] = (u32)(b >> 32);
    }
    u64 d_bits(u32 i) const { return (u64)cpu.vfp_s[2 * i + 1] << 32 | cpu.vfp_s[2 * i]; }
    double d(u32 i) const { return bdouble(d_bits(i)); }
    u32 mem32(u32 a) const {
        u32 v;
        std::memcpy(&v, bus->mem + a, 4);
        return v;
    }
    void set_mem32(u32 a, u32 v) { std::memcpy(bus->mem + a, &v, 4); }
};

// ---------------------------------------------------------------- arithmetic

// The multiply-accumulate forms round the product before the sum. With
// n = m = 1 + 2^-12 the exact product 1 + 2^-11 + 2^-24 rounds (a tie, to
// even) to 1 + 2^-11, so adding -(1 + 2^-11) gives exactly 0 where a fused
// multiply-add would give 2^-24. Doubles: 1 + 2^-27 squared loses 2^-54.
constexpr float F_N = 0x1.001p0f, F_P = 0x1.002p0f;
constexpr double D_N = 0x1.0000002p0, D_P = 0x1.0000004p0;

struct ArithCase {
    const char *name;
    u32 insn; // operates on s0, s1, s2 (single) or d0, d1, d2 (double)
    double dv, nv, mv;
    double expect;
};

const ArithCase SINGLE_ARITH[] = {
    {"fmacs s0, s1, s2", 0xEE000A81, 10.0, 1.5, 2.25, 13.375},
    {"fnmacs s0, s1, s2", 0xEE000AC1, 10.0, 1.5, 2.25, 6.625},
    {"fmscs s0, s1, s2", 0xEE100A81, 10.0, 1.5, 2.25, -6.625},
    {"fnmscs s0, s1, s2", 0xEE100AC1, 10.0, 1.5, 2.25, -13.375},
    {"fmuls s0, s1, s2", 0xEE200A81, 10.0, 1.5, 2.25, 3.375},
    {"fnmuls s0, s1, s2", 0xEE200AC1, 10.0, 1.5, 2.25, -3.375},
    {"fadds s0, s1, s2", 0xEE300A81, 10.0, 1.5, 2.25, 3.75},
    {"fsubs s0, s1, s2", 0xEE300AC1, 10.0, 1.5, 2.25, -0.75},
    {"fdivs s0, s1, s2", 0xEE800A81, 10.0, 1.5, 2.25, (double)(1.5f / 2.25f)},
    {"fdivs by zero", 0xEE800A81, 0.0, -1.0, 0.0, -INFINITY},
    {"fmacs product rounded", 0xEE000A81, -(double)F_P, F_N, F_N, 0.0},
    {"fnmacs product rounded", 0xEE000AC1, (double)F_P, F_N, F_N, 0.0},
    {"fmscs product rounded", 0xEE100A81, (double)F_P, F_N, F_N, 0.0},
    // float has 24 bits: 2^24 + 1 rounds to 2^24 (tie to even).
    {"fadds rounds to even", 0xEE300A81, 0.0, 16777216.0, 1.0, 16777216.0},
    {"fadds overflow", 0xEE300A81, 0.0, 3e38, 3e38, INFINITY},
};

const ArithCase DOUBLE_ARITH[] = {
    {"fmacd d0, d1, d2", 0xEE010B02, 10.0, 1.5, 2.25, 13.375},
    {"fnmacd d0, d1, d2", 0xEE010B42, 10.0, 1.5, 2.25, 6.625},
    {"fmscd d0, d1, d2", 0xEE110B02, 10.0, 1.5, 2.25, -6.625},
    {"fnmscd d0, d1, d2", 0xEE110B42, 10.0, 1.5, 2.25, -13.375},
    {"fmuld d0, d1, d2", 0xEE210B02, 10.0, 1.5, 2.25, 3.375},
    {"fnmuld d0, d1, d2", 0xEE210B42, 10.0, 1.5, 2.25, -3.375},
    {"faddd d0, d1, d2", 0xEE310B02, 10.0, 1.5, 2.25, 3.75},
    {"fsubd d0, d1, d2", 0xEE310B42, 10.0, 1.5, 2.25, -0.75},
    {"fdivd d0, d1, d2", 0xEE810B02, 10.0, 1.0, 3.0, 1.0 / 3.0},
    {"fdivd by zero", 0xEE810B02, 0.0, 1.0, -0.0, -INFINITY},
    {"fmacd product rounded", 0xEE010B02, -D_P, D_N, D_N, 0.0},
    {"fnmacd product rounded", 0xEE010B42, D_P, D_N, D_N, 0.0},
    {"fmscd product rounded", 0xEE110B02, D_P, D_N, D_N, 0.0},
    // 2^53 + 1 rounds to 2^53: the sum is not computed in single precision
    // nor in extended precision.
    {"faddd rounds to even", 0xEE310B02, 0.0, 9007199254740992.0, 1.0, 9007199254740992.0},
    {"faddd single range", 0xEE310B02, 0.0, 3e38, 3e38, 6e38},
};

TEST_F(Vfp, SingleArithmetic) {
    for (const ArithCase &c : SINGLE_ARITH) {
        SCOPED_TRACE(c.name);
        set_s(0, (float)c.dv);
        set_s(1, (float)c.nv);
        set_s(2, (float)c.mv);
        ASSERT_EQ(vfp_cdp(&cpu, c.insn), 1);
        EXPECT_EQ(cpu.vfp_s[0], fbits((float)c.expect)) << s(0);
        EXPECT_EQ(s(1), (float)c.nv);
        EXPECT_EQ(s(2), (float)c.mv);
        EXPECT_EQ(cpu.vfp_s[3], 0xA5A50003u);
    }
}

TEST_F(Vfp, DoubleArithmetic) {
    for (const ArithCase &c : DOUBLE_ARITH) {
        SCOPED_TRACE(c.name);
        set_d(0, c.dv);
        set_d(1, c.nv);
        set_d(2, c.mv);
        ASSERT_EQ(vfp_cdp(&cpu, c.insn), 1);
        EXPECT_EQ(d_bits(0), dbits(c.expect)) << d(0);
        EXPECT_EQ(d(1), c.nv);
        EXPECT_EQ(d(2), c.mv);
        EXPECT_EQ(cpu.vfp_s[6], 0xA5A50006u);
    }
}

// FNMSC computes -d - n*m: an exact zero is +0, in both precisions.
TEST_F(Vfp, NegatedMultiplySubtractZeroIsPositive) {
    set_s(0, -6.0f);
    set_s(1, 2.0f);
    set_s(2, 3.0f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE100AC1), 1); // fnmscs s0, s1, s2
    EXPECT_EQ(cpu.vfp_s[0], 0x00000000u);
    set_d(0, -6.0);
    set_d(1, 2.0);
    set_d(2, 3.0);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE110B42), 1); // fnmscd d0, d1, d2
    EXPECT_EQ(d_bits(0), 0ull);
}

TEST_F(Vfp, InvalidOperationsGiveNaN) {
    set_s(1, 0.0f);
    set_s(2, 0.0f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE800A81), 1); // fdivs s0, s1, s2: 0/0
    EXPECT_TRUE(std::isnan(s(0)));
    set_d(1, DINF);
    set_d(2, DINF);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE310B42), 1); // fsubd d0, d1, d2: inf - inf
    EXPECT_TRUE(std::isnan(d(0)));
    set_s(1, FNAN);
    set_s(2, 1.0f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE300A81), 1); // fadds with a NaN operand
    EXPECT_TRUE(std::isnan(s(0)));
}

// Gradual underflow: the smallest normal halved is a subnormal, not zero.
TEST_F(Vfp, SubnormalResults) {
    set_s(1, std::numeric_limits<float>::min());
    set_s(2, 0.5f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE200A81), 1); // fmuls s0, s1, s2
    EXPECT_EQ(cpu.vfp_s[0], 0x00400000u);
    set_d(1, std::numeric_limits<double>::min());
    set_d(2, 0.5);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE210B02), 1); // fmuld d0, d1, d2
    EXPECT_EQ(d_bits(0), 0x0008000000000000ull);
}

// Single registers take their low bit from bits 22 (d), 7 (n) and 5 (m);
// double registers ignore those bits.
TEST_F(Vfp, RegisterNumbering) {
    struct Case {
        const char *name;
        u32 insn;
        u32 sd, sn, sm;
    } cases[] = {
        {"fadds s31, s30, s29", 0xEE7FFA2E, 31, 30, 29},
        {"fadds s1, s3, s5", 0xEE710AA2, 1, 3, 5},
        {"fadds s30, s28, s26", 0xEE3EFA0D, 30, 28, 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_s(c.sn, 1.25f);
        set_s(c.sm, 2.5f);
        ASSERT_EQ(vfp_cdp(&cpu, c.insn), 1);
        EXPECT_EQ(s(c.sd), 3.75f);
        for (u32 i = 0; i < 32; i++)
            if (i != c.sd && i != c.sn && i != c.sm) {
                EXPECT_EQ(cpu.vfp_s[i], 0xA5A50000u + i) << i;
            }
    }

    // faddd d15, d14, d13, then the same word with bits 22, 7 and 5 set.
    for (u32 insn : {0xEE3EFB0Du, 0xEE3EFB0Du | 1u << 22 | 1u << 7 | 1u << 5}) {
        SetUp();
        set_d(14, 1.25);
        set_d(13, 2.5);
        ASSERT_EQ(vfp_cdp(&cpu, insn), 1);
        EXPECT_EQ(d(15), 3.75);
        for (u32 i = 0; i < 26; i++)
            EXPECT_EQ(cpu.vfp_s[i], 0xA5A50000u + i) << i;
    }
}

// d[n] is s[2n] (low word) and s[2n+1] (high word).
TEST_F(Vfp, DoubleRegistersOverlaySingles) {
    cpu.vfp_s[6] = 0x00000000;
    cpu.vfp_s[7] = 0x3FF80000; // d3 = 1.5
    cpu.vfp_s[8] = 0x00000000;
    cpu.vfp_s[9] = 0x40040000;               // d4 = 2.5
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE332B04), 1); // faddd d2, d3, d4
    EXPECT_EQ(cpu.vfp_s[4], 0x00000000u);
    EXPECT_EQ(cpu.vfp_s[5], 0x40100000u); // 4.0
    // A single-precision add into s5 changes only d2's high word.
    set_s(0, 1.0f);
    set_s(1, 0.5f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEE702A20), 1); // fadds s5, s0, s1
    EXPECT_EQ(cpu.vfp_s[5], fbits(1.5f));
    EXPECT_EQ(cpu.vfp_s[4], 0x00000000u);
}

// ----------------------------------------------------- extension operations

TEST_F(Vfp, CopyAbsNegSqrt) {
    struct Case {
        const char *name;
        u32 insn; // single: s3 := op(s4); double: d3 := op(d4)
        u64 in;   // operand bit pattern
        u64 expect;
    } single_cases[] =
        {
            {"fcpys", 0xEEF01A42, 0xFFC01234, 0xFFC01234},
            {"fabss -2", 0xEEF01AC2, fbits(-2.0f), fbits(2.0f)},
            {"fabss NaN", 0xEEF01AC2, 0xFFC01234, 0x7FC01234},
            {"fnegs 2", 0xEEF11A42, fbits(2.0f), fbits(-2.0f)},
            {"fnegs +0", 0xEEF11A42, 0x00000000, 0x80000000},
            {"fsqrts 2", 0xEEF11AC2, fbits(2.0f), fbits(std::sqrt(2.0f))},
            {"fsqrts 0.25", 0xEEF11AC2, fbits(0.25f), fbits(0.5f)},
            {"fsqrts -0", 0xEEF11AC2, 0x80000000, 0x80000000},
            {"fsqrts inf", 0xEEF11AC2, fbits(FINF), fbits(FINF)},
        },
      double_cases[] = {
          {"fcpyd", 0xEEB03B44, 0xFFF8000000001234, 0xFFF8000000001234},
          {"fabsd -2", 0xEEB03BC4, dbits(-2.0), dbits(2.0)},
          {"fnegd 2", 0xEEB13B44, dbits(2.0), dbits(-2.0)},
          {"fnegd -0", 0xEEB13B44, 0x8000000000000000, 0},
          {"fsqrtd 2", 0xEEB13BC4, dbits(2.0), dbits(std::sqrt(2.0))},
          {"fsqrtd 0.25", 0xEEB13BC4, dbits(0.25), dbits(0.5)},
      };
    for (const Case &c : single_cases) {
        SCOPED_TRACE(c.name);
        cpu.vfp_s[4] = (u32)c.in;
        ASSERT_EQ(vfp_cdp(&cpu, c.insn), 1);
        EXPECT_EQ(cpu.vfp_s[3], (u32)c.expect);
        EXPECT_EQ(cpu.vfp_s[2], 0xA5A50002u);
    }
    for (const Case &c : double_cases) {
        SCOPED_TRACE(c.name);
        set_d_bits(4, c.in);
        ASSERT_EQ(vfp_cdp(&cpu, c.insn), 1);
        EXPECT_EQ(d_bits(3), c.expect);
    }
    set_s(4, -4.0f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEF11AC2), 1); // fsqrts s3, s4
    EXPECT_TRUE(std::isnan(s(3)));
    set_d(4, -4.0);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEB13BC4), 1); // fsqrtd d3, d4
    EXPECT_TRUE(std::isnan(d(3)));
}

// ------------------------------------------------------------------ compares

struct CompareCase {
    const char *name;
    u32 insn;
    double dv, mv;
    u32 expect; // FPSCR bits 31-28
};

// Single: s0 against s1 (or zero); double: d0 against d1, d2 against zero.
const CompareCase COMPARES[] = {
    {"fcmps less", 0xEEB40A60, 1.0, 2.0, 0x8},
    {"fcmps greater", 0xEEB40A60, 2.0, 1.0, 0x2},
    {"fcmps equal", 0xEEB40A60, 3.0, 3.0, 0x6},
    {"fcmps +0 -0", 0xEEB40A60, 0.0, -0.0, 0x6},
    {"fcmps m NaN", 0xEEB40A60, 1.0, NAN, 0x3},
    {"fcmps d NaN", 0xEEB40A60, NAN, 1.0, 0x3},
    {"fcmps inf inf", 0xEEB40A60, INFINITY, INFINITY, 0x6},
    {"fcmps -inf 1", 0xEEB40A60, -INFINITY, 1.0, 0x8},
    {"fcmpes less", 0xEEB40AE0, -1.0, 2.0, 0x8},
    {"fcmpes NaN", 0xEEB40AE0, NAN, NAN, 0x3},
    {"fcmpzs -0", 0xEEB50A40, -0.0, NAN, 0x6}, // m is not looked at
    {"fcmpzs negative", 0xEEB50A40, -1e-30, 0.0, 0x8},
    {"fcmpezs positive", 0xEEB50AC0, 5.0, 0.0, 0x2},
    {"fcmpezs NaN", 0xEEB50AC0, NAN, 0.0, 0x3},
    {"fcmpd less", 0xEEB40B41, 1.0, 2.0, 0x8},
    {"fcmpd greater", 0xEEB40B41, 1.0 + 0x1p-52, 1.0, 0x2},
    {"fcmpd equal", 0xEEB40B41, -7.5, -7.5, 0x6},
    {"fcmpd NaN", 0xEEB40B41, 1.0, NAN, 0x3},
    {"fcmped inf", 0xEEB40BC1, INFINITY, 1e308, 0x2},
    {"fcmpzd d2 -0", 0xEEB52B40, -0.0, 0.0, 0x6},
    {"fcmpezd d2 NaN", 0xEEB52BC0, NAN, 0.0, 0x3},
};

TEST_F(Vfp, CompareSetsFpscrFlags) {
    for (const CompareCase &c : COMPARES) {
        SCOPED_TRACE(c.name);
        bool dbl = (c.insn & 0xF00) == 0xB00;
        bool zero = (c.insn & 0x000F0000) == 0x00050000;
        if (dbl) {
            set_d(zero ? 2 : 0, c.dv);
            set_d(1, c.mv);
        } else {
            set_s(0, (float)c.dv);
            set_s(1, (float)c.mv);
        }
        cpu.fpscr = 0x5A5A5A5A;
        ASSERT_EQ(vfp_cdp(&cpu, c.insn), 1);
        EXPECT_EQ(cpu.fpscr, c.expect << 28 | 0x0A5A5A5A);
    }
}

// A signalling NaN (quiet bit clear) is unordered too; the test is on the
// bit pattern.
TEST_F(Vfp, CompareSignallingNaN) {
    cpu.vfp_s[0] = 0x7F800001;
    set_s(1, 1.0f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEB40A60), 1); // fcmps s0, s1
    EXPECT_EQ(cpu.fpscr >> 28, 0x3u);
    set_d_bits(0, 0xFFF0000000000001ull);
    set_d(1, 1.0);
    cpu.fpscr = 0;
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEB40B41), 1); // fcmpd d0, d1
    EXPECT_EQ(cpu.fpscr >> 28, 0x3u);
}

TEST_F(Vfp, FmstatCopiesFlagsToCpsr) {
    const u32 fmstat = 0xEEF1FA10;
    for (u32 nzcv : {0x8u, 0x6u, 0x2u, 0x3u, 0x0u, 0xFu}) {
        cpu.fpscr = nzcv << 28 | 0x03C00000;
        cpu.cpsr = 0x5800001F ^ (nzcv << 28); // Q set, System mode, other flags
        cpu.r[15] = 0x108;
        ASSERT_EQ(vfp_transfer(&cpu, fmstat), 1);
        EXPECT_EQ(cpu.cpsr, nzcv << 28 | 0x0800001F);
        EXPECT_EQ(cpu.r[15], 0x108u);
    }
    // A compare followed by FMSTAT.
    set_s(0, 1.0f);
    set_s(1, 2.0f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEB40A60), 1); // fcmps s0, s1
    ASSERT_EQ(vfp_transfer(&cpu, fmstat), 1);
    EXPECT_EQ(cpu.cpsr >> 28, 0x8u);
}

// --------------------------------------------------------------- conversions

// Float (or double) to integer. The plain forms round to nearest even, the Z
// forms toward zero; out of range saturates and a NaN gives 0.
struct ToIntCase {
    double v;
    u32 touis, touizs, tosis, tosizs; // single-precision operand
    u32 touid, touizd, tosid, tosizd; // double-precision operand
};

const ToIntCase TO_INT[] = {
    // value          FTOUI       FTOUIZ      FTOSI       FTOSIZ      (same for double)
    {0.0, 0, 0, 0, 0, 0, 0, 0, 0},
    {-0.0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0.5, 0, 0, 0, 0, 0, 0, 0, 0},
    {1.5, 2, 1, 2, 1, 2, 1, 2, 1},
    {2.5, 2, 2, 2, 2, 2, 2, 2, 2},
    {3.9, 4, 3, 4, 3, 4, 3, 4, 3},
    {-0.5, 0, 0, 0, 0, 0, 0, 0, 0},
    {-0.6, 0, 0, 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF, 0},
    {-1.5, 0, 0, 0xFFFFFFFE, 0xFFFFFFFF, 0, 0, 0xFFFFFFFE, 0xFFFFFFFF},
    {-2.5, 0, 0, 0xFFFFFFFE, 0xFFFFFFFE, 0, 0, 0xFFFFFFFE, 0xFFFFFFFE},
    {-3.9, 0, 0, 0xFFFFFFFC, 0xFFFFFFFD, 0, 0, 0xFFFFFFFC, 0xFFFFFFFD},
    {0x1p-149, 0, 0, 0, 0, 0, 0, 0, 0},
    {2147483647.0, 0x80000000, 0x80000000, 0x7FFFFFFF, 0x7FFFFFFF, // float: 2^31
     0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {2147483647.5, 0x80000000, 0x80000000, 0x7FFFFFFF, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {2147483648.0, 0x80000000, 0x80000000, 0x7FFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000000, 0x7FFFFFFF, 0x7FFFFFFF},
    {-2147483648.0, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x80000000, 0x80000000},
    {-2147483648.5, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x80000000, 0x80000000},
    {-2147483648.9, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x80000000, 0x80000000},
    {-2147483649.0, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x80000000, 0x80000000},
    {-2147483904.0, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x80000000, 0x80000000},
    {4294967040.0, 0xFFFFFF00, 0xFFFFFF00, 0x7FFFFFFF, 0x7FFFFFFF, // largest float below 2^32
     0xFFFFFF00, 0xFFFFFF00, 0x7FFFFFFF, 0x7FFFFFFF},
    {4294967295.0, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, // float: 2^32
     0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {4294967295.5, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {4294967296.0, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {1e30, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {-1e30, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x80000000, 0x80000000},
    {INFINITY, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {-INFINITY, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x80000000, 0x80000000},
    {NAN, 0, 0, 0, 0, 0, 0, 0, 0},
    {-NAN, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST_F(Vfp, FloatToInteger) {
    // The operand is s1 or d1, the result s0.
    const u32 single_ops[4] = {
        0xEEBC0A60, // ftouis s0, s1
        0xEEBC0AE0, // ftouizs s0, s1
        0xEEBD0A60, // ftosis s0, s1
        0xEEBD0AE0, // ftosizs s0, s1
    };
    const u32 double_ops[4] = {
        0xEEBC0B41, // ftouid s0, d1
        0xEEBC0BC1, // ftouizd s0, d1
        0xEEBD0B41, // ftosid s0, d1
        0xEEBD0BC1, // ftosizd s0, d1
    };
    // The FPSCR rounding mode (here toward zero) has no effect.
    cpu.fpscr = 3u << 22;
    for (const ToIntCase &c : TO_INT) {
        SCOPED_TRACE(c.v);
        const u32 s_expect[4] = {c.touis, c.touizs, c.tosis, c.tosizs};
        const u32 d_expect[4] = {c.touid, c.touizd, c.tosid, c.tosizd};
        for (int i = 0; i < 4; i++) {
            set_s(1, (float)c.v);
            cpu.vfp_s[0] = 0xDEADBEEF;
            ASSERT_EQ(vfp_cdp(&cpu, single_ops[i]), 1);
            EXPECT_EQ(cpu.vfp_s[0], s_expect[i]) << "single form " << i;
            set_d(1, c.v);
            cpu.vfp_s[0] = 0xDEADBEEF;
            ASSERT_EQ(vfp_cdp(&cpu, double_ops[i]), 1);
            EXPECT_EQ(cpu.vfp_s[0], d_expect[i]) << "double form " << i;
        }
    }
}

// The integer side is a single register by the single-register rule on
// either coprocessor: ftouizd s1, d1 writes s1, not d1's words.
TEST_F(Vfp, ConversionRegisterNumbering) {
    set_d(1, 7.75);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEFC0BC1), 1); // ftouizd s1, d1
    EXPECT_EQ(cpu.vfp_s[1], 7u);
    EXPECT_EQ(d(1), 7.75);
    cpu.vfp_s[3] = 0xFFFFFFF9;               // -7
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEB87BE1), 1); // fsitod d7, s3
    EXPECT_EQ(d(7), -7.0);
}

TEST_F(Vfp, IntegerToFloat) {
    struct Case {
        u32 in;
        float uitos, sitos;
        double uitod, sitod;
    } cases[] = {
        {0, 0.0f, 0.0f, 0.0, 0.0},
        {1, 1.0f, 1.0f, 1.0, 1.0},
        {0xFFFFFFFF, 4294967296.0f, -1.0f, 4294967295.0, -1.0},
        {0x80000000, 2147483648.0f, -2147483648.0f, 2147483648.0, -2147483648.0},
        {0x7FFFFFFF, 2147483648.0f, 2147483648.0f, 2147483647.0, 2147483647.0},
        {16777217, 16777216.0f, 16777216.0f, 16777217.0, 16777217.0}, // tie to even
        {16777219, 16777220.0f, 16777220.0f, 16777219.0, 16777219.0}, // tie to even
        {0xFEFFFFFF, 4278190080.0f, -16777216.0f, 4278190079.0, -16777217.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        cpu.vfp_s[1] = c.in;
        ASSERT_EQ(vfp_cdp(&cpu, 0xEEB80A60), 1); // fuitos s0, s1
        EXPECT_EQ(s(0), c.uitos);
        ASSERT_EQ(vfp_cdp(&cpu, 0xEEB80AE0), 1); // fsitos s0, s1
        EXPECT_EQ(s(0), c.sitos);
        cpu.vfp_s[1] = c.in;
        ASSERT_EQ(vfp_cdp(&cpu, 0xEEB82B60), 1); // fuitod d2, s1
        EXPECT_EQ(d(2), c.uitod);
        ASSERT_EQ(vfp_cdp(&cpu, 0xEEB82BE0), 1); // fsitod d2, s1
        EXPECT_EQ(d(2), c.sitod);
    }
}

TEST_F(Vfp, SingleDoubleConversion) {
    const u32 fcvtds_d2_s3 = 0xEEB72AE1, fcvtsd_s3_d2 = 0xEEF71BC2;
    // A single value widens exactly and narrows back unchanged.
    for (float v : {0.1f, -3.5f, 1e-40f, 3.4e38f, FINF}) {
        SCOPED_TRACE(v);
        set_s(3, v);
        ASSERT_EQ(vfp_cdp(&cpu, fcvtds_d2_s3), 1);
        EXPECT_EQ(d(2), (double)v);
        cpu.vfp_s[3] = 0;
        ASSERT_EQ(vfp_cdp(&cpu, fcvtsd_s3_d2), 1);
        EXPECT_EQ(cpu.vfp_s[3], fbits(v));
    }
    struct Case {
        double in;
        float out;
    } narrow[] = {
        {1.0 + 0x1p-24, 1.0f},                      // tie to even, down
        {1.0 + 0x1p-23 + 0x1p-24, 1.0f + 0x1p-22f}, // tie to even, up
        {1.0 + 0x1p-24 + 0x1p-40, 1.0f + 0x1p-23f}, // above the tie
        {1e300, FINF},
        {-1e300, -FINF},
        {1e-300, 0.0f},
    };
    for (const Case &c : narrow) {
        SCOPED_TRACE(c.in);
        set_d(2, c.in);
        ASSERT_EQ(vfp_cdp(&cpu, fcvtsd_s3_d2), 1);
        EXPECT_EQ(cpu.vfp_s[3], fbits(c.out));
    }
    set_d(2, DNAN);
    ASSERT_EQ(vfp_cdp(&cpu, fcvtsd_s3_d2), 1);
    EXPECT_TRUE(std::isnan(s(3)));
    set_s(3, FNAN);
    ASSERT_EQ(vfp_cdp(&cpu, fcvtds_d2_s3), 1);
    EXPECT_TRUE(std::isnan(d(2)));
}

// d1 overlays s2 and s3: FCVTDS d1, s3 reads s3 before it writes d1, and
// FCVTSD s3, d1 brings the same single value back.
TEST_F(Vfp, ConversionRoundTripThroughOverlay) {
    set_s(3, -0.3f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEB71AE1), 1); // fcvtds d1, s3
    EXPECT_EQ(d(1), (double)-0.3f);
    ASSERT_EQ(vfp_cdp(&cpu, 0xEEF71BC1), 1); // fcvtsd s3, d1
    EXPECT_EQ(s(3), -0.3f);
}

// Opcodes and extensions the unit does not have return 0 and change nothing.
TEST_F(Vfp, UnprovidedDataProcessing) {
    const u32 words[] = {
        0xEE800AC1, // opcode 1001
        0xEE900A81, // opcode 1010
        0xEEA00A81, // opcode 1100
        0xEE810B42, // opcode 1001, double
        0xEEB20A40, // extension 0010, 0
        0xEEB70A60, // extension 0111, 0
        0xEEB90A60, // extension 1001, 0
        0xEEBE0AE0, // extension 1110, 1
        0xEEBF0B60, // extension 1111, 0, double
        0xEE000E81, // coprocessor 14
        0xEE000A91, // bit 4 set: a transfer, not data processing
    };
    Arm9Cpu before = cpu;
    for (u32 w : words) {
        SCOPED_TRACE(w);
        EXPECT_EQ(vfp_cdp(&cpu, w), 0);
        EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0);
    }
}

// --------------------------------------------------------- register transfers

TEST_F(Vfp, SingleAndHalfDoubleTransfers) {
    struct Case {
        const char *name;
        u32 to_vfp, to_arm; // the MCR and MRC forms
        u32 sreg;           // the single register they move
    } cases[] = {
        {"fmsr/fmrs s0", 0xEE000A10, 0xEE101A10, 0},     {"fmsr/fmrs s1", 0xEE000A90, 0xEE101A90, 1},
        {"fmsr/fmrs s31", 0xEE0F0A90, 0xEE1F1A90, 31},   {"fmdlr/fmrdl d1", 0xEE010B10, 0xEE111B10, 2},
        {"fmdhr/fmrdh d1", 0xEE210B10, 0xEE311B10, 3},   {"fmdlr/fmrdl d15", 0xEE0F0B10, 0xEE1F1B10, 30},
        {"fmdhr/fmrdh d15", 0xEE2F0B10, 0xEE3F1B10, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpu.r[0] = 0x12345678;
        ASSERT_EQ(vfp_transfer(&cpu, c.to_vfp), 1); // r0 -> register
        for (u32 i = 0; i < 32; i++)
            EXPECT_EQ(cpu.vfp_s[i], i == c.sreg ? 0x12345678u : 0xA5A50000u + i) << i;
        cpu.vfp_s[c.sreg] = 0xCAFEF00D;
        ASSERT_EQ(vfp_transfer(&cpu, c.to_arm), 1); // register -> r1
        EXPECT_EQ(cpu.r[1], 0xCAFEF00Du);
        EXPECT_EQ(cpu.r[0], 0x12345678u);
    }
    // FMSR then FMRS through the whole high half of a double.
    set_d(5, 0.0);
    cpu.r[2] = 0x400921FB;
    cpu.r[3] = 0x54442D18;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEE252B10), 1); // fmdhr d5, r2
    ASSERT_EQ(vfp_transfer(&cpu, 0xEE053B10), 1); // fmdlr d5, r3
    EXPECT_EQ(d(5), 3.141592653589793);
}

TEST_F(Vfp, SystemRegisters) {
    // FPSID reads the unit's identification and ignores writes.
    cpu.r[0] = 0xFFFFFFFF;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEE00A10), 1); // fmxr fpsid, r0
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEF00A10), 1); // fmrx r0, fpsid
    EXPECT_EQ(cpu.r[0], 0x41011090u);
    // FPSCR keeps every bit written.
    cpu.r[0] = 0xF3C7009F;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEE10A10), 1); // fmxr fpscr, r0
    EXPECT_EQ(cpu.fpscr, 0xF3C7009Fu);
    cpu.r[0] = 0;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEF10A10), 1); // fmrx r0, fpscr
    EXPECT_EQ(cpu.r[0], 0xF3C7009Fu);
    // FPEXC is stored and read back.
    cpu.r[0] = 0x40000000;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEE80A10), 1); // fmxr fpexc, r0
    EXPECT_EQ(cpu.fpexc, 0x40000000u);
    cpu.r[0] = 0;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEF80A10), 1); // fmrx r0, fpexc
    EXPECT_EQ(cpu.r[0], 0x40000000u);
    // Any other system register reads 0 and ignores writes.
    cpu.r[0] = 0x1234;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEF90A10), 1); // fmrx r0, fpinst
    EXPECT_EQ(cpu.r[0], 0u);
    Arm9Cpu before = cpu;
    cpu.r[0] = 0x1234;
    before.r[0] = 0x1234;
    ASSERT_EQ(vfp_transfer(&cpu, 0xEEE90A10), 1); // fmxr fpinst, r0
    EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0);
}

TEST_F(Vfp, TwoRegisterTransfers) {
    struct Case {
        const char *name;
        u32 to_vfp, to_arm; // MCRR and MRRC forms with Rd = r0/r2, Rn = r1/r3
        u32 first;          // first single register of the pair
    } cases[] = {
        {"fmsrr/fmrrs s0, s1", 0xEC410A10, 0xEC510A10, 0},    {"fmsrr/fmrrs s5, s6", 0xEC432A32, 0xEC532A32, 5},
        {"fmsrr/fmrrs s30, s31", 0xEC410A1F, 0xEC510A1F, 30}, {"fmdrr/fmrrd d1", 0xEC410B11, 0xEC510B11, 2},
        {"fmdrr/fmrrd d15", 0xEC432B1F, 0xEC532B1F, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        u32 rd = (c.to_vfp >> 12) & 0xF, rn = (c.to_vfp >> 16) & 0xF;
        cpu.r[rd] = 0x11111111;
        cpu.r[rn] = 0x22222222;
        ASSERT_EQ(vfp_transfer(&cpu, c.to_vfp), 1);
        for (u32 i = 0; i < 32; i++) {
            u32 expect = i == c.first ? 0x11111111u : i == c.first + 1 ? 0x22222222u : 0xA5A50000u + i;
            EXPECT_EQ(cpu.vfp_s[i], expect) << i;
        }
        cpu.r[rd] = cpu.r[rn] = 0;
        cpu.vfp_s[c.first] = 0x33333333;
        cpu.vfp_s[c.first + 1] = 0x44444444;
        ASSERT_EQ(vfp_transfer(&cpu, c.to_arm), 1);
        EXPECT_EQ(cpu.r[rd], 0x33333333u);
        EXPECT_EQ(cpu.r[rn], 0x44444444u);
    }
}

// Transfers the unit does not handle print a message and change nothing,
// among them the pair that would start at s31 (it has no s32).
TEST_F(Vfp, UnhandledTransfers) {
    struct Case {
        const char *name;
        u32 insn;
    } cases[] = {
        {"fmsrr {s31, s32}, r0, r1", 0xEC410A3F},
        {"fmrrs r0, r1, {s31, s32}", 0xEC510A3F},
        {"opcode 001 on cp10", 0xEE200A10},
        {"opcode 010 on cp11", 0xEE410B10},
        {"fmrs pc, s0", 0xEE10FA10},
        {"fmrrd pc, r1, d1", 0xEC51FB11},
        {"fmrs with bit 5 set", 0xEE101A30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cpu.r[0] = 0x11111111;
        cpu.r[1] = 0x22222222;
        cpu.r[15] = 0x208;
        Arm9Cpu before = cpu;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vfp_transfer(&cpu, c.insn), 1);
        std::string err = testing::internal::GetCapturedStderr();
        char expect[80];
        std::snprintf(expect, sizeof expect, "[VFP] Unhandled MCR/MRC: 0x%08X PC=0x00000200\n", c.insn);
        EXPECT_EQ(err, expect);
        EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0);
    }
    // Not a VFP transfer at all.
    EXPECT_EQ(vfp_transfer(&cpu, 0xEE100F10), 0); // mrc p15
    EXPECT_EQ(vfp_transfer(&cpu, 0xEC410C10), 0); // mcrr p12
}

// ------------------------------------------------------------ loads, stores

TEST_F(Vfp, SingleLoadsAndStores) {
    // flds s0, [pc, #8] at 0x100 reads the word at 0x110.
    set_mem32(0x110, 0x3F800000);
    ASSERT_EQ(vfp_load_store(&cpu, 0xED9F0A02), 1);
    EXPECT_EQ(cpu.vfp_s[0], 0x3F800000u);
    EXPECT_EQ(cpu.r[15], 0x108u);

    struct Case {
        const char *name;
        u32 insn;
        u32 base; // r0
        u32 addr; // word accessed
        u32 reg;  // single register
        bool load;
    } cases[] = {
        {"flds s1, [r0, #-4]", 0xED500A01, 0x1000, 0x0FFC, 1, true},
        {"fsts s1, [r0, #8]", 0xEDC00A02, 0x1000, 0x1008, 1, false},
        {"fsts s0, [r0] unaligned", 0xED800A00, 0x1003, 0x1000, 0, false},
        {"flds s31, [r2, #1020]", 0xEDD2FAFF, 0x2000, 0x23FC, 31, true},
        {"flds s30, [r3, #-1020]", 0xED13FAFF, 0x2400, 0x2004, 30, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 rn = (c.insn >> 16) & 0xF;
        cpu.r[rn] = c.base;
        set_mem32(c.addr, 0x600DF00D);
        cpu.vfp_s[c.reg] = 0xBAADC0DE;
        bus->reads.clear();
        bus->writes.clear();
        ASSERT_EQ(vfp_load_store(&cpu, c.insn), 1);
        if (c.load) {
            EXPECT_EQ(cpu.vfp_s[c.reg], 0x600DF00Du);
            EXPECT_EQ(bus->reads, std::vector<u32>{c.addr});
        } else {
            EXPECT_EQ(mem32(c.addr), 0xBAADC0DEu);
            EXPECT_EQ(bus->writes, std::vector<u32>{c.addr});
        }
        EXPECT_EQ(cpu.r[rn], c.base); // no write-back
    }
}

TEST_F(Vfp, DoubleLoadsAndStores) {
    cpu.r[0] = 0x1000;
    set_mem32(0x1008, 0x54442D18);
    set_mem32(0x100C, 0x400921FB);
    ASSERT_EQ(vfp_load_store(&cpu, 0xED901B02), 1); // fldd d1, [r0, #8]
    EXPECT_EQ(d(1), 3.141592653589793);
    ASSERT_EQ(vfp_load_store(&cpu, 0xED001B02), 1); // fstd d1, [r0, #-8]
    EXPECT_EQ(mem32(0x0FF8), 0x54442D18u);
    EXPECT_EQ(mem32(0x0FFC), 0x400921FBu);
    EXPECT_EQ(bus->writes, (std::vector<u32>{0x0FF8, 0x0FFC}));
    EXPECT_EQ(cpu.r[0], 0x1000u);
}

struct MultipleCase {
    const char *name;
    u32 insn;       // base register r0 (r1 for the last ones)
    u32 first_addr; // address of the first word moved
    u32 first_reg;  // first single register (2 * Dd for doubles)
    u32 words;      // words moved
    u32 final_base; // base register afterwards (base = 0x1000)
};

const MultipleCase MULTIPLE[] = {
    {"fldmias r0, {s0-s3}", 0xEC900A04, 0x1000, 0, 4, 0x1000},
    {"fldmias r0!, {s0-s3}", 0xECB00A04, 0x1000, 0, 4, 0x1010},
    {"fldmdbs r0!, {s0-s3}", 0xED300A04, 0x0FF0, 0, 4, 0x0FF0},
    {"fstmias r0, {s0-s3}", 0xEC800A04, 0x1000, 0, 4, 0x1000},
    {"fstmias r0!, {s0-s3}", 0xECA00A04, 0x1000, 0, 4, 0x1010},
    {"fstmdbs r0!, {s0-s3}", 0xED200A04, 0x0FF0, 0, 4, 0x0FF0},
    {"fldmiad r0!, {d0-d2}", 0xECB00B06, 0x1000, 0, 6, 0x1018},
    {"fstmdbd r0!, {d0-d2}", 0xED200B06, 0x0FE8, 0, 6, 0x0FE8},
    {"fldmiax r0!, {d0-d2}", 0xECB00B07, 0x1000, 0, 6, 0x101C},
    {"fstmdbx r0!, {d0-d2}", 0xED200B07, 0x0FE4, 0, 6, 0x0FE4},
    {"fldmias r0!, {s5-s7}", 0xECF02A03, 0x1000, 5, 3, 0x100C},
    {"fstmiad r2!, {d14-d15}", 0xECA2EB04, 0x1000, 28, 4, 0x1010},
    // Lists that would pass s31 or d15 stop there; write-back is full.
    {"fldmias r1!, s30 count 4", 0xECB1FA04, 0x1000, 30, 2, 0x1010},
    {"fstmiad r1!, d15 count 4", 0xECA1FB04, 0x1000, 30, 2, 0x1010},
    {"fldmdbs r1!, s31 count 3", 0xED71FA03, 0x0FF4, 31, 1, 0x0FF4},
};

TEST_F(Vfp, LoadStoreMultiple) {
    for (const MultipleCase &c : MULTIPLE) {
        SCOPED_TRACE(c.name);
        SetUp();
        bus->reads.clear();
        bus->writes.clear();
        u32 rn = (c.insn >> 16) & 0xF;
        bool load = c.insn & (1u << 20);
        cpu.r[rn] = 0x1000;
        for (u32 a = 0x0F00; a < 0x1100; a += 4)
            set_mem32(a, 0x77000000 | a);
        ASSERT_EQ(vfp_load_store(&cpu, c.insn), 1);
        std::vector<u32> addrs;
        for (u32 i = 0; i < c.words; i++)
            addrs.push_back(c.first_addr + 4 * i);
        if (load) {
            EXPECT_EQ(bus->reads, addrs);
            EXPECT_TRUE(bus->writes.empty());
            for (u32 i = 0; i < 32; i++) {
                bool moved = i >= c.first_reg && i < c.first_reg + c.words;
                u32 expect = moved ? 0x77000000 | (c.first_addr + 4 * (i - c.first_reg)) : 0xA5A50000u + i;
                EXPECT_EQ(cpu.vfp_s[i], expect) << i;
            }
        } else {
            EXPECT_EQ(bus->writes, addrs);
            EXPECT_TRUE(bus->reads.empty());
            for (u32 i = 0; i < c.words; i++)
                EXPECT_EQ(mem32(c.first_addr + 4 * i), 0xA5A50000u + c.first_reg + i) << i;
        }
        EXPECT_EQ(cpu.r[rn], c.final_base);
    }
}

// A store whose bus access resets the CPU (the guest's soft reset) stops
// there: no further access and no write-back.
TEST_F(Vfp, ResetDuringStoreMultipleStopsIt) {
    cpu.r[0] = 0x1000;
    bus->reset_on_write = 1;
    ASSERT_EQ(vfp_load_store(&cpu, 0xECA00A04), 1); // fstmias r0!, {s0-s3}
    EXPECT_EQ(bus->writes, (std::vector<u32>{0x1000, 0x1004}));
    EXPECT_EQ(cpu.r[0], 0x1000u);
}

TEST_F(Vfp, NotALoadOrStore) {
    EXPECT_EQ(vfp_load_store(&cpu, 0xED900902), 0); // ldc p9
    EXPECT_EQ(vfp_load_store(&cpu, 0xEC410B11), 0); // fmdrr: a transfer
    EXPECT_TRUE(bus->reads.empty());
}

// ------------------------------------------------- through the interpreter

// The same unit reached by arm9_step from guest code.
class VfpStep : public CpuTest {};

TEST_F(VfpStep, LoadCompareAndBranchOnFlags) {
    arm(0x100, {
                   0xED9F0A02, // 0x100 flds s0, [pc, #8]   (reads 0x110)
                   0xEEB40A60, // 0x104 fcmps s0, s1
                   0xEEF1FA10, // 0x108 fmstat
                   0xB3A00001, // 0x10C movlt r0, #1
                   0x3F800000, // 0x110 1.0f
               });
    cpu.vfp_s[1] = fbits(2.0f);
    cpu.r[0] = 0;
    EXPECT_EQ(step(), 1u);
    EXPECT_EQ(cpu.vfp_s[0], 0x3F800000u);
    EXPECT_EQ(cpu.r[15], 0x104u);
    step();
    EXPECT_EQ(cpu.fpscr >> 28, 0x8u);
    step();
    EXPECT_EQ(flags(), 0x8u);
    EXPECT_EQ(cpu.r[15], 0x10Cu);
    step();
    EXPECT_EQ(cpu.r[0], 1u);
}

TEST_F(VfpStep, UnprovidedDataProcessingIsUndefined) {
    arm(0x200, {0xEE800AC1}); // opcode 1001 on cp10
    testing::internal::CaptureStderr();
    step();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0xEE800AC1 PC=0x00000200"), std::string::npos) << err;
    EXPECT_EQ(cpu.cpsr & 0x1F, ARM9_MODE_UND);
    EXPECT_EQ(cpu.r[15], 0x4u);
    EXPECT_EQ(cpu.r[14], 0x204u);
}

TEST_F(VfpStep, OddSingleAndHighHalfTransfers) {
    arm(0x300, {
                   0xEE000A90, // fmsr s1, r0
                   0xEE212B10, // fmdhr d1, r2
                   0xEE113A90, // fmrs r3, s3
               });
    cpu.r[0] = 0x11223344;
    cpu.r[2] = 0x55667788;
    step();
    step();
    step();
    EXPECT_EQ(cpu.vfp_s[1], 0x11223344u);
    EXPECT_EQ(cpu.vfp_s[3], 0x55667788u);
    EXPECT_EQ(cpu.r[3], 0x55667788u);
    EXPECT_EQ(cpu.r[15], 0x30Cu);
}

// A soft reset from inside a store multiple leaves the CPU in its reset
// state: no further stores, no write-back.
TEST_F(VfpStep, ResetInsideStoreMultiple) {
    arm(0x400, {0xECA00A04}); // fstmias r0!, {s0-s3}
    cpu.r[0] = 0x1000;
    for (u32 i = 0; i < 4; i++)
        cpu.vfp_s[i] = 0x100 + i;
    bus->hook = [this](FlatBus &b, u32, u32, bool write) {
        if (write && b.writes == 2) {
            testing::internal::CaptureStdout();
            arm9_reset(&cpu);
            testing::internal::GetCapturedStdout();
        }
    };
    step();
    EXPECT_EQ(bus->writes, 2u);
    EXPECT_EQ(bus->get32(0x1004), 0x101u);
    EXPECT_EQ(bus->get32(0x1008), 0u);
    EXPECT_EQ(cpu.r[0], 0u);
    EXPECT_EQ(cpu.r[15], 0u);
    EXPECT_EQ(cpu.cpsr, 0xD3u);
}

} // namespace
