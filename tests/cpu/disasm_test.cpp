// Disassembler and register dump text.
#include <gtest/gtest.h>
#include <string>
#include "cpu/arm9.h"

namespace {

// Disassembles one ARM word and returns the text left in the buffer. The length check is
// non-fatal, so the text is still compared when the reported size is not 4.
std::string arm_text(u32 addr, u32 word) {
    char buf[96];
    EXPECT_EQ(arm9_disasm_arm(addr, word, buf, sizeof buf), 4);
    return buf;
}

// The Thumb counterpart: each Thumb instruction must report 2 bytes consumed.
std::string thumb_text(u32 addr, u16 insn) {
    char buf[96];
    EXPECT_EQ(arm9_disasm_thumb(addr, insn, buf, sizeof buf), 2);
    return buf;
}

} // namespace

TEST(Disasm, ArmForms) {
    const struct {
        u32 addr, word;
        const char *text;
    } cases[] = {
        {0x100, 0xEAFFFFFE, "B 0x00000100"},
        {0x100, 0x0B000002, "BLEQ 0x00000110"},
        {0x100, 0xEF000012, "SWI #0x000012"},
        {0x100, 0xE12FFF1E, "BX LR"},
        {0x100, 0x112FFF33, "BLXNE R3"},
        {0x100, 0xE10F0000, "MRS R0,CPSR"},
        {0x100, 0xE14F0000, "MRS R0,SPSR"},
        {0x100, 0xE321F0D2, "MSR CPSR,#0xD2"},
        {0x100, 0xE169F000, "MSR SPSR,R0"},
        {0x100, 0xE0000291, "MUL R0,R1,R2"},
        {0x100, 0xE0810392, "UMULL R0,R1,R2"},
        {0x100, 0xE0910002, "ADDS R0,R1,R2"},
        {0x100, 0xC2410C01, "SUBGT R0,R1,#0x100"},
        {0x100, 0xE1A0F00E, "MOV PC,LR"},
        {0x100, 0xE1F00001, "MVNS R0,R1"},
        {0x100, 0xE1500102, "CMP R0,R2,LSL #2"},
        {0x100, 0xE1B00211, "MOVS R0,R1,LSL R2"},
        {0x100, 0xE5910004, "LDR R0,[R1,#0x4]"},
        {0x100, 0xE5710004, "LDRB R0,[R1,-#0x4]!"},
        {0x100, 0xE7910102, "LDR R0,[R1,R2,LSL #2]"},
        {0x100, 0xE8BD800F, "LDMIA SP!,{R0,R1,R2,R3,PC}"},
        {0x100, 0xE92D4010, "STMDB SP!,{R4,LR}"},
        {0x100, 0xEE000F00, "??? 0xEE000F00"},
    };
    // Every case decodes at 0x100, so branch targets include the pipeline offset. For example,
    // 0xEAFFFFFE has offset -2 words, giving 0x100 + 8 - 8 = 0x100, and 0x0B000002 gives 0x100 + 8
    // + 8 = 0x110.
    for (const auto &c : cases)
        EXPECT_EQ(arm_text(c.addr, c.word), c.text) << std::hex << c.word;
    char op2[32];
    // With bit 25 set, the low 12 bits are an immediate: 0xFF rotated right by 2 × 4 = 8 gives
    // 0xFF000000.
    arm9_disasm_operand2(0x020004FF, op2, sizeof op2);
    EXPECT_STREQ(op2, "#0xFF000000");
    // For a register operand, bits 6-5 = 3 select ROR, bits 11-7 give the amount 6, and bits 3-0
    // give R1.
    arm9_disasm_operand2(0x00000361, op2, sizeof op2);
    EXPECT_STREQ(op2, "R1,ROR #6");
    // A small buffer is never overrun.
    char tiny[6];
    // A 6-byte buffer holds at most 5 characters plus the terminator, so the long LDMIA text must
    // come back cut to exactly 5 characters.
    arm9_disasm_arm(0x100, 0xE8BD800F, tiny, sizeof tiny);
    EXPECT_EQ(std::string(tiny).size(), 5u);
}

TEST(Disasm, ThumbForms) {
    EXPECT_EQ(thumb_text(0x100, 0x23C8), "MOV R3,#200");
    EXPECT_EQ(thumb_text(0x100, 0x2BC8), "CMP R3,#200");
    // The 11-bit offset 0x7FE is -2 halfwords, so the target is 0x100 + 4 - 4 = 0x100.
    EXPECT_EQ(thumb_text(0x100, 0xE7FE), "B 0x00000100");
    // Each BL half is decoded alone, so no target can be formed and only the half's name is
    // printed.
    EXPECT_EQ(thumb_text(0x100, 0xF001), "BL_high");
    EXPECT_EQ(thumb_text(0x100, 0xF800), "BL_low");
    EXPECT_EQ(thumb_text(0x100, 0xBD01), "POP {R0-R7,PC}");
    EXPECT_EQ(thumb_text(0x100, 0xBC01), "POP {R0-R7}");
    EXPECT_EQ(thumb_text(0x100, 0xB5F0), "T_MISC 0xB5F0");
    EXPECT_EQ(thumb_text(0x100, 0x4008), "T_4008");
}

TEST(Disasm, RegisterDump) {
    u32 regs[16];
    for (u32 i = 0; i < 16; i++)
        regs[i] = i * 0x11111111u;
    // The dump prints to stdout, so it is captured. In 0x600000B3, bits 30 and 29 give Z and C,
    // and bit 5 gives Thumb.
    testing::internal::CaptureStdout();
    arm9_dump_registers(regs, 0x600000B3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "R0=00000000 R1=11111111 R2=22222222 R3=33333333\n"
                                                      "R4=44444444 R5=55555555 R6=66666666 R7=77777777\n"
                                                      "R8=88888888 R9=99999999 R10=AAAAAAAA R11=BBBBBBBB\n"
                                                      "R12=CCCCCCCC SP=DDDDDDDD LR=EEEEEEEE PC=FFFFFFFF\n"
                                                      "CPSR=600000B3 [-ZC-] Thumb mode\n");
}
