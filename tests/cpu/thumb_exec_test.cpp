// Thumb-state execution: branches and interworking, PC-relative forms, stack
// and multiple transfers, the singled-out encodings and the mends.
#include <gtest/gtest.h>
#include <string>
#include "cpu/arm9.h"
#include "tests/cpu/cpu_fixture.h"

namespace {

class ThumbTest : public CpuTest {
  protected:
    u32 run1(u16 insn, u32 addr = 0x100) {
        thumb(addr, {insn});
        return step();
    }
};

struct AluCase {
    const char *name;
    u16 insn; // operates on R0 (destination) and R1
    u32 r0, r1, nzcv_in;
    u32 r0_out, nzcv_out;
};

} // namespace

TEST_F(ThumbTest, AluOperations) {
    const AluCase cases[] = {
        {"lsls #0 keeps C", 0x0008, 0, 0x80000000, 0x2, 0x80000000, 0xA},
        {"lsrs #32", 0x0808, 0, 0x80000000, 0x0, 0, 0x6},
        {"asrs #32", 0x1008, 0, 0x80000000, 0x0, 0xFFFFFFFF, 0xA},
        {"adds #7", 0x1DC8, 0, 0xFFFFFFFA, 0x0, 1, 0x2},
        {"subs r0,r1,r2", 0x1A88, 0, 5, 0x0, 5, 0x2}, // R2 = 0
        {"ands", 0x4008, 0xF0, 0x3C, 0x3, 0x30, 0x3},
        {"eors", 0x4048, 0xFF, 0xFF, 0x0, 0, 0x4},
        {"lsls reg by 0 keeps C", 0x4088, 0x1234, 0x100, 0x2, 0x1234, 0x2},
        {"lsls reg by 32", 0x4088, 1, 32, 0x0, 0, 0x6},
        {"lsrs reg by 33", 0x40C8, 0xFFFFFFFF, 33, 0x2, 0, 0x4},
        {"asrs reg by 40", 0x4108, 0x80000000, 40, 0x0, 0xFFFFFFFF, 0xA},
        {"adcs", 0x4148, 0xFFFFFFFF, 0, 0x2, 0, 0x6},
        {"sbcs", 0x4188, 5, 5, 0x0, 0xFFFFFFFF, 0x8},
        {"rors by 32", 0x41C8, 0x80000000, 32, 0x0, 0x80000000, 0xA},
        {"rors by 4", 0x41C8, 0x0000001F, 4, 0x0, 0xF0000001, 0xA},
        {"tst", 0x4208, 0xF0, 0x0F, 0x3, 0xF0, 0x7},
        {"negs", 0x4248, 0, 0x80000000, 0x0, 0x80000000, 0x9},
        {"negs 0", 0x4248, 0, 0, 0x0, 0, 0x6},
        {"cmp", 0x4288, 1, 2, 0x0, 1, 0x8},
        {"cmn", 0x42C8, 0x7FFFFFFF, 1, 0x0, 0x7FFFFFFF, 0x9},
        {"orrs", 0x4308, 0x0F, 0xF0, 0x0, 0xFF, 0x0},
        {"muls keeps C V", 0x4348, 0x10000, 0x10000, 0x3, 0, 0x7},
        {"bics", 0x4388, 0xFF, 0x0F, 0x0, 0xF0, 0x0},
        {"mvns", 0x43C8, 0, 0, 0x1, 0xFFFFFFFF, 0x9},
    };
    for (const AluCase &c : cases) {
        SCOPED_TRACE(c.name);
        cpu.r[0] = c.r0;
        cpu.r[1] = c.r1;
        cpu.r[2] = 0;
        set_flags(c.nzcv_in);
        run1(c.insn);
        EXPECT_EQ(cpu.r[0], c.r0_out);
        EXPECT_EQ(flags(), c.nzcv_out);
        EXPECT_EQ(cpu.r[15], 0x102u);
    }
}

TEST_F(ThumbTest, ImmediateOperations) {
    run1(0x23C8); // MOVS R3, #200
    EXPECT_EQ(cpu.r[3], 200u);
    run1(0x2BC8); // CMP R3, #200
    EXPECT_EQ(flags(), 0x6u);
    cpu.r[3] = 0xFFFFFFFF;
    run1(0x3301); // ADDS R3, #1
    EXPECT_EQ(cpu.r[3], 0u);
    EXPECT_EQ(flags(), 0x6u);
    run1(0x3B01); // SUBS R3, #1
    EXPECT_EQ(cpu.r[3], 0xFFFFFFFFu);
    EXPECT_EQ(flags(), 0x8u);
}

TEST_F(ThumbTest, ConditionalAndUnconditionalBranches) {
    set_flags(0x4);
    run1(0xD000, 0x1000); // BEQ, offset 0, taken
    EXPECT_EQ(cpu.r[15], 0x1004u);
    set_flags(0x0);
    run1(0xD000, 0x1000);
    EXPECT_EQ(cpu.r[15], 0x1002u);
    run1(0xD1FE, 0x1000); // BNE back to itself
    EXPECT_EQ(cpu.r[15], 0x1000u);
    run1(0xE7FE, 0x1000); // B .
    EXPECT_EQ(cpu.r[15], 0x1000u);
    run1(0xE400, 0x1000); // B with the most negative offset
    EXPECT_EQ(cpu.r[15], 0x1004u - 0x800u);
}

TEST_F(ThumbTest, BlAndBlxPairs) {
    thumb(0x1000, {0xF001, 0xF800}); // BL 0x2004
    EXPECT_EQ(step(), 3u);
    EXPECT_EQ(cpu.r[14], 0x2004u);
    EXPECT_EQ(step(), 3u);
    EXPECT_EQ(cpu.r[15], 0x2004u);
    EXPECT_EQ(cpu.r[14], 0x1005u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    thumb(0x1000, {0xF001, 0xE801}); // BLX to ARM code, target aligned
    step();
    EXPECT_EQ(step(), 1u);
    EXPECT_EQ(cpu.r[15], 0x2004u);
    EXPECT_EQ(cpu.r[14], 0x1005u);
    EXPECT_FALSE(cpu.cpsr & ARM9_CPSR_T);
    EXPECT_EQ(cpu.thumb_mirror, 0u);
    // A lone BL suffix with an odd r14 (a return address) keeps r15 even.
    cpu.r[14] = 0x2001;
    run1(0xF801, 0x1000);
    EXPECT_EQ(cpu.r[15], 0x2002u);
    EXPECT_EQ(cpu.r[14], 0x1003u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    thumb(0x1000, {0xF7FF, 0xFFFE}); // BL to itself (negative prefix)
    step();
    step();
    EXPECT_EQ(cpu.r[15], 0x1000u);
}

TEST_F(ThumbTest, HighRegisterOperationsAndExchange) {
    cpu.r[3] = 0x3000;
    run1(0x4798); // BLX R3
    EXPECT_EQ(cpu.r[15], 0x3000u);
    EXPECT_EQ(cpu.r[14], 0x103u);
    EXPECT_FALSE(cpu.cpsr & ARM9_CPSR_T);
    cpu.r[3] = 0x3003;
    run1(0x4718); // BX R3
    EXPECT_EQ(cpu.r[15], 0x3002u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    cpu.r[2] = 0x5001;
    run1(0x4697); // MOV PC, R2: stays in Thumb
    EXPECT_EQ(cpu.r[15], 0x5000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    cpu.r[8] = 0x10;
    run1(0x44F8); // ADD R8, PC
    EXPECT_EQ(cpu.r[8], 0x114u);
    cpu.r[1] = 0x114;
    run1(0x4588); // CMP R8, R1
    EXPECT_EQ(flags(), 0x6u);
    run1(0x4640); // MOV R0, R8
    EXPECT_EQ(cpu.r[0], 0x114u);
    // ADD PC, R1 writes an even address and stays in Thumb.
    cpu.r[1] = 0x1;
    run1(0x448F);
    EXPECT_EQ(cpu.r[15], 0x104u);
}

TEST_F(ThumbTest, BlxLrReadsTargetFirst) {
    cpu.r[14] = 0x4001;
    run1(0x47F0); // BLX LR
    EXPECT_EQ(cpu.r[15], 0x4000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    EXPECT_EQ(cpu.r[14], 0x103u);
    cpu.r[14] = 0x4008;
    run1(0x47F0);
    EXPECT_EQ(cpu.r[15], 0x4008u);
    EXPECT_FALSE(cpu.cpsr & ARM9_CPSR_T);
}

TEST_F(ThumbTest, PcAndSpRelative) {
    bus->put32(0x108, 0xCAFEF00D);
    run1(0x4801, 0x102); // LDR R0, [PC, #4] at 0x102: ((0x106) & ~2) + 4
    EXPECT_EQ(cpu.r[0], 0xCAFEF00Du);
    run1(0xA002, 0x102); // ADD R0, PC, #8
    EXPECT_EQ(cpu.r[0], 0x10Cu);
    cpu.r[13] = 0x2000;
    run1(0xA802); // ADD R0, SP, #8
    EXPECT_EQ(cpu.r[0], 0x2008u);
    cpu.r[0] = 0x1234;
    run1(0x9002); // STR R0, [SP, #8]
    EXPECT_EQ(bus->get32(0x2008), 0x1234u);
    cpu.r[0] = 0;
    run1(0x9802); // LDR R0, [SP, #8]
    EXPECT_EQ(cpu.r[0], 0x1234u);
    run1(0xB001); // ADD SP, #4
    EXPECT_EQ(cpu.r[13], 0x2004u);
    run1(0xB081); // SUB SP, #4
    EXPECT_EQ(cpu.r[13], 0x2000u);
}

TEST_F(ThumbTest, LoadsAndStores) {
    bus->put32(0x1000, 0x8081F0F1);
    cpu.r[1] = 0x1000;
    cpu.r[2] = 2;
    run1(0x5A88); // LDRH R0, [R1, R2]
    EXPECT_EQ(cpu.r[0], 0x8081u);
    run1(0x5E88); // LDRSH R0, [R1, R2]
    EXPECT_EQ(cpu.r[0], 0xFFFF8081u);
    cpu.r[2] = 1;
    run1(0x5688); // LDRSB R0, [R1, R2]
    EXPECT_EQ(cpu.r[0], 0xFFFFFFF0u);
    run1(0x5C88); // LDRB R0, [R1, R2]
    EXPECT_EQ(cpu.r[0], 0xF0u);
    run1(0x5888); // LDR R0, [R1, R2]: aligned, not rotated
    EXPECT_EQ(cpu.r[0], 0x8081F0F1u);
    cpu.r[0] = 0xAABBCCDD;
    cpu.r[2] = 0x11;
    run1(0x5488); // STRB R0, [R1, R2]
    EXPECT_EQ(bus->mem[0x1011], 0xDD);
    run1(0x5288); // STRH R0, [R1, R2]: aligned down
    EXPECT_EQ(bus->get16(0x1010), 0xCCDDu);
    run1(0x5088); // STR R0, [R1, R2]
    EXPECT_EQ(bus->get32(0x1010), 0xAABBCCDDu);
    run1(0x6848); // LDR R0, [R1, #4]
    EXPECT_EQ(cpu.r[0], bus->get32(0x1004));
    cpu.r[0] = 0x5A;
    run1(0x70C8); // STRB R0, [R1, #3]
    EXPECT_EQ(bus->mem[0x1003], 0x5A);
    run1(0x78C8); // LDRB R0, [R1, #3]
    EXPECT_EQ(cpu.r[0], 0x5Au);
    cpu.r[0] = 0x1234;
    run1(0x8048); // STRH R0, [R1, #2]
    cpu.r[0] = 0;
    run1(0x8848); // LDRH R0, [R1, #2]
    EXPECT_EQ(cpu.r[0], 0x1234u);
}

TEST_F(ThumbTest, PushPopAndMultiple) {
    cpu.r[13] = 0x2000;
    for (u32 r = 4; r < 8; r++)
        cpu.r[r] = 0x40 + r;
    cpu.r[14] = 0x999;
    EXPECT_EQ(run1(0xB5F0), 6u); // PUSH {R4-R7, LR}
    EXPECT_EQ(cpu.r[13], 0x1FECu);
    EXPECT_EQ(bus->get32(0x1FEC), 0x44u);
    EXPECT_EQ(bus->get32(0x1FFC), 0x999u);
    // POP {R0, PC} interworks on bit 0.
    bus->put32(0x1FF0, 0x4000);
    cpu.r[13] = 0x1FEC;
    run1(0xBD01);
    EXPECT_EQ(cpu.r[0], 0x44u);
    EXPECT_EQ(cpu.r[15], 0x4000u);
    EXPECT_FALSE(cpu.cpsr & ARM9_CPSR_T);
    EXPECT_EQ(cpu.r[13], 0x1FF4u);
    bus->put32(0x1FF0, 0x4001);
    cpu.r[13] = 0x1FEC;
    run1(0xBD01);
    EXPECT_EQ(cpu.r[15], 0x4000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    // STMIA/LDMIA write back.
    cpu.r[0] = 0x3000;
    cpu.r[1] = 0x11;
    cpu.r[2] = 0x22;
    run1(0xC006); // STMIA R0!, {R1, R2}
    EXPECT_EQ(cpu.r[0], 0x3008u);
    EXPECT_EQ(bus->get32(0x3004), 0x22u);
    cpu.r[1] = 0x3000;
    run1(0xC905); // LDMIA R1!, {R0, R2}
    EXPECT_EQ(cpu.r[0], 0x11u);
    EXPECT_EQ(cpu.r[2], 0x22u);
    EXPECT_EQ(cpu.r[1], 0x3008u);
}

TEST_F(ThumbTest, LdmiaWithBaseInListKeepsLoadedValue) {
    bus->put32(0x3000, 0xAAAA);
    bus->put32(0x3004, 0xBBBB);
    cpu.r[0] = 0x3000;
    run1(0xC803); // LDMIA R0!, {R0, R1}
    EXPECT_EQ(cpu.r[0], 0xAAAAu);
    EXPECT_EQ(cpu.r[1], 0xBBBBu);
    bus->put32(0x3000, 0x1111);
    cpu.r[1] = 0x3000;
    run1(0xC903); // LDMIA R1!, {R0, R1}: base loaded last
    EXPECT_EQ(cpu.r[1], 0xBBBBu);
}

TEST_F(ThumbTest, SwiAndUndefined) {
    run1(0xDF12, 0x6000);
    EXPECT_EQ(cpu.cpsr & 0x3F, ARM9_MODE_SVC);
    EXPECT_EQ(cpu.r14_svc, 0x6002u);
    EXPECT_EQ(cpu.r[14], 0x6002u);
    EXPECT_EQ(cpu.r[15], 0x08u);
    EXPECT_EQ(cpu.spsr & ARM9_CPSR_T, ARM9_CPSR_T);
    testing::internal::CaptureStderr();
    run1(0xDE01, 0x6000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ARM9] Thumb undef\xE2\x86\x92UND: 0xDE01 PC=0x00006000\n");
    EXPECT_EQ(cpu.cpsr & 0x3F, ARM9_MODE_UND);
    EXPECT_EQ(cpu.r14_und, 0x6002u);
    EXPECT_EQ(cpu.r[15], 0x04u);
}

TEST_F(ThumbTest, IrqFromThumbReturnsWithSubs) {
    cpu.cpsr &= ~ARM9_CPSR_I;
    thumb(0x1000, {});
    arm9_irq(&cpu);
    EXPECT_EQ(cpu.r14_irq, 0x1004u);
    EXPECT_EQ(cpu.spsr_irq & ARM9_CPSR_T, ARM9_CPSR_T);
    EXPECT_EQ(cpu.r[15], 0x18u);
    // SUBS PC, LR, #4 returns to 0x1000 in Thumb state.
    bus->put32(0x18, 0xE25EF004);
    step();
    EXPECT_EQ(cpu.r[15], 0x1000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    EXPECT_EQ(cpu.thumb_mirror, 1u);
}
