// libFuzzer target over the debug program loader: the input is the program
// file (ELF, "BOOT" or raw); its first byte picks the load address given.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "fuzz_console.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    static Console *c = fuzz_support::make_console();
    static const std::string path = "/tmp/kestrum-fuzz-program-" + std::to_string(getpid()) + ".bin";
    if (size < 1)
        return 0;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    const u32 addresses[4] = {CONSOLE_NO_ADDRESS, 0x10000000, 0x10FFFFF0, 0xFFFFFFF0};
    console_load_program(c, path.c_str(), addresses[data[0] & 3], CONSOLE_NO_ADDRESS);
    ::unlink(path.c_str());
    return 0;
}
