// Sound block: decoding and mixing of the active voices.
//
// Every output frame is mixed from scratch: each active voice adds one sample
// and then moves through its data at its own rate. Registers cannot change
// while a batch is mixed (the CPU is stopped), so each voice is classified
// once per batch and then run over all the batch's frames on its own, which
// keeps the inner loop free of the per-frame class and format decisions.
#include <cstring>

#include "sound/ima.h"
#include "sound/snd.h"

namespace {

constexpr u32 kBatch = 256; // frames mixed into one accumulator

enum Source : u8 { SRC_PCM16, SRC_PCM8, SRC_ADPCM };
enum Rate : u8 { RATE_PITCHED, RATE_FIXED, RATE_FREE };

// How one voice plays, from its registers.
struct Plan {
    Source src;
    Rate rate;
    u8 hold_mask;    // fixed rate: frames per step minus one (0, 1 or 3)
    bool loops;      // continues at the loop address after the end
    bool scaled;     // level / 255; else on/off at full scale
    u32 inc;         // phase increment per frame (pitched and free-pitch)
    s32 left, right; // levels 0-255, or 0/1 for on/off
};

bool make_plan(Plan *p, Source src, Rate rate, u32 hold_mask, bool loops, u32 inc, u32 volume, bool scaled) {
    p->src = src;
    p->rate = rate;
    p->hold_mask = (u8)hold_mask;
    p->loops = loops;
    p->inc = inc;
    p->scaled = scaled;
    p->left = (s32)(volume & 0xFF);
    p->right = (s32)((volume >> 8) & 0xFF);
    if (!scaled) {
        p->left = p->left != 0;
        p->right = p->right != 0;
    }
    return true;
}

// The four classes, each after its recogniser.
bool as_pitched(const u32 *r, Plan *p) {
    const u32 fmt = r[SND_V_FORMAT];
    return snd_voice_is_pitched(r) && make_plan(p, fmt == 2 ? SRC_ADPCM : SRC_PCM16, RATE_PITCHED, 0, fmt == 16,
                                                r[SND_V_PITCH], r[SND_V_VOLUME], true);
}

bool as_fixed_adpcm(const u32 *r, Plan *p) {
    const u32 fmt = r[SND_V_FORMAT];
    const u32 hold_mask = fmt == 18 ? 0 : (fmt == 490 || fmt == 506) ? 3 : 1;
    return snd_voice_is_adpcm(r) &&
           make_plan(p, SRC_ADPCM, RATE_FIXED, hold_mask, fmt != 486 && fmt != 490, 0, r[SND_V_VOLUME], false);
}

bool as_fixed_pcm(const u32 *r, Plan *p) {
    const u32 fmt = r[SND_V_FORMAT];
    const u32 hold_mask = fmt == 16 ? 0 : fmt == 24 ? 3 : 1;
    return snd_voice_is_fixed_pcm(r) &&
           make_plan(p, SRC_PCM16, RATE_FIXED, hold_mask, fmt != 484, 0, r[SND_V_VOLUME], false);
}

bool as_free_pcm(const u32 *r, Plan *p) {
    const u32 fmt = r[SND_V_FORMAT];
    const u32 base = (fmt & 4) ? 22050 : 11025; // Hz at pitch 4096
    return snd_voice_is_free_pcm(r) && make_plan(p, (fmt & 1) ? SRC_PCM8 : SRC_PCM16, RATE_FREE, 0, (fmt & 0x10) != 0,
                                                 base * r[SND_V_PITCH] / 44100, r[SND_V_VOLUME], true);
}

// Classifies a voice afresh: pitched, fixed-rate ADPCM, fixed-rate PCM,
// free-pitch PCM, the first that accepts. False when none does. Each format
// goes only to the recognisers that can accept it, in that order, so the
// mixer (which does this for every voice of every batch) skips the others.
bool plan_voice(const u32 *r, Plan *p) {
    switch (r[SND_V_FORMAT]) {
    case 0:
    case 2: return as_pitched(r, p);
    case 16: return as_pitched(r, p) || as_fixed_pcm(r, p);
    case 18:
    case 22:
    case 486:
    case 490:
    case 502:
    case 506: return as_fixed_adpcm(r, p);
    case 20:
    case 24: return as_fixed_pcm(r, p);
    case 484: return as_fixed_pcm(r, p) || as_free_pcm(r, p);
    case 485:
    case 488:
    case 489:
    case 500:
    case 501:
    case 504:
    case 505: return as_free_pcm(r, p);
    default: return false;
    }
}

// What one batch shares between its voices.
struct Batch {
    SndSampleReader read;
    void *user;
    bool watch_on;
    u32 watch;
    u32 status;    // status bits raised during the batch
    u32 first_end; // first frame in which a one-shot voice ran out
};

inline void watch_move(Batch *c, u32 from, u32 to) {
    if (c->watch_on && from < c->watch && to >= c->watch)
        c->status |= SND_STATUS_WATCH;
}

inline void watch_loop(Batch *c, u32 loop) {
    if (c->watch_on && loop == c->watch)
        c->status |= SND_STATUS_WATCH;
}

inline s16 clamp16(s64 x) { return (s16)(x < -32768 ? -32768 : x > 32767 ? 32767 : x); }

// Decodes the 34-byte IMA ADPCM block at a into the voice's buffer. False
// (the voice goes silent) when a read fails or the header's step index is
// out of range.
bool decode_block(SndBlock *b, u32 v, u32 a, const Batch &c) {
    u16 w;
    if (!c.read(c.user, a, &w))
        return false;
    const u32 h = (u32)(w & 0xFF) << 8 | w >> 8; // big-endian header
    s32 i = (s32)(h & 0x7F);
    if (i > (s32)SND_MAX_STEP_INDEX)
        return false;
    s32 p = (s16)(h & 0xFF80);
    // A block that continues the previous one keeps its full-precision last
    // sample instead of the header's 9-bit copy.
    if (b->has_prev[v] && i == b->prev_step[v]) {
        const s64 d = (s64)p - b->prev_predictor[v];
        if (d >= -127 && d <= 127)
            p = b->prev_predictor[v];
    }
    s16 *out = b->decoded[v];
    for (u32 k = 0; k < SND_ADPCM_SAMPLES / 4; k++) {
        if (!c.read(c.user, a + 2 + 2 * k, &w))
            return false;
        u32 codes = w; // low nibble of the first byte first
        for (u32 j = 0; j < 4; j++, codes >>= 4)
            *out++ = ima_nibble(&p, &i, codes & 15);
    }
    b->prev_predictor[v] = p;
    b->prev_step[v] = (u8)i;
    b->has_prev[v] = 1;
    return true;
}

// Plays voice v over n frames into acc. The voice's registers are r, its
// class p. Clears the voice's active bit when it stops.
template <Source SRC, Rate RATE>
void run_voice(SndBlock *b, u32 v, const u32 *r, const Plan &p, s32 *acc, u32 n, Batch *c) {
    u32 cur = b->cur_addr[v];
    u32 phase = b->phase[v];
    u32 hold = b->hold[v];
    u32 idx = b->decoded_index[v];
    const u32 end = r[SND_V_END], loop = r[SND_V_LOOP];
    const s32 left = p.left, right = p.right;
    const bool scaled = p.scaled;
    bool active = true;
    s32 s = 0;
    bool have = false; // s holds the PCM sample at cur

    for (u32 f = 0; f < n && active; f++) {
        if constexpr (SRC == SRC_ADPCM) {
            if (idx >= SND_ADPCM_SAMPLES) {
                if (!decode_block(b, v, cur, *c)) {
                    active = false;
                    break;
                }
                cur += 2; // past the header
                idx = 0;
            }
            s = b->decoded[v][idx];
        } else if (!have) {
            u16 w;
            if (!c->read(c->user, cur, &w)) {
                active = false;
                break;
            }
            // 8-bit samples are unsigned: (byte - 128) x 256.
            s = SRC == SRC_PCM8 ? (s32)(s16)(u16)(((w & 0xFF) << 8) ^ 0x8000) : (s32)(s16)w;
            have = true;
        }

        if (scaled) {
            acc[2 * f] += s * left / 255;
            acc[2 * f + 1] += s * right / 255;
        } else {
            acc[2 * f] += s * left;
            acc[2 * f + 1] += s * right;
        }

        u32 steps;
        if constexpr (RATE == RATE_FIXED) {
            hold = (hold + 1) & p.hold_mask;
            steps = hold == 0;
        } else {
            const u32 sum = phase + p.inc;
            phase = sum & 0xFFF;
            steps = sum >> 12;
        }

        for (; steps && active; steps--) {
            const u32 old = cur;
            if constexpr (SRC == SRC_ADPCM) {
                idx++;
                if ((idx & 1) == 0) {
                    cur++;
                    watch_move(c, old, cur);
                }
                if (idx == SND_ADPCM_SAMPLES && cur > end) {
                    if (p.loops) {
                        cur = loop; // the next frame decodes the block there
                        watch_loop(c, loop);
                    } else {
                        active = false;
                    }
                }
            } else {
                // PCM: the sample at end itself is played. Fixed-rate and
                // pitched voices step while below their end, free-pitch ones
                // while the next sample is at or below it.
                const u32 next = cur + (SRC == SRC_PCM8 ? 1 : 2);
                if (RATE == RATE_FREE ? next <= end : cur < end) {
                    cur = next;
                } else if (p.loops) {
                    cur = loop;
                    watch_loop(c, loop);
                } else if (RATE == RATE_FREE) {
                    // A one-shot sound ran out: it rests at its end, and the
                    // block counts the frames mixed until it is keyed again.
                    cur = end;
                    b->ended_mask |= 1ull << v;
                    b->oneshot_ends++;
                    if (f < c->first_end)
                        c->first_end = f;
                    active = false;
                } else {
                    active = false;
                }
                watch_move(c, old, cur);
            }
            have = have && cur == old;
        }
    }

    b->cur_addr[v] = cur;
    b->phase[v] = (u16)phase;
    b->hold[v] = (u8)hold;
    b->decoded_index[v] = (u8)idx;
    if (!active)
        b->active_mask &= ~(1ull << v);
}

void mix_voice(SndBlock *b, u32 v, s32 *acc, u32 n, Batch *c) {
    const u32 *r = &b->regs[v * SND_VOICE_WORDS];
    Plan p;
    if (!plan_voice(r, &p)) {
        // Rewritten into a pattern no recogniser knows: silent from now on.
        b->active_mask &= ~(1ull << v);
        b->unsupported_count++;
        return;
    }
    if (!c->read) {
        b->active_mask &= ~(1ull << v);
        return;
    }
    // A switch rather than a table of functions: each case inlines here.
    switch (p.rate * 3 + p.src) {
    case RATE_PITCHED * 3 + SRC_PCM16: return run_voice<SRC_PCM16, RATE_PITCHED>(b, v, r, p, acc, n, c);
    case RATE_PITCHED * 3 + SRC_ADPCM: return run_voice<SRC_ADPCM, RATE_PITCHED>(b, v, r, p, acc, n, c);
    case RATE_FIXED * 3 + SRC_PCM16: return run_voice<SRC_PCM16, RATE_FIXED>(b, v, r, p, acc, n, c);
    case RATE_FIXED * 3 + SRC_ADPCM: return run_voice<SRC_ADPCM, RATE_FIXED>(b, v, r, p, acc, n, c);
    case RATE_FREE * 3 + SRC_PCM16: return run_voice<SRC_PCM16, RATE_FREE>(b, v, r, p, acc, n, c);
    default: return run_voice<SRC_PCM8, RATE_FREE>(b, v, r, p, acc, n, c);
    }
}

void mix_batch(SndBlock *b, s16 *out, u32 n) {
    s32 acc[2 * kBatch];
    std::memset(acc, 0, sizeof(s32) * 2 * n);
    const u32 ctrl = b->regs[SND_STATUS / 4];
    Batch c{b->reader, b->reader_user, (ctrl & SND_CTRL_WATCH_ON) != 0, b->regs[SND_WATCH / 4], 0, n};
    const bool dry_from_start = b->ended_mask != 0;

    for (u64 m = b->active_mask; m; m &= m - 1)
        mix_voice(b, (u32)__builtin_ctzll(m), acc, n, &c);

    b->regs[SND_STATUS / 4] |= c.status;
    b->dry_frames += dry_from_start ? n : n - c.first_end;

    const s64 ml = b->master_left, mr = b->master_right;
    for (u32 f = 0; f < n; f++) {
        out[2 * f] = clamp16(acc[2 * f] * ml / 32767);
        out[2 * f + 1] = clamp16(acc[2 * f + 1] * mr / 32767);
    }
}

} // namespace

void snd_mix(SndBlock *b, s16 *out, u32 frames) {
    while (frames) {
        const u32 n = frames < kBatch ? frames : kBatch;
        mix_batch(b, out, n);
        out += 2 * n;
        frames -= n;
    }
}
