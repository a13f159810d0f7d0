// Helpers of the JIT tests: a 64 KB memory bus at address 0 (accesses outside
// it read 0 and are dropped), page lookups for it, and a guard that owns the
// process's bridge for one test.
#pragma once
#include <cstring>
#include <functional>
#include <vector>

#include "cpu/arm9.h"
#include "jit/bridge.h"
#include "jit/jit.h"

struct JitTestBus {
    static constexpr u32 kSize = 64 * 1024;
    alignas(4096) u8 mem[kSize] = {};
    bool pages = true;       // rw_page and read_page serve the memory directly
    bool vector_swi = false; // the high vectors (0xFFFF0000-1F) read as software interrupts
    u32 outside = 0;         // what words outside the memory read as
    bool alias_high = false; // 0x8000-0xFFFF is a second view of 0x0000-0x7FFF
    u32 writes = 0;          // stores through the callbacks
    // Called after every store through the callbacks (address, size).
    std::function<void(u32, u32)> on_write;

    u32 get32(u32 a) const {
        u32 v = 0;
        if (a <= kSize - 4)
            std::memcpy(&v, mem + a, 4);
        return v;
    }
    u16 get16(u32 a) const {
        u16 v = 0;
        if (a <= kSize - 2)
            std::memcpy(&v, mem + a, 2);
        return v;
    }
    void put32(u32 a, u32 v) {
        if (a <= kSize - 4)
            std::memcpy(mem + a, &v, 4);
    }
    void put16(u32 a, u16 v) {
        if (a <= kSize - 2)
            std::memcpy(mem + a, &v, 2);
    }

    static JitTestBus &of(void *u) { return *static_cast<JitTestBus *>(u); }
    u32 fold(u32 a) const { return alias_high && a - 0x8000u < 0x8000u ? a - 0x8000u : a; }
    void stored(u32 a, u32 size) {
        writes++;
        jit_note_store(a);
        if (on_write)
            on_write(a, size);
    }
    static u32 r32(void *u, u32 a) {
        JitTestBus &b = of(u);
        a = b.fold(a);
        if (b.vector_swi && a - 0xFFFF0000u < 0x20)
            return 0xEF000000u;
        return (a & ~3u) < kSize ? b.get32(a & ~3u) : b.outside;
    }
    static u32 r16(void *u, u32 a) {
        a = of(u).fold(a) & ~1u;
        return a < kSize ? of(u).get16(a) : (of(u).outside >> (8 * (a & 2))) & 0xFFFF;
    }
    static u32 r8(void *u, u32 a) {
        a = of(u).fold(a);
        return a < kSize ? of(u).mem[a] : (of(u).outside >> (8 * (a & 3))) & 0xFF;
    }
    static void w32(void *u, u32 a, u32 v) {
        of(u).put32(of(u).fold(a) & ~3u, v);
        of(u).stored(a, 4);
    }
    static void w16(void *u, u32 a, u32 v) {
        of(u).put16(of(u).fold(a) & ~1u, (u16)v);
        of(u).stored(a, 2);
    }
    static void w8(void *u, u32 a, u32 v) {
        const u32 f = of(u).fold(a);
        if (f < kSize)
            of(u).mem[f] = (u8)v;
        of(u).stored(a, 1);
    }
    static u8 *page(void *u, u32 a) {
        JitTestBus &b = of(u);
        a = b.fold(a);
        return b.pages && a < kSize ? b.mem + (a & ~0xFFFu) : nullptr;
    }

    void install(Arm9Cpu *cpu) {
        cpu->bus = Arm9Bus{this, r32, r16, r8, w32, w16, w8, page, page};
        cpu->fetch_page = nullptr;
    }
};

// Owns the process's bridge for the lifetime of a test.
struct JitGuard {
    explicit JitGuard(Arm9Cpu *cpu) { ok = jit_init(cpu) == 1; }
    ~JitGuard() { jit_shutdown(); }
    bool ok = false;
};

// A CPU record in Supervisor mode with the VFP enabled, reading the bus.
inline void jit_test_cpu(Arm9Cpu *cpu, JitTestBus *bus) {
    std::memset(cpu, 0, sizeof *cpu);
    bus->install(cpu);
    cpu->cpsr = ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F;
    cpu->fpexc = 0x40000000;
    cp15_reset(&cpu->cp15);
}

// Runs the JIT from the record's state until the cycle counter reaches
// target, as the frame loop does (again after every early return).
inline void jit_test_run(Arm9Cpu *cpu, u64 target) {
    while (cpu->cycles < target)
        jit_run_until(cpu, target);
}
