// The watchdog thread.
#include "jit/watchdog.h"

#include <chrono>
#include <system_error>

#include "common/log.h"

u32 jit_watchdog_period_ms = 5000;

void jit_watchdog(JitWatchdog *w) {
    // steady_clock: the waits follow the monotonic clock, so changing the
    // wall clock neither hurries nor holds the reports. A wait cut short
    // without a stop request (a spurious wake-up) goes on to the deadline.
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(w->period_ms);
    std::unique_lock<std::mutex> lk(w->lock);
    for (;;) {
        const auto deadline = Clock::now() + period;
        if (w->wake.wait_until(lk, deadline, [w] { return w->stop; }))
            return;
        lk.unlock();
        const JitProgress &p = w->progress;
        log_out("[JIT] watchdog: pc %08X cpsr %08X cycles %llu runs %llu ticks %llu\n",
                p.pc.load(std::memory_order_relaxed), p.cpsr.load(std::memory_order_relaxed),
                (unsigned long long)p.cycles.load(std::memory_order_relaxed),
                (unsigned long long)p.runs.load(std::memory_order_relaxed),
                (unsigned long long)p.ticks.load(std::memory_order_relaxed));
        log_flush();
        lk.lock();
    }
}

bool jit_watchdog_start(JitWatchdog *w) {
    w->period_ms = jit_watchdog_period_ms ? jit_watchdog_period_ms : 1;
    w->stop = false;
    try {
        w->thread = std::thread(jit_watchdog, w);
    } catch (const std::system_error &) {
        log_out("[JIT] watchdog thread cannot start: no watchdog\n");
        return false;
    }
    return true;
}

void jit_watchdog_stop(JitWatchdog *w) {
    if (!w->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(w->lock);
        w->stop = true;
    }
    w->wake.notify_all();
    w->thread.join();
}
