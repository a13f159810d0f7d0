// ARM-state instruction execution (ARMv5TE with the DSP extensions).
//
// While an instruction runs r[15] holds its address + 8. Every handler
// returns 1 when it wrote r15 (execution continues there) and 0 otherwise.
// Multi-access instructions compare the reset epoch after each bus access and
// before their final register writes: a bus callback that resets the CPU
// (the guest's soft reset) ends the instruction on the spot.
#include <cstdio>
#include "cpu/arm9.h"
#include "cpu/cpu_internal.h"

namespace {

// Process-wide count of MCR/MRC instructions to coprocessors other than 10,
// 11 and 15; only the first five print.
u32 foreign_cp_count = 0;

int undefined(Arm9Cpu *cpu, u32 insn, u32 pc) {
    std::fprintf(stderr, "[ARM9] Undef\xE2\x86\x92UND: 0x%08X PC=0x%08X\n", insn, pc);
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
    if (v > 0x7FFFFFFF) { *sat = true; return 0x7FFFFFFF; }
    if (v < -0x80000000LL) { *sat = true; return 0x80000000u; }
    return (u32)(s32)v;
}

inline void set_q(Arm9Cpu *cpu) { cpu->cpsr |= ARM9_CPSR_Q; }

inline s32 half(u32 v, bool top) { return top ? (s32)(s16)(v >> 16) : (s32)(s16)v; }

int data_processing(Arm9Cpu *cpu, u32 i) {
    u32 carry = arm9_carry(cpu);
    u32 op2;
    u32 shc;
    if (i & (1u << 25)) {
        u32 rot = ((i >> 8) & 15) * 2;
        op2 = arm9_ror(i & 0xFF, rot);
        shc = rot ? op2 >> 31 : carry;
    } else {
        u32 rm = i & 15;
        u32 type = (i >> 5) & 3;
        if (i & 0x10) {
            // Register-specified shift: r15 as Rm reads one word further.
            u32 v = rm == 15 ? cpu->r[15] + 4 : cpu->r[rm];
            op2 = arm9_shift_reg(v, type, cpu->r[(i >> 8) & 15], carry, &shc);
        } else {
            op2 = arm9_shift_imm(cpu->r[rm], type, (i >> 7) & 31, carry, &shc);
        }
    }
    const u32 opcode = (i >> 21) & 15;
    const bool s = (i >> 20) & 1;
    const u32 rd = (i >> 12) & 15;
    const u32 a = cpu->r[(i >> 16) & 15];
    u32 r, c = shc, v = (cpu->cpsr >> 28) & 1;
    bool logical = false;
    switch (opcode) {
    case 0x0: case 0x8: r = a & op2; logical = true; break;          // AND, TST
    case 0x1: case 0x9: r = a ^ op2; logical = true; break;          // EOR, TEQ
    case 0x2: case 0xA: r = arm9_add_with_carry(a, ~op2, 1, &c, &v); break;  // SUB, CMP
    case 0x3: r = arm9_add_with_carry(op2, ~a, 1, &c, &v); break;            // RSB
    case 0x4: case 0xB: r = arm9_add_with_carry(a, op2, 0, &c, &v); break;   // ADD, CMN
    case 0x5: r = arm9_add_with_carry(a, op2, carry, &c, &v); break;         // ADC
    case 0x6: r = arm9_add_with_carry(a, ~op2, carry, &c, &v); break;        // SBC
    case 0x7: r = arm9_add_with_carry(op2, ~a, carry, &c, &v); break;        // RSC
    case 0xC: r = a | op2; logical = true; break;                    // ORR
    case 0xD: r = op2; logical = true; break;                        // MOV
    case 0xE: r = a & ~op2; logical = true; break;                   // BIC
    default: r = ~op2; logical = true; break;                        // MVN
    }
    if (opcode >= 0x8 && opcode <= 0xB) {  // compares: flags only
        if (logical) arm9_set_nzc(cpu, r, c);
        else arm9_set_nzcv(cpu, r, c, v);
        return 0;
    }
    if (rd == 15) {
        if (s) {
            // Exception return: CPSR := SPSR, then jump in the restored state.
            arm9_set_cpsr(cpu, cpu->spsr);
            cpu->r[15] = r & ((cpu->cpsr & ARM9_CPSR_T) ? ~1u : ~3u);
        } else {
            cpu->r[15] = r & ~3u;
        }
        return 1;
    }
    cpu->r[rd] = r;
    if (s) {
        if (logical) arm9_set_nzc(cpu, r, c);
        else arm9_set_nzcv(cpu, r, c, v);
    }
    return 0;
}

int msr(Arm9Cpu *cpu, u32 i, u32 operand) {
    const bool spsr = (i >> 22) & 1;
    u32 mask = 0;
    if (i & (1u << 19)) mask |= 0xF8000000u;
    if (i & (1u << 16)) mask |= spsr ? 0xFFu : 0xDFu;
    if (spsr) {
        cpu->spsr = (cpu->spsr & ~mask) | (operand & mask);
    } else {
        arm9_set_cpsr(cpu, (cpu->cpsr & ~mask) | (operand & mask));
    }
    return 0;
}

int single_transfer(Arm9Cpu *cpu, u32 i) {
    const u32 epoch = cpu->reset_epoch;
    const u32 rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    u32 offset;
    if (i & (1u << 25)) {
        u32 unused;
        offset = arm9_shift_imm(cpu->r[i & 15], (i >> 5) & 3, (i >> 7) & 31, arm9_carry(cpu), &unused);
    } else {
        offset = i & 0xFFF;
    }
    const bool pre = (i >> 24) & 1, up = (i >> 23) & 1, byte = (i >> 22) & 1;
    const bool wb_bit = (i >> 21) & 1, load = (i >> 20) & 1;
    const u32 base = cpu->r[rn];
    const u32 moved = up ? base + offset : base - offset;
    const u32 addr = pre ? moved : base;
    const bool writeback = !pre || wb_bit;
    if (load) {
        u32 v;
        if (byte) {
            v = rd8(cpu, addr);
        } else {
            v = arm9_ror(rd32(cpu, addr & ~3u), 8 * (addr & 3));
        }
        if (reset_hit(cpu, epoch)) return 1;
        int wrote = 0;
        if (writeback && rn != rd) wrote |= write_reg(cpu, rn, moved);
        wrote |= load_reg(cpu, rd, v);
        return wrote;
    }
    const u32 v = cpu->r[rd];
    if (byte) wr8(cpu, addr, v);
    else wr32(cpu, addr & ~3u, v);
    if (reset_hit(cpu, epoch)) return 1;
    // The base is written back also when it is the stored register (the old
    // value was stored), as the ARM9 does.
    if (writeback) return write_reg(cpu, rn, moved);
    return 0;
}

int halfword_transfer(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 epoch = cpu->reset_epoch;
    const u32 rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    const u32 offset = (i & (1u << 22)) ? (((i >> 4) & 0xF0) | (i & 15)) : cpu->r[i & 15];
    const bool pre = (i >> 24) & 1, up = (i >> 23) & 1, wb_bit = (i >> 21) & 1, load = (i >> 20) & 1;
    const u32 sh = (i >> 5) & 3;
    const u32 base = cpu->r[rn];
    const u32 moved = up ? base + offset : base - offset;
    const u32 addr = pre ? moved : base;
    const bool writeback = !pre || wb_bit;
    int wrote = 0;
    if (load) {
        u32 v;
        if (sh == 1) v = rd16(cpu, addr & ~1u);
        else if (sh == 2) v = (u32)(s32)(s8)rd8(cpu, addr);
        else v = (u32)(s32)(s16)rd16(cpu, addr & ~1u);
        if (reset_hit(cpu, epoch)) return 1;
        wrote |= load_reg(cpu, rd, v);
    } else if (sh == 1) {
        wr16(cpu, addr & ~1u, cpu->r[rd]);
        if (reset_hit(cpu, epoch)) return 1;
    } else {
        // LDRD/STRD need an even register pair.
        if (rd & 1) return undefined(cpu, i, pc);
        if (sh == 2) {
            u32 lo = rd32(cpu, addr & ~3u);
            if (reset_hit(cpu, epoch)) return 1;
            u32 hi = rd32(cpu, (addr + 4) & ~3u);
            if (reset_hit(cpu, epoch)) return 1;
            cpu->r[rd] = lo;
            wrote |= load_reg(cpu, rd + 1, hi);
        } else {
            wr32(cpu, addr & ~3u, cpu->r[rd]);
            if (reset_hit(cpu, epoch)) return 1;
            wr32(cpu, (addr + 4) & ~3u, cpu->r[rd + 1]);
            if (reset_hit(cpu, epoch)) return 1;
        }
    }
    // Written back after the load: the address wins over a loaded base.
    if (writeback) wrote |= write_reg(cpu, rn, moved);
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
        if (reset_hit(cpu, epoch)) return 1;
        wr8(cpu, addr, src);
    } else {
        v = arm9_ror(rd32(cpu, addr & ~3u), 8 * (addr & 3));
        if (reset_hit(cpu, epoch)) return 1;
        wr32(cpu, addr & ~3u, src);
    }
    if (reset_hit(cpu, epoch)) return 1;
    return write_reg(cpu, rd, v);
}

int block_transfer(Arm9Cpu *cpu, u32 i) {
    const u32 epoch = cpu->reset_epoch;
    const u32 rn = (i >> 16) & 15;
    const u32 list = i & 0xFFFF;
    const u32 n = (u32)__builtin_popcount(list);
    const bool pre = (i >> 24) & 1, up = (i >> 23) & 1, s = (i >> 22) & 1;
    const bool wb = (i >> 21) & 1, load = (i >> 20) & 1;
    const u32 base = cpu->r[rn];
    u32 addr = up ? (pre ? base + 4 : base) : (base - 4 * n + (pre ? 0 : 4));
    const u32 new_base = up ? base + 4 * n : base - 4 * n;
    const bool pc_in_list = (list >> 15) & 1;
    const bool user_bank = s && !(load && pc_in_list);

    if (!load) {
        for (u32 r = 0; r < 16; r++) {
            if (!((list >> r) & 1)) continue;
            u32 v = user_bank ? *arm9_user_reg(cpu, r) : cpu->r[r];
            wr32(cpu, addr & ~3u, v);
            if (reset_hit(cpu, epoch)) return 1;
            addr += 4;
        }
        if (wb) return write_reg(cpu, rn, new_base);
        return 0;
    }

    for (u32 r = 0; r < 15; r++) {
        if (!((list >> r) & 1)) continue;
        u32 v = rd32(cpu, addr & ~3u);
        if (reset_hit(cpu, epoch)) return 1;
        if (user_bank) *arm9_user_reg(cpu, r) = v;
        else cpu->r[r] = v;
        addr += 4;
    }
    u32 pc_value = 0;
    if (pc_in_list) {
        pc_value = rd32(cpu, addr & ~3u);
        if (reset_hit(cpu, epoch)) return 1;
    }
    // Base write-back happens in the executing mode, before an exception
    // return switches banks; a loaded base keeps its loaded value.
    if (wb && !((list >> rn) & 1)) cpu->r[rn] = new_base;
    if (!pc_in_list) return 0;
    if (s) {
        arm9_set_cpsr(cpu, cpu->spsr);
        cpu->r[15] = pc_value & ((cpu->cpsr & ARM9_CPSR_T) ? ~1u : ~3u);
    } else {
        arm9_branch_exchange(cpu, pc_value);
    }
    return 1;
}

int multiply(Arm9Cpu *cpu, u32 i) {
    const u32 rd = (i >> 16) & 15;
    u32 r = cpu->r[i & 15] * cpu->r[(i >> 8) & 15];
    if (i & (1u << 21)) r += cpu->r[(i >> 12) & 15];
    if (i & (1u << 20)) arm9_set_nz(cpu, r);
    return write_reg(cpu, rd, r);
}

int multiply_long(Arm9Cpu *cpu, u32 i) {
    const u32 rdhi = (i >> 16) & 15, rdlo = (i >> 12) & 15;
    const u32 m = cpu->r[i & 15], s = cpu->r[(i >> 8) & 15];
    u64 r;
    if (i & (1u << 22)) r = (u64)((s64)(s32)m * (s64)(s32)s);
    else r = (u64)m * s;
    if (i & (1u << 21)) r += ((u64)cpu->r[rdhi] << 32) | cpu->r[rdlo];
    if (i & (1u << 20)) {
        cpu->cpsr = (cpu->cpsr & 0x3FFFFFFF) | ((u32)(r >> 32) & ARM9_FLAG_N) | (r == 0 ? ARM9_FLAG_Z : 0);
    }
    int wrote = write_reg(cpu, rdlo, (u32)r);
    wrote |= write_reg(cpu, rdhi, (u32)(r >> 32));
    return wrote;
}

int dsp_multiply(Arm9Cpu *cpu, u32 i) {
    const u32 rd = (i >> 16) & 15, rn = (i >> 12) & 15;
    const u32 m = cpu->r[i & 15], sv = cpu->r[(i >> 8) & 15];
    const bool x = (i >> 5) & 1, y = (i >> 6) & 1;
    switch ((i >> 21) & 3) {
    case 0: {  // SMLA<x><y>
        s64 sum = (s64)(half(m, x) * half(sv, y)) + (s32)cpu->r[rn];
        if (sum > 0x7FFFFFFF || sum < -0x80000000LL) set_q(cpu);
        return write_reg(cpu, rd, (u32)sum);
    }
    case 1: {  // SMLAW<y> / SMULW<y>
        s64 prod = ((s64)(s32)m * half(sv, y)) >> 16;
        if (x) return write_reg(cpu, rd, (u32)prod);
        s64 sum = (s64)(s32)(u32)prod + (s32)cpu->r[rn];
        if (sum > 0x7FFFFFFF || sum < -0x80000000LL) set_q(cpu);
        return write_reg(cpu, rd, (u32)sum);
    }
    case 2: {  // SMLAL<x><y>
        u64 acc = ((u64)cpu->r[rd] << 32) | cpu->r[rn];
        acc += (u64)(s64)(half(m, x) * half(sv, y));
        int wrote = write_reg(cpu, rn, (u32)acc);
        wrote |= write_reg(cpu, rd, (u32)(acc >> 32));
        return wrote;
    }
    default:  // SMUL<x><y>
        return write_reg(cpu, rd, (u32)(half(m, x) * half(sv, y)));
    }
}

int saturating(Arm9Cpu *cpu, u32 i) {
    const u32 rd = (i >> 12) & 15;
    const s64 m = (s32)cpu->r[i & 15];
    s64 n = (s32)cpu->r[(i >> 16) & 15];
    const u32 op = (i >> 21) & 3;
    bool sat = false;
    if (op & 2) n = (s32)sat_add(2 * n, &sat);  // QDADD, QDSUB double Rn first
    u32 r = sat_add((op & 1) ? m - n : m + n, &sat);
    if (sat) set_q(cpu);
    return write_reg(cpu, rd, r);
}

int coprocessor_transfer(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 cp = (i >> 8) & 15;
    const bool to_arm = (i >> 20) & 1;  // MRC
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
        if (!vfp_transfer(cpu, i)) return undefined(cpu, i, pc);
        // A transfer may load r15 only through FMSTAT, which sets flags.
        return 0;
    }
    if (foreign_cp_count < 5) {
        std::fprintf(stderr, "[ARM9] MCR/MRC unknown CP%d insn=0x%08X PC=0x%08X\n", (int)cp, i, pc);
    }
    if (foreign_cp_count < 0xFFFFFFFFu) foreign_cp_count++;
    return 0;
}

int branch_imm(Arm9Cpu *cpu, u32 i, u32 pc, bool link) {
    const u32 offset = (u32)(((s32)(i << 8)) >> 6);  // sign-extended × 4
    if (link) cpu->r[14] = pc + 4;
    cpu->r[15] = pc + 8 + offset;
    return 1;
}

int exec_misc(Arm9Cpu *cpu, u32 i, u32 pc) {
    if ((i & 0x0FFFFFF0) == 0x012FFF10) {  // BX
        arm9_branch_exchange(cpu, cpu->r[i & 15]);
        return 1;
    }
    if ((i & 0x0FFFFFF0) == 0x012FFF30) {  // BLX register: target read before r14 is written
        const u32 target = cpu->r[i & 15];
        cpu->r[14] = pc + 4;
        arm9_branch_exchange(cpu, target);
        return 1;
    }
    if ((i & 0x0FBF0FFF) == 0x010F0000) {  // MRS
        return write_reg(cpu, (i >> 12) & 15, (i & (1u << 22)) ? cpu->spsr : cpu->cpsr);
    }
    if ((i & 0x0FB00FF0) == 0x01200000) return msr(cpu, i, cpu->r[i & 15]);
    if ((i & 0x0FC000F0) == 0x00000090) return multiply(cpu, i);
    if ((i & 0x0F8000F0) == 0x00800090) return multiply_long(cpu, i);
    if ((i & 0x0FB00FF0) == 0x01000090) return swap(cpu, i);
    if ((i & 0x0E000090) == 0x00000090 && (i & 0x60)) return halfword_transfer(cpu, i, pc);
    if ((i & 0x0FFF0FF0) == 0x016F0F10) {  // CLZ
        const u32 v = cpu->r[i & 15];
        return write_reg(cpu, (i >> 12) & 15, v ? (u32)__builtin_clz(v) : 32);
    }
    if ((i & 0x0F900090) == 0x01000080) return dsp_multiply(cpu, i);
    if ((i & 0x0F900FF0) == 0x01000050) return saturating(cpu, i);
    return data_processing(cpu, i);
}

}  // namespace

int arm9_exec_arm(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 cond = i >> 28;
    if (cond == 15) {
        // Unconditional space: only BLX with an immediate offset executes.
        if (((i >> 25) & 7) != 5) return 0;
        const u32 target = pc + 8 + (u32)(((s32)(i << 8)) >> 6) + ((i >> 23) & 2);
        cpu->r[14] = pc + 4;
        arm9_set_thumb(cpu, true);
        cpu->r[15] = target;
        return 1;
    }
    if (!arm9_cond_passes(cpu->cpsr, cond)) return 0;

    switch ((i >> 25) & 7) {
    case 0:
        return exec_misc(cpu, i, pc);
    case 1:
        if ((i & 0x0FB00000) == 0x03200000) {
            return msr(cpu, i, arm9_ror(i & 0xFF, ((i >> 8) & 15) * 2));
        }
        return data_processing(cpu, i);
    case 2:
    case 3:
        if ((i & 0x0E000010) == 0x06000010) {  // media space: silent undefined
            arm9_undefined(cpu);
            return 1;
        }
        if ((i & 0x0D70F000) == 0x0550F000) return 0;  // PLD pattern
        return single_transfer(cpu, i);
    case 4:
        return block_transfer(cpu, i);
    case 5:
        return branch_imm(cpu, i, pc, (i >> 24) & 1);
    case 6: {
        const u32 cp = (i >> 8) & 15;
        if (cp != 10 && cp != 11) return undefined(cpu, i, pc);
        const int done = ((i >> 21) & 0x7F) == 0x62 ? vfp_transfer(cpu, i) : vfp_load_store(cpu, i);
        if (!done) return undefined(cpu, i, pc);
        return 0;
    }
    default:
        if (((i >> 24) & 15) == 15) {
            arm9_swi(cpu);
            return 1;
        }
        if (i & 0x10) return coprocessor_transfer(cpu, i, pc);
        {
            const u32 cp = (i >> 8) & 15;
            if ((cp == 10 || cp == 11) && vfp_cdp(cpu, i)) return 0;
            return undefined(cpu, i, pc);
        }
    }
}

u32 arm9_foreign_cp_count(void) { return foreign_cp_count; }
