// ZDSP core: instruction decode and execution, arithmetic and flags, control
// registers, faults and the step loop. Timers, interrupts, sleep and the
// scheduler are in zdsp_timer.cpp.
//
// Decode is one indirect call through a 256-entry table indexed by the top
// byte of the word (class and X); every handler is specialised for its class
// and X at compile time, so the hot loop has no further dispatch on them.
#include "zdsp/zdsp_core.h"
#include "zdsp/zdsp_core_internal.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

// Short aliases of the status bits; ST_RESULT holds the five flags that each add, shift, logic,
// min/max and exponent result rewrites, while the sticky VS and AS are only ever set here.
constexpr u16 ST_Z = ZDSP_ST_Z, ST_GT = ZDSP_ST_GT, ST_GE = ZDSP_ST_GE, ST_C = ZDSP_ST_C, ST_V = ZDSP_ST_V,
              ST_VS = ZDSP_ST_VS, ST_AV = ZDSP_ST_AV, ST_AS = ZDSP_ST_AS;
// Cleared by every arithmetic result before its own flags are set.
constexpr u16 ST_RESULT = ST_Z | ST_GT | ST_GE | ST_C | ST_V;

// Pair n is r[n+1]:r[n], low half first; callers check that n is even where the instruction needs
// it, which keeps n + 1 within r.
inline u32 pair(const ZdspCore *c, u32 n) { return c->r[n] | (u32)c->r[n + 1] << 16; }
inline void set_pair(ZdspCore *c, u32 n, u32 v) {
    c->r[n] = (u16)v;
    c->r[n + 1] = (u16)(v >> 16);
}
// Moves bit 3 to bit 31 and shifts back arithmetically: 0x7 gives 7, 0x8 gives -8 and 0xF gives
// -1.
inline s32 sext4(u32 v) { return (s32)(v << 28) >> 28; }
// A negative value sets none of the three, so "less than" reads as GE clear.
inline u16 sign_flags(s64 v) { return (v == 0 ? ST_Z : 0) | (v > 0 ? ST_GT : 0) | (v >= 0 ? ST_GE : 0); }
inline void illegal(ZdspCore *c, u32 w) { zdsp_core_fault(c, ZDSP_FAULT_ILLEGAL, (u16)w); }

// --- Memory -----------------------------------------------------------------

inline u16 read_word(const ZdspCore *c, const ZdspMemIf *m, u16 a, u32 space) {
    // Program-space data accesses go through the instruction fetch, so they follow the same window
    // rule; data words at 0xA000 and above, or any data word while the data window bit is set, go
    // to the interface's read.
    if (space == ZDSP_SPACE_PROG)
        return zdsp_core_fetch(c, m, a);
    if (a < 0xA000 && !(c->c[15] & ZDSP_C15_DATA_WINDOW))
        return m->data[a];
    return m->read(m->ctx, a, ZDSP_SPACE_DATA);
}

inline void write_word(const ZdspCore *c, const ZdspMemIf *m, u16 a, u16 v, u32 space) {
    if (space == ZDSP_SPACE_PROG) {
        // The same test as zdsp_core_fetch: internal program words are written to the array unless
        // PROG_WINDOW is set and NO_PROG_WINDOW clear, so a store lands where a later fetch reads
        // it.
        if (a < 0x4000 && (c->c[15] & (ZDSP_C15_PROG_WINDOW | ZDSP_C15_NO_PROG_WINDOW)) != ZDSP_C15_PROG_WINDOW) {
            m->prog[a] = v;
            return;
        }
    } else if (a < 0xA000 && !(c->c[15] & ZDSP_C15_DATA_WINDOW)) {
        m->data[a] = v;
        return;
    }
    m->write(m->ctx, a, v, space);
}

// --- Flag rules -------------------------------------------------------------

// Exponent: how many bits after the sign bit equal it. All zeros gives 0 and
// all ones the full width minus one.
u32 exponent(ZdspCore *c, u32 v, u32 bits) {
    u32 top = bits - 1;
    // Inverting a negative value turns its leading ones into zeros, so one leading-zero count
    // serves both signs.
    u32 x = (v >> top & 1) ? ~v : v;
    // The mask drops the bits above the width that the inversion set.
    x &= (u32)((1ull << bits) - 1);
    // Example: v = 0x0003 at 16 bits gives clz(3) = 30, and 30 - 16 - 1 = 13 bits after the sign
    // that equal it; v = 0xFFFF inverts to 0 and takes the v != 0 branch, giving 15.
    u32 e = x == 0 ? (v ? top : 0) : (u32)__builtin_clz(x) - (32 - bits) - 1;
    // GE is always set because the count is never negative; Z marks a count of 0, GT any other.
    c->status = (c->status & ~ST_RESULT) | (e == 0 ? ST_Z : ST_GT) | ST_GE;
    return e;
}

inline void logic_flags(ZdspCore *c, s64 result) { c->status = (c->status & ~ST_RESULT) | sign_flags(result); }

// Min/max: the flags compare the operands as they were; C says the first
// operand was kept (on equal operands it is).
template <bool MAX>
inline s64 min_max(ZdspCore *c, s64 a, s64 b) {
    // Example with MAX and a = b = 3: keep_a holds, so Z, GE and C are set; with a = 2, b = 5 the
    // result is b and GT, GE and C stay clear.
    bool keep_a = MAX ? a >= b : a <= b;
    c->status = (c->status & ~ST_RESULT) | (a == b ? ST_Z : 0) | (a > b ? ST_GT : 0) | (a >= b ? ST_GE : 0) |
                (keep_a ? ST_C : 0);
    return keep_a ? a : b;
}

// Shifts of a value of `bits` (16 or 32) bits by n (0 to bits - 1).
u32 shift(ZdspCore *c, u32 v, u32 n, u32 kind, u32 bits) {
    const u32 mask = (u32)((1ull << bits) - 1);
    // The value sign-extended from its width, for the exact arithmetic-left product and the
    // arithmetic right shift.
    const s64 sv = (s64)(s32)(v << (32 - bits)) >> (32 - bits);
    u32 r = v, carry = 0;
    u16 st = c->status & ~ST_RESULT;
    // A count of 0 returns v unchanged with C clear and flags from the value.
    if (n != 0) {
        switch (kind) {
        case 0: // logical left
        case 2: // arithmetic left
            // C is the last bit shifted out: at 16 bits, v = 0x8000 with n = 1 gives carry 1.
            carry = v >> (bits - n) & 1;
            r = (u32)(v << n) & mask;
            if (kind == 2) {
                // Overflow is judged on the exact product: v = 0x4000, n = 1 at 16 bits gives
                // 32768, which reaches lim, so V and VS are set and, with c0 bit 0x10, the result
                // becomes 0x7FFF.
                s64 exact = sv * ((s64)1 << n);
                s64 lim = (s64)1 << (bits - 1);
                if (exact >= lim || exact < -lim) {
                    st |= ST_V | ST_VS;
                    if (c->c[0] & 0x10)
                        r = exact > 0 ? (u32)(lim - 1) : (u32)lim;
                }
            }
            break;
        case 1: // logical right
            carry = v >> (n - 1) & 1;
            r = v >> n;
            break;
        default: // arithmetic right, rounded on request
            // The last bit shifted out is both C and, when c0 bit 1 is set, a round-up: v = 3, n =
            // 1 gives r = 1, carry 1, then 2.
            carry = v >> (n - 1) & 1;
            r = (u32)(sv >> n) & mask;
            if (carry && (c->c[0] & 2))
                r = (r + 1) & mask;
            break;
        }
    }
    // Flags come from the stored result read as signed at the width, so a logical left shift into
    // the sign bit reports a negative value.
    s64 sr = (s64)(s32)(r << (32 - bits)) >> (32 - bits);
    c->status = st | (carry ? ST_C : 0) | sign_flags(sr);
    return r;
}

// Addition and subtraction of `bits` bits with an exact signed result e.
u32 add(ZdspCore *c, u32 a, u32 b, bool sub, bool compare, u32 carry_in, u32 bits) {
    const u32 mask = (u32)((1ull << bits) - 1);
    const u32 sh = 32 - bits;
    s64 sa = (s64)(s32)(a << sh) >> sh, sb = (s64)(s32)(b << sh) >> sh;
    // e is the exact signed result; subtraction borrows one when carry_in is 0, so carry_in 1
    // gives plain a - b.
    s64 e = sub ? sa - sb - (1 - (s64)carry_in) : sa + sb + carry_in;
    // Subtraction adds the complement, so C set means no borrow: 16-bit 5 - 3 gives 0x10002 (C
    // set, result 2), 3 - 5 gives 0xFFFE (C clear).
    u64 sum = sub ? (u64)a + (~b & mask) + carry_in : (u64)a + b + carry_in;
    bool carry = (sum >> bits) & 1;
    s64 lim = (s64)1 << (bits - 1);
    bool ov = e >= lim || e < -lim;
    u32 r = (u32)e & mask;
    u16 st = (c->status & ~ST_RESULT) | (carry ? ST_C : 0) | (ov ? (ST_V | ST_VS) : 0);
    // With c0 bit 0x10 an overflowing add or subtract stores the nearest limit; Z is then never
    // set and GT and GE only for a positive overflow.
    if (!compare && ov && (c->c[0] & 0x10)) {
        r = e > 0 ? (u32)(lim - 1) : (u32)lim;
        c->status = st | (e > 0 ? (ST_GT | ST_GE) : 0);
        return r;
    }
    if (compare) // Z from the stored width, GT and GE from the exact difference
        c->status = st | (r == 0 ? ST_Z : 0) | (sign_flags(e) & (ST_GT | ST_GE));
    else
        c->status = st | sign_flags((s64)(s32)(r << sh) >> sh);
    return r;
}

// --- Control registers ------------------------------------------------------

inline u16 read_control(const ZdspCore *c, u32 k) {
    // c8 and c16 read the live status and PC, not the array; a write of c16 reaches the PC only
    // through the next PC that zdsp_core_write_control sets.
    if (k == 8)
        return c->status;
    if (k == 16)
        return c->pc;
    return c->c[k];
}

// --- Instruction classes ----------------------------------------------------

typedef void (*ExecFn)(ZdspCore *c, const ZdspMemIf *m, u32 w, u16 &npc);

// Class 4: conditional branches and loops.
template <u32 X>
void op_cond(ZdspCore *c, u32 w, u16 &npc) {
    if constexpr (X <= 9) {
        // X pairs test one flag each: 0/1 Z, 2/3 GE, 4/5 GT, 6/7 V, 8/9 C; an even X branches when
        // the flag is set, an odd X when it is clear.
        constexpr u16 flag = X < 2 ? ST_Z : X < 4 ? ST_GE : X < 6 ? ST_GT : X < 8 ? ST_V : ST_C;
        if (((c->status & flag) != 0) == ((X & 1) == 0))
            npc = (u16)(c->pc + (s8)w);
    } else if constexpr (X == 10 || X == 11) {
        illegal(c, w);
    } else {
        // X 12 to 15 count down c25, c26, c5 and c6; the branch is taken while the old count is
        // nonzero, so a count of N branches back N times and leaves 0xFFFF.
        constexpr u32 k = X == 12 ? 25 : X == 13 ? 26 : X == 14 ? 5 : 6;
        u16 old = c->c[k];
        c->c[k] = (u16)(old - 1);
        if (old != 0)
            npc = (u16)(c->pc + (w & 0xFF) - 256);
    }
}

// Signed 16 x 16 product, doubled in fractional mode (where -1 x -1 gives the
// largest positive value instead of 2^31).
inline s64 product(const ZdspCore *c, u32 m, u32 n) {
    s32 p = (s32)(s16)c->r[m] * (s32)(s16)c->r[n];
    if (c->c[0] & 4)
        return p == 0x40000000 ? 0x7FFFFFFF : (s64)p * 2;
    return p;
}

// Class 5: multiply-accumulate into r0:r1 (guard c7 low byte) or r2:r3 (c7
// high byte).
template <u32 X>
void op_mac(ZdspCore *c, u32 w, u16 &) {
    // X bit 3 picks the accumulator pair and guard byte; the low three bits pick the form: 0 and 1
    // add or subtract A*B to the accumulator, 2 and 3 replace it, 4, 5 and 7 combine the two
    // products of pairs A and B, and 6 is undefined.
    constexpr u32 form = X & 7;
    constexpr u32 acc = (X & 8) ? 2 : 0;
    constexpr u32 gshift = (X & 8) ? 8 : 0;
    const u32 A = w >> 4 & 15, B = w & 15;
    if constexpr (form == 6) {
        illegal(c, w);
        return;
    } else {
        if constexpr (form >= 4) {
            if ((A | B) & 1) {
                illegal(c, w);
                return;
            }
        }
        s64 t;
        if constexpr (form == 0 || form == 2)
            t = product(c, A, B);
        else if constexpr (form == 1 || form == 3)
            t = -product(c, A, B);
        else if constexpr (form == 4)
            t = product(c, A, B) + product(c, A + 1, B + 1);
        else if constexpr (form == 5)
            t = product(c, A + 1, B + 1) - product(c, A, B);
        else
            t = product(c, A, B + 1) + product(c, A + 1, B);
        const u16 c0 = c->c[0];
        // c0 bit 0 adds 0x8000 before accumulating; with c0 bit 5 also set, the low half is
        // cleared afterwards.
        const s64 k = t + ((c0 & 1) ? 0x8000 : 0);
        const bool sat = c0 & 0x10;
        // Z and GT are kept from earlier instructions; only GE, C and V are rewritten here.
        u16 st = c->status & ~(ST_GE | ST_C | ST_V);
        s64 n, sum;
        if constexpr (form == 2 || form == 3) {
            n = sum = k;
        } else {
            u32 u = pair(c, acc);
            s64 g = (s8)(c->c[7] >> gshift);
            // The full 40-bit value: guard byte as signed bits 32 to 39 over the unsigned pair; V
            // is judged on the 32-bit view in sum.
            n = g * 0x100000000ll + u + k;
            sum = (s64)(s32)u + k;
            if ((u64)u + (u32)k > 0xFFFFFFFFull)
                st |= ST_C;
            st &= ~ST_AV;
            if (n < -(1ll << 39) || n >= (1ll << 39))
                st |= ST_AV | ST_AS;
            // Bits 32 to 39 of n go back to the guard byte even when the pair is then saturated:
            // 0x7FFFFFFF plus 1 leaves guard 0 and stores 0x80000000, or 0x7FFFFFFF with c0 bit
            // 0x10.
            c->c[7] = (u16)((c->c[7] & ~(0xFF << gshift)) | ((u32)((u64)n >> 32) & 0xFF) << gshift);
        }
        bool ov = sum > 0x7FFFFFFFll || sum < -0x80000000ll;
        u32 r = (u32)n;
        if (ov) {
            st |= ST_V | ST_VS;
            if (sat)
                r = sum >= 0 ? 0x7FFFFFFFu : 0x80000000u;
        }
        if ((c0 & 0x21) == 0x21)
            r &= 0xFFFF0000u;
        set_pair(c, acc, r);
        c->status = st | ((s32)r >= 0 ? ST_GE : 0);
    }
}

// The pointer update of a circular buffer: the sum is compared with the end
// before it is reduced modulo 2^16, so a pointer near the top of the space
// wraps to the buffer's start instead of leaving it through 0.
inline u16 circular_step(u16 p, u32 step, u32 start, u32 end) {
    // Example: start 0x10, end 0x18, p = 0x16 with step 2 gives 0x18, which reaches end and
    // becomes 0x10.
    return (u16)(p + step >= end ? p + step - (end - start) : p + step);
}

// Classes 6 (stores) and 7 (loads).
template <u32 X, bool LOAD>
void op_mem(ZdspCore *c, const ZdspMemIf *m, u32 w, u16 &) {
    const u32 A = w >> 4 & 15, B = w & 15;
    // X 8 and 11 move the pair A, A + 1, so A = 15 is undefined; X 12 and 13 index with r[B + 1],
    // so B = 15 is undefined.
    constexpr bool two = X == 8 || X == 11;
    constexpr bool update = X >= 8 && X != 12;
    // c14 bit 0 (loads) or bit 1 (stores) forbids pointer updates of r0 to r12; r13 to r15 stay
    // usable.
    if ((two && A == 15) || ((X == 12 || X == 13) && B == 15) || (update && B <= 12 && (c->c[14] & (LOAD ? 1 : 2)))) {
        illegal(c, w);
        return;
    }
    const u32 space =
        (c->c[15] & (LOAD ? ZDSP_C15_LOAD_PROG : ZDSP_C15_STORE_PROG)) ? ZDSP_SPACE_PROG : ZDSP_SPACE_DATA;
    const u16 p = c->r[B];
    u16 addr = p, addr2 = (u16)(p + 1), np = p;
    if constexpr (X <= 7) {
        // X 0 to 7 add a sign-extended three-bit offset without updating the pointer: X = 3 gives
        // p + 3, X = 4 gives p - 4, X = 7 gives p - 1.
        addr = (u16)(p + ((s32)(X << 29) >> 29));
    } else if constexpr (X <= 10) {
        // X 9 post-increments by one, X 8 and 10 by two.
        constexpr u32 step = X == 9 ? 1 : 2;
        np = (u16)(p + step);
        const u16 c15 = c->c[15];
        if ((B == 14 && (c15 & ZDSP_C15_CIRC_R14)) || (B == 15 && (c15 & ZDSP_C15_CIRC_R15))) {
            const u32 start = c->c[B == 14 ? 19 : 20], end = c->c[B == 14 ? 21 : 22];
            // The circular rule applies only while p lies in [start, end) and the buffer holds at
            // least two words; otherwise the pointer steps plainly.
            if (start <= p && p < end && end >= start + 2) {
                np = circular_step(p, step, start, end);
                // A pair whose first word is the buffer's last takes its second word from start.
                if ((u32)p + 1 == end)
                    addr2 = (u16)start;
            }
        }
    } else if constexpr (X == 11) {
        // X 11 reads or writes p - 1 and p, then moves the pointer down two.
        addr = (u16)(p - 1);
        addr2 = p;
        np = (u16)(p - 2);
    } else if constexpr (X == 12 || X == 13) {
        // X 12 and 13 address p + r[B + 1]; only X 13 keeps that address as the new pointer.
        addr = np = (u16)(p + c->r[B + 1]);
    } else {
        // X 14 and 15 access p, then step down by two or one.
        np = (u16)(p - (X == 14 ? 2 : 1));
    }
    if constexpr (LOAD) {
        u16 v0 = read_word(c, m, addr, space);
        if constexpr (two) {
            u16 v1 = read_word(c, m, addr2, space);
            c->r[A + 1] = v1;
        }
        c->r[A] = v0;
    } else {
        const u16 v0 = c->r[A];
        const u16 v1 = two ? c->r[A + 1] : 0;
        write_word(c, m, addr, v0, space);
        if constexpr (two)
            write_word(c, m, addr2, v1, space);
    }
    // The pointer is written last, so a load whose destination is the pointer register ends
    // holding the updated pointer.
    if constexpr (update)
        c->r[B] = np;
}

// Class 8: 16-bit arithmetic on r[A] with r[B].
template <u32 X>
void op_alu16(ZdspCore *c, u32 w, u16 &) {
    const u32 A = w >> 4 & 15, B = w & 15;
    // X: 0 add, 1 compare, 2 to 5 shifts by the low four bits of r[B], 6 subtract, 7 exponent of
    // r[B], 8 to 12 and, or, xor, not and absolute value, 13 min, 14 max, 15 negate.
    const u16 a = c->r[A], b = c->r[B];
    if constexpr (X == 0)
        c->r[A] = zdsp_core_add16(c, a, b, false, false);
    else if constexpr (X == 1)
        zdsp_core_add16(c, a, b, true, true);
    else if constexpr (X >= 2 && X <= 5)
        c->r[A] = zdsp_core_shift16(c, a, b & 15, X - 2);
    else if constexpr (X == 6)
        c->r[A] = zdsp_core_add16(c, a, b, true, false);
    else if constexpr (X == 7)
        c->r[A] = (u16)exponent(c, b, 16);
    else if constexpr (X >= 8 && X <= 12) {
        u16 r = X == 8        ? (u16)(a & b)
                : X == 9      ? (u16)(a | b)
                : X == 10     ? (u16)(a ^ b)
                : X == 11     ? (u16)~b
                : b == 0x8000 ? (u16)0x7FFF
                              : (u16)((s16)b < 0 ? -b : b);
        c->r[A] = r;
        logic_flags(c, (s16)r);
    } else if constexpr (X == 13 || X == 14)
        c->r[A] = (u16)min_max<X == 14>(c, (s16)a, (s16)b);
    else
        c->r[A] = zdsp_core_add16(c, 0, b, true, false);
}

// Class 9: 32-bit arithmetic on pair A.
template <u32 X>
void op_alu32(ZdspCore *c, u32 w, u16 &) {
    const u32 A = w >> 4 & 15, B = w & 15;
    constexpr bool shift_op = X >= 2 && X <= 5;
    // Pair operands must be even, except for shifts, where r[B] is a single register holding the
    // count.
    if ((A & 1) || (!shift_op && (B & 1))) {
        illegal(c, w);
        return;
    }
    const u32 a = pair(c, A);
    if constexpr (shift_op) {
        set_pair(c, A, zdsp_core_shift32(c, a, c->r[B] & 31, X - 2));
        return;
    } else {
        const u32 b = pair(c, B);
        if constexpr (X == 0)
            set_pair(c, A, zdsp_core_add32(c, a, b, false, false, 0));
        else if constexpr (X == 1)
            zdsp_core_add32(c, a, b, true, true, 1);
        else if constexpr (X == 6)
            set_pair(c, A, zdsp_core_add32(c, a, b, true, false, 1));
        else if constexpr (X == 7)
            c->r[A] = (u16)exponent(c, b, 32);
        else if constexpr (X >= 8 && X <= 12) {
            u32 r = X == 8             ? a & b
                    : X == 9           ? a | b
                    : X == 10          ? a ^ b
                    : X == 11          ? ~b
                    : b == 0x80000000u ? 0x7FFFFFFFu
                                       : ((s32)b < 0 ? 0u - b : b);
            set_pair(c, A, r);
            logic_flags(c, (s32)r);
        } else if constexpr (X == 13 || X == 14)
            set_pair(c, A, (u32)min_max<X == 14>(c, (s32)a, (s32)b));
        else
            set_pair(c, A, zdsp_core_add32(c, 0, b, true, false, 1));
    }
}

// Class A: immediates and bit operations.
template <u32 X>
void op_imm(ZdspCore *c, u32 w, u16 &npc) {
    const u32 A = w >> 4 & 15, B = w & 15;
    // B is a four-bit signed immediate (-8 to 7) for add, compare and load; for shifts and bit
    // operations it is the plain count or bit number.
    if constexpr (X == 0)
        c->r[A] = zdsp_core_add16(c, c->r[A], (u16)sext4(B), false, false);
    else if constexpr (X == 1)
        zdsp_core_add16(c, c->r[A], (u16)sext4(B), true, true);
    else if constexpr (X >= 2 && X <= 5)
        c->r[A] = zdsp_core_shift16(c, c->r[A], B, X - 2);
    else if constexpr (X == 6)
        c->r[A] = (u16)sext4(B);
    else if constexpr (X == 7) {
        if (B != 0) {
            illegal(c, w);
            return;
        }
        // Jump to r[A] with the return address in c17, which BF01 reads back; a nonzero B is
        // undefined.
        c->c[17] = (u16)(c->pc + 1);
        npc = c->r[A];
    } else if constexpr (X >= 8 && X <= 10) {
        u16 bit = (u16)(1u << B);
        u16 r = X == 8 ? (u16)(c->r[A] & ~bit) : X == 9 ? (u16)(c->r[A] | bit) : (u16)(c->r[A] ^ bit);
        c->r[A] = r;
        // Bit clear, set and toggle rewrite only Z, from the whole result.
        c->status = (c->status & ~ST_Z) | (r == 0 ? ST_Z : 0);
    } else if constexpr (X == 11) {
        // Z is set when the tested bit is clear.
        c->status = (c->status & ~ST_Z) | ((c->r[A] >> B & 1) ? 0 : ST_Z);
    } else if constexpr (X >= 12 && X <= 14) {
        u16 v = read_control(c, A), bit = (u16)(1u << B);
        v = X == 12 ? (u16)(v & ~bit) : X == 13 ? (u16)(v | bit) : (u16)(v ^ bit);
        // Bit changes of c0 to c15 go through the control write, so a c15 change swaps the
        // register bank and c8 updates the status.
        zdsp_core_write_control(c, A, v, &npc);
    } else {
        c->status = (c->status & ~ST_Z) | ((read_control(c, A) >> B & 1) ? 0 : ST_Z);
    }
}

// Class B: pair operations, control moves, register moves, returns.
template <u32 X>
void op_pair(ZdspCore *c, u32 w, u16 &npc) {
    const u32 A = w >> 4 & 15, B = w & 15;
    if constexpr (X <= 7) {
        constexpr bool pair_b = X == 0 || X == 6 || X == 7;
        if ((A & 1) || (pair_b && (B & 1))) {
            illegal(c, w);
            return;
        }
        if constexpr (X == 0)
            set_pair(c, A, zdsp_core_add32(c, pair(c, B), 0x8000, false, false, 0));
        else if constexpr (X == 1)
            zdsp_core_add32(c, pair(c, A), (u32)sext4(B), true, true, 1);
        else if constexpr (X >= 2 && X <= 5)
            set_pair(c, A, zdsp_core_shift32(c, pair(c, A), B, X - 2));
        else {
            // The add or subtract takes C as carry in; for subtraction C set means no borrow.
            u32 carry = (c->status & ST_C) ? 1 : 0;
            set_pair(c, A, zdsp_core_add32(c, pair(c, A), pair(c, B), X == 7, false, carry));
        }
    } else if constexpr (X == 8 || X == 9) {
        // X 8 moves c0 to c15 and X 9 c16 to c31 into r[B]; X 10 and 11 write them with side
        // effects.
        c->r[B] = read_control(c, (X & 1) << 4 | A);
    } else if constexpr (X == 10 || X == 11) {
        zdsp_core_write_control(c, (X & 1) << 4 | A, c->r[B], &npc);
    } else if constexpr (X == 12) {
        c->r[A] = c->r[B];
    } else if constexpr (X == 15) {
        if (w == 0xBF01) {
            npc = c->c[17];
        } else if (w == 0xBF02) {
            npc = c->c[18];
            // c2 bit 14 is copied to bit 15, and c3 bits 12 and 13 to bits 14 and 15.
            c->c[2] = (u16)((c->c[2] & 0x7FFF) | (c->c[2] & 0x4000) << 1);
            c->c[3] = (u16)((c->c[3] & 0x3FFF) | (c->c[3] & 0x3000) << 2);
            // The restored enable and level may make a pending source
            // takeable: the next step must examine the interrupts.
            zdsp_core_fold_ticks(c);
        } else {
            illegal(c, w);
        }
    } else {
        illegal(c, w);
    }
}

// Class E: dual add/subtract and the plain 16 x 16 multiply.
template <u32 X>
void op_dual(ZdspCore *c, u32 w, u16 &) {
    const u32 A = w >> 4 & 15, B = w & 15;
    if constexpr (X == 2 || X == 3 || X == 10 || X == 11) {
        if ((A | B) & 1) {
            illegal(c, w);
            return;
        }
        constexpr u32 d = X >= 8 ? 2 : 0;
        constexpr bool sub = X & 1;
        // Each half wraps on its own and no flags change; X 2 and 3 store into r0:r1, X 10 and 11
        // into r2:r3.
        u16 lo = sub ? (u16)(c->r[A] - c->r[B]) : (u16)(c->r[A] + c->r[B]);
        u16 hi = sub ? (u16)(c->r[A + 1] - c->r[B + 1]) : (u16)(c->r[A + 1] + c->r[B + 1]);
        c->r[d] = lo;
        c->r[d + 1] = hi;
    } else if constexpr (X == 4 || X == 12) {
        // Unlike the MAC forms, never doubled or rounded; only GE is rewritten.
        s32 p = (s32)(s16)c->r[A] * (s32)(s16)c->r[B];
        set_pair(c, X == 4 ? 0 : 2, (u32)p);
        c->status = (c->status & ~(ST_GE | ST_C | ST_V)) | (p >= 0 ? ST_GE : 0);
    } else {
        illegal(c, w);
    }
}

template <u32 OP>
void exec(ZdspCore *c, const ZdspMemIf *m, u32 w, u16 &npc) {
    // The table index is the word's top byte: K is its class nibble, X the next nibble.
    constexpr u32 K = OP >> 4, X = OP & 15;
    if constexpr (K == 0) {
        // Class 0 jumps by a signed 12-bit offset from this instruction.
        npc = (u16)(c->pc + ((s32)(w << 20) >> 20));
    } else if constexpr (K == 1) {
        // Class 1 calls with the return address in c17; the offset counts two-word steps, so 0xFFF
        // gives pc - 2.
        c->c[17] = (u16)(c->pc + 1);
        npc = (u16)(c->pc + 2 * ((s32)(w << 20) >> 20));
    } else if constexpr (K == 2) {
        // Classes 2 and 3 set one byte of r[X] and keep the other.
        c->r[X] = (u16)((c->r[X] & 0xFF00) | (w & 0xFF));
    } else if constexpr (K == 3) {
        c->r[X] = (u16)((c->r[X] & 0x00FF) | (w & 0xFF) << 8);
    } else if constexpr (K == 4) {
        op_cond<X>(c, w, npc);
    } else if constexpr (K == 5) {
        op_mac<X>(c, w, npc);
    } else if constexpr (K == 6 || K == 7) {
        op_mem<X, K == 7>(c, m, w, npc);
    } else if constexpr (K == 8) {
        op_alu16<X>(c, w, npc);
    } else if constexpr (K == 9) {
        op_alu32<X>(c, w, npc);
    } else if constexpr (K == 10) {
        op_imm<X>(c, w, npc);
    } else if constexpr (K == 11) {
        op_pair<X>(c, w, npc);
    } else if constexpr (K == 12) {
        // CF00 does nothing; every other class C word is undefined.
        if (w != 0xCF00)
            illegal(c, w);
    } else if constexpr (K == 13) {
        constexpr u32 k = X & 7;
        // Class D writes a byte of c0 to c7; X bit 3 selects the high byte.
        u16 v = (X & 8) ? (u16)((c->c[k] & 0x00FF) | (w & 0xFF) << 8) : (u16)((c->c[k] & 0xFF00) | (w & 0xFF));
        zdsp_core_write_control(c, k, v, &npc);
    } else if constexpr (K == 14) {
        op_dual<X>(c, w, npc);
    } else {
        illegal(c, w);
    }
}

template <size_t... I>
constexpr auto make_table(std::index_sequence<I...>) {
    return std::array<ExecFn, sizeof...(I)>{&exec<(u32)I>...};
}

constexpr std::array<ExecFn, 256> kExec = make_table(std::make_index_sequence<256>{});

} // namespace

// --- Public operations ------------------------------------------------------

u16 zdsp_core_add16(ZdspCore *c, u16 a, u16 b, bool subtract, bool compare) {
    // Subtraction passes carry in 1, so the 16-bit forms give plain a - b with no borrow.
    return (u16)add(c, a, b, subtract, compare, subtract ? 1 : 0, 16);
}

u32 zdsp_core_add32(ZdspCore *c, u32 a, u32 b, bool subtract, bool compare, u32 carry_in) {
    return add(c, a, b, subtract, compare, carry_in & 1, 32);
}

// The count and kind are masked to the ranges shift expects, so out-of-range values wrap instead
// of shifting by the width.
u16 zdsp_core_shift16(ZdspCore *c, u16 v, u32 n, u32 kind) { return (u16)shift(c, v, n & 15, kind & 3, 16); }

u32 zdsp_core_shift32(ZdspCore *c, u32 v, u32 n, u32 kind) { return shift(c, v, n & 31, kind & 3, 32); }

void zdsp_core_reset(ZdspCore *c) {
    // The memset also clears fault_code, so a reset lets the core run again while the last fault's
    // PC and word stay readable.
    const u16 fault_pc = c->fault_pc, fault_word = c->fault_word;
    std::memset(c, 0, sizeof *c);
    c->fault_pc = fault_pc;
    c->fault_word = fault_word;
    c->pc = 0xF800;
}

void zdsp_core_fault(ZdspCore *c, u32 code, u16 word) {
    // Later faults of the same or following instructions are dropped until a reset clears the
    // code.
    if (c->fault_code != ZDSP_FAULT_NONE)
        return;
    c->fault_code = code;
    c->fault_pc = c->pc;
    c->fault_word = word;
}

void zdsp_core_write_control(ZdspCore *c, u32 k, u16 v, u16 *next_pc) {
    // Timers, requests and enables may change: the next step re-examines them.
    zdsp_core_fold_ticks(c);
    // Only the low five bits select the register, so k wraps into c0 to c31.
    k &= 31;
    switch (k) {
    case 15:
        // Only a change of the bank bit swaps r2 to r9 with the shadow copies; rewriting the same
        // bank leaves them in place.
        if ((v ^ c->c[15]) & ZDSP_C15_BANK)
            for (u32 i = 0; i < 8; i++)
                std::swap(c->r[2 + i], c->shadow[i]);
        c->c[15] = v;
        break;
    case 8:
        c->status = v;
        c->c[8] = v;
        break;
    case 23:
    case 24: {
        const u32 t = k - 23;
        // Writing 0 to a running timer sets request bit 5 or 6 of c9; each write also sets the
        // reload value and restarts the prescale count.
        if (c->c[k] != 0 && v == 0)
            c->c[9] |= (u16)(1u << (5 + t));
        c->timer_reload[t] = v;
        c->prescale[t] = 0;
        c->c[k] = v;
        break;
    }
    default:
        c->c[k] = v;
        if (k == 16 && next_pc)
            *next_pc = v;
        break;
    }
}

u64 zdsp_core_run(ZdspCore *c, const ZdspMemIf *m, u64 n) {
    // A faulted or halted core consumes nothing; a reset clears the fault and the halt bit.
    if (c->fault_code != ZDSP_FAULT_NONE || (c->c[15] & ZDSP_C15_HALT))
        return 0;
    u64 done = 0;
    while (done < n) {
        // The timer work comes first, so an interrupt or wake-up raised by it is seen before the
        // fetch.
        zdsp_core_step_timers(c);
        if (c->c[15] & ZDSP_C15_SLEEP)
            return done + 1;
        const u16 pc = c->pc;
        const u16 w = zdsp_core_fetch(c, m, pc);
        u16 npc = (u16)(pc + 1);
        kExec[w >> 8](c, m, w, npc);
        // A faulting instruction leaves pc and insn_count unchanged, so the recorded fault PC is
        // still the current PC; register changes made before the fault remain.
        if (c->fault_code != ZDSP_FAULT_NONE)
            return done;
        c->insn_count++;
        c->pc = npc;
        done++;
        // Stops after an instruction that enters sleep or halt, so the caller can fast-forward.
        if (c->c[15] & (ZDSP_C15_SLEEP | ZDSP_C15_HALT))
            return done;
    }
    return done;
}

// 1 when the single step consumed a cycle.
int zdsp_core_step(ZdspCore *c, const ZdspMemIf *m) { return zdsp_core_run(c, m, 1) != 0; }
