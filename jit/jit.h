// JIT bridge to dynarmic: the machine's view of it.
//
// At most one bridge exists per process; it lives exactly as long as the
// machine that created it. Every entry point does nothing (or reports "no
// JIT") while there is none, so the machine runs on the interpreter then.
#pragma once
#include "common/types.h"

struct Arm9Cpu;

// Creates the bridge for the CPU record; 1 when the JIT runs (also when one
// already existed), 0 when dynarmic could not start (the reason is logged and
// the machine stays on the interpreter).
int jit_init(Arm9Cpu *cpu);
void jit_shutdown();
const char *jit_description();
// Why the last jit_init left the machine on the interpreter (the reason it
// logged: "dynarmic does not behave as the 6.4.5 the bridge was written for
// (...)"), or null when the JIT started, was not asked for or its machine
// is gone.
const char *jit_start_problem();
// Drops the translations of every 64-byte code line in [addr, addr + len):
// called after anything other than the JIT's own stores wrote guest memory.
void jit_invalidate_range(u32 addr, u64 len);
// Drops every translation and every host page mapping (after loading a state
// that holds no JIT block).
void jit_flush();
// The JIT's block of a save state: which lines hold translated code and
// which are rewritten over and over (all zero without a JIT). Where the JIT
// ends its runs follows from it, so a machine that loads it goes on exactly
// as the one that saved it. Loading keeps the translations the block and
// the loaded memory vouch for (a line that is code in both, with the bytes
// it was translated from) and drops the rest; the lines it lists that hold
// no translation are translated when they run, without counting as new.
u64 jit_state_size();
void jit_state_save(u8 *out);
bool jit_state_valid(const u8 *in);
// Whether the block was saved by a machine running the JIT. A machine on
// the interpreter saves it all zero; a running JIT sets JIT_STATE_FLAG_JIT
// in every block it saves. (An earlier build's JIT, which did not, saved
// other bytes too, but right after it loaded an all-zero block.) The two
// CPUs take interrupts at different points, so a state goes on otherwise
// on the other one than where it was saved.
bool jit_state_saved_on_jit(const u8 *in);
// After the machine's own state (memory, CP15) is in place.
void jit_state_load(const u8 *in);
// Guest physical memory [base, base + size) never changes (the boot ROM) and
// holds the bytes at host: while the MMU is off, the JIT reads it there
// directly, also at translation time. Not to be given while reads are
// watched.
void jit_set_read_only_memory(u32 base, const u8 *host, u32 size);
// A frame begins (a frontend saves and loads states only between frames).
void jit_frame_start();
// The 64 bytes of the line at a virtual address as a fetch would read them
// now, found without a trace in the machine (no TLB fill, no page-table
// mark, no register read); false where no plain memory lies there. What the
// JIT keeps of its code is judged by these bytes alone, so that it follows
// from the guest's memory and page tables, never from the software TLB's
// history (which a state load does not repeat).
typedef bool (*JitCodePeek)(void *user, u32 vaddr, u8 out[64]);
void jit_set_code_peek(JitCodePeek peek, void *user);
bool jit_active();
// Runs the CPU until its cycle counter reaches target or a run ends early (an
// interrupt to take, instructions handed back to the interpreter, a reset).
void jit_run_until(Arm9Cpu *cpu, u64 target);
// An interrupt output rose: a run in progress stops right after the store
// that raised it (any other access leaves it to the end of the run).
void jit_halt_for_interrupt();
// Address of the interrupt controller's IRQ output word; the FIQ word follows.
void jit_set_irq_flags(const u32 *irq_outputs);
// The guest's soft reset replaced the CPU state: the run in progress stops
// without copying its registers back.
void jit_abort_run();
void jit_print_stats();

// One bit per 64-byte line of the address space (bit n of word n >> 6 covers
// the line n): set while translated code was read from the line. Null while
// no bridge exists. Writers that bypass the JIT's own store path (the
// interpreter's bus stores) test it with jit_note_store, one bit per store.
extern const u64 *jit_code_line_bits;

// A CPU store hit a code line: drops its translations (and notes code
// rewritten over and over).
void jit_code_store(u32 addr);

static inline void jit_note_store(u32 addr) {
    const u64 *bits = jit_code_line_bits;
    if (__builtin_expect(bits != nullptr, 0) && __builtin_expect((bits[addr >> 12] >> ((addr >> 6) & 63)) & 1, 0))
        jit_code_store(addr);
}
