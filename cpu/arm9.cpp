// ARM9 CPU record: reset, banked registers, exception entries, the step
// loop with its one-entry instruction-fetch page cache, and the cycle costs.
#include "cpu/arm9.h"
#include <cstdio>
#include "common/log.h"
#include "cpu/cpu_internal.h"

// The bank slots of a mode: r13, r14 and the SPSR (null for User, System and
// any mode value the core does not know, which all use the User slots).
struct BankSlots {
    u32 *r13, *r14, *spsr;
};

static BankSlots bank_slots(Arm9Cpu *cpu, u32 mode) {
    switch (mode & 0x1F) {
    case ARM9_MODE_FIQ: return {&cpu->r13_fiq, &cpu->r14_fiq, &cpu->spsr_fiq};
    case ARM9_MODE_IRQ: return {&cpu->r13_irq, &cpu->r14_irq, &cpu->spsr_irq};
    case ARM9_MODE_SVC: return {&cpu->r13_svc, &cpu->r14_svc, &cpu->spsr_svc};
    case ARM9_MODE_ABT: return {&cpu->r13_abt, &cpu->r14_abt, &cpu->spsr_abt};
    case ARM9_MODE_UND: return {&cpu->r13_und, &cpu->r14_und, &cpu->spsr_und};
    default: return {&cpu->r13_usr, &cpu->r14_usr, nullptr};
    }
}

static void load_r8_r12(Arm9Cpu *cpu, u32 mode) {
    const u32 *src = (mode & 0x1F) == ARM9_MODE_FIQ ? cpu->r8_r12_fiq : cpu->r8_r12_usr;
    for (int i = 0; i < 5; i++)
        cpu->r[8 + i] = src[i];
}

void arm9_save_bank(Arm9Cpu *cpu, u32 outgoing_mode) {
    u32 *dst = (outgoing_mode & 0x1F) == ARM9_MODE_FIQ ? cpu->r8_r12_fiq : cpu->r8_r12_usr;
    for (int i = 0; i < 5; i++)
        dst[i] = cpu->r[8 + i];
    BankSlots b = bank_slots(cpu, outgoing_mode);
    *b.r13 = cpu->r[13];
    *b.r14 = cpu->r[14];
    if (b.spsr)
        *b.spsr = cpu->spsr;
}

void arm9_set_cpsr(Arm9Cpu *cpu, u32 value) {
    u32 old_mode = cpu->cpsr & 0x1F;
    u32 new_mode = value & 0x1F;
    cpu->thumb_mirror = (value >> 5) & 1;
    if (old_mode == new_mode) {
        cpu->cpsr = value;
        return;
    }
    arm9_save_bank(cpu, old_mode);
    cpu->cpsr = value;
    load_r8_r12(cpu, new_mode);
    BankSlots b = bank_slots(cpu, new_mode);
    cpu->r[13] = *b.r13;
    cpu->r[14] = *b.r14;
    if (b.spsr)
        cpu->spsr = *b.spsr;
}

// The guest's soft reset can run in a loop: the reset line is capped per
// machine.
LOG_CAP(g_reset_cap, "[ARM9] Reset", 200);

void arm9_reset(Arm9Cpu *cpu) {
    for (u32 &reg : cpu->r)
        reg = 0;
    cpu->cpsr = ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F;
    cpu->spsr = 0;
    cpu->cycles = 0;
    cpu->thumb_mirror = 0;
    cpu->reset_epoch++;
    cp15_reset(&cpu->cp15);
    log_out_capped(&g_reset_cap, "[ARM9] Reset PC=0x%08X CPSR=0x%08X\n", cpu->r[15], cpu->cpsr);
}

// Common exception entry: bank switch into the target mode, SPSR := old CPSR,
// r14 := link, new low byte of CPSR (ARM state), jump to the vector.
static void enter_exception(Arm9Cpu *cpu, u32 mode, u32 low_byte, u32 vector, u32 link) {
    u32 old = cpu->cpsr;
    arm9_save_bank(cpu, old & 0x1F);
    load_r8_r12(cpu, mode);
    BankSlots b = bank_slots(cpu, mode);
    cpu->r[13] = *b.r13;
    *b.spsr = old;
    cpu->spsr = old;
    cpu->r[14] = link;
    *b.r14 = link;
    cpu->cpsr = (old & 0xFFFFFF00) | low_byte;
    cpu->thumb_mirror = 0;
    cpu->r[15] = (cpu->cp15.high_vectors ? 0xFFFF0000u : 0) + vector;
}

void arm9_irq(Arm9Cpu *cpu) {
    if (cpu->cpsr & ARM9_CPSR_I)
        return;
    enter_exception(cpu, ARM9_MODE_IRQ, 0x92 | (cpu->cpsr & ARM9_CPSR_F), 0x18, cpu->r[15] + 4);
}

void arm9_fiq(Arm9Cpu *cpu) {
    if (cpu->cpsr & ARM9_CPSR_F)
        return;
    enter_exception(cpu, ARM9_MODE_FIQ, 0xD1, 0x1C, cpu->r[15] + 4);
}

// The two synchronous entries run while r15 holds the causing instruction's
// read value (address + 8 in ARM state, + 4 in Thumb state).
static u32 next_insn_link(const Arm9Cpu *cpu) { return cpu->r[15] - ((cpu->cpsr & ARM9_CPSR_T) ? 2 : 4); }

void arm9_swi(Arm9Cpu *cpu) {
    enter_exception(cpu, ARM9_MODE_SVC, 0x93 | (cpu->cpsr & ARM9_CPSR_F), 0x08, next_insn_link(cpu));
}

void arm9_undefined(Arm9Cpu *cpu) {
    enter_exception(cpu, ARM9_MODE_UND, 0x9B | (cpu->cpsr & ARM9_CPSR_F), 0x04, next_insn_link(cpu));
}

u32 arm9_cycles_for(u32 w, bool thumb) { return thumb ? arm9_thumb_cost(w & 0xFFFF) : arm9_arm_cost(w); }

// Instruction fetch when the one-entry page cache misses: a generation
// change or leaving the page forces a lookup; without a host page the fetch
// goes through the bus (aligned, so an unaligned r15 fetches the aligned
// word or halfword).
static u32 fetch_slow(Arm9Cpu *cpu, u32 pc, u32 thumb) {
    u8 *page = nullptr;
    if (cpu->bus.read_page) {
        page = cpu->bus.read_page(cpu->bus.user, pc);
        cpu->fetch_page = page;
        cpu->fetch_tag = pc & ~0xFFFu;
        cpu->fetch_generation = cpu->cp15.generation;
    }
    if (!page) {
        return thumb ? cpu->bus.read16(cpu->bus.user, pc & ~1u) & 0xFFFF : cpu->bus.read32(cpu->bus.user, pc & ~3u);
    }
    return thumb ? arm9_load16le(page + (pc & 0xFFE)) : arm9_load32le(page + (pc & 0xFFC));
}

// Sets r15 to the instruction's read value and hands the instruction to its
// table entry, which executes it and completes the step (tail calls).
static inline u32 dispatch(Arm9Cpu *cpu, u32 pc, u32 thumb, u32 insn) {
    if (thumb) {
        cpu->r[15] = pc + 4;
        return arm9_thumb_handlers[arm9_thumb_index(insn)](cpu, insn, pc);
    }
    cpu->r[15] = pc + 8;
    if (__builtin_expect((insn >> 28) == 14, 1))
        return arm9_arm_handlers[arm9_arm_index(insn)](cpu, insn, pc);
    return arm9_arm_cond_handlers[arm9_arm_index(insn)](cpu, insn, pc);
}

// The step after a miss of the fetch cache, apart so that the common path
// needs no stack frame.
__attribute__((noinline)) static u32 step_after_miss(Arm9Cpu *cpu, u32 pc, u32 thumb) {
    const u32 epoch = cpu->reset_epoch;
    const u32 insn = fetch_slow(cpu, pc, thumb);
    if (__builtin_expect(cpu->reset_epoch != epoch, 0))
        return 0;
    return dispatch(cpu, pc, thumb, insn);
}

// One instruction. The fetch goes through the one-entry page cache; the page
// pointer refers to live memory, so stores into the current code page are
// seen by the next fetch. Aligned offsets keep the load inside the 4 KB page
// even for an unaligned r15.
u32 arm9_step(Arm9Cpu *cpu) {
    const u32 pc = cpu->r[15];
    const u32 thumb = (cpu->cpsr >> 5) & 1;
    cpu->thumb_mirror = thumb;
    const u8 *page = cpu->fetch_page;
    if (__builtin_expect(
            page == nullptr || (pc & ~0xFFFu) != cpu->fetch_tag || cpu->fetch_generation != cpu->cp15.generation, 0))
        return step_after_miss(cpu, pc, thumb);
    const u32 insn = thumb ? arm9_load16le(page + (pc & 0xFFE)) : arm9_load32le(page + (pc & 0xFFC));
    return dispatch(cpu, pc, thumb, insn);
}

void arm9_run(Arm9Cpu *cpu, int cycles) {
    s64 left = cycles;
    while (left > 0) {
        u32 c = arm9_step(cpu);
        left -= c ? c : 1;
    }
}

u32 arm9_pc(const Arm9Cpu *cpu) { return cpu->r[15]; }
