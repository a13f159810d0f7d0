// Whole-machine benchmark: runs a CPU-bound guest program on the emulated
// console for a fixed number of frames, on the interpreter and on the JIT in
// one run, and prints the emulated frame rate and its ratio to real time (60
// frames per second) for each. (Unicorn cannot run the machine; the CPU
// benchmark compares the three engines on the CPU alone.) Then the same for
// guests that invalidate the I-cache often or rewrite their own code, and the
// start-up of each engine: creating the machine and running its first frame,
// the first time in the process and the best of several more. Last, a guest
// with 16 KB to 800 KB of code run over and over: its frame times straight,
// right after a state load, and under run-ahead of one frame
// (`bench_machine footprint [KB...]` runs that part alone).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "hw/host.h"
#include "hw/savestate.h"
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

// ---------------------------------------------------------------------------
// The large-footprint guest (tests/guest/bench_footprint.S): a given number
// of 4 KB pages of straight-line code run over and over, the guest busy the
// whole frame as a game is, with a timer interrupting. What a front end does with states between frames is done
// here as it does it: a state is the machine's bytes and the picture behind
// them, saved and loaded at a frame boundary.

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Frames timed one by one: straight and after a load.
constexpr u32 kTimedFrames = 60;
// Run-ahead goes on for this long at most (but for its first two frames):
// on a slow engine each of its frames can take a second.
constexpr double kAheadBudgetMs = 2000;
constexpr u32 kAheadMinFrames = 2;

struct FootprintState {
    SocHost *h;
    std::vector<u8> bytes; // sized and touched before anything is timed
};

bool footprint_save(FootprintState *st) {
    const u64 machine = soc_state_size(st->h->soc);
    const size_t picture = (size_t)SOC_FB_WIDTH * SOC_FB_HEIGHT * 4;
    if (st->bytes.size() != machine + picture)
        return false;
    if (!soc_state_save(st->h->soc, st->bytes.data(), machine))
        return false;
    std::memcpy(st->bytes.data() + machine, st->h->framebuffer, picture);
    return true;
}

bool footprint_load(FootprintState *st) {
    const u64 machine = soc_state_size(st->h->soc);
    if (!soc_state_load(st->h->soc, st->bytes.data(), machine))
        return false;
    std::memcpy(st->h->framebuffer, st->bytes.data() + machine, st->bytes.size() - machine);
    return true;
}

// Runs n frames and puts the time of each in ms.
void footprint_frames(SocHost *h, u32 n, std::vector<double> *ms) {
    ms->clear();
    for (u32 i = 0; i < n; i++) {
        auto t0 = Clock::now();
        soc_run_frame(h->soc);
        ms->push_back(ms_since(t0));
    }
}

double worst_of(const std::vector<double> &ms) { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }

double median_of(std::vector<double> ms) {
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    const size_t m = ms.size() / 2;
    return ms.size() % 2 ? ms[m] : (ms[m - 1] + ms[m]) / 2;
}

struct FootprintFigures {
    double warm_worst = 0; // the frames before the steady ones
    double steady_worst = 0, steady_median = 0;
    // Of the steady frames: the guest's rounds and the interrupts it took.
    double rounds_per_frame = 0, irqs_per_frame = 0;
    double save_ms = 0, load_ms = 0;
    double after_first = 0, after_worst = 0; // the frames after a load
    double ahead_fps = 0;                    // run-ahead of one frame: frames shown a second
    u32 ahead_frames = 0;
};

// The figures of one machine, from its first frame on.
bool footprint_measure(SocHost *h, u32 pages, FootprintFigures *f) {
    const u32 busy = 1;
    std::memcpy(h->soc->ram + 8, &pages, 4);
    std::memcpy(h->soc->ram + 24, &busy, 4);
    FootprintState st = {h, std::vector<u8>(soc_state_size(h->soc) + (size_t)SOC_FB_WIDTH * SOC_FB_HEIGHT * 4)};
    std::vector<double> ms;
    // Warm-up: the JIT takes on a bounded amount of new code a frame (32 KB
    // or so), so the whole footprint is code some frames after the start.
    footprint_frames(h, pages / 8 + 10, &ms);
    f->warm_worst = worst_of(ms);
    u32 before[4], after[4]; // rounds, checksum, pages, interrupts
    std::memcpy(before, h->soc->ram, sizeof before);
    footprint_frames(h, kTimedFrames, &ms);
    std::memcpy(after, h->soc->ram, sizeof after);
    f->steady_worst = worst_of(ms);
    f->steady_median = median_of(ms);
    f->rounds_per_frame = (double)(after[0] - before[0]) / kTimedFrames;
    f->irqs_per_frame = (double)(after[3] - before[3]) / kTimedFrames;

    // A machine's first save reads the RAM the guest never touched, which
    // the host maps in only then (hundreds of ms): it is not timed.
    if (!footprint_save(&st))
        return false;
    auto t0 = Clock::now();
    if (!footprint_save(&st))
        return false;
    f->save_ms = ms_since(t0);
    t0 = Clock::now();
    if (!footprint_load(&st))
        return false;
    f->load_ms = ms_since(t0);
    footprint_frames(h, kTimedFrames, &ms);
    f->after_first = ms.front();
    f->after_worst = worst_of(ms);

    // Run-ahead of one frame with one instance, as RetroArch runs it: the
    // frame the input belongs to, a save, the frame shown, the load back.
    // The first round starts from a machine that loaded nothing just
    // before, unlike the others: it is not timed.
    for (u32 round = 0; round <= kTimedFrames; round++) {
        if (round == 1)
            t0 = Clock::now();
        if (round > kAheadMinFrames && ms_since(t0) >= kAheadBudgetMs)
            break;
        soc_run_frame(h->soc);
        if (!footprint_save(&st))
            return false;
        soc_run_frame(h->soc);
        if (!footprint_load(&st))
            return false;
        f->ahead_frames = round;
    }
    f->ahead_fps = f->ahead_frames / (ms_since(t0) / 1000);
    return true;
}

bool footprint_run(const std::vector<u8> &rom, bool jit, u32 pages, FootprintFigures *f) {
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
    if (!h) {
        std::fprintf(stderr, "bench_machine: cannot create the machine\n");
        return false;
    }
    const bool ok = footprint_measure(h, pages, f);
    if (!ok)
        std::fprintf(stderr, "bench_machine: a state of the footprint guest did not save or load\n");
    soc_host_destroy(h);
    return ok;
}

const char *met(bool yes) { return yes ? "met" : "MISSED"; }

// One footprint on both engines; false on a failure.
bool footprint_section(const std::vector<u8> &rom, u32 kb) {
    FootprintFigures f[2];
    for (int jit = 0; jit < 2; jit++) {
        if (!footprint_run(rom, jit != 0, kb / 4, &f[jit]))
            return false;
        const FootprintFigures &g = f[jit];
        const char *cpu = jit ? "JIT:" : "interpreter:";
        std::printf("footprint %3u KB %-12s steady frames worst %7.2f ms, median %6.2f ms (%.2f rounds, %.0f "
                    "interrupts a frame); warm-up worst %7.2f ms\n",
                    kb, cpu, g.steady_worst, g.steady_median, g.rounds_per_frame, g.irqs_per_frame, g.warm_worst);
        std::printf("footprint %3u KB %-12s save %.2f ms, load %.2f ms; after the load first %8.2f ms, worst "
                    "%8.2f ms (goal <= 2x steady worst: %s); run-ahead 1 %6.1f frames/s (%u frames)\n",
                    kb, cpu, g.save_ms, g.load_ms, g.after_first, g.after_worst,
                    met(g.after_worst <= 2 * g.steady_worst), g.ahead_fps, g.ahead_frames);
    }
    const double ratio = f[0].ahead_fps > 0 ? f[1].ahead_fps / f[0].ahead_fps : 0;
    const double goal = kb > 16 ? 1.5 : 1.0;
    std::printf("footprint %3u KB run-ahead 1 JIT/interpreter %.2fx (goal >= %.1fx: %s)\n", kb, ratio, goal,
                met(ratio >= goal));
    return true;
}

// The footprints in KB (16, 256 and 800 when none is given), each on both
// engines; non-zero on a failure.
int footprints(const std::vector<u32> &given) {
    std::vector<u8> rom = read_rom("bench_footprint");
    if (rom.empty())
        return 1;
    const std::vector<u32> sizes = given.empty() ? std::vector<u32>{16, 256, 800} : given;
    for (u32 kb : sizes)
        if (!footprint_section(rom, kb))
            return 1;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Arguments: the frames (600), and optionally one guest's name: only
    // the guests of that program then run (to profile one). Or "footprint"
    // and the footprints in KB (multiples of 4 up to 800): that part alone.
    log_set_sink(quiet, nullptr);
    if (argc > 1 && std::strcmp(argv[1], "footprint") == 0) {
        std::vector<u32> sizes;
        for (int i = 2; i < argc; i++) {
            const unsigned long kb = std::strtoul(argv[i], nullptr, 10);
            if (kb == 0 || kb % 4 != 0 || kb > 800) {
                std::fprintf(stderr, "bench_machine: footprint %s: want a multiple of 4 KB up to 800\n", argv[i]);
                return 2;
            }
            sizes.push_back((u32)kb);
        }
        return footprints(sizes);
    }
    unsigned long long frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600;
    const char *only = argc > 2 ? argv[2] : nullptr;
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
    // a few hundred bytes that invalidates the whole I-cache every round, two
    // routines called in turn from an 8 KB ROM, each rewritten and the whole
    // I-cache invalidated before every call (nothing else: the most calls a
    // frame of any of these guests), and 5 to 16 routines whose lines all
    // fall into one set of the JIT's table of lines warming up, or of its
    // table of hot lines. Fewer frames: the figures settle quickly (the
    // set-collision guests a sixth of those: each of their calls may be
    // translated anew).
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
        {"rewrite, whole I-cache, call (16 KB)", "jit_smc_whole", 0x4000, false, 1},
        {"rewrite, whole I-cache, call (16 KB + 64)", "jit_smc_whole", 0x4040, false, 1},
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
        std::printf("%-42s interpreter %7.1f frames/s (%6.1f rounds/frame), JIT %7.1f frames/s (%6.1f "
                    "rounds/frame), JIT/interpreter %.2f\n",
                    g.label, f[0].fps, (double)f[0].rounds / n, f[1].fps, (double)f[1].rounds / n,
                    f[0].fps > 0 ? f[1].fps / f[0].fps : 0.0);
    }
    if (!only)
        std::printf("start-up (machine created, first frame run): interpreter %.1f ms first, %.1f ms best; "
                    "JIT %.1f ms first, %.1f ms best; the JIT's extra %.1f ms first, %.1f ms best (goal <= 50 ms)\n",
                    first_ms[0], best_ms[0], first_ms[1], best_ms[1], first_ms[1] - first_ms[0],
                    best_ms[1] - best_ms[0]);
    return only ? 0 : footprints({});
}
