// ARM state instructions, generated and compared against unicorn's ARM926.
#include <cstring>
#include <gtest/gtest.h>
#include "cpu/arm9.h"
#include "tests/cpu/diff_support.h"

namespace {

// A condition: mostly AL, otherwise any of the fifteen real ones.
u32 cond(DiffRng *g) { return diff_below(g, 3) ? 0xEu : diff_below(g, 15); }

u32 reg(DiffRng *g) { return diff_below(g, 16); }
u32 reg_not_pc(DiffRng *g) { return diff_below(g, 15); }

// A shift amount held in a register: the edge amounts or random low bytes
// with garbage above bit 7.
u32 shift_amount(DiffRng *g) {
    static const u32 amounts[] = {0, 1, 2, 31, 32, 33, 255, 0x100, 0x120, 0xFFFFFF1F, 64, 16};
    return diff_below(g, 4) ? amounts[diff_below(g, 12)] : diff_rand(g);
}

// A saved status of the current (Supervisor) mode, mostly returning to the
// same mode, in either state.
u32 saved_status(DiffRng *g) {
    static const u32 modes[] = {ARM9_MODE_USR, ARM9_MODE_FIQ, ARM9_MODE_IRQ, ARM9_MODE_ABT, ARM9_MODE_SYS};
    u32 mode = diff_below(g, 8) ? ARM9_MODE_SVC : modes[diff_below(g, 5)];
    return diff_flags(g) | diff_below(g, 8) << 5 | mode;
}

void base_state(DiffRng *g, DiffInput *in) {
    diff_input_init(in, false);
    for (int i = 0; i < 15; i++)
        in->r[i] = diff_value(g);
    in->cpsr |= diff_flags(g);
    in->spsr = saved_status(g);
}

// As base_state, running in any mode (mostly Supervisor).
void any_mode_state(DiffRng *g, DiffInput *in) {
    static const u32 modes[] = {ARM9_MODE_USR, ARM9_MODE_FIQ, ARM9_MODE_IRQ, ARM9_MODE_SVC,
                                ARM9_MODE_ABT, ARM9_MODE_UND, ARM9_MODE_SYS};
    base_state(g, in);
    if (diff_below(g, 2))
        in->cpsr = (in->cpsr & ~0x1Fu) | modes[diff_below(g, 7)];
}

// An address in the data area, aligned to align.
u32 data_addr(DiffRng *g, u32 align) { return (0x1800 + diff_below(g, 0x1000)) & ~(align - 1); }

void gen_data_processing(DiffRng *g, DiffInput *in) {
    base_state(g, in);
    u32 op = diff_below(g, 16);
    u32 s = (op >= 8 && op <= 11) ? 1 : diff_below(g, 2);
    u32 rd = reg(g), rn = reg(g);
    // Mostly keep the should-be-zero register fields clear.
    if ((op == 13 || op == 15) && diff_below(g, 8))
        rn = 0;
    if (op >= 8 && op <= 11 && diff_below(g, 8))
        rd = 0;
    u32 w = cond(g) << 28 | op << 21 | s << 20 | rn << 16 | rd << 12;
    switch (diff_below(g, 3)) {
    case 0: { // rotated immediate
        u32 rot = diff_below(g, 3) ? diff_below(g, 16) : 0;
        w |= 1u << 25 | rot << 8 | diff_below(g, 256);
        break;
    }
    case 1: { // shift by immediate
        static const u32 amounts[] = {0, 1, 31, 16};
        u32 amt = diff_below(g, 2) ? amounts[diff_below(g, 4)] : diff_below(g, 32);
        w |= amt << 7 | diff_below(g, 4) << 5 | reg(g);
        break;
    }
    default: { // shift by register
        u32 rs = reg_not_pc(g), rm = reg_not_pc(g);
        w |= rs << 8 | diff_below(g, 4) << 5 | 1u << 4 | rm;
        in->r[rs] = shift_amount(g);
        break;
    }
    }
    diff_put_arm(in, w);
}

void gen_multiply(DiffRng *g, DiffInput *in) {
    base_state(g, in);
    u32 w = cond(g) << 28;
    u32 a = reg_not_pc(g), b = reg_not_pc(g), s = reg_not_pc(g), m = reg_not_pc(g);
    switch (diff_below(g, 6)) {
    case 0: // MUL, MLA
        if (diff_below(g, 8))
            b = 0;
        w |= diff_below(g, 2) << 21 | diff_below(g, 2) << 20 | a << 16 | b << 12 | s << 8 | 0x90 | m;
        break;
    case 1: // UMULL, UMLAL, SMULL, SMLAL
        w |= 1u << 23 | diff_below(g, 4) << 21 | diff_below(g, 2) << 20 | a << 16 | b << 12 | s << 8 | 0x90 | m;
        break;
    case 2:
    case 3: // SMLA<x><y>, SMLAW<y>, SMULW<y>, SMLAL<x><y>, SMUL<x><y>
        if (diff_below(g, 2))
            b = 0;
        w |= 0x01000080 | diff_below(g, 4) << 21 | a << 16 | b << 12 | s << 8 | diff_below(g, 4) << 5 | m;
        break;
    case 4: // QADD, QSUB, QDADD, QDSUB
        w |= 0x01000050 | diff_below(g, 4) << 21 | a << 16 | b << 12 | m;
        break;
    default: // CLZ
        w |= 0x016F0F10 | b << 12 | m;
        break;
    }
    diff_put_arm(in, w);
}

void gen_single_transfer(DiffRng *g, DiffInput *in) {
    base_state(g, in);
    u32 rn = diff_below(g, 8) ? reg_not_pc(g) : 15;
    u32 rd = reg(g), rm = reg_not_pc(g);
    u32 p = diff_below(g, 4) ? 1 : 0, u = diff_below(g, 2), b = diff_below(g, 2);
    u32 wbit = diff_below(g, 2), l = diff_below(g, 2);
    u32 w = cond(g) << 28 | 1u << 26 | p << 24 | u << 23 | b << 22 | wbit << 21 | l << 20 | rn << 16 | rd << 12;
    if (rn != 15)
        in->r[rn] = data_addr(g, diff_below(g, 3) ? 4 : 1);
    // Word accesses mostly aligned: the system and the reference differ on
    // unaligned ones (see the exclusions).
    u32 align_mask = (!b && diff_below(g, 4)) ? ~3u : ~0u;
    if (diff_below(g, 2)) {
        w |= (diff_below(g, 2) ? diff_below(g, 4096) : diff_below(g, 64)) & align_mask;
    } else {
        u32 amt = diff_below(g, 3), type = diff_below(g, 4);
        if (diff_below(g, 5) == 0)
            amt = diff_below(g, 32);
        w |= 1u << 25 | amt << 7 | type << 5 | rm;
        if (rm != rn)
            in->r[rm] = diff_below(g, 8) ? diff_below(g, 0x200) & align_mask : diff_value(g);
    }
    diff_put_arm(in, w);
}

void gen_halfword_transfer(DiffRng *g, DiffInput *in) {
    base_state(g, in);
    u32 rn = diff_below(g, 8) ? reg_not_pc(g) : 15;
    u32 rd = reg_not_pc(g), rm = reg_not_pc(g);
    u32 l = diff_below(g, 2), sh = 1 + diff_below(g, 3);
    if (!l && sh >= 2)
        rd &= ~1u; // LDRD, STRD: an even pair
    u32 p = diff_below(g, 4) ? 1 : 0, u = diff_below(g, 2), wbit = p ? diff_below(g, 2) : 0;
    u32 imm = diff_below(g, 2);
    u32 w = cond(g) << 28 | p << 24 | u << 23 | imm << 22 | wbit << 21 | l << 20 | rn << 16 | rd << 12 | 1u << 7 |
            sh << 5 | 1u << 4;
    u32 align = diff_below(g, 4) ? (!l && sh >= 2 ? 8 : 2) : 1;
    if (rn != 15)
        in->r[rn] = data_addr(g, align);
    if (imm) {
        u32 off = diff_below(g, 256);
        if (align == 8)
            off &= ~7u;
        w |= (off >> 4) << 8 | (off & 15);
    } else {
        w |= rm;
        if (rm != rn)
            in->r[rm] = diff_below(g, 5) ? diff_below(g, 0x100) & ~(align - 1) : diff_value(g);
    }
    diff_put_arm(in, w);
}

void gen_block_transfer(DiffRng *g, DiffInput *in) {
    any_mode_state(g, in);
    u32 rn = reg_not_pc(g);
    u32 list = diff_below(g, 3) ? diff_rand(g) & 0xFFFF : 1u << diff_below(g, 16);
    if (diff_below(g, 3) == 0)
        list &= 0x7FFF;
    u32 w = cond(g) << 28 | 4u << 25 | diff_below(g, 4) << 23 | diff_below(g, 2) << 21 | diff_below(g, 2) << 20 |
            rn << 16 | list;
    in->r[rn] = (0x1C00 + diff_below(g, 0x1000)) & ~3u;
    diff_put_arm(in, w);
}

void gen_swap(DiffRng *g, DiffInput *in) {
    base_state(g, in);
    u32 rn = reg_not_pc(g), rd = reg_not_pc(g), rm = reg_not_pc(g);
    u32 b = diff_below(g, 2);
    in->r[rn] = data_addr(g, b ? 1 : 4);
    diff_put_arm(in, cond(g) << 28 | 0x01000090 | b << 22 | rn << 16 | rd << 12 | rm);
}

void gen_branch(DiffRng *g, DiffInput *in) {
    base_state(g, in);
    u32 c = cond(g);
    switch (diff_below(g, 4)) {
    case 0: { // B, BL: mostly near targets
        u32 off = diff_below(g, 2) ? (u32)((s32)diff_below(g, 0x400) - 0x40) & 0xFFFFFF : diff_rand(g) & 0xFFFFFF;
        diff_put_arm(in, c << 28 | 5u << 25 | diff_below(g, 2) << 24 | off);
        break;
    }
    case 1: { // BLX immediate
        u32 off = (u32)((s32)diff_below(g, 0x400) - 0x40) & 0xFFFFFF;
        diff_put_arm(in, 0xFu << 28 | 5u << 25 | diff_below(g, 2) << 24 | off);
        break;
    }
    default: { // BX, BLX register
        u32 rm = reg(g);
        if (rm != 15)
            in->r[rm] = diff_below(g, 2) ? 0x1000 + diff_below(g, 0x1000) : diff_value(g);
        diff_put_arm(in, c << 28 | 0x012FFF10 | diff_below(g, 2) << 5 | rm);
        break;
    }
    }
}

void gen_status(DiffRng *g, DiffInput *in) {
    any_mode_state(g, in);
    u32 c = cond(g), r = diff_below(g, 2) << 22;
    // Field masks: f, c or both (s and x name reserved bits).
    static const u32 fields[] = {8, 1, 9};
    u32 mask = fields[diff_below(g, 3)] << 16;
    static const u32 modes[] = {ARM9_MODE_USR, ARM9_MODE_FIQ, ARM9_MODE_IRQ, ARM9_MODE_SVC,
                                ARM9_MODE_ABT, ARM9_MODE_UND, ARM9_MODE_SYS};
    u32 mode = modes[diff_below(g, 7)];
    u32 rm = reg_not_pc(g);
    if (diff_below(g, 2)) {
        // A value naming a real mode, keeping the state, with random flags and masks.
        in->r[rm] = (diff_rand(g) & ~0x3Fu) | mode;
        if (r && diff_below(g, 2))
            in->r[rm] = diff_rand(g);
    }
    switch (diff_below(g, 3)) {
    case 0: // MRS Rd, CPSR or SPSR
        diff_put_arm(in, c << 28 | 0x010F0000 | r | reg_not_pc(g) << 12);
        break;
    case 1: // MSR CPSR or SPSR, Rm
        diff_put_arm(in, c << 28 | 0x0120F000 | r | mask | rm);
        break;
    default: { // MSR CPSR or SPSR, #imm: for the control field an immediate that keeps the mode
        u32 rot = diff_below(g, 16), imm = diff_below(g, 256);
        if (mask & 0x10000 && !r && diff_below(g, 4)) {
            rot = 0;
            imm = (diff_below(g, 4) << 6) | mode;
        }
        diff_put_arm(in, c << 28 | 0x0320F000 | r | mask | rot << 8 | imm);
        break;
    }
    }
}

// Exception returns in Supervisor mode: data processing with S into r15 and
// LDM^ with r15, restoring the SPSR.
void gen_exception_return(DiffRng *g, DiffInput *in) {
    any_mode_state(g, in);
    u32 c = cond(g);
    switch (diff_below(g, 4)) {
    case 0: // MOVS PC, LR or SUBS PC, LR, #4
        in->r[14] = 0x1000 + diff_below(g, 0x1000);
        diff_put_arm(in, diff_below(g, 2) ? (c << 28 | 0x01B0F00E) : (c << 28 | 0x025EF004));
        break;
    case 1: { // SUBS or MOVS into r15 with any operand form
        DiffInput one;
        u32 w, op;
        do {
            gen_data_processing(g, &one);
            memcpy(&w, one.code, 4);
            op = (w >> 21) & 15;
        } while (op != 2 && op != 13);
        w = (w & ~0xF000u) | 0xF000 | 1u << 20;
        memcpy(in->r, one.r, sizeof(in->r));
        diff_put_arm(in, w);
        break;
    }
    default: { // LDM Rn(!), {..., PC}^
        u32 rn = reg_not_pc(g);
        u32 list = (diff_rand(g) & 0x7FFF) | 0x8000;
        in->r[rn] = (0x1C00 + diff_below(g, 0x1000)) & ~3u;
        diff_put_arm(in, c << 28 | 0x08500000 | diff_below(g, 4) << 23 | diff_below(g, 2) << 21 | rn << 16 | list);
        break;
    }
    }
}

// LDM/STM with the S bit and no r15 loaded: User-bank transfers.
void gen_user_bank(DiffRng *g, DiffInput *in) {
    any_mode_state(g, in);
    u32 rn = reg_not_pc(g), l = diff_below(g, 2);
    u32 list = diff_rand(g) & (l ? 0x1FFF : 0xFFFF);
    if (!list)
        list = 1;
    in->r[rn] = (0x1C00 + diff_below(g, 0x1000)) & ~3u;
    diff_put_arm(in, cond(g) << 28 | 0x08400000 | diff_below(g, 4) << 23 | l << 20 | rn << 16 | list);
}

// Streams of four data-processing and multiply instructions that pass flags
// and results along; no r15 operands, so every rule is state-independent.
void gen_stream(DiffRng *g, DiffInput *in) {
    base_state(g, in);
    for (int k = 0; k < 4; k++) {
        u32 w;
        do {
            DiffInput one;
            if (diff_below(g, 4))
                gen_data_processing(g, &one);
            else
                gen_multiply(g, &one);
            memcpy(&w, one.code, 4);
        } while (((w >> 12) & 15) == 15 || ((w >> 16) & 15) == 15 || (w & 15) == 15);
        // Shift-by-register operands take their amounts from whatever is in
        // the register at that point.
        diff_put_arm(in, w);
    }
    in->steps = 4;
}

} // namespace

TEST(DiffArm, DataProcessing) { diff_sweep("ARM data processing", diff_count(160000), 1, gen_data_processing); }
TEST(DiffArm, Multiplies) { diff_sweep("ARM multiplies, DSP, saturation, CLZ", diff_count(80000), 2, gen_multiply); }
TEST(DiffArm, SingleTransfers) { diff_sweep("ARM LDR/STR/LDRB/STRB", diff_count(80000), 3, gen_single_transfer); }
TEST(DiffArm, HalfwordTransfers) {
    diff_sweep("ARM halfword, signed, doubleword", diff_count(80000), 4, gen_halfword_transfer);
}
TEST(DiffArm, BlockTransfers) { diff_sweep("ARM LDM/STM", diff_count(60000), 5, gen_block_transfer); }
TEST(DiffArm, Swaps) { diff_sweep("ARM SWP/SWPB", diff_count(16000), 6, gen_swap); }
TEST(DiffArm, Branches) { diff_sweep("ARM B/BL/BLX/BX", diff_count(24000), 7, gen_branch); }
TEST(DiffArm, StatusTransfers) { diff_sweep("ARM MRS/MSR", diff_count(16000), 8, gen_status); }
TEST(DiffArm, ExceptionReturns) { diff_sweep("ARM exception returns", diff_count(16000), 10, gen_exception_return); }
TEST(DiffArm, UserBankTransfers) { diff_sweep("ARM LDM/STM User bank", diff_count(8000), 11, gen_user_bank); }
TEST(DiffArm, Streams) { diff_sweep("ARM four-instruction streams", diff_count(32000), 9, gen_stream); }
