// Differential testing of the ARM9 interpreter against unicorn's ARM926 model.
//
// A case is a short instruction stream placed at DIFF_CODE_ADDR plus a register
// and VFP state. diff_run executes it on both engines from identical memory and
// compares r0-r15, the CPSR and SPSR (NZCVQ, I, F, T, mode), the banked
// registers of every mode, s0-s31, the FPSCR condition flags and the whole test
// memory.
//
// Where the two engines legitimately differ (the architecture leaves a result
// UNPREDICTABLE, this system deliberately simplifies the ARM926, or the
// reference has a known fault), the case is skipped. Every such rule lives in
// one table, diff_exclusions in diff_harness_test.cpp, with its reason; the
// generators stay free to produce any encoding.
#pragma once
#include <string>
#include "common/types.h"

#if __has_include(<unicorn/unicorn.h>)
#define KESTRUM_HAVE_UNICORN 1
#else
#define KESTRUM_HAVE_UNICORN 0
#endif

enum : u32 {
    DIFF_MEM_SIZE = 0x4000,  // 16 KB of flat memory, mapped at address 0
    DIFF_CODE_ADDR = 0x100,  // where the instruction stream starts
    DIFF_DATA_BASE = 0x1000, // loads and stores should stay in [DATA_BASE, MEM_SIZE)
    DIFF_MAX_CODE = 32,      // bytes of code per case
};

// Bank indices: User and System share one.
enum : u32 { DIFF_BANK_USR, DIFF_BANK_FIQ, DIFF_BANK_IRQ, DIFF_BANK_SVC, DIFF_BANK_ABT, DIFF_BANK_UND, DIFF_BANKS };

// How VFP registers written by the case are compared: NaN payloads are not
// compared (see the exclusion table), so two NaNs of the right width agree.
enum DiffVfpMode : u32 {
    DIFF_VFP_EXACT = 0,
    DIFF_VFP_NAN_ANY = 1, // any two NaNs agree, read as single or as double
};

struct DiffInput {
    u32 r[16]; // r15 is ignored: execution starts at DIFF_CODE_ADDR
    u32 cpsr;  // T selects Thumb; any mode
    u32 spsr;  // the current mode's SPSR
    // Registers of the modes that are not running, by DIFF_BANK_* (the running
    // mode's entries are ignored), and the r8-r12 set not in use: FIQ's, or
    // the shared one when FIQ mode runs.
    u32 bank_r13[6], bank_r14[6], bank_spsr[6];
    u32 other_r8_r12[5];
    u32 s[32];
    u32 fpscr;
    u8 code[DIFF_MAX_CODE];
    u32 code_len; // bytes
    u32 steps;    // instructions to execute (at least 1)
    u32 vfp_mode;
};

// Result of a single case.
// DIFF_KNOWN: the case is covered by KNOWN_FAULTS (a reported interpreter
// fault not yet mended); it is not run, and the test lists the fault as skipped.
enum DiffVerdict { DIFF_AGREE, DIFF_DISAGREE, DIFF_SKIPPED, DIFF_KNOWN };

struct DiffMachine;

// One machine per test: opening unicorn is expensive, so it is reused and its
// translation cache dropped between cases. Returns null without unicorn.
DiffMachine *diff_open();
void diff_close(DiffMachine *m);

// Runs one case (unless an exclusion or a known fault covers it). On
// DIFF_DISAGREE, *report describes the instruction, the input and every
// differing field. On DIFF_SKIPPED, *report holds the exclusion's name.
DiffVerdict diff_run(DiffMachine *m, const DiffInput &in, std::string *report);

// Helpers for the generators.
void diff_input_init(DiffInput *in, bool thumb);
void diff_put_arm(DiffInput *in, u32 word);
void diff_put_thumb(DiffInput *in, u16 half);

// Name of the first exclusion that covers the case, or null.
const char *diff_excluded(const DiffInput &in);

// Counters of the run: printed by diff_print_tally at the end of a test.
struct DiffTally {
    u64 agree, disagree, skipped, known;
};
DiffTally diff_tally(const DiffMachine *m);
void diff_print_tally(const DiffMachine *m, const char *what);

// Case counts: halved under the sanitizers, multiplied by KESTRUM_DIFF_LONG
// (16 for "1", or the number it gives).
u32 diff_count(u32 base);

// Deterministic generator (xorshift64*), seeded per test.
struct DiffRng {
    u64 s;
};
u32 diff_rand(DiffRng *g);
u32 diff_below(DiffRng *g, u32 n);
// A register value: edge values (0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
// their neighbours, the shift amounts 31, 32, 33, 255) or random bits.
u32 diff_value(DiffRng *g);
// An NZCVQ combination in bits 31-27.
u32 diff_flags(DiffRng *g);

// Runs count cases made by gen from a generator seeded with seed, printing
// the tally; every disagreement is a test failure (the first few are shown in
// full).
void diff_sweep(const char *what, u32 count, u64 seed, void (*gen)(DiffRng *g, DiffInput *in));

// Formats a case for a failure message.
std::string diff_describe(const DiffInput &in);

// A known interpreter fault: cases it covers are not run, and the test
// DiffKnownFaults lists each one as skipped with its description.
struct DiffKnownFault {
    const char *description;
    bool (*applies)(const DiffInput &in);
};
extern const DiffKnownFault KNOWN_FAULTS[];
extern const u32 KNOWN_FAULT_COUNT;
