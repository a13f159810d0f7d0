// CP15: reset values, register storage, derived flags, the translation
// generation rules, the log lines and the section walk.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include "cpu/arm9.h"

namespace {

// Holds the standard-output and standard-error text gathered while one call ran, so tests can
// compare the exact log lines.
struct Captured {
    std::string out, err;
};

// Starts capturing both streams, runs f, then collects stdout and stderr, so any text f prints
// lands in the returned pair instead of the test output.
template <typename F>
Captured capture(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Value-initialises a Cp15 and resets it with the reset log swallowed, giving each test the reset
// state without the identification line in its own captures.
Cp15 fresh() {
    Cp15 cp{};
    capture([&] { cp15_reset(&cp); });
    return cp;
}

} // namespace

// The fields are preset to nonzero values to show that reset clears ttb and high_vectors but
// advances the generation from 41 to 42 rather than zeroing it.
TEST(Cp15, ResetValuesAndIdentification) {
    Cp15 cp{};
    cp.generation = 41;
    cp.ttb = 0x4000;
    cp.high_vectors = 1;
    Captured c = capture([&] { cp15_reset(&cp); });
    EXPECT_EQ(c.out, "[CP15] Reset: ID=0x41069265\n");
    EXPECT_EQ(cp.generation, 42u);
    EXPECT_EQ(cp.ttb, 0u);
    EXPECT_EQ(cp.high_vectors, 0u);
    // Each row is {CRn, op2, expected value}, always read with CRm 0.
    const u32 reads[][3] = {{0, 0, 0x41069265}, {0, 1, 0x1D172172}, {0, 2, 0x00010001}, {0, 3, 0}, {0, 7, 0},
                            {1, 0, 0x78},       {2, 0, 0},          {3, 0, 0},          {5, 0, 0}, {13, 1, 0}};
    for (const auto &r : reads) {
        Captured q = capture([&] { EXPECT_EQ(cp15_read(&cp, r[0], 0, r[1]), r[2]) << r[0] << "," << r[1]; });
        EXPECT_EQ(q.err, "");
    }
    // Identification registers cannot be written.
    Captured w = capture([&] { cp15_write(&cp, 0, 0, 0, 0x12345678); });
    EXPECT_EQ(w.err, "[CP15] Write unknown CRn=0 CRm=0 op2=0 val=0x12345678\n");
    EXPECT_EQ(cp15_read(&cp, 0, 0, 0), 0x41069265u);
}

TEST(Cp15, ControlRegisterFlagsAndGeneration) {
    Cp15 cp = fresh();
    const u32 g = cp.generation;
    // Bits 0x78 stay set whatever is written: 0x1 reads back as 0x79, 0x100D as 0x107D and 0 as
    // 0x78.
    Captured c = capture([&] { cp15_write(&cp, 1, 0, 0, 0x1); });
    EXPECT_EQ(cp.control, 0x79u);
    EXPECT_EQ(cp.mmu_enabled, 1u);
    EXPECT_EQ(cp.generation, g + 1);
    EXPECT_EQ(c.out, "[CP15] MMU ENABLED! TTB=0x00000000 HIVEC=0\n[CP15] Control=0x00000079 DC=0 IC=0\n");
    // Only the vector base changes: no message, same generation.
    c = capture([&] { cp15_write(&cp, 1, 0, 0, 0x2001); });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(cp.high_vectors, 1u);
    EXPECT_EQ(cp.generation, g + 1);
    c = capture([&] { cp15_write(&cp, 1, 0, 0, 0x100D); });
    EXPECT_EQ(cp.control, 0x107Du);
    EXPECT_EQ(cp.dcache_enabled, 1u);
    EXPECT_EQ(cp.icache_enabled, 1u);
    EXPECT_EQ(cp.control_bit3, 1u);
    EXPECT_EQ(cp.high_vectors, 0u);
    EXPECT_EQ(cp.generation, g + 1);
    // Switching the MMU off advances the generation too, silently.
    c = capture([&] { cp15_write(&cp, 1, 0, 0, 0); });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(cp.mmu_enabled, 0u);
    EXPECT_EQ(cp.control_bit3, 0u);
    EXPECT_EQ(cp.control, 0x78u);
    EXPECT_EQ(cp.generation, g + 2);
}

TEST(Cp15, TranslationTableBaseAndTlbOperations) {
    Cp15 cp = fresh();
    const u32 g = cp.generation;
    // Writing the same base twice still advances the generation each time; the low 14 bits are
    // dropped, so 0x12347FFF becomes 0x12344000.
    for (int k = 1; k <= 2; k++) {
        Captured c = capture([&] { cp15_write(&cp, 2, 0, 0, 0x12347FFF); });
        EXPECT_EQ(c.out, "[CP15] TTB=0x12344000\n");
        EXPECT_EQ(cp.ttb, 0x12344000u);
        EXPECT_EQ(cp.generation, g + (u32)k);
    }
    // Each TLB operation (CRn 8, CRm 5 to 7, op2 0 or 1) advances the generation by exactly one
    // and prints nothing.
    for (u32 crm : {5u, 6u, 7u}) {
        for (u32 op2 : {0u, 1u}) {
            const u32 before = cp.generation;
            Captured c = capture([&] { cp15_write(&cp, 8, crm, op2, 0); });
            EXPECT_EQ(cp.generation, before + 1);
            EXPECT_EQ(c.out + c.err, "");
        }
    }
    // Cache operations change nothing and print nothing.
    const Cp15 before = cp;
    Captured c = capture([&] {
        cp15_write(&cp, 7, 5, 0, 0);
        cp15_write(&cp, 7, 10, 4, 0);
        cp15_write(&cp, 7, 0, 4, 0);
    });
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(std::memcmp(&cp, &before, sizeof cp), 0);
    // The generation wraps.
    cp.generation = 0xFFFFFFFF;
    cp15_write(&cp, 8, 7, 0, 0);
    EXPECT_EQ(cp.generation, 0u);
}

TEST(Cp15, StorageRegisters) {
    Cp15 cp = fresh();
    // Each row gives CRn, op2, the value, a pointer to the Cp15 field the write must land in, and
    // the stdout line expected.
    struct W {
        u32 crn, op2, value;
        u32 Cp15::*field;
        const char *out;
    };
    const W writes[] = {
        {3, 0, 0x55555555, &Cp15::dacr, ""},
        {5, 0, 0x11, &Cp15::dfsr, ""},
        {5, 1, 0x22, &Cp15::ifsr, ""},
        {6, 0, 0x1234, &Cp15::far, ""},
        {9, 0, 0x0000000D, &Cp15::dtcm_region, "[CP15] DTCM base=0x0000000D\n"},
        {9, 1, 0x00000019, &Cp15::itcm_region, "[CP15] ITCM base=0x00000019\n"},
        {13, 0, 0x02000000, &Cp15::fcse_pid, ""},
        {13, 1, 0xABCD, &Cp15::context_id, ""},
    };
    const u32 g = cp.generation;
    for (const W &w : writes) {
        Captured c = capture([&] { cp15_write(&cp, w.crn, 0, w.op2, w.value); });
        EXPECT_EQ(c.out, w.out);
        EXPECT_EQ(cp.*w.field, w.value);
        EXPECT_EQ(cp15_read(&cp, w.crn, 0, w.op2), w.value);
    }
    // None of the storage writes advance the generation.
    EXPECT_EQ(cp.generation, g);
    // MCR p15, 0, r0, c5, c0, 1 writes ifsr; op2 0 still reads dfsr.
    EXPECT_EQ(cp15_read(&cp, 5, 0, 0), 0x11u);
}

TEST(Cp15, UnknownRegistersAndTestAndClean) {
    Cp15 cp = fresh();
    // v starts at 1 so that the zero returned for an unknown register is seen as a real result.
    u32 v = 1;
    Captured c = capture([&] { v = cp15_read(&cp, 7, 5, 0); });
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(c.err, "[CP15] Read unknown CRn=7 CRm=5 op2=0\n");
    c = capture([&] { v = cp15_read(&cp, 15, 1, 2); });
    EXPECT_EQ(c.err, "[CP15] Read unknown CRn=15 CRm=1 op2=2\n");
    c = capture([&] { cp15_write(&cp, 10, 0, 0, 0xDEAD); });
    EXPECT_EQ(c.err, "[CP15] Write unknown CRn=10 CRm=0 op2=0 val=0x0000DEAD\n");
    // "Test and clean" reports everything clean (Z set), quietly.
    for (u32 crm : {10u, 14u}) {
        c = capture([&] { v = cp15_read(&cp, 7, crm, 3); });
        EXPECT_EQ(v, 0x40000000u);
        EXPECT_EQ(c.err, "");
    }
}

TEST(Cp15, SectionWalk) {
    Cp15 cp = fresh();
    // 16 KB holds 4096 four-byte entries, one per megabyte of address space; put stores each entry
    // low byte first.
    u8 table[16 * 1024] = {};
    auto put = [&](u32 index, u32 entry) {
        for (int b = 0; b < 4; b++)
            table[index * 4 + b] = (u8)(entry >> (8 * b));
    };
    // The entry index is the address shifted right by 20, so 0x00112345 uses entry 1; its section
    // base 0x80000000 plus offset 0x12345 gives 0x80012345.
    put(0x001, 0x80000C02); // section
    put(0x002, 0x00000000); // fault
    put(0x003, 0x00004001); // coarse page table
    // MMU off: unchanged.
    EXPECT_EQ(cp15_translate(&cp, 0x00112345, table, 0x4000, sizeof table), 0x00112345u);
    cp.mmu_enabled = 1;
    cp.ttb = 0x4000;
    EXPECT_EQ(cp15_translate(&cp, 0x00112345, table, 0x4000, sizeof table), 0x80012345u);
    Captured c = capture([&] { EXPECT_EQ(cp15_translate(&cp, 0x00200010, table, 0x4000, sizeof table), 0x00200010u); });
    EXPECT_EQ(c.err, "[CP15] MMU fault: vaddr=0x00200010 L1[2]=0x00000000\n");
    // A coarse-table entry (type 1) returns the address unchanged and, unlike the fault entry,
    // logs nothing.
    EXPECT_EQ(cp15_translate(&cp, 0x00300010, table, 0x4000, sizeof table), 0x00300010u);
    // Entry outside the buffer (before it, or straddling its end): unchanged.
    EXPECT_EQ(cp15_translate(&cp, 0x00112345, table, 0x4008, sizeof table), 0x00112345u);
    EXPECT_EQ(cp15_translate(&cp, 0x00112345, table, 0x4000, 6), 0x00112345u);
    EXPECT_EQ(cp15_translate(&cp, 0x00112345, table, 0x4000, 8), 0x80012345u);
    // The last entry of the table, exactly at the buffer's end.
    put(0xFFF, 0x00100002);
    EXPECT_EQ(cp15_translate(&cp, 0xFFF00004, table, 0x4000, sizeof table), 0x00100004u);
}
