// The differential harness: runs a case on the interpreter and on unicorn's
// ARM926 and compares the results. It also holds the one table of exclusions
// (where the two engines legitimately differ) and the list of known faults.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include "cpu/arm9.h"
#include "tests/cpu/diff_support.h"

#if KESTRUM_HAVE_UNICORN
#include <unicorn/unicorn.h>
#endif

// ---------------------------------------------------------------------------
// Instruction classification shared by the exclusion rules.

namespace {

// Classification state for one instruction. exclusion_index keeps in fixed and rewrites insn for
// each instruction of the stream, so every rule reads the initial registers and memory, whichever
// instruction it is checking.
struct Ctx {
    const DiffInput *in;
    u32 insn; // first instruction of the stream (ARM word or Thumb halfword)
    bool thumb;
};

// Extracts bits hi..lo inclusive. The mask (2 << (hi - lo)) - 1 also covers a full 32-bit field:
// 2u << 31 wraps to 0, and minus one gives all ones. Example: bits(0xE3A00001, 31, 28) = 0xE.
u32 bits(u32 v, int hi, int lo) { return (v >> lo) & ((2u << (hi - lo)) - 1); }
u32 bit(u32 v, int n) { return (v >> n) & 1; }

// Register value as the first instruction sees it. r15 reads as the code address plus 8 in ARM
// state or plus 4 in Thumb state. The other registers come from the input, so this is exact only
// for the first instruction of a stream.
u32 reg_read(const Ctx &c, u32 n) {
    if (n == 15)
        return DIFF_CODE_ADDR + (c.thumb ? 4 : 8);
    return c.in->r[n];
}

// The initial memory image every case starts from: a fixed pseudo-random pattern.
const u8 *initial_memory() {
    // Built once and shared by every case. load_image copies it for both engines, and mem_word
    // reads it when rules look at loaded values.
    static u8 mem[DIFF_MEM_SIZE];
    static bool done = false;
    if (!done) {
        // Fixed seed, so the image is identical across runs and across the two engines.
        DiffRng g{0x9E3779B97F4A7C15ull};
        for (u32 i = 0; i < DIFF_MEM_SIZE; i += 4) {
            u32 v = diff_rand(&g);
            memcpy(mem + i, &v, 4);
        }
        done = true;
    }
    return mem;
}

// Aligned word from the initial image, not from memory after a run, so only rules about the
// stream's first access can rely on it. The address is rounded down first: 0x1803 reads the word
// at 0x1800.
u32 mem_word(u32 addr) {
    addr &= ~3u;
    // Words that would run past the end, including sums that wrapped below zero, read as 0 rather
    // than indexing outside the image.
    if (addr > DIFF_MEM_SIZE - 4)
        return 0;
    u32 v;
    memcpy(&v, initial_memory() + addr, 4);
    return v;
}

// ARM classes, in the decode order of the interpreter.
bool arm_cond15(u32 i) { return bits(i, 31, 28) == 15; }
// MUL and MLA: bits 27-22 clear and bits 7-4 = 1001. Bit 21 (accumulate) and bit 20 (S) are free.
bool arm_is_mul(u32 i) { return (i & 0x0FC000F0) == 0x00000090; }
// UMULL, UMLAL, SMULL, SMLAL: bits 27-23 = 00001 with bits 7-4 = 1001. Bits 22-20 are free.
bool arm_is_mull(u32 i) { return (i & 0x0F8000F0) == 0x00800090; }
// SWP and SWPB. Bit 22 (byte) is the only free bit besides the registers, and bits 11-8 must be
// zero.
bool arm_is_swp(u32 i) { return (i & 0x0FB00FF0) == 0x01000090; }
// Halfword, signed and doubleword transfers: bits 7 and 4 set with bits 6-5 non-zero. Bits 6-5 =
// 00 belong to the multiply and swap rows instead.
bool arm_is_half(u32 i) { return bits(i, 27, 25) == 0 && (i & 0x0E000090) == 0x00000090 && bits(i, 6, 5) != 0; }
bool arm_is_clz(u32 i) { return (i & 0x0FFF0FF0) == 0x016F0F10; }
// Signed DSP multiplies: bits 27-23 = 00010, bit 20 clear, bit 7 set and bit 4 clear. Bits 22-21
// choose the form and bits 6-5 the halves.
bool arm_is_dspmul(u32 i) { return (i & 0x0F900090) == 0x01000080; }
// Saturating add and subtract: the op is in bits 22-21 and the low bits are 0101. The mask also
// takes in bits 11-8.
bool arm_is_qadd(u32 i) { return (i & 0x0F900FF0) == 0x01000050; }
bool arm_is_bx(u32 i) { return (i & 0x0FFFFFF0) == 0x012FFF10; }
bool arm_is_blx_reg(u32 i) { return (i & 0x0FFFFFF0) == 0x012FFF30; }
// MRS: bit 22 selects SPSR over CPSR, and only Rd in bits 15-12 varies.
bool arm_is_mrs(u32 i) { return (i & 0x0FBF0FFF) == 0x010F0000; }
// MSR from a register: bit 22 (SPSR) and the field mask in bits 19-16 vary along with Rm.
bool arm_is_msr_reg(u32 i) { return (i & 0x0FB00FF0) == 0x01200000; }
bool arm_is_msr_imm(u32 i) { return (i & 0x0FB00000) == 0x03200000; }
// Media space: bits 27-25 = 011 with bit 4 set. It is taken out of the single-transfer row below.
bool arm_is_media(u32 i) { return (i & 0x0E000010) == 0x06000010; }
bool arm_is_single(u32 i) { return bits(i, 27, 26) == 1 && !arm_is_media(i); }
bool arm_is_block(u32 i) { return bits(i, 27, 25) == 4; }
// Bits 27-25 of 110 or 111 cover the coprocessor space and also SWI (bits 27-24 = 1111). The
// callers test that case separately.
bool arm_is_cop(u32 i) { return bits(i, 27, 25) >= 6; }
// Data processing in the 000 and 001 spaces, once the other rows are ruled out.
bool arm_is_dp(u32 i) {
    // In the 001 space everything except MSR immediate is data processing. Only the 000 space
    // needs the list of other rows.
    u32 top = bits(i, 27, 25);
    if (top == 1)
        return !arm_is_msr_imm(i);
    if (top != 0)
        return false;
    return !(arm_is_bx(i) || arm_is_blx_reg(i) || arm_is_mrs(i) || arm_is_msr_reg(i) || arm_is_mul(i) ||
             arm_is_mull(i) || arm_is_swp(i) || arm_is_half(i) || arm_is_clz(i) || arm_is_dspmul(i) || arm_is_qadd(i));
}
// Bit 4 set in the 000 space means a register-specified shift. It is meaningful only once
// arm_is_dp has ruled out the other rows sharing that bit.
bool arm_dp_regshift(u32 i) { return bits(i, 27, 25) == 0 && bit(i, 4); }

// VFP data-processing opcodes this unit provides.
bool vfp_cdp_provided(u32 i) {
    // Builds a 4-bit opcode from bits 23, 21, 20 and 6. Values 0-8 are all accepted. Value 15
    // selects the extension group, where the function in bits 19-16 decides, together with bit 7
    // for function 7.
    u32 op = (bit(i, 23) << 3) | (bit(i, 21) << 2) | (bit(i, 20) << 1) | bit(i, 6);
    if (op <= 8)
        return true;
    if (op != 15)
        return false;
    u32 fn = bits(i, 19, 16), n = bit(i, 7);
    switch (fn) {
    case 0:
    case 1:
    case 4:
    case 5:
    case 8:
    case 12:
    case 13: return true;
    case 7: return n == 1;
    default: return false;
    }
}
bool arm_is_vfp(u32 i) {
    // VFP means coprocessor 10 or 11. The bits 27-24 test keeps SWI words whose bits 11-8 happen
    // to be 10 or 11 out.
    u32 cp = bits(i, 11, 8);
    return arm_is_cop(i) && bits(i, 27, 24) != 15 && (cp == 10 || cp == 11);
}
bool vfp_is_cdp(u32 i) { return arm_is_vfp(i) && bits(i, 27, 24) == 14 && !bit(i, 4); }
bool vfp_is_rt(u32 i) { return arm_is_vfp(i) && bits(i, 27, 24) == 14 && bit(i, 4); }
// Two-register transfers: bits 27-21 = 0110 0010.
bool vfp_is_rrt(u32 i) { return arm_is_vfp(i) && bits(i, 27, 21) == 0x62; }
// The rest of the 110 space on coprocessors 10 and 11: the loads, stores and their multiple forms.
bool vfp_is_ldst(u32 i) { return arm_is_vfp(i) && bits(i, 27, 25) == 6 && !vfp_is_rrt(i); }

// Effective address of an ARM single or halfword transfer (the address accessed).
u32 arm_xfer_address(const Ctx &c) {
    // The base goes through reg_read, so an r15 base yields the code address plus 8.
    u32 i = c.insn, base = reg_read(c, bits(i, 19, 16)), off;
    if (arm_is_half(i)) {
        // The immediate form splits its 8-bit offset between bits 11-8 and bits 3-0. Example: 0x4
        // and 0xC give 0x4C.
        off = bit(i, 22) ? (bits(i, 11, 8) << 4) | bits(i, 3, 0) : reg_read(c, bits(i, 3, 0));
    } else if (!bit(i, 25)) {
        off = bits(i, 11, 0);
    } else {
        // Scaled register offset. The carry comes from the input CPSR because RRX shifts it into
        // bit 31.
        u32 rm = reg_read(c, bits(i, 3, 0)), amt = bits(i, 11, 7), carry = bit(c.in->cpsr, 29);
        switch (bits(i, 6, 5)) {
        // An immediate amount of zero encodes special shifts. LSL #0 is no shift, LSR #0 means LSR
        // #32 (result 0), ASR #0 means ASR #32 (sign fill), and ROR #0 means RRX. Example: rm =
        // 0x80000000 with ASR #0 gives 0xFFFFFFFF.
        case 0: off = amt ? rm << amt : rm; break;
        case 1: off = amt ? rm >> amt : 0; break;
        case 2: off = amt ? (u32)((s32)rm >> amt) : (u32)((s32)rm >> 31); break;
        default: off = amt ? (rm >> amt) | (rm << (32 - amt)) : (carry << 31) | (rm >> 1); break;
        }
    }
    // Post-indexed forms (P clear) access the unmodified base. The offset only goes into
    // write-back.
    if (!bit(i, 24))
        return base;
    return bit(i, 23) ? base + off : base - off;
}

// Loaded value of an LDR (rotation as the system performs it).
u32 arm_ldr_value(u32 addr) {
    // An unaligned LDR returns the aligned word rotated right by 8 times the low address bits.
    // Example: address 0x1802 and word 0xAABBCCDD rotate by 16 to give 0xCCDDAABB. The zero case
    // is kept apart because a 32-bit shift by 32 is undefined in C++.
    u32 v = mem_word(addr), rot = (addr & 3) * 8;
    return rot ? (v >> rot) | (v << (32 - rot)) : v;
}

// ---------------------------------------------------------------------------
// Exclusion rules. Each returns true when the case falls under it.

bool ex_exception_entry(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb) {
        u32 h = i;
        // The mask takes in both 0xDE (undefined) and 0xDF (SWI).
        if ((h & 0xFE00) == 0xDE00)
            return true; // undefined, SWI
        if ((h & 0xFF00) == 0xBE00)
            return true;              // BKPT
        // Of the 1011 space, only ADD/SUB SP (0), PUSH (4, 5) and POP (12, 13) are compared. BKPT
        // has already returned above.
        if ((h & 0xF000) == 0xB000) { // undefined 1011 forms
            u32 b = bits(h, 11, 8);
            return !(b == 0 || b == 4 || b == 5 || b == 12 || b == 13);
        }
        if ((h & 0xF801) == 0xE801)
            return true; // BLX suffix with bit 0 set
        return false;
    }
    // Condition-15 words are left to ex_cond15. This rule runs first in the table, so claiming
    // them here would report them under the wrong name.
    if (arm_cond15(i))
        return false; // its own rule
    if (bits(i, 27, 24) == 15)
        return true; // SWI
    if ((i & 0x0FF000F0) == 0x01200070)
        return true; // BKPT
    if (arm_is_media(i))
        return true; // undefined media space
    // Non-VFP coprocessors trap. VFP data-processing is excluded only where the unit lacks the
    // opcode, and VFP transfers fall through to ex_vfp_transfer_rules.
    if (arm_is_cop(i)) {
        if (!arm_is_vfp(i))
            return true; // CP15 and others
        if (vfp_is_cdp(i))
            return !vfp_cdp_provided(i);
        return false;
    }
    // Bits 7 and 4 set with bits 6-5 = 00 that are not MUL, long multiply or SWP: the rest of the
    // multiply space.
    if (bits(i, 27, 25) == 0 && bit(i, 7) && bit(i, 4) && bits(i, 6, 5) == 0 && !arm_is_mul(i) && !arm_is_mull(i) &&
        !arm_is_swp(i))
        return true; // undefined multiply space
    // Bits 24-23 = 10 with S clear is the miscellaneous space. Whatever none of the recognisers
    // accepts there is undefined.
    if (bits(i, 27, 25) == 0 && bits(i, 24, 23) == 2 && !bit(i, 20) && !arm_is_bx(i) && !arm_is_blx_reg(i) &&
        !arm_is_mrs(i) && !arm_is_msr_reg(i) && !arm_is_clz(i) && !arm_is_dspmul(i) && !arm_is_qadd(i) &&
        !arm_is_swp(i) && !arm_is_half(i))
        return true; // rest of the misc space
    // Bits 27-23 = 00110 with S clear and not an MSR immediate: the undefined part of the
    // immediate misc space.
    if (bits(i, 27, 23) == 6 && !bit(i, 20) && !arm_is_msr_imm(i))
        return true; // undefined immediate misc space
    return false;
}

// Every ARM word with condition 15 except the 101 space (BLX immediate), which both engines run
// and is compared.
bool ex_cond15(const Ctx &c) { return !c.thumb && arm_cond15(c.insn) && bits(c.insn, 27, 25) != 5; }

bool ex_regshift_pc(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || !arm_is_dp(i) || !arm_dp_regshift(i))
        return false;
    // Any of Rn, Rd, Rs or Rm being r15 excludes the case, whatever role the register plays.
    return bits(i, 19, 16) == 15 || bits(i, 15, 12) == 15 || bits(i, 11, 8) == 15 || bits(i, 3, 0) == 15;
}

u32 msr_operand(const Ctx &c) {
    u32 i = c.insn;
    if (arm_is_msr_reg(i))
        return reg_read(c, bits(i, 3, 0));
    // The immediate is rotated right by twice the 4-bit field. Example: field 4 and imm 0xFF
    // rotate by 8 to give 0xFF000000.
    u32 rot = 2 * bits(i, 11, 8), imm = bits(i, 7, 0);
    return rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
}

bool valid_mode(u32 m) {
    // Only the low five bits are checked. Flags and state bits of the value are ignored.
    switch (m & 0x1F) {
    case ARM9_MODE_USR:
    case ARM9_MODE_FIQ:
    case ARM9_MODE_IRQ:
    case ARM9_MODE_SVC:
    case ARM9_MODE_ABT:
    case ARM9_MODE_UND:
    case ARM9_MODE_SYS: return true;
    default: return false;
    }
}

// Exception returns and CPSR writes to a mode value that is not a mode, and
// an MSR that changes T: UNPREDICTABLE.
bool ex_mode_change(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || arm_cond15(i))
        return false;
    // Opcodes 8-11 are the compares, which write no register. Any other opcode with S into r15
    // copies the SPSR into the CPSR, so the SPSR must name a real mode.
    if (arm_is_dp(i)) {
        u32 op = bits(i, 24, 21);
        bool writes = op < 8 || op > 11;
        return writes && bit(i, 20) && bits(i, 15, 12) == 15 && !valid_mode(c.in->spsr);
    }
    // LDM with the S bit and r15 in the list also restores the CPSR from the SPSR.
    if (arm_is_block(i) && bit(i, 22) && bit(i, 20) && bit(i, 15))
        return !valid_mode(c.in->spsr);
    // MSR to the CPSR with the control field (bit 16). The value must name a mode and leave T
    // unchanged. Example: 0x30 in SVC ARM state sets T and is excluded.
    if ((arm_is_msr_reg(i) || arm_is_msr_imm(i)) && !bit(i, 22) && bit(i, 16)) {
        u32 v = msr_operand(c);
        return !valid_mode(v) || ((v ^ c.in->cpsr) & ARM9_CPSR_T);
    }
    return false;
}

// What User and System mode may not do: change the control field (User mode;
// the system has no privilege checks), reach an SPSR, return from an
// exception or use the User-bank forms of LDM/STM (UNPREDICTABLE).
bool ex_unprivileged(const Ctx &c) {
    u32 i = c.insn, mode = c.in->cpsr & 0x1F;
    // Only User and System mode cases are affected. The other five modes fall through to the later
    // rules.
    if (c.thumb || arm_cond15(i) || (mode != ARM9_MODE_USR && mode != ARM9_MODE_SYS))
        return false;
    // SPSR access is excluded in both modes. A control-field write is excluded only in User mode,
    // where the system does not refuse it.
    if (arm_is_msr_reg(i) || arm_is_msr_imm(i))
        return bit(i, 22) || (mode == ARM9_MODE_USR && bit(i, 16));
    if (arm_is_mrs(i))
        return bit(i, 22);
    // Data processing with S into r15 in these modes is an exception return without an SPSR.
    if (arm_is_dp(i)) {
        u32 op = bits(i, 24, 21);
        bool writes = op < 8 || op > 11;
        return writes && bit(i, 20) && bits(i, 15, 12) == 15;
    }
    // Any LDM/STM with the S bit, whether a User-bank transfer or a return.
    if (arm_is_block(i))
        return bit(i, 22);
    return false;
}

// The reference performs the exception return only for SUBS and MOVS into
// r15; the other data-processing operations with S into r15 just set the
// flags there, where the architecture restores the CPSR from the SPSR.
bool ex_reference_alu_return(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || arm_cond15(i) || !arm_is_dp(i))
        return false;
    u32 op = bits(i, 24, 21);
    bool writes = op < 8 || op > 11;
    // Opcode 2 (SUB) and 13 (MOV) are the two the reference treats as returns. Every other writing
    // opcode with S into r15 is excluded.
    return writes && bit(i, 20) && bits(i, 15, 12) == 15 && op != 2 && op != 13;
}

bool ex_status(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb)
        return false;
    if (arm_is_mrs(i))
        return bits(i, 15, 12) == 15;
    if (arm_is_msr_reg(i) || arm_is_msr_imm(i)) {
        // Bits 18-17 are the x and s field mask bits.
        if (bits(i, 18, 17) != 0)
            return true; // extension and status fields
        if (arm_is_msr_reg(i) && bits(i, 3, 0) == 15)
            return true;
        // A field mask of zero writes nothing.
        return bits(i, 19, 16) == 0; // no field at all
    }
    return false;
}

bool ex_multiply_regs(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb) {
        // MUL Rd, Rm with Rd = Rm.
        return (i & 0xFFC0) == 0x4340 && bits(i, 2, 0) == bits(i, 5, 3);
    }
    // Field names by position. For MUL, a is Rd and b the accumulator. For long multiplies, a is
    // RdHi and b RdLo.
    u32 a = bits(i, 19, 16), b = bits(i, 15, 12), s = bits(i, 11, 8), m = bits(i, 3, 0);
    if (arm_is_mul(i)) {
        // b is read only by MLA (bit 21), so r15 there matters only for that form.
        if (a == 15 || s == 15 || m == 15 || (bit(i, 21) && b == 15))
            return true;
        return a == m;
    }
    if (arm_is_mull(i)) {
        if (a == 15 || b == 15 || s == 15 || m == 15)
            return true;
        // Any overlap among RdHi, RdLo and Rm.
        return a == b || a == m || b == m;
    }
    if (arm_is_dspmul(i)) {
        if (a == 15 || b == 15 || s == 15 || m == 15)
            return true;
        // Bits 22-21 = 2 is the long form, whose two destinations must differ.
        return bits(i, 22, 21) == 2 && a == b; // SMLAL<x><y> RdHi = RdLo
    }
    if (arm_is_qadd(i))
        return a == 15 || b == 15 || m == 15;
    if (arm_is_clz(i))
        return b == 15 || m == 15;
    return false;
}

bool ex_single_regs(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || !arm_is_single(i) || arm_cond15(i))
        return false;
    u32 rn = bits(i, 19, 16), rd = bits(i, 15, 12), rm = bits(i, 3, 0);
    // Write-back happens when post-indexed (P clear) or with W set, so both count.
    bool wb = !bit(i, 24) || bit(i, 21);
    if (wb && (rn == 15 || rn == rd))
        return true;
    if (bit(i, 25) && rm == 15)
        return true;
    if (bit(i, 25) && wb && rm == rn)
        return true;
    if (bit(i, 22) && rd == 15)
        return true;                             // LDRB, STRB with r15
    // Only aligned LDRs into r15 are checked here. The loaded value comes from the initial image
    // at the computed address, and bits 1-0 = 10 would give a misaligned ARM target.
    if (bit(i, 20) && !bit(i, 22) && rd == 15) { // LDR into r15: bits 1-0 = 10
        u32 addr = arm_xfer_address(c);
        if ((addr & 3) == 0 && (arm_ldr_value(addr) & 3) == 2)
            return true;
    }
    return false;
}

bool ex_unaligned_word(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb) {
        u32 h = i, addr;
        // Thumb register-offset STR (op 0) and LDR (op 4). The other ops of the 0x5000 row are
        // byte or halfword transfers.
        if ((h & 0xF000) == 0x5000 && (bits(h, 11, 9) == 4 || bits(h, 11, 9) == 0))
            addr = reg_read(c, bits(h, 5, 3)) + reg_read(c, bits(h, 8, 6)); // LDR, STR register
        else if ((h & 0xF000) == 0x6000)
            addr = reg_read(c, bits(h, 5, 3)) + bits(h, 10, 6) * 4;
        else if ((h & 0xF000) == 0x9000)
            addr = reg_read(c, 13) + bits(h, 7, 0) * 4;
        else if ((h & 0xFE00) == 0xB400 || (h & 0xFE00) == 0xBC00)
            addr = reg_read(c, 13);
        else if ((h & 0xF000) == 0xC000)
            addr = reg_read(c, bits(h, 10, 8));
        else
            return false;
        // Any non-zero low bits mark the access unaligned. Example: r1 = 0x1801 plus r2 = 2 gives
        // 0x1803.
        return (addr & 3) != 0;
    }
    if (arm_cond15(i))
        return false;
    // Word transfers only (bit 22 clear). Byte accesses cannot be unaligned.
    if (arm_is_single(i) && !bit(i, 22))
        return (arm_xfer_address(c) & 3) != 0;
    if (arm_is_swp(i) && !bit(i, 22))
        return (reg_read(c, bits(i, 19, 16)) & 3) != 0;
    // Block and VFP transfers step by 4 from the base, so the base alone decides.
    if (arm_is_block(i))
        return (reg_read(c, bits(i, 19, 16)) & 3) != 0;
    if (vfp_is_ldst(i))
        return (reg_read(c, bits(i, 19, 16)) & 3) != 0;
    return false;
}

bool ex_unaligned_half(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb) {
        u32 h = i, addr;
        if ((h & 0xF000) == 0x5000) {
            u32 op = bits(h, 11, 9);
            // Register-offset STRH (1), LDRH (5) and LDRSH (7). LDRSB (3) is a byte access.
            if (op != 1 && op != 5 && op != 7)
                return false;
            addr = reg_read(c, bits(h, 5, 3)) + reg_read(c, bits(h, 8, 6));
        } else if ((h & 0xF000) == 0x8000) {
            // The immediate halfword forms scale the 5-bit offset by 2.
            addr = reg_read(c, bits(h, 5, 3)) + bits(h, 10, 6) * 2;
        } else {
            return false;
        }
        return (addr & 1) != 0;
    }
    if (!arm_is_half(i) || arm_cond15(i))
        return false;
    u32 sh = bits(i, 6, 5);
    // sh = 1 is LDRH/STRH, and sh = 3 with L is LDRSH. sh = 2 with L is LDRSB, and without L sh 2
    // and 3 are LDRD/STRD, checked in ex_halfword_regs.
    bool half = sh == 1 || (bit(i, 20) && sh == 3);
    return half && (arm_xfer_address(c) & 1) != 0;
}

bool ex_halfword_regs(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || !arm_is_half(i) || arm_cond15(i))
        return false;
    u32 rn = bits(i, 19, 16), rd = bits(i, 15, 12), rm = bits(i, 3, 0), sh = bits(i, 6, 5);
    bool wb = !bit(i, 24) || bit(i, 21);
    // With L clear, sh = 2 and 3 are LDRD and STRD, which move an even/odd register pair.
    bool dual = !bit(i, 20) && sh >= 2;
    // The register-offset form needs bits 11-8 to be zero.
    if (!bit(i, 22) && bits(i, 11, 8) != 0)
        return true; // should-be-zero field
    if (!bit(i, 22) && rm == 15)
        return true;
    if (!bit(i, 22) && wb && rm == rn)
        return true;
    if (!bit(i, 24) && bit(i, 21))
        return true; // post-indexed with W: unpredictable
    if (wb && rn == 15)
        return true;
    // Single halfword and signed transfers stop here: r15 as Rd, or write-back into the register
    // being loaded or stored.
    if (!dual)
        return rd == 15 || (wb && rn == rd);
    // An odd first register, or r14 (whose pair would be r15).
    if ((rd & 1) || rd == 14)
        return true;
    // The doubleword address must be a multiple of 8. Example: base 0x1804 with offset 0 is
    // excluded.
    if (arm_xfer_address(c) & 7)
        return true;
    if (wb && (rn == rd || rn == rd + 1))
        return true;
    // LDRD (sh = 2) with a register offset that is one of the pair it loads.
    if (sh == 2 && !bit(i, 22) && (rm == rd || rm == rd + 1))
        return true;
    return false;
}

bool ex_swap_regs(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || !arm_is_swp(i) || arm_cond15(i))
        return false;
    u32 rn = bits(i, 19, 16), rd = bits(i, 15, 12), rm = bits(i, 3, 0);
    // Any r15, or the base shared with Rm or Rd.
    return rn == 15 || rd == 15 || rm == 15 || rn == rm || rn == rd;
}

bool ex_block_rules(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb) {
        u32 h = i;
        // Thumb LDMIA/STMIA: an empty list, or an STMIA storing its base when a lower register is
        // also in the list. Example: rb = 2 and list 0x06 is excluded, list 0x0C is not.
        if ((h & 0xF000) == 0xC000) {
            u32 list = bits(h, 7, 0), rb = bits(h, 10, 8);
            if (!list)
                return true;
            if (!bit(h, 11) && (list >> rb & 1) && (list & ((1u << rb) - 1)))
                return true;
            return false;
        }
        // Exact 0xB4 only: PUSH with LR (0xB5) always moves at least one register.
        if ((h & 0xFF00) == 0xB400)
            return bits(h, 7, 0) == 0; // PUSH {}
        if ((h & 0xFF00) == 0xBD00) {  // POP {.., PC}: bits 1-0 = 10
            u32 n = __builtin_popcount(bits(h, 7, 0));
            // The PC word comes after the n low registers, at sp + 4n. Example: POP {r0, r1, pc}
            // reads it at sp + 8.
            return (mem_word(reg_read(c, 13) + 4 * n) & 3) == 2;
        }
        if ((h & 0xFF00) == 0xBC00)
            return bits(h, 7, 0) == 0; // POP {}
        return false;
    }
    if (!arm_is_block(i) || arm_cond15(i))
        return false;
    u32 rn = bits(i, 19, 16), list = bits(i, 15, 0);
    if (rn == 15 || !list)
        return true;
    // S with write-back, unless it is an LDM loading r15, which is an exception return.
    if (bit(i, 22) && !(bit(i, 20) && bit(i, 15)) && bit(i, 21))
        return true; // User-bank transfer with write-back
    // Write-back with the base in the list excludes every LDM, and every STM where a lower
    // register is also stored. Example: rn = 3 with list 0x0C (r2, r3) is excluded, list 0x18 is
    // not.
    if (bit(i, 21) && (list >> rn & 1)) {
        if (bit(i, 20))
            return true;
        if (list & ((1u << rn) - 1))
            return true; // STM: base not the lowest
    }
    if (bit(i, 20) && bit(i, 15)) {
        // Finds the lowest address of the transfer; r15, the highest register, sits at its top.
        // Example: DB with base 0x2000 and n = 3 starts at 0x1FF4, so r15's word is at 0x1FFC.
        u32 n = __builtin_popcount(list), base = reg_read(c, rn), addr;
        if (bit(i, 23))
            addr = base + (bit(i, 24) ? 4 : 0);
        else
            addr = base - 4 * n + (bit(i, 24) ? 0 : 4);
        if ((mem_word(addr + 4 * (n - 1)) & 3) == 2)
            return true;
    }
    return false;
}

bool ex_branch_exchange(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb) {
        u32 h = i;
        // Only BX and BLX with a register (0x47xx). Bit 7 marks BLX and bits 6-3 name Rm.
        if ((h & 0xFF00) != 0x4700)
            return false;
        if (bits(h, 2, 0))
            return true;
        u32 rm = bits(h, 6, 3);
        if (bit(h, 7) && rm == 15)
            return true;
        // An even target with bit 1 set would switch to ARM state at a halfword-aligned address.
        // Example: 0x1002 is excluded, 0x1000 and 0x1001 are not.
        u32 v = reg_read(c, rm);
        return (v & 3) == 2;
    }
    if (arm_cond15(i) || !(arm_is_bx(i) || arm_is_blx_reg(i)))
        return false;
    u32 rm = bits(i, 3, 0);
    // The ARM forms follow the same rules, with r15 reading as the code address plus 8.
    if (arm_is_blx_reg(i) && rm == 15)
        return true;
    return (reg_read(c, rm) & 3) == 2;
}

bool ex_thumb_hireg_low(const Ctx &c) {
    u32 h = c.insn;
    // ADD, CMP and MOV of the high-register row (op 3 is BX) with both high-register bits clear.
    return c.thumb && (h & 0xFC00) == 0x4400 && bits(h, 9, 8) != 3 && !bit(h, 7) && !bit(h, 6);
}

bool ex_thumb_bl_suffix_odd(const Ctx &c) {
    u32 h = c.insn;
    // Either half of a BL pair (0xF800 BL suffix, 0xE800 BLX suffix) when the input r14 is odd.
    return c.thumb && ((h & 0xF800) == 0xF800 || (h & 0xF800) == 0xE800) && (c.in->r[14] & 1);
}

// A prefix alone: steps below 2 means the suffix would not be run.
bool ex_thumb_lone_prefix(const Ctx &c) { return c.thumb && (c.insn & 0xF800) == 0xF000 && c.in->steps < 2; }

// Any FPSCR control bit under the mask, for any VFP instruction.
bool ex_vfp_control(const Ctx &c) { return (c.in->fpscr & 0x03F70000) != 0 && arm_is_vfp(c.insn) && !c.thumb; }

bool ex_vfp_transfer_rules(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || arm_cond15(i) || !arm_is_vfp(i))
        return false;
    u32 rd = bits(i, 15, 12);
    if (vfp_is_rt(i)) {
        // Op 7 is the system-register transfer. Only registers 0, 1 and 8, the three the exclusion
        // reason names, are compared.
        u32 op = bits(i, 23, 21);
        if (op == 7) {
            u32 sysreg = bits(i, 19, 16);
            if (sysreg != 0 && sysreg != 1 && sysreg != 8)
                return true;
            // Bit 20 clear is a write to a system register. A write to register 8 or from r15 is
            // excluded.
            if (!bit(i, 20))
                return sysreg == 8 || rd == 15; // FMXR FPEXC, FMXR from r15
            // Reading into r15 is compared only for register 1, the flags form.
            return rd == 15 && sysreg != 1;
        }
        // Single-register transfers (coprocessor 10) accept op 0 only, double ones (11) op 0 or 1.
        // Bits 6-5 and 3-0 must be zero in both.
        if ((bits(i, 11, 8) == 10 ? op != 0 : op > 1) || bits(i, 6, 5) || bits(i, 3, 0))
            return true; // not a VFPv2 transfer
        if (bits(i, 11, 8) == 11 && bit(i, 7))
            return true; // double form with N set
        return rd == 15;
    }
    if (vfp_is_rrt(i)) {
        u32 rn = bits(i, 19, 16);
        if (rd == 15 || rn == 15)
            return true;
        if (bit(i, 20) && rd == rn)
            return true;
        if (bits(i, 7, 6) != 0 || bit(i, 4) != 1)
            return true; // other encodings of the space
        // A single-register pair starts at (bits 3-0 << 1) | bit 5. A start of 31 would need s32
        // as its second register.
        if (bits(i, 11, 8) == 10 && ((bits(i, 3, 0) << 1) | bit(i, 5)) == 31)
            return true;
        if (bits(i, 11, 8) == 11 && bit(i, 5))
            return true;
        return false;
    }
    if (vfp_is_ldst(i)) {
        // first is the first single register, Rd doubled plus bit 22, or for doubles the D
        // register in Rd.
        u32 p = bit(i, 24), u = bit(i, 23), w = bit(i, 21), rn = bits(i, 19, 16);
        u32 count = bits(i, 7, 0);
        bool dbl = bits(i, 11, 8) == 11;
        u32 first = dbl ? rd : (rd << 1) | bit(i, 22);
        // P set with W clear is a single FLDS/FSTS/FLDD/FSTD, so no list rules apply.
        if (p && !w)
            return false; // FLDS/FSTS/FLDD/FSTD
        if (!p && !u)
            return true; // not a VFP load or store
        if (p && w && u)
            return true; // undefined combination
        if (w && rn == 15)
            return true;
        if (count == 0)
            return true;
        if (dbl) {
            if (count & 1)
                return true; // the X forms carry a format word
            if (bit(i, 22))
                return true;
            // A double list of count/2 registers must end by d15. Example: rd = 14 with count 6
            // needs d14-d16 and is excluded.
            return rd + count / 2 > 16;
        }
        // A single list must end by s31. Example: first = 30 with count 3 is excluded.
        return first + count > 32;
    }
    if (vfp_is_cdp(i) && bits(i, 11, 8) == 11) {
        // Double-precision forms: the single-register bits must be zero except
        // where a single register is named (conversions).
        u32 op = (bit(i, 23) << 3) | (bit(i, 21) << 2) | (bit(i, 20) << 1) | bit(i, 6);
        // Extension functions 7, 12 and 13 name a single destination and function 8 a single
        // source, so only those may set the matching single-register bits.
        u32 fn = bits(i, 19, 16);
        bool ext = op == 15;
        bool d_single = ext && (fn == 7 || fn == 12 || fn == 13); // Sd is single
        bool m_single = ext && (fn == 8);                         // Sm is single
        if (!d_single && bit(i, 22))
            return true;
        // Bit 7 is allowed only in the extension group, where it forms part of the opcode.
        if (!ext && bit(i, 7))
            return true;
        if (!m_single && bit(i, 5))
            return true;
        return false;
    }
    return false;
}

// Fields the architecture requires to be zero: Rn of MOV and MVN, Rd of the
// compares and tests, Rn of MUL, SMUL<x><y> and SMULW<y>, bits 11-8 of QADD.
bool ex_should_be_zero(const Ctx &c) {
    u32 i = c.insn;
    if (c.thumb || arm_cond15(i))
        return false;
    if (arm_is_dp(i)) {
        u32 op = bits(i, 24, 21);
        // Opcodes 13 and 15 (MOV, MVN) need Rn zero; opcodes 8-11 (the compares) need Rd zero.
        if ((op == 13 || op == 15) && bits(i, 19, 16))
            return true;
        if (op >= 8 && op <= 11 && bits(i, 15, 12))
            return true;
        return false;
    }
    if (arm_is_mul(i))
        return !bit(i, 21) && bits(i, 15, 12);
    if (arm_is_dspmul(i)) {
        u32 op = bits(i, 22, 21);
        // Op 3 (SMUL<x><y>), and op 1 with bit 5 set (SMULW<y>), have no accumulator register.
        bool no_acc = op == 3 || (op == 1 && bit(i, 5));
        return no_acc && bits(i, 15, 12);
    }
    if (arm_is_qadd(i))
        return bits(i, 11, 8) != 0;
    return false;
}

// Placeholder predicate for comparison rules. diff_run applies those while comparing; listing them
// here lets the table document every kind of skipped difference.
bool never(const Ctx &) { return false; }

// One row of the table. The first row whose predicate holds names the exclusion and is the one
// counted. diff_run reaches the last row by index for its own skips, so harness limits must stay
// last.
struct Exclusion {
    const char *name;
    const char *reason;
    bool (*applies)(const Ctx &c);
};

// Every case where the interpreter and unicorn's ARM926 legitimately differ.
const Exclusion diff_exclusions[] = {
    {"exception entry",
     "SWI, BKPT, undefined encodings (media space, the undefined multiply and misc spaces, Thumb 0xDE, "
     "the ARMv6 1011 forms, a BLX suffix with bit 0 set), CP15 and foreign coprocessors: the exception "
     "entries, vector placement and CP15 reset values belong to the system, covered by table-driven tests",
     ex_exception_entry},
    {"condition 15 space", "ARMv5 leaves these undefined (PLD aside); the system runs them as no-operations",
     ex_cond15},
    {"should-be-zero fields",
     "Rn of MOV/MVN, Rd of TST/TEQ/CMP/CMN, Rn of MUL/SMUL<x><y>/SMULW<y> not zero: UNPREDICTABLE; "
     "the reference decodes them as undefined",
     ex_should_be_zero},
    {"r15 with a register-specified shift", "architecturally UNPREDICTABLE; the system reads Rm = r15 as address + 12",
     ex_regshift_pc},
    {"invalid modes, MSR changing T",
     "an exception return or MSR CPSR_c to a mode value that is not a mode, and an MSR that changes "
     "the T bit: UNPREDICTABLE",
     ex_mode_change},
    {"User and System mode restrictions",
     "MSR of the control field in User mode (privilege checks are not modelled), SPSR access, exception "
     "returns and the User-bank LDM/STM in User or System mode: UNPREDICTABLE without an SPSR",
     ex_unprivileged},
    {"exception return other than SUBS/MOVS",
     "the reference model restores the CPSR only for SUBS PC and MOVS PC and treats the other "
     "data-processing operations with S into r15 as plain flag-setting ones (a fault of the reference); "
     "the system restores the SPSR for all of them as the architecture does",
     ex_reference_alu_return},
    {"MSR extension/status fields, MRS into r15",
     "the extension and status fields name reserved bits on ARMv5 (the system writes nothing there); "
     "MSR from r15 and MRS into r15 are UNPREDICTABLE",
     ex_status},
    {"multiply register restrictions",
     "r15 as an operand, Rd = Rm for MUL/MLA, RdHi = RdLo or either = Rm for long multiplies and "
     "SMLAL<x><y>: UNPREDICTABLE on ARMv5",
     ex_multiply_regs},
    {"single transfer write-back restrictions",
     "write-back with Rn = r15 or Rn = Rd, Rm = r15, Rm = Rn with write-back, byte transfers of r15, "
     "LDR into r15 of a value with bits 1-0 = 10: UNPREDICTABLE",
     ex_single_regs},
    {"unaligned word access",
     "the system rotates an unaligned ARM LDR and SWP as the ARM926 does and performs every other word "
     "access (STR, Thumb LDR/STR, LDM/STM, VFP) at the aligned address; the reference model performs "
     "an unaligned access (SWP: alignment fault)",
     ex_unaligned_word},
    {"unaligned halfword", "halfword access at an odd address: UNPREDICTABLE on ARMv5", ex_unaligned_half},
    {"halfword and doubleword restrictions",
     "r15 as Rd, Rm or write-back base, Rm = Rn with write-back, post-indexing with W, non-zero "
     "should-be-zero bits, LDRD/STRD with an odd Rd, Rd = r14, an address not doubleword aligned or "
     "the base/offset overlapping the pair: UNPREDICTABLE or undefined",
     ex_halfword_regs},
    {"SWP register restrictions", "r15 as an operand, Rn = Rm or Rn = Rd: UNPREDICTABLE", ex_swap_regs},
    {"LDM/STM restrictions",
     "User-bank forms with write-back, an empty list, Rn = r15, "
     "write-back with Rn in the list (STM: unless lowest), r15 loaded with bits 1-0 = 10 and the "
     "same for Thumb PUSH/POP/LDMIA/STMIA: UNPREDICTABLE",
     ex_block_rules},
    {"BX/BLX restrictions",
     "BLX r15, a Thumb BX/BLX with non-zero low bits, a switch to ARM state at an address with bits "
     "1-0 = 10: UNPREDICTABLE",
     ex_branch_exchange},
    {"Thumb high-register operation on two low registers", "UNPREDICTABLE on ARMv5", ex_thumb_hireg_low},
    {"Thumb BL/BLX suffix after an odd r14",
     "not reachable after a BL prefix; the system clears bit 0 of the target so r15 stays even in Thumb state",
     ex_thumb_bl_suffix_odd},
    {"Thumb BL/BLX prefix alone",
     "the reference decodes a prefix together with the following halfword and rejects a prefix not "
     "followed by a suffix; prefixes are compared in BL/BLX pairs run as two steps",
     ex_thumb_lone_prefix},
    {"VFP control fields",
     "rounding mode, flush-to-zero, default NaN, vector length and stride have no effect in the system",
     ex_vfp_control},
    {"VFP transfer and load/store restrictions",
     "FMXR FPEXC (disables the reference unit; the system's is always enabled), system registers "
     "other than FPSID/FPSCR/FPEXC, r15 in transfers, FMRRS/FMSRR naming s31, MRRC with Rd = Rn, "
     "FLDMX/FSTMX (format word), an empty or overrunning list, write-back with r15, the undefined "
     "addressing combinations, non-zero single-register bits in double forms: UNPREDICTABLE or "
     "undefined",
     ex_vfp_transfer_rules},
    {"NaN payloads (comparison rule)", "the sign and payload of a NaN result are the host's; any two NaNs agree",
     never},
    {"SPSR in User and System mode (comparison rule)",
     "those modes have no SPSR: the reference reads 0, the system keeps the last value; not compared", never},
    {"FPSCR cumulative and control bits (comparison rule)",
     "only FPSCR bits 31-28 are compared: the system never sets cumulative exception bits", never},
    {"cycle counts (comparison rule)", "the reference model has no cycle costs; not compared", never},
    {"harness limits",
     "a case whose accesses leave the 16 KB test memory on both engines, or a stream that ends at its "
     "own start address (the reference cannot be stopped there), is skipped",
     never},
};

// Sizes the loops in exclusion_index and diff_print_tally.
const u32 diff_exclusion_count = sizeof(diff_exclusions) / sizeof(diff_exclusions[0]);

} // namespace

// ---------------------------------------------------------------------------
// Known interpreter faults (reported, not yet mended). Cases they cover are not
// run; DiffKnownFaults.Listed shows each one as skipped.

const DiffKnownFault KNOWN_FAULTS[] = {
    {"(none)", nullptr},
};
// Kept at 0 while the only row is the placeholder, so diff_run and DiffKnownFaults.Listed never
// read that row. It has to match the number of real rows above.
const u32 KNOWN_FAULT_COUNT = 0;

// ---------------------------------------------------------------------------
// Generators' helpers.

u32 diff_rand(DiffRng *g) {
    // xorshift64* step: three xor-shifts of the 64-bit state, then a multiply whose top 32 bits
    // are returned. A zero state stays zero; the seeds used are non-zero.
    g->s ^= g->s >> 12;
    g->s ^= g->s << 25;
    g->s ^= g->s >> 27;
    return (u32)((g->s * 0x2545F4914F6CDD1Dull) >> 32);
}

// Maps a 32-bit draw onto [0, n) by multiplying and keeping the high half rather than taking a
// remainder. Example: draw 0x80000000 with n = 16 gives 8. n = 0 always gives 0.
u32 diff_below(DiffRng *g, u32 n) { return (u32)(((u64)diff_rand(g) * n) >> 32); }

u32 diff_value(DiffRng *g) {
    static const u32 edge[] = {0,          1,      2,       0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF,
                               0xFFFFFFFE, 31,     32,      33,         255,        256,        0x7FFF,
                               0x8000,     0xFFFF, 0x10000, 0xFFFF8000, 0x40000000, 0xC0000000};
    // Half the draws come from the edge table, one in eight is a small value below 64, and the
    // remaining three in eight are full random words.
    u32 k = diff_below(g, 8);
    if (k < 4)
        return edge[diff_below(g, sizeof(edge) / sizeof(edge[0]))];
    if (k == 4)
        return diff_below(g, 64);
    return diff_rand(g);
}

// Five random bits placed at 31-27, the N, Z, C, V and Q positions.
u32 diff_flags(DiffRng *g) { return diff_below(g, 32) << 27; }

u32 diff_count(u32 base) {
    u32 n = base;
#if defined(__SANITIZE_ADDRESS__)
    // Sanitised builds run half as many cases.
    n = base / 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    n = base / 2;
#endif
#endif
    const char *env = getenv("KESTRUM_DIFF_LONG");
    // An empty value or "0" leaves the count alone. A number above 1 multiplies it, and any other
    // value, such as "1" or "yes", multiplies by 16. Example: base 160000 with "4" gives 640000.
    if (env && *env && strcmp(env, "0") != 0) {
        long mult = strtol(env, nullptr, 10);
        n *= mult > 1 ? (u32)mult : 16;
    }
    // Never returns zero, so halving or a tiny base still runs one case.
    return n ? n : 1;
}

void diff_input_init(DiffInput *in, bool thumb) {
    // Zeroes everything: code length, registers, VFP registers and the FPSCR start at 0.
    memset(in, 0, sizeof(*in));
    in->cpsr = ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F | (thumb ? (u32)ARM9_CPSR_T : 0u);
    in->spsr = ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F;
    // Distinct banked values: stack pointers and links inside the data area,
    // saved statuses of their own mode with varied flags.
    static const u32 bank_mode[DIFF_BANKS] = {ARM9_MODE_SYS, ARM9_MODE_FIQ, ARM9_MODE_IRQ,
                                              ARM9_MODE_SVC, ARM9_MODE_ABT, ARM9_MODE_UND};
    for (u32 b = 0; b < DIFF_BANKS; b++) {
        in->bank_r13[b] = 0x2400 + 0x100 * b;
        in->bank_r14[b] = 0x1800 + 0x24 * b;
        in->bank_spsr[b] = (b * 0x30000000u) | 0xC0 | (b == DIFF_BANK_USR ? ARM9_MODE_USR : bank_mode[b]);
    }
    // The r8-r12 set the current mode does not use: FIQ's unless the case runs in FIQ, user's
    // otherwise. Both engines load it that way.
    for (u32 k = 0; k < 5; k++)
        in->other_r8_r12[k] = 0xF1A00000 + 0x11 * k;
    // One instruction by default. Generators that emit more raise steps themselves.
    in->steps = 1;
}

void diff_put_arm(DiffInput *in, u32 word) {
    // A word that no longer fits is dropped without notice, so code_len never passes
    // DIFF_MAX_CODE.
    if (in->code_len + 4 > DIFF_MAX_CODE)
        return;
    memcpy(in->code + in->code_len, &word, 4);
    in->code_len += 4;
}

void diff_put_thumb(DiffInput *in, u16 half) {
    if (in->code_len + 2 > DIFF_MAX_CODE)
        return;
    memcpy(in->code + in->code_len, &half, 2);
    in->code_len += 2;
}

namespace {

Ctx make_ctx(const DiffInput &in) {
    // The T bit of the input CPSR decides whether the stream is read as halfwords or words.
    Ctx c{&in, 0, (in.cpsr & ARM9_CPSR_T) != 0};
    if (c.thumb) {
        u16 h;
        memcpy(&h, in.code, 2);
        c.insn = h;
    } else {
        memcpy(&c.insn, in.code, 4);
    }
    return c;
}

// Every instruction of the stream is checked against the input state (later
// instructions of a stream are generated so that their rules do not depend on
// the registers).
int exclusion_index(const DiffInput &in) {
    // insn is then replaced in turn by every instruction of the stream.
    Ctx c = make_ctx(in);
    u32 size = c.thumb ? 2 : 4;
    // Stops before a partial instruction at the end of the code buffer.
    for (u32 off = 0; off + size <= in.code_len; off += size) {
        if (c.thumb) {
            u16 h;
            memcpy(&h, in.code + off, 2);
            c.insn = h;
        } else {
            memcpy(&c.insn, in.code + off, 4);
        }
        // The first matching row, in table order, wins, and earlier instructions are checked
        // before later ones.
        for (u32 k = 0; k < diff_exclusion_count; k++)
            if (diff_exclusions[k].applies(c))
                return (int)k;
    }
    return -1;
}

} // namespace

const char *diff_excluded(const DiffInput &in) {
    int k = exclusion_index(in);
    // Returns the rule's name, the same text the harness test compares against.
    return k < 0 ? nullptr : diff_exclusions[k].name;
}

std::string diff_describe(const DiffInput &in) {
    char buf[256];
    std::string s;
    bool thumb = (in.cpsr & ARM9_CPSR_T) != 0;
    // Each instruction is disassembled at the address it runs from, so branch targets print as
    // absolute addresses.
    for (u32 off = 0; off < in.code_len; off += thumb ? 2 : 4) {
        char dis[96];
        if (thumb) {
            u16 h;
            memcpy(&h, in.code + off, 2);
            arm9_disasm_thumb(DIFF_CODE_ADDR + off, h, dis, sizeof(dis));
            snprintf(buf, sizeof(buf), "  %08X: %04X      %s\n", DIFF_CODE_ADDR + off, h, dis);
        } else {
            u32 w;
            memcpy(&w, in.code + off, 4);
            arm9_disasm_arm(DIFF_CODE_ADDR + off, w, dis, sizeof(dis));
            snprintf(buf, sizeof(buf), "  %08X: %08X  %s\n", DIFF_CODE_ADDR + off, w, dis);
        }
        s += buf;
    }
    snprintf(buf, sizeof(buf), "  steps=%u cpsr=%08X spsr=%08X fpscr=%08X\n  in:", in.steps, in.cpsr, in.spsr,
             in.fpscr);
    s += buf;
    // r15 is not printed because every case starts it at the code address.
    for (int i = 0; i < 15; i++) {
        snprintf(buf, sizeof(buf), " r%d=%08X", i, in.r[i]);
        s += buf;
    }
    s += "\n";
    bool any_vfp = false;
    // VFP registers are printed only when some input register is non-zero, which keeps
    // integer-only reports short.
    for (int i = 0; i < 32; i++)
        any_vfp |= in.s[i] != 0;
    if (any_vfp) {
        s += "  vfp:";
        for (int i = 0; i < 32; i++) {
            snprintf(buf, sizeof(buf), " s%d=%08X", i, in.s[i]);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

// ---------------------------------------------------------------------------
// The two engines.

struct DiffMachine {
    // The interpreter's memory. After a run it is compared word by word with uc_mem.
    u8 mem[DIFF_MEM_SIZE];
    // Zero outside DiffHarness.DetectsDifferences. Applied after the interpreter runs, so a
    // non-zero value must show up as a difference.
    u32 self_test_flip; // self-test only: bits flipped in the interpreter's r0, r13_irq and memory
    u64 cases;          // cases run: every other one fetches through the bus callbacks
    bool outside;       // the interpreter touched an address outside mem
    DiffTally tally;
    // Per-rule counters, indexed like diff_exclusions.
    u64 excluded[sizeof(diff_exclusions) / sizeof(diff_exclusions[0])];
#if KESTRUM_HAVE_UNICORN
    uc_engine *uc;
    uc_hook counter;
    // uc_limit is set to the case's step count before each reference run.
    u32 uc_executed, uc_limit; // instructions started by the reference, and its budget
    u8 uc_mem[DIFF_MEM_SIZE];
#endif
};

namespace {

bool in_mem(DiffMachine *m, u32 addr, u32 size) {
    // Written as addr > size limit minus access size, so addresses near 0xFFFFFFFF cannot wrap
    // past the check. outside stays set until run_interpreter clears it for the next case.
    if (addr > DIFF_MEM_SIZE - size) {
        m->outside = true;
        return false;
    }
    return true;
}

u32 bus_read(void *user, u32 addr, u32 size) {
    DiffMachine *m = (DiffMachine *)user;
    // Reads outside the test memory return 0 and only raise the outside flag.
    if (!in_mem(m, addr, size))
        return 0;
    // v starts at zero so 1- and 2-byte reads leave its upper bytes clear.
    u32 v = 0;
    memcpy(&v, m->mem + addr, size);
    return v;
}
void bus_write(void *user, u32 addr, u32 value, u32 size) {
    DiffMachine *m = (DiffMachine *)user;
    if (!in_mem(m, addr, size))
        return;
    memcpy(m->mem + addr, &value, size);
}
u32 rd32(void *u, u32 a) { return bus_read(u, a, 4); }
u32 rd16(void *u, u32 a) { return bus_read(u, a, 2); }
u32 rd8(void *u, u32 a) { return bus_read(u, a, 1); }
void wr32(void *u, u32 a, u32 v) { bus_write(u, a, v, 4); }
void wr16(void *u, u32 a, u32 v) { bus_write(u, a, v, 2); }
void wr8(void *u, u32 a, u32 v) { bus_write(u, a, v, 1); }
u8 *page(void *u, u32 a) {
    DiffMachine *m = (DiffMachine *)u;
    // Base of the 4 KB page holding a, used by the page-cache fetch. Addresses outside the memory
    // give null.
    return a < DIFF_MEM_SIZE ? m->mem + (a & ~0xFFFu) : nullptr;
}

void load_image(u8 *dst, const DiffInput &in) {
    memcpy(dst, initial_memory(), DIFF_MEM_SIZE);
    // The first 0x80 bytes at the code address are cleared before the code is copied. Whatever
    // follows a short stream is then zero on both engines, not the random pattern.
    memset(dst + DIFF_CODE_ADDR, 0, 0x80);
    memcpy(dst + DIFF_CODE_ADDR, in.code, in.code_len);
}

// What a mode sees of the banked registers: r8-r12, r13, r14 and its SPSR.
struct BankView {
    // r[0..4] are r8-r12, r[5] is r13 and r[6] is r14.
    u32 r[7];
    u32 spsr;
};

struct Regs {
    u32 r[16];
    u32 cpsr;
    u32 spsr;
    u32 s[32];
    u32 fpscr;
    BankView view[DIFF_BANKS];
};

const u32 bank_modes[DIFF_BANKS] = {ARM9_MODE_SYS, ARM9_MODE_FIQ, ARM9_MODE_IRQ,
                                    ARM9_MODE_SVC, ARM9_MODE_ABT, ARM9_MODE_UND};

u32 bank_of(u32 mode) {
    // User and System share one bank. Any other mode value also maps to it.
    switch (mode & 0x1F) {
    case ARM9_MODE_FIQ: return DIFF_BANK_FIQ;
    case ARM9_MODE_IRQ: return DIFF_BANK_IRQ;
    case ARM9_MODE_SVC: return DIFF_BANK_SVC;
    case ARM9_MODE_ABT: return DIFF_BANK_ABT;
    case ARM9_MODE_UND: return DIFF_BANK_UND;
    default: return DIFF_BANK_USR;
    }
}

// The interpreter's record seen from mode b.
BankView record_view(const Arm9Cpu &cpu, u32 b) {
    BankView v;
    // The live r8-r14 belong to the mode in cpsr. Every other bank's copies are in the record's
    // banked fields.
    u32 cur = bank_of(cpu.cpsr);
    bool want_fiq = b == DIFF_BANK_FIQ, cur_fiq = cur == DIFF_BANK_FIQ;
    for (int k = 0; k < 5; k++)
        v.r[k] = want_fiq == cur_fiq ? cpu.r[8 + k] : want_fiq ? cpu.r8_r12_fiq[k] : cpu.r8_r12_usr[k];
    const u32 r13[DIFF_BANKS] = {cpu.r13_usr, cpu.r13_fiq, cpu.r13_irq, cpu.r13_svc, cpu.r13_abt, cpu.r13_und};
    const u32 r14[DIFF_BANKS] = {cpu.r14_usr, cpu.r14_fiq, cpu.r14_irq, cpu.r14_svc, cpu.r14_abt, cpu.r14_und};
    const u32 spsr[DIFF_BANKS] = {0, cpu.spsr_fiq, cpu.spsr_irq, cpu.spsr_svc, cpu.spsr_abt, cpu.spsr_und};
    // The current bank's r13 and r14 are the live registers, so its banked copies are skipped.
    v.r[5] = b == cur ? cpu.r[13] : r13[b];
    v.r[6] = b == cur ? cpu.r[14] : r14[b];
    // The User bank has no SPSR. It reads as 0, the value run_unicorn reports for it.
    v.spsr = b == DIFF_BANK_USR ? 0 : b == cur ? cpu.spsr : spsr[b];
    return v;
}

void run_interpreter(DiffMachine *m, const DiffInput &in, Regs *out) {
    load_image(m->mem, in);
    m->outside = false;
    Arm9Cpu cpu;
    // The record is zeroed and filled field by field rather than reset, so only the input state
    // takes part.
    memset(&cpu, 0, sizeof(cpu));
    // Alternate between the page-cache fetch and the fetch through read16/read32.
    bool direct = (m->cases++ & 1) == 0;
    // On even cases both page callbacks are given; on odd cases they are null, and fetches go
    // through the read callbacks.
    cpu.bus = Arm9Bus{m, rd32, rd16, rd8, wr32, wr16, wr8, direct ? page : nullptr, direct ? page : nullptr};
    memcpy(cpu.r, in.r, sizeof(cpu.r));
    cpu.r[15] = DIFF_CODE_ADDR;
    cpu.cpsr = in.cpsr;
    cpu.spsr = in.spsr;
    cpu.r13_usr = in.bank_r13[DIFF_BANK_USR];
    cpu.r14_usr = in.bank_r14[DIFF_BANK_USR];
    cpu.r13_fiq = in.bank_r13[DIFF_BANK_FIQ];
    cpu.r14_fiq = in.bank_r14[DIFF_BANK_FIQ];
    cpu.spsr_fiq = in.bank_spsr[DIFF_BANK_FIQ];
    cpu.r13_irq = in.bank_r13[DIFF_BANK_IRQ];
    cpu.r14_irq = in.bank_r14[DIFF_BANK_IRQ];
    cpu.spsr_irq = in.bank_spsr[DIFF_BANK_IRQ];
    cpu.r13_svc = in.bank_r13[DIFF_BANK_SVC];
    cpu.r14_svc = in.bank_r14[DIFF_BANK_SVC];
    cpu.spsr_svc = in.bank_spsr[DIFF_BANK_SVC];
    cpu.r13_abt = in.bank_r13[DIFF_BANK_ABT];
    cpu.r14_abt = in.bank_r14[DIFF_BANK_ABT];
    cpu.spsr_abt = in.bank_spsr[DIFF_BANK_ABT];
    cpu.r13_und = in.bank_r13[DIFF_BANK_UND];
    cpu.r14_und = in.bank_r14[DIFF_BANK_UND];
    cpu.spsr_und = in.bank_spsr[DIFF_BANK_UND];
    // other_r8_r12 fills whichever bank is not live: user's when the case starts in FIQ, FIQ's
    // otherwise.
    if ((in.cpsr & 0x1F) == ARM9_MODE_FIQ)
        memcpy(cpu.r8_r12_usr, in.other_r8_r12, sizeof(cpu.r8_r12_usr));
    else
        memcpy(cpu.r8_r12_fiq, in.other_r8_r12, sizeof(cpu.r8_r12_fiq));
    // Set from T because cpsr is assigned directly here.
    cpu.thumb_mirror = (in.cpsr & ARM9_CPSR_T) ? 1 : 0;
    memcpy(cpu.vfp_s, in.s, sizeof(cpu.vfp_s));
    cpu.fpscr = in.fpscr;
    // The same FPEXC value is written into the reference before each run.
    cpu.fpexc = 0x40000000;
    for (u32 k = 0; k < in.steps; k++)
        arm9_step(&cpu);
    // Applied after stepping, so the flipped bits reach the outputs and the memory comparison.
    cpu.r[0] ^= m->self_test_flip;
    cpu.r13_irq ^= m->self_test_flip;
    m->mem[DIFF_DATA_BASE] ^= (u8)m->self_test_flip;
    memcpy(out->r, cpu.r, sizeof(out->r));
    out->cpsr = cpu.cpsr;
    out->spsr = cpu.spsr;
    memcpy(out->s, cpu.vfp_s, sizeof(out->s));
    out->fpscr = cpu.fpscr;
    for (u32 b = 0; b < DIFF_BANKS; b++)
        out->view[b] = record_view(cpu, b);
}

#if KESTRUM_HAVE_UNICORN
// unicorn's instruction count does not stop it before a conditional
// instruction (the stop request is honoured only after the condition's code),
// so the reference runs until the interpreter's end address, which its
// translator checks before any instruction. A permanent code hook also counts
// instructions and stops a reference that took another path.
void count_hook(uc_engine *uc, uint64_t, uint32_t, void *user) {
    // Counts instruction starts. With limit 1 the first instruction passes (0 >= 1 fails) and the
    // second stops the engine, so a reference that leaves the expected path runs no more
    // instructions than the stream has.
    DiffMachine *m = (DiffMachine *)user;
    if (m->uc_executed++ >= m->uc_limit)
        uc_emu_stop(uc);
}

// Returns the unicorn error. end: the address at which the stream ends.
uc_err run_unicorn(DiffMachine *m, const DiffInput &in, u32 end, Regs *out) {
    uc_engine *uc = m->uc;
    load_image(m->uc_mem, in);
    uc_mem_write(uc, 0, m->uc_mem, DIFF_MEM_SIZE);
    // Drops translated code for the test memory, since every case writes new code at the same
    // address.
    uc_ctl_remove_cache(uc, 0, DIFF_MEM_SIZE);
    u32 fpexc = 0x40000000;
    uc_reg_write(uc, UC_ARM_REG_FPEXC, &fpexc);
    // The banks: unicorn switches banks when its CPSR is written, so each
    // mode is entered in turn and its registers written.
    u32 cur = bank_of(in.cpsr);
    for (u32 b = 0; b < DIFF_BANKS; b++) {
        if (b == cur)
            continue;
        u32 status = 0xC0 | bank_modes[b];
        uc_reg_write(uc, UC_ARM_REG_CPSR, &status);
        uc_reg_write(uc, UC_ARM_REG_SP, &in.bank_r13[b]);
        uc_reg_write(uc, UC_ARM_REG_LR, &in.bank_r14[b]);
        if (b != DIFF_BANK_USR)
            uc_reg_write(uc, UC_ARM_REG_SPSR, &in.bank_spsr[b]);
        // other_r8_r12 goes into whichever bank is not the case's: User when the case runs in FIQ,
        // FIQ otherwise.
        if (b == (cur == DIFF_BANK_FIQ ? DIFF_BANK_USR : DIFF_BANK_FIQ))
            for (int k = 0; k < 5; k++)
                uc_reg_write(uc, UC_ARM_REG_R8 + k, &in.other_r8_r12[k]);
    }
    // This write enters the case's own mode, where the main registers and SPSR are then written.
    uc_reg_write(uc, UC_ARM_REG_CPSR, &in.cpsr);
    uc_reg_write(uc, UC_ARM_REG_SPSR, &in.spsr);
    for (int i = 0; i < 13; i++)
        uc_reg_write(uc, UC_ARM_REG_R0 + i, &in.r[i]);
    uc_reg_write(uc, UC_ARM_REG_SP, &in.r[13]);
    uc_reg_write(uc, UC_ARM_REG_LR, &in.r[14]);
    for (int i = 0; i < 32; i++)
        uc_reg_write(uc, UC_ARM_REG_S0 + i, &in.s[i]);
    uc_reg_write(uc, UC_ARM_REG_FPSCR, &in.fpscr);
    bool thumb = (in.cpsr & ARM9_CPSR_T) != 0;
    m->uc_executed = 0;
    m->uc_limit = in.steps;
    // Bit 0 of the start address selects Thumb state. The run ends on reaching the interpreter's
    // final r15, with no count or time limit; the code hook provides the instruction budget.
    uc_err e = uc_emu_start(uc, DIFF_CODE_ADDR | (thumb ? 1 : 0), end & ~1u, 0, 0);
    for (int i = 0; i < 13; i++)
        uc_reg_read(uc, UC_ARM_REG_R0 + i, &out->r[i]);
    uc_reg_read(uc, UC_ARM_REG_SP, &out->r[13]);
    uc_reg_read(uc, UC_ARM_REG_LR, &out->r[14]);
    uc_reg_read(uc, UC_ARM_REG_PC, &out->r[15]);
    uc_reg_read(uc, UC_ARM_REG_CPSR, &out->cpsr);
    uc_reg_read(uc, UC_ARM_REG_SPSR, &out->spsr);
    for (int i = 0; i < 32; i++)
        uc_reg_read(uc, UC_ARM_REG_S0 + i, &out->s[i]);
    uc_reg_read(uc, UC_ARM_REG_FPSCR, &out->fpscr);
    // The whole memory is read back into uc_mem for the word-by-word comparison.
    uc_mem_read(uc, 0, m->uc_mem, DIFF_MEM_SIZE);
    // Each bank is read by switching the engine's CPSR to that mode. The engine's state is
    // rewritten at the start of every case.
    for (u32 b = 0; b < DIFF_BANKS; b++) {
        u32 status = 0xC0 | bank_modes[b];
        uc_reg_write(uc, UC_ARM_REG_CPSR, &status);
        for (int k = 0; k < 5; k++)
            uc_reg_read(uc, UC_ARM_REG_R8 + k, &out->view[b].r[k]);
        uc_reg_read(uc, UC_ARM_REG_SP, &out->view[b].r[5]);
        uc_reg_read(uc, UC_ARM_REG_LR, &out->view[b].r[6]);
        out->view[b].spsr = 0;
        if (b != DIFF_BANK_USR)
            uc_reg_read(uc, UC_ARM_REG_SPSR, &out->view[b].spsr);
    }
    return e;
}
#endif

// Exponent all ones with a non-zero fraction. Infinities, with a zero fraction, are not NaNs.
bool nan32(u32 v) { return (v & 0x7F800000) == 0x7F800000 && (v & 0x007FFFFF); }
bool nan64(u64 v) { return (v & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (v & 0x000FFFFFFFFFFFFFull); }

} // namespace

DiffMachine *diff_open() {
#if KESTRUM_HAVE_UNICORN
    // The fields are set explicitly below as well.
    DiffMachine *m = new DiffMachine();
    m->self_test_flip = 0;
    m->cases = 0;
    memset(m->excluded, 0, sizeof(m->excluded));
    m->tally = DiffTally{0, 0, 0, 0};
    // Failing to open gives null, which every caller asserts against.
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &m->uc) != UC_ERR_OK) {
        delete m;
        return nullptr;
    }
    uc_ctl_set_cpu_model(m->uc, UC_CPU_ARM_926);
    // Only the test memory is mapped at 0, so any access outside it ends the reference run with an
    // unmapped error.
    uc_mem_map(m->uc, 0, DIFF_MEM_SIZE, UC_PROT_ALL);
    // A begin address of 1 with an end of 0 makes the hook cover every address.
    uc_hook_add(m->uc, &m->counter, UC_HOOK_CODE, (void *)count_hook, m, 1, 0);
    return m;
#else
    return nullptr;
#endif
}

void diff_close(DiffMachine *m) {
    // Accepts null, so callers can close without checking.
    if (!m)
        return;
#if KESTRUM_HAVE_UNICORN
    uc_close(m->uc);
#endif
    delete m;
}

DiffTally diff_tally(const DiffMachine *m) { return m->tally; }

void diff_print_tally(const DiffMachine *m, const char *what) {
    printf("[diff] %s: %" PRIu64 " agree, %" PRIu64 " disagree, %" PRIu64 " excluded, %" PRIu64 " known faults\n", what,
           m->tally.agree, m->tally.disagree, m->tally.skipped, m->tally.known);
    // Only rules that skipped at least one case are listed.
    for (u32 k = 0; k < diff_exclusion_count; k++)
        if (m->excluded[k])
            printf("[diff]   excluded %-50s %" PRIu64 "\n", diff_exclusions[k].name, m->excluded[k]);
}

DiffVerdict diff_run(DiffMachine *m, const DiffInput &in, std::string *report) {
    // Order of checks: exclusion rules, then known faults, then the interpreter, then the
    // reference. A case ends at the first of these that decides it.
    int ex = exclusion_index(in);
    if (ex >= 0) {
        m->excluded[ex]++;
        m->tally.skipped++;
        if (report)
            *report = diff_exclusions[ex].name;
        return DIFF_SKIPPED;
    }
    for (u32 k = 0; k < KNOWN_FAULT_COUNT; k++) {
        if (KNOWN_FAULTS[k].applies && KNOWN_FAULTS[k].applies(in)) {
            m->tally.known++;
            if (report)
                *report = KNOWN_FAULTS[k].description;
            return DIFF_KNOWN;
        }
    }
#if KESTRUM_HAVE_UNICORN
    Regs ours, ref;
    run_interpreter(m, in, &ours);
    // The reference is stopped by reaching an end address. An end equal to the start address would
    // stop it before it ran anything.
    if (ours.r[15] == DIFF_CODE_ADDR) {
        // A stream that ends where it started: the reference cannot be
        // stopped there.
        m->excluded[diff_exclusion_count - 1]++;
        m->tally.skipped++;
        if (report)
            *report = diff_exclusions[diff_exclusion_count - 1].name;
        return DIFF_SKIPPED;
    }
    uc_err e = run_unicorn(m, in, ours.r[15], &ref);
    bool ref_outside = e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_FETCH_UNMAPPED;
    // Both engines leaving the test memory is a harness limit. Only one of them leaving it is
    // reported below as a difference.
    if (ref_outside && m->outside) {
        m->excluded[diff_exclusion_count - 1]++;
        m->tally.skipped++;
        if (report)
            *report = diff_exclusions[diff_exclusion_count - 1].name;
        return DIFF_SKIPPED;
    }
    // unicorn stops at the start of the instruction after the stream; when that
    // instruction (at a branch target, in random memory) faults, the error is
    // reported although the stream itself completed. It is recognised by r15
    // having reached the interpreter's end address.
    if (e != UC_ERR_OK && ref.r[15] == ours.r[15] && ref.r[15] != DIFF_CODE_ADDR)
        e = UC_ERR_OK;
    std::string diffs;
    char buf[160];
    if (e != UC_ERR_OK) {
        snprintf(buf, sizeof(buf), "  reference stopped: %s\n", uc_strerror(e));
        diffs += buf;
    }
    if (m->outside)
        diffs += "  interpreter accessed memory outside the test memory\n";
    // All sixteen registers are compared, including r15, which checks the end address itself.
    for (int i = 0; i < 16; i++) {
        if (ours.r[i] != ref.r[i]) {
            snprintf(buf, sizeof(buf), "  r%d: expected %08X, interpreter %08X\n", i, ref.r[i], ours.r[i]);
            diffs += buf;
        }
    }
    // Only bits 31-27 (NZCVQ) and 7-0 (I, F, T and mode) are compared. Bits 26-8 are ignored.
    const u32 cpsr_mask = 0xF80000FF;
    if ((ours.cpsr ^ ref.cpsr) & cpsr_mask) {
        snprintf(buf, sizeof(buf), "  cpsr: expected %08X, interpreter %08X\n", ref.cpsr & cpsr_mask,
                 ours.cpsr & cpsr_mask);
        diffs += buf;
    }
    static const char *const bank_names[DIFF_BANKS] = {"usr", "fiq", "irq", "svc", "abt", "und"};
    // Every bank's r8-r14 and SPSR are compared, not just the current mode's.
    for (u32 b = 0; b < DIFF_BANKS; b++) {
        for (int k = 0; k < 7; k++) {
            if (ours.view[b].r[k] == ref.view[b].r[k])
                continue;
            snprintf(buf, sizeof(buf), "  r%d_%s: expected %08X, interpreter %08X\n", 8 + k, bank_names[b],
                     ref.view[b].r[k], ours.view[b].r[k]);
            diffs += buf;
        }
        if ((ours.view[b].spsr ^ ref.view[b].spsr) & cpsr_mask) {
            snprintf(buf, sizeof(buf), "  spsr_%s: expected %08X, interpreter %08X\n", bank_names[b],
                     ref.view[b].spsr & cpsr_mask, ours.view[b].spsr & cpsr_mask);
            diffs += buf;
        }
    }
    // User and System mode have no SPSR (the reference reads 0, the system keeps
    // the last value): compared only in the other modes.
    u32 final_bank = bank_of(ref.cpsr);
    if (final_bank != DIFF_BANK_USR && ((ours.spsr ^ ref.spsr) & cpsr_mask)) {
        snprintf(buf, sizeof(buf), "  spsr: expected %08X, interpreter %08X\n", ref.spsr & cpsr_mask,
                 ours.spsr & cpsr_mask);
        diffs += buf;
    }
    // Compared as double registers so one report line covers each pair.
    for (int d = 0; d < 16; d++) {
        u32 a0 = ours.s[2 * d], a1 = ours.s[2 * d + 1], b0 = ref.s[2 * d], b1 = ref.s[2 * d + 1];
        if (a0 == b0 && a1 == b1)
            continue;
        // In this mode two NaNs agree in either reading: as one double or as two singles. Example:
        // 0x7FC00000 against 0x7F800001 agree as singles.
        if (in.vfp_mode == DIFF_VFP_NAN_ANY) {
            u64 da = (u64)a1 << 32 | a0, db = (u64)b1 << 32 | b0;
            if (nan64(da) && nan64(db))
                continue;
            bool lo = a0 == b0 || (nan32(a0) && nan32(b0));
            bool hi = a1 == b1 || (nan32(a1) && nan32(b1));
            if (lo && hi)
                continue;
        }
        snprintf(buf, sizeof(buf), "  d%d (s%d:s%d): expected %08X:%08X, interpreter %08X:%08X\n", d, 2 * d + 1, 2 * d,
                 b1, b0, a1, a0);
        diffs += buf;
    }
    // Only FPSCR bits 31-28 are compared.
    if ((ours.fpscr ^ ref.fpscr) & 0xF0000000) {
        snprintf(buf, sizeof(buf), "  fpscr NZCV: expected %X, interpreter %X\n", ref.fpscr >> 28, ours.fpscr >> 28);
        diffs += buf;
    }
    int shown = 0;
    // Every differing word counts toward the verdict, but only the first eight are printed.
    for (u32 a = 0; a < DIFF_MEM_SIZE; a += 4) {
        if (memcmp(m->mem + a, m->uc_mem + a, 4) == 0)
            continue;
        if (shown++ < 8) {
            u32 x, y;
            memcpy(&x, m->uc_mem + a, 4);
            memcpy(&y, m->mem + a, 4);
            snprintf(buf, sizeof(buf), "  mem[%04X]: expected %08X, interpreter %08X\n", a, x, y);
            diffs += buf;
        }
    }
    if (diffs.empty()) {
        m->tally.agree++;
        return DIFF_AGREE;
    }
    m->tally.disagree++;
    // The full input listing goes before the differences so a failing case can be replayed by
    // hand.
    if (report)
        *report = diff_describe(in) + diffs;
    return DIFF_DISAGREE;
#else
    // Without unicorn every case that reaches this point is a skip, and diff_sweep fails earlier
    // on its null machine.
    m->tally.skipped++;
    return DIFF_SKIPPED;
#endif
}

void diff_sweep(const char *what, u32 count, u64 seed, void (*gen)(DiffRng *g, DiffInput *in)) {
    DiffMachine *m = diff_open();
    ASSERT_NE(m, nullptr) << "unicorn is not available: install the Debian package libunicorn-dev "
                             "(scripts/install-deps.sh) and build again";
    // Each sweep's numeric seed spreads into a distinct non-zero starting state, so the sweeps
    // draw different, repeatable sequences.
    DiffRng g{seed * 0x9E3779B97F4A7C15ull + 1};
    int shown = 0;
    for (u32 k = 0; k < count; k++) {
        DiffInput in;
        gen(&g, &in);
        std::string report;
        // Every case is tallied, but only the first ten disagreements are reported as failures.
        if (diff_run(m, in, &report) == DIFF_DISAGREE && shown++ < 10)
            ADD_FAILURE() << what << " case " << k << " disagrees:\n" << report;
    }
    diff_print_tally(m, what);
    diff_close(m);
}

// ---------------------------------------------------------------------------
// Tests of the harness itself.

TEST(DiffHarness, ExclusionTable) {
    // Every rule has a name and a reason; print the table so a run documents
    // what it did not compare.
    for (u32 k = 0; k < diff_exclusion_count; k++) {
        ASSERT_NE(diff_exclusions[k].name, nullptr);
        // A reason must be longer than ten characters, so an empty or token reason fails the test.
        ASSERT_GT(strlen(diff_exclusions[k].reason), 10u);
        printf("[diff] exclusion: %s: %s\n", diff_exclusions[k].name, diff_exclusions[k].reason);
    }
}

TEST(DiffHarness, ReferenceRuns) {
    DiffMachine *m = diff_open();
    ASSERT_NE(m, nullptr) << "unicorn is not available: install the Debian package libunicorn-dev "
                             "(scripts/install-deps.sh) and build again";
    // MOV r0, #1 then ADDS r1, r0, #0x80000000 on the reference alone.
    DiffInput in;
    diff_input_init(&in, false);
    diff_put_arm(&in, 0xE3A00001);
    // 0xE2901102 adds 0x02 rotated right by 2, which is 0x80000000. The sum 0x80000001 sets N and
    // leaves Z, C and V clear, which the CPSR check below expects.
    diff_put_arm(&in, 0xE2901102);
    in.steps = 2;
#if KESTRUM_HAVE_UNICORN
    Regs ref;
    // Runs the reference directly with an end two instructions past the start, with no interpreter
    // and no exclusions.
    ASSERT_EQ(run_unicorn(m, in, DIFF_CODE_ADDR + 8, &ref), UC_ERR_OK);
    EXPECT_EQ(ref.r[0], 1u);
    EXPECT_EQ(ref.r[1], 0x80000001u);
    EXPECT_EQ(ref.r[15], DIFF_CODE_ADDR + 8);
    EXPECT_EQ(ref.cpsr & 0xF0000000, 0x80000000u);
#endif
    diff_close(m);
}

TEST(DiffHarness, ExclusionsApplyToTheirCases) {
    struct Row {
        u32 insn;
        bool thumb;
        const char *expected; // null: not excluded
    } rows[] = {
        {0xE1A00000, false, nullptr},                               // MOV r0, r0
        {0xEF000000, false, "exception entry"},                     // SWI
        {0xEE110F10, false, "exception entry"},                     // MRC p15
        {0xF5D0F000, false, "condition 15 space"},                  // PLD
        {0xE08F0113, false, "r15 with a register-specified shift"}, // ADD r0, pc, r3, lsl r1
        {0xE0000190, false, "multiply register restrictions"},      // MUL r0, r0, r1
        {0xE1B0F00E, false, nullptr},                               // MOVS pc, lr (same mode)
        {0xE8BD0001, false, nullptr},                               // LDMIA sp!, {r0}
        {0xE8B10003, false, "LDM/STM restrictions"},                // LDMIA r1!, {r0, r1}
        {0xDF00, true, "exception entry"},                          // SWI 0
        {0x4408, true, "Thumb high-register operation on two low registers"},
    };
    for (const Row &row : rows) {
        DiffInput in;
        diff_input_init(&in, row.thumb);
        // An aligned stack, so the LDMIA sp! row is not caught by the unaligned-word rule.
        in.r[13] = 0x2000;
        if (row.thumb)
            diff_put_thumb(&in, (u16)row.insn);
        else
            diff_put_arm(&in, row.insn);
        // Each row checks that the rule named first in the table is the one reported, not just
        // that some rule applies.
        const char *got = diff_excluded(in);
        if (!row.expected)
            EXPECT_EQ(got, nullptr) << std::hex << row.insn;
        else
            EXPECT_STREQ(got ? got : "(none)", row.expected) << std::hex << row.insn;
    }
}

TEST(DiffHarness, DetectsDifferences) {
    DiffMachine *m = diff_open();
    ASSERT_NE(m, nullptr) << "unicorn is not available: install the Debian package libunicorn-dev "
                             "(scripts/install-deps.sh) and build again";
    DiffInput in;
    diff_input_init(&in, false);
    // The only instruction excluded by no rule, so the first run must agree.
    diff_put_arm(&in, 0xE3B00001); // MOVS r0, #1
    std::string report;
    EXPECT_EQ(diff_run(m, in, &report), DIFF_AGREE) << report;
    // 0x10 turns r0 from 1 into 0x11 and also flips r13_irq and a memory byte. The report must
    // name all three. The memory line expected below shows DIFF_DATA_BASE printing as 1000.
    m->self_test_flip = 0x10;
    EXPECT_EQ(diff_run(m, in, &report), DIFF_DISAGREE);
    EXPECT_NE(report.find("r0: expected 00000001, interpreter 00000011"), std::string::npos) << report;
    EXPECT_NE(report.find("mem[1000]"), std::string::npos) << report;
    EXPECT_NE(report.find("r13_irq"), std::string::npos) << report;
    diff_close(m);
}

TEST(DiffKnownFaults, Listed) {
    // With no known faults the test passes instead of showing as skipped.
    if (KNOWN_FAULT_COUNT == 0)
        return;
    std::string all;
    for (u32 k = 0; k < KNOWN_FAULT_COUNT; k++)
        all += std::string("\n  - ") + KNOWN_FAULTS[k].description;
    // Not a missing tool: a report that stands out in the run while faults
    // are listed (none are today).
    GTEST_SKIP() << "known interpreter faults, reported and excluded from the sweeps:" << all;
}
