// A whole machine for the peripheral tests, with the log captured, the
// environment variables of a test set and restored, and short-hands for bus
// accesses.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cd/cd_image.h"
#include "common/env.h"
#include "common/log.h"
#include "cpu/arm9.h"
#include "hw/soc.h"

namespace periph_test {

// Sets environment variables for the lifetime of the object and makes the
// once-per-process settings read them again; restores everything after.
class EnvScope {
  public:
    EnvScope() = default;
    EnvScope(std::initializer_list<std::pair<const char *, const char *>> vars) {
        for (auto &v : vars)
            set(v.first, v.second);
    }
    void set(const char *name, const char *value) {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        env_reset_cache();
    }
    ~EnvScope() {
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

// Collects everything the hardware logs.
class LogCapture {
  public:
    LogCapture() { log_set_sink(&LogCapture::sink, this); }
    ~LogCapture() { log_set_sink(nullptr, nullptr); }
    std::string text;
    void clear() { text.clear(); }
    size_t count(const std::string &needle) const {
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            n++;
        return n;
    }
    bool contains(const std::string &needle) const { return text.find(needle) != std::string::npos; }

  private:
    static void sink(void *user, int, const char *t) { static_cast<LogCapture *>(user)->text += t; }
};

// A machine with a boot ROM image (zero words unless given) and no disc.
struct Machine {
    Arm9Cpu cpu{};
    CdImage *disc = nullptr;
    u8 *rom = nullptr;
    std::vector<u32> fb = std::vector<u32>(SOC_FB_WIDTH * SOC_FB_HEIGHT);
    Soc *s = nullptr;

    explicit Machine(const std::vector<u8> &image = std::vector<u8>(4096, 0)) {
        disc = cd_image_create();
        rom = soc_alloc_rom_image((u32)image.size());
        std::memcpy(rom, image.data(), image.size());
        s = soc_create(&cpu, rom, (u32)image.size(), disc, fb.data());
    }
    ~Machine() {
        soc_destroy(s);
        soc_free_rom_image(rom);
        cd_image_free(disc);
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    u32 r32(u32 a) { return soc_read32(s, a); }
    u32 r8(u32 a) { return soc_read8(s, a); }
    void w32(u32 a, u32 v) { soc_write32(s, a, v); }
    void w8(u32 a, u32 v) { soc_write8(s, a, v); }
    bool line(u32 n) const { return (s->ic.raw >> n) & 1; }
};

// The raw binary of a guest program built with the test suite.
inline std::vector<u8> guest_program(const char *name) {
    std::string path = std::string(KESTRUM_GUEST_DIR) + "/" + name + ".bin";
    std::ifstream f(path, std::ios::binary);
    std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        ADD_FAILURE() << "missing guest program " << path;
    if (bytes.empty())
        bytes.resize(4, 0);
    return bytes;
}

} // namespace periph_test
