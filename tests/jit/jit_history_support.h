// Machines on the JIT driven frame by frame, for the tests that run one
// guest under several translation histories (new machines, run-ahead,
// translations dropped or made through other entry points first) and
// compare each frame's state bytes with the straight run's.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "tests/jit/jit_machine_support.h"

// A frame's end against the straight run's: empty when its state bytes
// agree, else a line naming the run, the frame and the cycle counts.
inline std::string history_difference(const std::string &run, size_t frame, const FrameRecord &straight,
                                      const FrameRecord &r) {
    if (r.state == straight.state)
        return "";
    char line[300];
    std::snprintf(line, sizeof line,
                  "%s: state bytes differ at frame %zu: cycles %llu / %llu, interrupts %u / %u, sum of return "
                  "addresses %08X / %08X%s\n",
                  run.c_str(), frame, (unsigned long long)straight.cycles, (unsigned long long)r.cycles,
                  straight.words[3], r.words[3], straight.words[4], r.words[4],
                  r.ram == straight.ram ? ", RAM equal" : ", RAM differs");
    return line;
}

// Presents `shown` frames with run-ahead of `ahead` on one machine, as a
// frontend does it (the frame, a state saved, the frames ahead, the state
// loaded back), and names the first run whose state bytes differ from the
// straight run's at the same frame; empty when every run agrees.
inline std::string run_ahead_difference(const std::vector<u8> &rom, const RunOutput &straight, u64 shown, u64 ahead,
                                        const std::function<void(Soc *)> &setup = nullptr) {
    LogCapture quiet;
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    std::vector<s16> samples;
    SocHost *h = jit_machine(rom, &samples, setup);
    if (!h)
        return "no machine\n";
    std::string out;
    std::vector<u8> state, saved;
    for (u64 k = 0; k < shown && out.empty(); k++) {
        out = history_difference("presented frame " + std::to_string(k), k, straight.frames[k],
                                 jit_frame(h, &samples, &state));
        saved = state;
        for (u64 i = 1; i <= ahead && out.empty(); i++)
            out = history_difference("presented frame " + std::to_string(k) + ", " + std::to_string(i) + " ahead",
                                     k + i, straight.frames[k + i], jit_frame(h, &samples, &state));
        EXPECT_TRUE(soc_state_load(h->soc, saved.data(), saved.size()));
    }
    soc_host_destroy(h);
    return out;
}
