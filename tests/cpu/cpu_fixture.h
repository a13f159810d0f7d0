// Test fixture: a reset CPU on a flat 64 KB bus, with helpers to place code.
#pragma once
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include "cpu/arm9.h"
#include "tests/cpu/flat_bus.h"

class CpuTest : public ::testing::Test {
  protected:
    std::unique_ptr<FlatBus> bus = std::make_unique<FlatBus>();
    Arm9Cpu cpu{};

    void SetUp() override {
        flat_bus_install(bus.get(), &cpu);
        testing::internal::CaptureStdout();
        arm9_reset(&cpu);
        testing::internal::GetCapturedStdout();
    }

    // Places ARM words at addr and points r15 there in ARM state.
    void arm(u32 addr, std::initializer_list<u32> words) {
        u32 a = addr;
        for (u32 w : words) {
            bus->put32(a, w);
            a += 4;
        }
        cpu.r[15] = addr;
        arm9_set_cpsr(&cpu, cpu.cpsr & ~ARM9_CPSR_T);
    }

    // Places Thumb halfwords at addr and points r15 there in Thumb state.
    void thumb(u32 addr, std::initializer_list<u16> halves) {
        u32 a = addr;
        for (u16 h : halves) {
            bus->put16(a, h);
            a += 2;
        }
        cpu.r[15] = addr;
        arm9_set_cpsr(&cpu, cpu.cpsr | ARM9_CPSR_T);
    }

    u32 step() { return arm9_step(&cpu); }

    void set_flags(u32 nzcv) { cpu.cpsr = (cpu.cpsr & 0x0FFFFFFF) | (nzcv << 28); }
    u32 flags() const { return cpu.cpsr >> 28; }
};
