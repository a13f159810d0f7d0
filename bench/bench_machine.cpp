// Whole-machine benchmark: runs a CPU-bound guest program on the emulated
// console for a fixed number of frames, on the interpreter and on the JIT in
// one run, and prints the emulated frame rate and its ratio to real time (60
// frames per second) for each. (Unicorn cannot run the machine; the CPU
// benchmark compares the three engines on the CPU alone.) Then the start-up
// of each engine: creating the machine and running its first frame, the
// first time in the process and the best of several more.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "hw/host.h"
#include "hw/soc.h"

static void quiet(void *, int, const char *) {}

int main(int argc, char **argv) {
    unsigned long long frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600;
    const char *path = KESTRUM_GUEST_DIR "/bench_machine.bin";
    log_set_sink(quiet, nullptr);
    // A boot ROM image is a whole number of 4 KB pages (the console's is
    // 2 MB), so every page of it is served from host memory directly.
    std::vector<u8> rom;
    if (FILE *f = std::fopen(path, "rb")) {
        u8 buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            rom.insert(rom.end(), buf, buf + n);
        std::fclose(f);
    }
    if (rom.empty()) {
        std::fprintf(stderr, "bench_machine: cannot read %s\n", path);
        return 1;
    }
    rom.resize((rom.size() + 4095) & ~(size_t)4095, 0);
    // Start-up, before anything else has warmed the process up.
    double first_ms[2] = {0, 0}, best_ms[2] = {1e9, 1e9};
    for (int round = 0; round < 6; round++) {
        for (int jit = 0; jit < 2; jit++) {
            auto t0 = std::chrono::steady_clock::now();
            SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit != 0);
            if (!h) {
                std::fprintf(stderr, "bench_machine: cannot create the machine\n");
                return 1;
            }
            soc_host_run_frames(h, 1);
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            soc_host_destroy(h);
            if (round == 0)
                first_ms[jit] = ms;
            else if (ms < best_ms[jit])
                best_ms[jit] = ms;
        }
    }
    double ratio[2] = {0, 0};
    for (int jit = 0; jit < 2; jit++) {
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit != 0);
        if (!h) {
            std::fprintf(stderr, "bench_machine: cannot create the machine\n");
            return 1;
        }
        soc_host_run_frames(h, 2); // warm-up
        auto t0 = std::chrono::steady_clock::now();
        u64 c0 = h->cpu.cycles;
        soc_host_run_frames(h, frames);
        auto t1 = std::chrono::steady_clock::now();
        double secs = std::chrono::duration<double>(t1 - t0).count();
        double fps = secs > 0 ? (double)frames / secs : 0;
        double mcps = secs > 0 ? (double)(h->cpu.cycles - c0) / secs / 1e6 : 0;
        u32 rounds = 0;
        std::memcpy(&rounds, h->soc->ram, 4);
        ratio[jit] = fps / 60.0;
        std::printf("bench_machine %-12s %llu frames in %.3f s: %.1f frames/s, %.2fx real time "
                    "(goal >= %s), %.1f M emulated cycles/s, %u guest rounds\n",
                    jit ? "JIT:" : "interpreter:", frames, secs, fps, fps / 60.0,
                    jit ? "40x with the JIT" : "5x with the interpreter", mcps, rounds);
        soc_host_destroy(h);
    }
    std::printf("ratio JIT/interpreter: %.2f\n", ratio[0] > 0 ? ratio[1] / ratio[0] : 0.0);
    std::printf("start-up (machine created, first frame run): interpreter %.1f ms first, %.1f ms best; "
                "JIT %.1f ms first, %.1f ms best; the JIT's extra %.1f ms first, %.1f ms best (goal <= 50 ms)\n",
                first_ms[0], best_ms[0], first_ms[1], best_ms[1], first_ms[1] - first_ms[0], best_ms[1] - best_ms[0]);
    return 0;
}
