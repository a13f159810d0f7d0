// Hostile guests against a well-behaved one: the host time per frame of each
// guest program that tries to stall the host (display lists started again and
// again by the CPU or by DMA, a list that jumps back into itself, a soft reset
// in a loop, a storm of registers that print a line each, a DSP DMA chain
// restarted by the CPU or by the DSP, a movie claiming 65,535 pictures a
// second), next to the CPU-bound benchmark program, with the lists started,
// the log bytes written, the DSP DMA units copied and the movie pictures sent
// per frame. A hostile guest should cost the host no more than a small
// multiple of the well-behaved one. The DSP and movie guests run under the
// interpreter and the JIT.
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
#include "tests/zdsp/jpeg_reference.h"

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

// A MIAV stream at 65,535 pictures a second of 320 x 240 pictures made by
// cjpeg (stored without the stuffed zero bytes and with every 16-bit pair
// swapped, as the console's movies are); without cjpeg, chunks of two bytes.
std::vector<u8> fast_movie() {
    std::vector<u8> picture = {1, 2};
    std::vector<u8> jpg = jref_cjpeg(jref_image(320, 240, 3), 320, 240, "-quality 75 -sample 2x2,1x1,1x1", "/tmp");
    std::vector<u8> header, scan;
    if (!jpg.empty() && jref_split(jpg, &header, &scan)) {
        picture = header;
        picture.insert(picture.end(), scan.begin(), scan.end());
    } else {
        std::fprintf(stderr, "bench_hostile: no cjpeg, the movie's pictures are not decoded\n");
    }
    for (size_t i = 0; i + 1 < picture.size(); i += 2)
        std::swap(picture[i], picture[i + 1]);
    auto put = [](std::vector<u8> &b, size_t at, u32 v, int n) {
        for (int k = 0; k < n; k++)
            b[at + k] = (u8)(v >> (8 * k));
    };
    std::vector<u8> s(64, 0);
    std::memcpy(s.data(), "MIAV", 4);
    put(s, 4, 64, 4);
    put(s, 0x10, 100000, 4); // frames
    put(s, 0x14, 65535, 2);  // pictures a second
    put(s, 0x18, 320, 2);
    put(s, 0x1A, 240, 2);
    // As many chunks as the ring holds below the audio rings at 0x10300000:
    // more than the frames the benchmark runs, paced at one a frame.
    for (u32 i = 0; i < 3000 && s.size() + 12 + picture.size() < 0x1F0000; i++) {
        size_t at = s.size();
        s.resize(at + 12);
        std::memcpy(s.data() + at, "00dc", 4);
        put(s, at + 4, i, 4);
        put(s, at + 8, (u32)picture.size(), 4);
        s.insert(s.end(), picture.begin(), picture.end());
    }
    return s;
}

struct Guest {
    const char *what;
    const char *program;
    std::vector<u32> list; // for the list storm: the list at 0x10800000
    u32 by_dma;            // for the list storm and the DSP DMA storm: RAM word 0x10000010
    bool jit = false;
    const std::vector<u8> *ring = nullptr; // for the movie: the stream ring at 0x10100000
};

struct Figures {
    double ms_per_frame;
    double worst_ms; // the slowest single frame
    double lists_per_frame;
    double log_bytes_per_frame;
    double dsp_units_per_frame;
    double pictures_per_frame;
};

bool run(const Guest &g, u64 frames, Figures *out) {
    std::vector<u8> rom = read_guest(g.program);
    if (rom.empty()) {
        std::fprintf(stderr, "bench_hostile: cannot read the guest program %s\n", g.program);
        return false;
    }
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), g.jit);
    if (!h) {
        std::fprintf(stderr, "bench_hostile: cannot create the machine for %s\n", g.program);
        return false;
    }
    Soc *s = h->soc;
    if (!g.list.empty()) {
        std::memcpy(s->ram + 0x800000, g.list.data(), 4 * g.list.size());
        std::memcpy(s->ram + 0x10, &g.by_dma, 4);
    }
    if (g.by_dma)
        std::memcpy(s->ram + 0x10, &g.by_dma, 4);
    if (g.ring) {
        std::memcpy(s->ram + 0x100000, g.ring->data(), g.ring->size());
        const u32 end = 0x10100000 + (u32)g.ring->size();
        std::memcpy(s->ram + 0x14, &end, 4);
    }
    soc_host_run_frames(h, 1); // warm-up
    const u64 lists0 = s->lists_started;
    const u64 units0 = s->dsp.units_moved;
    u32 pictures0;
    std::memcpy(&pictures0, s->ram + 0x18, 4); // the movie guest's count of messages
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
    out->dsp_units_per_frame = (double)(s->dsp.units_moved - units0) / (double)frames;
    u32 pictures;
    std::memcpy(&pictures, s->ram + 0x18, 4);
    out->pictures_per_frame = g.ring ? (double)(pictures - pictures0) / (double)frames : 0.0;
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
    const std::vector<u8> movie = fast_movie();
    const Guest hostile[] = {
        {"light list storm by the CPU", "hostile_list_storm", fills(1, 8, 8), 0},
        {"light list storm by DMA", "hostile_list_storm", fills(1, 8, 8), 1},
        {"heavy list storm by the CPU", "hostile_list_storm", fills(80, 1024, 1024), 0},
        {"heavy list storm by DMA", "hostile_list_storm", fills(80, 1024, 1024), 1},
        {"self-jumping list", "hostile_list_storm", self_jump, 0},
        {"soft-reset loop", "hw_reset_loop", {}, 0},
        {"register storm", "hw_register_storm", {}, 0},
        {"DSP DMA storm by the CPU", "hostile_dspdma", {}, 0},
        {"DSP DMA storm by the CPU, JIT", "hostile_dspdma", {}, 0, true},
        {"DSP DMA storm by the DSP", "hostile_dspdma", {}, 1},
        {"DSP DMA storm by the DSP, JIT", "hostile_dspdma", {}, 1, true},
        {"movie at 65535 fps", "hostile_movie", {}, 0, false, &movie},
        {"movie at 65535 fps, JIT", "hostile_movie", {}, 0, true, &movie},
    };
    Figures ref;
    if (!run(reference, frames, &ref))
        return 1;
    std::printf("bench_hostile: %llu frames each; host time per frame (ratio to the well-behaved guest), "
                "slowest frame, lists started, log bytes, DSP DMA units and movie pictures per frame\n",
                (unsigned long long)frames);
    std::printf("  %-30s %8.3f ms/frame (1.00x) worst %8.3f ms %8.2f lists %8.0f log bytes %10.0f units %5.2f "
                "pictures\n",
                reference.what, ref.ms_per_frame, ref.worst_ms, ref.lists_per_frame, ref.log_bytes_per_frame,
                ref.dsp_units_per_frame, ref.pictures_per_frame);
    int status = 0;
    for (const Guest &g : hostile) {
        Figures f;
        if (!run(g, frames, &f)) {
            status = 1;
            continue;
        }
        std::printf("  %-30s %8.3f ms/frame (%.2fx) worst %8.3f ms %8.2f lists %8.0f log bytes %10.0f units %5.2f "
                    "pictures\n",
                    g.what, f.ms_per_frame, ref.ms_per_frame > 0 ? f.ms_per_frame / ref.ms_per_frame : 0.0, f.worst_ms,
                    f.lists_per_frame, f.log_bytes_per_frame, f.dsp_units_per_frame, f.pictures_per_frame);
    }
    log_set_sink(nullptr, nullptr);
    return status;
}
