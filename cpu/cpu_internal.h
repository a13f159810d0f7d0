// Helpers shared by the ARM and Thumb interpreters: condition table, barrel
// shifter, flag arithmetic, banked-register access, the reset-epoch guard,
// cycle costs and the dispatch tables.
#pragma once
#include <array>
#include <cstring>
#include "cpu/arm9.h"

// Per condition code, bit k is set when the condition passes for NZCV = k
// (N in bit 3 of k, Z bit 2, C bit 1, V bit 0). Code 15 never passes.
static constexpr u16 arm9_cond_table[16] = {
    0xF0F0, 0x0F0F, 0xCCCC, 0x3333, 0xFF00, 0x00FF, 0xAAAA, 0x5555,
    0x0C0C, 0xF3F3, 0xAA55, 0x55AA, 0x0A05, 0xF5FA, 0xFFFF, 0x0000,
};

static inline bool arm9_cond_passes(u32 cpsr, u32 cond) { return (arm9_cond_table[cond & 15] >> (cpsr >> 28)) & 1; }

static constexpr u32 ARM9_FLAG_N = 1u << 31;
static constexpr u32 ARM9_FLAG_Z = 1u << 30;
static constexpr u32 ARM9_FLAG_C = 1u << 29;
static constexpr u32 ARM9_FLAG_V = 1u << 28;

static inline u32 arm9_carry(const Arm9Cpu *cpu) { return (cpu->cpsr >> 29) & 1; }

// Rotate right; the masked left shift keeps n = 0 defined and compiles to
// a single rotate instruction.
static inline u32 arm9_ror(u32 v, u32 n) {
    n &= 31;
    return (v >> n) | (v << ((32 - n) & 31));
}

static inline u32 arm9_asr(u32 v, u32 n) { // n in 0..31
    return (u32)((s32)v >> n);
}

// Shift by an immediate amount (bits 11-7 of an ARM operand, or a Thumb
// shift): LSR/ASR #0 mean #32, ROR #0 means RRX.
static inline u32 arm9_shift_imm(u32 v, u32 type, u32 amount, u32 cin, u32 *cout) {
    switch (type & 3) {
    case 0:
        if (amount == 0) {
            *cout = cin;
            return v;
        }
        *cout = (v >> (32 - amount)) & 1;
        return v << amount;
    case 1:
        if (amount == 0) {
            *cout = v >> 31;
            return 0;
        }
        *cout = (v >> (amount - 1)) & 1;
        return v >> amount;
    case 2:
        if (amount == 0) {
            *cout = v >> 31;
            return arm9_asr(v, 31);
        }
        *cout = (v >> (amount - 1)) & 1;
        return arm9_asr(v, amount);
    default:
        if (amount == 0) {
            *cout = v & 1;
            return (cin << 31) | (v >> 1);
        }
        *cout = (v >> (amount - 1)) & 1;
        return arm9_ror(v, amount);
    }
}

// Shift by a register: the amount is the low byte of the register, and an
// amount of 0 passes the value and the carry unchanged.
static inline u32 arm9_shift_reg(u32 v, u32 type, u32 amount, u32 cin, u32 *cout) {
    amount &= 0xFF;
    if (amount == 0) {
        *cout = cin;
        return v;
    }
    switch (type & 3) {
    case 0:
        if (amount < 32) {
            *cout = (v >> (32 - amount)) & 1;
            return v << amount;
        }
        *cout = amount == 32 ? (v & 1) : 0;
        return 0;
    case 1:
        if (amount < 32) {
            *cout = (v >> (amount - 1)) & 1;
            return v >> amount;
        }
        *cout = amount == 32 ? (v >> 31) : 0;
        return 0;
    case 2:
        if (amount < 32) {
            *cout = (v >> (amount - 1)) & 1;
            return arm9_asr(v, amount);
        }
        *cout = v >> 31;
        return arm9_asr(v, 31);
    default:
        if ((amount & 31) == 0) {
            *cout = v >> 31;
            return v;
        }
        *cout = (v >> ((amount & 31) - 1)) & 1;
        return arm9_ror(v, amount);
    }
}

// a + b + carry_in with the architecture's carry and overflow; subtraction
// is a + ~b + (1 or C).
static inline u32 arm9_add_with_carry(u32 a, u32 b, u32 cin, u32 *cout, u32 *vout) {
    u64 sum = (u64)a + b + cin;
    u32 r = (u32)sum;
    *cout = (u32)(sum >> 32);
    *vout = ((~(a ^ b)) & (a ^ r)) >> 31;
    return r;
}

// The common cases without a carry in: a + b, and a - b (a + ~b + 1, whose
// carry is "no borrow"). The overflow builtins map onto the host's carry
// and overflow flags.
static inline u32 arm9_add(u32 a, u32 b, u32 *cout, u32 *vout) {
    u32 r;
    s32 sr;
    *cout = __builtin_add_overflow(a, b, &r);
    *vout = __builtin_add_overflow((s32)a, (s32)b, &sr);
    return r;
}

static inline u32 arm9_sub(u32 a, u32 b, u32 *cout, u32 *vout) {
    u32 r;
    s32 sr;
    *cout = !__builtin_sub_overflow(a, b, &r);
    *vout = __builtin_sub_overflow((s32)a, (s32)b, &sr);
    return r;
}

// Flag updates. The CPSR is read and written by nearly every Thumb
// instruction, so its read-modify-write is the interpreter's longest chain
// from one instruction to the next: the new flags are computed in full
// before the old CPSR is merged in (the empty asm keeps the compiler from
// folding the old value into the middle of the computation), leaving one AND
// and one OR on that chain.
static inline u32 arm9_merge_value(u32 cpsr, u32 keep_mask, u32 flags) {
    __asm__("" : "+r"(flags));
    return (cpsr & keep_mask) | flags;
}

// The ALU of ARM data processing: opcode (bits 24-21) on the first operand
// a and the shifter's result op2 (with its carry shc), and in *cpsr_out the
// CPSR the flag update would give from cpsr (whether or not the instruction
// updates flags). Inlined with a constant opcode into each of the
// interpreter's handlers; the JIT's bridge runs it too (jit/alu.cpp).
static inline __attribute__((always_inline)) u32 arm9_data_alu(u32 opcode, u32 a, u32 op2, u32 shc, u32 cpsr,
                                                               u32 *cpsr_out) {
    const u32 carry = (cpsr >> 29) & 1;
    u32 r, c = shc, v = (cpsr >> 28) & 1;
    switch (opcode) {
    case 0x0:
    case 0x8: r = a & op2; break; // AND, TST
    case 0x1:
    case 0x9: r = a ^ op2; break; // EOR, TEQ
    case 0x2:
    case 0xA: r = arm9_sub(a, op2, &c, &v); break; // SUB, CMP
    case 0x3: r = arm9_sub(op2, a, &c, &v); break; // RSB
    case 0x4:
    case 0xB: r = arm9_add(a, op2, &c, &v); break;                    // ADD, CMN
    case 0x5: r = arm9_add_with_carry(a, op2, carry, &c, &v); break;  // ADC
    case 0x6: r = arm9_add_with_carry(a, ~op2, carry, &c, &v); break; // SBC
    case 0x7: r = arm9_add_with_carry(op2, ~a, carry, &c, &v); break; // RSC
    case 0xC: r = a | op2; break;                                     // ORR
    case 0xD: r = op2; break;                                         // MOV
    case 0xE: r = a & ~op2; break;                                    // BIC
    default: r = ~op2; break;                                         // MVN
    }
    const bool logical = !(opcode >= 0x2 && opcode <= 0x7) && opcode != 0xA && opcode != 0xB;
    const u32 nz = (r & ARM9_FLAG_N) | (r == 0 ? ARM9_FLAG_Z : 0);
    *cpsr_out = logical ? arm9_merge_value(cpsr, 0x1FFFFFFF, nz | (c << 29))
                        : arm9_merge_value(cpsr, 0x0FFFFFFF, nz | (c << 29) | (v << 28));
    return r;
}

static inline void arm9_merge_flags(Arm9Cpu *cpu, u32 keep_mask, u32 flags) {
    cpu->cpsr = arm9_merge_value(cpu->cpsr, keep_mask, flags);
}

static inline void arm9_set_nz(Arm9Cpu *cpu, u32 r) {
    arm9_merge_flags(cpu, 0x3FFFFFFF, (r & ARM9_FLAG_N) | (r == 0 ? ARM9_FLAG_Z : 0));
}

static inline void arm9_set_nzc(Arm9Cpu *cpu, u32 r, u32 c) {
    arm9_merge_flags(cpu, 0x1FFFFFFF, (r & ARM9_FLAG_N) | (r == 0 ? ARM9_FLAG_Z : 0) | (c << 29));
}

static inline void arm9_set_nzcv(Arm9Cpu *cpu, u32 r, u32 c, u32 v) {
    arm9_merge_flags(cpu, 0x0FFFFFFF, (r & ARM9_FLAG_N) | (r == 0 ? ARM9_FLAG_Z : 0) | (c << 29) | (v << 28));
}

// Changes only the T bit, keeping the Thumb mirror equal to it.
static inline void arm9_set_thumb(Arm9Cpu *cpu, bool thumb) {
    cpu->cpsr = thumb ? (cpu->cpsr | ARM9_CPSR_T) : (cpu->cpsr & ~ARM9_CPSR_T);
    cpu->thumb_mirror = thumb ? 1 : 0;
}

// Loaded values written to r15 interwork: bit 0 selects Thumb state.
static inline void arm9_branch_exchange(Arm9Cpu *cpu, u32 target) {
    if (target & 1) {
        arm9_set_thumb(cpu, true);
        cpu->r[15] = target & ~1u;
    } else {
        arm9_set_thumb(cpu, false);
        cpu->r[15] = target & ~3u;
    }
}

static inline bool arm9_mode_has_bank(u32 mode) {
    switch (mode) {
    case ARM9_MODE_FIQ:
    case ARM9_MODE_IRQ:
    case ARM9_MODE_SVC:
    case ARM9_MODE_ABT:
    case ARM9_MODE_UND: return true;
    default: return false;
    }
}

// Where the User-mode copy of register idx lives while the current mode runs
// (LDM/STM with the S bit).
static inline u32 *arm9_user_reg(Arm9Cpu *cpu, u32 idx) {
    u32 mode = cpu->cpsr & 0x1F;
    if (idx >= 8 && idx <= 12 && mode == ARM9_MODE_FIQ)
        return &cpu->r8_r12_usr[idx - 8];
    if (idx == 13 && arm9_mode_has_bank(mode))
        return &cpu->r13_usr;
    if (idx == 14 && arm9_mode_has_bank(mode))
        return &cpu->r14_usr;
    return &cpu->r[idx];
}

// Bus accesses of the interpreter, and the check that no reset happened
// during the instruction since `epoch` was taken.
static inline bool reset_hit(const Arm9Cpu *cpu, u32 epoch) { return cpu->reset_epoch != epoch; }
static inline u32 rd32(Arm9Cpu *cpu, u32 a) { return cpu->bus.read32(cpu->bus.user, a); }
static inline u32 rd16(Arm9Cpu *cpu, u32 a) { return cpu->bus.read16(cpu->bus.user, a) & 0xFFFF; }
static inline u32 rd8(Arm9Cpu *cpu, u32 a) { return cpu->bus.read8(cpu->bus.user, a) & 0xFF; }
static inline void wr32(Arm9Cpu *cpu, u32 a, u32 v) { cpu->bus.write32(cpu->bus.user, a, v); }
static inline void wr16(Arm9Cpu *cpu, u32 a, u32 v) { cpu->bus.write16(cpu->bus.user, a, v & 0xFFFF); }
static inline void wr8(Arm9Cpu *cpu, u32 a, u32 v) { cpu->bus.write8(cpu->bus.user, a, v & 0xFF); }

static inline u32 arm9_load32le(const u8 *p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

static inline u16 arm9_load16le(const u8 *p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

// Number of set bits of every byte value, and in the low 16 bits of v
// (register lists): two table lookups. The compiler builtin becomes a
// library call on hosts built without the population-count instruction.
static constexpr std::array<u8, 256> arm9_bit_counts = [] {
    std::array<u8, 256> t{};
    for (u32 b = 0; b < 256; b++)
        t[b] = (u8)((b & 1) + ((b >> 1) & 1) + ((b >> 2) & 1) + ((b >> 3) & 1) + ((b >> 4) & 1) + ((b >> 5) & 1) +
                    ((b >> 6) & 1) + (b >> 7));
    return t;
}();

static constexpr u32 arm9_popcount16(u32 v) { return arm9_bit_counts[v & 0xFF] + arm9_bit_counts[(v >> 8) & 0xFF]; }

// Cycle cost of an ARM word (the condition field does not matter).
static constexpr u32 arm9_arm_cost(u32 w) {
    switch ((w >> 25) & 7) {
    case 4: return arm9_popcount16(w) + 1; // LDM, STM
    case 5: return 3;                      // B, BL, BLX
    case 6:
    case 7: return 1; // coprocessor, SWI
    case 2:
    case 3: return 2; // LDR/STR, media space
    default: break;
    }
    if ((w & 0x0FC000F0) == 0x00000090)
        return 3; // MUL, MLA
    if ((w & 0x0F8000F0) == 0x00800090)
        return 4; // long multiplies
    if ((w & 0x0E000090) == 0x00000090)
        return (w & 0x60) ? 2 : 1; // halfword transfers / SWP
    return 1;
}

// Cycle cost of a Thumb instruction.
static constexpr u32 arm9_thumb_cost(u32 i) {
    if ((i >> 12) == 0xF)
        return 3; // BL/BLX halves
    if ((i >> 11) == 0x1C)
        return 3; // B
    if ((i >> 12) == 0xD)
        return 1; // B<cond>, SWI
    if ((i >> 13) == 0x3)
        return 2; // LDR/STR(B) immediate
    if ((i >> 12) == 0x8)
        return 2; // LDRH/STRH immediate
    if ((i >> 9) == 0x16)
        return 2; // CMP R4/R5, #imm
    if ((i >> 12) == 0xB)
        return arm9_popcount16(i & 0x1FF) + 1; // PUSH, POP, SP offset
    if ((i >> 12) == 0xC)
        return arm9_popcount16(i & 0xFF) + 1; // STMIA, LDMIA
    return 1;
}

// The cost of a register-list instruction (the entries built with COST 0):
// ARM LDM/STM, Thumb PUSH/POP (with the LR/PC bit 8) and the other Thumb
// forms of the 0xB group, Thumb LDMIA/STMIA. The same values as
// arm9_arm_cost and arm9_thumb_cost, without their decode.
template <u32 SIZE>
static inline u32 arm9_list_cost(u32 insn) {
    if constexpr (SIZE == 4)
        return arm9_popcount16(insn) + 1;
    // Bit 8 counts in the 0xB group (bit 14 clear), not in LDMIA/STMIA.
    else
        return arm9_bit_counts[insn & 0xFF] + ((insn & ~(insn >> 6)) >> 8 & 1) + 1;
}

// Instruction dispatch. An ARM word is decoded by its bits 27-20 and 7-4
// (arm9_arm_index) and a Thumb halfword by its bits 15-6 (arm9_thumb_index)
// into a handler; both tables are built at compile time. arm9_step fetches,
// sets r[15] to the instruction's address + 8 (ARM) or + 4 (Thumb), checks
// an ARM condition and hands over to the table entry, which executes the
// instruction and completes the step: it returns the cycles charged, or 0
// when a reset interrupted the instruction.
typedef u32 (*Arm9Handler)(Arm9Cpu *cpu, u32 insn, u32 pc);

// An instruction's execution proper: returns 1 when it wrote r15 (the next
// instruction is at r[15]) or when a reset interrupted it, 0 when execution
// continues with the following instruction.
typedef int (*Arm9Exec)(Arm9Cpu *cpu, u32 insn, u32 pc);

// The ARM index gathers bits 27-20 and 7-4 with one multiply: the product
// of (w & 0x0FF000F0) and 0x1001 holds bits 7-4 at 19-16 and bits 27-20 at
// 27-20, and no two partial products overlap.
static inline u32 arm9_arm_index(u32 w) { return ((w & 0x0FF000F0) * 0x1001u) >> 16; }
static inline u32 arm9_thumb_index(u32 i) { return (i >> 6) & 0x3FF; }

// A table entry: runs EXEC for an instruction of SIZE bytes, then completes
// the step. A reset from inside the instruction (the guest's soft reset)
// leaves the CPU exactly in its reset state: no advance, no cycles charged.
// COST is the instruction's cycle cost, or 0 for the register-list
// instructions, whose cost counts the listed registers.
template <Arm9Exec EXEC, u32 SIZE, u32 COST>
u32 arm9_complete(Arm9Cpu *cpu, u32 insn, u32 pc) {
    const u32 epoch = cpu->reset_epoch;
    const int wrote_pc = EXEC(cpu, insn, pc);
    if (__builtin_expect(cpu->reset_epoch != epoch, 0))
        return 0;
    if (!wrote_pc)
        cpu->r[15] = pc + SIZE;
    u32 cost = COST;
    if constexpr (COST == 0)
        cost = arm9_list_cost<SIZE>(insn);
    cpu->cycles += cost;
    return cost;
}

// arm9_arm_handlers serves the words with the "always" condition,
// arm9_arm_cond_handlers all others (the entries test the condition).
extern const std::array<Arm9Handler, 4096> arm9_arm_handlers;
extern const std::array<Arm9Handler, 4096> arm9_arm_cond_handlers;
extern const std::array<Arm9Handler, 1024> arm9_thumb_handlers;

// An ARM instruction whose condition fails, or one of the unconditional
// space (condition field 15), where only BLX with an immediate offset
// executes.
// COST is the word's cycle cost (arm9_arm_cost).
u32 arm9_arm_skipped(Arm9Cpu *cpu, u32 insn, u32 pc, u32 cost);
