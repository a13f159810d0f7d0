// Not built yet: the ring keeps nothing; pulls return no samples.
#include "sound/audio_ring.h"

#include <cstdlib>

AudioRing *audio_ring_create() {
    AudioRing *r = (AudioRing *)std::calloc(1, sizeof(AudioRing));
    if (r)
        r->volume = 200;
    return r;
}
void audio_ring_free(AudioRing *r) { std::free(r); }
void audio_ring_start(AudioRing *r) {
    if (r)
        r->started = 1;
}
void audio_ring_flush(AudioRing *) {}
void audio_ring_set_mute(AudioRing *r, int mute) {
    if (r)
        r->mute = mute != 0;
}
u32 audio_ring_fill(AudioRing *) { return 0; }
void audio_ring_push(AudioRing *, const s16 *, u32) {}
u32 audio_ring_pull(AudioRing *, s16 *, u32) { return 0; }
