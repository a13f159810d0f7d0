// The data-processing instructions the bridge executes itself, on the
// library's registers, when one that writes the flags begins a block under
// a condition (run.cpp): cheaper than a step of the interpreter, with its
// results and flags.
#pragma once
#include "common/types.h"

// Executes the ARM word `w` found at `at`, whose condition has passed, on
// r0-r15 and the CPSR `*cpsr`: AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST,
// TEQ, CMP, CMN, ORR, MOV, BIC, MVN with an immediate, a register shifted by
// an immediate or a register shifted by a register (none of them r15), the
// destination not r15. r15 reads as at + 8. False, with nothing written,
// for any other word: the interpreter executes it.
bool jit_alu_execute(u32 w, u32 at, u32 *r, u32 *cpsr);
