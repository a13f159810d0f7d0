// Drives the DSP block without a machine: a 16 MB RAM buffer at 0x10000000,
// captured log text, recorded RAM-written reports and environment variables
// that are removed again at the end of the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "zdsp/zdsp.h"

// The 16 MB RAM, from calloc so that pages nobody touches cost nothing.
struct RamBuffer {
    u8 *p;
    size_t n;
    explicit RamBuffer(size_t size) : p((u8 *)std::calloc(size, 1)), n(size) {}
    ~RamBuffer() { std::free(p); }
    RamBuffer(const RamBuffer &) = delete;
    RamBuffer &operator=(const RamBuffer &o) {
        std::memcpy(p, o.p, n);
        return *this;
    }
    bool operator==(const RamBuffer &o) const { return std::memcmp(p, o.p, n) == 0; }
    u8 &operator[](size_t i) { return p[i]; }
    u8 *data() { return p; }
};

struct ZdspFixture {
    static constexpr u32 RAM_BASE = 0x10000000;
    static constexpr u32 RAM_SIZE = 0x1000000;

    RamBuffer ram;
    std::unique_ptr<ZdspBlock> d;
    std::string log;
    std::vector<std::pair<u32, u32>> written; // (ARM address, length)
    std::vector<std::string> env_names;

    static void on_log(void *user, int, const char *text) { ((ZdspFixture *)user)->log += text; }
    static void on_written(void *user, u32 addr, u32 len) { ((ZdspFixture *)user)->written.push_back({addr, len}); }

    ZdspFixture() : ram(RAM_SIZE), d(new ZdspBlock) {
        env_reset_cache();
        log_set_sink(on_log, this);
        zdsp_init(d.get(), ram.data(), RAM_BASE, RAM_SIZE);
        zdsp_set_ram_written(d.get(), on_written, this);
    }
    ~ZdspFixture() {
        log_set_sink(nullptr, nullptr);
        for (auto &n : env_names)
            unsetenv(n.c_str());
        env_reset_cache();
    }
    void set_env(const char *name, const char *value) {
        setenv(name, value, 1);
        env_names.push_back(name);
        env_reset_cache();
    }

    u8 *sys(u32 addr, u32 len = 1) { return zdsp_system_pointer(d.get(), addr, len); }
    void put32(u32 addr, u32 v) {
        u8 *p = sys(addr, 4);
        ASSERT_NE(p, nullptr) << std::hex << addr;
        for (int i = 0; i < 4; i++)
            p[i] = (u8)(v >> (8 * i));
    }
    u32 get32(u32 addr) { return zdsp_system_read32(d.get(), addr); }
    void put_bytes(u32 addr, const std::vector<u8> &bytes) {
        u8 *p = sys(addr, (u32)bytes.size());
        ASSERT_NE(p, nullptr) << std::hex << addr;
        std::memcpy(p, bytes.data(), bytes.size());
    }
    std::vector<u8> bytes(u32 addr, u32 len) {
        u8 *p = sys(addr, len);
        return p ? std::vector<u8>(p, p + len) : std::vector<u8>();
    }
    // Counts the occurrences of `text` in the captured log.
    int log_count(const std::string &text) const {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    // Puts the movie firmware's four signature words into program memory.
    void load_movie_signature() {
        d->prog[0x0D00] = 0x2694;
        d->prog[0x0D32] = 0x1E03;
        d->prog[0x0D3E] = 0x1ABC;
        d->prog[0x0D5D] = 0x795F;
    }
};
