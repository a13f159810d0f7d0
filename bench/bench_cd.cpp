// CD drive benchmark: host time per emulated second of the CD tick run at
// every 256-cycle slice end, as the frame loop runs it, with a handler that
// takes each filled slot at once. Three runs in one process: the head playing
// with nothing to read (the reference), a continuous 8x data read from a
// 2,048-byte image, and CD-DA play at 1x from a raw image into the two
// sample rings. Each is printed as a share of real time.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cd/cd_image.h"
#include "cd/cdsp.h"
#include "common/log.h"
#include "hw/cd_port.h"
#include "hw/host.h"
#include "hw/soc.h"

namespace {

void quiet(void *, int, const char *) {}

constexpr u32 RING = 0x10100000, SLOTS = 0x10200000, LEFT = 0x10300000, RIGHT = 0x10400000;

bool write_file(const std::string &path, const std::vector<u8> &v) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(v.data(), 1, v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

struct Bench {
    SocHost *h = nullptr;
    Soc *s = nullptr;

    explicit Bench(const std::string &image) {
        static u8 rom[4096];
        h = soc_host_create(rom, sizeof rom);
        if (!h || !cd_image_open(h->disc, image.c_str()))
            return;
        s = h->soc;
        cdsp_init(&s->cdsp, h->disc); // the disc is in from the start
    }
    ~Bench() { soc_host_destroy(h); }
    void wr(u32 off, u32 v) { cd_reg_write(s, 0xC4000000 + off, v); }
    void serial(u32 bits, u64 word) {
        wr(CD_SER_BITS, bits);
        wr(CD_SER_LO, (u32)word);
        wr(CD_SER_HI, (u32)(word >> 32));
        wr(CD_SER_CTRL, 1);
    }
    // Focus, tracking, the speed, the head just before LBA 0.
    void start(bool eight_x) {
        serial(8, 0x08);
        serial(8, 0x24);
        if (eight_x) {
            serial(16, 0xE065);
            serial(20, 0xD0E0C);
            serial(8, 0x94);
        }
        s->cdsp.position = -0.5;
        s->cdsp.radius = std::sqrt(149.5 * CDSP_K + 625);
        s->cdsp.jumps++;
    }
    // Seconds of host time for the given emulated seconds; the number of
    // sectors delivered in *sectors.
    double run(double emulated_s, u32 *sectors) {
        u64 slices = (u64)(emulated_s * s->cpu_hz / SOC_SLICE_CYCLES);
        auto t0 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < slices; i++) {
            h->cpu.cycles += SOC_SLICE_CYCLES;
            cd_tick(s);
            if (s->cd.regs[CD_SLOTS >> 2] & 0x1C)
                wr(CD_RELEASE, 2);
        }
        *sectors = s->cd.sectors;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

void report(const char *what, double host_s, double emulated_s, u32 sectors) {
    std::printf("bench_cd: %-28s %7.3f ms per emulated second, %6.3f%% of real time, %u sectors\n", what,
                host_s / emulated_s * 1e3, host_s / emulated_s * 100, sectors);
}

} // namespace

int main() {
    log_set_sink(quiet, nullptr);
    char dir[] = "/tmp/kestrum-benchcd-XXXXXX";
    if (!mkdtemp(dir)) {
        std::fprintf(stderr, "bench_cd: no temporary folder\n");
        return 1;
    }
    const double seconds = 10;
    const std::string iso = std::string(dir) + "/data.iso", bin = std::string(dir) + "/audio.bin",
                      cue = std::string(dir) + "/audio.cue";
    // 8x for the whole run and some more; contents that change per sector.
    std::vector<u8> data((size_t)(seconds * 75 * 8 + 200) * CD_DATA_SECTOR);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13 + (i >> 11));
    std::vector<u8> audio((size_t)(seconds * 75 + 200) * CD_RAW_SECTOR);
    for (size_t i = 0; i < audio.size(); i++)
        audio[i] = (u8)(i * 7 + (i >> 9));
    bool ok = write_file(iso, data) && write_file(bin, audio);
    FILE *f = std::fopen(cue.c_str(), "w");
    ok = ok && f && std::fprintf(f, "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n") > 0;
    if (f)
        ok = std::fclose(f) == 0 && ok;
    int rc = 0;
    if (!ok) {
        std::fprintf(stderr, "bench_cd: cannot write the images\n");
        rc = 1;
    }

    // One run: the image, the speed, the read (control 0: none) and the
    // rings, each as (register, value) pairs.
    struct Run {
        const char *what;
        const std::string &image;
        bool eight_x;
        u32 control;
        std::vector<std::pair<u32, u32>> regs;
    } runs[] = {
        {"8x play, no read (reference)", iso, true, 0, {}},
        {"8x continuous data read",
         iso,
         true,
         2 << 3 | 4,
         {{CD_RING_START, RING}, {CD_RING_END, RING + 32 * 2048 - 4}, {CD_WRITE_ADDR, RING}}},
        {"1x CD-DA play",
         cue,
         false,
         0x60 | 4,
         {{CD_WRITE_ADDR, LEFT},
          {CD_RING_START, LEFT},
          {CD_RING_END, LEFT + 0x10000 - 4},
          {CD_RIGHT_PTR, RIGHT},
          {CD_RIGHT_START, RIGHT},
          {CD_RIGHT_END, RIGHT + 0x10000 - 4}}},
    };
    for (const Run &r : runs) {
        if (!ok)
            break;
        Bench b(r.image);
        if (!b.s) {
            rc = 1;
            break;
        }
        for (auto [off, v] : r.regs)
            b.wr(off, v);
        b.wr(CD_SLOT_BASE, SLOTS);
        b.wr(CD_ENABLE, 0x1000);
        b.start(r.eight_x);
        if (r.control) {
            b.wr(CD_TARGET, 0x000200);
            b.wr(CD_REMAINING, 0x01000000);
            b.wr(CD_CONTROL, r.control);
        }
        u32 sectors = 0;
        double t = b.run(seconds, &sectors);
        report(r.what, t, seconds, sectors);
    }
    unlink(iso.c_str());
    unlink(bin.c_str());
    unlink(cue.c_str());
    rmdir(dir);
    return rc;
}
