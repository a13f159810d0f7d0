// A whole machine built the way the console builds it (small zero ROM, no
// disc), for tests that drive the interrupt controller, the timers and the
// clocks directly. Log lines are captured instead of printed.
#pragma once
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cd/cd_image.h"
#include "common/env.h"
#include "common/log.h"
#include "hw/soc.h"

// Kept apart from the machine tests' own helpers of the same names.
namespace ictest {

struct TestMachine {
    Arm9Cpu cpu{};
    CdImage *disc = nullptr;
    u8 *rom = nullptr;
    std::vector<u32> fb;
    Soc *s = nullptr;
    std::string out;

    static void sink(void *user, int, const char *text)
    {
        static_cast<TestMachine *>(user)->out += text;
    }

    explicit TestMachine(u32 rom_size = 4096) : fb(SOC_FB_WIDTH * SOC_FB_HEIGHT)
    {
        log_set_sink(sink, this);
        disc = cd_image_create();
        rom = soc_alloc_rom_image(rom_size);
        s = soc_create(&cpu, rom, rom_size, disc, fb.data());
        out.clear();  // the creation banner
    }
    ~TestMachine()
    {
        soc_destroy(s);
        soc_free_rom_image(rom);
        cd_image_free(disc);
        log_set_sink(nullptr, nullptr);
        // Drop the values the machine cached per process, so each test starts
        // from the environment it sets and nothing stays allocated at exit.
        env_reset_cache();
    }
    TestMachine(const TestMachine &) = delete;
    TestMachine &operator=(const TestMachine &) = delete;

    u32 rd(u32 addr) { return soc_io_read(s, addr, 32); }
    void wr(u32 addr, u32 v) { soc_io_write(s, addr, v, 32); }
};

// Sets an environment variable for the lifetime of the object.
struct ScopedEnv {
    std::string name;
    bool had;
    std::string old;
    ScopedEnv(const char *n, const char *v) : name(n)
    {
        const char *o = std::getenv(n);
        had = o != nullptr;
        if (had)
            old = o;
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
        env_reset_cache();
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
        env_reset_cache();
    }
};

} // namespace ictest

using namespace ictest;
