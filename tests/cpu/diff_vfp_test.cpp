// VFP single and double precision arithmetic, compares, conversions, register
// transfers and loads/stores, compared against unicorn's ARM926.
#include <gtest/gtest.h>
#include "cpu/arm9.h"
#include "tests/cpu/diff_support.h"

namespace {

u32 cond(DiffRng *g) { return diff_below(g, 4) ? 0xEu : diff_below(g, 15); }

// Single-precision operands: signed zeros, ones, infinities, quiet and
// signalling NaNs, denormals, the largest and smallest normals, powers of two
// around the integer conversion limits, halves (rounding), integers and
// random bits.
u32 single_value(DiffRng *g) {
    static const u32 special[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000, 0x7FC00000,
                                  0xFFC00001, 0x7F800001, 0x7FA00000, 0x00000001, 0x807FFFFF, 0x00400000, 0x7F7FFFFF,
                                  0xFF7FFFFF, 0x00800000, 0x80800000, 0x4F800000, 0x4F7FFFFF, 0x4F000000, 0xCF000000,
                                  0xCF000001, 0x4EFFFFFF, 0x3F000000, 0xBF000000, 0x3FC00000, 0x40200000, 0xC0200000,
                                  0x3F7FFFFF, 0x34000000, 0x5F800000, 0xDF000000, 0xBF7FFFFF, 0x40490FDB};
    switch (diff_below(g, 5)) {
    case 0:
    case 1: return special[diff_below(g, sizeof(special) / sizeof(special[0]))];
    case 2: return diff_value(g);                                                   // integers, edge values
    case 3: return (diff_rand(g) & 0x807FFFFF) | (0x78u + diff_below(g, 16)) << 23; // ordinary
    default: return diff_rand(g);
    }
}

u64 double_value(DiffRng *g) {
    static const u64 special[] = {
        0x0000000000000000ull, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
        0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull, 0x7FF0000000000001ull,
        0xFFF8000000000123ull, 0x0000000000000001ull, 0x800FFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull,
        0x0010000000000000ull, 0x41F0000000000000ull, 0x41EFFFFFFFE00000ull, 0x41EFFFFFFFFFFFFFull,
        0x41E0000000000000ull, 0xC1E0000000000000ull, 0xC1E0000000200000ull, 0x41DFFFFFFFC00000ull,
        0x3FE0000000000000ull, 0xBFE0000000000000ull, 0x3FF8000000000000ull, 0x4004000000000000ull,
        0x47EFFFFFE0000000ull, 0x47EFFFFFF0000000ull, 0x3810000000000000ull, 0x36A0000000000000ull,
        0x400921FB54442D18ull, 0xC004000000000000ull};
    switch (diff_below(g, 4)) {
    case 0:
    case 1: return special[diff_below(g, sizeof(special) / sizeof(special[0]))];
    case 2: return ((u64)(diff_rand(g) & 0x800FFFFF) | (u64)(0x3F0u + diff_below(g, 32)) << 20) << 32 | diff_rand(g);
    default: return (u64)diff_rand(g) << 32 | diff_rand(g);
    }
}

void vfp_state(DiffRng *g, DiffInput *in, bool dbl) {
    diff_input_init(in, false);
    for (int i = 0; i < 15; i++)
        in->r[i] = diff_value(g);
    in->cpsr |= diff_flags(g);
    for (int d = 0; d < 16; d++) {
        if (dbl && diff_below(g, 4)) {
            u64 v = double_value(g);
            in->s[2 * d] = (u32)v;
            in->s[2 * d + 1] = (u32)(v >> 32);
        } else {
            in->s[2 * d] = single_value(g);
            in->s[2 * d + 1] = single_value(g);
        }
    }
    in->fpscr = diff_below(g, 16) << 28;
    in->vfp_mode = DIFF_VFP_NAN_ANY;
}

// Single register number s into the field at bits hi..hi-3 and the extra bit.
u32 sreg(u32 s, int field_lo, int extra) { return (s >> 1) << field_lo | (s & 1) << extra; }

void gen_arith(DiffRng *g, DiffInput *in) {
    bool dbl = diff_below(g, 2);
    vfp_state(g, in, dbl);
    u32 op = diff_below(g, 9); // FMAC .. FDIV
    u32 w = cond(g) << 28 | 0x0E000000 | (dbl ? 11u : 10u) << 8;
    w |= (op >> 3 & 1) << 23 | (op >> 2 & 1) << 21 | (op >> 1 & 1) << 20 | (op & 1) << 6;
    u32 d = diff_below(g, dbl ? 16 : 32), n = diff_below(g, dbl ? 16 : 32), m = diff_below(g, dbl ? 16 : 32);
    if (dbl)
        w |= d << 12 | n << 16 | m;
    else
        w |= sreg(d, 12, 22) | sreg(n, 16, 7) | sreg(m, 0, 5);
    // Exact cancellations, where the sign of a zero result matters: m = +-1
    // and d = +-n make every multiply-accumulate form cancel for some signs.
    if (diff_below(g, 4) == 0 && d != n && d != m && n != m) {
        u32 sign = diff_below(g, 2) << 31;
        if (dbl) {
            in->s[2 * m] = 0;
            in->s[2 * m + 1] = 0x3FF00000 | diff_below(g, 2) << 31;
            in->s[2 * d] = in->s[2 * n];
            in->s[2 * d + 1] = in->s[2 * n + 1] ^ sign;
        } else {
            in->s[m] = 0x3F800000 | diff_below(g, 2) << 31;
            in->s[d] = in->s[n] ^ sign;
        }
    }
    diff_put_arm(in, w);
}

void gen_extension(DiffRng *g, DiffInput *in) {
    bool dbl = diff_below(g, 2);
    vfp_state(g, in, dbl);
    // Fn:N of the provided extension operations.
    static const u32 ops[] = {0x00, 0x01, 0x10, 0x11, 0x40, 0x41, 0x50, 0x51, 0x71, 0x80, 0x81, 0xC0, 0xC1, 0xD0, 0xD1};
    u32 fnn = ops[diff_below(g, sizeof(ops) / sizeof(ops[0]))];
    u32 fn = fnn >> 4, n = fnn & 1;
    u32 w = cond(g) << 28 | 0x0EB00A40 | (dbl ? 1u : 0u) << 8 | fn << 16 | n << 7;
    // Which operands are single registers: Sd for the conversions to integer
    // and FCVTSD, Sm for the conversions from integer and FCVTDS.
    bool d_single = !dbl || fn == 12 || fn == 13 || fn == 7;
    bool m_single = !dbl || fn == 8;
    if (fn == 7 && !dbl) {
        d_single = false;
        m_single = true;
    } // FCVTDS: Dd := Sm
    if (fn == 7 && dbl) {
        d_single = true;
        m_single = false;
    } // FCVTSD: Sd := Dm
    if (fn == 5)
        w &= ~0x2Fu; // compare with zero: Fm SBZ
    else
        w |= m_single ? sreg(diff_below(g, 32), 0, 5) : diff_below(g, 16);
    w |= d_single ? sreg(diff_below(g, 32), 12, 22) : diff_below(g, 16) << 12;
    diff_put_arm(in, w);
}

void gen_transfer(DiffRng *g, DiffInput *in) {
    vfp_state(g, in, diff_below(g, 2));
    u32 c = cond(g) << 28, rd = diff_below(g, 15), rn = diff_below(g, 15);
    u32 l = diff_below(g, 2);
    switch (diff_below(g, 6)) {
    case 0: // FMSR, FMRS (odd registers included)
        diff_put_arm(in, c | 0x0E000A10 | l << 20 | sreg(diff_below(g, 32), 16, 7) | rd << 12);
        break;
    case 1: // FMDLR, FMDHR, FMRDL, FMRDH
        diff_put_arm(in, c | 0x0E000B10 | diff_below(g, 2) << 21 | l << 20 | diff_below(g, 16) << 16 | rd << 12);
        break;
    case 2: { // FMXR, FMRX of FPSID, FPSCR, FPEXC; FMSTAT
        static const u32 regs[] = {0, 1, 8};
        u32 sys = regs[diff_below(g, 3)];
        if (l && diff_below(g, 3) == 0) {
            sys = 1;
            rd = 15;
        }
        if (!l && diff_below(g, 2))
            in->r[rd] &= 0xF0000000; // keep the control fields clear
        diff_put_arm(in, c | 0x0EE00A10 | l << 20 | sys << 16 | rd << 12);
        break;
    }
    case 3: // FMDRR, FMRRD
        diff_put_arm(in, c | 0x0C400B10 | l << 20 | rn << 16 | rd << 12 | diff_below(g, 16));
        break;
    case 4: // FMSRR, FMRRS
        diff_put_arm(in, c | 0x0C400A10 | l << 20 | rn << 16 | rd << 12 | sreg(diff_below(g, 31), 0, 5));
        break;
    default: // FMSTAT
        diff_put_arm(in, c | 0x0EF1FA10);
        break;
    }
}

void gen_load_store(DiffRng *g, DiffInput *in) {
    bool dbl = diff_below(g, 2);
    vfp_state(g, in, dbl);
    u32 c = cond(g) << 28, rn = diff_below(g, 8) ? diff_below(g, 15) : 15;
    u32 l = diff_below(g, 2);
    if (rn != 15)
        in->r[rn] = 0x1800 + diff_below(g, 0x1000);
    if (rn != 15)
        in->r[rn] &= diff_below(g, 4) ? ~3u : ~0u;
    u32 w = c | 0x0C000000 | l << 20 | rn << 16 | (dbl ? 11u : 10u) << 8;
    if (diff_below(g, 2)) { // FLDS/FSTS/FLDD/FSTD
        w |= 1u << 24 | diff_below(g, 2) << 23 | diff_below(g, 256);
        w |= dbl ? diff_below(g, 16) << 12 : sreg(diff_below(g, 32), 12, 22);
    } else {                                                     // FLDM/FSTM: IA, IA!, DB!
        static const u32 modes[3][2] = {{0, 1}, {0, 1}, {1, 0}}; // P, U
        u32 mode = diff_below(g, 3);
        u32 wb = mode == 0 ? 0 : 1;
        w |= modes[mode][0] << 24 | modes[mode][1] << 23 | wb << 21;
        if (dbl) {
            u32 d = diff_below(g, 16), n = 1 + diff_below(g, 16 - d);
            w |= d << 12 | 2 * n;
        } else {
            u32 s = diff_below(g, 32), n = 1 + diff_below(g, 32 - s);
            w |= sreg(s, 12, 22) | n;
        }
    }
    diff_put_arm(in, w);
}

} // namespace

TEST(DiffVfp, Arithmetic) { diff_sweep("VFP arithmetic", diff_count(120000), 31, gen_arith); }
TEST(DiffVfp, CompareConvertMove) {
    diff_sweep("VFP compares, conversions, moves", diff_count(120000), 32, gen_extension);
}
TEST(DiffVfp, RegisterTransfers) { diff_sweep("VFP register transfers", diff_count(32000), 33, gen_transfer); }
TEST(DiffVfp, LoadsStores) { diff_sweep("VFP loads and stores", diff_count(32000), 34, gen_load_store); }
