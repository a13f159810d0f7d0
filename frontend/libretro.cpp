// libretro entry points: core options, controller description, loading and
// unloading, and the per-frame hand-over of input, LEDs, video and audio.
#include <libretro.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "frontend/console.h"
#include "hw/soc.h"
#include "jit/jit.h"
#include "sound/audio_ring.h"

namespace {

retro_environment_t g_env;
retro_video_refresh_t g_video;
retro_audio_sample_t g_sample;
retro_audio_sample_batch_t g_batch;
retro_input_poll_t g_poll;
retro_input_state_t g_input;

Console *g_console;
// A state saved on the other CPU was loaded into this game (said once a
// game: the CPU is chosen at each load, so a later load may pair it with
// another peer or another option, while a netplay session that keeps
// failing its checks loads a state at every failure).
bool g_told_other_cpu;
std::string g_sysflash_path;
std::string g_memcard_path;

// Audio hand-over: two video frames' worth of stereo samples.
enum : u32 { HANDOVER_SAMPLES = 2940, SILENT_FRAME_SAMPLES = 1470 };
s16 g_handover[HANDOVER_SAMPLES];
u32 g_handover_pos;
u32 g_handover_count;

// LED reporting.
u32 g_prev_leds = 0xFFFFFFFFu;
bool g_led_asked;
bool g_led_ok;
retro_led_interface g_led;

const retro_variable kVariables[] = {
    {"kestrum_bios", "Boot ROM (Restart); Automatic|70004.bin (German)|vflash_us.bin (US)"},
    {"kestrum_language",
     "Console Language (Restart); Boot ROM's own|English (US)|English (UK)|French|Spanish|German|Dutch"},
    {"kestrum_cpu", "CPU Emulation (Restart); JIT|Interpreter"},
    {nullptr, nullptr},
};

const retro_controller_description kControllers[] = {
    {"V.Flash Controller", RETRO_DEVICE_JOYPAD},
};

const retro_controller_info kControllerInfo[] = {
    {kControllers, 1},
    {nullptr, 0},
};

#define KESTRUM_PAD(id, text)                                                                                          \
    { 0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_##id, text }
const retro_input_descriptor kInputDescriptors[] = {
    KESTRUM_PAD(UP, "Up"),           KESTRUM_PAD(DOWN, "Down"),       KESTRUM_PAD(LEFT, "Left"),
    KESTRUM_PAD(RIGHT, "Right"),     KESTRUM_PAD(A, "Red"),           KESTRUM_PAD(B, "Yellow"),
    KESTRUM_PAD(X, "Green"),         KESTRUM_PAD(Y, "Blue"),          KESTRUM_PAD(START, "OK"),
    KESTRUM_PAD(SELECT, "Exit"),     KESTRUM_PAD(L, "Left Shoulder"), KESTRUM_PAD(R, "Right Shoulder"),
    KESTRUM_PAD(L3, "Stick Button"), KESTRUM_PAD(L2, "Question"),     KESTRUM_PAD(R2, "Book"),
    {0, 0, 0, 0, nullptr},
};
#undef KESTRUM_PAD

// Input word bits of the joypad, polled in the order of the descriptors.
const struct {
    unsigned id;
    u32 bit;
} kPadBits[] = {
    {RETRO_DEVICE_ID_JOYPAD_UP, 0},     {RETRO_DEVICE_ID_JOYPAD_DOWN, 1}, {RETRO_DEVICE_ID_JOYPAD_LEFT, 2},
    {RETRO_DEVICE_ID_JOYPAD_RIGHT, 3},  {RETRO_DEVICE_ID_JOYPAD_A, 4},    {RETRO_DEVICE_ID_JOYPAD_B, 5},
    {RETRO_DEVICE_ID_JOYPAD_X, 6},      {RETRO_DEVICE_ID_JOYPAD_Y, 7},    {RETRO_DEVICE_ID_JOYPAD_START, 8},
    {RETRO_DEVICE_ID_JOYPAD_SELECT, 9}, {RETRO_DEVICE_ID_JOYPAD_L, 10},   {RETRO_DEVICE_ID_JOYPAD_R, 11},
    {RETRO_DEVICE_ID_JOYPAD_L3, 12},    {RETRO_DEVICE_ID_JOYPAD_L2, 13},  {RETRO_DEVICE_ID_JOYPAD_R2, 14},
};

// Keyboard keys 1-7, 8, 9, Home and End. Keys 8 and 9 take bits 23 and 22.
const struct {
    unsigned key;
    u32 bit;
} kKeyBits[] = {
    {RETROK_1, 15}, {RETROK_2, 16}, {RETROK_3, 17}, {RETROK_4, 18},    {RETROK_5, 19},   {RETROK_6, 20},
    {RETROK_7, 21}, {RETROK_8, 23}, {RETROK_9, 22}, {RETROK_HOME, 25}, {RETROK_END, 24},
};

const struct {
    const char *option;
    const char *code;
} kLanguages[] = {
    {"English (US)", "en-us"}, {"English (UK)", "en-uk"}, {"French", "fr"},
    {"Spanish", "es"},         {"German", "de"},          {"Dutch", "nl"},
};

bool env_call(unsigned cmd, void *data) { return g_env && g_env(cmd, data); }

const char *get_variable(const char *key) {
    retro_variable var = {key, nullptr};
    if (!env_call(RETRO_ENVIRONMENT_GET_VARIABLE, &var))
        return nullptr;
    return var.value;
}

// Frames run by one retro_run while fast boot lasts (the first included). A
// fixed count, never a host-time budget: the same guest, disc and inputs must
// reach the same state on every host and every run, or netplay, run-ahead
// and recorded input fall apart. A busy boot frame costs about 3 ms on the
// interpreter and well under 1 ms under the JIT on a typical host (see
// bench_machine), so four of them stay within about one frame's time (16.7
// ms) under either CPU while the boot sequence passes four times as fast.
constexpr u32 FASTBOOT_FRAMES_PER_RUN = 4;

void reset_handover() {
    g_handover_pos = 0;
    g_handover_count = 0;
}

// Forms "<save dir>/kestrum/<name>", creating the folder. Empty when the
// path cannot be formed (then that file is neither read nor written).
std::string save_path(const char *dir, const char *name) {
    char *folder = nullptr;
    char *path = nullptr;
    std::string result;
    if (console_path_join(&folder, dir, "kestrum") && console_path_join(&path, folder, name)) {
        ::mkdir(folder, 0755);
        result = path;
    } else {
        console_log(RETRO_LOG_WARN, "Kestrum: the save file '%s/kestrum/%s' is skipped: the path cannot be formed\n",
                    dir, name);
    }
    std::free(folder);
    std::free(path);
    return result;
}

const char *save_directory() {
    const char *dir = nullptr;
    if (!env_call(RETRO_ENVIRONMENT_GET_SAVE_DIRECTORY, &dir) || !dir || !*dir)
        return nullptr;
    return dir;
}

// Writes the two save files when they changed, then destroys the console.
void unload_console() {
    reset_handover();
    if (!g_console)
        return;
    if (!g_memcard_path.empty() && !console_save_memcard(g_console, g_memcard_path.c_str())) {
        const int err = errno;
        console_log(RETRO_LOG_ERROR, "Kestrum: could not write memory card '%s'\n", g_memcard_path.c_str());
        console_log(RETRO_LOG_ERROR, "Kestrum: %s; the previous file is kept\n", std::strerror(err));
    }
    if (!g_sysflash_path.empty() && !console_save_sysflash(g_console, g_sysflash_path.c_str())) {
        const int err = errno;
        console_log(RETRO_LOG_ERROR, "Kestrum: could not write system flash '%s'\n", g_sysflash_path.c_str());
        console_log(RETRO_LOG_ERROR, "Kestrum: %s; the previous file is kept\n", std::strerror(err));
    }
    console_destroy(g_console);
    g_console = nullptr;
    g_memcard_path.clear();
    g_sysflash_path.clear();
}

} // namespace

extern "C" RETRO_API Console *console_current() { return g_console; }

RETRO_API void retro_set_environment(retro_environment_t cb) {
    g_env = cb;
    bool no_game = true;
    env_call(RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME, &no_game);
    env_call(RETRO_ENVIRONMENT_SET_CONTROLLER_INFO, const_cast<retro_controller_info *>(kControllerInfo));
    env_call(RETRO_ENVIRONMENT_SET_VARIABLES, const_cast<retro_variable *>(kVariables));
}

RETRO_API void retro_set_video_refresh(retro_video_refresh_t cb) { g_video = cb; }
RETRO_API void retro_set_audio_sample(retro_audio_sample_t cb) { g_sample = cb; }
RETRO_API void retro_set_audio_sample_batch(retro_audio_sample_batch_t cb) { g_batch = cb; }
RETRO_API void retro_set_input_poll(retro_input_poll_t cb) { g_poll = cb; }
RETRO_API void retro_set_input_state(retro_input_state_t cb) { g_input = cb; }

RETRO_API void retro_init(void) {
    console_log = console_log_noop;
    retro_log_callback log = {nullptr};
    if (env_call(RETRO_ENVIRONMENT_GET_LOG_INTERFACE, &log) && log.log)
        console_log = log.log;
    console_log(RETRO_LOG_INFO, "Kestrum: JIT %s\n", jit_description());
}

RETRO_API void retro_deinit(void) {
    // A console still loaded is unloaded as retro_unload_game would, so its
    // save files are not lost.
    unload_console();
    reset_handover();
}

RETRO_API unsigned retro_api_version(void) { return RETRO_API_VERSION; }

RETRO_API void retro_get_system_info(struct retro_system_info *info) {
    std::memset(info, 0, sizeof(*info));
    info->library_name = "Kestrum";
    info->library_version = "0.7";
    info->valid_extensions = "cue|bin|iso";
    info->need_fullpath = true;
    info->block_extract = true;
}

RETRO_API void retro_get_system_av_info(struct retro_system_av_info *info) {
    std::memset(info, 0, sizeof(*info));
    info->geometry.base_width = 320;
    info->geometry.base_height = 240;
    info->geometry.max_width = CONSOLE_FB_WIDTH;
    info->geometry.max_height = CONSOLE_FB_HEIGHT;
    info->geometry.aspect_ratio = 4.0f / 3.0f;
    info->timing.fps = 60.0;
    info->timing.sample_rate = 44100.0;
}

RETRO_API void retro_set_controller_port_device(unsigned, unsigned) {}

RETRO_API void retro_reset(void) { console_log(RETRO_LOG_WARN, "Kestrum: reset is not implemented yet\n"); }

RETRO_API void retro_run(void) {
    Console *c = g_console;
    if (!c)
        return;
    if (g_poll)
        g_poll();

    u32 input = 0;
    if (g_input) {
        for (const auto &p : kPadBits) {
            if (g_input(0, RETRO_DEVICE_JOYPAD, 0, p.id))
                input |= 1u << p.bit;
        }
        for (const auto &k : kKeyBits) {
            if (g_input(0, RETRO_DEVICE_KEYBOARD, 0, k.key))
                input |= 1u << k.bit;
        }
    }
    console_set_input(c, input);

    u32 leds = console_led_state(c);
    if (!g_led_asked) {
        g_led_asked = true;
        g_led_ok = env_call(RETRO_ENVIRONMENT_GET_LED_INTERFACE, &g_led);
    }
    if (leds != g_prev_leds) {
        if (g_led_ok && g_led.set_led_state) {
            g_led.set_led_state(0, leds & 1);
            g_led.set_led_state(1, (leds >> 1) & 1);
        }
        console_log(RETRO_LOG_INFO, "[kestrum] LEDs: power %s, play %s\n", (leds & 1) ? "on" : "off",
                    (leds & 2) ? "on" : "off");
        g_prev_leds = leds;
    }

    AudioRing *ring = console_audio_ring(c);
    const bool fast = console_fastboot_active(c);
    audio_ring_set_mute(ring, fast);
    console_run_frame(c);
    for (u32 n = 1; n < FASTBOOT_FRAMES_PER_RUN && console_fastboot_active(c); n++)
        console_run_frame(c);

    u32 *fb = console_framebuffer(c);
    if (fb && g_video) {
        u32 w = 0, h = 0;
        console_video_size(c, &w, &h);
        g_video(fb, w, h, static_cast<size_t>(w) * 4);
    }

    if (fast) {
        audio_ring_set_mute(ring, 0);
        std::memset(g_handover, 0, sizeof(g_handover));
        g_handover_pos = 0;
        g_handover_count = SILENT_FRAME_SAMPLES;
    }

    if (ring && (g_batch || g_sample)) {
        if (g_handover_pos >= g_handover_count) {
            g_handover_count = audio_ring_pull(ring, g_handover, HANDOVER_SAMPLES);
            g_handover_pos = 0;
        }
        u32 frames = (g_handover_count - g_handover_pos) / 2;
        if (frames) {
            if (g_batch) {
                size_t taken = g_batch(g_handover + g_handover_pos, frames);
                g_handover_pos += static_cast<u32>(taken < frames ? taken : frames) * 2;
            } else {
                for (u32 i = 0; i < frames; i++) {
                    g_sample(g_handover[g_handover_pos], g_handover[g_handover_pos + 1]);
                    g_handover_pos += 2;
                }
            }
        }
    }
}

RETRO_API bool retro_load_game(const struct retro_game_info *game) {
    // A console still loaded goes first, with its save files.
    if (g_console)
        unload_console();
    reset_handover();

    const char *disc = game && game->path && game->path[0] ? game->path : nullptr;

    retro_pixel_format format = RETRO_PIXEL_FORMAT_XRGB8888;
    if (!env_call(RETRO_ENVIRONMENT_SET_PIXEL_FORMAT, &format)) {
        console_log(RETRO_LOG_ERROR, "Kestrum: the frontend refused XRGB8888\n");
        return false;
    }
    env_call(RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS, const_cast<retro_input_descriptor *>(kInputDescriptors));

    const char *system_dir = nullptr;
    if (env_call(RETRO_ENVIRONMENT_GET_SYSTEM_DIRECTORY, &system_dir) && system_dir) {
        console_set_system_dir(system_dir);
        console_log(RETRO_LOG_INFO, "Kestrum: looking for the boot ROM in '%s'\n", system_dir);
    }

    std::string bios_name;
    if (const char *v = get_variable("kestrum_bios")) {
        if (std::strcmp(v, "Automatic") != 0) {
            // The option names a file: at most 63 characters, up to the first
            // blank ("70004.bin (German)" names "70004.bin").
            bios_name.assign(v, strnlen(v, 63));
            size_t blank = bios_name.find(' ');
            if (blank != std::string::npos)
                bios_name.resize(blank);
        }
    }
    console_set_bios_name(bios_name.c_str());

    const char *cpu = get_variable("kestrum_cpu");
    console_set_use_jit(!(cpu && std::strcmp(cpu, "Interpreter") == 0));

    g_console = console_create(disc);
    if (!g_console) {
        // A failure the user can mend (another disc, another boot ROM file)
        // is also shown on screen for 480 frames: eight seconds at 60 fps,
        // long enough to read a full file path in it.
        const ConsoleFailure failure = console_create_failure();
        if (failure == CONSOLE_DISC_FAILED) {
            // The disc is what failed: say why, in the log and on screen.
            const char *why = console_disc_problem();
            std::string msg = std::string("Cannot use the disc: ") + (why ? why : disc ? disc : "");
            console_log(RETRO_LOG_ERROR, "Kestrum: %s\n", msg.c_str());
            retro_message m = {msg.c_str(), 480};
            env_call(RETRO_ENVIRONMENT_SET_MESSAGE, &m);
        } else if (failure != CONSOLE_BOOT_ROM_FAILED) {
            console_log(RETRO_LOG_ERROR, "Kestrum: could not start '%s' (out of memory)\n", disc ? disc : "(no disc)");
        } else if (const char *rejected = console_bios_rejected_path()) {
            std::string msg = std::string("Not a V.Flash boot ROM: ") + rejected;
            console_log(RETRO_LOG_ERROR, "Kestrum: %s\n", msg.c_str());
            retro_message m = {msg.c_str(), 480};
            env_call(RETRO_ENVIRONMENT_SET_MESSAGE, &m);
        } else if (const char *problem = console_bios_problem()) {
            std::string msg = std::string("Boot ROM ") + problem;
            console_log(RETRO_LOG_ERROR, "Kestrum: %s\n", msg.c_str());
            retro_message m = {msg.c_str(), 480};
            env_call(RETRO_ENVIRONMENT_SET_MESSAGE, &m);
        } else {
            console_log(RETRO_LOG_ERROR,
                        "Kestrum: could not start '%s' - is the boot ROM (70004.bin or vflash_us.bin) in the system "
                        "directory?\n",
                        disc ? disc : "(no disc)");
        }
        return false;
    }
    // What runs the CPU: the JIT only when it started (it falls back to the
    // interpreter and says why when dynarmic cannot start).
    console_log(RETRO_LOG_INFO, "Kestrum: CPU: %s\n", jit_active() ? jit_description() : "interpreter");
    if (!jit_active())
        if (const char *why = jit_start_problem())
            console_log(RETRO_LOG_WARN, "Kestrum: the JIT cannot start: %s; the interpreter runs\n", why);
    g_told_other_cpu = false;

    g_sysflash_path.clear();
    if (const char *dir = save_directory()) {
        g_sysflash_path = save_path(dir, "sysflash.bin");
        if (!g_sysflash_path.empty() && !console_load_sysflash(g_console, g_sysflash_path.c_str())) {
            // The file is there but unreadable: never replace it this session.
            console_log(RETRO_LOG_WARN, "Kestrum: could not read system flash '%s'\n", g_sysflash_path.c_str());
            g_sysflash_path.clear();
        }
    }

    const char *language = "bios";
    if (const char *v = get_variable("kestrum_language")) {
        for (const auto &l : kLanguages) {
            if (std::strcmp(v, l.option) == 0)
                language = l.code;
        }
    }
    console_set_language(g_console, language);

    g_memcard_path.clear();
    if (const char *dir = save_directory()) {
        g_memcard_path = save_path(dir, "memcard.bin");
        if (!g_memcard_path.empty()) {
            if (console_load_memcard(g_console, g_memcard_path.c_str())) {
                console_log(RETRO_LOG_INFO, "Kestrum: memory card '%s'\n", g_memcard_path.c_str());
            } else {
                console_log(RETRO_LOG_WARN, "Kestrum: could not read memory card '%s'\n", g_memcard_path.c_str());
                g_memcard_path.clear();
            }
        }
    }

    audio_ring_start(console_audio_ring(g_console));
    console_log(RETRO_LOG_INFO, "Kestrum: loaded '%s'\n", disc ? disc : "(no disc, the console's menu)");
    return true;
}

RETRO_API bool retro_load_game_special(unsigned, const struct retro_game_info *, size_t) { return false; }

RETRO_API void retro_unload_game(void) { unload_console(); }

RETRO_API unsigned retro_get_region(void) { return RETRO_REGION_NTSC; }

RETRO_API size_t retro_serialize_size(void) {
    return g_console ? static_cast<size_t>(console_state_size(g_console)) : 0;
}

RETRO_API bool retro_serialize(void *data, size_t size) {
    return g_console && console_save_state(g_console, data, size);
}

RETRO_API bool retro_unserialize(const void *data, size_t size) {
    if (!g_console)
        return false;
    if (!console_load_state(g_console, data, size)) {
        // A state refused for its size comes from another build or was cut
        // short: the sizes tell which.
        const u64 now = console_state_size(g_console), before_jit = now - jit_state_size();
        if (size < now && size != before_jit)
            console_log(RETRO_LOG_ERROR,
                        "Kestrum: save state of %zu bytes refused: this build's states have %llu bytes (%llu from "
                        "builds before the JIT's block)\n",
                        size, (unsigned long long)now, (unsigned long long)before_jit);
        return false;
    }
    reset_handover();
    // The two CPUs take interrupts at different points, so the state goes
    // on otherwise here than where it was saved: a netplay peer on the
    // other CPU fails every check, and the player reads why here.
    const ConsoleStateCpu saved_on = console_state_cpu(g_console, data, size);
    const ConsoleStateCpu here = jit_active() ? CONSOLE_STATE_JIT : CONSOLE_STATE_INTERPRETER;
    if (saved_on != CONSOLE_STATE_CPU_UNKNOWN && saved_on != here && !g_told_other_cpu) {
        g_told_other_cpu = true;
        const char *names[] = {"", "interpreter", "JIT"};
        console_log(RETRO_LOG_WARN,
                    "Kestrum: this save state was saved on the %s and runs on the %s here; it goes on otherwise than "
                    "it would there (netplay needs the same kestrum_cpu on every peer)\n",
                    names[saved_on], names[here]);
    }
    return true;
}

RETRO_API void *retro_get_memory_data(unsigned) { return nullptr; }
RETRO_API size_t retro_get_memory_size(unsigned) { return 0; }
RETRO_API void retro_cheat_reset(void) {}
RETRO_API void retro_cheat_set(unsigned, bool, const char *) {}
