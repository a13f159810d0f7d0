// Translation rules: what the library may translate itself, and what it sees
// instead of the instructions it must not.
//
// The library executes guest code as user-level code of the current mode: it
// has no CP15, no SPSR and no banked registers, and it knows later
// architecture versions than the ARM9's. Every word it fetches passes through
// MemoryReadCode, which hands it on unchanged or substitutes:
//
// - an undefined instruction (always executed, whatever the original's
//   condition) for what the interpreter must execute: coprocessor accesses
//   other than the VFP's, LDM/STM with the S bit, the unconditional space,
//   MSR/MRS of the SPSR, encodings the ARM9 leaves undefined or
//   unpredictable, and a lone Thumb BL/BLX half. The library reports it
//   through ExceptionRaised at the instruction's address; the run ends there
//   and the interpreter executes the original word;
// - a no-op for the CP15 c7 operations (cache and write-buffer maintenance,
//   wait for interrupt), which the interpreter ignores too;
// - the same instruction without its condition for conditional data
//   processing outside a conditional run, between pieces of IR the bridge
//   emits that keep its results only when the condition held (alu.cpp);
// - a software interrupt with the original condition (a CallSVC site) for
//   MSR writes to the control, extension or status fields, for I-cache
//   invalidations and for a conditional flag write that begins a block: the
//   bridge applies them in CallSVC (run.cpp), which reads the original word
//   where the translation read it (jit_translated_word). No table keyed by
//   address says what a site is: two translations of one address (a block
//   that begins there and one that runs through it) may treat the word
//   differently, and what the word is follows from memory alone.
//
// Time: the library asks GetTicksForCode for every instruction, and counts a
// block's conditional run as one tick per skipped instruction when its
// condition fails. The interpreter charges an instruction's full cost whether
// or not its condition passes, so the bridge follows the library's
// conditional-block rules during translation and corrects both counts of the
// block (PreCodeTranslationHook).
#include <cstring>

#include "jit/alu.h"
#include "jit/bridge.h"
#include "jit/lib_internals.h"

namespace {

inline u32 bits(u32 w, u32 hi, u32 lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }
inline bool bit(u32 w, u32 n) { return (w >> n) & 1; }

JitRule handback_if(bool c) { return c ? JIT_HANDBACK : JIT_TRANSLATE; }

// Data processing (register or immediate operand), outside the
// miscellaneous space.
JitRule data_processing(u32 w) {
    const u32 op = bits(w, 24, 21), rd = bits(w, 15, 12), rn = bits(w, 19, 16);
    const bool s = bit(w, 20), compare = op >= 8 && op <= 11;
    if (rd == 15 && (s || compare))
        return JIT_HANDBACK;        // exception return (or the obsolete P forms)
    if (!bit(w, 25) && bit(w, 4)) { // shift by a register: r15 is unpredictable
        if (rd == 15 || rn == 15 || bits(w, 3, 0) == 15 || bits(w, 11, 8) == 15)
            return JIT_HANDBACK;
    }
    return JIT_TRANSLATE;
}

// MSR to the CPSR: the flags alone are the library's; any other field is a
// request the bridge applies with the interpreter's masks. The SPSR and an
// empty mask belong to the interpreter.
JitRule msr(u32 w, bool immediate) {
    if (bit(w, 22))
        return JIT_HANDBACK;
    if (!immediate && bits(w, 3, 0) == 15)
        return JIT_HANDBACK;
    const u32 mask = bits(w, 19, 16);
    if (mask & 7)
        return JIT_MSR;
    return mask == 8 ? JIT_TRANSLATE : JIT_HANDBACK;
}

// Bits 27-25 = 000 with bits 7 and 4 set: multiplies, swaps and the extra
// loads and stores.
JitRule multiply_or_extra(u32 w) {
    const u32 rn = bits(w, 19, 16), rd = bits(w, 15, 12), rs = bits(w, 11, 8), rm = bits(w, 3, 0);
    if (bits(w, 6, 5) == 0) {
        if ((w & 0x0FC000F0) == 0x00000090) { // MUL, MLA (MUL's Rn should be zero)
            if (rn == 15 || rd == 15 || rs == 15 || rm == 15)
                return JIT_HANDBACK;
            return handback_if(!bit(w, 21) && rd != 0);
        }
        if ((w & 0x0F8000F0) == 0x00800090) // UMULL, UMLAL, SMULL, SMLAL
            return handback_if(rn == 15 || rd == 15 || rs == 15 || rm == 15 || rn == rd);
        if ((w & 0x0FB00FF0) == 0x01000090) // SWP, SWPB
            return handback_if(rn == 15 || rd == 15 || rm == 15 || rn == rd || rn == rm);
        return JIT_HANDBACK; // the multiply space of later architectures
    }
    const bool pre = bit(w, 24), wbit = bit(w, 21), load = bit(w, 20), imm = bit(w, 22);
    const bool writeback = !pre || wbit;
    if (!pre && wbit)
        return JIT_HANDBACK;
    if (!imm && (bits(w, 11, 8) != 0 || rm == 15))
        return JIT_HANDBACK;
    if (rd == 15 || (writeback && (rn == 15 || rn == rd)))
        return JIT_HANDBACK;
    if (!load && bits(w, 6, 5) >= 2) { // LDRD, STRD: an even pair below r14
        if ((rd & 1) || rd == 14)
            return JIT_HANDBACK;
        if (writeback && rn == rd + 1)
            return JIT_HANDBACK;
        if (!imm && (rm == rd || rm == rd + 1))
            return JIT_HANDBACK;
    }
    return JIT_TRANSLATE;
}

// Opcodes 10xx without S: the miscellaneous instructions of ARMv5TE.
JitRule miscellaneous(u32 w) {
    const u32 rn = bits(w, 19, 16), rd = bits(w, 15, 12), rs = bits(w, 11, 8), rm = bits(w, 3, 0);
    if ((w & 0x0FBF0FFF) == 0x010F0000)
        return handback_if(bit(w, 22) || rd == 15); // MRS
    if ((w & 0x0FB0FFF0) == 0x0120F000)
        return msr(w, false);
    if ((w & 0x0FFFFFF0) == 0x012FFF10)
        return handback_if(rm == 15); // BX
    if ((w & 0x0FFFFFF0) == 0x012FFF30)
        return handback_if(rm == 15); // BLX (register)
    if ((w & 0x0FFF0FF0) == 0x016F0F10)
        return handback_if(rd == 15 || rm == 15); // CLZ
    if ((w & 0x0F900FF0) == 0x01000050)
        return handback_if(rd == 15 || rn == 15 || rm == 15); // QADD..QDSUB
    if ((w & 0x0F900090) == 0x01000080) {                     // SMLA<x><y>, SMLAW, SMULW, SMLAL<x><y>, SMUL<x><y>
        if (rn == 15 || rd == 15 || rs == 15 || rm == 15)
            return JIT_HANDBACK;
        const u32 op = bits(w, 22, 21);
        if (op == 2 && rn == rd)
            return JIT_HANDBACK;
        if ((op == 3 || (op == 1 && bit(w, 5))) && rd != 0)
            return JIT_HANDBACK; // a non-zero Rn field
        return JIT_TRANSLATE;
    }
    return JIT_HANDBACK;
}

// LDR, STR, LDRB, STRB.
JitRule single_transfer(u32 w) {
    const u32 rn = bits(w, 19, 16), rd = bits(w, 15, 12), rm = bits(w, 3, 0);
    const bool pre = bit(w, 24), byte = bit(w, 22), wbit = bit(w, 21), load = bit(w, 20);
    const bool writeback = !pre || wbit;
    if (!pre && wbit)
        return JIT_HANDBACK; // the user-mode forms
    if (writeback && (rn == 15 || rn == rd))
        return JIT_HANDBACK;
    if (load && byte && rd == 15)
        return JIT_HANDBACK; // also the preload hint of this encoding
    if (bit(w, 25) && (rm == 15 || (writeback && rm == rn)))
        return JIT_HANDBACK;
    return JIT_TRANSLATE;
}

// LDM, STM.
JitRule block_transfer(u32 w) {
    const u32 rn = bits(w, 19, 16), list = w & 0xFFFF;
    if (bit(w, 22) || rn == 15 || list == 0)
        return JIT_HANDBACK;
    if (bit(w, 21) && ((list >> rn) & 1))
        return JIT_HANDBACK; // written-back base in the list
    return JIT_TRANSLATE;
}

// VFP data processing on coprocessor 10 (single) or 11 (double): the VFPv2
// operations. A double register has only 16 names here: an encoding naming
// d16-d31 is the interpreter's.
JitRule vfp_data(u32 w) {
    const bool dbl = bits(w, 11, 8) == 11;
    const u32 op = (bit(w, 23) << 3) | (bit(w, 21) << 2) | (bit(w, 20) << 1) | bit(w, 6);
    const bool d_hi = bit(w, 22), n_hi = bit(w, 7), m_hi = bit(w, 5);
    if (op <= 8)
        return handback_if(dbl && (d_hi || n_hi || m_hi));
    if (op != 15)
        return JIT_HANDBACK;
    switch ((bits(w, 19, 16) << 1) | n_hi) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03: // FCPY, FABS, FNEG, FSQRT
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B: // FCMP, FCMPE, FCMPZ, FCMPEZ
        return handback_if(dbl && (d_hi || m_hi));
    case 0x0F: // FCVTDS (cp10: Dd := Sm), FCVTSD (cp11: Sd := Dm)
        return handback_if(dbl ? m_hi : d_hi);
    case 0x10:
    case 0x11: // FUITO, FSITO
        return handback_if(dbl && d_hi);
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B: // FTOUI, FTOUIZ, FTOSI, FTOSIZ
        return handback_if(dbl && m_hi);
    default: return JIT_HANDBACK;
    }
}

// VFP register transfers (MCR/MRC forms). The system registers (FPSID, FPSCR,
// FPEXC) live in the CPU record and belong to the interpreter; FMSTAT copies
// the compare flags, which both engines keep.
JitRule vfp_transfer(u32 w) {
    const bool dbl = bits(w, 11, 8) == 11;
    const u32 opc1 = bits(w, 23, 21), rd = bits(w, 15, 12);
    if (opc1 == 7)
        return handback_if((w & 0x0FFFFFFF) != 0x0EF1FA10);
    if (rd == 15)
        return JIT_HANDBACK;
    if (!dbl && opc1 == 0 && (w & 0x6F) == 0)
        return JIT_TRANSLATE; // FMSR, FMRS
    if (dbl && opc1 <= 1 && (w & 0xEF) == 0)
        return JIT_TRANSLATE; // FMDLR, FMDHR, FMRDL, FMRDH
    return JIT_HANDBACK;
}

// VFP loads and stores and the two-register transfers (coprocessor 10 or 11
// in the LDC/STC/MCRR/MRRC space).
JitRule vfp_load_store(u32 w) {
    const bool dbl = bits(w, 11, 8) == 11;
    const u32 rn = bits(w, 19, 16), rd = bits(w, 15, 12);
    if ((w & 0x0FE00000) == 0x0C400000) { // FMDRR, FMRRD, FMSRR, FMRRS
        const u32 first = dbl ? 2 * bits(w, 3, 0) : (bits(w, 3, 0) << 1 | bit(w, 5));
        if ((w & 0xD0) != 0x10 || (dbl && bit(w, 5)) || first == 31)
            return JIT_HANDBACK;
        return handback_if(rd == 15 || rn == 15 || (bit(w, 20) && rd == rn));
    }
    const bool pre = bit(w, 24), up = bit(w, 23), wb = bit(w, 21);
    const u32 count = w & 0xFF;
    const u32 first = dbl ? 2 * rd : (rd << 1 | bit(w, 22));
    if (dbl && bit(w, 22))
        return JIT_HANDBACK;
    if (pre && !wb)
        return JIT_TRANSLATE; // FLDS, FSTS, FLDD, FSTD
    // FLDM/FSTM: increment after (with or without write-back) or decrement
    // before with write-back; a register list inside s0-s31 (d0-d15).
    if (!((!pre && up) || (pre && !up && wb)))
        return JIT_HANDBACK;
    if (rn == 15 || count == 0 || (dbl && (count & 1)))
        return JIT_HANDBACK;
    return handback_if(first + count > 32);
}

// MCR p15 with CRn = 7: the cache, write-buffer and wait-for-interrupt
// operations. The data-cache and write-buffer ones are no-ops in both
// engines; those of the I-cache and the prefetch buffer tell the bridge
// which translated code to drop.
JitRule cp15_c7(u32 w) { return jit_c7_code_op(bits(w, 3, 0), bits(w, 7, 5)) ? JIT_ICACHE : JIT_NOP; }

} // namespace

JitCodeOp jit_c7_code_op(u32 crm, u32 op2) {
    if (crm == 5 || crm == 7) { // the I-cache (5) or both caches (7)
        switch (op2) {
        case 0:
        case 2: return JIT_CODE_ALL; // whole cache, one set/way
        case 1: return JIT_CODE_LINE;
        case 4: return crm == 5 ? JIT_CODE_NEXT : JIT_CODE_NONE;
        default: return JIT_CODE_NONE;
        }
    }
    return crm == 13 && op2 == 1 ? JIT_CODE_LINE : JIT_CODE_NONE; // prefetch an I-cache line
}

JitRule jit_arm_rule(u32 w) {
    if ((w >> 28) == 0xF) {
        if ((w & 0x0E000000) == 0x0A000000)
            return JIT_TRANSLATE; // BLX (immediate)
        if ((w & 0x0F70F000) == 0x0550F000)
            return JIT_TRANSLATE; // PLD (immediate): a hint
        return JIT_HANDBACK;      // CPS, RFE, SRS, the coprocessor "2" forms, ...
    }
    switch (bits(w, 27, 25)) {
    case 0:
        if ((w & 0x90) == 0x90)
            return multiply_or_extra(w);
        if ((w & 0x01900000) == 0x01000000)
            return miscellaneous(w);
        return data_processing(w);
    case 1:
        if ((w & 0x01900000) == 0x01000000) {
            if ((w & 0x0FB0F000) == 0x0320F000)
                return msr(w, true);
            return JIT_HANDBACK; // undefined on the ARM9 (later: MOVW, MOVT, hints)
        }
        return data_processing(w);
    case 2: return single_transfer(w);
    case 3:
        if (bit(w, 4))
            return JIT_HANDBACK; // the media space: undefined on the ARM9
        return single_transfer(w);
    case 4: return block_transfer(w);
    case 5: return JIT_TRANSLATE; // B, BL
    case 6: {
        const u32 cp = bits(w, 11, 8);
        return cp == 10 || cp == 11 ? vfp_load_store(w) : JIT_HANDBACK;
    }
    default: {
        if (bit(w, 24))
            return JIT_TRANSLATE; // SWI
        const u32 cp = bits(w, 11, 8);
        if (cp == 10 || cp == 11)
            return bit(w, 4) ? vfp_transfer(w) : vfp_data(w);
        if (cp == 15 && (w & 0x00100010) == 0x00000010 && bits(w, 19, 16) == 7)
            return cp15_c7(w);
        return JIT_HANDBACK;
    }
    }
}

JitRule jit_thumb_rule(u32 h) {
    h &= 0xFFFF;
    if (h >= 0xE800)
        return JIT_HANDBACK; // a BL/BLX half on its own
    if ((h & 0xF000) == 0xB000) {
        switch ((h >> 8) & 15) {
        case 0x0: // ADD/SUB SP, #imm
            return JIT_TRANSLATE;
        case 0x4:
        case 0x5:
        case 0xC:
        case 0xD: // PUSH, POP
            return handback_if((h & 0x1FF) == 0);
        default: // BKPT and the later architectures' forms
            return JIT_HANDBACK;
        }
    }
    if ((h & 0xFF00) == 0xDE00)
        return JIT_HANDBACK;      // undefined
    if ((h & 0xFF00) == 0x4700) { // BX, BLX (register)
        if (h & 7)
            return JIT_HANDBACK;
        return handback_if((h & 0x80) && ((h >> 3) & 15) == 15);
    }
    if ((h & 0xFF00) == 0x4500 && (h & 0xC0) == 0)
        return JIT_HANDBACK;      // CMP of two low registers
    if ((h & 0xF000) == 0xC000) { // STMIA, LDMIA
        const u32 rn = (h >> 8) & 7, list = h & 0xFF;
        return handback_if(list == 0 || ((list >> rn) & 1));
    }
    return JIT_TRANSLATE;
}

JitRule jit_thumb_pair_rule(u32 first, u32 second) {
    first &= 0xFFFF;
    second &= 0xFFFF;
    if ((first >> 11) != 0x1E)
        return jit_thumb_rule(first);
    if ((second >> 11) == 0x1F)
        return JIT_TRANSLATE; // BL
    if ((second >> 11) == 0x1D)
        return handback_if(second & 1); // BLX (immediate)
    return JIT_HANDBACK;                // a BL prefix followed by something else: interpreted alone
}

// ---------------------------------------------------------------------------
// The translation in progress.
// ---------------------------------------------------------------------------

// The library's block under translation is reached through the bindings of
// lib_internals.h (its cycle counts, the store mark).

namespace {

enum : u8 { COND_NONE, COND_TRANSLATING, COND_TRAILING };

inline u32 cost(u32 word, bool thumb) { return arm9_cycles_for(word, thumb); }

// Replaces the halfword at `addr` inside the word read from addr & ~3.
inline u32 with_half(u32 word, u32 addr, u32 half) {
    return (addr & 2) ? (word & 0xFFFF) | half << 16 : (word & 0xFFFF0000u) | half;
}

inline u32 half_at(u32 word, u32 addr) { return (addr & 2) ? word >> 16 : word & 0xFFFF; }

} // namespace

namespace {

// The base register of an instruction that may write memory, or -1.
int arm_store_base(u32 w) {
    if ((w >> 28) == 0xF || bit(w, 20))
        return -1; // the unconditional space is handed back; bit 20 is L (a load) in every store's encoding
    const int rn = (int)bits(w, 19, 16);
    switch (bits(w, 27, 25)) {
    case 2: // STR, STRB, STRT, STRBT
    case 3:
    case 4: // STM
    case 6: // STC: the VFP's stores
        return rn;
    case 0:
        if (!bit(w, 7) || !bit(w, 4))
            return -1;
        if (bits(w, 6, 5) == 0)
            return (w & 0x0FB00FF0) == 0x01000090 ? rn : -1; // SWP, SWPB
        return bits(w, 6, 5) == 2 ? -1 : rn;                 // STRH, STRD (LDRD has L clear too)
    default: return -1;
    }
}

int thumb_store_base(u32 h) {
    switch (h >> 12) {
    case 5: return bits(h, 11, 9) <= 2 ? (int)bits(h, 5, 3) : -1; // STR, STRH, STRB, register offset
    case 6:
    case 7:
    case 8: return bit(h, 11) ? -1 : (int)bits(h, 5, 3);   // STR, STRB, STRH, immediate offset
    case 9: return bit(h, 11) ? -1 : 13;                   // STR, SP-relative
    case 11: return (h & 0xFE00) == 0xB400 ? 13 : -1;      // PUSH
    case 12: return bit(h, 11) ? -1 : (int)bits(h, 10, 8); // STMIA
    default: return -1;
    }
}

// An ARM instruction the library may translate into a write of the CPSR's
// flags (or other state its conditional blocks stop at): S-bit data
// processing and multiplies, MSR, the saturating and DSP multiplies that set
// Q, and transfers of the VFP's system registers. It errs on the side of
// yes.
bool arm_writes_cpsr(u32 w) {
    switch (bits(w, 27, 25)) {
    case 0:
        if (bits(w, 24, 23) == 2 && !bit(w, 20)) // the miscellaneous space: MSR, QADD and the like, SMLA<x><y>
            return (bit(w, 21) && bits(w, 7, 4) == 0) || bits(w, 7, 4) == 5 || (bit(w, 7) && !bit(w, 4));
        if (bit(w, 7) && bit(w, 4))
            return bits(w, 6, 5) == 0 && bits(w, 24, 22) == 0 && bit(w, 20); // MULS, MLAS, the long multiplies
        return bit(w, 20);
    case 1: return bit(w, 20) || bits(w, 24, 23) == 2; // S-bit data processing, compares, MSR
    case 7: return !bit(w, 24) && bit(w, 4) && (bits(w, 11, 8) == 10 || bits(w, 11, 8) == 11);
    default: return false;
    }
}

} // namespace

// A conditional flag write cannot begin one of the library's conditional
// blocks (its block would end after it with a link that tests the cycles
// only while its target is untranslated). One that is not selected (a
// multiply, or any in a single step) becomes a CallSVC site, which executes
// it; a conditional VFP store or flag write is handed back (the library's
// VFP code cannot be run on the record), and so is charged nothing by the
// library. Other words take their usual rule.
JitRule jit_arm_first_rule(u32 w) {
    const JitRule rule = jit_arm_rule(w);
    if (rule != JIT_TRANSLATE || (w >> 28) >= 14)
        return rule;
    const bool flags = arm_writes_cpsr(w);
    if (bits(w, 27, 25) >= 6 && (flags || arm_store_base(w) >= 0))
        return JIT_HANDBACK;
    return flags ? JIT_MSR : JIT_TRANSLATE;
}

// The library knows no longest block: a run through memory of
// instructions that never end a block (zeros read from unmapped space)
// would be translated as one block to the end of the address space. A
// branch to the instruction itself ends the block before it (after 256
// instructions, or VFLASH_JITBLOCK); the next block starts there and
// translates it. Blocks also end where a grid of that many instructions
// begins a cell: a block entered in the middle of straight-line code
// (the return from an interrupt) then runs only to the next cell, and
// the code after it is the blocks already translated, instead of a new
// series of blocks offset from them.
bool Bridge::block_ends_at(u32 here) {
    const u32 cell = env.block_limit << (xl.thumb ? 1 : 2);
    if (xl.second_half || (++xl.count <= env.block_limit && (here == xl.start || here % cell != 0)))
        return false;
    xl.pending_pc = here;
    xl.pass_ticks = xl.fail_ticks = 0;
    xl.pending_word = JIT_ARM_SELF_BRANCH;
    return true;
}

// An ARM word at pc: the word the library translates instead, and the
// ticks it is to count.
u32 Bridge::fetch_arm(u32 pc, u32 word, bool hot_line) {
    xl.next = pc + 4;
    u32 out = word;
    u64 pass = cost(word, false), fail = pass;
    // A conditional data-processing instruction outside a conditional
    // run: the library translates it without its condition between the
    // bridge's pieces of IR, which keep its results only when the
    // condition held, and the block goes on past it. Not in a single
    // step, whose block ends before the piece that follows it.
    if (!hot_line && env.halt_on_memory && !stepping && xl.state == COND_NONE && jit_select_fits(word) &&
        jit_arm_rule(word) == JIT_TRANSLATE) {
        jit_select_plan(&xl.select, word, pc);
        out = jit_select_word(word);
        xl.pending_pc = pc;
        xl.pending_word = out;
        xl.pass_ticks = xl.fail_ticks = pass;
        return out;
    }
    // The library ends a block before a conditional instruction it cannot
    // add to the block, and a conditional block after an instruction
    // that writes the flags, with a link that skips the cycle test once
    // its target is translated and makes it while it is not: where a run
    // ends would depend on what was translated before. A branch to the
    // instruction ends the block before it instead (its link tests the
    // cycles either way). A conditional flag write that begins a block
    // and is not selected above (a multiply, or any in a single step)
    // becomes a software interrupt with its condition, which CallSVC
    // executes (data processing itself, the rest on the interpreter; the
    // block ends through the dispatcher, which tests the cycles). A
    // conditional store that begins a block is translated unmarked (see
    // PreCodeTranslationHook); a conditional VFP store or transfer there
    // is handed back.
    const u32 cond = word >> 28;
    if (!hot_line && !xl.first && env.halt_on_memory &&
        (xl.state == COND_NONE
             ? cond < 14
             : arm_writes_cpsr(word) || (cond < 14 && (xl.state != COND_TRANSLATING || cond != xl.cond)))) {
        xl.pending_pc = pc;
        xl.pass_ticks = xl.fail_ticks = 0;
        xl.pending_word = JIT_ARM_SELF_BRANCH;
        return JIT_ARM_SELF_BRANCH;
    }
    const JitRule rule = hot_line                         ? JIT_HANDBACK
                         : xl.first && env.halt_on_memory ? jit_arm_first_rule(word)
                                                          : jit_arm_rule(word);
    switch (rule) {
    case JIT_TRANSLATE:
        // A software interrupt that executes is handed back, and the
        // interpreter charges it.
        if ((word & 0x0F000000u) == 0x0F000000u)
            pass = 0;
        break;
    case JIT_HANDBACK:
        out = JIT_ARM_UDF;
        pass = fail = 0; // the interpreter charges it
        break;
    case JIT_NOP: out = JIT_ARM_NOP; break;
    case JIT_MSR:
    case JIT_ICACHE: out = jit_arm_site(word); break;
    }
    xl.pending_pc = pc;
    xl.pending_word = out;
    xl.pass_ticks = pass;
    xl.fail_ticks = fail;
    return out;
}

// Thumb: one fetch per halfword, the second half of a BL/BLX pair right
// after the first; the word read, with the halfword of the instruction at
// xl.next replaced where the library is to translate something else.
u32 Bridge::fetch_thumb(u32 word, bool hot_line) {
    if (xl.second_half) {
        xl.second_half = 0;
        return word;
    }
    const u32 pc = xl.next;
    const u32 half = half_at(word, pc);
    xl.pending_pc = pc;
    xl.pending_word = half;
    if (!hot_line && (half >> 11) == 0x1E) { // a BL prefix: judged with the halfword after it
        const u32 next_word = cpu->bus.read32(cpu->bus.user, (pc + 2) & ~3u);
        const u32 second = half_at(next_word, pc + 2);
        if (jit_thumb_pair_rule(half, second) == JIT_TRANSLATE && !line_hot((pc + 2) >> 6)) {
            mark_code(pc + 2, next_word);
            xl.second_half = 1;
            xl.next = pc + 4;
            xl.pass_ticks = xl.fail_ticks = cost(half, true) + cost(second, true);
            return word;
        }
        xl.next = pc + 2;
        xl.pass_ticks = xl.fail_ticks = 0;
        xl.pending_word = JIT_THUMB_UDF;
        return with_half(word, pc, JIT_THUMB_UDF);
    }
    xl.next = pc + 2;
    if (!hot_line && jit_thumb_rule(half) == JIT_TRANSLATE) {
        xl.pass_ticks = xl.fail_ticks = (half & 0xFF00) == 0xDF00 ? 0 : cost(half, true); // SWI: as in ARM state
        return word;
    }
    xl.pass_ticks = xl.fail_ticks = 0;
    xl.pending_word = JIT_THUMB_UDF;
    return with_half(word, pc, JIT_THUMB_UDF);
}

std::optional<u32> Bridge::MemoryReadCode(u32 vaddr) {
    if (probe)
        return probe->MemoryReadCode(vaddr);
    resync_page_table();
    code_words_read++;
    const u32 word = cpu->bus.read32(cpu->bus.user, vaddr & ~3u);
    // A hot line is handed back instruction by instruction (the run driver
    // then interprets on while the PC stays in it) and is not code: stores
    // to it drop nothing, so they may go straight to memory (its page stays
    // in the host page table while no line of it is code). Its stubs hand
    // back whatever it holds.
    const bool hot_line = line_hot(vaddr >> 6);
    if (!hot_line)
        mark_code(vaddr, word);

    // The library translates a block at the PC and state it holds: a fetch
    // under another start (or state) begins a new block.
    const u32 start = jit->Regs()[15];
    const u8 thumb = (jit->Cpsr() >> 5) & 1;
    if (!xl.active || start != xl.start || thumb != xl.thumb) {
        xl = {};
        xl.active = 1;
        xl.thumb = thumb;
        xl.start = start;
        xl.next = start;
        xl.first = 1;
    }

    const u32 here = thumb ? xl.next : vaddr & ~3u;
    if (block_ends_at(here))
        return thumb ? with_half(word, here, JIT_THUMB_SELF_BRANCH) : JIT_ARM_SELF_BRANCH;
    return thumb ? fetch_thumb(word, hot_line) : fetch_arm(here, word, hot_line);
}

// Called after the fetch of an instruction and before the library decodes
// it. The library's conditional blocks: a block may begin with a run of
// instructions sharing one condition, skipped together when it fails (one
// tick each); an instruction with another condition, or any conditional one
// after the block has begun otherwise, ends the block before it. Following
// those rules the bridge knows what the library is about to count and makes
// both counts the interpreter's.
void Bridge::mark_store(u32 pc, Dynarmic::A32::IREmitter &ir) { jit_ir_mark(ir, pc, xl.ticks_before); }

void Bridge::PreCodeTranslationHook(bool is_thumb, u32 pc, Dynarmic::A32::IREmitter &ir) {
    if (probe)
        return probe->PreCodeTranslationHook(is_thumb, pc, ir);
    if (!is_thumb)
        jit_select_emit(&xl.select, pc, &ir);
    // Not before a conditional instruction that begins a block: the library
    // takes a block that already holds anything for one that must end
    // before such an instruction. Nothing came before it in the block then,
    // and D31 holds no other store's mark: a mark is cleared after its store
    // (unless the next store's replaces it), and a run that stopped at a
    // store clears it. Nor in a single step, a block of one instruction.
    if (xl.active && env.halt_on_memory) {
        const bool store =
            is_thumb ? thumb_store_base(xl.pending_word & 0xFFFF) >= 0 : arm_store_base(xl.pending_word) >= 0;
        if (store && !stepping && (is_thumb || !xl.first || (xl.pending_word >> 28) >= 14)) {
            mark_store(pc, ir);
            xl.marked = 1;
        } else if (xl.marked) {
            jit_ir_mark(ir, 0, 0);
            xl.marked = 0;
        }
    }
    xl.ticks_before += (u32)xl.pass_ticks;
    xl.pending_ticks = xl.pass_ticks;
    if (is_thumb || !xl.active) {
        xl.first = 0;
        return;
    }
    const u32 c = xl.pending_word >> 28;
    const bool always = c >= 14; // AL, and the unconditional space
    void *block = jit_block_of(ir);
    switch (xl.state) {
    case COND_NONE:
        if (always)
            break;
        if (!xl.first)
            return; // ends the block before it; translated again as a block start
        // The library will set the failed count to (cycles so far) + 1 and
        // then add the instruction's ticks to the cycles so far (0).
        xl.state = COND_TRANSLATING;
        xl.cond = c;
        jit_block_cycles(block) += xl.fail_ticks - 1;
        xl.pending_ticks = xl.pass_ticks - (xl.fail_ticks - 1);
        break;
    case COND_TRANSLATING:
        if (always) {
            xl.state = COND_TRAILING;
        } else if (c == xl.cond) {
            jit_block_fail_cycles(block) += xl.fail_ticks - 1; // the library adds 1
        } else {
            return; // ends the block
        }
        break;
    default:
        if (!always)
            return;
        break;
    }
    xl.first = 0;
}

u64 Bridge::GetTicksForCode(bool is_thumb, u32 vaddr, u32 instruction) {
    if (probe)
        return probe->GetTicksForCode(is_thumb, vaddr, instruction);
    if (xl.active && vaddr == xl.pending_pc)
        return xl.pending_ticks;
    if (is_thumb && instruction > 0xFFFF)
        return cost(instruction >> 16, true) + cost(instruction, true);
    return cost(instruction, is_thumb);
}
