// ARM9 (ARMv5TE) CPU record and interpreter interface.
//
// The whole architectural state lives in one plain record that save states and
// the JIT cross-check copy byte for byte. The CPU reaches memory only through
// the Arm9Bus table inside it.
//
// Convention while an instruction's bus accesses run: r[15] holds that
// instruction's address + 8 (ARM) or + 4 (Thumb), and thumb_mirror equals the
// T bit, so anything that logs "PC=" or derives the writing instruction's
// address sees the same values under the interpreter and the JIT.
#pragma once
#include "common/types.h"

struct Arm9Bus {
    void *user;
    u32 (*read32)(void *user, u32 addr);
    u32 (*read16)(void *user, u32 addr);
    u32 (*read8)(void *user, u32 addr);
    void (*write32)(void *user, u32 addr, u32 value);
    void (*write16)(void *user, u32 addr, u32 value);
    void (*write8)(void *user, u32 addr, u32 value);
    u8 *(*read_page)(void *user, u32 vaddr);
    u8 *(*rw_page)(void *user, u32 vaddr);
};

struct Cp15 {
    u32 id;
    u32 cache_type;
    u32 tcm_status;
    u32 control;
    u32 ttb;
    u32 dacr;
    u32 dfsr;
    u32 ifsr;
    u32 far;
    u32 dtcm_region;
    u32 itcm_region;
    u32 fcse_pid;
    u32 context_id;
    u32 mmu_enabled;
    u32 dcache_enabled;
    u32 icache_enabled;
    u32 control_bit3;
    u32 high_vectors;
    u32 generation;
};
static_assert(sizeof(Cp15) == 19 * 4, "Cp15 is nineteen words");

enum : u32 {
    ARM9_MODE_USR = 0x10,
    ARM9_MODE_FIQ = 0x11,
    ARM9_MODE_IRQ = 0x12,
    ARM9_MODE_SVC = 0x13,
    ARM9_MODE_ABT = 0x17,
    ARM9_MODE_UND = 0x1B,
    ARM9_MODE_SYS = 0x1F,
    ARM9_CPSR_T = 1u << 5,
    ARM9_CPSR_F = 1u << 6,
    ARM9_CPSR_I = 1u << 7,
    ARM9_CPSR_Q = 1u << 27,
};

struct Arm9Cpu {
    u32 r[16];
    u32 cpsr;
    u32 spsr;
    u32 r8_r12_fiq[5];
    u32 r8_r12_usr[5];
    u32 r13_usr, r14_usr;
    u32 r13_fiq, r14_fiq, spsr_fiq;
    u32 r13_irq, r14_irq, spsr_irq;
    u32 r13_svc, r14_svc, spsr_svc;
    u32 r13_abt, r14_abt, spsr_abt;
    u32 r13_und, r14_und, spsr_und;
    // Incremented by every arm9_reset. arm9_step compares it before and after
    // each bus access so that a reset triggered from inside an instruction
    // (the guest's soft reset) is not undone by the rest of that instruction.
    // It fills what would otherwise be padding before the 64-bit counter, so
    // a saved record has no indeterminate bytes.
    u32 reset_epoch;
    u64 cycles;
    u32 thumb_mirror;
    Cp15 cp15;
    Arm9Bus bus;
    u8 *fetch_page;
    u32 fetch_tag;
    u32 fetch_generation;
    u32 vfp_s[32];
    u32 fpscr;
    u32 fpexc;
};
static_assert(sizeof(Arm9Cpu) == 496, "save states carry the CPU record byte for byte");

// Record, modes and exceptions.
void arm9_reset(Arm9Cpu *cpu);
u32 arm9_step(Arm9Cpu *cpu);
void arm9_irq(Arm9Cpu *cpu);
void arm9_fiq(Arm9Cpu *cpu);
void arm9_swi(Arm9Cpu *cpu);
void arm9_undefined(Arm9Cpu *cpu);
void arm9_save_bank(Arm9Cpu *cpu, u32 outgoing_mode);
void arm9_set_cpsr(Arm9Cpu *cpu, u32 value);
u32 arm9_cycles_for(u32 insn, bool thumb);
u32 arm9_thumb_cycles(u16 insn);
void arm9_run(Arm9Cpu *cpu, int cycles);
u32 arm9_pc(const Arm9Cpu *cpu);
// Number of MCR/MRC instructions to coprocessors other than 10, 11 and 15
// met since the log caps were last reset, that is on the running machine
// (only the first five print a message).
u32 arm9_foreign_cp_count(void);

// Debugging facility: disassembler and register dump.
int arm9_disasm_arm(u32 addr, u32 word, char *buf, size_t size);
void arm9_disasm_operand2(u32 word, char *buf, size_t size);
int arm9_disasm_thumb(u32 addr, u16 insn, char *buf, size_t size);
void arm9_dump_registers(const u32 *regs, u32 cpsr);

// CP15 system control coprocessor.
void cp15_reset(Cp15 *cp);
u32 cp15_read(Cp15 *cp, u32 crn, u32 crm, u32 op2);
void cp15_write(Cp15 *cp, u32 crn, u32 crm, u32 op2, u32 value);
// Told of every c7 write (crm, op2, value) when set: the JIT drops the
// translated code that I-cache maintenance makes stale. Null without a JIT.
extern void (*cp15_c7_hook)(u32 crm, u32 op2, u32 value);
u32 cp15_translate(const Cp15 *cp, u32 vaddr, const u8 *buf, u32 buf_addr, u32 buf_len);

// VFP on coprocessors 10 and 11. vfp_cdp executes a data-processing
// instruction; vfp_transfer a register transfer (MCR/MRC/MCRR/MRRC forms) and
// vfp_load_store an LDC/STC form. Each returns 1 when it executed the
// instruction and 0 when it is not one the unit provides.
int vfp_cdp(Arm9Cpu *cpu, u32 insn);
int vfp_transfer(Arm9Cpu *cpu, u32 insn);
int vfp_load_store(Arm9Cpu *cpu, u32 insn);
