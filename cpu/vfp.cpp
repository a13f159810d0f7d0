// VFP floating-point unit (VFPv2) on coprocessors 10 (single precision) and
// 11 (double precision).
//
// The registers live in the CPU record: vfp_s holds s0-s31 as IEEE-754 single
// bit patterns and the double registers overlay them, d[n] being s[2n] (low
// word) and s[2n+1] (high word). Only FPSCR bits 31-28 (N Z C V) mean anything
// here: compares write them and FMSTAT copies them into the CPSR. The rounding
// mode, flush-to-zero, default-NaN, vector length/stride and trap-enable fields
// are stored and read back but have no effect: every operation is scalar,
// rounds to nearest even with gradual underflow, and never sets a cumulative
// exception bit. FPEXC is stored only; the unit is always enabled.
//
// Arithmetic maps straight onto the host's IEEE arithmetic, single precision in
// float and double precision in double. The build forbids floating-point
// contraction, so the multiply-accumulate forms round the product and the sum
// separately, as this unit does (it has no fused multiply-add).
//
// The ARM decoder calls these entry points only once the condition passed. r15
// reads as the instruction's address + 8 while they run. Each returns 1 when
// it executed the instruction and 0 when the encoding is not one this unit
// provides (the decoder then takes the undefined-instruction path).
#include <cmath>
#include <cstdio>
#include <cstring>

#include <limits>

#include "common/log.h"
#include "cpu/arm9.h"

// Narrowing double to float, overflow to infinity and NaN handling rely on the
// host's IEEE-754 arithmetic.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the VFP maps onto IEEE-754 host arithmetic");

namespace {

constexpr u32 VFP_FPSID_VALUE = 0x41011090; // ARM VFP9-S, VFPv2
constexpr u32 VFP_REG_FPSID = 0;
constexpr u32 VFP_REG_FPSCR = 1;
constexpr u32 VFP_REG_FPEXC = 8;

constexpr u32 FLAGS_LESS = 0x8;      // N
constexpr u32 FLAGS_EQUAL = 0x6;     // Z C
constexpr u32 FLAGS_GREATER = 0x2;   // C
constexpr u32 FLAGS_UNORDERED = 0x3; // C V

// Register numbers in an instruction word. A single register takes its low
// bit from bit 22 (D), bit 7 (N) or bit 5 (M); a double register uses only the
// four-bit field. Every result is below 32 (single) or 16 (double).
inline u32 reg_sd(u32 insn) { return ((insn >> 11) & 0x1E) | ((insn >> 22) & 1); }
inline u32 reg_sn(u32 insn) { return ((insn >> 15) & 0x1E) | ((insn >> 7) & 1); }
inline u32 reg_sm(u32 insn) { return ((insn << 1) & 0x1E) | ((insn >> 5) & 1); }
inline u32 reg_dd(u32 insn) { return (insn >> 12) & 0xF; }
inline u32 reg_dn(u32 insn) { return (insn >> 16) & 0xF; }
inline u32 reg_dm(u32 insn) { return insn & 0xF; }

inline float get_s(const Arm9Cpu *cpu, u32 i) {
    float f;
    std::memcpy(&f, &cpu->vfp_s[i], sizeof f);
    return f;
}

inline void set_s(Arm9Cpu *cpu, u32 i, float f) { std::memcpy(&cpu->vfp_s[i], &f, sizeof f); }

inline u64 get_d_bits(const Arm9Cpu *cpu, u32 d) { return (u64)cpu->vfp_s[2 * d + 1] << 32 | cpu->vfp_s[2 * d]; }

inline void set_d_bits(Arm9Cpu *cpu, u32 d, u64 bits) {
    cpu->vfp_s[2 * d] = (u32)bits;
    cpu->vfp_s[2 * d + 1] = (u32)(bits >> 32);
}

inline double get_d(const Arm9Cpu *cpu, u32 d) {
    u64 bits = get_d_bits(cpu, d);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void set_d(Arm9Cpu *cpu, u32 d, double v) {
    u64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    set_d_bits(cpu, d, bits);
}

// NaN test on the bit pattern: exponent all ones and a non-zero fraction.
inline bool is_nan_bits32(u32 b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }
inline bool is_nan_bits64(u64 b) { return (b & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }

template <typename T>
u32 compare_flags(T d, T m, bool unordered) {
    if (unordered)
        return FLAGS_UNORDERED;
    if (d == m)
        return FLAGS_EQUAL; // +0 and -0 are equal
    return d < m ? FLAGS_LESS : FLAGS_GREATER;
}

inline void set_fpscr_flags(Arm9Cpu *cpu, u32 nzcv) { cpu->fpscr = (cpu->fpscr & 0x0FFFFFFFu) | nzcv << 28; }

// The two-operand opcodes, p:q:r:s = bits 23, 21, 20, 6. Every product and sum
// is rounded on its own.
template <typename T>
T arithmetic(u32 op, T d, T n, T m) {
    switch (op) {
    case 0x0: return d + n * m;  // FMAC
    case 0x1: return d - n * m;  // FNMAC
    case 0x2: return n * m - d;  // FMSC
    case 0x3: return -d - n * m; // FNMSC: -d - nm, so an exact zero is +0
    case 0x4: return n * m;      // FMUL
    case 0x5: return -(n * m);   // FNMUL
    case 0x6: return n + m;      // FADD
    case 0x7: return n - m;      // FSUB
    default: return n / m;       // FDIV (0x8)
    }
}

// Rounds a finite value to an integral value: toward zero, or to nearest with
// ties to even. x - trunc(x) is exact in binary floating point.
double round_integral(double x, bool toward_zero) {
    double t = std::trunc(x);
    if (toward_zero)
        return t;
    double frac = std::fabs(x - t);
    if (frac > 0.5 || (frac == 0.5 && std::fmod(t, 2.0) != 0.0))
        t += x < 0 ? -1.0 : 1.0;
    return t;
}

// Float-to-integer conversions saturate out of range and give 0 for a NaN.
// Every value reaches the C++ cast only once it is known to fit.
u32 to_unsigned(double x, bool toward_zero) {
    if (std::isnan(x))
        return 0;
    if (std::isinf(x))
        return x > 0 ? 0xFFFFFFFFu : 0;
    double r = round_integral(x, toward_zero);
    if (r <= 0.0)
        return 0;
    if (r >= 4294967296.0)
        return 0xFFFFFFFFu;
    return (u32)r;
}

u32 to_signed(double x, bool toward_zero) {
    if (std::isnan(x))
        return 0;
    if (std::isinf(x))
        return x > 0 ? 0x7FFFFFFFu : 0x80000000u;
    double r = round_integral(x, toward_zero);
    if (r >= 2147483648.0)
        return 0x7FFFFFFFu;
    if (r < -2147483648.0)
        return 0x80000000u;
    return (u32)(s32)r;
}

LOG_CAP(g_unhandled_cap, "[VFP] Unhandled MCR/MRC", 200);

void unhandled_transfer(const Arm9Cpu *cpu, u32 insn) {
    log_err_capped(&g_unhandled_cap, "[VFP] Unhandled MCR/MRC: 0x%08X PC=0x%08X\n", insn, cpu->r[15] - 8);
}

// Extension instructions (opcode 1111), selected by Fn (bits 19-16) and N
// (bit 7). Returns 0 for the combinations the unit does not have.
int extension(Arm9Cpu *cpu, u32 insn, bool dbl) {
    u32 sel = ((insn >> 15) & 0x1E) | ((insn >> 7) & 1);
    u32 sd = reg_sd(insn), sm = reg_sm(insn);
    u32 dd = reg_dd(insn), dm = reg_dm(insn);
    switch (sel) {
    case 0x00: // FCPY
        if (dbl)
            set_d_bits(cpu, dd, get_d_bits(cpu, dm));
        else
            cpu->vfp_s[sd] = cpu->vfp_s[sm];
        return 1;
    case 0x01: // FABS
        if (dbl)
            set_d_bits(cpu, dd, get_d_bits(cpu, dm) & ~(1ull << 63));
        else
            cpu->vfp_s[sd] = cpu->vfp_s[sm] & ~(1u << 31);
        return 1;
    case 0x02: // FNEG
        if (dbl)
            set_d_bits(cpu, dd, get_d_bits(cpu, dm) ^ (1ull << 63));
        else
            cpu->vfp_s[sd] = cpu->vfp_s[sm] ^ (1u << 31);
        return 1;
    case 0x03: // FSQRT; a negative operand gives a NaN
        if (dbl)
            set_d(cpu, dd, std::sqrt(get_d(cpu, dm)));
        else
            set_s(cpu, sd, std::sqrt(get_s(cpu, sm)));
        return 1;
    case 0x08:
    case 0x09: // FCMP, FCMPE (no exception is signalled)
    case 0x0A:
    case 0x0B: { // FCMPZ, FCMPEZ: against +0.0
        bool zero = sel >= 0x0A;
        u32 flags;
        if (dbl) {
            u64 mb = zero ? 0 : get_d_bits(cpu, dm);
            u64 db = get_d_bits(cpu, dd);
            double dv, mv;
            std::memcpy(&dv, &db, sizeof dv);
            std::memcpy(&mv, &mb, sizeof mv);
            flags = compare_flags(dv, mv, is_nan_bits64(db) || is_nan_bits64(mb));
        } else {
            u32 mb = zero ? 0 : cpu->vfp_s[sm];
            u32 db = cpu->vfp_s[sd];
            float dv, mv;
            std::memcpy(&dv, &db, sizeof dv);
            std::memcpy(&mv, &mb, sizeof mv);
            flags = compare_flags(dv, mv, is_nan_bits32(db) || is_nan_bits32(mb));
        }
        set_fpscr_flags(cpu, flags);
        return 1;
    }
    case 0x0F: // FCVTDS on cp10: Dd := Sm; FCVTSD on cp11: Sd := Dm
        if (dbl)
            set_s(cpu, sd, (float)get_d(cpu, dm));
        else
            set_d(cpu, dd, (double)get_s(cpu, sm));
        return 1;
    case 0x10: // FUITO: the integer is always a single register
        if (dbl)
            set_d(cpu, dd, (double)cpu->vfp_s[sm]);
        else
            set_s(cpu, sd, (float)cpu->vfp_s[sm]);
        return 1;
    case 0x11: // FSITO
        if (dbl)
            set_d(cpu, dd, (double)(s32)cpu->vfp_s[sm]);
        else
            set_s(cpu, sd, (float)(s32)cpu->vfp_s[sm]);
        return 1;
    case 0x18:
    case 0x19: // FTOUI (nearest even), FTOUIZ (toward zero)
    case 0x1A:
    case 0x1B: { // FTOSI, FTOSIZ
        // The unit's rounding-mode field has no effect: the plain forms
        // always round to nearest even. A float widens to double exactly.
        double v = dbl ? get_d(cpu, dm) : (double)get_s(cpu, sm);
        bool toward_zero = sel & 1;
        cpu->vfp_s[sd] = sel >= 0x1A ? to_signed(v, toward_zero) : to_unsigned(v, toward_zero);
        return 1;
    }
    default: return 0;
    }
}

// MCRR/MRRC: FMDRR/FMRRD move a double register's low and high words, FMSRR/
// FMRRS two consecutive single registers, to or from Rd (first) and Rn.
int transfer_pair(Arm9Cpu *cpu, u32 insn, bool dbl) {
    u32 rd = (insn >> 12) & 0xF, rn = (insn >> 16) & 0xF;
    bool to_arm = insn & (1u << 20);
    u32 first = dbl ? 2 * reg_dm(insn) : reg_sm(insn);
    // s31 has no partner, and writing r15 here would be a branch the
    // decoder does not see: both are reported and change nothing.
    if (first == 31 || (to_arm && (rd == 15 || rn == 15))) {
        unhandled_transfer(cpu, insn);
        return 1;
    }
    if (to_arm) {
        cpu->r[rd] = cpu->vfp_s[first];
        cpu->r[rn] = cpu->vfp_s[first + 1];
    } else {
        cpu->vfp_s[first] = cpu->r[rd];
        cpu->vfp_s[first + 1] = cpu->r[rn];
    }
    return 1;
}

} // namespace

int vfp_cdp(Arm9Cpu *cpu, u32 insn) {
    u32 cp = (insn >> 8) & 0xF;
    if ((insn & 0x0F000010) != 0x0E000000 || (cp != 10 && cp != 11))
        return 0;
    bool dbl = cp == 11;
    u32 op = ((insn >> 20) & 8) | ((insn >> 19) & 4) | ((insn >> 19) & 2) | ((insn >> 6) & 1);
    if (op == 0xF)
        return extension(cpu, insn, dbl);
    if (op > 0x8)
        return 0;
    if (dbl) {
        u32 dd = reg_dd(insn);
        set_d(cpu, dd, arithmetic(op, get_d(cpu, dd), get_d(cpu, reg_dn(insn)), get_d(cpu, reg_dm(insn))));
    } else {
        u32 sd = reg_sd(insn);
        set_s(cpu, sd, arithmetic(op, get_s(cpu, sd), get_s(cpu, reg_sn(insn)), get_s(cpu, reg_sm(insn))));
    }
    return 1;
}

int vfp_transfer(Arm9Cpu *cpu, u32 insn) {
    u32 cp = (insn >> 8) & 0xF;
    if (cp != 10 && cp != 11)
        return 0;
    bool dbl = cp == 11;
    if ((insn & 0x0FE00000) == 0x0C400000)
        return transfer_pair(cpu, insn, dbl);
    if ((insn & 0x0F000010) != 0x0E000010)
        return 0;

    bool to_arm = insn & (1u << 20); // MRC
    u32 rd = (insn >> 12) & 0xF;
    u32 opc1 = (insn >> 21) & 7;
    u32 fn = (insn >> 16) & 0xF;

    if (opc1 == 7) { // FMXR, FMRX, FMSTAT
        if (!to_arm) {
            if (fn == VFP_REG_FPSCR)
                cpu->fpscr = cpu->r[rd];
            else if (fn == VFP_REG_FPEXC)
                cpu->fpexc = cpu->r[rd];
            // FPSID and the rest cannot be written.
            return 1;
        }
        if (rd == 15) { // FMSTAT: the CPU's N Z C V take FPSCR's
            cpu->cpsr = (cpu->cpsr & 0x0FFFFFFFu) | (cpu->fpscr & 0xF0000000u);
            return 1;
        }
        u32 value = 0;
        if (fn == VFP_REG_FPSID)
            value = VFP_FPSID_VALUE;
        else if (fn == VFP_REG_FPSCR)
            value = cpu->fpscr;
        else if (fn == VFP_REG_FPEXC)
            value = cpu->fpexc;
        cpu->r[rd] = value;
        return 1;
    }

    // FMSR/FMRS (cp10, any single register), FMDLR/FMRDL and FMDHR/FMRDH
    // (cp11, low or high word of a double register).
    u32 reg;
    if (opc1 == 0 && !dbl && (insn & 0x60) == 0)
        reg = reg_sn(insn);
    else if (opc1 <= 1 && dbl && (insn & 0xE0) == 0)
        reg = 2 * fn + opc1;
    else {
        unhandled_transfer(cpu, insn);
        return 1;
    }
    if (!to_arm) {
        cpu->vfp_s[reg] = cpu->r[rd];
    } else if (rd == 15) {
        unhandled_transfer(cpu, insn); // would be a branch behind the decoder's back
    } else {
        cpu->r[rd] = cpu->vfp_s[reg];
    }
    return 1;
}

int vfp_load_store(Arm9Cpu *cpu, u32 insn) {
    u32 cp = (insn >> 8) & 0xF;
    if ((insn & 0x0E000000) != 0x0C000000 || (cp != 10 && cp != 11))
        return 0;
    if ((insn & 0x0FE00000) == 0x0C400000)
        return 0; // MCRR/MRRC: a transfer
    bool dbl = cp == 11;
    bool pre = insn & (1u << 24), up = insn & (1u << 23);
    bool wb = insn & (1u << 21), load = insn & (1u << 20);
    u32 rn = (insn >> 16) & 0xF;
    u32 count = insn & 0xFF;
    u32 base = cpu->r[rn]; // r15 reads as the instruction's address + 8
    u32 offset = count * 4;
    Arm9Bus *bus = &cpu->bus;
    // A bus access may reset the CPU (the guest's soft reset): the rest of
    // the instruction must then not happen.
    u32 epoch = cpu->reset_epoch;

    // The first single register moved; a double register is its pair.
    u32 first = dbl ? 2 * reg_dd(insn) : reg_sd(insn);
    u32 words, addr;
    if (pre && !wb) { // FLDS, FSTS, FLDD, FSTD
        addr = up ? base + offset : base - offset;
        words = dbl ? 2 : 1;
    } else { // FLDM, FSTM: IA, IA with write-back, DB with write-back
        addr = up ? (pre ? base + 4 : base) : base - offset;
        words = dbl ? (count / 2) * 2 : count; // the X forms' odd word is not moved
    }
    // A list that would run past s31 (d15) stops there.
    for (u32 i = 0; i < words && first + i < 32; i++, addr += 4) {
        if (load) {
            u32 value = bus->read32(bus->user, addr & ~3u);
            if (cpu->reset_epoch != epoch)
                return 1;
            cpu->vfp_s[first + i] = value;
        } else {
            bus->write32(bus->user, addr & ~3u, cpu->vfp_s[first + i]);
            if (cpu->reset_epoch != epoch)
                return 1;
        }
    }
    // Write-back moves the base by the whole count, odd counts of the X forms
    // included. r15 as a written-back base is left alone: the decoder would
    // not see the branch.
    if (wb && rn != 15)
        cpu->r[rn] = up ? base + offset : base - offset;
    return 1;
}
