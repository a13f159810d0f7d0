// Runs of a guest program on the JIT with save states loaded between frames,
// and what tells two such runs apart: the machine's state bytes, the picture,
// the samples and RAM after every frame.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../hw/hw_support.h"
#include "ge/ge.h"
#include "hw/savestate.h"
#include "jit/jit.h"

// A frame's end: hashes of what the guest and the front end see, the cycle
// count and the words the guests that rewrite code keep at the start of RAM
// (+0 rounds, +4 checksum, +8 case, +12 interrupts, +16 sum of return
// addresses, +20 frames, +24 sum of a timer's counter).
struct FrameRecord {
    size_t state = 0, picture = 0, samples = 0, ram = 0;
    u64 cycles = 0;
    u32 words[7] = {};
};

// A run: RAM, the picture and every sample at its end, and each frame's
// record.
struct RunOutput {
    std::vector<u8> ram;
    std::vector<u32> picture;
    std::vector<s16> samples;
    u64 cycles = 0;
    std::vector<FrameRecord> frames;
    std::vector<u8> state; // the machine's state at the end
};

// A save and load before a frame: back into the machine that saved the
// state, or into a new machine that runs on in its place. With `back`, the
// state loaded is the one saved `back` frames earlier (a rewind, or a
// frontend's run-ahead): the run goes on from there, into a machine whose
// code has run ahead of the state; its records of the frames it goes back
// over are replaced by those of the frames run again. With `state`, that
// state (another run's) is loaded instead, and the run goes on from it.
struct StateLoad {
    u64 before;
    bool new_machine = false;
    u64 back = 0;
    const std::vector<u8> *state = nullptr;
};

inline size_t hash_bytes(const void *p, size_t n) {
    return std::hash<std::string_view>()(std::string_view(static_cast<const char *>(p), n));
}

// A machine on the JIT booting `rom`, the samples it makes appended to
// `samples`; `setup` runs on it before its first frame. Null (with a
// failure) when none could be made. The caller holds a LogCapture and
// VFLASH_RTC, as run_with_loads does.
inline SocHost *jit_machine(const std::vector<u8> &rom, std::vector<s16> *samples,
                            const std::function<void(Soc *)> &setup = nullptr) {
    // The graphics engine's buffers and settings outlive a machine: every
    // machine starts from the same ones.
    ge_reset_process_state();
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), true);
    EXPECT_NE(h, nullptr);
    if (!h)
        return nullptr;
    EXPECT_TRUE(jit_active());
    soc_set_sample_sink(h->soc, samples, [](void *user, const s16 *s, u32 count) {
        auto *v = static_cast<std::vector<s16> *>(user);
        v->insert(v->end(), s, s + count);
    });
    if (setup)
        setup(h->soc);
    return h;
}

// One frame; `state` then holds the state bytes after it.
inline FrameRecord jit_frame(SocHost *h, std::vector<s16> *samples, std::vector<u8> *state) {
    const size_t sample_start = samples->size();
    soc_host_run_frames(h, 1);
    FrameRecord r;
    state->resize(soc_state_size(h->soc));
    EXPECT_TRUE(soc_state_save(h->soc, state->data(), state->size()));
    r.state = hash_bytes(state->data(), state->size());
    r.picture = hash_bytes(h->framebuffer, SOC_FB_WIDTH * SOC_FB_HEIGHT * 4);
    r.samples = hash_bytes(samples->data() + sample_start, (samples->size() - sample_start) * 2);
    r.ram = hash_bytes(h->soc->ram, SOC_RAM_SIZE);
    r.cycles = h->cpu.cycles;
    std::memcpy(r.words, h->soc->ram, sizeof r.words);
    return r;
}

// Runs the program on the JIT for the given frames with the loads given;
// `setup` runs on the first machine before its first frame.
inline RunOutput run_with_loads(const std::vector<u8> &rom, u64 frames, const std::vector<StateLoad> &loads,
                                const std::function<void(Soc *)> &setup = nullptr) {
    LogCapture quiet;
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    RunOutput out;
    SocHost *h = jit_machine(rom, &out.samples, setup);
    if (!h)
        return out;
    std::vector<u8> state(soc_state_size(h->soc));
    std::vector<std::vector<u8>> earlier(loads.size()); // the states rewinds go back to
    std::vector<size_t> frame_samples;                  // samples before each frame
    std::vector<bool> done(loads.size());
    for (u64 f = 0; f < frames; f++) {
        frame_samples.resize(f);
        frame_samples.push_back(out.samples.size());
        for (size_t i = 0; i < loads.size(); i++) {
            const StateLoad &load = loads[i];
            if (load.back && load.before >= load.back && load.before - load.back == f) {
                earlier[i].resize(state.size());
                EXPECT_TRUE(soc_state_save(h->soc, earlier[i].data(), state.size()));
            }
        }
        for (size_t i = 0; i < loads.size(); i++) {
            const StateLoad &load = loads[i];
            if (load.before != f || done[i])
                continue;
            done[i] = true;
            if (load.state) {
                EXPECT_EQ(load.state->size(), state.size());
                if (load.state->size() != state.size())
                    return out;
                state = *load.state;
            } else if (load.back) {
                EXPECT_FALSE(earlier[i].empty());
                if (earlier[i].empty())
                    return out;
                state = earlier[i];
                f -= load.back;
                out.frames.resize(f);
                out.samples.resize(frame_samples[f]);
                frame_samples.resize(f + 1);
            } else {
                EXPECT_TRUE(soc_state_save(h->soc, state.data(), state.size()));
            }
            if (load.new_machine) {
                soc_host_destroy(h);
                h = jit_machine(rom, &out.samples);
                if (!h)
                    return out;
            }
            EXPECT_TRUE(soc_state_load(h->soc, state.data(), state.size()));
        }
        out.frames.push_back(jit_frame(h, &out.samples, &state));
    }
    out.ram.assign(h->soc->ram, h->soc->ram + SOC_RAM_SIZE);
    out.picture.assign(h->framebuffer, h->framebuffer + SOC_FB_WIDTH * SOC_FB_HEIGHT);
    out.cycles = h->cpu.cycles;
    out.state = std::move(state);
    soc_host_destroy(h);
    return out;
}

// Where a run first parts from the reference run: for the state bytes, the
// picture, the samples and RAM, the first frame whose end differs, with the
// cycle count and the guest's words there; empty when every frame agrees.
inline std::string first_differences(const RunOutput &reference, const RunOutput &run) {
    if (run.frames.size() != reference.frames.size())
        return "the runs have " + std::to_string(reference.frames.size()) + " and " +
               std::to_string(run.frames.size()) + " frames\n";
    struct Part {
        const char *name;
        size_t FrameRecord::*hash;
    };
    static constexpr Part kParts[] = {{"state bytes", &FrameRecord::state},
                                      {"picture", &FrameRecord::picture},
                                      {"samples", &FrameRecord::samples},
                                      {"RAM", &FrameRecord::ram}};
    std::string out;
    char line[300];
    for (const Part &p : kParts) {
        for (size_t f = 0; f < run.frames.size(); f++) {
            const FrameRecord &a = reference.frames[f], &b = run.frames[f];
            if (a.*p.hash == b.*p.hash)
                continue;
            std::snprintf(line, sizeof line,
                          "  %s first differ at frame %zu: cycles %llu / %llu, rounds %u / %u, interrupts %u / %u, "
                          "sum of return addresses %08X / %08X\n",
                          p.name, f, (unsigned long long)a.cycles, (unsigned long long)b.cycles, a.words[0], b.words[0],
                          a.words[3], b.words[3], a.words[4], b.words[4]);
            out += line;
            break;
        }
    }
    return out;
}
