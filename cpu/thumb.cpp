// Thumb-state instruction execution and the Thumb cycle costs.
//
// While an instruction runs r[15] holds its address + 4. The handler returns
// 1 when r15 was written (or a reset interrupted the instruction) and 0 when
// execution continues at address + 2.
//
// Dispatch goes through arm9_thumb_handlers, indexed by bits 15-6 of the
// halfword. Handlers that depend on fixed fields are function templates over
// them: the parameter W holds the halfword's bits 15-6 in place, reduced to
// the bits the handler reads.
#include <cstdio>
#include <utility>
#include "common/log.h"
#include "cpu/arm9.h"
#include "cpu/cpu_internal.h"

namespace {

inline u32 add_flags(Arm9Cpu *cpu, u32 a, u32 b, u32 cin) {
    u32 c, v;
    u32 r = arm9_add_with_carry(a, b, cin, &c, &v);
    arm9_set_nzcv(cpu, r, c, v);
    return r;
}

inline u32 add_flags(Arm9Cpu *cpu, u32 a, u32 b) {
    u32 c, v;
    u32 r = arm9_add(a, b, &c, &v);
    arm9_set_nzcv(cpu, r, c, v);
    return r;
}

inline u32 sub_flags(Arm9Cpu *cpu, u32 a, u32 b) {
    u32 c, v;
    u32 r = arm9_sub(a, b, &c, &v);
    arm9_set_nzcv(cpu, r, c, v);
    return r;
}

// LSL, LSR, ASR by an immediate. W: bits 12-11 (type) and 10-6 (amount).
template <u32 W>
int shift_imm(Arm9Cpu *cpu, u32 i, u32) {
    u32 c;
    const u32 r = arm9_shift_imm(cpu->r[(i >> 3) & 7], (W >> 11) & 3, (W >> 6) & 31, arm9_carry(cpu), &c);
    arm9_set_nzc(cpu, r, c);
    cpu->r[i & 7] = r;
    return 0;
}

// ADD, SUB with a register or a 3-bit immediate. W: bit 10 (immediate),
// bit 9 (subtract).
template <u32 W>
int add_sub(Arm9Cpu *cpu, u32 i, u32) {
    const u32 a = cpu->r[(i >> 3) & 7];
    const u32 op = ((W >> 10) & 1) ? (i >> 6) & 7 : cpu->r[(i >> 6) & 7];
    cpu->r[i & 7] = ((W >> 9) & 1) ? sub_flags(cpu, a, op) : add_flags(cpu, a, op);
    return 0;
}

// MOV, CMP, ADD, SUB with an 8-bit immediate. W: bits 12-11 (operation).
template <u32 W>
int imm_op(Arm9Cpu *cpu, u32 i, u32) {
    const u32 rd = (i >> 8) & 7, imm = i & 0xFF;
    switch ((W >> 11) & 3) {
    case 0:
        cpu->r[rd] = imm;
        arm9_set_nz(cpu, imm);
        break;
    case 1: sub_flags(cpu, cpu->r[rd], imm); break;
    case 2: cpu->r[rd] = add_flags(cpu, cpu->r[rd], imm); break;
    default: cpu->r[rd] = sub_flags(cpu, cpu->r[rd], imm); break;
    }
    return 0;
}

// The register ALU operations. W: bits 9-6 (operation).
template <u32 W>
int alu(Arm9Cpu *cpu, u32 i, u32) {
    const u32 rd = i & 7;
    const u32 a = cpu->r[rd], b = cpu->r[(i >> 3) & 7];
    const u32 carry = arm9_carry(cpu);
    u32 r, c;
    switch ((W >> 6) & 15) {
    case 0x0: r = a & b; break;
    case 0x1: r = a ^ b; break;
    case 0x2:
        r = arm9_shift_reg(a, 0, b, carry, &c);
        arm9_set_nzc(cpu, r, c);
        cpu->r[rd] = r;
        return 0;
    case 0x3:
        r = arm9_shift_reg(a, 1, b, carry, &c);
        arm9_set_nzc(cpu, r, c);
        cpu->r[rd] = r;
        return 0;
    case 0x4:
        r = arm9_shift_reg(a, 2, b, carry, &c);
        arm9_set_nzc(cpu, r, c);
        cpu->r[rd] = r;
        return 0;
    case 0x5: cpu->r[rd] = add_flags(cpu, a, b, carry); return 0;  // ADC
    case 0x6: cpu->r[rd] = add_flags(cpu, a, ~b, carry); return 0; // SBC
    case 0x7:
        r = arm9_shift_reg(a, 3, b, carry, &c);
        arm9_set_nzc(cpu, r, c);
        cpu->r[rd] = r;
        return 0;
    case 0x8: arm9_set_nz(cpu, a & b); return 0;           // TST
    case 0x9: cpu->r[rd] = sub_flags(cpu, 0, b); return 0; // NEG
    case 0xA: sub_flags(cpu, a, b); return 0;              // CMP
    case 0xB: add_flags(cpu, a, b); return 0;              // CMN
    case 0xC: r = a | b; break;
    case 0xD: r = a * b; break; // MUL
    case 0xE: r = a & ~b; break;
    default: r = ~b; break; // MVN
    }
    arm9_set_nz(cpu, r);
    cpu->r[rd] = r;
    return 0;
}

// ADD, CMP, MOV with high registers, BX, BLX. W: bits 9-8 (operation).
template <u32 W>
int high_reg(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 rd = (i & 7) | ((i >> 4) & 8);
    const u32 rs = (i >> 3) & 15;
    const u32 value = cpu->r[rs]; // r15 reads as address + 4
    switch ((W >> 8) & 3) {
    case 0: {
        const u32 r = cpu->r[rd] + value;
        if (rd == 15) {
            cpu->r[15] = r & ~1u;
            return 1;
        }
        cpu->r[rd] = r;
        return 0;
    }
    case 1: sub_flags(cpu, cpu->r[rd], value); return 0;
    case 2:
        if (rd == 15) {
            cpu->r[15] = value & ~1u;
            return 1;
        }
        cpu->r[rd] = value;
        return 0;
    default:
        // BX / BLX: the target was read above, before r14 is written.
        if (i & 0x80)
            cpu->r[14] = (pc + 2) | 1;
        arm9_branch_exchange(cpu, value);
        return 1;
    }
}

// One load or store of SIZE bytes between r[rd] and an aligned address. A
// load writes rd only when no reset happened during the access.
template <bool LOAD, u32 SIZE>
inline int transfer(Arm9Cpu *cpu, u32 addr, u32 rd) {
    if constexpr (!LOAD) {
        if constexpr (SIZE == 4)
            wr32(cpu, addr, cpu->r[rd]);
        else if constexpr (SIZE == 2)
            wr16(cpu, addr, cpu->r[rd]);
        else
            wr8(cpu, addr, cpu->r[rd]);
        return 0;
    } else {
        const u32 epoch = cpu->reset_epoch;
        u32 v;
        if constexpr (SIZE == 4)
            v = rd32(cpu, addr);
        else if constexpr (SIZE == 2)
            v = rd16(cpu, addr);
        else
            v = rd8(cpu, addr);
        if (reset_hit(cpu, epoch))
            return 1;
        cpu->r[rd] = v;
        return 0;
    }
}

int pc_relative_load(Arm9Cpu *cpu, u32 i, u32) {
    return transfer<true, 4>(cpu, ((cpu->r[15] & ~2u) + (i & 0xFF) * 4) & ~3u, (i >> 8) & 7);
}

// Loads and stores with a register offset. W: bits 11-9 (operation).
template <u32 W>
int reg_offset(Arm9Cpu *cpu, u32 i, u32) {
    const u32 epoch = cpu->reset_epoch;
    const u32 rd = i & 7;
    const u32 addr = cpu->r[(i >> 3) & 7] + cpu->r[(i >> 6) & 7];
    u32 v;
    switch ((W >> 9) & 7) {
    case 0: wr32(cpu, addr & ~3u, cpu->r[rd]); return 0;
    case 1: wr16(cpu, addr & ~1u, cpu->r[rd]); return 0;
    case 2: wr8(cpu, addr, cpu->r[rd]); return 0;
    case 3: v = (u32)(s32)(s8)rd8(cpu, addr); break;
    case 4: v = rd32(cpu, addr & ~3u); break;
    case 5: v = rd16(cpu, addr & ~1u); break;
    case 6: v = rd8(cpu, addr); break;
    default: v = (u32)(s32)(s16)rd16(cpu, addr & ~1u); break;
    }
    if (reset_hit(cpu, epoch))
        return 1;
    cpu->r[rd] = v;
    return 0;
}

// Word and byte loads and stores with an immediate offset. W: bit 12
// (byte), bit 11 (load).
template <u32 W>
int imm_offset(Arm9Cpu *cpu, u32 i, u32) {
    const u32 rd = i & 7, base = cpu->r[(i >> 3) & 7], off = (i >> 6) & 31;
    constexpr bool load = (W >> 11) & 1;
    if constexpr ((W >> 12) & 1)
        return transfer<load, 1>(cpu, base + off, rd);
    else
        return transfer<load, 4>(cpu, (base + off * 4) & ~3u, rd);
}

// Halfword loads and stores with an immediate offset. W: bit 11 (load).
template <u32 W>
int halfword_imm(Arm9Cpu *cpu, u32 i, u32) {
    const u32 addr = (cpu->r[(i >> 3) & 7] + ((i >> 6) & 31) * 2) & ~1u;
    return transfer<((W >> 11) & 1) != 0, 2>(cpu, addr, i & 7);
}

// SP-relative loads and stores. W: bit 11 (load).
template <u32 W>
int sp_relative(Arm9Cpu *cpu, u32 i, u32) {
    const u32 addr = (cpu->r[13] + (i & 0xFF) * 4) & ~3u;
    return transfer<((W >> 11) & 1) != 0, 4>(cpu, addr, (i >> 8) & 7);
}

// Address from PC or SP. W: bit 11 (SP).
template <u32 W>
int address(Arm9Cpu *cpu, u32 i, u32) {
    const u32 base = ((W >> 11) & 1) ? cpu->r[13] : (cpu->r[15] & ~2u);
    cpu->r[(i >> 8) & 7] = base + (i & 0xFF) * 4;
    return 0;
}

int sp_offset(Arm9Cpu *cpu, u32 i, u32) {
    const u32 off = (i & 0x7F) * 4;
    cpu->r[13] = (i & 0x80) ? cpu->r[13] - off : cpu->r[13] + off;
    return 0;
}

int push_pop(Arm9Cpu *cpu, u32 i, u32) {
    const u32 epoch = cpu->reset_epoch;
    const bool extra = (i >> 8) & 1;
    u32 sp = cpu->r[13];
    if (!(i & 0x800)) { // PUSH
        if (extra) {
            sp -= 4;
            wr32(cpu, sp & ~3u, cpu->r[14]);
            if (reset_hit(cpu, epoch))
                return 1;
        }
        for (u32 rest = i & 0xFF; rest;) { // highest register first
            const u32 r = 31 - (u32)__builtin_clz(rest);
            rest ^= 1u << r;
            sp -= 4;
            wr32(cpu, sp & ~3u, cpu->r[r]);
            if (reset_hit(cpu, epoch))
                return 1;
        }
        cpu->r[13] = sp;
        return 0;
    }
    for (u32 rest = i & 0xFF; rest; rest &= rest - 1) { // POP
        const u32 r = (u32)__builtin_ctz(rest);
        const u32 v = rd32(cpu, sp & ~3u);
        if (reset_hit(cpu, epoch))
            return 1;
        cpu->r[r] = v;
        sp += 4;
    }
    if (!extra) {
        cpu->r[13] = sp;
        return 0;
    }
    const u32 v = rd32(cpu, sp & ~3u);
    if (reset_hit(cpu, epoch))
        return 1;
    cpu->r[13] = sp + 4;
    arm9_branch_exchange(cpu, v);
    return 1;
}

int multiple(Arm9Cpu *cpu, u32 i, u32) {
    const u32 epoch = cpu->reset_epoch;
    const u32 rb = (i >> 8) & 7;
    u32 addr = cpu->r[rb];
    const bool load = (i >> 11) & 1;
    for (u32 rest = i & 0xFF; rest; rest &= rest - 1) {
        const u32 r = (u32)__builtin_ctz(rest);
        if (load) {
            const u32 v = rd32(cpu, addr & ~3u);
            if (reset_hit(cpu, epoch))
                return 1;
            cpu->r[r] = v;
        } else {
            wr32(cpu, addr & ~3u, cpu->r[r]);
            if (reset_hit(cpu, epoch))
                return 1;
        }
        addr += 4;
    }
    // As in ARM state, a base that was loaded keeps its loaded value.
    if (!(load && ((i >> rb) & 1)))
        cpu->r[rb] = addr;
    return 0;
}

// B<cond>. W: bits 11-8 (condition, 0-13).
template <u32 W>
int cond_branch(Arm9Cpu *cpu, u32 i, u32 pc) {
    if (!arm9_cond_passes(cpu->cpsr, (W >> 8) & 15))
        return 0;
    cpu->r[15] = pc + 4 + (u32)((s32)(s8)(i & 0xFF) * 2);
    return 1;
}

// A guest can loop through an undefined instruction as often as it likes.
LOG_CAP(g_thumb_undef_cap, "[ARM9] Thumb undef", 200);

int thumb_undefined(Arm9Cpu *cpu, u32 i, u32 pc) {
    log_err_capped(&g_thumb_undef_cap, "[ARM9] Thumb undef\xE2\x86\x92UND: 0x%04X PC=0x%08X\n", i, pc);
    arm9_undefined(cpu);
    return 1;
}

int thumb_swi(Arm9Cpu *cpu, u32, u32) {
    arm9_swi(cpu);
    return 1;
}

int branch(Arm9Cpu *cpu, u32 i, u32 pc) {
    cpu->r[15] = pc + 4 + (u32)(((s32)((i & 0x7FF) << 21)) >> 20);
    return 1;
}

int blx_suffix(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 target = (cpu->r[14] + (i & 0x7FF) * 2) & ~3u;
    cpu->r[14] = (pc + 2) | 1;
    arm9_set_thumb(cpu, false);
    cpu->r[15] = target;
    return 1;
}

int bl_prefix(Arm9Cpu *cpu, u32 i, u32 pc) {
    cpu->r[14] = pc + 4 + (u32)(((s32)((i & 0x7FF) << 21)) >> 9);
    return 0;
}

// BL suffix (r15 never holds an odd address).
int bl_suffix(Arm9Cpu *cpu, u32 i, u32 pc) {
    const u32 target = (cpu->r[14] + (i & 0x7FF) * 2) & ~1u;
    cpu->r[14] = (pc + 2) | 1;
    cpu->r[15] = target;
    return 1;
}

template <u32 i>
constexpr Arm9Exec thumb_exec() {
    switch (i >> 13) {
    case 0:
        if (((i >> 11) & 3) != 3)
            return &shift_imm<i & 0x1FC0>;
        return &add_sub<i & 0x0600>;
    case 1: return &imm_op<i & 0x1800>;
    case 2:
        if ((i >> 10) == 0x10)
            return &alu<i & 0x03C0>;
        if ((i >> 10) == 0x11)
            return &high_reg<i & 0x0300>;
        if ((i >> 11) == 0x09)
            return &pc_relative_load;
        return &reg_offset<i & 0x0E00>;
    case 3: return &imm_offset<i & 0x1800>;
    case 4:
        if (!(i & 0x1000))
            return &halfword_imm<i & 0x0800>;
        return &sp_relative<i & 0x0800>;
    case 5:
        if (!(i & 0x1000))
            return &address<i & 0x0800>;
        if ((i >> 8) == 0xB0)
            return &sp_offset;
        return &push_pop;
    case 6:
        if (!(i & 0x1000))
            return &multiple;
        if (((i >> 8) & 15) == 15)
            return &thumb_swi;
        if (((i >> 8) & 15) == 14)
            return &thumb_undefined;
        return &cond_branch<i & 0x0F00>;
    default:
        switch ((i >> 11) & 3) {
        case 0: return &branch;
        case 1: return &blx_suffix;
        case 2: return &bl_prefix;
        default: return &bl_suffix;
        }
    }
}

// The table entry of an index: its handler, completed with the cost.
template <u32 IDX>
constexpr Arm9Handler thumb_entry() {
    constexpr u32 i = IDX << 6;
    constexpr u32 cost = ((i >> 12) == 0xB || (i >> 12) == 0xC) ? 0 : arm9_thumb_cost(i);
    return &arm9_complete<thumb_exec<i>(), 2, cost>;
}

template <size_t... I>
constexpr std::array<Arm9Handler, 1024> thumb_table(std::index_sequence<I...>) {
    return {{thumb_entry<(u32)I>()...}};
}

} // namespace

constexpr std::array<Arm9Handler, 1024> arm9_thumb_handlers = thumb_table(std::make_index_sequence<1024>());

u32 arm9_thumb_cycles(u16 i) { return arm9_thumb_cost(i); }
