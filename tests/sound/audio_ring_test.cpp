/*
 * Checks the audio ring, a queue of 16-bit samples that holds at most 65,534 of its 65,536 slots
 * and moves only whole stereo pairs. A push stores what fits, rounded down to an even count, and
 * drops the rest, so the oldest sound stays. A pull rounds down as well and scales each sample by
 * volume/256, truncating toward zero. Further tests cover mute, null arguments, one producer with
 * one consumer thread, and the PCM, IMA ADPCM and WAV input helpers.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sound/audio_ring.h"

namespace {

// Frees through audio_ring_free, so the ring is released even when a fatal assertion ends the test
// early.
struct RingDeleter {
    void operator()(AudioRing *r) const { audio_ring_free(r); }
};
using RingPtr = std::unique_ptr<AudioRing, RingDeleter>;

// EXPECT_NE is used instead of ASSERT_NE because a fatal assertion can only be used in a function
// returning void.
RingPtr make_ring() {
    RingPtr r(audio_ring_create());
    EXPECT_NE(r, nullptr);
    return r;
}

std::vector<s16> ramp(u32 n, s16 start = 0) {
    std::vector<s16> v(n);
    for (u32 i = 0; i < n; i++)
        v[i] = static_cast<s16>(start + static_cast<s16>(i));
    return v;
}

} // namespace

TEST(AudioRing, CreatedEmptyAtDefaultVolume) {
    RingPtr r = make_ring();
    EXPECT_EQ(r->capacity, 65536u);
    EXPECT_EQ(r->volume.load(), 200u);
    EXPECT_EQ(r->mute.load(), 0u);
    EXPECT_EQ(r->started, 0u);
    EXPECT_EQ(audio_ring_fill(r.get()), 0u);
    audio_ring_start(r.get());
    EXPECT_EQ(r->started, 1u);
}

TEST(AudioRing, PushAndPullCounts) {
    struct Case {
        u32 queued;
        u32 push;
        u32 stored;
    } cases[] = {
        {0, 513, 512}, // odd counts move whole stereo pairs
        {0, 0, 0},
        {65534, 2, 0}, // one free entry, reduced to an even 0
        {65532, 4, 2}, // capacity - 1 holds at most 65,535, even: 65,534
        {60000, 10000, 5534},
    };
    // Free space is 65,535 minus the fill, rounded down to even: with 60,000 queued that is 5,535,
    // so 5,534 of the 10,000 are stored.
    for (const Case &c : cases) {
        RingPtr r = make_ring();
        std::vector<s16> fill(c.queued, 1);
        for (u32 done = 0; done < c.queued;) {
            // The queued counts and the 512-sample chunks are all even, so the prefill is stored
            // whole, which the next assertion checks.
            u32 n = c.queued - done < 512 ? c.queued - done : 512;
            audio_ring_push(r.get(), fill.data() + done, n);
            done += n;
        }
        ASSERT_EQ(audio_ring_fill(r.get()), c.queued);
        std::vector<s16> more(c.push, 2);
        audio_ring_push(r.get(), more.data(), c.push);
        EXPECT_EQ(audio_ring_fill(r.get()), c.queued + c.stored) << "queued " << c.queued << " push " << c.push;
    }
}

TEST(AudioRing, PullRoundsDownToPairsAndScalesByVolume) {
    RingPtr r = make_ring();
    s16 in[6] = {-32768, 1, -1, 32767, 256, -256};
    // Five samples go in and four are stored; pulling 7 asks for 6 but gets the 4 that are there.
    audio_ring_push(r.get(), in, 5); // stores 4
    s16 out[8] = {};
    EXPECT_EQ(audio_ring_pull(r.get(), out, 7), 4u);
    // -32768 × 200 / 256 = -25,600, and 1 × 200 / 256 is 0.78, which truncates to 0.
    EXPECT_EQ(out[0], -25600);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0); // truncation toward zero
    EXPECT_EQ(out[3], 32767 * 200 / 256);
    EXPECT_EQ(audio_ring_fill(r.get()), 0u);

    audio_ring_set_volume(r.get(), 1000); // capped at unity
    EXPECT_EQ(r->volume.load(), 256u);
    audio_ring_push(r.get(), in, 6);
    EXPECT_EQ(audio_ring_pull(r.get(), out, 6), 6u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(out[i], in[i]);
}

TEST(AudioRing, WrapsAroundTheEndInOrder) {
    RingPtr r = make_ring();
    audio_ring_set_volume(r.get(), 256);
    std::vector<s16> out(512);
    // Walk the indices close to the end of the buffer.
    std::vector<s16> junk(500, 7);
    // Even batches of at most 500 move 130 × 500 + 236 = 65,236 samples, so the write index ends
    // at 65,236 and the next 512 pushed carry it past the end to 212.
    for (u32 moved = 0; moved < 65536 - 300;) {
        u32 n = 65536 - 300 - moved < 500 ? (65536 - 300 - moved) & ~1u : 500;
        if (n == 0)
            break;
        audio_ring_push(r.get(), junk.data(), n);
        ASSERT_EQ(audio_ring_pull(r.get(), out.data(), n), n);
        moved += n;
    }
    EXPECT_GT(r->write_index.load(), 65000u);
    std::vector<s16> data = ramp(512, 100);
    audio_ring_push(r.get(), data.data(), 512);
    EXPECT_LT(r->write_index.load(), 512u); // wrapped
    ASSERT_EQ(audio_ring_pull(r.get(), out.data(), 512), 512u);
    EXPECT_EQ(out, data);
}

TEST(AudioRing, OverflowKeepsTheOldestSound) {
    RingPtr r = make_ring();
    audio_ring_set_volume(r.get(), 256);
    std::vector<s16> first = ramp(512, 0);
    u32 pushes = 0;
    // 127 pushes of 512 make 65,024; the 128th finds 511 free and stores 510, reaching 65,534. The
    // 200-push cap ends the loop if the fill never gets there.
    while (audio_ring_fill(r.get()) < 65534 && pushes < 200) {
        audio_ring_push(r.get(), first.data(), 512);
        pushes++;
    }
    EXPECT_EQ(audio_ring_fill(r.get()), 65534u);
    std::vector<s16> late(512, -5);
    audio_ring_push(r.get(), late.data(), 512); // dropped
    EXPECT_EQ(audio_ring_fill(r.get()), 65534u);
    std::vector<s16> out(512);
    ASSERT_EQ(audio_ring_pull(r.get(), out.data(), 512), 512u);
    // The first 512 pulled are still the first ramp pushed, not the late -5s.
    EXPECT_EQ(out, first);
}

TEST(AudioRing, MuteFlushesAndDropsPushes) {
    RingPtr r = make_ring();
    std::vector<s16> data(64, 3);
    audio_ring_push(r.get(), data.data(), 64);
    audio_ring_set_mute(r.get(), 1);
    EXPECT_EQ(audio_ring_fill(r.get()), 0u);
    audio_ring_push(r.get(), data.data(), 64);
    EXPECT_EQ(audio_ring_fill(r.get()), 0u);
    audio_ring_set_mute(r.get(), 1); // no change
    EXPECT_EQ(r->mute.load(), 1u);
    audio_ring_set_mute(r.get(), 0);
    audio_ring_push(r.get(), data.data(), 64);
    EXPECT_EQ(audio_ring_fill(r.get()), 64u);
    audio_ring_flush(r.get());
    EXPECT_EQ(audio_ring_fill(r.get()), 0u);
}

// With a null ring or a null sample buffer, each call changes nothing and returns 0 where it
// returns a count.
TEST(AudioRing, NullArgumentsAreHarmless) {
    s16 s[4] = {};
    audio_ring_push(nullptr, s, 4);
    EXPECT_EQ(audio_ring_pull(nullptr, s, 4), 0u);
    EXPECT_EQ(audio_ring_fill(nullptr), 0u);
    audio_ring_flush(nullptr);
    audio_ring_set_mute(nullptr, 1);
    audio_ring_start(nullptr);
    audio_ring_free(nullptr);
    RingPtr r = make_ring();
    audio_ring_push(r.get(), nullptr, 4);
    EXPECT_EQ(audio_ring_pull(r.get(), nullptr, 4), 0u);
}

// One producer thread and one consumer thread: every sample arrives once,
// in order, and nothing is invented.
TEST(AudioRing, TwoThreadProducerConsumer) {
    RingPtr r = make_ring();
    audio_ring_set_volume(r.get(), 256);
    // 4,194,304 samples is a multiple of 512, so every batch is a full, even 512.
    const u32 total = 4u << 20; // samples
    std::thread producer([&] {
        s16 batch[512];
        u32 next = 0;
        while (next < total) {
            u32 n = total - next < 512 ? total - next : 512;
            for (u32 i = 0; i < n; i++)
                batch[i] = static_cast<s16>((next + i) & 0x7FFF);
            // Push only what surely fits, so nothing is dropped.
            while (65535 - audio_ring_fill(r.get()) < n)
                std::this_thread::yield();
            // Only this thread adds samples, so the free space seen in the wait can only grow
            // before this push.
            audio_ring_push(r.get(), batch, n);
            next += n;
        }
    });
    u32 got = 0;
    bool in_order = true;
    s16 out[2940];
    while (got < total) {
        u32 n = audio_ring_pull(r.get(), out, 2940);
        for (u32 i = 0; i < n; i++) {
            // Values count up from 0 and restart every 32,768, and volume 256 returns them
            // unchanged, so each sample pulled must equal its position masked the same way.
            if (out[i] != static_cast<s16>((got + i) & 0x7FFF))
                in_order = false;
        }
        got += n;
        if (n == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(got, total);
    EXPECT_EQ(audio_ring_fill(r.get()), 0u);
}

TEST(AudioRing, PcmAndAdpcmHelpers) {
    RingPtr r = make_ring();
    audio_ring_set_volume(r.get(), 256);
    const u8 mono8[3] = {128, 255, 0};
    // Each unsigned 8-bit sample becomes a stereo pair: 128 is 0, 255 is 127 × 256 and 0 is
    // -32768, six values in all.
    audio_ring_push_pcm(r.get(), mono8, 3, 0, 0);
    s16 out[16] = {};
    ASSERT_EQ(audio_ring_pull(r.get(), out, 16), 6u);
    const s16 want[6] = {0, 0, 127 * 256, 127 * 256, -32768, -32768};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(out[i], want[i]);

    // Predictor 0, index 0, codes 7 then 0: step 7 gives 0 + 1 + 3 + 7 = 11
    // and index 8; step 16 then adds 16 >> 3 = 2. Each sample is pushed as
    // two identical stereo frames.
    const u8 adpcm[5] = {0, 0, 0, 0, 0x07};
    audio_ring_push_ima_adpcm(r.get(), adpcm, 5);
    ASSERT_EQ(audio_ring_pull(r.get(), out, 16), 8u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(out[i], 11);
        EXPECT_EQ(out[4 + i], 13);
    }
}

TEST(AudioRing, WavLoader) {
    // A 44-byte header with format 1, 2 channels, 22,050 Hz at bytes 24-27 and 16 bits, followed
    // by an 8-byte data chunk of four samples.
    std::vector<u8> wav = {'R', 'I', 'F', 'F', 0, 0, 0,    0,    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0,
                           0,   0,   1,   0,   2, 0, 0x22, 0x56, 0,   0,   0,   0,   0,   0,   4,   0,   16, 0,
                           'd', 'a', 't', 'a', 8, 0, 0,    0,    1,   0,   2,   0,   3,   0,   4,   0};
    s16 *samples = nullptr;
    u32 count = 0, rate = 0;
    ASSERT_EQ(audio_ring_load_wav(wav.data(), static_cast<u32>(wav.size()), &samples, &count, &rate), 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(rate, 22050u);
    EXPECT_EQ(samples[3], 4);
    std::free(samples);

    // A data chunk that claims more than the file holds is cut at its end.
    wav[40] = 0xFF;
    wav[41] = 0xFF;
    ASSERT_EQ(audio_ring_load_wav(wav.data(), static_cast<u32>(wav.size()), &samples, &count, &rate), 1);
    EXPECT_EQ(count, 4u);
    std::free(samples);

    // Fifty bytes with no RIFF header load as 25 samples, while the same bytes cut to 43 are
    // refused.
    std::vector<u8> raw(50, 0);
    ASSERT_EQ(audio_ring_load_wav(raw.data(), 50, &samples, &count, &rate), 1);
    EXPECT_EQ(count, 25u);
    std::free(samples);
    EXPECT_EQ(audio_ring_load_wav(raw.data(), 43, &samples, &count, &rate), 0);
}
