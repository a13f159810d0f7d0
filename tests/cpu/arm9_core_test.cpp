// CPU record: reset, banked registers, exception entries, step framework,
// instruction-fetch cache and cycle costs.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "cpu/arm9.h"
#include "tests/cpu/cpu_fixture.h"

namespace {

const u32 kModes[] = {ARM9_MODE_USR, ARM9_MODE_FIQ, ARM9_MODE_IRQ, ARM9_MODE_SVC,
                      ARM9_MODE_ABT, ARM9_MODE_UND, ARM9_MODE_SYS};

// Which storage a mode's register lives in: r8-r12 are FIQ's own or shared,
// r13/r14 per banked mode (User and System share), SPSR per banked mode.
int r8_bank(u32 mode) { return mode == ARM9_MODE_FIQ ? 1 : 0; }
int r13_bank(u32 mode) { return mode == ARM9_MODE_SYS ? (int)ARM9_MODE_USR : (int)mode; }
bool has_spsr(u32 mode) { return mode != ARM9_MODE_USR && mode != ARM9_MODE_SYS; }

void enter(Arm9Cpu *cpu, u32 mode) { arm9_set_cpsr(cpu, (cpu->cpsr & ~0x1Fu) | mode); }

void seed(Arm9Cpu *cpu, u32 mode) {
    enter(cpu, mode);
    for (u32 r = 8; r <= 14; r++)
        cpu->r[r] = (mode << 8) | r;
    cpu->spsr = 0x5000 | mode;
}

} // namespace

TEST_F(CpuTest, ResetState) {
    cpu.r[3] = 7;
    cpu.r[15] = 0x1234;
    cpu.cycles = 99;
    arm9_set_cpsr(&cpu, 0x30); // Thumb, User
    const u32 gen = cpu.cp15.generation;
    const u32 epoch = cpu.reset_epoch;
    testing::internal::CaptureStdout();
    arm9_reset(&cpu);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ARM9] Reset PC=0x00000000 CPSR=0x000000D3\n"), std::string::npos);
    EXPECT_NE(out.find("[CP15] Reset: ID=0x41069265\n"), std::string::npos);
    EXPECT_EQ(cpu.cpsr, 0xD3u);
    for (u32 r : cpu.r)
        EXPECT_EQ(r, 0u);
    EXPECT_EQ(cpu.cycles, 0u);
    EXPECT_EQ(cpu.thumb_mirror, 0u);
    EXPECT_EQ(cpu.cp15.generation, gen + 1);
    EXPECT_EQ(cpu.reset_epoch, epoch + 1);
    // First fetch at 0 goes through a fresh page lookup.
    bus->put32(0, 0xE3A01005); // MOV R1, #5
    const u32 lookups = bus->page_lookups;
    EXPECT_EQ(step(), 1u);
    EXPECT_EQ(bus->page_lookups, lookups + 1);
    EXPECT_EQ(cpu.r[1], 5u);
    EXPECT_EQ(cpu.r[15], 4u);
}

TEST_F(CpuTest, BankingAcrossEveryModePair) {
    for (u32 a : kModes) {
        for (u32 b : kModes) {
            SCOPED_TRACE(testing::Message() << "modes " << a << " -> " << b);
            Arm9Cpu fresh{};
            fresh.bus = cpu.bus;
            fresh.cpsr = 0xD3;
            seed(&fresh, a);
            seed(&fresh, b);
            // Expected value of each register seen from mode m: the last of
            // a, b that wrote the same storage, or the value seeded by a.
            auto expect_mode = [&](u32 m) {
                enter(&fresh, m);
                for (u32 r = 8; r <= 12; r++) {
                    u32 owner = r8_bank(b) == r8_bank(m) ? b : a;
                    EXPECT_EQ(fresh.r[r], (owner << 8) | r) << "r" << r << " in mode " << m;
                }
                for (u32 r = 13; r <= 14; r++) {
                    u32 owner = r13_bank(b) == r13_bank(m) ? b : a;
                    EXPECT_EQ(fresh.r[r], (owner << 8) | r) << "r" << r << " in mode " << m;
                }
                if (has_spsr(m)) {
                    EXPECT_EQ(fresh.spsr, 0x5000 | m);
                }
            };
            expect_mode(a);
            expect_mode(b);
            expect_mode(a);
        }
    }
}

TEST_F(CpuTest, UserSystemSwitchExchangesNothing) {
    enter(&cpu, ARM9_MODE_SYS);
    for (u32 r = 0; r < 15; r++)
        cpu.r[r] = 100 + r;
    cpu.spsr = 0xABCD;
    enter(&cpu, ARM9_MODE_USR);
    for (u32 r = 0; r < 15; r++)
        EXPECT_EQ(cpu.r[r], 100 + r);
    EXPECT_EQ(cpu.spsr, 0xABCDu);
}

TEST_F(CpuTest, ThumbMirrorFollowsStateChanges) {
    arm9_set_cpsr(&cpu, 0xD3 | ARM9_CPSR_T);
    EXPECT_EQ(cpu.thumb_mirror, 1u);
    arm9_swi(&cpu);
    EXPECT_EQ(cpu.thumb_mirror, 0u);
    arm9_set_cpsr(&cpu, 0x30);
    EXPECT_EQ(cpu.thumb_mirror, 1u);
    testing::internal::CaptureStdout();
    arm9_reset(&cpu);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cpu.thumb_mirror, 0u);
}

struct ExceptionCase {
    const char *name;
    void (*entry)(Arm9Cpu *);
    u32 cpsr; // CPSR before entry
    bool high_vectors;
    u32 r15; // r15 at entry
    bool taken;
    u32 mode, low_byte, pc, lr;
};

TEST_F(CpuTest, ExceptionEntries) {
    const ExceptionCase cases[] = {
        {"irq arm", arm9_irq, 0x6000001F, false, 0x1000, true, ARM9_MODE_IRQ, 0x92, 0x18, 0x1004},
        {"irq thumb hivec", arm9_irq, 0x00000030, true, 0x1000, true, ARM9_MODE_IRQ, 0x92, 0xFFFF0018, 0x1004},
        {"irq keeps F", arm9_irq, 0x00000053, false, 0x2000, true, ARM9_MODE_IRQ, 0xD2, 0x18, 0x2004},
        {"irq masked", arm9_irq, 0x00000093, false, 0x2000, false, 0, 0, 0, 0},
        {"fiq", arm9_fiq, 0x00000013, false, 0x3000, true, ARM9_MODE_FIQ, 0xD1, 0x1C, 0x3004},
        {"fiq hivec", arm9_fiq, 0x00000090, true, 0x3000, true, ARM9_MODE_FIQ, 0xD1, 0xFFFF001C, 0x3004},
        {"fiq masked", arm9_fiq, 0x00000053, false, 0x3000, false, 0, 0, 0, 0},
        // SWI and undefined run while r15 holds the causing instruction's
        // address + 8 (ARM) or + 4 (Thumb); the instruction is at 0x2000.
        {"swi arm", arm9_swi, 0x000000D0, false, 0x2008, true, ARM9_MODE_SVC, 0xD3, 0x08, 0x2004},
        {"swi thumb", arm9_swi, 0x00000030, false, 0x2004, true, ARM9_MODE_SVC, 0x93, 0x08, 0x2002},
        {"swi masked flags irrelevant", arm9_swi, 0xF80000D2, true, 0x2008, true, ARM9_MODE_SVC, 0xD3, 0xFFFF0008,
         0x2004},
        {"und arm", arm9_undefined, 0x00000010, false, 0x2008, true, ARM9_MODE_UND, 0x9B, 0x04, 0x2004},
        {"und thumb F", arm9_undefined, 0x00000071, false, 0x2004, true, ARM9_MODE_UND, 0xDB, 0x04, 0x2002},
    };
    for (const ExceptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Arm9Cpu t{};
        t.bus = cpu.bus;
        t.cpsr = 0xD3;
        arm9_set_cpsr(&t, c.cpsr);
        for (u32 r = 8; r <= 14; r++)
            t.r[r] = 0x100 + r;
        t.spsr = 0x77;
        t.r[15] = c.r15;
        t.cp15.high_vectors = c.high_vectors;
        const Arm9Cpu before = t;
        c.entry(&t);
        if (!c.taken) {
            EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
            continue;
        }
        EXPECT_EQ(t.cpsr & 0x1F, c.mode);
        EXPECT_EQ(t.cpsr & 0xFF, c.low_byte);
        EXPECT_EQ(t.cpsr & 0xFFFFFF00, c.cpsr & 0xFFFFFF00); // flags and Q kept
        EXPECT_EQ(t.spsr, c.cpsr);
        EXPECT_EQ(t.r[14], c.lr);
        EXPECT_EQ(t.r[15], c.pc);
        EXPECT_EQ(t.thumb_mirror, 0u);
        // Returning to the old mode brings back its registers.
        arm9_set_cpsr(&t, c.cpsr);
        for (u32 r = 8; r <= 14; r++)
            EXPECT_EQ(t.r[r], 0x100 + r);
        // The banked copies of the target mode hold the link and old CPSR.
        arm9_set_cpsr(&t, (c.cpsr & ~0x1Fu) | c.mode);
        EXPECT_EQ(t.r[14], c.lr);
        EXPECT_EQ(t.spsr, c.cpsr);
    }
}

TEST_F(CpuTest, IrqFromFiqSavesFiqRegisters) {
    enter(&cpu, ARM9_MODE_SVC);
    for (u32 r = 8; r <= 12; r++)
        cpu.r[r] = 0xAA00 + r;
    arm9_set_cpsr(&cpu, ARM9_MODE_FIQ); // I and F clear
    for (u32 r = 8; r <= 12; r++)
        cpu.r[r] = 0xF100 + r;
    cpu.r[15] = 0x400;
    arm9_irq(&cpu);
    EXPECT_EQ(cpu.cpsr & 0xFF, 0x92u);
    for (u32 r = 8; r <= 12; r++) {
        EXPECT_EQ(cpu.r[r], 0xAA00 + r);
        EXPECT_EQ(cpu.r8_r12_fiq[r - 8], 0xF100 + r);
    }
}

TEST_F(CpuTest, StepAdvancesOrBranches) {
    // ADD PC, PC, #0 at 0x100 is a taken branch to 0x108 (the value r15
    // read); MOV R0, R0 continues at 0x104.
    arm(0x100, {0xE28FF000});
    step();
    EXPECT_EQ(cpu.r[15], 0x108u);
    arm(0x100, {0xE1A00000});
    step();
    EXPECT_EQ(cpu.r[15], 0x104u);
    // MOV PC, LR with LR = 0x108.
    arm(0x100, {0xE1A0F00E});
    cpu.r[14] = 0x108;
    step();
    EXPECT_EQ(cpu.r[15], 0x108u);
    // A Thumb instruction continues at address + 2.
    thumb(0x200, {0x2005}); // MOVS R0, #5
    step();
    EXPECT_EQ(cpu.r[15], 0x202u);
    EXPECT_EQ(cpu.r[0], 5u);
}

TEST_F(CpuTest, UnalignedPcFetchesAlignedInsideThePage) {
    bus->put32(0xFFC, 0xE3A02007); // MOV R2, #7 at the page's last word
    arm(0xFFC, {});
    cpu.r[15] = 0xFFE; // unaligned ARM pc: the aligned word runs
    step();
    EXPECT_EQ(cpu.r[2], 7u);
    bus->put16(0x1FFE, 0x2309); // MOVS R3, #9
    thumb(0x1FFF, {});
    step();
    EXPECT_EQ(cpu.r[3], 9u);
    // The same through the bus callbacks (no page lookup).
    bus->pages = false;
    cpu.r[3] = 0;
    cpu.r[15] = 0x1FFF;
    step();
    EXPECT_EQ(cpu.r[3], 9u);
}

TEST_F(CpuTest, FetchCachePageCrossingAndGeneration) {
    for (u32 a = 0xFF0; a < 0x1040; a += 4)
        bus->put32(a, 0xE2800001); // ADD R0, R0, #1
    arm(0xFF0, {});
    const u32 base = bus->page_lookups;
    for (int k = 0; k < 4; k++)
        step();
    EXPECT_EQ(bus->page_lookups, base + 1); // one lookup for the whole page
    step();                                 // 0x1000: new page
    EXPECT_EQ(bus->page_lookups, base + 2);
    step();
    EXPECT_EQ(bus->page_lookups, base + 2);
    // A translation-table-base write changes the generation: new lookup.
    testing::internal::CaptureStdout();
    cp15_write(&cpu.cp15, 2, 0, 0, 0x4000);
    testing::internal::GetCapturedStdout();
    step();
    EXPECT_EQ(bus->page_lookups, base + 3);
    EXPECT_EQ(cpu.r[0], 7u);
    // Without direct pages every fetch goes through the bus.
    bus->pages = false;
    cp15_write(&cpu.cp15, 8, 7, 0, 0); // TLB flush: the cached page is stale
    const u32 reads = bus->reads;
    step();
    step();
    EXPECT_EQ(bus->reads, reads + 2);
    EXPECT_EQ(cpu.r[0], 9u);
}

TEST_F(CpuTest, StoreIntoCurrentCodePageIsFetched) {
    // STR R1, [R2] overwrites the next instruction with MOV R0, #0x42.
    arm(0x100, {0xE5821000, 0xE3A00001});
    cpu.r[1] = 0xE3A00042;
    cpu.r[2] = 0x104;
    step();
    step();
    EXPECT_EQ(cpu.r[0], 0x42u);
}

TEST_F(CpuTest, CyclesAccumulateAndFailedConditionsCost) {
    // LDMNE R0, {R1-R5} with Z set: not executed, still 6 cycles.
    arm(0x100, {0x1890003E});
    set_flags(0x4);
    EXPECT_EQ(step(), 6u);
    EXPECT_EQ(cpu.r[15], 0x104u);
    EXPECT_EQ(cpu.cycles, 6u);
    arm9_run(&cpu, 0);
    EXPECT_EQ(cpu.cycles, 6u);
    for (u32 a = 0x104; a < 0x140; a += 4)
        bus->put32(a, 0xE1A00000);
    arm9_run(&cpu, 3);
    EXPECT_EQ(cpu.cycles, 9u);
    EXPECT_EQ(arm9_pc(&cpu), 0x110u);
}

struct CostCase {
    u32 word;
    bool thumb;
    u32 cycles;
};

TEST(CpuCycles, CostTable) {
    const CostCase cases[] = {
        {0xE8BD800F, false, 6},  // LDMIA SP!, {R0-R3, PC}
        {0x18900000, false, 1},  // LDM with an empty list
        {0xE92D5FFF, false, 15}, // STMDB SP!, {R0-R12, LR}
        {0xEA000000, false, 3},  // B
        {0xEB000000, false, 3},  // BL
        {0xFA000000, false, 3},  // BLX immediate
        {0xEE110F10, false, 1},  // MRC p15
        {0xED900A00, false, 1},  // FLDS
        {0xEF000000, false, 1},  // SWI
        {0xE5910000, false, 2},  // LDR
        {0xE7D10002, false, 2},  // LDRB register
        {0xE6000010, false, 2},  // media space
        {0xF5D1F000, false, 2},  // PLD
        {0xE0000291, false, 3},  // MUL
        {0xE0302391, false, 3},  // MLAS
        {0xE0810392, false, 4},  // UMULL
        {0xE0E10392, false, 4},  // SMLAL
        {0xE1D100B0, false, 2},  // LDRH
        {0xE1C120D0, false, 2},  // LDRD
        {0xE1010092, false, 1},  // SWP
        {0xE1410092, false, 1},  // SWPB
        {0xE0810002, false, 1},  // ADD
        {0xE12FFF1E, false, 1},  // BX LR
        {0xE16F0F11, false, 1},  // CLZ
        {0xE1003281, false, 1},  // SMLABB
        {0xE1020051, false, 1},  // QADD
        {0xF000, true, 3},       // BL prefix
        {0xF800, true, 3},       // BL suffix
        {0xE000, true, 3},       // B
        {0xE800, true, 1},       // BLX suffix
        {0xD000, true, 1},       // BEQ
        {0xDF12, true, 1},       // SWI
        {0x6808, true, 2},       // LDR immediate
        {0x7008, true, 2},       // STRB immediate
        {0x8808, true, 2},       // LDRH immediate
        {0x2C01, true, 2},       // CMP R4, #1
        {0x2D01, true, 2},       // CMP R5, #1
        {0x2E01, true, 1},       // CMP R6, #1
        {0x2B01, true, 1},       // CMP R3, #1
        {0xB5F0, true, 6},       // PUSH {R4-R7, LR}
        {0xB001, true, 2},       // ADD SP, #4
        {0xB07F, true, 8},       // ADD SP, #0x1FC
        {0xB5FF, true, 10},      // PUSH {R0-R7, LR}
        {0xC8FF, true, 9},       // LDMIA R0!, {R0-R7}
        {0x5888, true, 1},       // LDR register offset
        {0x9801, true, 1},       // LDR SP-relative
        {0x4801, true, 1},       // LDR PC-relative
        {0x1888, true, 1},       // ADDS
    };
    for (const CostCase &c : cases) {
        EXPECT_EQ(arm9_cycles_for(c.word, c.thumb), c.cycles) << std::hex << c.word;
        if (c.thumb) {
            EXPECT_EQ(arm9_thumb_cycles((u16)c.word), c.cycles) << std::hex << c.word;
            // The condition field of an ARM word does not matter; for Thumb
            // only the low half counts.
            EXPECT_EQ(arm9_cycles_for(c.word | 0xABCD0000, true), c.cycles);
        } else {
            EXPECT_EQ(arm9_cycles_for((c.word & 0x0FFFFFFF) | 0x30000000, false), c.cycles) << std::hex << c.word;
        }
    }
}

TEST_F(CpuTest, StepChargesTheTableCost) {
    // Undefined instructions and exception entries are charged their class.
    testing::internal::CaptureStderr();
    arm(0x100, {0xEE000F00}); // CDP p15: undefined
    EXPECT_EQ(step(), 1u);
    testing::internal::GetCapturedStderr();
    arm(0x100, {0xE6000010}); // media space
    EXPECT_EQ(step(), 2u);
    thumb(0x100, {0xB5F0});
    cpu.r[13] = 0x8000;
    EXPECT_EQ(step(), 6u);
}
