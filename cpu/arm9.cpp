// Placeholder until the interpreter lands: nothing executes.
#include "cpu/arm9.h"

void arm9_reset(Arm9Cpu *) {}
u32 arm9_step(Arm9Cpu *) { return 0; }
void arm9_irq(Arm9Cpu *) {}
void arm9_fiq(Arm9Cpu *) {}
void arm9_swi(Arm9Cpu *) {}
void arm9_undefined(Arm9Cpu *) {}
void arm9_save_bank(Arm9Cpu *, u32) {}
void arm9_set_cpsr(Arm9Cpu *cpu, u32 value) { cpu->cpsr = value; }
u32 arm9_cycles_for(u32, bool) { return 0; }
u32 arm9_thumb_cycles(u16) { return 0; }
void arm9_run(Arm9Cpu *, int) {}
u32 arm9_pc(const Arm9Cpu *cpu) { return cpu->r[15]; }
int arm9_disasm_arm(u32, u32, char *buf, size_t size) { if (size) buf[0] = 0; return 4; }
void arm9_disasm_operand2(u32, char *buf, size_t size) { if (size) buf[0] = 0; }
int arm9_disasm_thumb(u32, u16, char *buf, size_t size) { if (size) buf[0] = 0; return 2; }
void arm9_dump_registers(const u32 *, u32) {}
void cp15_reset(Cp15 *) {}
u32 cp15_read(Cp15 *, u32, u32, u32) { return 0; }
void cp15_write(Cp15 *, u32, u32, u32, u32) {}
u32 cp15_translate(const Cp15 *, u32 vaddr, const u8 *, u32, u32) { return vaddr; }
int vfp_cdp(Arm9Cpu *, u32) { return 0; }
int vfp_transfer(Arm9Cpu *, u32) { return 0; }
int vfp_load_store(Arm9Cpu *, u32) { return 0; }
