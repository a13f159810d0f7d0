// Whole-machine benchmark: runs a CPU-bound guest program on the emulated
// console for a fixed number of frames, on the interpreter and on the JIT in
// one run, and prints the emulated frame rate and its ratio to real time (60
// frames per second) for each. (Unicorn cannot run the machine; the CPU
// benchmark compares the three engines on the CPU alone.) Then the same for
// guests that invalidate the I-cache often or rewrite their own code, and the
// start-up of each engine: creating the machine and running its first frame,
// the first time in the process and the best of several more.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "hw/host.h"
#include "hw/soc.h"

static void quiet(void *, int, const char *) {}

namespace {

// The guest's image, padded to whole 4 KB pages unless `as_built`: the
// console's boot ROM is 2 MB, so every page of it is served from host memory
// directly; a test or homebrew ROM of a few hundred bytes keeps its only page
// on the bus's slow path.
std::vector<u8> read_rom(const char *name, bool as_built = false) {
    const std::string path = std::string(KESTRUM_GUEST_DIR) + "/" + name + ".bin";
    std::vector<u8> rom;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        u8 buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            rom.insert(rom.end(), buf, buf + n);
        std::fclose(f);
    }
    if (rom.empty())
        std::fprintf(stderr, "bench_machine: cannot read %s\n", path.c_str());
    if (!as_built)
        rom.resize((rom.size() + 4095) & ~(size_t)4095, 0);
    return rom;
}

struct Figures {
    double fps = 0, mcps = 0;
    u32 rounds = 0; // the guest's count at RAM +0
    double secs = 0;
};

// Runs the guest for the frames after two of warm-up; `mode`, when not
// negative, is put at RAM +8 before the first frame.
bool run(const std::vector<u8> &rom, bool jit, u64 frames, int mode, Figures *out) {
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
    if (!h) {
        std::fprintf(stderr, "bench_machine: cannot create the machine\n");
        return false;
    }
    if (mode >= 0)
        std::memcpy(h->soc->ram + 8, &mode, 4);
    soc_host_run_frames(h, 2); // warm-up
    u32 r0 = 0;
    std::memcpy(&r0, h->soc->ram, 4);
    auto t0 = std::chrono::steady_clock::now();
    u64 c0 = h->cpu.cycles;
    soc_host_run_frames(h, frames);
    auto t1 = std::chrono::steady_clock::now();
    out->secs = std::chrono::duration<double>(t1 - t0).count();
    out->fps = out->secs > 0 ? (double)frames / out->secs : 0;
    out->mcps = out->secs > 0 ? (double)(h->cpu.cycles - c0) / out->secs / 1e6 : 0;
    std::memcpy(&out->rounds, h->soc->ram, 4);
    out->rounds -= r0;
    soc_host_destroy(h);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Arguments: the frames (600), and optionally one guest's name: only
    // the guests of that program then run (to profile one).
    unsigned long long frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600;
    const char *only = argc > 2 ? argv[2] : nullptr;
    log_set_sink(quiet, nullptr);
    std::vector<u8> rom = read_rom("bench_machine");
    if (rom.empty())
        return 1;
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
    for (int jit = 0; jit < 2 && !only; jit++) {
        Figures f;
        if (!run(rom, jit != 0, frames, -1, &f))
            return 1;
        ratio[jit] = f.fps / 60.0;
        std::printf("bench_machine %-12s %llu frames in %.3f s: %.1f frames/s, %.2fx real time "
                    "(goal >= %s), %.1f M emulated cycles/s, %u guest rounds\n",
                    jit ? "JIT:" : "interpreter:", frames, f.secs, f.fps, f.fps / 60.0,
                    jit ? "40x with the JIT" : "5x with the interpreter", f.mcps, f.rounds);
    }
    if (!only)
        std::printf("ratio JIT/interpreter: %.2f\n", ratio[0] > 0 ? ratio[1] / ratio[0] : 0.0);

    // Guests that keep the JIT's translations in question: I-cache
    // maintenance after every round of work (none, the whole cache, 128
    // lines one by one), a routine rewritten before every call, two of them
    // (lines 16 KB apart, and 64 bytes further), the same from a boot ROM of
    // a few hundred bytes that invalidates the whole I-cache every round, and
    // 5 to 16 routines whose lines all fall into one set of the JIT's table
    // of lines warming up, or of its table of hot lines. Fewer frames: the
    // figures settle quickly (the set-collision guests a sixth of those: each
    // of their calls may be translated anew).
    const u64 short_frames = frames / 5 > 10 ? frames / 5 : 10;
    struct Guest {
        const char *label, *name;
        int mode;
        bool as_built; // the ROM image unpadded
        u32 divide;    // of the frames: the set-collision guests run fewer
    };
    const Guest guests[] = {
        {"no maintenance", "jit_icache", 0, false, 1},
        {"whole I-cache every round", "jit_icache", 1, false, 1},
        {"128 I-cache lines every round", "jit_icache", 2, false, 1},
        {"self-modifying routine", "jit_smc", -1, false, 1},
        {"two routines 16 KB apart", "jit_smc_pair", 0x4000, false, 1},
        {"two routines 16 KB + 64 apart", "jit_smc_pair", 0x4040, false, 1},
        {"small ROM, whole I-cache", "jit_smc_rom", -1, true, 1},
        {"5 routines in one heat set", "jit_smc_sets", 5, false, 6},
        {"8 routines in one heat set", "jit_smc_sets", 8, false, 6},
        {"16 routines in one heat set", "jit_smc_sets", 16, false, 6},
        {"9 routines in one hot set", "jit_smc_sets", 0x100 | 9, false, 6},
        {"16 routines in one hot set", "jit_smc_sets", 0x100 | 16, false, 6},
    };
    for (const Guest &g : guests) {
        if (only && std::strcmp(only, g.name) != 0)
            continue;
        std::vector<u8> grom = read_rom(g.name, g.as_built);
        if (grom.empty())
            return 1;
        const u64 n = short_frames / g.divide > 2 ? short_frames / g.divide : 2;
        Figures f[2];
        for (int jit = 0; jit < 2; jit++)
            if (!run(grom, jit != 0, n, g.mode, &f[jit]))
                return 1;
        std::printf("%-30s interpreter %7.1f frames/s (%6.1f rounds/frame), JIT %7.1f frames/s (%6.1f "
                    "rounds/frame), JIT/interpreter %.2f\n",
                    g.label, f[0].fps, (double)f[0].rounds / n, f[1].fps, (double)f[1].rounds / n,
                    f[0].fps > 0 ? f[1].fps / f[0].fps : 0.0);
    }
    if (!only)
        std::printf("start-up (machine created, first frame run): interpreter %.1f ms first, %.1f ms best; "
                    "JIT %.1f ms first, %.1f ms best; the JIT's extra %.1f ms first, %.1f ms best (goal <= 50 ms)\n",
                    first_ms[0], best_ms[0], first_ms[1], best_ms[1], first_ms[1] - first_ms[0],
                    best_ms[1] - best_ms[0]);
    return 0;
}
