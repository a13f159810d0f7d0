// Hand-backs of several instructions: the interpreter stops after one that
// requests the guest's soft reset, as it does when it runs a slice itself.
#include <gtest/gtest.h>

#include <cstring>

#include "../hw/hw_support.h"
#include "hw/host.h"
#include "jit/bridge.h"

namespace {

// First boot: counts the boot at RAM +0, requests a soft reset with an STM
// that the JIT hands back (the S bit), then marks RAM +8. The second boot
// only counts and waits. The mark is never written when the reset takes
// effect right after the STM.
const std::initializer_list<u32> kResetThenMark = {
    0xE3A0A201, // mov r10, #0x10000000
    0xE59A0000, // ldr r0, [r10]
    0xE2800001, // add r0, r0, #1
    0xE58A0000, // str r0, [r10]
    0xE3500001, // cmp r0, #1
    0x1A000005, // bne 0x30
    0xE3A02209, // mov r2, #0x90000000
    0xE382280A, // orr r2, r2, #0xA0000
    0xE3822008, // orr r2, r2, #8         system control: soft reset
    0xE3A01001, // mov r1, #1
    0xE8C20002, // stmia r2, {r1}^        0x28: handed back
    0xE58A1008, // str r1, [r10, #8]      the mark
    0xEAFFFFFE, // 0x30: b .
};
constexpr u32 kStm = 0x28;

u32 ram_word(const SocHost *h, u32 off) {
    u32 v;
    std::memcpy(&v, h->soc->ram + off, 4);
    return v;
}

} // namespace

TEST(JitHandback, StopsAfterTheInstructionThatRequestsAReset) {
    LogCapture quiet;
    const std::vector<u8> rom = rom_words(kResetThenMark);
    for (bool jit : {false, true}) {
        SCOPED_TRACE(jit ? "JIT" : "interpreter");
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
        ASSERT_NE(h, nullptr);
        // The library hands back one instruction at a time; the STM's
        // hand-back is widened to the STM and the store after it.
        static u32 widened;
        widened = 0;
        jit_test_after_run = [](Bridge *b, Arm9Cpu *) {
            if (b->handback && b->handback_pc == kStm) {
                b->handback_count = 2;
                widened++;
            }
        };
        soc_host_run_frames(h, 2);
        jit_test_after_run = nullptr;
        EXPECT_EQ(ram_word(h, 0), 2u) << "boots";
        EXPECT_EQ(ram_word(h, 8), 0u) << "the store after the reset request ran";
        EXPECT_EQ(widened, jit ? 1u : 0u);
        soc_host_destroy(h);
    }
}
