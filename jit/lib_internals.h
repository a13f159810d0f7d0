// What the bridge uses of dynarmic beyond its public interface, and the
// check at start that it still behaves as the bridge expects.
//
// The library's headers for its IR need a library Debian does not package,
// so its block and IR emitter are reached through member functions it
// exports, bound by their compiled names, with a copy of one internal value
// layout. The build accepts only the library version these were written for
// (CMakeLists.txt); a shared library of another build with the same soname
// can still be loaded, so before the bridge starts, jit_probe_library
// translates and runs a tiny block through the same functions and compares
// what it sees with what it expects. When anything differs the machine runs
// on the interpreter.
//
// The bindings are weak: a name the loaded library no longer has leaves a
// null function, which the probe reports, instead of failing the load of the
// whole core with an unresolved symbol.
#pragma once
#include <cstddef>

#include "common/types.h"

namespace Dynarmic::A32 {
class IREmitter;
class Jit;
struct UserCallbacks;
} // namespace Dynarmic::A32

// The compiled names bound.
#define JIT_LIB_CYCLES "_ZN8Dynarmic2IR5Block10CycleCountEv"
#define JIT_LIB_FAIL_CYCLES "_ZN8Dynarmic2IR5Block25ConditionFailedCycleCountEv"
#define JIT_LIB_IMM64 "_ZNK8Dynarmic2IR9IREmitter5Imm64Em"
#define JIT_LIB_SET_EXT_REG                                                                                            \
    "_ZN8Dynarmic3A329IREmitter19SetExtendedRegisterENS0_6ExtRegERKNS_2IR10TypedValueILNS3_4TypeE768EEE"
#define JIT_LIB_GET_REG "_ZN8Dynarmic3A329IREmitter11GetRegisterENS0_3RegE"
#define JIT_LIB_SET_REG "_ZN8Dynarmic3A329IREmitter11SetRegisterENS0_3RegERKNS_2IR10TypedValueILNS3_4TypeE256EEE"
#define JIT_LIB_GET_CPSR "_ZN8Dynarmic3A329IREmitter7GetCpsrEv"
#define JIT_LIB_SET_NZCV_RAW "_ZN8Dynarmic3A329IREmitter14SetCpsrNZCVRawERKNS_2IR10TypedValueILNS2_4TypeE256EEE"
#define JIT_LIB_SELECT32                                                                                               \
    "_ZN8Dynarmic2IR9IREmitter17ConditionalSelectENS0_4CondERKNS0_10TypedValueILNS0_4TypeE256EEES7_"

// The block's cycle count (charged when its code has run) and the count
// charged instead when its leading conditional instructions are skipped.
extern "C++" size_t &jit_block_cycles(void *block) __asm__(JIT_LIB_CYCLES) __attribute__((weak));
extern "C++" size_t &jit_block_fail_cycles(void *block) __asm__(JIT_LIB_FAIL_CYCLES) __attribute__((weak));

// The IR emitter's first member is a reference to the block it fills.
inline void *jit_block_of(Dynarmic::A32::IREmitter &ir) { return *reinterpret_cast<void **>(&ir); }

// An IR value: a type tag and a 64-bit payload, copied freely and returned
// in two registers.
struct JitIrValue {
    u32 type;
    u64 payload;
};
static_assert(sizeof(JitIrValue) == 16, "the library's IR value");
extern "C++" JitIrValue jit_ir_imm64(const void *ir, u64 v) __asm__(JIT_LIB_IMM64) __attribute__((weak));
extern "C++" void jit_ir_set_ext_reg(void *ir, int reg, const JitIrValue &v) __asm__(JIT_LIB_SET_EXT_REG)
    __attribute__((weak));
// A register, the CPSR, a write of the flags alone and a selection by a
// condition, for the conditional data processing of jit/alu.cpp.
extern "C++" JitIrValue jit_ir_get_register(void *ir, int reg) __asm__(JIT_LIB_GET_REG) __attribute__((weak));
extern "C++" void jit_ir_set_register(void *ir, int reg, const JitIrValue &v) __asm__(JIT_LIB_SET_REG)
    __attribute__((weak));
extern "C++" JitIrValue jit_ir_get_cpsr(void *ir) __asm__(JIT_LIB_GET_CPSR) __attribute__((weak));
extern "C++" void jit_ir_set_nzcv_raw(void *ir, const JitIrValue &v) __asm__(JIT_LIB_SET_NZCV_RAW)
    __attribute__((weak));
extern "C++" JitIrValue jit_ir_select32(void *ir, int cond, const JitIrValue &a,
                                        const JitIrValue &b) __asm__(JIT_LIB_SELECT32) __attribute__((weak));

// The library's extended register numbers: S0-S31, then D0-D31. D31 lies in
// two words of its extended register array, the low one first.
constexpr int kJitIrD31 = 32 + 31;
constexpr int kJitD31Lo = 2 * 31, kJitD31Hi = kJitD31Lo + 1;

// The names bound above, in the order of their declarations, and where the
// loaded library has them (null: it has not).
constexpr u32 kJitBindings = 9;
extern const char *const jit_binding_names[kJitBindings];
void jit_binding_addresses(const void *out[kJitBindings]);
// True when no address is null; otherwise false, with the missing name in
// why (n bytes).
bool jit_bindings_present(const void *const addresses[kJitBindings], char *why, size_t n);

// Emits, at the current place of the block, a write of (hi << 32 | lo) to
// D31: the store mark of translated code (Bridge::mark_store).
void jit_ir_mark(Dynarmic::A32::IREmitter &ir, u32 hi, u32 lo);

// ---------------------------------------------------------------------------
// The probe.
// ---------------------------------------------------------------------------

// The probe block, at kJitProbeBase: two instructions under EQ, then two
// unconditional ones; the last, a software interrupt, ends the run.
//   MOVEQ r0, #1; MOVEQ r1, #2; MOV r2, #3; SVC #0
constexpr u32 kJitProbeBase = 0x1000;
constexpr u32 kJitProbeWords = 4;
constexpr u32 kJitProbeCode[kJitProbeWords] = {0x03A00001, 0x03A01002, 0xE3A02003, 0xEF000000};
// The ticks the probe's callbacks give each instruction.
constexpr u32 kJitProbeTicks[kJitProbeWords] = {3, 5, 7, 11};
// What the probe adds through the two counts before the last instruction of
// the block that starts at kJitProbeBase.
constexpr u32 kJitProbeAddPass = 1000, kJitProbeAddFail = 100;
// Index of the instruction before which the block is marked.
constexpr u32 kJitProbeMarkAt = 2;
// Translations hooked: the four instructions of the block at the base (run
// with Z set), then the two of the block the skipped conditional run leads
// to (run with Z clear).
constexpr u32 kJitProbeHooks = 6;

// What the probe saw.
struct JitProbeSeen {
    u32 hooks;                   // translation hooks called
    u32 hook_pc[kJitProbeHooks]; // the instruction of each
    u64 cycles[kJitProbeHooks];  // the block's cycle count read before it
    u64 fail[kJitProbeHooks];    // the block's failed-condition count read before it
    s64 count_offset;            // where the cycle count lies from the block (bytes)
    s64 fail_offset;             // where the failed-condition count lies from the block
    u64 ticks[2];                // ticks charged by the runs with Z set and with Z clear
    u32 svcs[2];                 // software interrupts of the two runs
    u32 regs[2][3];              // r0-r2 after each run
    u32 mark_lo, mark_hi;        // D31 after the first run
    u8 started;                  // the library constructed its Jit
    u64 construct_ns, probe_ns;  // time taken by the Jit's construction, and by the rest
};

// True when the probe's observations are what the bridge relies on;
// otherwise false, with the first difference written into why (n bytes).
bool jit_probe_check(const JitProbeSeen *seen, char *why, size_t n);

// Translates and runs the probe block on a Jit of its own with the given
// optimisations; fills *seen. False (and a reason in why) when a binding is
// missing, the Jit cannot start or the observations differ.
bool jit_probe_run(u32 optimizations, JitProbeSeen *seen, char *why, size_t n);

// Test hook: called with the observations before they are checked (null
// outside tests).
extern void (*jit_probe_test_tamper)(JitProbeSeen *seen);
// Test hook: the next bridge probes its Jit again.
void jit_probe_forget();

// The check at start, on the bridge's new Jit (its callbacks hand every call
// to *delegate while it is set): true when the library behaves as the
// bridge expects; otherwise reports the reason (jit_start_failed). The
// probe runs once per process (and set of optimisations); later calls
// judge what it saw again. The Jit comes back as constructed: no code,
// registers, halt.
bool jit_probe_library(Dynarmic::A32::Jit *jit, Dynarmic::A32::UserCallbacks **delegate, u32 optimizations);

// Reports why the JIT cannot start: on standard output ("[JIT] <why>: the
// interpreter runs"), and through jit_start_problem until the machine goes,
// for the frontend, whose log does not show standard output.
void jit_start_failed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void jit_start_problem_clear();
