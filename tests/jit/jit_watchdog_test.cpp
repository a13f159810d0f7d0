// The watchdog thread on its own (no bridge, no library), so that the
// thread-sanitizer build runs it too: it prints the snapshot the emulation
// thread publishes, at its period, and stops at once when told.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "jit/watchdog.h"
#include "tests/jit/jit_log_lines.h"

namespace {

struct Period {
    u32 saved = jit_watchdog_period_ms;
    explicit Period(u32 ms) { jit_watchdog_period_ms = ms; }
    ~Period() { jit_watchdog_period_ms = saved; }
};

TEST(JitWatchdogThread, PrintsPublishedProgressWhileTheEmulationThreadPublishes) {
    Period period(5);
    JitLogLines log;
    JitWatchdog w;
    jit_watchdog_publish(&w, 0x100, 0xD3, 7, 1, 2);
    ASSERT_TRUE(jit_watchdog_start(&w));
    // Keep publishing (as every run end does) while the thread reads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    u64 n = 0;
    while (std::chrono::steady_clock::now() < end) {
        n++;
        jit_watchdog_publish(&w, 0x100 + 4 * (u32)(n & 0xFF), 0x1F, n * 10, n, n * 3);
    }
    ASSERT_TRUE(log.wait_for("[JIT] watchdog:", 2, std::chrono::seconds(3)));
    jit_watchdog_stop(&w);
    const size_t count = log.lines("[JIT] watchdog:").size();
    for (const std::string &l : log.lines("[JIT] watchdog:")) {
        unsigned pc = 0, cpsr = 0;
        unsigned long long cycles = 0, runs = 0, ticks = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "[JIT] watchdog: pc %08X cpsr %08X cycles %llu runs %llu ticks %llu", &pc,
                              &cpsr, &cycles, &runs, &ticks),
                  5)
            << l;
        EXPECT_TRUE(cpsr == 0xD3 || cpsr == 0x1F) << l;
    }
    // Stopped: nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.lines("[JIT] watchdog:").size(), count);
}

TEST(JitWatchdogThread, StopWakesTheThreadAtOnce) {
    Period period(600000);
    JitLogLines log;
    JitWatchdog w;
    ASSERT_TRUE(jit_watchdog_start(&w));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto t0 = std::chrono::steady_clock::now();
    jit_watchdog_stop(&w);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_TRUE(log.lines("[JIT] watchdog:").empty());
    jit_watchdog_stop(&w); // a second stop does nothing
}

} // namespace
