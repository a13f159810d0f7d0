// Thumb-state instruction execution and the Thumb cycle costs.
//
// While an instruction runs r[15] holds its address + 4. The handler returns
// 1 when r15 was written (or a reset interrupted the instruction) and 0 when
// execution continues at address + 2.
#include <cstdio>
#include "cpu/arm9.h"
#include "cpu/cpu_internal.h"

namespace {

inline u32 add_flags(Arm9Cpu *cpu, u32 a, u32 b, u32 cin) {
    u32 c, v;
    u32 r = arm9_add_with_carry(a, b, cin, &c, &v);
    arm9_set_nzcv(cpu, r, c, v);
    return r;
}

inline u32 sub_flags(Arm9Cpu *cpu, u32 a, u32 b) { return add_flags(cpu, a, ~b, 1); }

int alu(Arm9Cpu *cpu, u32 i) {
    const u32 rd = i & 7;
    const u32 a = cpu->r[rd], b = cpu->r[(i >> 3) & 7];
    const u32 carry = arm9_carry(cpu);
    u32 r, c;
    switch ((i >> 6) & 15) {
    case 0x0: r = a & b; break;
    case 0x1: r = a ^ b; break;
    case 0x2: r = arm9_shift_reg(a, 0, b, carry, &c); arm9_set_nzc(cpu, r, c); cpu->r[rd] = r; return 0;
    case 0x3: r = arm9_shift_reg(a, 1, b, carry, &c); arm9_set_nzc(cpu, r, c); cpu->r[rd] = r; return 0;
    case 0x4: r = arm9_shift_reg(a, 2, b, carry, &c); arm9_set_nzc(cpu, r, c); cpu->r[rd] = r; return 0;
    case 0x5: cpu->r[rd] = add_flags(cpu, a, b, carry); return 0;            // ADC
    case 0x6: cpu->r[rd] = add_flags(cpu, a, ~b, carry); return 0;           // SBC
    case 0x7: r = arm9_shift_reg(a, 3, b, carry, &c); arm9_set_nzc(cpu, r, c); cpu->r[rd] = r; return 0;
    case 0x8: arm9_set_nz(cpu, a & b); return 0;                             // TST
    case 0x9: cpu->r[rd] = sub_flags(cpu, 0, b); return 0;                   // NEG
    case 0xA: sub_flags(cpu, a, b); return 0;                                // CMP
    case 0xB: add_flags(cpu, a, b, 0); return 0;                             // CMN
    case 0xC: r = a | b; break;
    case 0xD: r = a * b; break;                                              // MUL
    case 0xE: r = a & ~b; break;
    default: r = ~b; break;                                                  // MVN
    }
    arm9_set_nz(cpu, r);
    cpu->r[rd] = r;
    return 0;
}

int high_reg(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 rd = (i & 7) | ((i >> 4) & 8);
    const u32 rs = (i >> 3) & 15;
    const u32 value = cpu->r[rs];  // r15 reads as address + 4
    switch ((i >> 8) & 3) {
    case 0: {
        const u32 r = cpu->r[rd] + value;
        if (rd == 15) { cpu->r[15] = r & ~1u; return 1; }
        cpu->r[rd] = r;
        return 0;
    }
    case 1:
        sub_flags(cpu, cpu->r[rd], value);
        return 0;
    case 2:
        if (rd == 15) { cpu->r[15] = value & ~1u; return 1; }
        cpu->r[rd] = value;
        return 0;
    default:
        // BX / BLX: the target was read above, before r14 is written.
        if (i & 0x80) cpu->r[14] = (pc + 2) | 1;
        arm9_branch_exchange(cpu, value);
        return 1;
    }
}

int reg_offset(Arm9Cpu *cpu, u32 i) {
    const u32 epoch = cpu->reset_epoch;
    const u32 rd = i & 7;
    const u32 addr = cpu->r[(i >> 3) & 7] + cpu->r[(i >> 6) & 7];
    u32 v;
    switch ((i >> 9) & 7) {
    case 0: wr32(cpu, addr & ~3u, cpu->r[rd]); return 0;
    case 1: wr16(cpu, addr & ~1u, cpu->r[rd]); return 0;
    case 2: wr8(cpu, addr, cpu->r[rd]); return 0;
    case 3: v = (u32)(s32)(s8)rd8(cpu, addr); break;
    case 4: v = rd32(cpu, addr & ~3u); break;
    case 5: v = rd16(cpu, addr & ~1u); break;
    case 6: v = rd8(cpu, addr); break;
    default: v = (u32)(s32)(s16)rd16(cpu, addr & ~1u); break;
    }
    if (reset_hit(cpu, epoch)) return 1;
    cpu->r[rd] = v;
    return 0;
}

int push_pop(Arm9Cpu *cpu, u32 i) {
    const u32 epoch = cpu->reset_epoch;
    const bool extra = (i >> 8) & 1;
    u32 sp = cpu->r[13];
    if (!(i & 0x800)) {  // PUSH
        if (extra) {
            sp -= 4;
            wr32(cpu, sp & ~3u, cpu->r[14]);
            if (reset_hit(cpu, epoch)) return 1;
        }
        for (int r = 7; r >= 0; r--) {
            if (!((i >> r) & 1)) continue;
            sp -= 4;
            wr32(cpu, sp & ~3u, cpu->r[r]);
            if (reset_hit(cpu, epoch)) return 1;
        }
        cpu->r[13] = sp;
        return 0;
    }
    for (u32 r = 0; r < 8; r++) {  // POP
        if (!((i >> r) & 1)) continue;
        const u32 v = rd32(cpu, sp & ~3u);
        if (reset_hit(cpu, epoch)) return 1;
        cpu->r[r] = v;
        sp += 4;
    }
    if (!extra) {
        cpu->r[13] = sp;
        return 0;
    }
    const u32 v = rd32(cpu, sp & ~3u);
    if (reset_hit(cpu, epoch)) return 1;
    cpu->r[13] = sp + 4;
    arm9_branch_exchange(cpu, v);
    return 1;
}

int multiple(Arm9Cpu *cpu, u32 i) {
    const u32 epoch = cpu->reset_epoch;
    const u32 rb = (i >> 8) & 7;
    u32 addr = cpu->r[rb];
    const bool load = (i >> 11) & 1;
    for (u32 r = 0; r < 8; r++) {
        if (!((i >> r) & 1)) continue;
        if (load) {
            const u32 v = rd32(cpu, addr & ~3u);
            if (reset_hit(cpu, epoch)) return 1;
            cpu->r[r] = v;
        } else {
            wr32(cpu, addr & ~3u, cpu->r[r]);
            if (reset_hit(cpu, epoch)) return 1;
        }
        addr += 4;
    }
    // As in ARM state, a base that was loaded keeps its loaded value.
    if (!(load && ((i >> rb) & 1))) cpu->r[rb] = addr;
    return 0;
}

}  // namespace

u32 arm9_thumb_cycles(u16 i) { return arm9_thumb_cost(i); }

int arm9_exec_thumb(Arm9Cpu *cpu, u32 insn, u32 pc) {
    const u32 i = insn & 0xFFFF;
    const u32 epoch = cpu->reset_epoch;
    switch (i >> 13) {
    case 0: {
        if (((i >> 11) & 3) != 3) {  // shift by immediate
            u32 c;
            const u32 r = arm9_shift_imm(cpu->r[(i >> 3) & 7], (i >> 11) & 3, (i >> 6) & 31, arm9_carry(cpu), &c);
            arm9_set_nzc(cpu, r, c);
            cpu->r[i & 7] = r;
            return 0;
        }
        const u32 a = cpu->r[(i >> 3) & 7];
        const u32 op = (i & 0x400) ? (i >> 6) & 7 : cpu->r[(i >> 6) & 7];
        cpu->r[i & 7] = (i & 0x200) ? sub_flags(cpu, a, op) : add_flags(cpu, a, op, 0);
        return 0;
    }
    case 1: {  // immediate operations
        const u32 rd = (i >> 8) & 7, imm = i & 0xFF;
        switch ((i >> 11) & 3) {
        case 0: cpu->r[rd] = imm; arm9_set_nz(cpu, imm); break;
        case 1: sub_flags(cpu, cpu->r[rd], imm); break;
        case 2: cpu->r[rd] = add_flags(cpu, cpu->r[rd], imm, 0); break;
        default: cpu->r[rd] = sub_flags(cpu, cpu->r[rd], imm); break;
        }
        return 0;
    }
    case 2:
        if ((i >> 10) == 0x10) return alu(cpu, i);
        if ((i >> 10) == 0x11) return high_reg(cpu, i, pc);
        if ((i >> 11) == 0x09) {  // PC-relative load
            const u32 v = rd32(cpu, ((cpu->r[15] & ~2u) + (i & 0xFF) * 4) & ~3u);
            if (reset_hit(cpu, epoch)) return 1;
            cpu->r[(i >> 8) & 7] = v;
            return 0;
        }
        return reg_offset(cpu, i);
    case 3: {  // word and byte, immediate offset
        const u32 rd = i & 7, base = cpu->r[(i >> 3) & 7], off = (i >> 6) & 31;
        const bool load = (i >> 11) & 1;
        if (i & 0x1000) {
            if (!load) { wr8(cpu, base + off, cpu->r[rd]); return 0; }
            const u32 v = rd8(cpu, base + off);
            if (reset_hit(cpu, epoch)) return 1;
            cpu->r[rd] = v;
            return 0;
        }
        const u32 addr = (base + off * 4) & ~3u;
        if (!load) { wr32(cpu, addr, cpu->r[rd]); return 0; }
        const u32 v = rd32(cpu, addr);
        if (reset_hit(cpu, epoch)) return 1;
        cpu->r[rd] = v;
        return 0;
    }
    case 4: {
        if (!(i & 0x1000)) {  // halfword, immediate offset
            const u32 rd = i & 7;
            const u32 addr = (cpu->r[(i >> 3) & 7] + ((i >> 6) & 31) * 2) & ~1u;
            if (!(i & 0x800)) { wr16(cpu, addr, cpu->r[rd]); return 0; }
            const u32 v = rd16(cpu, addr);
            if (reset_hit(cpu, epoch)) return 1;
            cpu->r[rd] = v;
            return 0;
        }
        const u32 rd = (i >> 8) & 7;  // SP-relative
        const u32 addr = (cpu->r[13] + (i & 0xFF) * 4) & ~3u;
        if (!(i & 0x800)) { wr32(cpu, addr, cpu->r[rd]); return 0; }
        const u32 v = rd32(cpu, addr);
        if (reset_hit(cpu, epoch)) return 1;
        cpu->r[rd] = v;
        return 0;
    }
    case 5:
        if (!(i & 0x1000)) {  // address from PC or SP
            const u32 base = (i & 0x800) ? cpu->r[13] : (cpu->r[15] & ~2u);
            cpu->r[(i >> 8) & 7] = base + (i & 0xFF) * 4;
            return 0;
        }
        if ((i >> 8) == 0xB0) {  // SP offset
            const u32 off = (i & 0x7F) * 4;
            cpu->r[13] = (i & 0x80) ? cpu->r[13] - off : cpu->r[13] + off;
            return 0;
        }
        return push_pop(cpu, i);
    case 6:
        if (!(i & 0x1000)) return multiple(cpu, i);
        {
            const u32 cond = (i >> 8) & 15;
            if (cond == 15) {
                arm9_swi(cpu);
                return 1;
            }
            if (cond == 14) {
                std::fprintf(stderr, "[ARM9] Thumb undef\xE2\x86\x92UND: 0x%04X PC=0x%08X\n", i, pc);
                arm9_undefined(cpu);
                return 1;
            }
            if (!arm9_cond_passes(cpu->cpsr, cond)) return 0;
            cpu->r[15] = pc + 4 + (u32)((s32)(s8)(i & 0xFF) * 2);
            return 1;
        }
    default: {
        const u32 off11 = i & 0x7FF;
        switch ((i >> 11) & 3) {
        case 0:  // unconditional branch
            cpu->r[15] = pc + 4 + (u32)(((s32)(off11 << 21)) >> 20);
            return 1;
        case 1: {  // BLX suffix
            const u32 target = (cpu->r[14] + off11 * 2) & ~3u;
            cpu->r[14] = (pc + 2) | 1;
            arm9_set_thumb(cpu, false);
            cpu->r[15] = target;
            return 1;
        }
        case 2:  // BL / BLX prefix
            cpu->r[14] = pc + 4 + (u32)(((s32)(off11 << 21)) >> 9);
            return 0;
        default: {  // BL suffix (r15 never holds an odd address)
            const u32 target = (cpu->r[14] + off11 * 2) & ~1u;
            cpu->r[14] = (pc + 2) | 1;
            cpu->r[15] = target;
            return 1;
        }
        }
    }
    }
}
