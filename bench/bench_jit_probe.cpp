// What the JIT's check of the library at start costs: the probe alone (its
// own Jit built, the probe block translated and run twice, the Jit freed),
// split into the Jit's construction and the rest, then the start and stop of
// the bridge: the first, which probes, and the later ones, which do not.
// Prints the median and the fastest of the rounds of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu/arm9.h"
#include "jit/jit.h"
#include "jit/lib_internals.h"

namespace {

u32 zero32(void *, u32) { return 0; }
void drop32(void *, u32, u32) {}

void print_median(const char *what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    std::printf("%-44s median %8.1f us, fastest %8.1f us\n", what, us[us.size() / 2], us[0]);
}

template <typename F>
void time_rounds(const char *what, int rounds, F f) {
    std::vector<double> us;
    for (int i = 0; i < rounds; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    print_median(what, us);
}

} // namespace

int main() {
    const int rounds = 50;
    std::vector<double> construct, probe;
    time_rounds("probe (own Jit, translate, two runs, free)", rounds, [&] {
        JitProbeSeen seen;
        char why[256];
        if (!jit_probe_run(0xFFF1, &seen, why, sizeof why))
            std::printf("probe failed: %s\n", why);
        construct.push_back(seen.construct_ns / 1e3);
        probe.push_back(seen.probe_ns / 1e3);
    });
    print_median("  of which the Jit's construction", construct);
    print_median("  of which translating and running", probe);
    Arm9Cpu cpu;
    std::memset(&cpu, 0, sizeof cpu);
    cpu.bus = Arm9Bus{nullptr, zero32, zero32, zero32, drop32, drop32, drop32, nullptr, nullptr};
    cp15_reset(&cpu.cp15);
    auto start_stop = [&] {
        if (!jit_init(&cpu))
            std::printf("jit_init failed\n");
        jit_shutdown();
    };
    time_rounds("first jit_init + jit_shutdown (with the probe)", 1, start_stop);
    time_rounds("later jit_init + jit_shutdown (probe kept)", rounds, start_stop);
    return 0;
}
