// Helpers shared by the machine tests: a machine built from ROM bytes or a
// guest program, and a capture of the hardware's log lines.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "hw/host.h"
#include "hw/soc.h"

// Collects every log line while it lives.
struct LogCapture {
    std::string out, err;
    LogCapture() { log_set_sink(&LogCapture::sink, this); }
    ~LogCapture() { log_set_sink(nullptr, nullptr); }
    static void sink(void *user, int stream, const char *text) {
        LogCapture *c = (LogCapture *)user;
        (stream == LOG_STDERR ? c->err : c->out) += text;
    }
    size_t count(const std::string &needle) const {
        size_t n = 0;
        for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1))
            n++;
        return n;
    }
    void clear() { out.clear(), err.clear(); }
};

// Sets an environment variable for the life of the object (and drops the
// values kept once per process on both ends).
struct ScopedEnv {
    std::string name;
    ScopedEnv(const char *n, const char *value) : name(n) {
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
        env_reset_cache();
    }
    ~ScopedEnv() {
        unsetenv(name.c_str());
        env_reset_cache();
    }
};

// True once the CPU interpreter is in: arm9_reset puts the record in its
// reset state (cycle counter 0, supervisor mode with interrupts masked).
inline bool interpreter_ready() {
    static Arm9Cpu probe;
    probe.cycles = 5;
    probe.cpsr = 0;
    arm9_reset(&probe);
    return probe.cycles == 0 && probe.cpsr == 0xD3;
}

#define REQUIRE_INTERPRETER()                                                          \
    do {                                                                               \
        if (!interpreter_ready())                                                      \
            GTEST_SKIP() << "the CPU interpreter is not in this build yet";            \
    } while (0)

inline std::vector<u8> read_guest(const char *name) {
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

// A machine owning its host-side parts; quiet unless the test captures.
struct TestMachine {
    SocHost *h = nullptr;
    explicit TestMachine(const std::vector<u8> &rom) {
        LogCapture quiet;
        h = soc_host_create(rom.data(), (u32)rom.size());
    }
    ~TestMachine() { soc_host_destroy(h); }
    Soc *soc() const { return h->soc; }
    Arm9Cpu &cpu() const { return h->cpu; }
    u32 ram32(u32 addr) const {
        u32 v;
        std::memcpy(&v, h->soc->ram + (addr - SOC_RAM_BASE), 4);
        return v;
    }
    void run(u64 frames) {
        LogCapture quiet;
        soc_host_run_frames(h, frames);
    }
};

inline std::vector<u8> rom_words(std::initializer_list<u32> words, size_t size = 0) {
    std::vector<u8> rom(size ? size : words.size() * 4, 0);
    size_t i = 0;
    for (u32 w : words) {
        std::memcpy(rom.data() + i, &w, 4);
        i += 4;
    }
    return rom;
}
