// The JIT's watchdog: a thread that prints the CPU's progress at a fixed
// period while the JIT statistics are on.
//
// The thread never reads the CPU record or the bridge, which the emulation
// thread changes under it: the run driver publishes a snapshot of the values
// it prints at the end of every run (relaxed atomics; the five values need
// not agree with each other). Stopping wakes the thread at once through a
// condition variable, so unloading never waits for the period. Depends on
// nothing but the log, so that it builds alone for the thread sanitizer.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/types.h"

// What the watchdog prints, as of the last run end.
struct JitProgress {
    std::atomic<u32> pc{0};
    std::atomic<u32> cpsr{0};
    std::atomic<u64> cycles{0};
    std::atomic<u64> runs{0};
    std::atomic<u64> ticks{0};
};

struct JitWatchdog {
    JitProgress progress;
    u32 period_ms = 5000;
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false; // under lock
    std::thread thread;
};

// Period of the watchdogs started from now on (5 seconds; tests shorten it).
extern u32 jit_watchdog_period_ms;

// Starts the thread; false (logged) when the system refuses a thread.
bool jit_watchdog_start(JitWatchdog *w);
// Tells the thread to stop and waits until it has ended; nothing when none runs.
void jit_watchdog_stop(JitWatchdog *w);
// The thread's body.
void jit_watchdog(JitWatchdog *w);

inline void jit_watchdog_publish(JitWatchdog *w, u32 pc, u32 cpsr, u64 cycles, u64 runs, u64 ticks) {
    JitProgress &p = w->progress;
    p.pc.store(pc, std::memory_order_relaxed);
    p.cpsr.store(cpsr, std::memory_order_relaxed);
    p.cycles.store(cycles, std::memory_order_relaxed);
    p.runs.store(runs, std::memory_order_relaxed);
    p.ticks.store(ticks, std::memory_order_relaxed);
}
