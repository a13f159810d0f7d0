// Thumb state: every 16-bit encoding over several register states, and the
// BL/BLX prefix-suffix pairs, compared against unicorn's ARM926.
#include <gtest/gtest.h>
#include "cpu/arm9.h"
#include "tests/cpu/diff_support.h"

namespace {

// Register states the sweep runs every encoding over. State 0 holds the edge
// values for the ALU forms, state 1 addresses inside the data area (with odd
// offsets) for the loads and stores, the others random values.
const u32 STATE_COUNT = 4;

void thumb_state(u32 state, u32 enc, u32 salt, DiffInput *in) {
    diff_input_init(in, true);
    static const u32 edge[8] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 31, 32, 33};
    static const u32 hi_edge[5] = {0xFFFFFFFE, 0x80000001, 255, 256, 0x40000000};
    switch (state) {
    case 0:
        for (int i = 0; i < 8; i++)
            in->r[i] = edge[(i + enc / 256) & 7];
        for (int i = 8; i < 13; i++)
            in->r[i] = hi_edge[i - 8];
        break;
    case 1:
        for (int i = 0; i < 13; i++)
            in->r[i] = 0x1100 + i * 0x1A4 + (i & 3);
        break;
    default: {
        DiffRng g{(u64)enc * 0x100000001B3ull + state * 0x9E3779B97F4A7C15ull + salt * 0x2545F4914F6CDD1Dull + 7};
        for (int i = 0; i < 13; i++)
            in->r[i] = diff_value(&g);
        // Half the random states keep r0-r7 near the data area so the
        // load/store forms also run with random offsets.
        if (state == 3)
            for (int i = 0; i < 8; i++)
                in->r[i] = 0x1000 + (diff_rand(&g) & 0xFFF);
        break;
    }
    }
    in->r[13] = state == 1 ? 0x3000 : 0x2800 - 4 * (enc & 7);
    in->r[14] = 0x1F00 + 2 * (enc & 0x7F);
    // All NZCVQ combinations across the encodings.
    in->cpsr |= ((enc * 7 + state * 13) & 31) << 27;
    diff_put_thumb(in, (u16)enc);
}

} // namespace

TEST(DiffThumb, EveryEncoding) {
    DiffMachine *m = diff_open();
    ASSERT_NE(m, nullptr) << "unicorn is not available: install the Debian package libunicorn-dev "
                             "(scripts/install-deps.sh) and build again";
    // Under the sanitizers each encoding runs over fewer states.
    u32 states = diff_count(4) >= 4 ? STATE_COUNT : 2;
    u32 rounds = diff_count(4) >= 4 ? diff_count(4) / 4 : 1;
    int shown = 0;
    for (u32 round = 0; round < rounds; round++) {
        for (u32 enc = 0; enc < 0x10000; enc++) {
            for (u32 st = 0; st < states; st++) {
                // The first round uses the fixed states, longer runs add
                // rounds of fresh random ones.
                DiffInput in;
                thumb_state(round == 0 ? st : 2 + (st & 1), enc, round, &in);
                std::string report;
                if (diff_run(m, in, &report) == DIFF_DISAGREE && shown++ < 20)
                    ADD_FAILURE() << "Thumb " << std::hex << enc << " state " << st << ":\n" << report;
            }
        }
    }
    diff_print_tally(m, "Thumb encodings");
    diff_close(m);
}

namespace {

// A BL or BLX pair: prefix and suffix run as two steps.
void gen_bl_pair(DiffRng *g, DiffInput *in) {
    diff_input_init(in, true);
    for (int i = 0; i < 13; i++)
        in->r[i] = diff_value(g);
    in->r[13] = 0x2800;
    in->r[14] = diff_rand(g) & ~1u;
    in->cpsr |= diff_flags(g);
    u32 hi = diff_below(g, 2) ? diff_rand(g) & 0x7FF : (diff_below(g, 2) ? 0 : 0x7FF);
    u32 lo = diff_rand(g) & 0x7FF;
    bool blx = diff_below(g, 2);
    if (blx)
        lo &= ~1u;
    diff_put_thumb(in, (u16)(0xF000 | hi));
    diff_put_thumb(in, (u16)((blx ? 0xE800 : 0xF800) | lo));
    in->steps = 2;
}

} // namespace

namespace {

// Streams of four ALU instructions (shifts, add/subtract, immediates, register
// operations, high-register ADD/CMP/MOV not writing r15) passing flags and
// results along.
void gen_thumb_stream(DiffRng *g, DiffInput *in) {
    diff_input_init(in, true);
    for (int i = 0; i < 13; i++)
        in->r[i] = diff_value(g);
    in->r[13] = 0x2800;
    in->r[14] = 0x1F00;
    in->cpsr |= diff_flags(g);
    for (int k = 0; k < 4; k++) {
        u32 h;
        do {
            h = diff_below(g, 0x4700);
        } while ((h & 0xFC00) == 0x4400 && (((h >> 4) & 8) | (h & 7)) == 15 && ((h >> 8) & 3) != 1);
        diff_put_thumb(in, (u16)h);
    }
    in->steps = 4;
}

} // namespace

TEST(DiffThumb, Streams) { diff_sweep("Thumb four-instruction streams", diff_count(32000), 22, gen_thumb_stream); }

TEST(DiffThumb, BranchLinkPairs) { diff_sweep("Thumb BL/BLX pairs", diff_count(16000), 21, gen_bl_pair); }
