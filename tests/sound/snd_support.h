// Helpers shared by the sound block's tests: a block over a small fake guest
// memory, voice register sets for each recogniser, and mixing into vectors.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sound/snd.h"

namespace snd_test {

constexpr u32 kBase = 0x10000000; // guest address of the fake memory's first byte

// A voice's 16 register words.
struct Voice {
    u32 w[SND_VOICE_WORDS] = {};
    Voice &set(u32 word, u32 value) {
        w[word] = value;
        return *this;
    }
};

// Fixed-rate 16-bit PCM (formats 16, 20, 24, 484).
inline Voice fixed_pcm(u32 fmt, u32 start, u32 end, u32 loop, u32 volume = 0xFFFF) {
    Voice v;
    v.w[SND_V_START] = start, v.w[SND_V_END] = end, v.w[SND_V_LOOP] = loop;
    v.w[SND_V_FORMAT] = fmt, v.w[SND_V_PITCH] = 4096;
    v.w[SND_V_PAT1] = 0xFFFFFFFF, v.w[SND_V_PAT2] = 0xFFFF0000, v.w[SND_V_PAT3] = 0xFFFFFFFF;
    v.w[SND_V_VOLUME] = volume, v.w[SND_V_PAT4] = 0;
    return v;
}

// Pitched PCM (formats 0, 16) and pitched ADPCM (format 2); levels in the
// volume's low half.
inline Voice pitched(u32 fmt, u32 pitch, u32 start, u32 end, u32 loop, u32 levels = 0xFFFF) {
    Voice v;
    v.w[SND_V_START] = start, v.w[SND_V_END] = end, v.w[SND_V_LOOP] = loop;
    v.w[SND_V_FORMAT] = fmt, v.w[SND_V_PITCH] = pitch;
    v.w[SND_V_PAT1] = 0xFFFFFFFF, v.w[SND_V_PAT2] = 0xF6FF0000, v.w[SND_V_PAT3] = 0xFFFFFFFF;
    v.w[SND_V_VOLUME] = 0xFFFF0000 | levels, v.w[SND_V_PAT4] = 0xFFFFFF00;
    return v;
}

// Fixed-rate ADPCM (formats 18, 22, 486, 490, 502, 506).
// (The same pattern words as fixed-rate PCM.)
inline Voice fixed_adpcm(u32 fmt, u32 start, u32 end, u32 loop, u32 volume = 0xFFFF) {
    return fixed_pcm(fmt, start, end, loop, volume);
}

// Free-pitch PCM (the 0x1E0 family).
inline Voice free_pcm(u32 fmt, u32 pitch, u32 start, u32 end, u32 loop, u32 levels = 0xFFFF) {
    Voice v;
    v.w[SND_V_START] = start, v.w[SND_V_END] = end, v.w[SND_V_LOOP] = loop;
    v.w[SND_V_FORMAT] = fmt, v.w[SND_V_PITCH] = pitch, v.w[SND_V_VOLUME] = levels;
    return v;
}

// Guest memory from kBase on, read the way the machine's reader does (any
// alignment, nothing past the end).
struct FakeRam {
    std::vector<u8> bytes;
    explicit FakeRam(size_t size = 0x10000) : bytes(size, 0) {}
    static int read(void *user, u32 addr, u16 *out) {
        const FakeRam *r = (const FakeRam *)user;
        const u32 off = addr - kBase;
        if (addr < kBase || (u64)off + 2 > r->bytes.size())
            return 0;
        *out = (u16)(r->bytes[off] | r->bytes[off + 1] << 8);
        return 1;
    }
    void put16(u32 addr, s32 value) {
        bytes[addr - kBase] = (u8)value;
        bytes[addr - kBase + 1] = (u8)(value >> 8);
    }
    void put(u32 addr, const std::vector<u8> &data) { std::memcpy(&bytes[addr - kBase], data.data(), data.size()); }
};

// A block with its reader over a FakeRam.
struct Block {
    SndBlock b;
    FakeRam ram;
    explicit Block(size_t ram_size = 0x10000) : ram(ram_size) {
        snd_init(&b);
        snd_set_sample_reader(&b, &ram, &FakeRam::read);
    }
    void program(u32 voice, const Voice &v) {
        for (u32 i = 0; i < SND_VOICE_WORDS; i++)
            snd_write(&b, voice * 0x40 + 4 * i, v.w[i], 0);
    }
    void key_on(u32 voice) { snd_write(&b, voice < 32 ? SND_KEY_ON_LO : SND_KEY_ON_HI, 1u << (voice & 31), 0); }
    void key_off(u32 voice) { snd_write(&b, voice < 32 ? SND_KEY_OFF_LO : SND_KEY_OFF_HI, 1u << (voice & 31), 0); }
    void play(u32 voice, const Voice &v) {
        program(voice, v);
        key_on(voice);
    }
    bool active(u32 voice) const { return (b.active_mask >> voice) & 1; }
    // Interleaved output of `frames` frames, mixed in calls of `chunk` frames.
    std::vector<s16> mix(u32 frames, u32 chunk = 256) {
        std::vector<s16> out(2 * (size_t)frames);
        for (u32 f = 0; f < frames; f += chunk)
            snd_mix(&b, out.data() + 2 * f, frames - f < chunk ? frames - f : chunk);
        return out;
    }
    std::vector<s16> mix_left(u32 frames, u32 chunk = 256) { return channel(mix(frames, chunk), 0); }
    static std::vector<s16> channel(const std::vector<s16> &stereo, u32 which) {
        std::vector<s16> out;
        for (size_t i = which; i < stereo.size(); i += 2)
            out.push_back(stereo[i]);
        return out;
    }
};

inline bool write_bytes(const std::string &path, const void *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline std::vector<u8> read_bytes(const std::string &path) {
    std::vector<u8> out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        u8 buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

// Runs a shell command and returns its standard output; sets ok to whether it
// exited with status 0.
inline std::string run_command(const std::string &cmd, bool *ok) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *ok = pclose(p) == 0;
    return out;
}

} // namespace snd_test
