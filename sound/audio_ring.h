// Audio ring between the sound block's mixer and the libretro front end.
//
// One producer (the machine's sample sink) and one consumer (the per-frame
// hand-over). Each side owns one index, reads the other's with acquire
// ordering and publishes its own with release ordering, so the samples it
// wrote or read are visible before the index that hands them over.
#pragma once
#include <atomic>
#include "common/types.h"

enum : u32 {
    AUDIO_RING_CAPACITY = 65536, // interleaved samples (32,768 stereo frames)
    AUDIO_RING_UNITY = 256,
    AUDIO_RING_DEFAULT_VOLUME = 200,
};

struct AudioRing {
    s16 *buffer;
    u32 capacity;
    std::atomic<u32> write_index; // owned by the producer
    std::atomic<u32> read_index;  // owned by the consumer
    u32 started;
    std::atomic<u32> mute;
    std::atomic<u32> volume; // 0..256, 256 = unity
};

AudioRing *audio_ring_create();
void audio_ring_free(AudioRing *ring);
void audio_ring_start(AudioRing *ring);
void audio_ring_flush(AudioRing *ring);
void audio_ring_set_mute(AudioRing *ring, int mute);
u32 audio_ring_fill(const AudioRing *ring);
void audio_ring_push(AudioRing *ring, const s16 *samples, u32 count);
u32 audio_ring_pull(AudioRing *ring, s16 *out, u32 max);

// Helpers beside the ring; nothing in the running core calls them.
void audio_ring_set_volume(AudioRing *ring, u32 volume);
int audio_ring_query_stub(AudioRing *ring);
// Decodes a RIFF WAVE file (8- or 16-bit PCM) or takes the bytes as raw
// 16-bit samples at 44,100 Hz. *samples_out is malloc'ed; the caller frees it.
int audio_ring_load_wav(const u8 *bytes, u32 length, s16 **samples_out, u32 *count_out, u32 *rate_out);
void audio_ring_push_ima_adpcm(AudioRing *ring, const u8 *block, u32 length);
void audio_ring_push_pcm(AudioRing *ring, const u8 *bytes, u32 length, int stereo, int sixteen_bit);
