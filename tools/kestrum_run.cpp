// Runs a boot ROM on the emulated machine for a number of frames, then writes
// a range of guest RAM or a text summary of the machine to a file.
//
//   kestrum_run ROM [-n FRAMES] [-r ADDR:LEN] [-o FILE] [--jit]
//
// Without -r the summary is written; without -o it goes to standard output
// (a RAM range needs -o).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "hw/host.h"

static int usage() {
    std::fprintf(stderr, "usage: kestrum_run ROM [-n FRAMES] [-r ADDR:LEN] [-o FILE] [--jit]\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *rom = nullptr, *out = nullptr;
    unsigned long long frames = 60;
    bool dump = false, jit = false;
    unsigned long addr = 0, len = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
            frames = std::strtoull(argv[++i], nullptr, 0);
        } else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) {
            char *end = nullptr;
            addr = std::strtoul(argv[++i], &end, 0);
            if (!end || *end != ':')
                return usage();
            len = std::strtoul(end + 1, nullptr, 0);
            dump = true;
        } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
            out = argv[++i];
        } else if (!std::strcmp(argv[i], "--jit")) {
            jit = true;
        } else if (argv[i][0] != '-' && !rom) {
            rom = argv[i];
        } else {
            return usage();
        }
    }
    if (!rom || (dump && !out))
        return usage();
    char err[256];
    SocHost *h = soc_host_load(rom, err, sizeof err, jit);
    if (!h) {
        std::fprintf(stderr, "kestrum_run: %s\n", err);
        return 1;
    }
    soc_host_run_frames(h, frames);
    log_flush();
    int rc = 0;
    if (dump) {
        if (!soc_host_dump_ram(h, (u32)addr, (u32)len, out)) {
            std::fprintf(stderr, "kestrum_run: cannot write RAM %08lX+%lu to %s\n", addr, len, out);
            rc = 1;
        }
    } else {
        FILE *f = out ? std::fopen(out, "w") : stdout;
        if (!f) {
            std::fprintf(stderr, "kestrum_run: cannot write %s\n", out);
            rc = 1;
        } else {
            soc_host_summary(h, f);
            if (out)
                std::fclose(f);
        }
    }
    soc_host_destroy(h);
    return rc;
}
