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
#include "tests/support/test_files.h"

// Collects the log lines written while it lives: `out` and `err` by stream,
// `text` both in order. Captures nest: the latest one takes the lines and
// hides them from those made before it (so a capture named `quiet` silences
// a stretch of a test), except for a LogTap, which passes them on; when it
// ends, the one before it takes over again.
class LogCapture {
  public:
    std::string out, err, text;

    LogCapture() : LogCapture(false) {}
    ~LogCapture() {
        LogCapture **p = &top();
        while (*p && *p != this)
            p = &(*p)->below_;
        if (*p)
            *p = below_;
        if (top())
            log_set_sink(&LogCapture::sink, top());
        else
            log_set_sink(nullptr, nullptr);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear() { out.clear(), err.clear(), text.clear(); }
    size_t count(const std::string &needle) const {
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            n++;
        return n;
    }
    bool contains(const std::string &needle) const { return text.find(needle) != std::string::npos; }

  protected:
    explicit LogCapture(bool pass_down) : pass_down_(pass_down), below_(top()) {
        top() = this;
        log_set_sink(&LogCapture::sink, this);
    }

  private:
    bool pass_down_;
    LogCapture *below_;

    static LogCapture *&top() {
        static LogCapture *t = nullptr;
        return t;
    }
    static void sink(void *user, int stream, const char *t) {
        for (LogCapture *c = (LogCapture *)user; c; c = c->pass_down_ ? c->below_ : nullptr) {
            (stream == LOG_STDERR ? c->err : c->out) += t;
            c->text += t;
        }
    }
};

// A capture that also passes every line on to the capture before it.
struct LogTap : LogCapture {
    LogTap() : LogCapture(true) {}
};

// Sets environment variables for the life of the object and makes the values
// kept once per process be read again; restores everything afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const char *name, const char *value) { set(name, value); }
    ScopedEnv(std::initializer_list<std::pair<const char *, const char *>> vars) {
        for (auto &v : vars)
            set(v.first, v.second);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    // A null value unsets the variable.
    void set(const char *name, const char *value) {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        env_reset_cache();
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
        env_reset_cache();
    }

  private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

// True once the CPU interpreter is in: arm9_reset puts the record in its
// reset state (cycle counter 0, supervisor mode with interrupts masked).
inline bool interpreter_ready() {
    static Arm9Cpu probe;
    probe.cycles = 5;
    probe.cpsr = 0;
    LogCapture quiet;
    arm9_reset(&probe);
    return probe.cycles == 0 && probe.cpsr == 0xD3;
}

#define REQUIRE_INTERPRETER()                                                          \
    do {                                                                               \
        if (!interpreter_ready())                                                      \
            GTEST_SKIP() << "the CPU interpreter is not in this build yet";            \
    } while (0)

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
