// A console for the program loader's fuzz target: booted from a tiny boot
// ROM written to a temporary file, a branch to itself that leaves the loaded
// program alone, with the log silenced.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/log.h"
#include "frontend/console.h"

namespace fuzz_support {

inline void quiet(void *, int, const char *) {}

inline Console *make_console() {
    log_set_sink(quiet, nullptr);
    char dir[] = "/tmp/kestrum-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    const std::string rom = std::string(dir) + "/70004.bin";
    // A branch to itself after a few words the ROM search checks nothing of.
    unsigned char image[64] = {0xFE, 0xFF, 0xFF, 0xEA};
    FILE *f = std::fopen(rom.c_str(), "wb");
    if (!f || std::fwrite(image, 1, sizeof image, f) != sizeof image || std::fclose(f) != 0)
        std::abort();
    console_set_bios_name(rom.c_str());
    console_set_use_jit(false); // the interpreter: every input runs the same way
    Console *c = console_create(nullptr);
    ::unlink(rom.c_str());
    ::rmdir(dir);
    if (!c)
        std::abort();
    return c;
}

} // namespace fuzz_support
