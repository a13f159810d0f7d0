// Sound block: registers, key-on and key-off, the four voice recognisers and
// the block's settings. Decoding and mixing are in snd_voice.cpp.
#include "sound/snd.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/env.h"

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

// ---------------------------------------------------------------------------
// Recognisers. Each holds only when every one of its rules does; all
// comparisons are unsigned 32-bit.
// ---------------------------------------------------------------------------
namespace {

inline bool even(u32 a) { return (a & 1) == 0; }

inline bool addresses_even(const u32 *r) { return even(r[SND_V_START] | r[SND_V_END] | r[SND_V_LOOP]); }

// End at or past both start and loop.
inline bool end_covers(const u32 *r) { return r[SND_V_END] >= r[SND_V_START] && r[SND_V_END] >= r[SND_V_LOOP]; }

inline bool multiple_of_block(u32 n) { return n % SND_ADPCM_BLOCK == 0; }

} // namespace

bool snd_voice_is_fixed_pcm(const u32 *r) {
    const u32 fmt = r[SND_V_FORMAT], pat3 = r[SND_V_PAT3], vol = r[SND_V_VOLUME];
    if (r[SND_V_PITCH] != 4096 || r[SND_V_PAT1] != 0xFFFFFFFF || r[SND_V_PAT2] != 0xFFFF0000 || r[SND_V_PAT4] != 0)
        return false;
    bool pattern;
    if (fmt == 16 || fmt == 20 || fmt == 24)
        pattern =
            pat3 == 0xFFFFFFFF && (vol == 0x000000FF || vol == 0x0000FF00 || vol == 0x0000FFFF || vol == 0xFFFFFFFF);
    else if (fmt == 484)
        // One channel's pattern goes with one channel's volume.
        pattern = (pat3 == 0xFFFFFFFF && vol == 0x0000FFFF) || (pat3 == 0x0000FFFF && vol == 0x000000FF) ||
                  (pat3 == 0xFFFF0000 && vol == 0x0000FF00);
    else
        return false;
    return pattern && addresses_even(r) && end_covers(r);
}

bool snd_voice_is_pitched(const u32 *r) {
    const u32 fmt = r[SND_V_FORMAT];
    if (fmt != 0 && fmt != 2 && fmt != 16)
        return false;
    if (r[SND_V_PITCH] > 4096 || r[SND_V_PAT1] != 0xFFFFFFFF || r[SND_V_PAT2] != 0xF6FF0000 ||
        r[SND_V_PAT3] != 0xFFFFFFFF || (r[SND_V_VOLUME] >> 16) != 0xFFFF || r[SND_V_PAT4] != 0xFFFFFF00)
        return false;
    if (!addresses_even(r) || !end_covers(r))
        return false;
    if (fmt == 16 && r[SND_V_LOOP] < r[SND_V_START])
        return false;
    if (fmt == 2 && !multiple_of_block(r[SND_V_END] - r[SND_V_START] + 2))
        return false;
    return true;
}

bool snd_voice_is_adpcm(const u32 *r) {
    const u32 fmt = r[SND_V_FORMAT];
    if (fmt == 2)
        return snd_voice_is_pitched(r);
    if (fmt != 18 && fmt != 22 && fmt != 486 && fmt != 490 && fmt != 502 && fmt != 506)
        return false;
    const u32 vol = r[SND_V_VOLUME];
    if (r[SND_V_PITCH] != 4096 || r[SND_V_PAT1] != 0xFFFFFFFF || r[SND_V_PAT2] != 0xFFFF0000 ||
        r[SND_V_PAT3] != 0xFFFFFFFF || (vol != 0x000000FF && vol != 0x0000FF00 && vol != 0x0000FFFF) ||
        r[SND_V_PAT4] != 0)
        return false;
    const u32 start = r[SND_V_START], end = r[SND_V_END], loop = r[SND_V_LOOP];
    if (!even(start) || start > loop || loop > end)
        return false;
    // Whole blocks; formats 18 and 22 may also name the last block's last
    // code byte but one as their end.
    const bool whole =
        multiple_of_block(end - start + 1) || ((fmt == 18 || fmt == 22) && multiple_of_block(end - start + 2));
    return whole && multiple_of_block(loop - start);
}

bool snd_voice_is_free_pcm(const u32 *r) {
    const u32 fmt = r[SND_V_FORMAT];
    // 0x1E0, exactly one rate bit (0x4 or 0x8), optional 0x1 (8-bit) and
    // 0x10 (loop), nothing else.
    if ((fmt & ~0x1Du) != 0x1E0 || ((fmt >> 2) & 3) == 0 || ((fmt >> 2) & 3) == 3)
        return false;
    const u32 pitch = r[SND_V_PITCH];
    if (pitch < 1 || pitch > 8191)
        return false;
    const u32 start = r[SND_V_START], end = r[SND_V_END], loop = r[SND_V_LOOP];
    if (end < start)
        return false;
    if ((fmt & 0x10) && (loop < start || loop > end))
        return false;
    if (!(fmt & 1) && !even(start | end))
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// Registers.
// ---------------------------------------------------------------------------
namespace {

bool recognised(const u32 *r) {
    return snd_voice_is_fixed_pcm(r) || snd_voice_is_pitched(r) || snd_voice_is_adpcm(r) || snd_voice_is_free_pcm(r);
}

void key_on(SndBlock *b, u32 v) {
    const u64 bit = 1ull << v;
    b->keyed_mask |= bit;
    b->ended_mask &= ~bit;
    b->cur_addr[v] = b->regs[v * SND_VOICE_WORDS + SND_V_START];
    b->hold[v] = 0;
    b->phase[v] = 0;
    b->decoded_index[v] = SND_ADPCM_SAMPLES;
    b->has_prev[v] = 0;
    if (recognised(&b->regs[v * SND_VOICE_WORDS])) {
        b->active_mask |= bit;
    } else {
        b->unsupported_count++;
        b->active_mask &= ~bit;
    }
}

void key_off(SndBlock *b, u32 v) {
    const u64 bit = 1ull << v;
    b->keyed_mask &= ~bit;
    b->active_mask &= ~bit;
}

// Voices of one key register, lowest bit first.
void key_voices(SndBlock *b, u32 mask, u32 first_voice, bool on, u32 pc) {
    while (mask) {
        const u32 v = first_voice + (u32)__builtin_ctz(mask);
        mask &= mask - 1;
        if (on)
            key_on(b, v);
        else
            key_off(b, v);
        if (b->hook)
            b->hook(b->hook_user, v, &b->regs[v * SND_VOICE_WORDS], pc, on ? 1 : 0);
    }
}

// A write to either master register copies the halves of 0x1188 whose half
// of 0x1184 is all ones.
void update_masters(SndBlock *b) {
    const u32 mask = b->regs[SND_MASTER_MASK / 4], value = b->regs[SND_MASTER / 4];
    if ((mask & 0xFFFF) == 0xFFFF)
        b->master_left = (u16)(value & 0x7FFF);
    if ((mask >> 16) == 0xFFFF)
        b->master_right = (u16)((value >> 16) & 0x7FFF);
}

} // namespace

u32 snd_read(const SndBlock *b, u32 offset) {
    if ((offset & 3) || offset >= SND_REG_WORDS * 4)
        return 0;
    const u32 w = offset / 4;
    if (offset < 0x1000) {
        const u32 v = w / SND_VOICE_WORDS;
        switch (w % SND_VOICE_WORDS) {
        case SND_V_CUR: return b->cur_addr[v];
        case SND_V_STATE: return (b->regs[w] & ~0x70000u) | (u32)((b->active_mask >> v) & 1) << 16;
        default: return b->regs[w];
        }
    }
    switch (offset) {
    case SND_KEY_ON_LO:
    case SND_KEY_ON_HI:
    case SND_KEY_OFF_LO:
    case SND_KEY_OFF_HI: return 0;
    case SND_MASTER_READ: return b->master_left | (u32)b->master_right << 16;
    default: return b->regs[w];
    }
}

void snd_write(SndBlock *b, u32 offset, u32 value, u32 pc) {
    if ((offset & 3) || offset >= SND_REG_WORDS * 4)
        return;
    const u32 w = offset / 4;
    switch (offset) {
    case SND_STATUS: {
        const u32 old = b->regs[w];
        b->regs[w] = (value & ~SND_STATUS_BITS) | (old & ~value & SND_STATUS_BITS);
        return;
    }
    case SND_KEY_ON_LO:
    case SND_KEY_ON_HI:
    case SND_KEY_OFF_LO:
    case SND_KEY_OFF_HI: key_voices(b, value, (offset & 4) ? 32 : 0, offset < SND_KEY_OFF_LO, pc); return;
    case SND_MASTER_MASK:
    case SND_MASTER:
        b->regs[w] = value;
        update_masters(b);
        return;
    default: b->regs[w] = value; return;
    }
}

// ---------------------------------------------------------------------------
// Settings and the sound timer.
// ---------------------------------------------------------------------------
namespace {
SndEnv g_env;
u32 g_env_epoch = ~0u;

// A decimal number of microseconds per timer unit: only a finite value in
// (0, 1e9] is taken, anything else (empty, not a number, 0, negative,
// infinite, absurdly large) keeps the default.
double parse_us_per_unit(const char *v) {
    if (!v || !*v)
        return SND_TIMER_US_PER_UNIT;
    char *end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || !std::isfinite(d) || !(d > 0.0) || d > 1e9)
        return SND_TIMER_US_PER_UNIT;
    return d;
}
} // namespace

const SndEnv &snd_env() {
    if (g_env_epoch != env_cache_epoch()) {
        g_env_epoch = env_cache_epoch();
        g_env.log = env_is_set_once("VFLASH_SNDLOG");
        g_env.timer_us_per_unit = parse_us_per_unit(env_get_once("VFLASH_SNDTIMER_US"));
    }
    return g_env;
}

u64 snd_timer_period_us(u32 status, double us_per_unit) {
    const u32 units = status >> 16;
    if (!(status & SND_CTRL_TIMER_ON) || units == 0)
        return 0;
    // At most 65,535 x 1e9 us: far from the 64-bit limit.
    const u64 us = (u64)((double)units * us_per_unit + 0.5);
    return us ? us : 1;
}
