// The machine every hardware test runs on, with the capture of the log lines
// and the environment variables a test sets: one fixture for the tests of hw/
// and of the blocks that run guest programs on the whole machine.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cd/cd_image.h"
#include "common/env.h"
#include "common/log.h"
#include "hw/host.h"
#include "hw/soc.h"
#include "tests/support/capture.h"
#include "tests/support/test_files.h"

// The raw binary of a guest program built with the test suite. A missing one
// fails the test and gives a ROM of one zero word, so a machine can still be
// built.
inline std::vector<u8> read_guest(const char *name) {
    std::string path = std::string(KESTRUM_GUEST_DIR) + "/" + name + ".bin";
    std::vector<u8> bytes = read_file(path);
    if (bytes.empty()) {
        ADD_FAILURE() << "missing guest program " << path;
        bytes.resize(4, 0);
    }
    return bytes;
}

// A boot ROM of the given words, zero-filled up to `size` bytes when given.
inline std::vector<u8> rom_words(std::initializer_list<u32> words, size_t size = 0) {
    std::vector<u8> rom(size ? size : words.size() * 4, 0);
    size_t i = 0;
    for (u32 w : words) {
        std::memcpy(rom.data() + i, &w, 4);
        i += 4;
    }
    return rom;
}

// A machine built the way the console builds it (hw/host.h), booting the given
// ROM (a zero ROM of 4 KB by default) with no disc. Its creation is quiet;
// from then on `log` holds every line it writes while it lives, and passes
// them on to a capture the test made before the machine.
struct TestMachine {
    SocHost *h;
    LogTap log;

    explicit TestMachine(const std::vector<u8> &rom = std::vector<u8>(4096, 0)) : h(create(rom)) {}
    ~TestMachine() { soc_host_destroy(h); }
    TestMachine(const TestMachine &) = delete;
    TestMachine &operator=(const TestMachine &) = delete;

    Soc *soc() const { return h->soc; }
    Arm9Cpu &cpu() const { return h->cpu; }

    // Runs frames without a word in the log.
    void run(u64 frames) {
        LogCapture quiet;
        soc_host_run_frames(h, frames);
    }

    // RAM and bus short-hands.
    u32 ram32(u32 addr) const {
        u32 v;
        std::memcpy(&v, h->soc->ram + (addr - SOC_RAM_BASE), 4);
        return v;
    }
    u32 r32(u32 a) { return soc_read32(h->soc, a); }
    u32 r8(u32 a) { return soc_read8(h->soc, a); }
    void w32(u32 a, u32 v) { soc_write32(h->soc, a, v); }
    void w8(u32 a, u32 v) { soc_write8(h->soc, a, v); }
    // Register dispatch by physical address, without the bus and its TLB.
    u32 rd(u32 addr) { return soc_io_read(h->soc, addr, 32); }
    void wr(u32 addr, u32 v) { soc_io_write(h->soc, addr, v, 32); }
    // Level of an interrupt line as its block drives it.
    bool line(u32 n) const { return (h->soc->ic.raw >> n) & 1; }

  private:
    static SocHost *create(const std::vector<u8> &rom) {
        LogCapture quiet;
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size());
        if (!h)
            std::abort(); // only an empty or oversized ROM fails: a broken test
        return h;
    }
};
