// ARM-state instruction execution: the cases a differential run against
// another ARM model cannot cover (system behaviour, PC rules, banking, the
// coprocessor routing, soft reset inside an instruction) plus table-driven
// arithmetic checks against independent formulas.
#include <gtest/gtest.h>
#include <string>
#include "cpu/arm9.h"
#include "tests/cpu/cpu_fixture.h"

namespace {

class ArmTest : public CpuTest {
  protected:
    // Runs one ARM instruction at 0x100 and returns its cost.
    u32 run1(u32 insn) {
        arm(0x100, {insn});
        return step();
    }
};

u32 movs_imm_shift(u32 type, u32 amount) { return 0xE1B00001 | (amount << 7) | (type << 5); }
u32 movs_reg_shift(u32 type) { return 0xE1B00211 | (type << 5); } // MOVS R0, R1, <type> R2

struct ShiftCase {
    u32 insn, value, amount, c_in;
    u32 result, c_out;
};

} // namespace

TEST_F(ArmTest, ShifterResultsAndCarries) {
    const ShiftCase cases[] = {
        {movs_imm_shift(0, 0), 0x80000001, 0, 1, 0x80000001, 1}, // LSL #0 keeps C
        {movs_imm_shift(0, 0), 0x80000001, 0, 0, 0x80000001, 0},
        {movs_imm_shift(0, 1), 0x80000001, 0, 0, 0x00000002, 1},
        {movs_imm_shift(0, 31), 0x00000003, 0, 0, 0x80000000, 1},
        {movs_imm_shift(1, 0), 0x80000000, 0, 0, 0, 1}, // LSR #32
        {movs_imm_shift(1, 1), 0x00000003, 0, 0, 1, 1},
        {movs_imm_shift(2, 0), 0x80000000, 0, 0, 0xFFFFFFFF, 1}, // ASR #32
        {movs_imm_shift(2, 0), 0x7FFFFFFF, 0, 1, 0, 0},
        {movs_imm_shift(2, 4), 0x80000010, 0, 0, 0xF8000001, 0},
        {movs_imm_shift(3, 0), 0x00000003, 0, 1, 0x80000001, 1}, // RRX
        {movs_imm_shift(3, 0), 0x00000002, 0, 0, 0x00000001, 0},
        {movs_imm_shift(3, 4), 0x0000001F, 0, 0, 0xF0000001, 1},
        {movs_reg_shift(0), 0x80000001, 0, 1, 0x80000001, 1},     // by 0: unchanged
        {movs_reg_shift(0), 0x00000001, 32, 0, 0, 1},             // LSL 32: carry bit 0
        {movs_reg_shift(0), 0xFFFFFFFF, 33, 1, 0, 0},             // LSL 33: carry 0
        {movs_reg_shift(0), 0xFFFFFFFF, 0x100, 0, 0xFFFFFFFF, 0}, // only the low byte counts
        {movs_reg_shift(1), 0x80000000, 32, 0, 0, 1},
        {movs_reg_shift(1), 0xFFFFFFFF, 255, 1, 0, 0},
        {movs_reg_shift(1), 0x80000000, 31, 0, 1, 0},
        {movs_reg_shift(2), 0x80000000, 33, 0, 0xFFFFFFFF, 1},
        {movs_reg_shift(2), 0x40000000, 255, 1, 0, 0},
        {movs_reg_shift(3), 0x80000001, 32, 0, 0x80000001, 1}, // ROR 32
        {movs_reg_shift(3), 0x00000001, 64, 1, 0x00000001, 0},
        {movs_reg_shift(3), 0x00000003, 33, 0, 0x80000001, 1}, // ROR 33 = ROR 1
        {0xE3B004FF, 0, 0, 0, 0xFF000000, 1},                  // MOVS R0, #0xFF000000
        {0xE3B000FF, 0, 0, 1, 0x000000FF, 1},                  // unrotated: C kept
        {0xE3B000FF, 0, 0, 0, 0x000000FF, 0},
    };
    for (const ShiftCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.insn << " v=" << c.value << " n=" << c.amount);
        cpu.r[1] = c.value;
        cpu.r[2] = c.amount;
        set_flags((c.c_in << 1) | 1); // V set: logical operations keep it
        run1(c.insn);
        EXPECT_EQ(cpu.r[0], c.result);
        EXPECT_EQ((flags() >> 1) & 1, c.c_out);
        EXPECT_EQ(flags() & 1, 1u);
        EXPECT_EQ(flags() >> 3, c.result >> 31);
        EXPECT_EQ((flags() >> 2) & 1, c.result == 0 ? 1u : 0u);
    }
}

TEST_F(ArmTest, ArithmeticFlagsAgainstWideArithmetic) {
    const u32 values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678};
    // ADDS, SUBS, RSBS, ADCS, SBCS, RSCS R0, R1, R2.
    const u32 ops[] = {0xE0910002, 0xE0510002, 0xE0710002, 0xE0B10002, 0xE0D10002, 0xE0F10002};
    for (u32 op : ops) {
        for (u32 a : values) {
            for (u32 b : values) {
                for (u32 cin = 0; cin < 2; cin++) {
                    cpu.r[1] = a;
                    cpu.r[2] = b;
                    set_flags(cin << 1);
                    run1(op);
                    u32 x = a, y = b;
                    if (op == 0xE0710002 || op == 0xE0F10002) {
                        x = b;
                        y = a;
                    } // reversed
                    const bool sub = op != 0xE0910002 && op != 0xE0B10002;
                    const bool uses_c = op == 0xE0B10002 || op == 0xE0D10002 || op == 0xE0F10002;
                    const s64 carry_term = uses_c ? (sub ? (s64)cin - 1 : (s64)cin) : 0;
                    const s64 sres =
                        sub ? (s64)(s32)x - (s64)(s32)y + carry_term : (s64)(s32)x + (s64)(s32)y + carry_term;
                    const s64 ures = sub ? (s64)x - (s64)y + carry_term : (s64)x + (s64)y + carry_term;
                    const u32 r = (u32)ures;
                    const u32 c = sub ? (ures >= 0) : (ures > 0xFFFFFFFFLL);
                    const u32 v = sres != (s64)(s32)r;
                    SCOPED_TRACE(testing::Message() << std::hex << op << " " << a << " " << b << " " << cin);
                    EXPECT_EQ(cpu.r[0], r);
                    EXPECT_EQ(flags(), ((r >> 31) << 3) | ((r == 0) << 2) | (c << 1) | v);
                }
            }
        }
    }
}

TEST_F(ArmTest, ConditionCodesMatchTheirDefinition) {
    for (u32 cond = 0; cond < 15; cond++) {
        for (u32 nzcv = 0; nzcv < 16; nzcv++) {
            const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
            const bool expect[15] = {z,       !z,     c,      !c,           n,           !n,  v, !v, c && !z,
                                     !c || z, n == v, n != v, !z && n == v, z || n != v, true};
            cpu.r[0] = 0;
            set_flags(nzcv);
            run1((cond << 28) | 0x03A00001); // MOV<cond> R0, #1
            EXPECT_EQ(cpu.r[0], expect[cond] ? 1u : 0u) << "cond " << cond << " nzcv " << nzcv;
            EXPECT_EQ(cpu.r[15], 0x104u);
        }
    }
    // Condition 15 is not "never" but the unconditional space: a BLX
    // immediate runs, everything else (PLD, CDP2, ...) is skipped.
    cpu.r[0] = 0;
    run1(0xF3A00001);
    EXPECT_EQ(cpu.r[0], 0u);
    EXPECT_EQ(cpu.r[15], 0x104u);
}

TEST_F(ArmTest, PcReadValues) {
    cpu.r[1] = 0x2000;
    run1(0xE581F000); // STR PC, [R1]
    EXPECT_EQ(bus->get32(0x2000), 0x108u);
    cpu.r[0] = 0x3000;
    cpu.r[1] = 0x11;
    run1(0xE8808002); // STMIA R0, {R1, PC}
    EXPECT_EQ(bus->get32(0x3000), 0x11u);
    EXPECT_EQ(bus->get32(0x3004), 0x108u);
    // PC as Rm of a register-shifted operand reads address + 12; as Rn + 8.
    cpu.r[2] = 0;
    run1(0xE1A0021F); // MOV R0, PC, LSL R2
    EXPECT_EQ(cpu.r[0], 0x10Cu);
    cpu.r[1] = 0;
    run1(0xE08F0211); // ADD R0, PC, R1, LSL R2
    EXPECT_EQ(cpu.r[0], 0x108u);
}

TEST_F(ArmTest, LoadsRotateAndInterwork) {
    bus->put32(0x1000, 0x44332211);
    cpu.r[1] = 0x1001;
    run1(0xE5910000); // LDR R0, [R1]
    EXPECT_EQ(cpu.r[0], 0x11443322u);
    bus->put32(0x1000, 0x2001);
    cpu.r[1] = 0x1000;
    run1(0xE591F000); // LDR PC, [R1]
    EXPECT_EQ(cpu.r[15], 0x2000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    EXPECT_EQ(cpu.thumb_mirror, 1u);
    bus->put32(0x1000, 0x2003);
    run1(0xE591F000);
    EXPECT_EQ(cpu.r[15], 0x2002u);
    bus->put32(0x1000, 0x2006);
    run1(0xE591F000);
    EXPECT_EQ(cpu.r[15], 0x2004u);
    EXPECT_FALSE(cpu.cpsr & ARM9_CPSR_T);
}

struct TransferCase {
    const char *name;
    u32 insn;
    u32 r1, r2;
    u32 r0_after, r1_after;
};

TEST_F(ArmTest, SingleTransferAddressing) {
    for (u32 a = 0x1000; a < 0x1040; a += 4)
        bus->put32(a, 0xA0000000 | a);
    const TransferCase cases[] = {
        {"pre", 0xE5910004, 0x1000, 0, 0xA0001004, 0x1000},          // LDR R0, [R1, #4]
        {"pre wb", 0xE5B10004, 0x1000, 0, 0xA0001004, 0x1004},       // LDR R0, [R1, #4]!
        {"post", 0xE4910004, 0x1000, 0, 0xA0001000, 0x1004},         // LDR R0, [R1], #4
        {"scaled neg", 0xE7110102, 0x1010, 2, 0xA0001008, 0x1010},   // LDR R0, [R1, -R2, LSL #2]
        {"rrx", 0xE7910062, 0x1000, 0x10, 0xA0001008, 0x1000},       // LDR R0, [R1, R2, RRX], C=0
        {"byte", 0xE5D10001, 0x1004, 0, 0x10, 0x1004},               // LDRB R0, [R1, #1]
        {"load into base wb", 0xE5B11004, 0x1000, 0, 0, 0xA0001004}, // LDR R1, [R1, #4]!
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.name);
        cpu.r[0] = 0;
        cpu.r[1] = c.r1;
        cpu.r[2] = c.r2;
        set_flags(0);
        run1(c.insn);
        EXPECT_EQ(cpu.r[0], c.r0_after);
        EXPECT_EQ(cpu.r[1], c.r1_after);
    }
    // Stores: STRB writes one byte at the unaligned address, STR the aligned word.
    cpu.r[0] = 0x11223344;
    cpu.r[1] = 0x1021;
    run1(0xE5C10000); // STRB R0, [R1]
    EXPECT_EQ(bus->mem[0x1021], 0x44);
    EXPECT_EQ(bus->mem[0x1020], 0x20);
    run1(0xE5810000); // STR R0, [R1]
    EXPECT_EQ(bus->get32(0x1020), 0x11223344u);
    // A store whose base is the stored register writes no base back, pre- or
    // post-indexed, word or byte.
    const u32 base_stores[] = {0xE5A11004, 0xE4811004, 0xE5E11004, 0xE4C11004};
    for (u32 insn : base_stores) {
        SCOPED_TRACE(insn);
        cpu.r[1] = 0x1024;
        run1(insn); // STR(B) R1, [R1, #4]! / STR(B) R1, [R1], #4
        EXPECT_EQ(cpu.r[1], 0x1024u);
        EXPECT_EQ(cpu.r[15], 0x104u);
    }
    EXPECT_EQ(bus->get32(0x1028), 0x1024u);
    EXPECT_EQ(bus->mem[0x1024], 0x24);
}

TEST_F(ArmTest, HalfwordDoublewordAndSwap) {
    bus->put32(0x1000, 0x8081F0F1);
    bus->put32(0x1004, 0x00000005);
    cpu.r[1] = 0x1000;
    run1(0xE1D100F2); // LDRSH R0, [R1, #2]
    EXPECT_EQ(cpu.r[0], 0xFFFF8081u);
    cpu.r[2] = 1;
    run1(0xE19100D2); // LDRSB R0, [R1, R2]
    EXPECT_EQ(cpu.r[0], 0xFFFFFFF0u);
    run1(0xE1F110B2); // LDRH R1, [R1, #2]!: the written-back address wins
    EXPECT_EQ(cpu.r[1], 0x1002u);
    cpu.r[1] = 0x1000;
    run1(0xE0C120D8); // LDRD R2, [R1], #8
    EXPECT_EQ(cpu.r[2], 0x8081F0F1u);
    EXPECT_EQ(cpu.r[3], 5u);
    EXPECT_EQ(cpu.r[1], 0x1008u);
    cpu.r[1] = 0x1018;
    run1(0xE16120F8); // STRD R2, [R1, #-8]!
    EXPECT_EQ(bus->get32(0x1010), 0x8081F0F1u);
    EXPECT_EQ(bus->get32(0x1014), 5u);
    EXPECT_EQ(cpu.r[1], 0x1010u);
    cpu.r[0] = 0x1234;
    cpu.r[1] = 0x1020;
    cpu.r[2] = 2;
    run1(0xE00100B2); // STRH R0, [R1], -R2
    EXPECT_EQ(bus->get16(0x1020), 0x1234u);
    EXPECT_EQ(cpu.r[1], 0x101Eu);
    // SWP rotates like LDR, SWPB swaps one byte.
    bus->put32(0x1030, 0xAABBCCDD);
    cpu.r[1] = 0x55667788;
    cpu.r[2] = 0x1031;
    run1(0xE1020091); // SWP R0, R1, [R2]
    EXPECT_EQ(cpu.r[0], 0xDDAABBCCu);
    EXPECT_EQ(bus->get32(0x1030), 0x55667788u);
    run1(0xE1420091); // SWPB R0, R1, [R2]
    EXPECT_EQ(cpu.r[0], 0x77u);
    EXPECT_EQ(bus->get32(0x1030), 0x55668888u);
    // An odd first register is not trapped: the pair is Rd and Rd+1, and r15
    // pairs with itself (the second word, loaded last, interworks).
    bus->put32(0x1000, 0x11111111);
    bus->put32(0x1004, 0x2223);
    testing::internal::CaptureStderr();
    cpu.r[1] = 0x1000;
    run1(0xE1C130D0); // LDRD R3, [R1]
    EXPECT_EQ(cpu.r[3], 0x11111111u);
    EXPECT_EQ(cpu.r[4], 0x2223u);
    EXPECT_EQ(cpu.r[15], 0x104u);
    run1(0xE1C1F0D0); // LDRD PC, [R1]
    EXPECT_EQ(cpu.r[15], 0x2222u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    cpu.r[14] = 0xEEEE;
    run1(0xE1C1E0F8); // STRD LR, [R1, #8]: LR and PC (address + 8)
    EXPECT_EQ(bus->get32(0x1008), 0xEEEEu);
    EXPECT_EQ(bus->get32(0x100C), 0x108u);
    run1(0xE1C1F0F0); // STRD PC, [R1]
    EXPECT_EQ(bus->get32(0x1000), 0x108u);
    EXPECT_EQ(bus->get32(0x1004), 0x108u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cpu.cpsr & 0x1F, ARM9_MODE_SVC);
}

TEST_F(ArmTest, BlockTransfers) {
    for (u32 a = 0x1000; a < 0x1040; a += 4)
        bus->put32(a, a);
    cpu.r[0] = 0x1010;
    run1(0xE9900006); // LDMIB R0, {R1, R2}
    EXPECT_EQ(cpu.r[1], 0x1014u);
    EXPECT_EQ(cpu.r[2], 0x1018u);
    run1(0xE8300006); // LDMDA R0!, {R1, R2}
    EXPECT_EQ(cpu.r[1], 0x100Cu);
    EXPECT_EQ(cpu.r[2], 0x1010u);
    EXPECT_EQ(cpu.r[0], 0x1008u);
    run1(0xE8B00003); // LDMIA R0!, {R0, R1}: the loaded base stays
    EXPECT_EQ(cpu.r[0], 0x1008u);
    EXPECT_EQ(cpu.r[1], 0x100Cu);
    cpu.r[13] = 0x1040;
    for (u32 r = 0; r < 4; r++)
        cpu.r[r] = 0x50 + r;
    run1(0xE92D000F); // STMDB SP!, {R0-R3}
    EXPECT_EQ(cpu.r[13], 0x1030u);
    for (u32 r = 0; r < 4; r++)
        EXPECT_EQ(bus->get32(0x1030 + 4 * r), 0x50 + r);
    // LDM without S loading PC interworks.
    bus->put32(0x1020, 0x3001);
    cpu.r[0] = 0x1020;
    run1(0xE8908000); // LDMIA R0, {PC}
    EXPECT_EQ(cpu.r[15], 0x3000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
}

TEST_F(ArmTest, ExceptionReturnsRestoreCpsr) {
    // MOVS PC, LR in IRQ mode returning to Thumb code in Supervisor mode.
    arm9_set_cpsr(&cpu, 0xD3);
    cpu.r[13] = 0x5500;
    arm9_set_cpsr(&cpu, 0x92);
    cpu.r[13] = 0x6600;
    cpu.spsr = 0x20000033; // C, Thumb, Supervisor
    cpu.r[14] = 0x4003;
    run1(0xE1B0F00E);
    EXPECT_EQ(cpu.cpsr, 0x20000033u);
    EXPECT_EQ(cpu.r[15], 0x4002u);
    EXPECT_EQ(cpu.r[13], 0x5500u);
    EXPECT_EQ(cpu.r13_irq, 0x6600u);
    EXPECT_EQ(cpu.thumb_mirror, 1u);

    // LDMIA SP!, {R0-R3, PC}^ in Supervisor mode: the base is written back in
    // Supervisor mode before CPSR := SPSR switches to IRQ's bank.
    arm9_set_cpsr(&cpu, 0x92);
    cpu.r[13] = 0x7700;
    arm9_set_cpsr(&cpu, 0xD3);
    cpu.spsr = 0x80000012;
    cpu.r[13] = 0x1000;
    for (u32 k = 0; k < 5; k++)
        bus->put32(0x1000 + 4 * k, 0x900 + k);
    bus->put32(0x1010, 0x4001); // ARM return: bit 0 ignored, aligned to 4
    run1(0xE8FD800F);
    EXPECT_EQ(cpu.cpsr, 0x80000012u);
    EXPECT_EQ(cpu.r[15], 0x4000u);
    for (u32 r = 0; r < 4; r++)
        EXPECT_EQ(cpu.r[r], 0x900 + r);
    EXPECT_EQ(cpu.r[13], 0x7700u);   // IRQ's own stack pointer untouched
    EXPECT_EQ(cpu.r13_svc, 0x1014u); // Supervisor's written back
}

TEST_F(ArmTest, ExceptionReturnFromUserModeCopiesSpsr) {
    // In User and System mode MOVS PC copies whatever the SPSR holds.
    arm9_set_cpsr(&cpu, 0x10);
    cpu.spsr = 0x40000030; // Z, Thumb, User
    cpu.r[14] = 0x2003;
    run1(0xE1B0F00E);
    EXPECT_EQ(cpu.cpsr, 0x40000030u);
    EXPECT_EQ(cpu.r[15], 0x2002u);
    // Without S, a data-processing write to r15 is word-aligned and keeps
    // the state.
    arm(0x100, {0xE1A0F00E}); // MOV PC, LR
    cpu.r[14] = 0x2007;
    step();
    EXPECT_EQ(cpu.r[15], 0x2004u);
    EXPECT_FALSE(cpu.cpsr & ARM9_CPSR_T);
}

TEST_F(ArmTest, UserBankTransfers) {
    arm9_set_cpsr(&cpu, 0xD0);
    cpu.r[13] = 0xAAAA;
    cpu.r[14] = 0xBBBB;
    cpu.r[8] = 0x8888;
    arm9_set_cpsr(&cpu, 0xD2);
    cpu.r[13] = 0x1111;
    cpu.r[14] = 0x2222;
    cpu.r[0] = 0x1000;
    run1(0xE8C06000); // STMIA R0, {R13, R14}^
    EXPECT_EQ(bus->get32(0x1000), 0xAAAAu);
    EXPECT_EQ(bus->get32(0x1004), 0xBBBBu);
    bus->put32(0x1000, 0xCCCC);
    bus->put32(0x1004, 0xDDDD);
    run1(0xE8D06000); // LDMIA R0, {R13, R14}^
    EXPECT_EQ(cpu.r[13], 0x1111u);
    EXPECT_EQ(cpu.r[14], 0x2222u);
    EXPECT_EQ(cpu.r13_usr, 0xCCCCu);
    EXPECT_EQ(cpu.r14_usr, 0xDDDDu);
    // In FIQ mode r8-r12 come from the User copies.
    arm9_set_cpsr(&cpu, 0xD1);
    cpu.r[8] = 0xF8F8;
    cpu.r[0] = 0x1008;
    run1(0xE8E00300); // STMIA R0!, {R8, R9}^
    EXPECT_EQ(bus->get32(0x1008), 0x8888u);
    EXPECT_EQ(cpu.r[0], 0x1010u);
    EXPECT_EQ(cpu.r[8], 0xF8F8u);
}

TEST_F(ArmTest, StatusRegisterTransfers) {
    // MSR CPSR_c, #0xD2 from Supervisor: switch to IRQ with Supervisor banked.
    cpu.r[13] = 0x5000;
    cpu.r[14] = 0x6000;
    cpu.spsr = 0x1F;
    run1(0xE321F0D2);
    EXPECT_EQ(cpu.cpsr & 0xFF, 0xD2u);
    EXPECT_EQ(cpu.r13_svc, 0x5000u);
    EXPECT_EQ(cpu.r14_svc, 0x6000u);
    EXPECT_EQ(cpu.spsr_svc, 0x1Fu);
    run1(0xE321F0D3);
    EXPECT_EQ(cpu.r[13], 0x5000u);
    EXPECT_EQ(cpu.r[14], 0x6000u);
    EXPECT_EQ(cpu.spsr, 0x1Fu);
    // The T bit cannot be set by MSR; MSR CPSR_f writes NZCVQ.
    run1(0xE321F0F3); // MSR CPSR_c, #0xF3
    EXPECT_EQ(cpu.cpsr & 0xFF, 0xD3u);
    EXPECT_EQ(cpu.thumb_mirror, 0u);
    cpu.cpsr |= ARM9_CPSR_Q;
    cpu.r[1] = 0xA7FFFFFF;
    run1(0xE128F001); // MSR CPSR_f, R1: bit 27 clear clears Q
    EXPECT_EQ(cpu.cpsr, 0xA00000D3u);
    // MSR SPSR_fc writes the whole low byte, T included; MRS reads it.
    cpu.r[0] = 0xFFFFFFFF;
    run1(0xE169F000);
    EXPECT_EQ(cpu.spsr, 0xF80000FFu | 0x1Fu);
    run1(0xE14F0000); // MRS R0, SPSR
    EXPECT_EQ(cpu.r[0], cpu.spsr);
}

struct DspCase {
    const char *name;
    u32 insn;
    u32 r1, r2, r3, r0_in;
    u32 r0, r1_out;
    bool q;
};

TEST_F(ArmTest, SaturatingAndDspMultiplies) {
    const DspCase cases[] = {
        {"qadd sat", 0xE1020051, 0x7FFFFFFF, 1, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, true},
        {"qadd neg sat", 0xE1020051, 0x80000000, 0xFFFFFFFF, 0, 0, 0x80000000, 0x80000000, true},
        {"qadd plain", 0xE1020051, 5, 7, 0, 0, 12, 5, false},
        {"qsub sat", 0xE1220051, 0x80000000, 1, 0, 0, 0x80000000, 0x80000000, true},
        {"qsub plain", 0xE1220051, 1, 0x80000002, 0, 0, 0x7FFFFFFF, 1, false},
        {"qdsub doubling sat", 0xE1620051, 0, 0x40000000, 0, 0, 0x80000001, 0, true},
        {"qdadd doubling sat", 0xE1420051, 0x10, 0x40000000, 0, 0, 0x7FFFFFFF, 0x10, true},
        {"qdadd plain", 0xE1420051, 1, 3, 0, 0, 7, 1, false},
        {"smlabb overflow", 0xE1003281, 0x8000, 0x8000, 0x7FFFFFFF, 0, 0xBFFFFFFF, 0x8000, true},
        {"smlabb", 0xE1003281, 0xFFFF, 3, 10, 0, 7, 0xFFFF, false},
        {"smlatt", 0xE10032E1, 0x00020000, 0xFFFD0000, 1, 0, 0xFFFFFFFB, 0x00020000, false},
        {"smulbb no q", 0xE1600281, 0x8000, 0x8000, 0, 0, 0x40000000, 0x8000, false},
        {"smultb", 0xE16002A1, 0x00030000, 0xFFFF7FFF, 0, 0, 0x17FFD, 0x00030000, false},
        {"smulwb", 0xE12002A1, 0x80000000, 0xFFFF, 0, 0, 0x00008000, 0x80000000, false},
        {"smlawt overflow", 0xE12032C1, 0x7FFFFFFF, 0x7FFF0000, 0x7FFFFFFF, 0, 0xBFFF7FFE, 0x7FFFFFFF, true},
        // SMLALBT R0, R1, R2, R3: R1:R0 += R2.bottom * R3.top.
        {"smlalbt", 0xE14103C2, 0x00000000, 0xFFFF, 0x00020000, 0xFFFFFFFF, 0xFFFFFFFD, 0x00000000, false},
    };
    for (const DspCase &c : cases) {
        SCOPED_TRACE(c.name);
        cpu.cpsr &= ~ARM9_CPSR_Q;
        cpu.r[0] = c.r0_in;
        cpu.r[1] = c.r1;
        cpu.r[2] = c.r2;
        cpu.r[3] = c.r3;
        run1(c.insn);
        EXPECT_EQ(cpu.r[0], c.r0);
        EXPECT_EQ(cpu.r[1], c.r1_out);
        EXPECT_EQ((cpu.cpsr & ARM9_CPSR_Q) != 0, c.q);
    }
    // Q is sticky.
    cpu.cpsr |= ARM9_CPSR_Q;
    cpu.r[1] = 1;
    cpu.r[2] = 1;
    run1(0xE1020051);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_Q);
}

TEST_F(ArmTest, MultipliesAndClz) {
    cpu.r[2] = 0xFFFFFFFF;
    cpu.r[3] = 2;
    set_flags(0x3);
    run1(0xE0910392); // UMULLS R0, R1, R2, R3
    EXPECT_EQ(cpu.r[0], 0xFFFFFFFEu);
    EXPECT_EQ(cpu.r[1], 1u);
    EXPECT_EQ(flags(), 0x3u); // N, Z clear; C, V kept
    cpu.r[0] = 2;
    cpu.r[1] = 0;
    run1(0xE0F10392); // SMLALS R0, R1, R2, R3: -2 + 2
    EXPECT_EQ(cpu.r[0], 0u);
    EXPECT_EQ(cpu.r[1], 0u);
    EXPECT_EQ(flags(), 0x7u);
    cpu.r[1] = 0x80000000;
    cpu.r[2] = 3;
    cpu.r[3] = 1;
    run1(0xE0303291); // MLAS R0, R1, R2, R3
    EXPECT_EQ(cpu.r[0], 0x80000001u);
    EXPECT_EQ(flags() >> 2, 2u);
    const u32 clz[][2] = {{0, 32}, {1, 31}, {0x80000000, 0}, {0x00010000, 15}};
    for (const auto &c : clz) {
        cpu.r[1] = c[0];
        run1(0xE16F0F11);
        EXPECT_EQ(cpu.r[0], c[1]);
    }
}

TEST_F(ArmTest, Branches) {
    run1(0xEBFFFFFE); // BL to 0x100
    EXPECT_EQ(cpu.r[15], 0x100u);
    EXPECT_EQ(cpu.r[14], 0x104u);
    run1(0xEA000001); // B 0x10C
    EXPECT_EQ(cpu.r[15], 0x10Cu);
    run1(0xFB000000); // BLX 0x10A (H = 1)
    EXPECT_EQ(cpu.r[15], 0x10Au);
    EXPECT_EQ(cpu.r[14], 0x104u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    EXPECT_EQ(cpu.thumb_mirror, 1u);
    cpu.r[0] = 0x2001;
    run1(0xE12FFF10); // BX R0
    EXPECT_EQ(cpu.r[15], 0x2000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    cpu.r[0] = 0x2006;
    run1(0xE12FFF30); // BLX R0
    EXPECT_EQ(cpu.r[15], 0x2004u);
    EXPECT_EQ(cpu.r[14], 0x104u);
    EXPECT_FALSE(cpu.cpsr & ARM9_CPSR_T);
}

TEST_F(ArmTest, BlxLrReadsTargetFirst) {
    cpu.r[14] = 0x3001;
    run1(0xE12FFF3E); // BLX LR
    EXPECT_EQ(cpu.r[15], 0x3000u);
    EXPECT_TRUE(cpu.cpsr & ARM9_CPSR_T);
    EXPECT_EQ(cpu.r[14], 0x104u);
}

TEST_F(ArmTest, SwiAndUndefined) {
    run1(0xEF000012);
    EXPECT_EQ(cpu.cpsr & 0x3F, ARM9_MODE_SVC);
    EXPECT_EQ(cpu.r[14], 0x104u);
    EXPECT_EQ(cpu.r[15], 0x08u);
    // CDP to coprocessor 15 is undefined, with the message.
    testing::internal::CaptureStderr();
    run1(0xEE000F00);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ARM9] Undef\xE2\x86\x92UND: 0xEE000F00 PC=0x00000100\n");
    EXPECT_EQ(cpu.cpsr & 0x1F, ARM9_MODE_UND);
    EXPECT_EQ(cpu.r14_und, 0x104u);
    EXPECT_EQ(cpu.r[15], 0x04u);
    // LDC/MCRR to a coprocessor other than 10 and 11, and a VFP opcode the
    // unit does not provide, are undefined too.
    const u32 undefined_words[] = {0xED910E00, 0xEC410E00, 0xEE900A00};
    for (u32 w : undefined_words) {
        testing::internal::CaptureStderr();
        run1(w);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("UND: "), std::string::npos) << std::hex << w;
        EXPECT_EQ(cpu.r[15], 0x04u);
    }
    // The media space enters silently.
    testing::internal::CaptureStderr();
    run1(0xE6000010);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cpu.r[15], 0x04u);
    // The PLD pattern does nothing.
    run1(0xF5D1F000);
    EXPECT_EQ(cpu.r[15], 0x104u);
}

TEST_F(ArmTest, Cp15Transfers) {
    // MRC p15, 0, r15, c1, c0, 0: flags from the control register's top bits.
    testing::internal::CaptureStdout();
    cpu.r[0] = 0xA0000000;
    run1(0xEE010F10); // MCR p15, 0, r0, c1, c0, 0
    testing::internal::GetCapturedStdout();
    set_flags(0x5);
    run1(0xEE11FF10);
    EXPECT_EQ(flags(), 0xAu); // control is 0xA0000078
    EXPECT_EQ(cpu.r[15], 0x104u);
}

TEST_F(ArmTest, TestAndCleanLoopEnds) {
    // 0x100: MRC p15, 0, r15, c7, c14, 3 ; 0x104: BNE 0x100
    for (u32 crm : {10u, 14u}) {
        arm(0x100, {0xEE17FF70 | crm, 0x1AFFFFFD});
        set_flags(0);
        for (int k = 0; k < 2; k++)
            step();
        EXPECT_EQ(flags(), 0x4u);
        EXPECT_EQ(cpu.r[15], 0x108u) << "crm " << crm;
    }
}

TEST_F(ArmTest, ForeignCoprocessorMessagesAreCapped) {
    const u32 before_count = arm9_foreign_cp_count();
    testing::internal::CaptureStderr();
    const Arm9Cpu snapshot = cpu;
    for (int k = 0; k < 7; k++) {
        cpu.r[0] = 0x1234;
        run1(0xEE100E10); // MRC p14, 0, r0, c0, c0, 0
        EXPECT_EQ(cpu.r[0], 0x1234u);
        EXPECT_EQ(cpu.r[15], 0x104u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(arm9_foreign_cp_count(), before_count + 7);
    size_t lines = 0;
    for (size_t p = err.find("[ARM9] MCR/MRC unknown CP14 insn=0xEE100E10 PC=0x00000100\n"); p != std::string::npos;
         p = err.find("[ARM9] MCR/MRC unknown CP14", p + 1))
        lines++;
    EXPECT_EQ(lines, before_count >= 5 ? 0 : 5 - before_count);
    (void)snapshot;
}

// A bus access that resets the CPU (the guest's soft reset) ends the
// instruction at once: no further access, no register or base write-back,
// no r15 advance, no cycles; the CPU is left exactly as the reset made it.
struct SoftResetCase {
    const char *name;
    u32 insn;
    bool thumb;
    u32 reset_on_access; // 1-based index of the data access that resets
};

TEST_F(ArmTest, SoftResetInsideAnInstructionStopsIt) {
    const SoftResetCase cases[] = {
        {"STMIA R0!, {R1-R4}, 2nd store", 0xE8A0001E, false, 2},
        {"STMIA R0!, {R1-R4}, last store", 0xE8A0001E, false, 4},
        {"LDMIA R0!, {R1-R4}, 1st load", 0xE8B0001E, false, 1},
        {"LDMIA R0!, {R1-R4}, last load", 0xE8B0001E, false, 4},
        {"LDMIA R0!, {R1, PC}^, PC load", 0xE8F08002, false, 2},
        {"LDR R1, [R0, #4]!", 0xE5B01004, false, 1},
        {"LDR R1, [R0], #4", 0xE4901004, false, 1},
        {"STR R1, [R0, #4]!", 0xE5A01004, false, 1},
        {"LDRH R1, [R0, #2]!", 0xE1F010B2, false, 1},
        {"LDRD R2, [R0], #8, 1st word", 0xE0C020D8, false, 1},
        {"STRD R2, [R0, #8]!, 2nd word", 0xE1E020F8, false, 2},
        {"SWP R1, R2, [R0], read", 0xE1001092, false, 1},
        {"SWP R1, R2, [R0], write", 0xE1001092, false, 2},
        {"LDR PC, [R0]", 0xE590F000, false, 1},
        {"Thumb PUSH {R1, R2, LR}", 0xB506, true, 2},
        {"Thumb POP {R1, PC}", 0xBD02, true, 2},
        {"Thumb LDMIA R0!, {R1, R2}", 0xC806, true, 1},
        {"Thumb STMIA R0!, {R1, R2}", 0xC006, true, 2},
        {"Thumb LDR R1, [R0, #4]", 0x6841, true, 1},
    };
    for (const SoftResetCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (u32 a = 0x1000; a < 0x1100; a += 4)
            bus->put32(a, 0x2000 + a);
        cpu.r[0] = 0x1010;
        cpu.r[13] = 0x1080;
        for (u32 r = 1; r < 13; r++)
            cpu.r[r] = 0x77000000 + r;
        cpu.r[14] = 0x4000;
        arm9_set_cpsr(&cpu, 0x1F);
        cpu.spsr = 0x10;
        if (c.thumb)
            thumb(0x100, {(u16)c.insn});
        else
            arm(0x100, {c.insn});
        u32 accesses = 0, after_reset = 0;
        bool reset_done = false;
        Arm9Cpu snapshot{};
        bus->hook = [&](FlatBus &b, u32, u32, bool) {
            if (reset_done) {
                after_reset++;
                return;
            }
            if (++accesses == c.reset_on_access) {
                testing::internal::CaptureStdout();
                arm9_reset(b.cpu);
                testing::internal::GetCapturedStdout();
                snapshot = *b.cpu;
                reset_done = true;
            }
        };
        EXPECT_EQ(step(), 0u);
        bus->hook = nullptr;
        ASSERT_TRUE(reset_done);
        EXPECT_EQ(after_reset, 0u);
        EXPECT_EQ(std::memcmp(&cpu, &snapshot, sizeof cpu), 0);
        EXPECT_EQ(cpu.r[15], 0u);
        EXPECT_EQ(cpu.cpsr, 0xD3u);
        EXPECT_EQ(cpu.cycles, 0u);
    }
}
