// Not built yet: no bridge is ever created, so the machine always runs on the
// interpreter.
#include "jit/jit.h"

int jit_init(Arm9Cpu *) { return 0; }
void jit_shutdown() {}
const char *jit_description() { return "dynarmic A32 (ARMv5TE)"; }
void jit_invalidate_range(u32, u64) {}
void jit_flush() {}
bool jit_active() { return false; }
void jit_run_until(Arm9Cpu *, u64) {}
void jit_halt_for_interrupt() {}
void jit_set_irq_flags(const u32 *) {}
void jit_abort_run() {}
void jit_print_stats() {}
