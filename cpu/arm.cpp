// ARM-state instruction execution (ARMv5TE with the DSP extensions).
//
// While an instruction runs r[15] holds its address + 8. Every handler
// returns 1 when it wrote r15 (execution continues there) and 0 otherwise.
// Multi-access instructions compare the reset epoch after each bus access and
// before their final register writes: a bus callback that resets the CPU
// (the guest's soft reset) ends the instruction on the spot.
//
// Dispatch goes through arm9_arm_handlers, indexed by bits 27-20 and 7-4 of
// the word. The common handlers are function templates over those bits (the
// parameter W holds them in place: W = word & 0x0FF000F0, reduced to the bits
// the handler reads), so the decoding of the fixed fields folds away and the
// handler keeps only the work that depends on the register fields.
#include <cstdio>
#include <utility>
#include "common/log.h"
#include "cpu/arm9.h"
#include "cpu/cpu_internal.h"

namespace {

// MCR/MRC instructions to coprocessors other than 10, 11 and 15, counted
// per machine; only the first five print.
LOG_CAP(g_foreign_cp_cap, "[ARM9] MCR/MRC unknown", 5);
// A guest can loop through an undefined instruction as often as it likes.
LOG_CAP(g_undef_cap, "[ARM9] Undef", 200);

int undefined(Arm9Cpu *cpu, u32 insn, u32 pc) {
    log_err_capped(&g_undef_cap, "[ARM9] Undef\xE2\x86\x92UND: 0x%08X PC=0x%08X\n", insn, pc);
    arm9_undefined(cpu);
    return 1;
}

// Writes a computed result into Rd; r15 receives the value word-aligned.
inline int write_reg(Arm9Cpu *cpu, u32 rd, u32 v) {
    if (rd == 15) {
        cpu->r[15] = v & ~3u;
        return 1;
    }
    cpu->r[rd] = v;
    return 0;
}

// Writes a loaded value into Rd; r15 interworks on bit 0.
inline int load_reg(Arm9Cpu *cpu, u32 rd, u32 v) {
    if (rd == 15) {
        arm9_branch_exchange(cpu, v);
        return 1;
    }
    cpu->r[rd] = v;
    return 0;
}

inline u32 sat_add(s64 v, bool *sat) {
    if (v > 0x7FFFFFFF) {
        *sat = true;
        return 0x7FFFFFFF;
    }
    if (v < -0x80000000LL) {
        *sat = true;
        return 0x80000000u;
    }
    return (u32)(s32)v;
}

inline void set_q(Arm9Cpu *cpu) { cpu->cpsr |= ARM9_CPSR_Q; }

inline s32 half(u32 v, bool top) { return top ? (s32)(s16)(v >> 16) : (s32)(s16)v; }

// Data processing. W: bit 25 (immediate operand), bits 24-21 (opcode), bit
// 20 (S), and for a register operand bits 6-5 (shift type) and bit 4 (shift
// by register).
//
// data_result computes the result and the CPSR the flag update would give
// (whether or not the instruction updates flags); data_processing writes
// them back.
template <u32 W>
inline u32 data_result(const Arm9Cpu *cpu, u32 i, u32 *cpsr_out) {
    constexpr bool imm = (W >> 25) & 1;
    constexpr u32 opcode = (W >> 21) & 15;
    constexpr u32 type = (W >> 5) & 3;
    constexpr bool by_reg = !imm && ((W >> 4) & 1);
    const u32 cpsr = cpu->cpsr;
    const u32 carry = (cpsr >> 29) & 1;
    u32 op2;
    u32 shc;
    if constexpr (imm) {
        const u32 rot = ((i >> 8) & 15) * 2;
        op2 = arm9_ror(i & 0xFF, rot);
        shc = rot ? op2 >> 31 : carry;
    } else if constexpr (by_reg) {
        // Register-specified shift: r15 as Rm reads one word further.
        const u32 rm = i & 15;
        const u32 v = rm == 15 ? cpu->r[15] + 4 : cpu->r[rm];
        op2 = arm9_shift_reg(v, type, cpu->r[(i >> 8) & 15], carry, &shc);
    } else {
        op2 = arm9_shift_imm(cpu->r[i & 15], type, (i >> 7) & 31, carry, &shc);
    }
    return arm9_data_alu(opcode, cpu->r[(i >> 16) & 15], op2, shc, cpsr, cpsr_out);
}

template <u32 W>
int data_processing(Arm9Cpu *cpu, u32 i, u32) {
    constexpr u32 opcode = (W >> 21) & 15;
    constexpr bool s = (W >> 20) & 1;
    constexpr bool compare = opcode >= 0x8 && opcode <= 0xB;
    u32 flags_cpsr;
    const u32 r = data_result<W>(cpu, i, &flags_cpsr);
    if constexpr (compare) { // flags only, with or without the S bit
        cpu->cpsr = flags_cpsr;
        return 0;
    } else {
        const u32 rd = (i >> 12) & 15;
        if (rd == 15) {
            if constexpr (s) {
                // Exception return: CPSR := SPSR, then jump in the restored state.
                arm9_set_cpsr(cpu, cpu->spsr);
                cpu->r[15] = r & ((cpu->cpsr & ARM9_CPSR_T) ? ~1u : ~3u);
            } else {
                cpu->r[15] = r & ~3u;
            }
            return 1;
        }
        cpu->r[rd] = r;
        if constexpr (s)
            cpu->cpsr = flags_cpsr;
        return 0;
    }
}

int msr(Arm9Cpu *cpu, u32 i, u32 operand) {
    const bool spsr = (i >> 22) & 1;
    u32 mask = 0;
    if (i & (1u << 19))
        mask |= 0xF8000000u;
    if (i & (1u << 16))
        mask |= spsr ? 0xFFu : 0xDFu;
    if (spsr) {
        cpu->spsr = (cpu->spsr & ~mask) | (operand & mask);
    } else {
        arm9_set_cpsr(cpu, (cpu->cpsr & ~mask) | (operand & mask));
    }
    return 0;
}

int msr_imm(Arm9Cpu *cpu, u32 i, u32) { return msr(cpu, i, arm9_ror(i & 0xFF, ((i >> 8) & 15) * 2)); }

// LDR, STR, LDRB, STRB. W: bit 25 (register offset), bits 24-20 (P, U, B,
// W, L) and for a register offset bits 6-5 (shift type).
template <u32 W>
int single_transfer(Arm9Cpu *cpu, u32 i, u32) {
    constexpr bool reg_offset = (W >> 25) & 1;
    constexpr bool pre = (W >> 24) & 1, up = (W >> 23) & 1, byte = (W >> 22) & 1;
    constexpr bool writeback = !pre || ((W >> 21) & 1);
    constexpr bool load = (W >> 20) & 1;
    const u32 epoch = cpu->reset_epoch;
    const u32 rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    u32 offset;
    if constexpr (reg_offset) {
        u32 unused;
        offset = arm9_shift_imm(cpu->r[i & 15], (W >> 5) & 3, (i >> 7) & 31, arm9_carry(cpu), &unused);
    } else {
        offset = i & 0xFFF;
    }
    const u32 base = cpu->r[rn];
    const u32 moved = up ? base + offset : base - offset;
    const u32 addr = pre ? moved : base;
    if constexpr (load) {
        u32 v;
        if constexpr (byte) {
            v = rd8(cpu, addr);
        } else {
            v = arm9_ror(rd32(cpu, addr & ~3u), 8 * (addr & 3));
        }
        if (reset_hit(cpu, epoch))
            return 1;
        int wrote = 0;
        if (writeback && rn != rd)
            wrote |= write_reg(cpu, rn, moved);
        wrote |= load_reg(cpu, rd, v);
        return wrote;
    } else {
        const u32 v = cpu->r[rd];
        if constexpr (byte)
            wr8(cpu, addr, v);
        else
            wr32(cpu, addr & ~3u, v);
        if (reset_hit(cpu, epoch))
            return 1;
        // A base that is also the stored register keeps its value (the
        // architecture leaves that write-back unpredictable; this core skips
        // it for loads and stores alike).
        if constexpr (writeback) {
            if (rn != rd)
                return write_reg(cpu, rn, moved);
        }
        return 0;
    }
}

// The preload hint shares its encoding with LDRB (pre-indexed, no
// write-back) into r15: it does nothing.
template <u32 W>
int preload_or_single(Arm9Cpu *cpu, u32 i, u32 pc) {
    if (((i >> 12) & 15) == 15)
        return 0;
    return single_transfer<W>(cpu, i, pc);
}

// The media instruction space is undefined on the ARM9, without a message.
int media_undefined(Arm9Cpu *cpu, u32, u32) {
    arm9_undefined(cpu);
    return 1;
}

// LDRH, STRH, LDRSB, LDRSH, LDRD, STRD. W: bits 24-20 (P, U, immediate
// offset, W, L) and bits 6-5 (the form).
template <u32 W>
int halfword_transfer(Arm9Cpu *cpu, u32 i, u32) {
    constexpr bool pre = (W >> 24) & 1, up = (W >> 23) & 1, imm = (W >> 22) & 1;
    constexpr bool writeback = !pre || ((W >> 21) & 1);
    constexpr bool load = (W >> 20) & 1;
    constexpr u32 sh = (W >> 5) & 3;
    const u32 epoch = cpu->reset_epoch;
    const u32 rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    const u32 offset = imm ? (((i >> 4) & 0xF0) | (i & 15)) : cpu->r[i & 15];
    const u32 base = cpu->r[rn];
    const u32 moved = up ? base + offset : base - offset;
    const u32 addr = pre ? moved : base;
    int wrote = 0;
    if constexpr (load) {
        u32 v;
        if constexpr (sh == 1)
            v = rd16(cpu, addr & ~1u);
        else if constexpr (sh == 2)
            v = (u32)(s32)(s8)rd8(cpu, addr);
        else
            v = (u32)(s32)(s16)rd16(cpu, addr & ~1u);
        if (reset_hit(cpu, epoch))
            return 1;
        wrote |= load_reg(cpu, rd, v);
    } else if constexpr (sh == 1) {
        wr16(cpu, addr & ~1u, cpu->r[rd]);
        if (reset_hit(cpu, epoch))
            return 1;
    } else {
        // LDRD/STRD move Rd and Rd+1. An odd Rd (unpredictable) is not
        // trapped; r15 pairs with itself so the pair never runs past r15.
        const u32 rd2 = rd == 15 ? 15 : rd + 1;
        if constexpr (sh == 2) {
            u32 lo = rd32(cpu, addr & ~3u);
            if (reset_hit(cpu, epoch))
                return 1;
            u32 hi = rd32(cpu, (addr + 4) & ~3u);
            if (reset_hit(cpu, epoch))
                return 1;
            cpu->r[rd] = lo;
            wrote |= load_reg(cpu, rd2, hi);
        } else {
            wr32(cpu, addr & ~3u, cpu->r[rd]);
            if (reset_hit(cpu, epoch))
                return 1;
            wr32(cpu, (addr + 4) & ~3u, cpu->r[rd2]);
            if (reset_hit(cpu, epoch))
                return 1;
        }
    }
    // Written back after the load: the address wins over a loaded base.
    if constexpr (writeback)
        wrote |= write_reg(cpu, rn, moved);
    return wrote;
}

int swap(Arm9Cpu *cpu, u32 i) {
    const u32 epoch = cpu->reset_epoch;
    const u32 addr = cpu->r[(i >> 16) & 15];
    const u32 rd = (i >> 12) & 15;
    const u32 src = cpu->r[i & 15];
    u32 v;
    if (i & (1u << 22)) {
        v = rd8(cpu, addr);
        if (reset_hit(cpu, epoch))
            return 1;
        wr8(cpu, addr, src);
    } else {
        v = arm9_ror(rd32(cpu, addr & ~3u), 8 * (addr & 3));
        if (reset_hit(cpu, epoch))
            return 1;
        wr32(cpu, addr & ~3u, src);
    }
    if (reset_hit(cpu, epoch))
        return 1;
    return write_reg(cpu, rd, v);
}

// LDM, STM. W: bits 24-20 (P, U, S, W, L). The list is walked from its
// lowest register up.
template <u32 W>
int block_transfer(Arm9Cpu *cpu, u32 i, u32) {
    constexpr bool pre = (W >> 24) & 1, up = (W >> 23) & 1, s = (W >> 22) & 1;
    constexpr bool wb = (W >> 21) & 1, load = (W >> 20) & 1;
    const u32 epoch = cpu->reset_epoch;
    const u32 rn = (i >> 16) & 15;
    const u32 list = i & 0xFFFF;
    const u32 n = arm9_popcount16(list);
    const u32 base = cpu->r[rn];
    u32 addr = up ? (pre ? base + 4 : base) : (base - 4 * n + (pre ? 0 : 4));
    const u32 new_base = up ? base + 4 * n : base - 4 * n;
    const bool pc_in_list = (list >> 15) & 1;
    const bool user_bank = s && !(load && pc_in_list);

    if constexpr (!load) {
        for (u32 rest = list; rest; rest &= rest - 1) {
            const u32 r = (u32)__builtin_ctz(rest);
            u32 v = user_bank ? *arm9_user_reg(cpu, r) : cpu->r[r];
            wr32(cpu, addr & ~3u, v);
            if (reset_hit(cpu, epoch))
                return 1;
            addr += 4;
        }
        if constexpr (wb)
            return write_reg(cpu, rn, new_base);
        return 0;
    } else {
        for (u32 rest = list & 0x7FFF; rest; rest &= rest - 1) {
            const u32 r = (u32)__builtin_ctz(rest);
            u32 v = rd32(cpu, addr & ~3u);
            if (reset_hit(cpu, epoch))
                return 1;
            if (user_bank)
                *arm9_user_reg(cpu, r) = v;
            else
                cpu->r[r] = v;
            addr += 4;
        }
        u32 pc_value = 0;
        if (pc_in_list) {
            pc_value = rd32(cpu, addr & ~3u);
            if (reset_hit(cpu, epoch))
                return 1;
        }
        // Base write-back happens in the executing mode, before an exception
        // return switches banks; a loaded base keeps its loaded value.
        if (wb && !((list >> rn) & 1))
            cpu->r[rn] = new_base;
        if (!pc_in_list)
            return 0;
        if (s) {
            arm9_set_cpsr(cpu, cpu->spsr);
            cpu->r[15] = pc_value & ((cpu->cpsr & ARM9_CPSR_T) ? ~1u : ~3u);
        } else {
            arm9_branch_exchange(cpu, pc_value);
        }
        return 1;
    }
}

// MUL, MLA. W: bit 21 (accumulate), bit 20 (S).
template <u32 W>
int multiply(Arm9Cpu *cpu, u32 i, u32) {
    const u32 rd = (i >> 16) & 15;
    u32 r = cpu->r[i & 15] * cpu->r[(i >> 8) & 15];
    if constexpr ((W >> 21) & 1)
        r += cpu->r[(i >> 12) & 15];
    if constexpr ((W >> 20) & 1)
        arm9_set_nz(cpu, r);
    return write_reg(cpu, rd, r);
}

// UMULL, UMLAL, SMULL, SMLAL. W: bit 22 (signed), bit 21 (accumulate), bit
// 20 (S).
template <u32 W>
int multiply_long(Arm9Cpu *cpu, u32 i, u32) {
    const u32 rdhi = (i >> 16) & 15, rdlo = (i >> 12) & 15;
    const u32 m = cpu->r[i & 15], s = cpu->r[(i >> 8) & 15];
    u64 r;
    if constexpr ((W >> 22) & 1)
        r = (u64)((s64)(s32)m * (s64)(s32)s);
    else
        r = (u64)m * s;
    if constexpr ((W >> 21) & 1)
        r += ((u64)cpu->r[rdhi] << 32) | cpu->r[rdlo];
    if constexpr ((W >> 20) & 1) {
        cpu->cpsr = (cpu->cpsr & 0x3FFFFFFF) | ((u32)(r >> 32) & ARM9_FLAG_N) | (r == 0 ? ARM9_FLAG_Z : 0);
    }
    int wrote = write_reg(cpu, rdlo, (u32)r);
    wrote |= write_reg(cpu, rdhi, (u32)(r >> 32));
    return wrote;
}

int dsp_multiply(Arm9Cpu *cpu, u32 i, u32) {
    const u32 rd = (i >> 16) & 15, rn = (i >> 12) & 15;
    const u32 m = cpu->r[i & 15], sv = cpu->r[(i >> 8) & 15];
    const bool x = (i >> 5) & 1, y = (i >> 6) & 1;
    switch ((i >> 21) & 3) {
    case 0: { // SMLA<x><y>
        s64 sum = (s64)(half(m, x) * half(sv, y)) + (s32)cpu->r[rn];
        if (sum > 0x7FFFFFFF || sum < -0x80000000LL)
            set_q(cpu);
        return write_reg(cpu, rd, (u32)sum);
    }
    case 1: { // SMLAW<y> / SMULW<y>
        s64 prod = ((s64)(s32)m * half(sv, y)) >> 16;
        if (x)
            return write_reg(cpu, rd, (u32)prod);
        s64 sum = (s64)(s32)(u32)prod + (s32)cpu->r[rn];
        if (sum > 0x7FFFFFFF || sum < -0x80000000LL)
            set_q(cpu);
        return write_reg(cpu, rd, (u32)sum);
    }
    case 2: { // SMLAL<x><y>
        u64 acc = ((u64)cpu->r[rd] << 32) | cpu->r[rn];
        acc += (u64)(s64)(half(m, x) * half(sv, y));
        int wrote = write_reg(cpu, rn, (u32)acc);
        wrote |= write_reg(cpu, rd, (u32)(acc >> 32));
        return wrote;
    }
    default: // SMUL<x><y>
        return write_reg(cpu, rd, (u32)(half(m, x) * half(sv, y)));
    }
}

int saturating(Arm9Cpu *cpu, u32 i) {
    const u32 rd = (i >> 12) & 15;
    const s64 m = (s32)cpu->r[i & 15];
    s64 n = (s32)cpu->r[(i >> 16) & 15];
    const u32 op = (i >> 21) & 3;
    bool sat = false;
    if (op & 2)
        n = (s32)sat_add(2 * n, &sat); // QDADD, QDSUB double Rn first
    u32 r = sat_add((op & 1) ? m - n : m + n, &sat);
    if (sat)
        set_q(cpu);
    return write_reg(cpu, rd, r);
}

int coprocessor_transfer(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 cp = (i >> 8) & 15;
    const bool to_arm = (i >> 20) & 1; // MRC
    const u32 rd = (i >> 12) & 15;
    if (cp == 15) {
        const u32 crn = (i >> 16) & 15, crm = i & 15, op2 = (i >> 5) & 7;
        if (!to_arm) {
            cp15_write(&cpu->cp15, crn, crm, op2, cpu->r[rd]);
            return 0;
        }
        u32 v = cp15_read(&cpu->cp15, crn, crm, op2);
        if (rd == 15) {
            cpu->cpsr = (cpu->cpsr & 0x0FFFFFFF) | (v & 0xF0000000u);
            return 0;
        }
        cpu->r[rd] = v;
        return 0;
    }
    if (cp == 10 || cp == 11) {
        if (!vfp_transfer(cpu, i))
            return undefined(cpu, i, pc);
        // A transfer may load r15 only through FMSTAT, which sets flags.
        return 0;
    }
    log_err_capped(&g_foreign_cp_cap, "[ARM9] MCR/MRC unknown CP%d insn=0x%08X PC=0x%08X\n", (int)cp, i, pc);
    return 0;
}

// CDP: only the VFP executes data-processing instructions.
int coprocessor_data(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 cp = (i >> 8) & 15;
    if ((cp == 10 || cp == 11) && vfp_cdp(cpu, i))
        return 0;
    return undefined(cpu, i, pc);
}

// LDC, STC, MCRR, MRRC: only the VFP provides them.
int coprocessor_load_store(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 cp = (i >> 8) & 15;
    if (cp != 10 && cp != 11)
        return undefined(cpu, i, pc);
    const int done = ((i >> 21) & 0x7F) == 0x62 ? vfp_transfer(cpu, i) : vfp_load_store(cpu, i);
    if (!done)
        return undefined(cpu, i, pc);
    return 0;
}

int software_interrupt(Arm9Cpu *cpu, u32, u32) {
    arm9_swi(cpu);
    return 1;
}

// B, BL. W: bit 24 (link).
template <u32 W>
int branch_imm(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 offset = (u32)(((s32)(i << 8)) >> 6); // sign-extended × 4
    if constexpr ((W >> 24) & 1)
        cpu->r[14] = pc + 4;
    cpu->r[15] = pc + 8 + offset;
    return 1;
}

int clz(Arm9Cpu *cpu, u32 i, u32) {
    const u32 v = cpu->r[i & 15];
    return write_reg(cpu, (i >> 12) & 15, v ? (u32)__builtin_clz(v) : 32);
}

// The full decode of the miscellaneous space (bits 27-25 = 000), for the
// table slots whose instruction also depends on bits outside the index.
template <u32 W>
int misc_decode(Arm9Cpu *cpu, u32 i, u32 pc) {
    if ((i & 0x0FFFFFF0) == 0x012FFF10) { // BX
        arm9_branch_exchange(cpu, cpu->r[i & 15]);
        return 1;
    }
    if ((i & 0x0FFFFFF0) == 0x012FFF30) { // BLX register: target read before r14 is written
        const u32 target = cpu->r[i & 15];
        cpu->r[14] = pc + 4;
        arm9_branch_exchange(cpu, target);
        return 1;
    }
    if ((i & 0x0FBF0FFF) == 0x010F0000) { // MRS
        return write_reg(cpu, (i >> 12) & 15, (i & (1u << 22)) ? cpu->spsr : cpu->cpsr);
    }
    if ((i & 0x0FB00FF0) == 0x01200000)
        return msr(cpu, i, cpu->r[i & 15]);
    if ((i & 0x0FB00FF0) == 0x01000090)
        return swap(cpu, i);
    if ((i & 0x0FFF0FF0) == 0x016F0F10)
        return clz(cpu, i, pc);
    if ((i & 0x0F900FF0) == 0x01000050)
        return saturating(cpu, i);
    return data_processing<W>(cpu, i, pc);
}

// ---------------------------------------------------------------------------
// The dispatch table.

// Whether a pattern (mask, value) over the word matches the instructions of
// the table slot with index bits w: NEVER, ALWAYS, or MAYBE when it also
// tests bits outside the index.
enum Match { NEVER, MAYBE, ALWAYS };

constexpr u32 INDEX_BITS = 0x0FF000F0;

constexpr Match match(u32 w, u32 mask, u32 value) {
    const u32 in = mask & INDEX_BITS;
    if ((w & in) != (value & in))
        return NEVER;
    return (mask & 0x0FFFFFFF & ~INDEX_BITS) ? MAYBE : ALWAYS;
}

enum ArmKind {
    KIND_DATA,
    KIND_MSR_IMM,
    KIND_MISC_DECODE,
    KIND_MUL,
    KIND_MULL,
    KIND_HALF,
    KIND_DSP_MUL,
    KIND_MEDIA,
    KIND_PRELOAD,
    KIND_SINGLE,
    KIND_BLOCK,
    KIND_BRANCH,
    KIND_CP_LOAD_STORE,
    KIND_SWI,
    KIND_CP_TRANSFER,
    KIND_CP_DATA,
};

// The instruction kind of a table slot, following the decode order of the
// miscellaneous space: the first pattern that can match decides, and one
// that depends on other bits sends the slot to the full decode.
constexpr ArmKind arm_kind(u32 w) {
    switch ((w >> 25) & 7) {
    case 0: {
        struct Pattern {
            u32 mask, value;
            ArmKind kind;
        };
        constexpr Pattern order[] = {
            {0x0FFFFFF0, 0x012FFF10, KIND_MISC_DECODE}, // BX
            {0x0FFFFFF0, 0x012FFF30, KIND_MISC_DECODE}, // BLX register
            {0x0FBF0FFF, 0x010F0000, KIND_MISC_DECODE}, // MRS
            {0x0FB00FF0, 0x01200000, KIND_MISC_DECODE}, // MSR register
            {0x0FC000F0, 0x00000090, KIND_MUL},
            {0x0F8000F0, 0x00800090, KIND_MULL},
            {0x0FB00FF0, 0x01000090, KIND_MISC_DECODE}, // SWP
            {0x0E000090, 0x00000090, KIND_HALF},        // with bits 6-5 not both 0
            {0x0FFF0FF0, 0x016F0F10, KIND_MISC_DECODE}, // CLZ
            {0x0F900090, 0x01000080, KIND_DSP_MUL},
            {0x0F900FF0, 0x01000050, KIND_MISC_DECODE}, // QADD, QSUB, QDADD, QDSUB
        };
        for (const Pattern &p : order) {
            Match m = match(w, p.mask, p.value);
            if (p.kind == KIND_HALF && !(w & 0x60))
                m = NEVER;
            if (m == ALWAYS)
                return p.kind;
            if (m == MAYBE)
                return KIND_MISC_DECODE;
        }
        return KIND_DATA;
    }
    case 1: return (w & 0x0FB00000) == 0x03200000 ? KIND_MSR_IMM : KIND_DATA;
    case 2:
    case 3:
        if ((w & 0x0E000010) == 0x06000010)
            return KIND_MEDIA;
        if (match(w, 0x0D70F000, 0x0550F000) != NEVER)
            return KIND_PRELOAD;
        return KIND_SINGLE;
    case 4: return KIND_BLOCK;
    case 5: return KIND_BRANCH;
    case 6: return KIND_CP_LOAD_STORE;
    default:
        if (((w >> 24) & 15) == 15)
            return KIND_SWI;
        return (w & 0x10) ? KIND_CP_TRANSFER : KIND_CP_DATA;
    }
}

// The fields a data-processing handler reads from its index bits.
constexpr u32 data_bits(u32 w) { return (w & (1u << 25)) ? (w & 0x03F00000) : (w & 0x03F00070); }

// The fields a single-transfer handler reads from its index bits.
constexpr u32 single_bits(u32 w) { return (w & (1u << 25)) ? (w & 0x03F00060) : (w & 0x03F00000); }

template <u32 w>
constexpr Arm9Exec arm_exec() {
    constexpr ArmKind kind = arm_kind(w);
    if constexpr (kind == KIND_DATA)
        return &data_processing<data_bits(w)>;
    else if constexpr (kind == KIND_MSR_IMM)
        return &msr_imm;
    else if constexpr (kind == KIND_MISC_DECODE)
        return &misc_decode<data_bits(w)>;
    else if constexpr (kind == KIND_MUL)
        return &multiply<w & 0x00300000>;
    else if constexpr (kind == KIND_MULL)
        return &multiply_long<w & 0x00700000>;
    else if constexpr (kind == KIND_HALF)
        return &halfword_transfer<w & 0x01F00060>;
    else if constexpr (kind == KIND_DSP_MUL)
        return &dsp_multiply;
    else if constexpr (kind == KIND_MEDIA)
        return &media_undefined;
    else if constexpr (kind == KIND_PRELOAD)
        return &preload_or_single<single_bits(w)>;
    else if constexpr (kind == KIND_SINGLE)
        return &single_transfer<single_bits(w)>;
    else if constexpr (kind == KIND_BLOCK)
        return &block_transfer<w & 0x01F00000>;
    else if constexpr (kind == KIND_BRANCH)
        return &branch_imm<w & 0x01000000>;
    else if constexpr (kind == KIND_CP_LOAD_STORE)
        return &coprocessor_load_store;
    else if constexpr (kind == KIND_SWI)
        return &software_interrupt;
    else if constexpr (kind == KIND_CP_TRANSFER)
        return &coprocessor_transfer;
    else
        return &coprocessor_data;
}

// Data processing with Rd = r15 (a jump, or an exception return with the S
// bit, which switches banks) runs apart, so that the common case stays a
// leaf function without a stack frame.
template <u32 W, u32 COST>
__attribute__((noinline)) u32 data_processing_to_pc(Arm9Cpu *cpu, u32 i, u32 pc) {
    return arm9_complete<&data_processing<W>, 4, COST>(cpu, i, pc);
}

template <u32 W, u32 COST>
u32 data_processing_entry(Arm9Cpu *cpu, u32 i, u32 pc) {
    constexpr u32 opcode = (W >> 21) & 15;
    if constexpr (opcode < 0x8 || opcode > 0xB) { // the compares write no register
        if (__builtin_expect(((i >> 12) & 15) == 15, 0))
            return data_processing_to_pc<W, COST>(cpu, i, pc);
    }
    return arm9_complete<&data_processing<W>, 4, COST>(cpu, i, pc);
}

// Data processing with a condition other than "always". The condition
// selects, without a host branch, between the result and the old value of
// Rd and the CPSR: the flags of a loop like "tst / addne / subeq" follow the
// data, which the host's branch predictor cannot foresee. A failed condition
// costs the same cycles and advances r15 as arm9_arm_skipped does.
template <u32 W, u32 COST>
u32 data_processing_cond(Arm9Cpu *cpu, u32 i, u32 pc) {
    constexpr u32 opcode = (W >> 21) & 15;
    constexpr bool s = (W >> 20) & 1;
    constexpr bool compare = opcode >= 0x8 && opcode <= 0xB;
    const u32 old_cpsr = cpu->cpsr;
    const bool passes = arm9_cond_passes(old_cpsr, i >> 28);
    const u32 rd = (i >> 12) & 15;
    if constexpr (!compare) {
        if (__builtin_expect(rd == 15, 0)) {
            if (!passes)
                return arm9_arm_skipped(cpu, i, pc, COST);
            return data_processing_to_pc<W, COST>(cpu, i, pc);
        }
    }
    const u32 take = 0u - (u32)passes; // all ones when the condition passes
    u32 flags_cpsr;
    const u32 r = data_result<W>(cpu, i, &flags_cpsr);
    if constexpr (!compare)
        cpu->r[rd] = (r & take) | (cpu->r[rd] & ~take);
    if constexpr (compare || s)
        cpu->cpsr = (flags_cpsr & take) | (old_cpsr & ~take);
    cpu->r[15] = pc + 4;
    cpu->cycles += COST;
    return COST;
}

// Any other instruction with a condition other than "always".
// COST as in arm9_complete (0 for LDM/STM).
template <Arm9Handler HANDLER, u32 COST>
u32 conditional(Arm9Cpu *cpu, u32 i, u32 pc) {
    if (!arm9_cond_passes(cpu->cpsr, i >> 28))
        return arm9_arm_skipped(cpu, i, pc, COST ? COST : arm9_list_cost<4>(i));
    return HANDLER(cpu, i, pc);
}

// The table entry of an index: its handler, completed with the cost (the
// condition field does not matter for the cost).
template <u32 IDX>
constexpr Arm9Handler arm_entry() {
    constexpr u32 w = ((IDX & 0xFF0) << 16) | ((IDX & 0xF) << 4);
    constexpr u32 cost = ((w >> 25) & 7) == 4 ? 0 : arm9_arm_cost(w);
    if constexpr (arm_kind(w) == KIND_DATA)
        return &data_processing_entry<data_bits(w), cost>;
    else
        return &arm9_complete<arm_exec<w>(), 4, cost>;
}

// The entry of an index for a condition other than "always".
template <u32 IDX>
constexpr Arm9Handler arm_cond_entry() {
    constexpr u32 w = ((IDX & 0xFF0) << 16) | ((IDX & 0xF) << 4);
    constexpr u32 cost = ((w >> 25) & 7) == 4 ? 0 : arm9_arm_cost(w);
    if constexpr (arm_kind(w) == KIND_DATA)
        return &data_processing_cond<data_bits(w), cost>;
    else
        return &conditional<arm_entry<IDX>(), cost>;
}

template <size_t... I>
constexpr std::array<Arm9Handler, 4096> arm_table(std::index_sequence<I...>) {
    return {{arm_entry<(u32)I>()...}};
}

template <size_t... I>
constexpr std::array<Arm9Handler, 4096> arm_cond_table(std::index_sequence<I...>) {
    return {{arm_cond_entry<(u32)I>()...}};
}

} // namespace

constexpr std::array<Arm9Handler, 4096> arm9_arm_handlers = arm_table(std::make_index_sequence<4096>());
constexpr std::array<Arm9Handler, 4096> arm9_arm_cond_handlers = arm_cond_table(std::make_index_sequence<4096>());

u32 arm9_arm_skipped(Arm9Cpu *cpu, u32 i, u32 pc, u32 cost) {
    if (i >= 0xF0000000u && ((i >> 25) & 7) == 5) { // BLX immediate
        const u32 target = pc + 8 + (u32)(((s32)(i << 8)) >> 6) + ((i >> 23) & 2);
        cpu->r[14] = pc + 4;
        arm9_set_thumb(cpu, true);
        cpu->r[15] = target;
    } else {
        cpu->r[15] = pc + 4;
    }
    cpu->cycles += cost;
    return cost;
}

u32 arm9_foreign_cp_count(void) {
    const u64 n = g_foreign_cp_cap.printed + g_foreign_cp_cap.suppressed;
    return n < 0xFFFFFFFFu ? (u32)n : 0xFFFFFFFFu;
}
