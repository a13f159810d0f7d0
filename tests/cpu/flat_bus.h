// A flat 64 KB memory bus for CPU tests. Addresses wrap at 64 KB. Every
// access is counted and, when `hook` is set, reported after it happens (a
// hook may change memory or the CPU, for example reset it).
#pragma once
#include <cstring>
#include <functional>
#include "cpu/arm9.h"

struct FlatBus {
    static constexpr u32 kSize = 64 * 1024;
    static constexpr u32 kMask = kSize - 1;
    alignas(8) u8 mem[kSize] = {};
    bool pages = true;         // read_page serves the memory directly
    u32 page_lookups = 0;      // read_page calls
    u32 reads = 0, writes = 0; // data accesses through the callbacks
    Arm9Cpu *cpu = nullptr;
    std::function<void(FlatBus &, u32 addr, u32 size, bool write)> hook;

    u32 get32(u32 a) const {
        u32 v;
        std::memcpy(&v, mem + (a & kMask & ~3u), 4);
        return v;
    }
    u16 get16(u32 a) const {
        u16 v;
        std::memcpy(&v, mem + (a & kMask & ~1u), 2);
        return v;
    }
    void put32(u32 a, u32 v) { std::memcpy(mem + (a & kMask & ~3u), &v, 4); }
    void put16(u32 a, u16 v) { std::memcpy(mem + (a & kMask & ~1u), &v, 2); }

    static FlatBus &of(void *user) { return *static_cast<FlatBus *>(user); }
    void after(u32 a, u32 size, bool write) {
        if (hook)
            hook(*this, a, size, write);
    }

    static u32 r32(void *u, u32 a) {
        FlatBus &b = of(u);
        b.reads++;
        u32 v = b.get32(a);
        b.after(a, 4, false);
        return v;
    }
    static u32 r16(void *u, u32 a) {
        FlatBus &b = of(u);
        b.reads++;
        u32 v = b.get16(a);
        b.after(a, 2, false);
        return v;
    }
    static u32 r8(void *u, u32 a) {
        FlatBus &b = of(u);
        b.reads++;
        u32 v = b.mem[a & kMask];
        b.after(a, 1, false);
        return v;
    }
    static void w32(void *u, u32 a, u32 v) {
        FlatBus &b = of(u);
        b.writes++;
        b.put32(a, v);
        b.after(a, 4, true);
    }
    static void w16(void *u, u32 a, u32 v) {
        FlatBus &b = of(u);
        b.writes++;
        b.put16(a, (u16)v);
        b.after(a, 2, true);
    }
    static void w8(void *u, u32 a, u32 v) {
        FlatBus &b = of(u);
        b.writes++;
        b.mem[a & kMask] = (u8)v;
        b.after(a, 1, true);
    }
    static u8 *page(void *u, u32 a) {
        FlatBus &b = of(u);
        b.page_lookups++;
        return b.pages ? b.mem + (a & kMask & ~0xFFFu) : nullptr;
    }
};

// Points the CPU's bus at the flat memory (does not reset the CPU).
inline void flat_bus_install(FlatBus *bus, Arm9Cpu *cpu) {
    bus->cpu = cpu;
    cpu->bus = Arm9Bus{bus,          FlatBus::r32, FlatBus::r16,  FlatBus::r8,  FlatBus::w32,
                       FlatBus::w16, FlatBus::w8,  FlatBus::page, FlatBus::page};
}
