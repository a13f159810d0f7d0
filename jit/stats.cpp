// The JIT's statistics (VFLASH_JITSTATS): the counters of the bridge and the
// places most often handed back to the interpreter, printed and reset by the
// frame loop every 60 frames, so each report covers the frames since the
// previous one.
#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "jit/bridge.h"

namespace {

// Monotonic time of the previous report, for the whole process (kept with
// the once-per-process settings: forgetting those forgets it too).
u32 g_report_epoch = ~0u;
timespec g_last_report = {};

constexpr size_t kSitesShown = 12;

} // namespace

void jit_print_stats() {
    Bridge *b = g_bridge;
    if (!b || !jit_stats_enabled())
        return;
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = 0;
    if (g_report_epoch == env_cache_epoch())
        ms = (long long)(now.tv_sec - g_last_report.tv_sec) * 1000 + (now.tv_nsec - g_last_report.tv_nsec) / 1000000;
    g_report_epoch = env_cache_epoch();
    g_last_report = now;
    log_out("[JIT] wall %lld ms\n", ms);
    log_out("[JIT] runs %llu, given back %llu, code words read %llu, lines invalidated %llu, clears %llu, memory "
            "accesses %llu, cycles %llu, %llu ms in Run, MSRs %llu\n",
            (unsigned long long)b->runs, (unsigned long long)b->given_back, (unsigned long long)b->code_words_read,
            (unsigned long long)b->code.lines_invalidated, (unsigned long long)b->clears,
            (unsigned long long)b->memory_accesses, (unsigned long long)b->cycles_run,
            (unsigned long long)(b->run_ns / 1000000), (unsigned long long)b->msrs);
    // Only when it happened: most guests never rewrite code that often.
    if (b->code.hot_entered)
        log_out("[JIT] code lines rewritten over and over, sent to the interpreter: %llu\n",
                (unsigned long long)b->code.hot_entered);
    if (b->code.frames_interpreted)
        log_out("[JIT] frames that met too much new code, finished on the interpreter: %llu\n",
                (unsigned long long)b->code.frames_interpreted);

    // Most hand-backs first; equal counts by the higher key (address, with
    // bit 0 for Thumb) first.
    std::vector<std::pair<u64, u32>> sites;
    sites.reserve(b->handback_sites.size());
    for (const auto &kv : b->handback_sites)
        sites.push_back({kv.second, kv.first});
    const size_t shown = std::min(sites.size(), kSitesShown);
    std::partial_sort(sites.begin(), sites.begin() + shown, sites.end(),
                      [](const auto &x, const auto &y) { return x > y; });
    const Arm9Bus &bus = b->cpu->bus;
    for (size_t i = 0; i < shown; i++) {
        const u32 key = sites[i].second, pc = key & ~1u;
        const bool thumb = key & 1;
        const u32 insn = thumb ? bus.read16(bus.user, pc) & 0xFFFF : bus.read32(bus.user, pc);
        log_out("[JIT]   given back %llu x at %08X: %0*X\n", (unsigned long long)sites[i].first, pc, thumb ? 4 : 8,
                insn);
    }
    log_flush();

    b->handback_sites.clear();
    b->runs = b->given_back = b->code_words_read = b->code.lines_invalidated = b->clears = b->memory_accesses = 0;
    b->cycles_run = b->run_ns = b->msrs = b->code.hot_entered = b->code.frames_interpreted = 0;
}
