// Sound block mixing: stepping, ends, loops and one-shots of each class;
// levels, on/off volume, masters and clamping; the address watch, the dry
// frame count, failed reads and voices that stop being recognised.
#include <cstdlib>

#include "snd_support.h"

using namespace snd_test;

namespace {

constexpr u32 B = kBase;

// Sample k of the test data: 100 x (k + 1) at B + 2k.
constexpr u32 A(u32 k) { return B + 2 * k; }
constexpr s16 S(u32 k) { return (s16)(100 * (k + 1)); }

void put_ramp(Block *t) {
    for (u32 k = 0; k < 32; k++)
        t->ram.put16(A(k), S(k));
}

} // namespace

TEST(SndMix, SteppingEndsAndLoops) {
    struct Row {
        const char *what;
        Voice v;
        std::vector<s16> left; // one entry per frame
        bool active_after;
        u32 cur_after;
    };
    const Row rows[] = {
        {"fixed 16 loops",
         fixed_pcm(16, A(0), A(2), A(1)),
         {S(0), S(1), S(2), S(1), S(2), S(1), S(2), S(1)},
         true,
         A(2)},
        {"fixed 16 with start = end = loop",
         fixed_pcm(16, A(3), A(3), A(3)),
         {S(3), S(3), S(3), S(3), S(3)},
         true,
         A(3)},
        {"fixed 20 at half rate",
         fixed_pcm(20, A(0), A(2), A(0)),
         {S(0), S(0), S(1), S(1), S(2), S(2), S(0), S(0)},
         true,
         A(1)},
        {"fixed 24 at quarter rate",
         fixed_pcm(24, A(0), A(1), A(0)),
         {S(0), S(0), S(0), S(0), S(1), S(1), S(1), S(1), S(0), S(0)},
         true,
         A(0)},
        {"fixed 484 stops", fixed_pcm(484, A(0), A(1), A(0)), {S(0), S(0), S(1), S(1), 0, 0}, false, A(1)},
        {"pitched 0 at 4096", pitched(0, 4096, A(0), A(2), A(0)), {S(0), S(1), S(2), 0, 0}, false, A(2)},
        {"pitched 0 at 2048 plays its end twice",
         pitched(0, 2048, A(0), A(2), A(0)),
         {S(0), S(0), S(1), S(1), S(2), S(2), 0, 0},
         false,
         A(2)},
        {"pitched 0 at 3072", pitched(0, 3072, A(0), A(9), A(0)), {S(0), S(0), S(1), S(2), S(3), S(3)}, true, A(4)},
        {"pitched 0 at pitch 0 holds its first sample",
         pitched(0, 0, A(5), A(6), A(5)),
         {S(5), S(5), S(5), S(5)},
         true,
         A(5)},
        {"pitched 16 loops", pitched(16, 4096, A(0), A(2), A(1)), {S(0), S(1), S(2), S(1), S(2), S(1)}, true, A(2)},
        {"free 22,050 Hz one-shot", free_pcm(0x1E4, 4096, A(0), A(1), 0), {S(0), S(0), S(1), S(1), 0, 0}, false, A(1)},
        {"free 22,050 Hz loop",
         free_pcm(0x1F4, 4096, A(0), A(1), A(0)),
         {S(0), S(0), S(1), S(1), S(0), S(0)},
         true,
         A(1)},
        {"free 11,025 Hz",
         free_pcm(0x1E8, 4096, A(0), A(1), 0),
         {S(0), S(0), S(0), S(0), S(1), S(1), S(1), S(1)},
         false,
         A(1)},
        {"free at pitch 8191 steps 4095 times in 4096",
         free_pcm(0x1F4, 8191, A(0), A(3), A(0)),
         {S(0), S(0), S(1), S(2), S(3), S(0)},
         true,
         A(1)},
        {"free 8-bit unsigned",
         free_pcm(0x1E5, 8191, B + 0x100, B + 0x104, 0),
         {0, 0, 0x7F00, -0x8000, -0x100, 0x7E00, 0},
         false,
         B + 0x104},
    };
    for (const Row &r : rows) {
        Block t;
        put_ramp(&t);
        t.ram.put(B + 0x100, {0x80, 0xFF, 0x00, 0x7F, 0xFE});
        t.play(9, r.v);
        const std::vector<s16> out = t.mix((u32)r.left.size(), 1);
        EXPECT_EQ(Block::channel(out, 0), r.left) << r.what;
        EXPECT_EQ(Block::channel(out, 1), r.left) << r.what;
        EXPECT_EQ(t.active(9), r.active_after) << r.what;
        EXPECT_EQ(t.b.cur_addr[9], r.cur_after) << r.what;
    }
}

// A one-shot free-pitch voice rests at its end; from the frame it ran out in
// until its next key-on every mixed frame is counted as dry.
TEST(SndMix, OneShotEndAndDryFrames) {
    Block t;
    put_ramp(&t);
    t.play(4, free_pcm(0x1E4, 4096, A(0), A(1), 0));
    t.mix(6, 256); // ends during frame 3 (counting from 0)
    EXPECT_EQ(t.b.ended_mask, 1u << 4);
    EXPECT_EQ(t.b.oneshot_ends, 1u);
    EXPECT_EQ(t.b.dry_frames, 3u);
    EXPECT_EQ(t.b.cur_addr[4], A(1));
    t.mix(10, 3);
    EXPECT_EQ(t.b.dry_frames, 13u);
    t.key_on(4);
    EXPECT_EQ(t.b.ended_mask, 0u);
    t.mix(2);
    EXPECT_EQ(t.b.dry_frames, 13u);
    EXPECT_EQ(t.b.oneshot_ends, 1u);
}

TEST(SndMix, FixedRateAdpcmRepeatsAndEnds) {
    // Three blocks of arbitrary codes; the fixed-rate formats play the same
    // samples as format 18, each held for 1, 2 or 4 frames, and loop to the
    // second block or stop after the last.
    Block t;
    u32 seed = 12345;
    std::vector<u8> data(3 * SND_ADPCM_BLOCK);
    for (u8 &x : data)
        x = (u8)((seed = seed * 1103515245 + 12345) >> 16);
    data[0] = 0x40, data[1] = 0x20;   // index 32
    data[34] = 0xC0, data[35] = 0x0A; // index 10
    data[68] = 0x02, data[69] = 0x58; // index 88
    t.ram.put(B, data);
    const u32 end = B + 3 * SND_ADPCM_BLOCK - 1, loop = B + SND_ADPCM_BLOCK;
    t.play(0, fixed_adpcm(18, B, end, loop));
    const std::vector<s16> base = t.mix_left(5 * 64); // three blocks, then blocks 1 and 2 again
    struct Row {
        u32 fmt, hold;
        bool loops;
    };
    for (const Row &r :
         {Row{22, 2, true}, Row{502, 2, true}, Row{506, 4, true}, Row{486, 2, false}, Row{490, 4, false}}) {
        Block f;
        f.ram.put(B, data);
        f.play(63, fixed_adpcm(r.fmt, B, end, loop, 0xFF00));
        const std::vector<s16> out = f.mix(5 * 64 * r.hold, 100);
        for (size_t i = 0; i < out.size() / 2; i++) {
            const size_t sample = i / r.hold;
            const s16 want = r.loops || sample < 3 * 64 ? base[sample] : 0;
            ASSERT_EQ(out[2 * i + 1], want) << "format " << r.fmt << " frame " << i;
            ASSERT_EQ(out[2 * i], 0) << "format " << r.fmt << " frame " << i;
        }
        EXPECT_EQ(f.active(63), r.loops) << r.fmt;
    }
}

TEST(SndMix, AdpcmHeader) {
    Block t;
    std::vector<u8> block(SND_ADPCM_BLOCK, 0); // all codes 0: the smallest positive steps
    block[0] = 0x12, block[1] = 0x85;          // predictor 0x1280 = 4,736, step index 5
    t.ram.put(B, block);
    block[1] = 0x59; // step index 89
    t.ram.put(B + 0x100, block);
    t.play(0, fixed_adpcm(18, B, B + 33, B));
    // Steps 12, 11, 10, 9, 8 add 1 each (step >> 3); step 7 adds 0 from then on.
    EXPECT_EQ(t.mix_left(7), (std::vector<s16>{4737, 4738, 4739, 4740, 4741, 4741, 4741}));
    t.play(1, fixed_adpcm(18, B + 0x100, B + 0x100 + 33, B + 0x100));
    t.mix(1);
    EXPECT_FALSE(t.active(1));
    EXPECT_TRUE(t.active(0));
}

// A block continues the previous one when its step index is the same and its
// header's predictor lies within 127 of the previous last sample. At step
// index 0 code 1 adds 1 and code 0 adds nothing, so each block below holds
// one value throughout.
TEST(SndMix, AdpcmContinuationWithin127) {
    struct Blk {
        u8 h0, h1, first_code_byte;
        s16 plays;
    };
    const Blk blks[] = {
        {0x00, 0x00, 0x01, 1},   // 0, then +1
        {0x00, 0x80, 0x00, 1},   // header 128 is 127 above 1: continues from 1
        {0x01, 0x00, 0x00, 256}, // 255 above: the header's 256
        {0x00, 0x80, 0x00, 128}, // 128 below: the header's 128
    };
    Block t;
    for (u32 k = 0; k < 4; k++) {
        std::vector<u8> b(SND_ADPCM_BLOCK, 0);
        b[0] = blks[k].h0, b[1] = blks[k].h1, b[2] = blks[k].first_code_byte;
        t.ram.put(B + k * SND_ADPCM_BLOCK, b);
    }
    t.play(0, fixed_adpcm(18, B, B + 4 * SND_ADPCM_BLOCK - 1, B));
    const std::vector<s16> out = t.mix_left(4 * 64);
    for (u32 k = 0; k < 4; k++)
        EXPECT_EQ(std::vector<s16>(out.begin() + 64 * k, out.begin() + 64 * (k + 1)),
                  std::vector<s16>(64, blks[k].plays))
            << "block " << k;
}

TEST(SndMix, LevelsAndOnOffVolume) {
    struct Row {
        const char *what;
        Voice v;
        s16 sample;
        s16 left, right;
    };
    const Row rows[] = {
        {"levels 64/128", pitched(0, 0, B, B, B, 0x8040), 1000, 250, 501},
        {"levels truncate toward zero", pitched(0, 0, B, B, B, 0x8040), -1000, -250, -501},
        {"full left, silent right", pitched(0, 0, B, B, B, 0x00FF), -32768, -32768, 0},
        {"levels 1/254", pitched(0, 0, B, B, B, 0xFE01), 255, 1, 254},
        {"free-pitch levels", free_pcm(0x1E4, 1, B, B, 0, 0x40FF), 300, 300, 75},
        {"on/off left", fixed_pcm(16, B, B, B, 0x00FF), -1234, -1234, 0},
        {"on/off right", fixed_pcm(16, B, B, B, 0xFF00), -1234, 0, -1234},
        {"on/off both", fixed_pcm(16, B, B, B, 0xFFFFFFFF), 32767, 32767, 32767},
    };
    for (const Row &r : rows) {
        Block t;
        t.ram.put16(B, r.sample);
        t.play(17, r.v);
        EXPECT_EQ(t.mix(1), (std::vector<s16>{r.left, r.right})) << r.what;
    }
}

TEST(SndMix, MastersAndClamping) {
    struct Row {
        const char *what;
        std::vector<s16> samples; // one on/off voice each
        u16 master_left, master_right;
        s16 left, right;
    };
    const Row rows[] = {
        {"half master truncates", {1000}, 0x4000, 0x7FFF, 500, 1000},
        {"master 0", {1000}, 0, 0x2000, 0, 250},
        {"sum before the master", {20000, -15000}, 0x7FFF, 0x7FFF, 5000, 5000},
        {"three loud voices clamp", {32767, 32767, 32767}, 0x7FFF, 0x7FFF, 32767, 32767},
        {"three quiet voices clamp", {-32768, -32768, -32768}, 0x7FFF, 0x4000, -32768, -32768},
        {"the sum is scaled before it is clamped", {32767, 32767, 32767}, 0x2000, 0x7FFF, 24576, 32767},
    };
    for (const Row &r : rows) {
        Block t;
        snd_write(&t.b, SND_MASTER_MASK, 0xFFFFFFFF, 0);
        snd_write(&t.b, SND_MASTER, r.master_left | (u32)r.master_right << 16, 0);
        for (u32 i = 0; i < r.samples.size(); i++) {
            t.ram.put16(A(i), r.samples[i]);
            t.play(20 + i, fixed_pcm(16, A(i), A(i), A(i)));
        }
        EXPECT_EQ(t.mix(1), (std::vector<s16>{r.left, r.right})) << r.what;
    }
}

TEST(SndMix, AddressWatch) {
    struct Row {
        const char *what;
        Voice v;
        u32 watch;
        bool on;
        int frame; // first frame after which status bit 0 is set, -1 never
    };
    const Row rows[] = {
        {"a step reaches the watch", fixed_pcm(16, A(0), A(4), A(0)), A(2), true, 1},
        {"a step passes over it", fixed_pcm(16, A(0), A(4), A(0)), A(2) - 1, true, 1},
        {"starting on it is no step", fixed_pcm(16, A(2), A(4), A(3)), A(2), true, -1},
        {"continuing at a loop equal to it", fixed_pcm(16, A(0), A(2), A(0)), A(0), true, 2},
        {"watch off", fixed_pcm(16, A(0), A(4), A(0)), A(2), false, -1},
        {"free-pitch loop", free_pcm(0x1F4, 8191, A(1), A(2), A(1)), A(1), true, 2},
        {"ADPCM: the header is skipped unseen", fixed_adpcm(18, B + 0x40, B + 0x40 + 33, B + 0x40), B + 0x42, true, -1},
        {"ADPCM: the second code byte", fixed_adpcm(18, B + 0x40, B + 0x40 + 33, B + 0x40), B + 0x43, true, 1},
        {"ADPCM: the loop", fixed_adpcm(18, B + 0x40, B + 0x40 + 33, B + 0x40), B + 0x40, true, 63},
    };
    for (const Row &r : rows) {
        Block t;
        put_ramp(&t);
        snd_write(&t.b, SND_WATCH, r.watch, 0);
        snd_write(&t.b, SND_STATUS, r.on ? 0x100 : 0, 0);
        t.play(3, r.v);
        int first = -1;
        for (int f = 0; f < 80 && first < 0; f++) {
            t.mix(1);
            if (snd_read(&t.b, SND_STATUS) & 1)
                first = f;
        }
        EXPECT_EQ(first, r.frame) << r.what;
    }
}

TEST(SndMix, FailedReadsAndLostRecognitionSilenceTheVoice) {
    Block t(0x100);
    put_ramp(&t);
    t.play(0, fixed_pcm(16, B + 0x100, B + 0x100, B + 0x100));  // past the fake memory
    t.play(1, pitched(2, 4096, B + 0xDE, B + 0x120, B + 0xDE)); // second block unreadable
    t.play(2, fixed_pcm(16, A(0), A(8), A(0)));
    t.play(3, free_pcm(0x1E5, 8191, B + 0xFE, B + 0xFF, 0)); // its second byte reads past the end
    const std::vector<s16> out = t.mix(66, 1);
    EXPECT_FALSE(t.active(0));
    EXPECT_FALSE(t.active(1));
    EXPECT_FALSE(t.active(3));
    EXPECT_TRUE(t.active(2));
    EXPECT_EQ(t.b.unsupported_count, 0u);

    // A playing voice whose registers no recogniser accepts any longer goes
    // silent at the next frame and is counted once.
    snd_write(&t.b, 2 * 0x40 + 4 * SND_V_PAT1, 0, 0);
    EXPECT_EQ(t.mix(3), std::vector<s16>(6, 0));
    EXPECT_FALSE(t.active(2));
    EXPECT_EQ(t.b.unsupported_count, 1u);

    // Without a reader nothing plays, and nothing is counted.
    snd_set_sample_reader(&t.b, nullptr, nullptr);
    t.play(5, fixed_pcm(16, A(0), A(0), A(0)));
    EXPECT_EQ(t.mix(1), std::vector<s16>(2, 0));
    EXPECT_FALSE(t.active(5));
    EXPECT_EQ(t.b.unsupported_count, 1u);
}

// Batches of any size give the frames that mixing one frame at a time
// gives, with the same block state afterwards.
TEST(SndMix, BatchSizeDoesNotMatter) {
    auto setup = [](Block *t) {
        u32 seed = 99;
        for (u8 &x : t->ram.bytes)
            x = (u8)((seed = seed * 1103515245 + 12345) >> 16);
        for (u32 blk = 0; blk < 8; blk++)
            t->ram.bytes[0x2000 + 34 * blk + 1] &= 0x3F; // step indices below 64
        snd_write(&t->b, SND_WATCH, B + 0x2100, 0);
        snd_write(&t->b, SND_STATUS, 0x100, 0);
        t->program(0, fixed_pcm(20, B, B + 0x200, B + 0x100));
        t->program(1, pitched(16, 3333, B + 0x300, B + 0x500, B + 0x400, 0x7F30));
        t->program(2, pitched(2, 1500, B + 0x2000, B + 0x2000 + 8 * 34 - 2, B + 0x2000));
        t->program(3, fixed_adpcm(506, B + 0x2000, B + 0x2000 + 8 * 34 - 1, B + 0x2000 + 34));
        t->program(4, free_pcm(0x1E5, 7000, B + 0x601, B + 0x801, 0));
        t->program(5, free_pcm(0x1F8, 300, B + 0x900, B + 0x980, B + 0x920));
        t->program(6, fixed_adpcm(18, B + 0x2000, B + 0x2000 + 8 * 34 - 2, B + 0x2000 + 68));
        snd_write(&t->b, SND_KEY_ON_LO, 0x7F, 0);
    };
    Block one;
    setup(&one);
    const std::vector<s16> ref = one.mix(3000, 1);
    for (u32 chunk : {7u, 256u, 1000u, 3000u}) {
        Block t;
        setup(&t);
        EXPECT_EQ(t.mix(3000, chunk), ref) << chunk;
        EXPECT_EQ(std::memcmp(&t.b.keyed_mask, &one.b.keyed_mask,
                              offsetof(SndBlock, reader_user) - offsetof(SndBlock, keyed_mask)),
                  0)
            << chunk;
        EXPECT_EQ(t.b.regs[SND_STATUS / 4], one.b.regs[SND_STATUS / 4]);
    }
    EXPECT_EQ(one.b.ended_mask, 1u << 4);
    EXPECT_NE(one.b.dry_frames, 0u);
    EXPECT_EQ(one.b.regs[SND_STATUS / 4] & 1, 1u);
}
