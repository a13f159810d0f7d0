// A small libretro frontend that loads the built kestrum_libretro.so the way
// a real frontend does (dlopen) and records every call the core makes, and
// the test fixture that starts it over a system folder holding a boot ROM.
//
// Each test opens a fresh copy of the library file, so the core's
// process-wide state (log function, LED interface, VFLASH_FASTBOOT) starts
// anew.
#pragma once
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

#include <libretro.h>
#include "frontend/console.h"
#include "frontend_support.h"

namespace fe_test {

struct Frontend;
// The libretro callbacks below are plain function pointers with no user data, so they reach the
// recording Frontend through this one global; the fixture's SetUp points it at its own fe, and
// TearDown clears it after the core is gone.
inline Frontend *g_fe;

// One environment call as fe_env saw it, in the order the core made it. Only GET_VARIABLE fills
// detail; every other command leaves it empty.
struct EnvCall {
    unsigned cmd;
    std::string detail; // the variable key of GET_VARIABLE
};

// Two halves: the first group is read by the callbacks to decide their answers and is set by a
// test before start() or load(); the second group only grows as the core calls back, and tests
// compare it afterwards.
struct Frontend {
    // What the frontend offers.
    bool refuse_pixel_format = false;
    // Turning one of these off makes the matching environment call return false, as a frontend
    // without that feature would.
    bool offer_log = true;
    bool offer_led = true;
    bool offer_variables = true;
    const char *system_dir = nullptr;
    const char *save_dir = nullptr;
    // Answers GET_VARIABLE. The pointer handed to the core is this map's own string, so it stays
    // valid only while that entry is left unchanged.
    std::map<std::string, std::string> variables;
    // Ids that fe_input reports as held (1) on port 0, index 0.
    std::set<unsigned> pressed_pad;
    std::set<unsigned> pressed_keys;
    // Most stereo frames fe_batch accepts per call. SIZE_MAX takes everything, 0 takes nothing,
    // and a value in between leaves the rest with the core.
    size_t batch_limit = SIZE_MAX;
    bool use_batch = true;

    // What the core did.
    std::vector<EnvCall> env;
    bool no_game = false;
    // (description, id) pairs from every entry of the controller info array, flattened into one
    // list.
    std::vector<std::pair<std::string, unsigned>> controllers;
    std::vector<std::pair<std::string, std::string>> announced;
    std::vector<retro_input_descriptor> descriptors;
    std::vector<std::string> descriptor_text;
    std::vector<LogLine> log;
    std::vector<std::pair<std::string, unsigned>> messages;
    std::vector<std::pair<int, int>> leds;
    // Every input_state query, in the order the core made them, as (port, device, index, id).
    std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned>> polls;
    int poll_calls = 0;
    int video_frames = 0;
    unsigned width = 0, height = 0;
    size_t pitch = 0;
    // Only the pointer is kept; the pixels are not copied, so a test can compare it with the
    // console's own framebuffer.
    const void *last_frame = nullptr;
    // One slot per Core::run step, holding the stereo frames fe_batch accepted during that
    // retro_run.
    std::vector<size_t> audio_per_run;
    // Interleaved left/right samples from both audio callbacks, so its size is twice the stereo
    // frames received.
    std::vector<s16> audio;
    size_t single_samples = 0;

    // Drops the details so a test can compare the bare command order with a list of numbers.
    std::vector<unsigned> env_cmds() const {
        std::vector<unsigned> v;
        for (const auto &e : env)
            v.push_back(e.cmd);
        return v;
    }
    std::vector<std::string> leds_logged() const {
        std::vector<std::string> v;
        for (const auto &l : log) {
            // rfind with position 0 only matches at the start, so this is a prefix test.
            if (l.text.rfind("[kestrum] LEDs:", 0) == 0)
                v.push_back(l.text);
        }
        return v;
    }
};

// The text is formatted here because the va_list cannot outlive this call.
inline void fe_log(enum retro_log_level level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    g_fe->log.push_back({static_cast<int>(level), vformat(fmt, ap)});
    va_end(ap);
}

inline void fe_set_led(int led, int state) { g_fe->leds.emplace_back(led, state); }

// Every call is recorded, including commands this switch does not handle, which then return false
// as an unknown command would.
inline bool fe_env(unsigned cmd, void *data) {
    Frontend *fe = g_fe;
    EnvCall call{cmd, {}};
    bool result = false;
    switch (cmd) {
    case RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME:
        fe->no_game = *static_cast<bool *>(data);
        result = true;
        break;
    case RETRO_ENVIRONMENT_SET_CONTROLLER_INFO:
        // The controller info array ends at an entry whose types pointer is null.
        for (auto *info = static_cast<const retro_controller_info *>(data); info->types; info++) {
            for (unsigned i = 0; i < info->num_types; i++)
                fe->controllers.emplace_back(info->types[i].desc, info->types[i].id);
        }
        result = true;
        break;
    case RETRO_ENVIRONMENT_SET_VARIABLES:
        // The array ends at a null key. The options are recorded even when offer_variables is off,
        // so a test still sees the announcement while the core is told it was refused.
        for (auto *v = static_cast<const retro_variable *>(data); v->key; v++)
            fe->announced.emplace_back(v->key, v->value);
        result = fe->offer_variables;
        break;
    case RETRO_ENVIRONMENT_GET_LOG_INTERFACE:
        if (fe->offer_log) {
            static_cast<retro_log_callback *>(data)->log = fe_log;
            result = true;
        }
        break;
    case RETRO_ENVIRONMENT_SET_PIXEL_FORMAT:
        // Accepts XRGB8888 alone, and nothing at all when refuse_pixel_format is set.
        result = !fe->refuse_pixel_format && *static_cast<retro_pixel_format *>(data) == RETRO_PIXEL_FORMAT_XRGB8888;
        break;
    case RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS:
        // A later SET_INPUT_DESCRIPTORS replaces the earlier list rather than adding to it, as
        // after a second load.
        fe->descriptors.clear();
        fe->descriptor_text.clear();
        for (auto *d = static_cast<const retro_input_descriptor *>(data); d->description; d++) {
            fe->descriptors.push_back(*d);
            fe->descriptor_text.push_back(d->description);
        }
        result = true;
        break;
    case RETRO_ENVIRONMENT_GET_SYSTEM_DIRECTORY:
        *static_cast<const char **>(data) = fe->system_dir;
        result = fe->system_dir != nullptr;
        break;
    case RETRO_ENVIRONMENT_GET_SAVE_DIRECTORY:
        *static_cast<const char **>(data) = fe->save_dir;
        result = fe->save_dir != nullptr;
        break;
    case RETRO_ENVIRONMENT_GET_VARIABLE: {
        auto *v = static_cast<retro_variable *>(data);
        call.detail = v->key;
        auto it = fe->variables.find(v->key);
        // With offer_variables off, a key set in the map is still refused;
        // WithoutCoreOptionSupport relies on this.
        if (fe->offer_variables && it != fe->variables.end()) {
            v->value = it->second.c_str();
            result = true;
        }
        break;
    }
    case RETRO_ENVIRONMENT_SET_MESSAGE: {
        auto *m = static_cast<const retro_message *>(data);
        fe->messages.emplace_back(m->msg, m->frames);
        result = true;
        break;
    }
    case RETRO_ENVIRONMENT_GET_LED_INTERFACE:
        if (fe->offer_led) {
            static_cast<retro_led_interface *>(data)->set_led_state = fe_set_led;
            result = true;
        }
        break;
    default: break;
    }
    // Appended after the switch so that GET_VARIABLE's key is already in detail.
    fe->env.push_back(call);
    return result;
}

inline void fe_video(const void *data, unsigned width, unsigned height, size_t pitch) {
    g_fe->video_frames++;
    g_fe->width = width;
    g_fe->height = height;
    g_fe->pitch = pitch;
    g_fe->last_frame = data;
}

inline void fe_sample(int16_t left, int16_t right) {
    g_fe->audio.push_back(left);
    g_fe->audio.push_back(right);
    g_fe->single_samples++;
}

inline size_t fe_batch(const int16_t *data, size_t frames) {
    // n is the smaller of what the core offers and batch_limit. For example, 735 frames offered
    // with a limit of 100 gives n = 100, and returning 100 tells the core that 635 were not taken.
    size_t n = frames < g_fe->batch_limit ? frames : g_fe->batch_limit;
    g_fe->audio.insert(g_fe->audio.end(), data, data + 2 * n);
    // Adds to the slot Core::run pushed for the current retro_run.
    g_fe->audio_per_run.back() += n;
    return n;
}

inline void fe_poll() { g_fe->poll_calls++; }

// Only port 0, index 0 can report a pressed id. Every other port, index or device type reads as
// released.
inline int16_t fe_input(unsigned port, unsigned device, unsigned index, unsigned id) {
    g_fe->polls.emplace_back(port, device, index, id);
    if (port != 0 || index != 0)
        return 0;
    if (device == RETRO_DEVICE_JOYPAD)
        return g_fe->pressed_pad.count(id) ? 1 : 0;
    if (device == RETRO_DEVICE_KEYBOARD)
        return g_fe->pressed_keys.count(id) ? 1 : 0;
    return 0;
}

// One loaded copy of the core library.
struct Core {
    // Path of this instance's private copy of the library. A new path makes dlopen map a separate
    // instance with its own statics.
    std::string copy;
    void *handle = nullptr;
// The pointer type comes from libretro.h's declaration of the same name, so a signature mismatch
// fails to compile.
#define CORE_FN(name) decltype(&::name) name = nullptr
    CORE_FN(retro_set_environment);
    CORE_FN(retro_set_video_refresh);
    CORE_FN(retro_set_audio_sample);
    CORE_FN(retro_set_audio_sample_batch);
    CORE_FN(retro_set_input_poll);
    CORE_FN(retro_set_input_state);
    CORE_FN(retro_init);
    CORE_FN(retro_deinit);
    CORE_FN(retro_api_version);
    CORE_FN(retro_get_system_info);
    CORE_FN(retro_get_system_av_info);
    CORE_FN(retro_set_controller_port_device);
    CORE_FN(retro_reset);
    CORE_FN(retro_run);
    CORE_FN(retro_serialize_size);
    CORE_FN(retro_serialize);
    CORE_FN(retro_unserialize);
    CORE_FN(retro_cheat_reset);
    CORE_FN(retro_cheat_set);
    CORE_FN(retro_load_game);
    CORE_FN(retro_load_game_special);
    CORE_FN(retro_unload_game);
    CORE_FN(retro_get_region);
    CORE_FN(retro_get_memory_data);
    CORE_FN(retro_get_memory_size);
#undef CORE_FN
    // Resolved on its own and not counted in missing, so it can stay null; the fixture's soc()
    // checks for that.
    Console *(*current)() = nullptr;
    int missing = 0;

    explicit Core(const std::string &dir) {
        copy = dir + "/kestrum_libretro_copy.so";
        std::vector<u8> bytes = read_file(std::string(KESTRUM_BINARY_DIR) + "/kestrum_libretro.so");
        EXPECT_FALSE(bytes.empty()) << "build kestrum_libretro.so first";
        EXPECT_TRUE(write_file(copy, bytes));
        // RTLD_LOCAL keeps this copy's symbols out of the global namespace, so they do not bind to
        // the core linked into the test program or to other copies.
        handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        // On failure every entry point stays null; SetUp's ASSERT on handle stops the test before
        // any of them is called.
        if (!handle)
            return;
#define CORE_SYM(name) name = reinterpret_cast<decltype(name)>(sym(#name))
        CORE_SYM(retro_set_environment);
        CORE_SYM(retro_set_video_refresh);
        CORE_SYM(retro_set_audio_sample);
        CORE_SYM(retro_set_audio_sample_batch);
        CORE_SYM(retro_set_input_poll);
        CORE_SYM(retro_set_input_state);
        CORE_SYM(retro_init);
        CORE_SYM(retro_deinit);
        CORE_SYM(retro_api_version);
        CORE_SYM(retro_get_system_info);
        CORE_SYM(retro_get_system_av_info);
        CORE_SYM(retro_set_controller_port_device);
        CORE_SYM(retro_reset);
        CORE_SYM(retro_run);
        CORE_SYM(retro_serialize_size);
        CORE_SYM(retro_serialize);
        CORE_SYM(retro_unserialize);
        CORE_SYM(retro_cheat_reset);
        CORE_SYM(retro_cheat_set);
        CORE_SYM(retro_load_game);
        CORE_SYM(retro_load_game_special);
        CORE_SYM(retro_unload_game);
        CORE_SYM(retro_get_region);
        CORE_SYM(retro_get_memory_data);
        CORE_SYM(retro_get_memory_size);
#undef CORE_SYM
        current = reinterpret_cast<Console *(*)()>(dlsym(handle, "console_current"));
    }
    // The library stays mapped: a core may leave process-wide helpers (the
    // graphics engine's workers, for one) that outlive its last console,
    // and the sanitizer's reports need its symbols.
    ~Core() { ::remove(copy.c_str()); }
    // Counts each entry point that dlsym cannot find; SetUp requires the count to be zero.
    void *sym(const char *name) {
        void *p = dlsym(handle, name);
        if (!p)
            missing++;
        return p;
    }
    // The frontend's usual start-up: environment, callbacks, init.
    void start() {
        // The environment goes first, so the core's announcements in retro_set_environment reach
        // fe_env before retro_init runs.
        retro_set_environment(fe_env);
        retro_set_video_refresh(fe_video);
        retro_set_audio_sample(fe_sample);
        retro_set_audio_sample_batch(fe_batch);
        retro_set_input_poll(fe_poll);
        retro_set_input_state(fe_input);
        retro_init();
    }
    void run(int frames = 1) {
        for (int i = 0; i < frames; i++) {
            // The slot is pushed before retro_run so fe_batch, which adds to back(), has a slot
            // for this run.
            g_fe->audio_per_run.push_back(0);
            retro_run();
        }
    }
};

// Writes a generated disc: `sectors` raw mode-1 sectors (sync pattern, BCD
// header, zero data) in a BIN behind a cue sheet with a data track and an
// audio track, or the same count of 2,048-byte sectors as an ISO. Returns the
// path to load.
inline std::string write_disc(const TempDir &dir, u32 sectors, bool cue) {
    if (!cue) {
        std::string iso = dir / "disc.iso";
        EXPECT_TRUE(write_file(iso, std::vector<u8>(sectors * 2048, 0)));
        return iso;
    }
    // Each raw sector is 2,352 bytes. Only the 12-byte sync and the 4-byte header are written; the
    // data stays zero.
    std::vector<u8> bin(sectors * 2352, 0);
    for (u32 l = 0; l < sectors; l++) {
        u8 *p = &bin[l * 2352];
        // Bytes 1 to 10 become 0xFF while bytes 0 and 11 stay 0, which forms the CD sync pattern.
        std::memset(p + 1, 0xFF, 10);
        // Sector addresses start 150 sectors (two seconds) in, and m, sec and f are written as
        // BCD. LBA 16 gives a = 166, so m = 0, sec = 2, f = 16, and the header is 00 02 16 01.
        u32 a = l + 150;
        u32 m = a / 4500, sec = a / 75 % 60, f = a % 75;
        p[12] = static_cast<u8>(m / 10 << 4 | m % 10);
        p[13] = static_cast<u8>(sec / 10 << 4 | sec % 10);
        p[14] = static_cast<u8>(f / 10 << 4 | f % 10);
        p[15] = 1;
    }
    EXPECT_TRUE(write_file(dir / "disc.bin", bin));
    // The audio track starts at sector 10, or at the last sector of a
    // smaller BIN: an INDEX past the end of its file is refused.
    char audio[24];
    // For example, 16 sectors gives 00:00:10, and 4 sectors gives 00:00:03.
    std::snprintf(audio, sizeof audio, "00:00:%02u", sectors > 10 ? 10u : sectors - 1);
    std::string sheet = "REM generated\nTITLE \"Test disc\"\nFILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                        "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 " +
                        std::string(audio) + "\n";
    std::string path = dir / "disc.cue";
    EXPECT_TRUE(write_file(path, std::vector<u8>(sheet.begin(), sheet.end())));
    return path;
}

class Libretro : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing both variables keeps the calling shell from redirecting the boot ROM search or
        // switching fast boot.
        unsetenv("KESTRUM_BIOS");
        unsetenv("VFLASH_FASTBOOT");
        g_fe = &fe;
        // The test boot ROM is placed as kestrum/70004.bin in a fresh system folder. Tests that
        // need another ROM overwrite this file before load().
        ASSERT_EQ(mkdir((sys / "kestrum").c_str(), 0755), 0);
        std::vector<u8> rom = read_file(testrom_path());
        ASSERT_FALSE(rom.empty());
        ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", rom));
        ASSERT_EQ(mkdir((sys / "saves").c_str(), 0755), 0);
        // Kept as fixture members so the c_str pointers handed to fe remain valid for the whole
        // test.
        system_dir = sys.path;
        save_dir = sys / "saves";
        fe.system_dir = system_dir.c_str();
        fe.save_dir = save_dir.c_str();
        // The library copy lives in libdir, apart from the system folder, so the copy does not
        // appear among the files the core searches.
        core = std::make_unique<Core>(libdir.path);
        ASSERT_NE(core->handle, nullptr);
        ASSERT_EQ(core->missing, 0);
    }
    void TearDown() override {
        core.reset();
        g_fe = nullptr;
        // Cleared again because some tests set it with setenv, and the process environment
        // outlives the test.
        unsetenv("VFLASH_FASTBOOT");
    }
    bool load(const char *path = nullptr) {
        // Only the path is filled in (data null, size 0), since the core opens the file itself. A
        // null path instead passes no game_info at all.
        retro_game_info info = {path, nullptr, 0, nullptr};
        return core->retro_load_game(path ? &info : nullptr);
    }
    // A boot ROM that only spins: it touches neither the flash nor the card.
    void use_spin_rom() { ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", rom_image(64, 0xEAFFFFFE))); }
    std::string flash_path() const { return save_dir + "/kestrum/sysflash.bin"; }
    std::string card_path() const { return save_dir + "/kestrum/memcard.bin"; }
    // Null when the console lookup was not exported or no console is loaded, so tests can ASSERT
    // on it.
    Soc *soc() const { return core->current && core->current() ? core->current()->soc : nullptr; }

    Frontend fe;
    TempDir sys, libdir;
    std::string system_dir, save_dir;
    std::unique_ptr<Core> core;
};

} // namespace fe_test
