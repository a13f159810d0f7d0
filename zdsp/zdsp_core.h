// ZDSP core: the register record of the 16-bit signal processor and the
// memory interface through which it reaches everything outside its two
// internal memories.
#pragma once
#include "common/types.h"

// The core's registers; plain data, saved with the machine.
struct ZdspCore {
    u16 r[16];             // general registers; pairs r(n+1):r(n), n even
    u16 c[32];             // control registers
    u16 pc;                // program address of the next instruction
    u16 status;            // flags
    u16 fault_pc;          // PC of the instruction that faulted
    u16 fault_word;        // the instruction word (fault 1) or the DSP address (faults 2, 3)
    u64 insn_count;        // instructions completed
    u32 fault_code;        // 0 none, 1 illegal instruction, 2 unmapped read, 3 unmapped write
    u16 shadow[8];         // the inactive copies of r2-r9
    u16 timer_reload[2];   // timer 0 and timer 1
    u8 prescale[2];        // ticks since each timer's counter last moved
    u32 tick_countdown;    // steps whose timer work may be deferred
    u32 deferred_ticks;    // ticks deferred so far
};

// Address spaces of a core access.
constexpr u32 ZDSP_SPACE_DATA = 0;
constexpr u32 ZDSP_SPACE_PROG = 1;

typedef u16 (*ZdspBusReadFn)(void *ctx, u16 addr, u32 space);
typedef void (*ZdspBusWriteFn)(void *ctx, u16 addr, u16 value, u32 space);

// What the core calls for every access it does not serve from the memory
// arrays itself (the windows and the register halves at the top of data
// space). Host references: a loaded state keeps the running machine's.
struct ZdspMemIf {
    void *ctx;
    ZdspBusReadFn read;
    ZdspBusWriteFn write;
    u16 *prog;             // program memory, 65,536 words
    u16 *data;             // data memory, 65,536 words
};

// PC 0xF800, every register, the timers and the counts zero; the fault PC
// and fault word keep their values.
void zdsp_core_reset(ZdspCore *c);
// Requests interrupt source 0-13 from outside the core (others are ignored).
void zdsp_core_raise(ZdspCore *c, u32 source);
