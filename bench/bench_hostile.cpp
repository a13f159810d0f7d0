// Hostile guests against a well-behaved one: the host time per frame of each
// guest program that tries to stall the host (display lists started again and
// again by the CPU or by DMA, a list that jumps back into itself, a soft reset
// in a loop, a storm of registers that print a line each), next to the
// CPU-bound benchmark program, with the lists started and the log bytes
// written per frame. A hostile guest should cost the host no more than a
// small multiple of the well-behaved one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "ge/ge.h"
#include "hw/host.h"
#include "hw/soc.h"

namespace {

u64 g_log_bytes;
void count_log(void *, int, const char *text) { g_log_bytes += std::strlen(text); }

std::vector<u8> read_guest(const char *name) {
    std::string path = std::string(KESTRUM_GUEST_DIR) + "/" + name + ".bin";
    std::vector<u8> bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        u8 buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

// A clip window of 1024 x 1024, then n fills of w x h pixels, then the end.
std::vector<u32> fills(u32 n, u32 w, u32 h) {
    std::vector<u32> l = {0x833FF3FF};
    for (u32 i = 0; i < n; i++)
        l.insert(l.end(), {0xD3000000, 0, w | h << 16, 0x1234 + i});
    l.push_back(0x04000000);
    return l;
}

struct Guest {
    const char *what;
    const char *program;
    std::vector<u32> list; // for the list storm: the list at 0x10800000
    u32 by_dma;            // for the list storm: RAM word 0x10000010
};

struct Figures {
    double ms_per_frame;
    double worst_ms; // the slowest single frame
    double lists_per_frame;
    double log_bytes_per_frame;
};

bool run(const Guest &g, u64 frames, Figures *out) {
    std::vector<u8> rom = read_guest(g.program);
    if (rom.empty()) {
        std::fprintf(stderr, "bench_hostile: cannot read the guest program %s\n", g.program);
        return false;
    }
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size());
    if (!h) {
        std::fprintf(stderr, "bench_hostile: cannot create the machine for %s\n", g.program);
        return false;
    }
    Soc *s = h->soc;
    if (!g.list.empty()) {
        std::memcpy(s->ram + 0x800000, g.list.data(), 4 * g.list.size());
        std::memcpy(s->ram + 0x10, &g.by_dma, 4);
    }
    soc_host_run_frames(h, 1); // warm-up
    const u64 lists0 = s->lists_started;
    g_log_bytes = 0;
    double total = 0, worst = 0;
    for (u64 i = 0; i < frames; i++) {
        auto t0 = std::chrono::steady_clock::now();
        soc_host_run_frames(h, 1);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        total += ms;
        worst = ms > worst ? ms : worst;
    }
    out->ms_per_frame = total / (double)frames;
    out->worst_ms = worst;
    out->lists_per_frame = (double)(s->lists_started - lists0) / (double)frames;
    out->log_bytes_per_frame = (double)g_log_bytes / (double)frames;
    soc_host_destroy(h);
    ge_reset_process_state();
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const u64 frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 30;
    if (frames == 0) {
        std::fprintf(stderr, "usage: bench_hostile [frames]\n");
        return 2;
    }
    log_set_sink(count_log, nullptr);
    const std::vector<u32> self_jump = {0x08000000, 0x1080000C, 0x10800000, 0x04000000};
    const Guest reference = {"well-behaved (bench_machine)", "bench_machine", {}, 0};
    const Guest hostile[] = {
        {"light list storm by the CPU", "hostile_list_storm", fills(1, 8, 8), 0},
        {"light list storm by DMA", "hostile_list_storm", fills(1, 8, 8), 1},
        {"heavy list storm by the CPU", "hostile_list_storm", fills(80, 1024, 1024), 0},
        {"heavy list storm by DMA", "hostile_list_storm", fills(80, 1024, 1024), 1},
        {"self-jumping list", "hostile_list_storm", self_jump, 0},
        {"soft-reset loop", "hw_reset_loop", {}, 0},
        {"register storm", "hw_register_storm", {}, 0},
    };
    Figures ref;
    if (!run(reference, frames, &ref))
        return 1;
    std::printf("bench_hostile: %llu frames each; host time per frame (ratio to the well-behaved guest), "
                "slowest frame, lists started and log bytes per frame\n",
                (unsigned long long)frames);
    std::printf("  %-30s %8.3f ms/frame (1.00x) worst %8.3f ms %8.2f lists %8.0f log bytes\n", reference.what,
                ref.ms_per_frame, ref.worst_ms, ref.lists_per_frame, ref.log_bytes_per_frame);
    int status = 0;
    for (const Guest &g : hostile) {
        Figures f;
        if (!run(g, frames, &f)) {
            status = 1;
            continue;
        }
        std::printf("  %-30s %8.3f ms/frame (%.2fx) worst %8.3f ms %8.2f lists %8.0f log bytes\n", g.what,
                    f.ms_per_frame, ref.ms_per_frame > 0 ? f.ms_per_frame / ref.ms_per_frame : 0.0, f.worst_ms,
                    f.lists_per_frame, f.log_bytes_per_frame);
    }
    log_set_sink(nullptr, nullptr);
    return status;
}
