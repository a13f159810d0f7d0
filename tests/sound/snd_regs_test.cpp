// Sound block registers: the four recognisers, key-on and key-off, the status
// word, the masters, the read-only views and the sound timer's settings.
#include <cmath>

#include "snd_support.h"
#include "tests/hw/hw_support.h"

using namespace snd_test;

namespace {

constexpr u32 B = kBase;

// Which recognisers accept a voice: bits fixed PCM, pitched, ADPCM, free PCM.
constexpr u32 FIX = 1, PIT = 2, ADP = 4, FRE = 8;
// Sets one bit for each recogniser that takes the voice, so a voice taken by two recognisers gives
// two bits; fixed PCM in format 484 gives FIX | FRE = 9.
u32 accepted_by(const Voice &v) {
    return (snd_voice_is_fixed_pcm(v.w) ? FIX : 0u) | (snd_voice_is_pitched(v.w) ? PIT : 0u) |
           (snd_voice_is_adpcm(v.w) ? ADP : 0u) | (snd_voice_is_free_pcm(v.w) ? FRE : 0u);
}

} // namespace

// Each row expects the exact set of recognisers, so a row that breaks one rule must also be
// refused by every other recogniser.
TEST(SndRecognisers, AcceptedExamplesAndEachBrokenRule) {
    const Voice fix = fixed_pcm(16, B, B + 8, B + 4);
    const Voice pit = pitched(0, 2048, B, B + 8, B);
    const Voice adp = fixed_adpcm(18, B, B + 33, B);
    const Voice fre = free_pcm(0x1F5, 100, B + 1, B + 9, B + 3);
    struct Row {
        const char *what;
        Voice v;
        u32 want;
    };
    const Row rows[] = {
        // One accepted example per recogniser.
        {"fixed-rate PCM", fix, FIX},
        {"fixed-rate PCM, format 484 (also free-pitch)", fixed_pcm(484, B, B + 8, B), FIX | FRE},
        {"fixed 484, pattern 3 0x0000FFFF with left volume", fixed_pcm(484, B, B + 8, B, 0xFF).set(SND_V_PAT3, 0xFFFF),
         FIX | FRE},
        {"fixed 484, pattern 3 0xFFFF0000 with right volume",
         fixed_pcm(484, B, B + 8, B, 0xFF00).set(SND_V_PAT3, 0xFFFF0000), FIX | FRE},
        {"fixed 24, volume 0xFFFFFFFF", fixed_pcm(24, B, B + 8, B, 0xFFFFFFFF), FIX},
        {"pitched PCM", pit, PIT},
        {"pitched PCM, format 0 may loop before its start", pitched(0, 4096, B + 4, B + 8, B), PIT},
        {"fixed PCM voice turned pitched",
         fixed_pcm(16, B, B + 8, B + 4, 0xFFFF0080).set(SND_V_PAT2, 0xF6FF0000).set(SND_V_PAT4, 0xFFFFFF00), PIT},
        {"pitched ADPCM, two blocks", pitched(2, 4096, B, B + 66, B), PIT | ADP},
        {"fixed-rate ADPCM", adp, ADP},
        {"format 18 ends one byte short of the block", fixed_adpcm(18, B, B + 32, B), ADP},
        {"format 22, loop at the second block", fixed_adpcm(22, B, B + 67, B + 34), ADP},
        {"free-pitch PCM", fre, FRE},
        {"free-pitch one-shot ignores its loop", free_pcm(0x1E4, 8191, B, B + 8, 0), FRE},
        {"free-pitch 11,025 Hz", free_pcm(0x1E8, 1, B, B, 0), FRE},
        // Fixed-rate PCM, one rule broken per row.
        {"fixed: format 17", Voice(fix).set(SND_V_FORMAT, 17), 0},
        {"fixed: pitch 4095", Voice(fix).set(SND_V_PITCH, 4095), 0},
        {"fixed: pattern 1", Voice(fix).set(SND_V_PAT1, 0xFFFFFFFE), 0},
        {"fixed: pattern 2", Voice(fix).set(SND_V_PAT2, 0xF6FF0000), 0},
        {"fixed: pattern 3", Voice(fix).set(SND_V_PAT3, 0x0000FFFF), 0},
        {"fixed: volume", Voice(fix).set(SND_V_VOLUME, 0x00FF00FF), 0},
        {"fixed: pattern 4", Voice(fix).set(SND_V_PAT4, 1), 0},
        {"fixed: odd start", Voice(fix).set(SND_V_START, B + 1), 0},
        {"fixed: odd end", Voice(fix).set(SND_V_END, B + 9), 0},
        {"fixed: odd loop", Voice(fix).set(SND_V_LOOP, B + 3), 0},
        {"fixed: end before start", fixed_pcm(16, B + 8, B + 4, B), 0},
        {"fixed: end before loop", fixed_pcm(16, B, B + 4, B + 8), 0},
        {"fixed 484: pattern 3 and volume of different channels",
         fixed_pcm(484, B, B + 8, B, 0xFF00).set(SND_V_PAT3, 0xFFFF), FRE},
        {"fixed 484: volume 0xFFFFFFFF", fixed_pcm(484, B, B + 8, B, 0xFFFFFFFF), FRE},
        // Pitched.
        {"pitched: format 4", Voice(pit).set(SND_V_FORMAT, 4), 0},
        {"pitched: pitch 4097", Voice(pit).set(SND_V_PITCH, 4097), 0},
        {"pitched: pattern 1", Voice(pit).set(SND_V_PAT1, 0x7FFFFFFF), 0},
        {"pitched: pattern 2", Voice(pit).set(SND_V_PAT2, 0xFFFF0000), 0},
        {"pitched: pattern 3", Voice(pit).set(SND_V_PAT3, 0), 0},
        {"pitched: volume top half", Voice(pit).set(SND_V_VOLUME, 0xFFFE0080), 0},
        {"pitched: pattern 4", Voice(pit).set(SND_V_PAT4, 0xFFFFFF01), 0},
        {"pitched: odd start", Voice(pit).set(SND_V_START, B + 1), 0},
        {"pitched: odd end", Voice(pit).set(SND_V_END, B + 7), 0},
        {"pitched: odd loop", Voice(pit).set(SND_V_LOOP, B + 1), 0},
        {"pitched: end before start", pitched(0, 2048, B + 8, B + 6, B), 0},
        {"pitched: end before loop", pitched(0, 2048, B, B + 6, B + 8), 0},
        {"pitched 16: loop before start", pitched(16, 4096, B + 4, B + 8, B), 0},
        {"pitched 2: not whole blocks", pitched(2, 4096, B, B + 68, B), 0},
        // Fixed-rate ADPCM.
        {"adpcm: format 19", Voice(adp).set(SND_V_FORMAT, 19), 0},
        {"adpcm: pitch 2048", Voice(adp).set(SND_V_PITCH, 2048), 0},
        {"adpcm: pattern 1", Voice(adp).set(SND_V_PAT1, 0), 0},
        {"adpcm: pattern 2", Voice(adp).set(SND_V_PAT2, 0xF6FF0000), 0},
        {"adpcm: pattern 3", Voice(adp).set(SND_V_PAT3, 0xFFFF), 0},
        {"adpcm: volume 0xFFFFFFFF", Voice(adp).set(SND_V_VOLUME, 0xFFFFFFFF), 0},
        {"adpcm: pattern 4", Voice(adp).set(SND_V_PAT4, 0xFFFFFF00), 0},
        {"adpcm: odd start", fixed_adpcm(18, B + 1, B + 34, B + 1), 0},
        {"adpcm: loop before start", fixed_adpcm(18, B + 34, B + 67, B), 0},
        {"adpcm: loop after end", fixed_adpcm(18, B, B + 33, B + 34), 0},
        {"adpcm: not whole blocks", fixed_adpcm(18, B, B + 34, B), 0},
        {"adpcm 486: one byte short of the block", fixed_adpcm(486, B, B + 32, B), 0},
        {"adpcm: loop inside a block", fixed_adpcm(22, B, B + 67, B + 17), 0},
        // Free-pitch.
        {"free: both rate bits", free_pcm(0x1EC, 100, B, B + 8, 0), 0},
        {"free: no rate bit", free_pcm(0x1E0, 100, B, B + 8, 0), 0},
        {"free: bit 1", free_pcm(0x1E6, 100, B, B + 8, 0), 0},
        {"free: pitch 0", Voice(fre).set(SND_V_PITCH, 0), 0},
        {"free: pitch 8192", Voice(fre).set(SND_V_PITCH, 8192), 0},
        {"free: end before start", free_pcm(0x1E5, 100, B + 9, B + 8, 0), 0},
        {"free: loop before start", Voice(fre).set(SND_V_LOOP, B), 0},
        {"free: loop after end", Voice(fre).set(SND_V_LOOP, B + 10), 0},
        {"free 16-bit: odd start", free_pcm(0x1E4, 100, B + 1, B + 9, 0), 0},
        {"free 16-bit: odd end", free_pcm(0x1E4, 100, B, B + 9, 0), 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(accepted_by(r.v), r.want) << r.what;
}

// Key writes walk their 32-bit mask from the lowest bit and call the hook for every set bit,
// whether a recogniser accepts the voice or not.
TEST(SndKeys, MasksLowestBitFirstWithTheHook) {
    struct Call {
        u32 voice, pc, start;
        int on;
    };
    // The lambda passed as the hook captures nothing, so the calls it records live in a static
    // vector; clearing it first drops calls left by an earlier run in the same process.
    static std::vector<Call> calls;
    calls.clear();
    Block t;
    snd_set_keyon_hook(&t.b, &t, [](void *user, u32 voice, const u32 *regs, u32 pc, int on) {
        Block *tb = (Block *)user;
        // The hook sees the block after the key: active for an accepted key-on.
        EXPECT_EQ(tb->active(voice), on == 1 && regs[SND_V_FORMAT] == 16) << voice;
        calls.push_back({voice, pc, regs[SND_V_START], on});
    });
    // These voices lie on both halves of the 64-bit mask, and each starts at B + 2v, so the start
    // the hook reports tells which voice it was.
    for (u32 v : {0u, 2u, 31u, 32u, 63u})
        t.program(v, fixed_pcm(16, B + 2 * v, B + 2 * v, B + 2 * v));
    // Voice 5 gets keyed but not activated, and this is the one case unsupported_count counts
    // below.
    t.program(5, fixed_pcm(17, B, B, B)); // no recogniser takes it

    // 0x80000025 sets bits 0, 2, 5 and 31, so voices 0, 2, 5 and 31 key on; the high write's
    // 0x80000001 keys voices 32 and 63.
    snd_write(&t.b, SND_KEY_ON_LO, 0x80000025, 0x1234);
    snd_write(&t.b, SND_KEY_ON_HI, 0x80000001, 0x1238);
    EXPECT_EQ(t.b.keyed_mask, 0x8000000180000025ull);
    // The active mask is the keyed mask without bit 5, so the low word 0x25 becomes 0x05, because
    // voice 5 has no recogniser.
    EXPECT_EQ(t.b.active_mask, 0x8000000180000005ull);
    EXPECT_EQ(t.b.unsupported_count, 1u);
    ASSERT_EQ(calls.size(), 6u);
    // Within each write the hook calls come lowest voice first: the four from the low write carry
    // its pc 0x1234, and the two from the high write carry 0x1238.
    const u32 order[] = {0, 2, 5, 31, 32, 63};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(calls[i].voice, order[i]);
        EXPECT_EQ(calls[i].on, 1);
        EXPECT_EQ(calls[i].pc, i < 4 ? 0x1234u : 0x1238u);
        EXPECT_EQ(calls[i].start, order[i] == 5 ? B : B + 2 * order[i]);
    }
    // The key registers read 0 and keep nothing.
    for (u32 off : {SND_KEY_ON_LO, SND_KEY_ON_HI, SND_KEY_OFF_LO, SND_KEY_OFF_HI})
        EXPECT_EQ(snd_read(&t.b, off), 0u) << std::hex << off;

    calls.clear();
    // Key-off clears voices 0 and 31, then 32, from both masks, so keyed 0x8000000180000025
    // becomes 0x8000000000000024 and active becomes 0x8000000000000004.
    snd_write(&t.b, SND_KEY_OFF_LO, 0x80000001, 0x2000);
    snd_write(&t.b, SND_KEY_OFF_HI, 0x00000001, 0x2004);
    EXPECT_EQ(t.b.keyed_mask, 0x8000000000000024ull);
    EXPECT_EQ(t.b.active_mask, 0x8000000000000004ull);
    // Key-off calls the hook once for each voice it clears, with on = 0 and the pc of its own
    // write.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].voice, 0u);
    EXPECT_EQ(calls[1].voice, 31u);
    EXPECT_EQ(calls[2].voice, 32u);
    EXPECT_EQ(calls[2].on, 0);
    EXPECT_EQ(calls[2].pc, 0x2004u);
}

// A key-on of a playing voice starts it again from its first sample, with its
// decoder state, hold counter and phase cleared.
TEST(SndKeys, KeyOnRestartsAPlayingVoice) {
    Block t;
    // The samples k * 37 % 500 - 250 lie in -250..249 and change from one to the next, so a
    // restart at the wrong place would change the mix.
    for (u32 k = 0; k < 200; k++)
        t.ram.put16(B + 2 * k, (s32)(k * 37 % 500) - 250);
    // The 68 bytes form two 34-byte blocks, the second at offset 0x422; the first two bytes of
    // each block are set apart from the 0x5A fill.
    t.ram.put(B + 0x400, std::vector<u8>(68, 0x5A)); // two ADPCM blocks
    t.ram.bytes[0x400] = 0x12, t.ram.bytes[0x401] = 0x05;
    t.ram.bytes[0x422] = 0x11, t.ram.bytes[0x423] = 0x05;
    t.program(0, pitched(16, 3000, B, B + 398, B + 100, 0x80FF));
    t.program(1, fixed_pcm(20, B, B + 100, B));
    t.program(2, fixed_adpcm(22, B + 0x400, B + 0x400 + 67, B + 0x400));
    // Voice 3 is the only one-shot (loop 0) and ends within 301 frames, so ended_mask is 8, bit 3
    // alone.
    t.program(3, free_pcm(0x1E5, 5000, B + 1, B + 11, 0));
    snd_write(&t.b, SND_KEY_ON_LO, 0xF, 0);
    const std::vector<s16> first = t.mix(301, 7);
    EXPECT_EQ(t.b.ended_mask, 8u);
    // Keying voices 0 to 3 again while they play clears ended_mask and puts each voice back at its
    // start.
    snd_write(&t.b, SND_KEY_ON_LO, 0xF, 0);
    EXPECT_EQ(t.b.ended_mask, 0u);
    EXPECT_EQ(t.b.cur_addr[0], B);
    EXPECT_EQ(t.b.phase[0], 0u);
    EXPECT_EQ(t.b.hold[1], 0u);
    // 64 is the largest decoded index the state check accepts, and a restart sets it there with no
    // previous block kept.
    EXPECT_EQ(t.b.decoded_index[2], 64u);
    EXPECT_EQ(t.b.has_prev[2], 0u);
    // The second 301 frames match the first exactly, which shows that nothing from the first pass
    // carried over.
    EXPECT_EQ(t.mix(301, 7), first);
}

// Bits 0 to 5 of the status word clear where a 1 is written, and bits 6 to 31 take the written
// value: from 0x00040203, writing 0x00040201 clears bit 0, keeps bit 1 and stores 0x00040200
// above, giving 0x00040202.
TEST(SndRegs, StatusWriteOneToClear) {
    Block t;
    t.b.regs[SND_STATUS / 4] = 0x00040203;
    snd_write(&t.b, SND_STATUS, 0x00040201, 0); // clears bit 0, keeps bit 1
    EXPECT_EQ(snd_read(&t.b, SND_STATUS), 0x00040202u);
    snd_write(&t.b, SND_STATUS, 0x0000013C, 0); // bits 2-5 clear nothing set; 6-31 as written
    // Bit 1 survives because bit 1 of 0x13C is 0, and the upper bits become 0x100.
    EXPECT_EQ(snd_read(&t.b, SND_STATUS), 0x00000102u);
    snd_write(&t.b, SND_STATUS, 0x3, 0);
    EXPECT_EQ(snd_read(&t.b, SND_STATUS), 0u);
}

// The master mask chooses which halves of a master write are copied into master_left (low half)
// and master_right (high half), and both start at 0x7FFF.
TEST(SndRegs, MasterVolumeCopies) {
    Block t;
    EXPECT_EQ(snd_read(&t.b, SND_MASTER_READ), 0x7FFF7FFFu);
    snd_write(&t.b, SND_MASTER_MASK, 0xFFFF, 0);
    snd_write(&t.b, SND_MASTER, 0x12345678, 0);
    EXPECT_EQ(t.b.master_left, 0x5678);
    EXPECT_EQ(t.b.master_right, 0x7FFF);
    snd_write(&t.b, SND_MASTER_MASK, 0xFFFF0000, 0); // a mask write copies too
    // Writing the mask copies 0x1234, the high half of the last master write, into master_right.
    EXPECT_EQ(t.b.master_right, 0x1234);
    snd_write(&t.b, SND_MASTER_MASK, 0xFFFFFFFF, 0);
    snd_write(&t.b, SND_MASTER, 0xFFFFFFFF, 0); // bit 15 and 31 are not copied
    EXPECT_EQ(snd_read(&t.b, SND_MASTER_READ), 0x7FFF7FFFu);
    // With bit 0 of each half masked off, 0x00010001 changes nothing, and both halves stay 0x7FFF.
    snd_write(&t.b, SND_MASTER_MASK, 0xFFFEFFFE, 0);
    snd_write(&t.b, SND_MASTER, 0x00010001, 0);
    EXPECT_EQ(snd_read(&t.b, SND_MASTER_READ), 0x7FFF7FFFu);
    snd_write(&t.b, SND_MASTER_READ, 0x11112222, 0); // stored, not read back
    EXPECT_EQ(snd_read(&t.b, SND_MASTER_READ), 0x7FFF7FFFu);
    EXPECT_EQ(t.b.regs[SND_MASTER_READ / 4], 0x11112222u);
}

// Voice 5's words start at 5 × 0x40 = 0x140, so 0x168 and 0x174 are its words 10 and 13.
TEST(SndRegs, VoiceViewsPlainWordsAndBounds) {
    Block t;
    t.program(5, fixed_pcm(16, B + 6, B + 6, B + 6));
    snd_write(&t.b, 0x174, 0xFFFFFFFF, 0);
    snd_write(&t.b, 0x168, 0xCAFE0000, 0); // current address: stored, never read back
    // Bits 16 to 18 of word 13 read 0 after an all-ones write, and key-on sets bit 16, giving
    // 0xFFF9FFFF.
    EXPECT_EQ(snd_read(&t.b, 0x174), 0xFFF8FFFFu);
    t.key_on(5);
    EXPECT_EQ(snd_read(&t.b, 0x174), 0xFFF9FFFFu);
    // Word 10 reads back the voice's current address, B + 6 after key-on, while regs still holds
    // the written value.
    EXPECT_EQ(snd_read(&t.b, 0x168), B + 6);
    EXPECT_EQ(t.b.regs[0x168 / 4], 0xCAFE0000u);
    // Other aligned offsets up to 0x12FC store and read back the written value as plain words.
    for (u32 off : {0x16Cu, 0x170u, 0x178u, 0x17Cu, 0x1000u, 0x1020u, 0x1100u, 0x12FCu}) {
        snd_write(&t.b, off, off * 0x10001, 0);
        EXPECT_EQ(snd_read(&t.b, off), off * 0x10001) << std::hex << off;
    }
    // Unaligned offsets, and offsets from 0x1300 up, ignore writes and read 0.
    for (u32 off : {0x1301u, 0x1300u, 0x1302u, 0xFFFCu, 0x1006u, 0x16Du}) {
        snd_write(&t.b, off, 0xFFFFFFFF, 0);
        EXPECT_EQ(snd_read(&t.b, off), 0u) << std::hex << off;
    }
    // The all-ones write at 0x16D left the aligned word 0x16C unchanged.
    EXPECT_EQ(snd_read(&t.b, 0x16C), 0x16Cu * 0x10001);
}

TEST(SndTimer, PeriodFromTheStatusWord) {
    struct Row {
        u32 status;
        double us_per_unit;
        u64 period;
    };
    // The period is the unit count in status bits 16 to 31 times the unit length, rounded up, and
    // 0 while bit 9 (0x200) is clear or the count is 0; 0x00030300 gives 3 × 2.5 = 7.5, rounded up
    // to 8, and 0xFFFF × 1e9 still fits in a u64.
    const Row rows[] = {
        {0x00040200, SND_TIMER_US_PER_UNIT, 363}, // 4 units of 90.703 us
        {0x00010200, SND_TIMER_US_PER_UNIT, 91},
        {0x00040000, SND_TIMER_US_PER_UNIT, 0}, // timer bit clear
        {0x00000200, SND_TIMER_US_PER_UNIT, 0}, // no units
        {0x00010200, 0.1, 1},                   // at least 1 us
        {0xFFFF0200, 1e9, 65535000000000ull},   // the largest: no overflow
        {0x00030300, 2.5, 8},                   // 7.5 rounds up
    };
    for (const Row &r : rows)
        EXPECT_EQ(snd_timer_period_us(r.status, r.us_per_unit), r.period) << std::hex << r.status;
}

// Only a finite number of microseconds in (0, 1e9] is taken; anything else
// keeps the default.
TEST(SndTimer, UnitFromTheEnvironment) {
    struct Row {
        const char *value;
        double want;
    };
    const double def = SND_TIMER_US_PER_UNIT;
    // 1e300 is finite but above 1e9, and 1000000001 is just above 1e9, so both keep the default.
    const Row rows[] = {{"100", 100}, {"0.5", 0.5}, {"1e9", 1e9},  {"0", def},     {"-5", def},
                        {"nan", def}, {"inf", def}, {"-inf", def}, {"1e300", def}, {"1000000001", def},
                        {"abc", def}, {"", def},    {nullptr, def}};
    for (const Row &r : rows) {
        // ScopedEnv unsets the variable for the null row and makes snd_env read it again for each
        // row.
        ScopedEnv e("VFLASH_SNDTIMER_US", r.value);
        EXPECT_EQ(snd_env().timer_us_per_unit, r.want) << (r.value ? r.value : "(unset)");
    }
}

TEST(SndState, StoredPositionsAndIndicesAreChecked) {
    Block t;
    EXPECT_TRUE(snd_state_block.valid(&t.b));
    struct Row {
        const char *what;
        void (*bad)(SndBlock *);
    };
    // Each row puts one stored field just outside its range: phase 0x1000, decoded index 65, step
    // index 89, predictor -32769, hold 4, flag 2 and masters above 0x7FFF.
    const Row rows[] = {
        {"phase", [](SndBlock *b) { b->phase[7] = 0x1000; }},
        {"decoded index", [](SndBlock *b) { b->decoded_index[0] = 65; }},
        {"step index", [](SndBlock *b) { b->prev_step[63] = 89; }},
        {"predictor", [](SndBlock *b) { b->prev_predictor[3] = -32769; }},
        {"hold", [](SndBlock *b) { b->hold[9] = 4; }},
        {"previous-block flag", [](SndBlock *b) { b->has_prev[1] = 2; }},
        {"left master", [](SndBlock *b) { b->master_left = 0x8000; }},
        {"right master", [](SndBlock *b) { b->master_right = 0xFFFF; }},
    };
    for (const Row &r : rows) {
        // A fresh block for each row means only that row's one field is out of range.
        Block bad;
        r.bad(&bad.b);
        EXPECT_FALSE(snd_state_block.valid(&bad.b)) << r.what;
    }
    // The largest accepted values, and the lowest accepted predictor, still pass the check.
    t.b.phase[7] = 0xFFF, t.b.decoded_index[0] = 64, t.b.prev_step[63] = 88, t.b.hold[9] = 3;
    t.b.prev_predictor[3] = -32768;
    EXPECT_TRUE(snd_state_block.valid(&t.b));
}
