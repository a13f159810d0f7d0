// Conditional data processing without the interpreter: executed by the
// bridge on the library's registers when a software interrupt stands for it
// (run.cpp), or translated by the library inside a block with its results
// selected by the condition (rules.cpp).
#pragma once
#include "common/types.h"
#include "jit/lib_internals.h"

// Executes the ARM word `w` found at `at`, whose condition has passed, on
// r0-r15 and the CPSR `*cpsr`: AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST,
// TEQ, CMP, CMN, ORR, MOV, BIC, MVN with an immediate, a register shifted by
// an immediate or a register shifted by a register (none of them r15), the
// destination not r15. r15 reads as at + 8. False, with nothing written,
// for any other word: the interpreter executes it.
bool jit_alu_execute(u32 w, u32 at, u32 *r, u32 *cpsr);

// One selected instruction.
struct JitSelectOne {
    u8 active;
    u8 rd;                       // destination (none for the compares)
    u8 writes_rd;                // not a compare
    u8 flags;                    // the S bit or a compare
    u8 cond;                     // its condition
    u32 at;                      // its address
    JitIrValue old_rd, old_cpsr; // before it
};

// A conditional data-processing instruction inside a block, translated as
// the same instruction without its condition between two pieces of IR: the
// first notes the destination and the CPSR before it, the second (emitted
// before the next instruction) keeps its results only when the condition
// held on the flags before it. The block goes on past it, where the
// library would end a block (and the bridge would end it earlier, before
// the instruction).
//
// The bridge holds one, for the block being translated: the word the
// library fetched last (planned: its first piece comes before it) and the
// one whose second piece comes before the next instruction (the library
// fetches each word before it translates it).
struct JitSelect {
    JitSelectOne planned, open;
};

// The ARM word is one a selection can stand for: data processing the
// library translates, conditional, not writing r15.
bool jit_select_fits(u32 w);
// The word the library then translates: `w` without its condition.
inline u32 jit_select_word(u32 w) { return (w & 0x0FFFFFFFu) | 0xE0000000u; }
// Called with the word before the library sees it.
void jit_select_plan(JitSelect *s, u32 w, u32 at);
// Called before each ARM instruction the library translates (`ir` is its
// A32 IR emitter): emits what a selection needs at `pc`.
void jit_select_emit(JitSelect *s, u32 pc, void *ir);
