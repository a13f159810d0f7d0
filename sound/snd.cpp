// Not built yet: the sound block reads 0, ignores writes and mixes silence.
// Its reset state and callbacks are kept as documented.
#include "sound/snd.h"

#include <cstring>

void snd_init(SndBlock *b) {
    std::memset(b, 0, sizeof *b);
    b->master_left = 0x7FFF;
    b->master_right = 0x7FFF;
}
void snd_set_sample_reader(SndBlock *b, void *user, SndSampleReader reader) {
    b->reader_user = user;
    b->reader = reader;
}
void snd_set_keyon_hook(SndBlock *b, void *user, SndKeyOnHook hook) {
    b->hook_user = user;
    b->hook = hook;
}
u32 snd_read(SndBlock *, u32) { return 0; }
void snd_write(SndBlock *, u32, u32, u32) {}
void snd_mix(SndBlock *, s16 *out, u32 frames) { std::memset(out, 0, (size_t)frames * 4); }
