// The core's arithmetic against an exact model: additions, comparisons,
// shifts, multiply-accumulate with saturation and rounding, min/max, abs and
// exponent on random operands (biased towards the edges), one instruction at
// a time. The model works on exact wide integers and single-bit shift loops,
// straight from the arithmetic rules, and shares no code with the core.
#include <gtest/gtest.h>

#include <random>

#include "tests/zdsp/zdsp_core_fixture.h"

namespace {

// The model works in 128-bit integers so that exact sums, doubled products and 40-bit accumulator
// values never wrap before the rules are applied.
typedef __int128 i128;

enum : u16 {
    Z = ZDSP_ST_Z,
    GT = ZDSP_ST_GT,
    GE = ZDSP_ST_GE,
    C = ZDSP_ST_C,
    V = ZDSP_ST_V,
    VS = ZDSP_ST_VS,
    AV = ZDSP_ST_AV,
    AS = ZDSP_ST_AS
};

// The model holds a reference to a copy of the core state and applies one instruction's effect to
// it in place. It never calls the core, so its results can be compared with what zdsp_core_step
// produced from the same start state.
struct Model {
    ZdspCore &m;

    u16 &st() { return m.status; }
    bool sat() const { return m.c[0] & 0x10; }
    // A register pair is r[n] as the low half and r[n+1] as the high half: r[2]=0x5678,
    // r[3]=0x1234 gives 0x12345678.
    u32 pr(u32 n) const { return (u32)m.r[n] + 65536u * m.r[n + 1]; }
    void set_pr(u32 n, u32 v) {
        m.r[n] = (u16)(v % 65536);
        m.r[n + 1] = (u16)(v / 65536);
    }
    // Reads the low `bits` of v as two's complement, so sgn(0xFFFF, 16) is -1 and sgn(0x8000, 16)
    // is -32768. v must already be below 2^bits, because it is not masked.
    static i128 sgn(u64 v, u32 bits) {
        i128 half = (i128)1 << (bits - 1);
        return (i128)v >= half ? (i128)v - 2 * half : (i128)v;
    }
    // Z/GT/GE of a signed value.
    static u16 zgg(i128 v) {
        u16 f = 0;
        if (v == 0)
            f |= Z;
        if (v > 0)
            f |= GT;
        if (v >= 0)
            f |= GE;
        return f;
    }
    // Clears only the per-operation flags and leaves the sticky VS, AV and AS as they were.
    // overflow sets V together with its sticky copy VS.
    void base() { st() &= (u16) ~(Z | GT | GE | C | V); }
    void overflow() { st() |= V | VS; }

    // add16/add32: a + b + cin, or a - b - (1 - cin).
    u64 add(u64 a, u64 b, bool sub, bool cmp, u32 cin, u32 bits) {
        // e is the exact signed result. Example: 16-bit 0x7FFF + 1 with cin 0 gives e = 32768 >
        // hi, so V and VS are set and r wraps to 0x8000. With saturation the result is 0x7FFF with
        // GT|GE. A negative overflow returns hi+1, which is the pattern of the most negative
        // value.
        const i128 lo = -((i128)1 << (bits - 1)), hi = ((i128)1 << (bits - 1)) - 1;
        const i128 e = sub ? sgn(a, bits) - sgn(b, bits) - (1 - cin) : sgn(a, bits) + sgn(b, bits) + cin;
        const u64 mod = (u64)1 << bits;
        // For subtraction C means no borrow: 5 - 3 with cin 1 is 2 >= 0, so C is set.
        const bool carry = sub ? (i128)a - (i128)b - (1 - cin) >= 0 : (i128)a + b + cin >= (i128)mod;
        // The i128 % can be negative, so mod is added and the result reduced again to get the
        // wrapped pattern.
        const u64 r = (u64)(((e % (i128)mod) + mod) % mod);
        const bool ov = e < lo || e > hi;
        base();
        if (carry)
            st() |= C;
        if (ov)
            overflow();
        // Compares take GT and GE from the exact difference but Z from the wrapped pattern. They
        // never saturate, and the caller discards r.
        if (cmp) {
            st() |= (r == 0 ? Z : 0) | (e > 0 ? GT : 0) | (e >= 0 ? GE : 0);
            return r;
        }
        if (ov && sat()) {
            if (e > 0)
                st() |= GT | GE;
            return e > 0 ? (u64)hi : (u64)(hi + 1);
        }
        st() |= zgg(sgn(r, bits));
        return r;
    }

    // Shifts one bit at a time.
    u64 shift(u64 v, u32 n, u32 kind, u32 bits) {
        // kind 0 and 2 shift left (2 also checks for overflow), 1 shifts right logically, and 3
        // shifts right with sign fill. out keeps the last bit shifted out, which becomes C. With n
        // = 0, C is clear and v is unchanged.
        const u64 mask = ((u64)1 << bits) - 1, top = (u64)1 << (bits - 1);
        const i128 exact = sgn(v, bits) * ((i128)1 << n);
        u32 out = 0;
        for (u32 i = 0; i < n; i++) {
            if (kind == 0 || kind == 2) {
                out = (v & top) != 0;
                v = (v << 1) & mask;
            } else {
                out = v & 1;
                v = (v >> 1) | (kind == 3 ? (v & top) : 0);
            }
        }
        base();
        // When c[0] bit 1 is set, an arithmetic right shift rounds by adding the last bit out:
        // 0x0003 >> 1 gives 1, then 2.
        if (kind == 3 && out && (m.c[0] & 2))
            v = (v + 1) & mask;
        if (out)
            st() |= C;
        // Overflow is judged on the exact value computed before the loop: 16-bit 0x4000 << 1 is
        // 32768 >= top, so V and VS are set, and with saturation the result is 0x7FFF.
        if (kind == 2 && (exact < -(i128)top || exact >= (i128)top)) {
            overflow();
            if (sat())
                v = exact > 0 ? top - 1 : top;
        }
        st() |= zgg(sgn(v, bits));
        return v;
    }

    // Counts the bits after the sign that repeat it. For 16-bit 0x0100, bits 14 to 9 are zero, so
    // e = 6. All ones gives bits-1 and zero gives 0. Z is set for 0, otherwise GT; GE is always
    // set.
    u32 exponent(u64 v, u32 bits) {
        const u32 sign = (u32)(v >> (bits - 1)) & 1;
        u32 e = 0;
        while (e < bits - 1 && ((v >> (bits - 2 - e)) & 1) == sign)
            e++;
        if (e == bits - 1)
            e = sign ? bits - 1 : 0; // all ones, or zero
        base();
        st() |= (e == 0 ? Z : GT) | GE;
        return e;
    }

    // Signed 16x16 product. In fractional mode (c[0] bit 2) it is doubled, except 0x8000*0x8000,
    // whose doubled value 2^31 would not fit and becomes 0x7FFFFFFF.
    i128 prod(u32 a, u32 b) {
        i128 p = (i128)(s16)m.r[a] * (s16)m.r[b];
        if (m.c[0] & 4)
            p = p == ((i128)1 << 30) ? 0x7FFFFFFF : 2 * p;
        return p;
    }

    // Form x&7: 0/2 add the product, 1/3 subtract it, 4 sums the two pair products, 5 takes their
    // difference, and 6/7 sum the cross products. Forms 2/3 replace the accumulator and leave
    // guard, C and AV alone. x bit 3 selects r2:r3 and the high guard byte of c[7]; otherwise
    // r0:r1 and the low byte are used.
    void mac(u32 x, u32 a, u32 b) {
        const u32 f = x & 7;
        i128 t = f == 0 || f == 2   ? prod(a, b)
                 : f == 1 || f == 3 ? -prod(a, b)
                 : f == 4           ? prod(a, b) + prod(a + 1, b + 1)
                 : f == 5           ? prod(a + 1, b + 1) - prod(a, b)
                                    : prod(a, b + 1) + prod(a + 1, b);
        const i128 k = t + ((m.c[0] & 1) ? 0x8000 : 0);
        const u32 acc = (x & 8) ? 2 : 0, gsh = (x & 8) ? 8 : 0;
        const u64 u = pr(acc);
        const i128 s = sgn(u, 32);
        const bool load = f == 2 || f == 3;
        // n is the 40-bit result: the signed guard byte above the unsigned 32-bit accumulator,
        // plus k. V instead checks only the signed 32-bit sum. Example: accumulator 0x7FFFFFFF,
        // guard 0, k = 1: chk = 2^31 overflows, n still fits in 40 bits so AV is cleared, and
        // saturation stores 0x7FFFFFFF.
        const i128 n = load ? k : (i128)(s8)(m.c[7] >> gsh) * ((i128)1 << 32) + u + k;
        const i128 chk = load ? k : s + k;
        const bool ov = chk < -((i128)1 << 31) || chk >= ((i128)1 << 31);
        u64 r = (u64)(n & 0xFFFFFFFF);
        if (ov && sat())
            r = chk >= 0 ? 0x7FFFFFFF : 0x80000000;
        // When rounding (c[0] bit 0) and c[0] bit 5 are both set, the low word of the stored
        // result is cleared.
        if ((m.c[0] & 1) && (m.c[0] & 0x20))
            r &= 0xFFFF0000;
        set_pr(acc, (u32)r);
        st() &= (u16) ~(GE | C | V);
        if (sgn(r, 32) >= 0)
            st() |= GE;
        if (ov)
            overflow();
        if (!load) {
            m.c[7] = (u16)((m.c[7] & ~(0xFF << gsh)) | (u32)((n >> 32) & 0xFF) << gsh);
            // C is the carry out of the unsigned 32-bit sum of the accumulator and the low 32 bits
            // of k.
            if (u + (u64)(k & 0xFFFFFFFF) > 0xFFFFFFFFull)
                st() |= C;
            if (n < -((i128)1 << 39) || n >= ((i128)1 << 39))
                st() |= AV | AS;
            else
                st() &= (u16)~AV;
        }
    }

    // Absolute value, the most negative value giving the most positive.
    i128 abs_sat(u64 v, u32 bits) {
        // 16-bit 0x8000 gives 32768, which is clipped to 0x7FFF. No overflow flag is set.
        i128 r = sgn(v, bits);
        r = r < 0 ? -r : r;
        const i128 hi = ((i128)1 << (bits - 1)) - 1;
        base();
        r = r > hi ? hi : r;
        st() |= zgg(r);
        return r;
    }

    // C marks that the first operand was chosen. On a tie it is chosen, so a == b sets Z, GE and
    // C.
    template <bool MAX>
    i128 minmax(i128 a, i128 b) {
        base();
        const bool first = MAX ? a >= b : a <= b;
        st() |= (a == b ? Z : 0) | (a > b ? GT : 0) | (a >= b ? GE : 0) | (first ? C : 0);
        return first ? a : b;
    }

    // One arithmetic word; PC and the count advance as for any instruction.
    void exec(u16 w) {
        // Fields are the top nibble (class), then x, a and b. s4 sign-extends b as four bits: 0xF
        // gives -1 and 7 gives 7.
        const u32 k = w >> 12, x = w >> 8 & 15, a = w >> 4 & 15, b = w & 15;
        const i128 s4 = (i128)((int)(b ^ 8) - 8);
        if (k == 5) {
            mac(x, a, b);
        } else if (k == 8) {
            const u16 ra = m.r[a], rb = m.r[b];
            switch (x) {
            case 0: m.r[a] = (u16)add(ra, rb, false, false, 0, 16); break;
            case 1: add(ra, rb, true, true, 1, 16); break;
            case 6: m.r[a] = (u16)add(ra, rb, true, false, 1, 16); break;
            case 15: m.r[a] = (u16)add(0, rb, true, false, 1, 16); break;
            case 7: m.r[a] = (u16)exponent(rb, 16); break;
            case 12: m.r[a] = (u16)abs_sat(rb, 16); break;
            case 13: m.r[a] = (u16)minmax<false>(sgn(ra, 16), sgn(rb, 16)); break;
            case 14: m.r[a] = (u16)minmax<true>(sgn(ra, 16), sgn(rb, 16)); break;
            // x 2 to 5 are shift kinds 0 to 3, and the count is r[b] mod 16.
            default: m.r[a] = (u16)shift(ra, rb % 16, x - 2, 16); break;
            }
        } else if (k == 9) {
            // An odd B reads as a zero operand. x 15 is then 0 - pb, the negation of the pair.
            const u32 pa = pr(a), pb = (b & 1) ? 0 : pr(b); // shifts take any B
            switch (x) {
            case 0: set_pr(a, (u32)add(pa, pb, false, false, 0, 32)); break;
            case 1: add(pa, pb, true, true, 1, 32); break;
            case 6: set_pr(a, (u32)add(pa, pb, true, false, 1, 32)); break;
            case 15: set_pr(a, (u32)add(0, pb, true, false, 1, 32)); break;
            case 7: m.r[a] = (u16)exponent(pb, 32); break;
            case 12: set_pr(a, (u32)abs_sat(pb, 32)); break;
            case 13: set_pr(a, (u32)minmax<false>(sgn(pa, 32), sgn(pb, 32))); break;
            case 14: set_pr(a, (u32)minmax<true>(sgn(pa, 32), sgn(pb, 32))); break;
            default: set_pr(a, (u32)shift(pa, m.r[b] % 32, x - 2, 32)); break;
            }
        } else if (k == 10) {
            if (x == 0)
                m.r[a] = (u16)add(m.r[a], (u16)s4, false, false, 0, 16);
            else if (x == 1)
                add(m.r[a], (u16)s4, true, true, 1, 16);
            else
                m.r[a] = (u16)shift(m.r[a], b, x - 2, 16);
        } else if (k == 11) {
            const bool cin = (st() & C) != 0;
            switch (x) {
            // x 0 adds 0x8000 to pair b and stores it in pair a. x 6/7 add or subtract with the
            // carry taken from the status before the operation.
            case 0: set_pr(a, (u32)add(pr(b), 0x8000, false, false, 0, 32)); break;
            case 1: add(pr(a), (u32)s4, true, true, 1, 32); break;
            case 6: set_pr(a, (u32)add(pr(a), pr(b), false, false, cin, 32)); break;
            case 7: set_pr(a, (u32)add(pr(a), pr(b), true, false, cin, 32)); break;
            default: set_pr(a, (u32)shift(pr(a), b, x - 2, 32)); break;
            }
        } else if (k == 14) {
            // Integer multiply has no fractional doubling, rounding or saturation. x 4 stores to
            // r0:r1, anything else to r2:r3.
            const i128 p = (i128)(s16)m.r[a] * (s16)m.r[b];
            set_pr(x == 4 ? 0 : 2, (u32)(p & 0xFFFFFFFF));
            st() &= (u16) ~(GE | C | V);
            if (p >= 0)
                st() |= GE;
        }
        m.pc++;
        m.insn_count++;
    }
};

// A random word from the arithmetic classes, restricted to legal encodings.
u16 random_word(std::mt19937 &rng) {
    // A rejected encoding restarts the loop with fresh fields. Mac form 6 and the logic operations
    // x 8 to 11 are never produced. Pair operands are forced even, except that 32-bit shifts keep
    // any B.
    auto pick = [&](u32 n) { return (u32)(rng() % n); };
    for (;;) {
        const u32 which = pick(6);
        u32 k, x = pick(16), a = pick(16), b = pick(16);
        switch (which) {
        case 0: // multiply-accumulate
            k = 5;
            if ((x & 7) == 6)
                continue;
            if ((x & 7) >= 4) {
                a &= 14;
                b &= 14;
            }
            break;
        case 1: // 16-bit arithmetic except logic
            k = 8;
            if (x >= 8 && x <= 11)
                continue;
            break;
        case 2: // 32-bit
            k = 9;
            a &= 14;
            if (x >= 8 && x <= 11)
                continue;
            if (x < 2 || x > 5)
                b &= 14;
            break;
        case 3: // immediate add, compare, shifts
            k = 10;
            x = pick(6);
            break;
        case 4: // pair operations
            k = 11;
            x = pick(8);
            a &= 14;
            if (x == 0 || x == 6 || x == 7)
                b &= 14;
            break;
        default: // integer multiply
            k = 14;
            x = pick(2) ? 4 : 12;
            break;
        }
        return zw(k, x, a, b);
    }
}

u16 random_operand(std::mt19937 &rng) {
    // A quarter of the operands come from these edges and a quarter are small values that work as
    // shift counts; the rest are fully random.
    static const u16 edges[] = {0x0000, 0x0001, 0x0002, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0xFFFE,
                                0x4000, 0xC000, 0x00FF, 0xFF00, 0x3FFF, 0x000F, 0x001F, 0x0010};
    switch (rng() % 4) {
    case 0: return edges[rng() % 16];
    case 1: return (u16)(rng() % 64);
    default: return (u16)rng();
    }
}

TEST(ZdspArith, RandomOperandsMatchTheExactModel) {
    // The fixed seed makes every run repeat the same sequence, so a reported iteration can be
    // reproduced.
    std::mt19937 rng(20240613);
    FlatDsp f;
    for (int iter = 0; iter < 1000000; iter++) {
        zdsp_core_reset(&f.core);
        ZdspCore &c = f.core;
        for (int i = 0; i < 16; i++)
            c.r[i] = random_operand(rng);
        // Rounding, arithmetic-shift rounding, fractional, saturation and
        // low-word clearing in every combination.
        c.c[0] = (u16)(rng() & 0x37);
        // The guard word is either random or made of bytes that are each 0x00 or 0xFF: 0x0101*0xFF
        // is 0xFFFF and 0x0100*0xFF is 0xFF00.
        c.c[7] = (u16)(rng() % 3 == 0 ? random_operand(rng) : (rng() & 0x0101) * 0xFF);
        c.status = (u16)(rng() & 0x07F8);
        c.pc = 0x0400;
        const u16 w = random_word(rng);
        f.prog[0x400] = w;
        // want is copied before the step so the model and the core start from the same state. The
        // quick equality check runs first, and the slower state comparison runs only to print a
        // readable difference.
        ZdspCore want = c;
        Model{want}.exec(w);
        ASSERT_EQ(zdsp_core_step(&c, &f.mem), 1) << std::hex << w;
        if (!zdsp_arch_equal(c, want)) {
            ASSERT_EQ(zdsp_arch_state(c), zdsp_arch_state(want))
                << "word " << std::hex << w << " iteration " << std::dec << iter;
        }
    }
}

// The operations' entry points with fixed operands, checked against the
// same model (the compare forms store nothing).
TEST(ZdspArith, EntryPoints) {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 20000; iter++) {
        ZdspCore c{}, m{};
        // Only saturation (0x10) and shift rounding (bit 1) vary here.
        c.c[0] = m.c[0] = (u16)(rng() & 0x12);
        c.status = m.status = (u16)(rng() & 0x07F8);
        const u32 a = (u32)random_operand(rng) << 16 | random_operand(rng);
        const u32 b = (u32)random_operand(rng) << 16 | random_operand(rng);
        const bool sub = rng() & 1, cmp = sub && (rng() & 1);
        const u32 cin = rng() & 1, n = rng() % 32, kind = rng() % 4;
        Model model{m};
        switch (iter % 4) {
        case 0:
            // add16 takes no carry-in, so the model gets cin = sub: a plain a + b, or a - b
            // without borrow.
            ASSERT_EQ(zdsp_core_add16(&c, (u16)a, (u16)b, sub, cmp), (u16)model.add((u16)a, (u16)b, sub, cmp, sub, 16));
            break;
        case 1: ASSERT_EQ(zdsp_core_add32(&c, a, b, sub, cmp, cin), (u32)model.add(a, b, sub, cmp, cin, 32)); break;
        case 2:
            ASSERT_EQ(zdsp_core_shift16(&c, (u16)a, n % 16, kind), (u16)model.shift((u16)a, n % 16, kind, 16));
            break;
        default: ASSERT_EQ(zdsp_core_shift32(&c, a, n, kind), (u32)model.shift(a, n, kind, 32)); break;
        }
        ASSERT_EQ(c.status, m.status) << iter;
    }
}

} // namespace
