// Audio ring between the mixer and the front end: single producer, single
// consumer, interleaved stereo samples.
#pragma once
#include "common/types.h"

struct AudioRing {
    s16 *buffer;
    u32 capacity;
    u32 write_index;
    u32 read_index;
    u32 started;
    u32 mute;
    u32 volume;
};

AudioRing *audio_ring_create();
void audio_ring_free(AudioRing *r);
void audio_ring_start(AudioRing *r);
void audio_ring_flush(AudioRing *r);
void audio_ring_set_mute(AudioRing *r, int mute);
u32 audio_ring_fill(AudioRing *r);
void audio_ring_push(AudioRing *r, const s16 *samples, u32 count);
u32 audio_ring_pull(AudioRing *r, s16 *out, u32 max);
