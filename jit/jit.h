// JIT bridge to dynarmic: the machine's view of it.
#pragma once
#include "common/types.h"

struct Arm9Cpu;

int jit_init(Arm9Cpu *cpu);
void jit_shutdown();
const char *jit_description();
void jit_invalidate_range(u32 addr, u64 len);
void jit_flush();
bool jit_active();
void jit_run_until(Arm9Cpu *cpu, u64 target);
void jit_halt_for_interrupt();
// Address of the interrupt controller's IRQ output word; the FIQ word follows.
void jit_set_irq_flags(const u32 *irq_outputs);
void jit_abort_run();
void jit_print_stats();
