// Sound benchmark: the mixer's cost per emulated second with all 64 voices
// playing (PCM and ADPCM of every class), as a share of real time. The
// machine mixes a frame or two after every 256-cycle slice, so the figure
// that matters is the one for single-frame calls; full 256-frame batches are
// shown beside it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sound/snd.h"

namespace {

constexpr u32 kBase = 0x10000000;
constexpr u32 kRamSize = 1u << 20;
std::vector<u8> g_ram(kRamSize);

int read_ram(void *, u32 addr, u16 *out) {
    const u32 off = addr - kBase;
    if (off > kRamSize - 2)
        return 0;
    *out = (u16)(g_ram[off] | g_ram[off + 1] << 8);
    return 1;
}

void set_voice(SndBlock *b, u32 v, const u32 (&w)[10]) {
    for (u32 i = 0; i < 10; i++)
        snd_write(b, v * 0x40 + 4 * i, w[i], 0);
}

// 64 voices: 16 pitched PCM, 8 pitched ADPCM, 16 fixed-rate PCM, 8 fixed-rate
// ADPCM, 16 free-pitch PCM (8- and 16-bit), over 64 KB regions, all playing
// for the whole run.
void setup(SndBlock *b) {
    snd_init(b);
    snd_set_sample_reader(b, nullptr, read_ram);
    const u32 fixed_pcm[] = {16, 20, 24}, fixed_adpcm[] = {18, 22, 502, 506};
    for (u32 v = 0; v < 64; v++) {
        const u32 start = kBase + (v % 16) * 0x10000;
        const u32 blocks = 0xFFFF / SND_ADPCM_BLOCK;
        if (v < 16)
            set_voice(b, v,
                      {start, start + 0xFFFE, start + 0x100, 16, 1000 + 190 * v, 0xFFFFFFFF, 0xF6FF0000, 0xFFFFFFFF,
                       0xFFFF6080, 0xFFFFFF00});
        else if (v < 24) // pitched ADPCM does not loop: slow enough to last
            set_voice(b, v,
                      {start, start + blocks * SND_ADPCM_BLOCK - 2, start, 2, 600 + 50 * (v - 16), 0xFFFFFFFF,
                       0xF6FF0000, 0xFFFFFFFF, 0xFFFF8080, 0xFFFFFF00});
        else if (v < 40)
            set_voice(
                b, v,
                {start, start + 0xFFFE, start, fixed_pcm[v % 3], 4096, 0xFFFFFFFF, 0xFFFF0000, 0xFFFFFFFF, 0xFFFF, 0});
        else if (v < 48)
            set_voice(b, v,
                      {start, start + blocks * SND_ADPCM_BLOCK - 1, start + SND_ADPCM_BLOCK, fixed_adpcm[v % 4], 4096,
                       0xFFFFFFFF, 0xFFFF0000, 0xFFFFFFFF, 0xFF00, 0});
        else
            set_voice(
                b, v,
                {start, start + 0xFFFE, start + 2, v % 2 ? 0x1F5u : 0x1F4u, 2000 + 300 * (v - 48), 0, 0, 0, 0x4060, 0});
    }
    snd_write(b, SND_KEY_ON_LO, 0xFFFFFFFF, 0);
    snd_write(b, SND_KEY_ON_HI, 0xFFFFFFFF, 0);
}

// Seconds of host time to mix `seconds` emulated seconds in calls of `chunk`
// frames.
double mix_time(SndBlock *b, u32 seconds, u32 chunk) {
    static s16 out[2 * 256];
    const u64 frames = 44100ull * seconds;
    const auto t0 = std::chrono::steady_clock::now();
    for (u64 f = 0; f < frames; f += chunk)
        snd_mix(b, out, chunk);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (b->active_mask != ~0ull)
        std::fprintf(stderr, "bench_snd: a voice stopped (active %016llx)\n", (unsigned long long)b->active_mask);
    return t;
}

} // namespace

int main() {
    u32 seed = 1;
    for (u8 &x : g_ram)
        x = (u8)((seed = seed * 1103515245 + 12345) >> 16);
    for (u32 r = 0; r < 16; r++) // ADPCM headers: step indices below 64
        for (u32 k = 0; k + SND_ADPCM_BLOCK <= 0x10000; k += SND_ADPCM_BLOCK)
            g_ram[r * 0x10000 + k + 1] &= 0x3F;

    static SndBlock b;
    const u32 seconds = 10;
    setup(&b);
    mix_time(&b, 1, 1); // warm up
    for (u32 chunk : {1u, 256u}) {
        double best = 1e9; // the best of three runs: the host may be busy
        for (int run = 0; run < 3; run++) {
            setup(&b);
            const double t = mix_time(&b, seconds, chunk);
            best = t < best ? t : best;
        }
        std::printf("bench_snd: 64 voices, %3u-frame calls: %.2f ms per emulated second, %.2f%% of real time\n", chunk,
                    best / seconds * 1e3, best / seconds * 100);
    }
    return 0;
}
