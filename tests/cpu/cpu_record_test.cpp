#include <cstddef>
#include <gtest/gtest.h>
#include "cpu/arm9.h"

// Save states and the JIT cross-check rely on this layout.
TEST(CpuRecord, FieldOrder) {
    EXPECT_EQ(offsetof(Arm9Cpu, cpsr), 64u);
    EXPECT_LT(offsetof(Arm9Cpu, r13_und), offsetof(Arm9Cpu, cycles));
    EXPECT_LT(offsetof(Arm9Cpu, cp15), offsetof(Arm9Cpu, bus));
    EXPECT_EQ(offsetof(Arm9Cpu, fpexc) + 4, sizeof(Arm9Cpu));
}
