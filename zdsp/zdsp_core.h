// ZDSP core: the 16-bit fixed-point DSP's registers, instruction set, faults,
// timers, interrupts and idle sleep.
//
// The core knows nothing of the DSP block around it. It reaches memory
// through a memory interface kept beside its record: internal program words
// 0x0000-0x3FFF and data words 0x0000-0x9FFF straight from the two arrays
// (while c15 does not redirect them to the windows), everything else through
// the read and write operations with the interface's context. Those
// operations record faults 2 and 3 in the core (zdsp_core_fault).
#pragma once
#include "common/types.h"

// Address spaces of a core access.
constexpr u32 ZDSP_SPACE_DATA = 0;
constexpr u32 ZDSP_SPACE_PROG = 1;

enum : u32 {
    ZDSP_FAULT_NONE = 0,
    ZDSP_FAULT_ILLEGAL = 1,       // undefined or restricted instruction word
    ZDSP_FAULT_UNMAPPED_READ = 2, // window read that does not resolve
    ZDSP_FAULT_UNMAPPED_WRITE = 3,
};

// Status word bits (the other bits change only by writes of the status).
enum : u16 {
    ZDSP_ST_IP = 1u << 2, // an interrupt request is pending (c9 != 0)
    ZDSP_ST_Z = 1u << 3,
    ZDSP_ST_GT = 1u << 4,
    ZDSP_ST_GE = 1u << 5,
    ZDSP_ST_C = 1u << 6,
    ZDSP_ST_AS = 1u << 7, // sticky AV
    ZDSP_ST_VS = 1u << 8, // sticky V
    ZDSP_ST_AV = 1u << 9, // the last accumulating MAC left the 40-bit range
    ZDSP_ST_V = 1u << 10,
};

// Mode register c15.
enum : u16 {
    ZDSP_C15_DATA_WINDOW = 1u << 0,
    ZDSP_C15_PROG_WINDOW = 1u << 1,
    ZDSP_C15_CIRC_R15 = 1u << 2,
    ZDSP_C15_CIRC_R14 = 1u << 3,
    ZDSP_C15_STORE_PROG = 1u << 4,
    ZDSP_C15_LOAD_PROG = 1u << 5,
    ZDSP_C15_LOW_VECTORS = 1u << 7,
    ZDSP_C15_NO_PROG_WINDOW = 1u << 10,
    ZDSP_C15_BANK = 1u << 12,
    ZDSP_C15_SLEEP = 3u << 13,
    ZDSP_C15_HALT = 1u << 15,
};

// The core's registers; plain data, saved with the machine.
struct ZdspCore {
    u16 r[16];           // general registers; pair n (even) = r[n+1]:r[n]
    u16 c[32];           // control registers
    u16 pc;              // program address of the next instruction
    u16 status;          // flags (ZDSP_ST_*)
    u16 fault_pc;        // PC of the instruction that faulted
    u16 fault_word;      // the instruction word (fault 1) or DSP address (2, 3)
    u64 insn_count;      // instructions completed
    u32 fault_code;      // ZDSP_FAULT_*
    u16 shadow[8];       // the inactive copies of r2-r9
    u16 timer_reload[2]; // value last written to c23 / c24
    u8 prescale[2];      // ticks since each timer's counter last moved
    u32 tick_countdown;  // steps whose timer work may still be deferred
    u32 deferred_ticks;  // ticks deferred so far, not yet in the prescale counts
};

// The first 152 bytes of the DSP dump's core image are this record.
static_assert(sizeof(ZdspCore) == 152, "ZDSP core record is 152 bytes");
static_assert(__builtin_offsetof(ZdspCore, insn_count) == 104 && __builtin_offsetof(ZdspCore, fault_code) == 112 &&
                  __builtin_offsetof(ZdspCore, shadow) == 116 && __builtin_offsetof(ZdspCore, timer_reload) == 132 &&
                  __builtin_offsetof(ZdspCore, prescale) == 136 &&
                  __builtin_offsetof(ZdspCore, tick_countdown) == 140 &&
                  __builtin_offsetof(ZdspCore, deferred_ticks) == 144,
              "ZDSP core image layout");

typedef u16 (*ZdspBusReadFn)(void *ctx, u16 addr, u32 space);
typedef void (*ZdspBusWriteFn)(void *ctx, u16 addr, u16 value, u32 space);

// What the core calls for every access it does not serve from the memory
// arrays itself. Host references: a loaded state keeps the running
// machine's.
struct ZdspMemIf {
    void *ctx;
    ZdspBusReadFn read;
    ZdspBusWriteFn write;
    u16 *prog; // program memory, 65,536 words
    u16 *data; // data memory, 65,536 words
};

// Registers, timers and counts to zero, PC 0xF800; the fault PC and word
// stay.
void zdsp_core_reset(ZdspCore *c);
// One step: 1 when it made progress (an instruction completed or the core
// slept through the cycle), 0 when the core is faulted or halted or the
// instruction faulted.
int zdsp_core_step(ZdspCore *c, const ZdspMemIf *m);
// Up to n steps; returns the cycles consumed. Returns early when the core is
// or becomes faulted or halted, after a sleeping cycle, and after an
// instruction that leaves the core asleep (so the caller can fast-forward).
u64 zdsp_core_run(ZdspCore *c, const ZdspMemIf *m, u64 n);
// Records fault `code` at the current PC unless a fault is already recorded
// (the first fault of an instruction is the one reported).
void zdsp_core_fault(ZdspCore *c, u32 code, u16 word);
// Writes control register k (0-31) with its side effects; a write of c16
// sets *next_pc.
void zdsp_core_write_control(ZdspCore *c, u32 k, u16 v, u16 *next_pc);

// The arithmetic with its flag rules. Compare forms set the flags only and
// return the unsaturated difference.
u16 zdsp_core_add16(ZdspCore *c, u16 a, u16 b, bool subtract, bool compare);
u32 zdsp_core_add32(ZdspCore *c, u32 a, u32 b, bool subtract, bool compare, u32 carry_in);
// kind: 0 logical left, 1 logical right, 2 arithmetic left, 3 arithmetic right.
u16 zdsp_core_shift16(ZdspCore *c, u16 v, u32 n, u32 kind);
u32 zdsp_core_shift32(ZdspCore *c, u32 v, u32 n, u32 kind);

// Timers and interrupts.
void zdsp_core_tick(ZdspCore *c);
void zdsp_core_raise(ZdspCore *c, u32 source);
// Adds the deferred ticks to the running timers and zeroes the countdown, so
// the next step ticks and examines the interrupts.
void zdsp_core_fold_ticks(ZdspCore *c);
// Fast-forwards a sleeping core by up to `budget` cycles; 0 when it cannot
// sleep now.
u64 zdsp_core_sleep(ZdspCore *c, u64 budget);
// Test hook: tick and examine interrupts at every step instead of deferring
// the timer work (the results must be the same).
void zdsp_core_set_tick_every_step(bool on);

// The core path of the DSP's per-slice run: n cycles of sleep, steps and
// batches with the call log and profiler; prints a new fault once, using
// *fault_reported.
void zdsp_core_schedule(ZdspCore *c, const ZdspMemIf *m, u64 n, u32 *fault_reported);

// Save-state check of the record's counters and counts.
bool zdsp_core_state_valid(const ZdspCore *c);
