// The libretro entry points, seen from the small dlopen frontend of
// libretro_frontend.h.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <map>
#include <set>

#include <libretro.h>
#include "cd/cd_image.h"
#include "frontend/console.h"
#include "frontend_support.h"
#include "hw/soc.h"
#include "hw/storage.h"
#include "jit/lib_internals.h"
#include "libretro_frontend.h"
#include "tests/support/capture.h"

using namespace fe_test;

namespace {

// Names of the symbols that a shared library file defines in its dynamic
// symbol table with global or weak binding (what dlsym can find).
std::set<std::string> exported_symbols(const std::vector<u8> &so) {
    // Returns an empty set for anything that is not a well-formed 64-bit ELF file, which makes the
    // exports test fail rather than read out of bounds.
    std::set<std::string> names;
    Elf64_Ehdr eh;
    if (so.size() < sizeof eh)
        return names;
    std::memcpy(&eh, so.data(), sizeof eh);
    // These checks cover the magic, the 64-bit class, the section header size and whether the
    // section table fits in the file.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + u64{eh.e_shnum} * sizeof(Elf64_Shdr) > so.size())
        return names;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), so.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &s : sh) {
        // Only dynamic symbol tables are read, and sh_link must name a string table that exists.
        if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size())
            continue;
        const Elf64_Shdr &str = sh[s.sh_link];
        if (s.sh_offset + s.sh_size > so.size() || str.sh_offset + str.sh_size > so.size())
            continue;
        for (u64 off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, so.data() + s.sh_offset + off, sizeof sym);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // Undefined symbols are imports and local ones cannot be found by dlsym, so both are
            // skipped, as is any name offset past the string table.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || sym.st_name >= str.sh_size)
                continue;
            const char *name = reinterpret_cast<const char *>(so.data() + str.sh_offset + sym.st_name);
            // strnlen is bounded by the end of the string table, so a missing terminator cannot
            // run past it.
            names.insert(std::string(name, strnlen(name, str.sh_size - sym.st_name)));
        }
    }
    return names;
}

// Device 1 is RETRO_DEVICE_JOYPAD. The order of this table is also the order in which the core is
// expected to poll the buttons.
const retro_input_descriptor kExpectedDescriptors[] = {
    {0, 1, 0, 4, "Up"},
    {0, 1, 0, 5, "Down"},
    {0, 1, 0, 6, "Left"},
    {0, 1, 0, 7, "Right"},
    {0, 1, 0, 8, "Red"},
    {0, 1, 0, 0, "Yellow"},
    {0, 1, 0, 9, "Green"},
    {0, 1, 0, 1, "Blue"},
    {0, 1, 0, 3, "OK"},
    {0, 1, 0, 2, "Exit"},
    {0, 1, 0, 10, "Left Shoulder"},
    {0, 1, 0, 11, "Right Shoulder"},
    {0, 1, 0, 14, "Stick Button"},
    {0, 1, 0, 12, "Question"},
    {0, 1, 0, 13, "Book"},
};

} // namespace

TEST_F(Libretro, EnvironmentCallsInOrder) {
    core->retro_set_environment(fe_env);
    // 18, 35 and 16 are libretro's SET_SUPPORT_NO_GAME, SET_CONTROLLER_INFO and SET_VARIABLES.
    // retro_set_environment makes exactly these three calls, in this order, before init.
    EXPECT_EQ(fe.env_cmds(), (std::vector<unsigned>{18, 35, 16}));
    EXPECT_TRUE(fe.no_game);
    ASSERT_EQ(fe.controllers.size(), 1u);
    EXPECT_EQ(fe.controllers[0].first, "V.Flash Controller");
    EXPECT_EQ(fe.controllers[0].second, 1u);
    const std::vector<std::pair<std::string, std::string>> options = {
        {"kestrum_bios", "Boot ROM (Restart); Automatic|70004.bin (German)|vflash_us.bin (US)"},
        {"kestrum_language",
         "Console Language (Restart); Boot ROM's own|English (US)|English (UK)|French|Spanish|German|Dutch"},
        {"kestrum_cpu", "CPU Emulation (Restart); JIT|Interpreter"},
    };
    // In each value, the text before "; " is the label and the first of the '|'-separated choices
    // is the default.
    EXPECT_EQ(fe.announced, options);

    fe.env.clear();
    core->retro_init();
    // 27 is GET_LOG_INTERFACE, the only call retro_init makes. The one INFO line that follows
    // comes through the log function it got.
    EXPECT_EQ(fe.env_cmds(), (std::vector<unsigned>{27}));
    ASSERT_EQ(fe.log.size(), 1u);
    EXPECT_EQ(fe.log[0].level, RETRO_LOG_INFO);
    EXPECT_EQ(fe.log[0].text, "Kestrum: JIT dynarmic A32 (ARMv5TE)\n");

    fe.env.clear();
    core->retro_set_video_refresh(fe_video);
    core->retro_set_audio_sample_batch(fe_batch);
    core->retro_set_input_poll(fe_poll);
    core->retro_set_input_state(fe_input);
    fe.variables = {{"kestrum_bios", "Automatic"}, {"kestrum_cpu", "Interpreter"}, {"kestrum_language", "French"}};
    ASSERT_TRUE(load());
    // 10 SET_PIXEL_FORMAT, 11 SET_INPUT_DESCRIPTORS, 9 GET_SYSTEM_DIRECTORY, 15 GET_VARIABLE, 31
    // GET_SAVE_DIRECTORY. In this order, the save directory is asked for twice: after the CPU
    // option and after the language option.
    std::vector<EnvCall> want = {
        {10, ""}, {11, ""}, {9, ""}, {15, "kestrum_bios"}, {15, "kestrum_cpu"}, {31, ""}, {15, "kestrum_language"},
        {31, ""}};
    ASSERT_EQ(fe.env.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(fe.env[i].cmd, want[i].cmd) << i;
        EXPECT_EQ(fe.env[i].detail, want[i].detail) << i;
    }
    ASSERT_EQ(fe.descriptors.size(), std::size(kExpectedDescriptors));
    for (size_t i = 0; i < fe.descriptors.size(); i++) {
        EXPECT_EQ(fe.descriptors[i].port, 0u);
        EXPECT_EQ(fe.descriptors[i].device, kExpectedDescriptors[i].device);
        EXPECT_EQ(fe.descriptors[i].index, 0u);
        EXPECT_EQ(fe.descriptors[i].id, kExpectedDescriptors[i].id) << i;
        EXPECT_EQ(fe.descriptor_text[i], kExpectedDescriptors[i].description);
    }
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_INFO, "Kestrum: looking for the boot ROM in '" + system_dir + "'\n"));
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_INFO, "Kestrum: memory card '" + card_path() + "'\n"));
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_INFO, "Kestrum: loaded '(no disc, the console's menu)'\n"));

    fe.env.clear();
    core->run(2);
    // Over two runs, the only environment call is a single request for the LED interface.
    EXPECT_EQ(fe.env_cmds(), (std::vector<unsigned>{RETRO_ENVIRONMENT_GET_LED_INTERFACE}));
    core->retro_unload_game();
    core->retro_deinit();
}

// No fixture: the built library file is parsed as it lies on disk, without loading it.
TEST(LibretroExports, OnlyTheEntryPointsAndTheConsole) {
    const std::set<std::string> want = {
        "retro_set_environment",
        "retro_set_video_refresh",
        "retro_set_audio_sample",
        "retro_set_audio_sample_batch",
        "retro_set_input_poll",
        "retro_set_input_state",
        "retro_init",
        "retro_deinit",
        "retro_api_version",
        "retro_get_system_info",
        "retro_get_system_av_info",
        "retro_set_controller_port_device",
        "retro_reset",
        "retro_run",
        "retro_serialize_size",
        "retro_serialize",
        "retro_unserialize",
        "retro_cheat_reset",
        "retro_cheat_set",
        "retro_load_game",
        "retro_load_game_special",
        "retro_unload_game",
        "retro_get_region",
        "retro_get_memory_data",
        "retro_get_memory_size",
        "console_current",
    };
    std::vector<u8> so = read_file(std::string(KESTRUM_BINARY_DIR) + "/kestrum_libretro.so");
    ASSERT_FALSE(so.empty());
    // An exact match, so any extra global or weak symbol in the dynamic table fails the test as
    // surely as a missing one.
    EXPECT_EQ(exported_symbols(so), want);
}

TEST_F(Libretro, SystemAndAvInfo) {
    retro_system_info si;
    // Filling the structs with 0xAB first makes any field the core leaves unwritten show up as
    // garbage rather than as a lucky zero.
    std::memset(&si, 0xAB, sizeof(si));
    core->retro_get_system_info(&si);
    EXPECT_STREQ(si.library_name, "Kestrum");
    EXPECT_STREQ(si.library_version, "0.7");
    EXPECT_STREQ(si.valid_extensions, "cue|bin|iso");
    EXPECT_TRUE(si.need_fullpath);
    EXPECT_TRUE(si.block_extract);

    retro_system_av_info av;
    std::memset(&av, 0xAB, sizeof(av));
    core->retro_get_system_av_info(&av);
    EXPECT_EQ(av.geometry.base_width, 320u);
    EXPECT_EQ(av.geometry.base_height, 240u);
    EXPECT_EQ(av.geometry.max_width, 512u);
    EXPECT_EQ(av.geometry.max_height, 288u);
    EXPECT_EQ(av.geometry.aspect_ratio, 4.0f / 3.0f);
    EXPECT_EQ(av.timing.fps, 60.0);
    EXPECT_EQ(av.timing.sample_rate, 44100.0);

    EXPECT_EQ(core->retro_api_version(), 1u);
    EXPECT_EQ(core->retro_get_region(), 0u);
    EXPECT_EQ(core->retro_get_memory_data(0), nullptr);
    EXPECT_EQ(core->retro_get_memory_size(0), 0u);
    retro_game_info info = {nullptr, nullptr, 0, nullptr};
    EXPECT_FALSE(core->retro_load_game_special(1, &info, 1));
    // Without a console nothing runs and nothing is saved.
    core->start();
    EXPECT_EQ(core->retro_serialize_size(), 0u);
    char buf[16];
    EXPECT_FALSE(core->retro_serialize(buf, sizeof(buf)));
    EXPECT_FALSE(core->retro_unserialize(buf, sizeof(buf)));
    core->run();
    EXPECT_EQ(fe.poll_calls, 0);
    EXPECT_EQ(fe.video_frames, 0);
    core->retro_unload_game();
    core->retro_reset();
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_WARN, "Kestrum: reset is not implemented yet\n"));
    core->retro_deinit();
}

TEST_F(Libretro, RefusedPixelFormat) {
    fe.refuse_pixel_format = true;
    core->start();
    fe.env.clear();
    EXPECT_FALSE(load());
    // Loading stops at the refused SET_PIXEL_FORMAT (10), and no further environment call follows.
    EXPECT_EQ(fe.env_cmds(), (std::vector<unsigned>{10}));
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_ERROR, "Kestrum: the frontend refused XRGB8888\n"));
    core->run();
    EXPECT_EQ(fe.video_frames, 0);
    core->retro_deinit();
}

TEST_F(Libretro, NoGameAndEmptyPathBootTheMenu) {
    core->start();
    ASSERT_TRUE(load());
    core->retro_unload_game();
    // An empty path is treated like no game and boots the menu, hence the two identical "loaded"
    // lines.
    ASSERT_TRUE(load(""));
    EXPECT_EQ(count_containing(fe.log, "Kestrum: loaded '(no disc, the console's menu)'\n"), 2);
    core->run(3);
    EXPECT_EQ(fe.video_frames, 3);
    EXPECT_EQ(fe.width, 320u);
    EXPECT_EQ(fe.height, 240u);
    // 1280 = 320 pixels × 4 bytes per XRGB8888 pixel.
    EXPECT_EQ(fe.pitch, 1280u);
    // The frontend is handed the console's own framebuffer, not a copy.
    EXPECT_EQ(fe.last_frame, core->current()->framebuffer);
    core->retro_unload_game();
    core->retro_deinit();
}

TEST_F(Libretro, MissingBootRom) {
    ::remove((sys / "kestrum/70004.bin").c_str());
    core->start();
    EXPECT_FALSE(load());
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_ERROR,
                         "Kestrum: could not start '(no disc)' - is the boot ROM (70004.bin or vflash_us.bin) in the "
                         "system directory?\n"));
    // A missing ROM is only logged. An on-screen message comes only when a file was found and
    // refused, as in the next test.
    EXPECT_TRUE(fe.messages.empty());
    EXPECT_EQ(core->current(), nullptr);
    std::string disc = sys / "game.iso";
    // The disc file does not exist either, yet the error still names the boot ROM, with the disc's
    // path in it.
    EXPECT_FALSE(load(disc.c_str()));
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_ERROR,
                         "Kestrum: could not start '" + disc +
                             "' - is the boot ROM (70004.bin or vflash_us.bin) in the system directory?\n"));
    core->retro_deinit();
}

TEST_F(Libretro, RejectedBootRomIsShownOnScreen) {
    std::string bad = sys / "kestrum/70004.bin";
    // A 64-byte image whose first word differs from the spin ROM's branch.
    ASSERT_TRUE(write_file(bad, rom_image(64, 0xE59FE018)));
    core->start();
    EXPECT_FALSE(load());
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_ERROR, "Kestrum: Not a V.Flash boot ROM: " + bad + "\n"));
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].first, "Not a V.Flash boot ROM: " + bad);
    // The message stays for 480 frames, eight seconds at 60 frames a second.
    EXPECT_EQ(fe.messages[0].second, 480u);
    core->retro_deinit();
}

TEST_F(Libretro, BootRomOptionNarrowsTheSearch) {
    fe.variables = {{"kestrum_bios", "vflash_us.bin (US)"}};
    core->start();
    EXPECT_FALSE(load()); // only 70004.bin is there
    // The US image goes straight into the system folder, not into kestrum/, and the narrowed
    // search finds it there.
    ASSERT_TRUE(write_file(sys / "vflash_us.bin", read_file(testrom_path())));
    EXPECT_TRUE(load());
    core->retro_deinit();
}

TEST_F(Libretro, BootRomOptionIsCutAt63Characters) {
    const std::string name(63, 'r');
    // The 70-character option value is cut to its first 63 characters, so "ignored" never becomes
    // part of the searched name.
    fe.variables = {{"kestrum_bios", name + "ignored"}};
    core->start();
    // Fails until a file with exactly the 63-character name exists.
    EXPECT_FALSE(load());
    ASSERT_TRUE(write_file(sys / name, read_file(testrom_path())));
    EXPECT_TRUE(load());
    core->retro_deinit();
}

TEST_F(Libretro, InputBitsForEveryButtonAndKey) {
    core->start();
    ASSERT_TRUE(load());
    ASSERT_NE(soc(), nullptr);
    struct Case {
        bool key;
        unsigned id;
        u32 bit;
    } cases[] = {
        {false, 4, 0},   {false, 5, 1},   {false, 6, 2},   {false, 7, 3},  {false, 8, 4},   {false, 0, 5},
        {false, 9, 6},   {false, 1, 7},   {false, 3, 8},   {false, 2, 9},  {false, 10, 10}, {false, 11, 11},
        {false, 14, 12}, {false, 12, 13}, {false, 13, 14}, {true, 49, 15}, {true, 50, 16},  {true, 51, 17},
        {true, 52, 18},  {true, 53, 19},  {true, 54, 20},  {true, 55, 21}, {true, 57, 22},  {true, 56, 23},
        {true, 279, 24}, {true, 278, 25},
    };
    // Both sets are cleared each time, so exactly one id is held and exactly one bit of
    // soc()->input may be set.
    for (const Case &c : cases) {
        fe.pressed_pad.clear();
        fe.pressed_keys.clear();
        (c.key ? fe.pressed_keys : fe.pressed_pad).insert(c.id);
        core->run();
        EXPECT_EQ(soc()->input, 1u << c.bit) << (c.key ? "key " : "button ") << c.id;
    }
    // Everything at once; ids the core does not map change nothing.
    fe.pressed_pad = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    fe.pressed_keys = {49, 50, 51, 52, 53, 54, 55, 56, 57, 278, 279, 48, 97};
    core->run();
    // 0x03FFFFFF is bits 0 to 25: the 15 buttons and the 11 keys. Pad id 15 and keys 48 and 97
    // have no bit and add nothing.
    EXPECT_EQ(soc()->input, 0x03FFFFFFu);

    // The polling order: the descriptors' order, then keys 1-7, 8, 9, Home, End.
    fe.polls.clear();
    core->run();
    std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned>> want;
    for (const auto &d : kExpectedDescriptors)
        want.emplace_back(0, RETRO_DEVICE_JOYPAD, 0, d.id);
    for (unsigned k : {49, 50, 51, 52, 53, 54, 55, 56, 57, 278, 279})
        want.emplace_back(0, RETRO_DEVICE_KEYBOARD, 0, k);
    EXPECT_EQ(fe.polls, want);
    // One input_poll per run: 26 single-id runs, the all-at-once run and this one make 28.
    EXPECT_EQ(fe.poll_calls, 28);

    // Without an input state callback the word is 0.
    core->retro_set_input_state(nullptr);
    core->run();
    // Without an input state callback the core does not poll the ids, and the input word is 0.
    EXPECT_EQ(soc()->input, 0u);
    core->retro_deinit();
}

TEST_F(Libretro, LedsReportedOnlyOnChange) {
    core->start();
    ASSERT_TRUE(load());
    core->run(100);
    std::vector<std::string> lines = fe.leds_logged();
    // The test boot ROM flips both LEDs every 30 frames: the first report
    // and three changes.
    ASSERT_EQ(lines.size(), 4u);
    // The first frame always reports; every later report is a change.
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_NE(lines[i], lines[i - 1]);
    // Each report makes two set_led calls, LED 0 (power) then LED 1 (play), so both the counts and
    // the pairs line up with the log lines.
    ASSERT_EQ(fe.leds.size(), 2 * lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(fe.leds[2 * i].first, 0);
        EXPECT_EQ(fe.leds[2 * i + 1].first, 1);
        std::string want = std::string("[kestrum] LEDs: power ") + (fe.leds[2 * i].second ? "on" : "off") + ", play " +
                           (fe.leds[2 * i + 1].second ? "on" : "off") + "\n";
        EXPECT_EQ(lines[i], want);
    }
    for (const auto &l : fe.log) {
        if (l.text.rfind("[kestrum]", 0) == 0) {
            EXPECT_EQ(l.level, RETRO_LOG_INFO);
        }
    }
    // The state reported last is the machine's.
    u32 bits = soc_led_state(soc());
    // Bit 1 of soc_led_state is compared with the play LED, the last set_led call.
    EXPECT_EQ(fe.leds.back().second, static_cast<int>((bits >> 1) & 1));

    // A new game reports only when its LEDs differ from the last report, and
    // the LED interface is asked for once per process.
    core->retro_unload_game();
    size_t before = lines.size();
    ASSERT_TRUE(load());
    core->run(1);
    u32 now = soc_led_state(soc());
    // The new console's state is compared with the last report made before the unload, not with a
    // fresh start.
    EXPECT_EQ(fe.leds_logged().size(), before + (now != bits ? 1 : 0));
    int asked = 0;
    for (const auto &e : fe.env)
        asked += e.cmd == RETRO_ENVIRONMENT_GET_LED_INTERFACE;
    // Counted over the whole test, across both loads.
    EXPECT_EQ(asked, 1);
    core->retro_deinit();
}

TEST_F(Libretro, LedsWithoutTheInterfaceOnlyLog) {
    fe.offer_led = false;
    core->start();
    ASSERT_TRUE(load());
    core->run(3);
    EXPECT_TRUE(fe.leds.empty());
    // The state never changes in three runs, so there is only the first report, and it is logged
    // even with no interface to call.
    EXPECT_EQ(fe.leds_logged().size(), 1u);
    core->retro_deinit();
}

// The LED states follow the GPIO output latches: power on while controller 1
// port 1 bit 2 is low, play on while controller 0 port 1 bit 1 is high. The
// boot ROM here only spins, so the latches are set from the test.
TEST_F(Libretro, LedReportsFollowTheGpioLatches) {
    use_spin_rom();
    core->start();
    ASSERT_TRUE(load());
    struct Step {
        u8 gpio0_port1, gpio1_port1;
        const char *report; // null: nothing reported
    } steps[] = {
        {0x00, 0x00, "[kestrum] LEDs: power on, play off\n"}, // the first run always reports
        {0x00, 0x00, nullptr},
        {0x02, 0x00, "[kestrum] LEDs: power on, play on\n"},
        {0xFF, 0xFB, nullptr}, // other bits do not count
        {0x02, 0x04, "[kestrum] LEDs: power off, play on\n"},
        {0x00, 0x04, "[kestrum] LEDs: power off, play off\n"},
        {0x00, 0x04, nullptr},
    };
    for (const Step &st : steps) {
        soc()->gpio[0].output[1] = st.gpio0_port1;
        soc()->gpio[1].output[1] = st.gpio1_port1;
        size_t before = fe.leds_logged().size();
        size_t calls = fe.leds.size();
        core->run(1);
        if (!st.report) {
            EXPECT_EQ(fe.leds_logged().size(), before);
            EXPECT_EQ(fe.leds.size(), calls);
            continue;
        }
        ASSERT_EQ(fe.leds_logged().size(), before + 1);
        EXPECT_EQ(fe.leds_logged().back(), st.report);
        ASSERT_EQ(fe.leds.size(), calls + 2);
        // LED 0 is power: on (1) while bit 2 of controller 1's port-1 latch is clear. LED 1 is
        // play: bit 1 of controller 0's latch.
        EXPECT_EQ(fe.leds[calls], std::make_pair(0, (st.gpio1_port1 & 4) ? 0 : 1));
        EXPECT_EQ(fe.leds[calls + 1], std::make_pair(1, (st.gpio0_port1 >> 1) & 1));
    }
    core->retro_deinit();
}

TEST_F(Libretro, SavePathsThatCannotBeFormedAreSkipped) {
    // PATH_MAX + 1 characters, so appending "/kestrum/sysflash.bin" cannot fit in a path.
    std::string longdir = "/" + std::string(PATH_MAX, 'd');
    fe.save_dir = longdir.c_str();
    fe.variables = {{"kestrum_language", "French"}};
    core->start();
    ASSERT_TRUE(load());
    // Two warnings, one for the system flash file and one for the memory card file.
    EXPECT_EQ(count_containing(fe.log, "is skipped: the path cannot be formed"), 2);
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_WARN,
                         "Kestrum: the save file '" + longdir +
                             "/kestrum/sysflash.bin' is skipped: the path cannot be "
                             "formed\n"));
    // The French option's byte at 0xE002 of the in-memory flash; it is set even though no file
    // backs the flash.
    EXPECT_EQ(sysflash_data(soc(), nullptr)[0xE002], 0xD0); // the language still applies
    EXPECT_EQ(memcard_data(soc(), nullptr), nullptr);
    size_t logged = fe.log.size();
    core->retro_unload_game();
    // With both paths skipped, the unload neither writes nor logs anything.
    EXPECT_EQ(fe.log.size(), logged);
    core->retro_deinit();
}

TEST_F(Libretro, AboutOneFrameOfAudioPerRun) {
    core->start();
    ASSERT_TRUE(load());
    core->run(120);
    size_t total = 0;
    for (size_t i = 0; i < fe.audio_per_run.size(); i++) {
        // 1,470 is two frames of 735, the most any single run may hand over.
        EXPECT_LE(fe.audio_per_run[i], 1470u) << "run " << i;
        total += fe.audio_per_run[i];
    }
    // 44,100 stereo frames a second at 60 runs a second, give or take the
    // hand-over buffer.
    EXPECT_NEAR(static_cast<double>(total), 2 * 44100.0, 1470.0);
    // The first ten runs are left out so the hand-over can settle; from then on each run carries
    // about one frame.
    for (size_t i = 10; i < fe.audio_per_run.size(); i++)
        EXPECT_NEAR(static_cast<double>(fe.audio_per_run[i]), 735.0, 2.0) << "run " << i;
    EXPECT_EQ(fe.audio.size(), 2 * total);
    core->retro_deinit();
}

TEST_F(Libretro, ShortBatchesAreFinishedBeforeARefill) {
    fe.batch_limit = 100;
    core->start();
    ASSERT_TRUE(load());
    core->run(23);
    // The first pull holds one frame (735 stereo frames): seven runs of 100,
    // then the last 35 before the buffer is refilled, now with 1,470 (the
    // ring has kept filling): fourteen runs of 100 and the last 70.
    std::vector<size_t> want(7, 100);
    want.push_back(35);
    want.insert(want.end(), 14, 100);
    want.push_back(70);
    EXPECT_EQ(fe.audio_per_run, want);
    core->retro_deinit();
}

TEST_F(Libretro, SingleSampleCallbackWithoutBatch) {
    core->start();
    core->retro_set_audio_sample_batch(nullptr);
    ASSERT_TRUE(load());
    core->run(10);
    // Ten runs at 735 is 7,350, allowing two frames either way.
    EXPECT_NEAR(static_cast<double>(fe.single_samples), 7350.0, 1470.0);
    EXPECT_EQ(fe.audio.size(), 2 * fe.single_samples);
    core->retro_deinit();
}

TEST_F(Libretro, FastBootOnASmallDisc) {
    std::string disc = write_disc(sys, 16, true);
    core->start();
    ASSERT_TRUE(load(disc.c_str()));
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_INFO, "Kestrum: loaded '" + disc + "'\n"));
    const CdImage *img = core->current()->disc;
    ASSERT_EQ(img->is_open, 1u);
    EXPECT_EQ(img->sector_count, 16u);
    EXPECT_EQ(img->track_count, 2);
    // The disc the frontend loaded is the same image object the drive reads.
    EXPECT_EQ(soc()->cdsp.disc, img);
    fe.audio.clear();
    core->run(1);
    // Several frames ran within the run; one frame of silence is handed over.
    EXPECT_GT(soc()->frame, 1u);
    // The hand-over during fast boot is one frame of zeros, however many frames were emulated.
    EXPECT_EQ(fe.audio_per_run[0], 735u);
    for (s16 v : fe.audio)
        ASSERT_EQ(v, 0);
    EXPECT_EQ(fe.video_frames, 1); // only the last picture is shown
    // Past 15 display lists, or from frame 1,800 on, frames go one per run
    // and the ring's sound is handed over again.
    soc()->lists_started = 16;
    u64 frame = soc()->frame;
    core->run(2);
    EXPECT_EQ(soc()->frame, frame + 2);
    // At 15 lists fast boot is back on, so this one run adds more than one frame.
    soc()->lists_started = 15;
    core->run(1);
    EXPECT_GT(soc()->frame, frame + 3);
    soc()->lists_started = 0;
    // Lists are reset to 0 so that only the frame limit decides here.
    soc()->frame = 1800;
    core->run(2);
    EXPECT_EQ(soc()->frame, 1802u);
    // With fast boot over, the run hands over the ring's mixed sound again, about one frame.
    EXPECT_NEAR(static_cast<double>(fe.audio_per_run.back()), 735.0, 2.0);
    core->retro_deinit();
}

TEST_F(Libretro, FastBootOffWithTheVariable) {
    // Only the value "0" turns fast boot off; the next test shows another digit keeps it on.
    setenv("VFLASH_FASTBOOT", "0", 1);
    // A one-sector ISO is still an open disc, so only the variable stops fast boot here.
    std::string disc = write_disc(sys, 1, false);
    core->start();
    ASSERT_TRUE(load(disc.c_str()));
    ASSERT_EQ(core->current()->disc->is_open, 1u);
    core->run(3);
    EXPECT_EQ(soc()->frame, 3u);
    core->retro_deinit();
}

TEST_F(Libretro, FastBootOnWithANonZeroVariable) {
    setenv("VFLASH_FASTBOOT", "7", 1);
    std::string disc = write_disc(sys, 4, true);
    core->start();
    ASSERT_TRUE(load(disc.c_str()));
    core->run(1);
    EXPECT_GT(soc()->frame, 1u);
    core->retro_deinit();
}

// The whole road: a generated cue sheet and BIN loaded by the frontend, a
// boot ROM that programs the drive and reads LBA 16-19, the sectors in RAM.
TEST_F(Libretro, TheGuestReadsTheLoadedDisc) {
    std::vector<u8> rom = read_file(std::string(KESTRUM_GUEST_DIR) + "/cd_read.bin");
    ASSERT_FALSE(rom.empty());
    ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", rom));
    std::string disc = write_disc(sys, 32, true);
    core->start();
    ASSERT_TRUE(load(disc.c_str()));
    // At most 60 runs to let the guest finish its reads, stopping as soon as four sectors are
    // done.
    for (int i = 0; i < 60 && soc()->cd.sectors < 4; i++)
        core->run(1);
    ASSERT_EQ(soc()->cd.sectors, 4u);
    const u8 *ram = soc()->ram;
    for (u32 k = 0; k < 4; k++) {
        // The slots are 0x400 bytes apart from 0x500000. For k = 0, the header read from the slot
        // is 00 02 16 01, the header write_disc gave LBA 16.
        const u8 *slot = ram + 0x500000 + 0x400 * k;
        const u8 want[4] = {0x00, 0x02, static_cast<u8>(0x16 + k), 0x01}; // the raw sector's header
        EXPECT_EQ(std::memcmp(slot + 0x14, want, 4), 0) << k;
        // The 2,048 data bytes of each sector land one after another from 0x400000, and they are
        // zero as written.
        for (u32 i = 0; i < 2048; i++)
            ASSERT_EQ(ram[0x400000 + 2048 * k + i], 0) << k;
    }
    core->retro_deinit();
}

TEST_F(Libretro, NoFastBootWithoutADisc) {
    core->start();
    ASSERT_TRUE(load());
    core->run(5);
    // With no disc there is no fast boot: 5 runs give 5 frames.
    EXPECT_EQ(soc()->frame, 5u);
    core->retro_deinit();
}

TEST_F(Libretro, LanguageRecordReachesTheSaveFileOnce) {
    use_spin_rom();
    fe.variables = {{"kestrum_language", "English (US)"}};
    core->start();
    ASSERT_TRUE(load());
    core->run(2);
    core->retro_unload_game();
    std::vector<u8> file = read_file(flash_path());
    // The flash file is 64 KiB, and the record the option applied sits at 0xE000.
    ASSERT_EQ(file.size(), 65536u);
    const u8 record[15] = {0x22, 0x03, 0xF0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0x62};
    EXPECT_EQ(std::memcmp(file.data() + 0xE000, record, 15), 0);
    EXPECT_FALSE(exists(card_path())); // a blank card that never changed
    // No leftover .tmp means the write through the temporary file finished.
    EXPECT_FALSE(exists(flash_path() + ".tmp"));

    // Loading again applies the same record: nothing changed, nothing written.
    ino_t ino = inode(flash_path());
    ASSERT_TRUE(load());
    core->retro_unload_game();
    EXPECT_EQ(inode(flash_path()), ino);
    core->retro_deinit();
}

TEST_F(Libretro, BootRomLanguageWithoutFilesWritesNothing) {
    use_spin_rom();
    core->start();
    ASSERT_TRUE(load());
    core->run(2);
    core->retro_unload_game();
    EXPECT_FALSE(exists(flash_path()));
    EXPECT_FALSE(exists(card_path()));
    // The kestrum save folder is created even though no file is written into it.
    EXPECT_TRUE(is_dir(save_dir + "/kestrum"));
    core->retro_deinit();
}

TEST_F(Libretro, WithoutASaveDirectory) {
    fe.save_dir = nullptr;
    fe.variables = {{"kestrum_language", "German"}};
    core->start();
    ASSERT_TRUE(load());
    // The language is applied all the same; the machine has no card.
    EXPECT_EQ(sysflash_data(soc(), nullptr)[0xE002], 0xB0);
    EXPECT_EQ(memcard_data(soc(), nullptr), nullptr);
    size_t logged = fe.log.size();
    core->retro_unload_game();
    EXPECT_EQ(fe.log.size(), logged); // nothing written, nothing logged
    // Without a save directory, no folder is created anywhere.
    EXPECT_FALSE(exists(save_dir + "/kestrum"));
    core->retro_deinit();
}

TEST_F(Libretro, DeinitWithALoadedGameSavesFirst) {
    fe.variables = {{"kestrum_language", "Dutch"}};
    core->start();
    ASSERT_TRUE(load());
    core->run(1);
    // retro_deinit with a game still loaded writes the flash file before tearing down.
    core->retro_deinit();
    std::vector<u8> file = read_file(flash_path());
    ASSERT_EQ(file.size(), 65536u);
    EXPECT_EQ(file[0xE002], 0xA0);
}

TEST_F(Libretro, LoadWhileLoadedUnloadsWithSavesFirst) {
    fe.variables = {{"kestrum_language", "Spanish"}};
    core->start();
    ASSERT_TRUE(load());
    Console *first = core->current();
    // Loading over a loaded game unloads the first one, which writes Spanish's record before the
    // second console starts.
    ASSERT_TRUE(load());
    EXPECT_NE(core->current(), nullptr);
    (void)first;
    std::vector<u8> file = read_file(flash_path());
    ASSERT_EQ(file.size(), 65536u);
    EXPECT_EQ(file[0xE002], 0xC0);
    core->retro_unload_game();
    core->retro_deinit();
}

// The test boot ROM writes "KTST" at card address 0x001000 over SPI: the
// card reaches its file at unload and comes back at the next load.
TEST_F(Libretro, MemoryCardWrittenByTheGuestRoundTrip) {
    core->start();
    ASSERT_TRUE(load());
    core->run(3);
    core->retro_unload_game();
    ASSERT_TRUE(exists(card_path())) << "the guest's SPI commands did not reach the memory card";
    std::vector<u8> file = read_file(card_path());
    // The card file is 0x800000 bytes, 8 MiB.
    ASSERT_EQ(file.size(), 0x800000u);
    EXPECT_EQ(std::memcmp(file.data() + 0x1000, "KTST", 4), 0);
    EXPECT_EQ(std::memcmp(file.data(), "VFLASH_EXT_FLAG", 15), 0); // the blank card's marker stays
    // The byte after "KTST" stays 0xFF: only the four written bytes change.
    EXPECT_EQ(file[0x1004], 0xFF);

    ASSERT_TRUE(load());
    u8 *card = memcard_data(soc(), nullptr);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(std::memcmp(card + 0x1000, "KTST", 4), 0);
    // A card just read from its file counts as unchanged, so nothing is pending for the next
    // unload.
    EXPECT_EQ(memcard_dirty(soc(), 0), 0u);
    core->retro_deinit();
}

TEST_F(Libretro, UnreadableSaveFilesAreNeverReplaced) {
    ASSERT_EQ(mkdir((save_dir + "/kestrum").c_str(), 0755), 0);
    // Directories placed at both save paths make the reads fail.
    ASSERT_EQ(mkdir(flash_path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(card_path().c_str(), 0755), 0);
    fe.variables = {{"kestrum_language", "French"}};
    core->start();
    ASSERT_TRUE(load());
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_WARN, "Kestrum: could not read system flash '" + flash_path() + "'\n"));
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_WARN, "Kestrum: could not read memory card '" + card_path() + "'\n"));
    EXPECT_EQ(memcard_data(soc(), nullptr), nullptr);
    core->retro_unload_game();
    // Files that could not be read are never written back, even though the language changed the
    // flash.
    EXPECT_EQ(count_containing(fe.log, "could not write"), 0);
    EXPECT_TRUE(is_dir(flash_path()));
    EXPECT_TRUE(is_dir(card_path()));
    EXPECT_FALSE(exists(flash_path() + ".tmp"));
    core->retro_deinit();
}

TEST_F(Libretro, FailedWriteKeepsTheOldFileAndLogs) {
    ASSERT_EQ(mkdir((save_dir + "/kestrum").c_str(), 0755), 0);
    const std::vector<u8> old(65536, 0x44);
    ASSERT_TRUE(write_file(flash_path(), old));
    // A directory at the .tmp path makes the temporary write fail before any rename.
    ASSERT_EQ(mkdir((flash_path() + ".tmp").c_str(), 0755), 0);
    fe.variables = {{"kestrum_language", "English (UK)"}};
    core->start();
    ASSERT_TRUE(load());
    core->retro_unload_game();
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_ERROR, "Kestrum: could not write system flash '" + flash_path() + "'\n"));
    // The old contents survive the failed write byte for byte.
    EXPECT_EQ(read_file(flash_path()), old);
    core->retro_deinit();
}

TEST_F(Libretro, WithoutCoreOptionSupport) {
    fe.offer_variables = false;
    fe.variables = {{"kestrum_language", "French"}, {"kestrum_bios", "vflash_us.bin (US)"}};
    core->start();
    // The offered variables are ignored, so the US ROM choice does not apply and the automatic
    // search finds 70004.bin.
    ASSERT_TRUE(load()); // automatic search finds 70004.bin
    // The whole area from 0xE000 up stays 0xFF, so no language record was applied.
    for (u32 a = 0xE000; a < 0x10000; a++)
        ASSERT_EQ(sysflash_data(soc(), nullptr)[a], 0xFF);
    core->retro_unload_game();
    EXPECT_FALSE(exists(flash_path()));
    core->retro_deinit();
}

TEST_F(Libretro, UnserializeOfARefusedStateKeepsTheHandOver) {
    // With a limit of 0 every batch is refused, and the first run's buffer stays pending.
    fe.batch_limit = 0; // the frontend takes nothing for a while
    core->start();
    ASSERT_TRUE(load());
    core->run(3);
    std::vector<u8> junk(64, 0);
    // 64 zero bytes are not a state the core accepts.
    EXPECT_FALSE(core->retro_unserialize(junk.data(), junk.size()));
    // The buffer filled by the first run is still there and is handed over
    // before the ring (which now holds about three frames) is pulled again.
    fe.batch_limit = SIZE_MAX;
    core->run(1);
    EXPECT_NEAR(static_cast<double>(fe.audio_per_run.back()), 735.0, 2.0);
    core->run(1);
    // The next pull hands over 1,470 frames, two frames' worth, even though about three were
    // mixed.
    EXPECT_EQ(fe.audio_per_run.back(), 1470u);
    core->retro_deinit();
}

TEST_F(Libretro, UnserializeEmptiesTheHandOver) {
    core->start();
    ASSERT_TRUE(load());
    const size_t size = core->retro_serialize_size();
    ASSERT_GT(size, 0u);
    std::vector<u8> state(size);
    // 700 of the first 735 are taken, leaving 35 pending when the state is saved.
    fe.batch_limit = 700; // 35 of the first pull's 735 stay behind
    core->run(1);
    ASSERT_TRUE(core->retro_serialize(state.data(), state.size()));
    fe.batch_limit = 0;
    core->run(2);
    // The loaded state belongs to the same console at an earlier point. Success here is what
    // clears the pending frames.
    ASSERT_TRUE(core->retro_unserialize(state.data(), state.size()));
    // The buffer and the ring were emptied: the next run hands over the one
    // frame mixed after the load, not the 35 left from before.
    fe.batch_limit = SIZE_MAX;
    core->run(1);
    EXPECT_NEAR(static_cast<double>(fe.audio_per_run.back()), 735.0, 2.0);
    // Both calls require at least the full serialize size; one byte short is refused.
    EXPECT_FALSE(core->retro_serialize(state.data(), state.size() - 1));
    EXPECT_FALSE(core->retro_unserialize(state.data(), state.size() - 1));
    core->retro_deinit();
}

TEST_F(Libretro, UnusableBootRomIsNamedOnScreen) {
    std::string empty = sys / "kestrum/70004.bin";
    // A zero-byte file at the ROM path.
    ASSERT_TRUE(write_file(empty, {}));
    core->start();
    EXPECT_FALSE(load());
    EXPECT_TRUE(has_line(fe.log, RETRO_LOG_ERROR, "Kestrum: Boot ROM " + empty + " is empty\n"));
    ASSERT_EQ(fe.messages.size(), 1u);
    EXPECT_EQ(fe.messages[0].first, "Boot ROM " + empty + " is empty");
    core->retro_deinit();
}

// A JIT whose start-up check fails leaves the machine on the interpreter
// and says why in the frontend's log, as a warning: its own line goes to
// standard output, which a frontend does not show. The core linked into
// this process is used, whose check fails through its test hook; the
// reason is the last JIT's only (an interpreter asked for later, or a JIT
// that starts, says nothing).
TEST_F(Libretro, AJitThatCannotStartSaysWhyInTheFrontendsLog) {
    // Uses the core linked into this test program (the :: entry points), not the fixture's dlopen
    // copy, because the JIT test hook lives there.
    LogCapture quiet;
    struct Case {
        const char *cpu;
        bool check_fails;
        const char *cpu_line;
        std::vector<std::string> warned;
    };
    const Case cases[] = {
        {"JIT",
         true,
         "Kestrum: CPU: interpreter\n",
         {"Kestrum: the JIT cannot start: dynarmic does not behave as the 6.4.5 the bridge was written for (run 0 "
          "(condition passed) was charged 26 ticks, 1026 expected); the interpreter runs\n"}},
        {"Interpreter", false, "Kestrum: CPU: interpreter\n", {}},
        {"JIT", false, "Kestrum: CPU: dynarmic A32 (ARMv5TE)\n", {}},
    };
    ::retro_set_environment(fe_env);
    ::retro_init();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + (c.check_fails ? ", the check failing" : ""));
        jit_probe_forget();
        if (c.check_fails)
            jit_probe_test_tamper = [](JitProbeSeen *s) { s->ticks[0] -= 1000; }; // the added ticks never charged
        fe.variables = {{"kestrum_cpu", c.cpu}};
        fe.log.clear();
        const bool loaded = ::retro_load_game(nullptr);
        // The hook is cleared before the ASSERT, so a failed load cannot leave it set for the
        // following cases or tests.
        jit_probe_test_tamper = nullptr;
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(has_line(fe.log, RETRO_LOG_INFO, c.cpu_line));
        std::vector<std::string> warned;
        for (const LogLine &l : fe.log)
            if (l.level == RETRO_LOG_WARN)
                warned.push_back(l.text);
        // Only the failing check warns; choosing the interpreter or a JIT that starts adds no
        // warning.
        EXPECT_EQ(warned, c.warned);
    }
    ::retro_deinit();
    // Nothing of this frontend stays behind in the process's core.
    ::retro_set_environment(nullptr);
    // The linked core is not reloaded between tests, so its environment and console log are reset
    // here by hand, while the fixture's fe still exists.
    console_log = console_log_noop;
    jit_probe_forget();
}
