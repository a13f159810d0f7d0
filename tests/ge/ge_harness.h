// Drives the graphics engine without a CPU: a 16 MB RAM buffer, a GeState,
// LCD registers with a recorded interrupt line, a list writer, captured log
// text and recorded code invalidations.
#pragma once
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "common/env.h"
#include "common/log.h"
#include "ge/ge.h"
#include "ge/ge_internal.h"

// Drops the environment cache at the end of a test, so that the values it
// keeps are freed before the leak check at exit.
struct EnvCacheGuard {
    ~EnvCacheGuard() { env_reset_cache(); }
};

struct GeHarness {
    std::vector<u8> ram;
    GeState ge{};
    u32 lcd[1024]{};
    u32 log_count = 0, busy = 0, lists = 0;
    u64 done_us = 0;
    GeLcdPort port{};
    std::vector<std::pair<int, int>> lines; // (line, level) as driven
    u32 wp = 0;                             // list writer position (guest address)
    std::string log;
    std::vector<std::string> env_names;

    // RAM the lists reported written (through the port, or by run_list).
    static inline std::vector<std::pair<u32, u64>> invalidations;

    static void on_line(void *user, int line, int level) { ((GeHarness *)user)->lines.push_back({line, level}); }
    static u32 on_read32(void *user, u32 addr) { return ge_read32(&((GeHarness *)user)->ge, addr); }
    static void on_log(void *user, int, const char *text) { ((GeHarness *)user)->log += text; }
    static void on_invalidate(void *, u32 a, u32 l) { invalidations.push_back({a, l}); }

    // Surface at the start of RAM; full clip window; lists at 0x10800000.
    GeHarness() : ram(GE_RAM_SIZE, 0) {
        env_reset_cache();
        ge_reset_process_state();
        ge_depth_ensure_ready();
        invalidations.clear();
        log_set_sink(on_log, this);
        ge.ram = ram.data();
        ge.ram_size = GE_RAM_SIZE;
        ge.surface_base = GE_RAM_BASE;
        ge.first_valid_row = 0;
        ge.clip_x0 = 0;
        ge.clip_y0 = 0;
        ge.clip_x1 = 1023;
        ge.clip_y1 = 1023;
        port.ge = &ge;
        port.ram = ram.data();
        port.regs = lcd;
        port.log_count = &log_count;
        port.busy = &busy;
        port.done_time_us = &done_us;
        port.lists_started = &lists;
        port.user = this;
        port.set_line = on_line;
        port.read32 = on_read32;
        port.ram_written = on_invalidate;
        wp = 0x10800000;
    }
    ~GeHarness() {
        log_set_sink(nullptr, nullptr);
        g_ge_setup_observer = nullptr;
        for (auto &n : env_names)
            unsetenv(n.c_str());
        env_reset_cache();
        ge_reset_process_state();
    }

    void setenv_(const char *name, const char *value) {
        ::setenv(name, value, 1);
        env_names.push_back(name);
        env_reset_cache();
    }

    // RAM access by guest address.
    void w32(u32 a, u32 v) { std::memcpy(&ram[a - GE_RAM_BASE], &v, 4); }
    u32 r32(u32 a) const {
        u32 v;
        std::memcpy(&v, &ram[a - GE_RAM_BASE], 4);
        return v;
    }
    // Surface pixels (surface at the start of RAM unless moved).
    u16 px(u32 x, u32 y) const {
        u16 v;
        std::memcpy(&v, &ram[ge.surface_base - GE_RAM_BASE + ge_tiled_offset(x, y)], 2);
        return v;
    }
    void set_px(u32 x, u32 y, u16 v) {
        std::memcpy(&ram[ge.surface_base - GE_RAM_BASE + ge_tiled_offset(x, y)], &v, 2);
    }

    // List writer.
    u32 at() const { return wp; }
    GeHarness &emit(u32 w) {
        w32(wp, w);
        wp += 4;
        return *this;
    }
    GeHarness &emit(std::initializer_list<u32> ws) {
        for (u32 w : ws)
            emit(w);
        return *this;
    }
    // Runs the list at `list` and records what it wrote, as the LCD
    // controller's port reports it.
    void run_list(u32 list) {
        const GeWritten w = ge_run_list(&ge, list);
        if (w.len)
            on_invalidate(this, w.addr, w.len);
    }
    // Runs everything emitted since `start`, ended with op 0x04.
    void run(u32 start = 0x10800000) {
        emit(0x04000000);
        run_list(start);
    }
    float depth(int x, int y) const { return ge_depth_buffer()[y * 1024 + x]; }
    u8 alpha(int x, int y) const { return ge_alpha_buffer()[y * 1024 + x]; }
};

static inline u16 f16(double v) { return ge_float16_from_double(v); }
static inline u32 half2(double lo, double hi) { return (u32)f16(lo) | (u32)f16(hi) << 16; }

// A vertex as the rasteriser sees it.
static inline GeVertex gv(float sx, float sy, float cz = 1.0f, u16 colour = 0x7FFF) {
    GeVertex v{};
    v.sx = sx;
    v.sy = sy;
    v.cz = cz;
    v.colour = colour;
    v.in_front = 1;
    v.lr = v.lg = v.lb = 1.0f;
    return v;
}
