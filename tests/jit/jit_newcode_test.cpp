// A guest whose PC runs through memory it never ran before (here zeroed RAM,
// each word an AND that changes nothing) would have the JIT translate every
// instruction it meets, at microseconds each: the frame translates a bounded
// amount of new code and finishes on the interpreter, alike with or without a
// state loaded before it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../hw/hw_support.h"
#include "hw/host.h"
#include "hw/savestate.h"
#include "jit/bridge.h"

namespace {

struct End {
    u64 cycles = 0;
    u32 pc = 0;
    u64 words = 0; // words the JIT translated
};

End run(bool load_at_two) {
    LogCapture quiet;
    // ldr pc, [pc, #-4]; .word 0x10100000: into zeroed RAM.
    const std::vector<u8> rom = rom_words({0xE51FF004, 0x10100000});
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), true);
    EXPECT_NE(h, nullptr);
    if (!h)
        return {};
    std::vector<u8> state(soc_state_size(h->soc));
    for (int f = 0; f < 4; f++) {
        if (load_at_two && f == 2) {
            EXPECT_TRUE(soc_state_save(h->soc, state.data(), state.size()));
            EXPECT_TRUE(soc_state_load(h->soc, state.data(), state.size()));
        }
        soc_host_run_frames(h, 1);
    }
    End e{h->cpu.cycles, h->cpu.r[15], g_bridge->code_words_read};
    soc_host_destroy(h);
    return e;
}

} // namespace

TEST(JitNewCode, AFrameTranslatesABoundedAmountOfNewCode) {
    const End straight = run(false);
    // Four frames of 612,500 cycles run through about 2.4 M words of RAM.
    EXPECT_GT(straight.pc - 0x10100000u, 4 * 500000u);
    EXPECT_LT(straight.words, 4 * 20000u) << "words translated in four frames";
    const End loaded = run(true);
    EXPECT_EQ(loaded.cycles, straight.cycles);
    EXPECT_EQ(loaded.pc, straight.pc);
}
