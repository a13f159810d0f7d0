// A small machine for guest code on the JIT and on the interpreter: the test
// memory holds software interrupts everywhere outside the code (a stray
// branch ends the program), the high vectors read as software interrupts
// too (the IRQ vector's leads to the SWI vector, where a program stops), and
// a store to kRigIrqLine sets the IRQ output to the value stored, as an
// interrupt controller's register would.
#pragma once
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/jit/jit_support.h"

constexpr u32 kRigCode = 0x100;
constexpr u32 kRigStop = 0xFFFF0008; // the software-interrupt vector
constexpr u32 kRigIrqLine = 0x7F00;
constexpr u32 kRigSwi = 0xEF000000;

struct RigMachine {
    std::unique_ptr<JitTestBus> bus = std::make_unique<JitTestBus>();
    Arm9Cpu cpu;
    u32 irq[2] = {0, 0}; // the IRQ and FIQ outputs

    // ARM words or Thumb halfwords at kRigCode; the CPU starts there in
    // System mode with interrupts enabled and r0-r14 from `regs`.
    void load(const std::vector<u32> &code, bool thumb, const u32 (&regs)[15]) {
        std::memset(bus->mem, 0, sizeof bus->mem);
        for (u32 a = 0; a < 0x8000; a += 4)
            bus->put32(a, kRigSwi);
        u32 a = kRigCode;
        for (u32 w : code) {
            if (thumb) {
                bus->put16(a, (u16)w);
                a += 2;
            } else {
                bus->put32(a, w);
                a += 4;
            }
        }
        bus->vector_swi = true;
        bus->on_write = [this](u32 addr, u32) {
            if (addr == kRigIrqLine) {
                irq[0] = bus->get32(addr);
                jit_halt_for_interrupt();
            }
        };
        irq[0] = irq[1] = 0;
        jit_test_cpu(&cpu, bus.get());
        cpu.cp15.high_vectors = 1;
        std::memcpy(cpu.r, regs, sizeof regs);
        cpu.r[15] = kRigCode;
        cpu.cpsr = ARM9_MODE_SYS | (thumb ? (u32)ARM9_CPSR_T : 0u);
        cpu.thumb_mirror = thumb;
    }

    bool stopped() const { return cpu.r[15] == kRigStop; }

    // One instruction at a time; an interrupt is taken after the instruction
    // that raised it.
    void interpret(u64 cap = 100000) {
        while (!stopped() && cpu.cycles < cap) {
            arm9_step(&cpu);
            if (irq[0])
                arm9_irq(&cpu);
        }
    }

    // Runs of at most `slice` cycles, as the frame loop makes them, with an
    // interrupt taken between two runs. The process's bridge must serve
    // this machine.
    void run_jit(u64 slice = 256, u64 cap = 100000) {
        jit_set_irq_flags(irq);
        while (!stopped() && cpu.cycles < cap) {
            jit_run_until(&cpu, cpu.cycles + slice);
            if (irq[0])
                arm9_irq(&cpu);
        }
    }
};

// Where two machines differ (registers, the IRQ bank, cycles, the first
// differing word of the low 32 KB), empty when they agree; `a` is the
// reference.
inline std::string rig_differences(const RigMachine &a, const RigMachine &b) {
    std::string out;
    char line[120], label[24];
    auto field = [&](const char *name, u64 x, u64 y) {
        if (x == y)
            return;
        std::snprintf(line, sizeof line, "  %s: %llX, not %llX\n", name, (unsigned long long)y, (unsigned long long)x);
        out += line;
    };
    static const char *const names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",  "r6",  "r7",
                                          "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
    for (u32 i = 0; i < 16; i++)
        field(names[i], a.cpu.r[i], b.cpu.r[i]);
    field("cpsr", a.cpu.cpsr, b.cpu.cpsr);
    field("r14_irq", a.cpu.r14_irq, b.cpu.r14_irq);
    field("spsr_irq", a.cpu.spsr_irq, b.cpu.spsr_irq);
    field("cycles", a.cpu.cycles, b.cpu.cycles);
    for (u32 addr = 0; addr < 0x8000; addr += 4)
        if (a.bus->get32(addr) != b.bus->get32(addr)) {
            std::snprintf(label, sizeof label, "word at %X", addr);
            field(label, a.bus->get32(addr), b.bus->get32(addr));
            break;
        }
    return out;
}
