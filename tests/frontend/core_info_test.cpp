// The core's info file, kestrum_libretro.info, against the core itself: what
// RetroArch shows and decides from the file before it loads the core (name,
// version, extensions, features, the boot ROMs to ask for) must be what the
// loaded core says and does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <libretro.h>
#include "libretro_frontend.h"

using namespace fe_test;

namespace {

const std::string kInfoPath = std::string(KESTRUM_SOURCE_DIR) + "/kestrum_libretro.info";

// The key = value lines of an info file (values with their quotes taken
// off); comments and blank lines are skipped.
std::map<std::string, std::string> read_info(const std::string &path) {
    std::map<std::string, std::string> keys;
    const std::vector<u8> bytes = read_file(path);
    std::string text(bytes.begin(), bytes.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find(" = ");
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        keys[line.substr(0, eq)] = value;
    }
    return keys;
}

std::string flag(bool on) { return on ? "true" : "false"; }

// A text file with every run of blanks and line ends as one space, so that
// rewrapping a paragraph changes nothing.
std::string text_of(const std::string &path) {
    const std::vector<u8> bytes = read_file(path);
    std::string text;
    for (u8 b : bytes) {
        const bool blank = b == ' ' || b == '\n' || b == '\t';
        if (!blank)
            text += (char)b;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    return text;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t end = s.find(sep, at);
        parts.push_back(s.substr(at, end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

// The core option's label: its description up to " (" or ";" ("Boot ROM
// (Restart); Automatic|...").
std::string option_label(const Frontend &fe, const std::string &key) {
    for (const auto &[k, value] : fe.announced)
        if (k == key)
            return value.substr(0, std::min(value.find(" ("), value.find(';')));
    return "";
}

// The boot ROM file names the core option offers besides "Automatic": each
// choice is "<file name> (<region>)".
std::vector<std::string> boot_rom_choices(const Frontend &fe) {
    std::vector<std::string> names;
    for (const auto &[key, value] : fe.announced) {
        if (key != "kestrum_bios")
            continue;
        std::string list = value.substr(value.find("; ") + 2) + "|";
        for (size_t at = 0, bar; (bar = list.find('|', at)) != std::string::npos; at = bar + 1) {
            const std::string choice = list.substr(at, bar - at);
            if (choice != "Automatic")
                names.push_back(choice.substr(0, choice.find(" (")));
        }
    }
    return names;
}

} // namespace

TEST_F(Libretro, InfoFileSaysWhatTheCoreReports) {
    std::map<std::string, std::string> info = read_info(kInfoPath);
    ASSERT_FALSE(info.empty()) << kInfoPath;
    // RetroArch finds the file by the core's file name.
    const std::string stem = std::filesystem::path(kInfoPath).stem();
    EXPECT_TRUE(exists(std::string(KESTRUM_BINARY_DIR) + "/" + stem + ".so")) << stem;

    retro_system_info si;
    core->retro_get_system_info(&si);
    EXPECT_EQ(info["corename"], si.library_name);
    EXPECT_EQ(info["display_version"], si.library_version);
    EXPECT_EQ(info["supported_extensions"], si.valid_extensions);
    EXPECT_EQ(info["needs_fullpath"], flag(si.need_fullpath));
    EXPECT_EQ(info["display_name"],
              info["manufacturer"] + " - " + info["systemname"] + " (" + std::string(si.library_name) + ")");

    core->start();
    EXPECT_EQ(info["supports_no_game"], flag(fe.no_game));
    EXPECT_EQ(info["core_options"], flag(!fe.announced.empty()));
    ASSERT_TRUE(load());
    core->run(2);
    EXPECT_EQ(info["input_descriptors"], flag(!fe.descriptors.empty()));
    EXPECT_EQ(info["savestate"], flag(core->retro_serialize_size() > 0));
    // Netplay runs only on cores whose states are known to be deterministic.
    EXPECT_EQ(info["savestate_features"], "deterministic");
    EXPECT_EQ(info["libretro_saves"], flag(core->retro_get_memory_size(RETRO_MEMORY_SAVE_RAM) > 0));
    const std::vector<unsigned> cmds = fe.env_cmds();
    EXPECT_EQ(info["hw_render"],
              flag(std::find(cmds.begin(), cmds.end(), RETRO_ENVIRONMENT_SET_HW_RENDER) != cmds.end()));
    core->retro_unload_game();
    core->retro_deinit();
}

// The firmware entries are the boot ROMs the core option names, each in the
// system folder's kestrum folder; either one alone boots the core, so each
// is optional.
TEST_F(Libretro, InfoFileNamesTheBootRomsTheCoreLooksFor) {
    std::map<std::string, std::string> info = read_info(kInfoPath);
    core->retro_set_environment(fe_env);
    const std::vector<std::string> names = boot_rom_choices(fe);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(info["firmware_count"], std::to_string(names.size()));
    const std::vector<u8> rom = read_file(testrom_path());
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        const std::string key = "firmware" + std::to_string(i);
        EXPECT_EQ(info[key + "_path"], "kestrum/" + names[i]);
        EXPECT_EQ(info[key + "_desc"].rfind(names[i] + " (", 0), 0u) << info[key + "_desc"];
        EXPECT_EQ(info[key + "_opt"], "true");
        // Only this boot ROM, where the file says: the core finds it.
        for (const std::string &n : names)
            std::remove((sys / ("kestrum/" + n)).c_str());
        ASSERT_TRUE(write_file(sys / info[key + "_path"], rom));
        core->start();
        EXPECT_TRUE(load());
        core->retro_unload_game();
        core->retro_deinit();
    }
}

// What the file says of the system and the core beside what the core reports:
// the README's name of the console, the database's identifier made of it
// (lower case, letters and digits only), the category of a core that
// emulates a console, the core's name in its authors.
TEST_F(Libretro, InfoFileNamesTheSystemAndTheCoreAsTheReadmeDoes) {
    std::map<std::string, std::string> info = read_info(kInfoPath);
    const std::string readme = text_of(std::string(KESTRUM_SOURCE_DIR) + "/README.md");
    retro_system_info si;
    core->retro_get_system_info(&si);
    const std::string intro = "Kestrum is a libretro core that emulates the ";
    ASSERT_NE(readme.find(intro), std::string::npos);
    const size_t name_at = readme.find(intro) + intro.size();
    const std::string system = readme.substr(name_at, readme.find(' ', name_at) - name_at);
    EXPECT_EQ(system, "V.Flash");
    EXPECT_EQ(info["systemname"], system);
    std::string id;
    for (char ch : system)
        if (std::isalnum((unsigned char)ch))
            id += (char)std::tolower((unsigned char)ch);
    EXPECT_EQ(info["systemid"], id);
    EXPECT_EQ(info["categories"], "Emulator");
    EXPECT_EQ(info["authors"], std::string(si.library_name) + " developers");
}

// The notes' boot ROM rule, as the README and the core option give it, and
// the core doing what it says: one of the two is required, each is looked
// for in the system folder's kestrum folder and then in the system folder
// itself, the option picks one and Automatic takes the first when both are
// there. Boot ROMs of different sizes tell which one the core took.
TEST_F(Libretro, InfoFileNotesTheBootRomRuleTheCoreFollows) {
    std::map<std::string, std::string> info = read_info(kInfoPath);
    core->retro_set_environment(fe_env);
    const std::vector<std::string> names = boot_rom_choices(fe);
    ASSERT_EQ(names.size(), 2u);
    const std::string label = option_label(fe, "kestrum_bios");
    EXPECT_EQ(label, "Boot ROM");
    const std::vector<std::string> notes = split(info["notes"], '|');
    const std::string required = "(!) One of the two boot ROMs is required; the core looks for each in the system "
                                 "directory's kestrum folder, then in the system directory itself.";
    const std::string choice =
        "(!) The core option " + label + " picks one of them; Automatic takes " + names[0] + " when both are there.";
    EXPECT_NE(std::find(notes.begin(), notes.end(), required), notes.end()) << info["notes"];
    EXPECT_NE(std::find(notes.begin(), notes.end(), choice), notes.end()) << info["notes"];
    const std::string readme = text_of(std::string(KESTRUM_SOURCE_DIR) + "/README.md");
    EXPECT_NE(readme.find("is looked for in the system directory's `kestrum` folder, then in the system directory"),
              std::string::npos);

    const std::string sub = sys / "kestrum/", top = sys / "";
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, size_t>> files; // path and size
        const char *option;                                // null: Automatic
        size_t taken;                                      // the boot ROM's size, 0: the load fails
    };
    const Case cases[] = {
        {"neither", {}, nullptr, 0},
        {"the first in the system folder only", {{top + names[0], 8192}}, nullptr, 8192},
        {"the second in the system folder only", {{top + names[1], 12288}}, nullptr, 12288},
        {"the kestrum folder before the system folder",
         {{top + names[0], 8192}, {sub + names[0], 4096}},
         nullptr,
         4096},
        {"both: the first", {{sub + names[0], 4096}, {sub + names[1], 12288}}, nullptr, 4096},
        {"both, the first in the system folder", {{top + names[0], 8192}, {sub + names[1], 12288}}, nullptr, 8192},
        {"both, the option names the second", {{sub + names[0], 4096}, {sub + names[1], 12288}}, "US", 12288},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &n : names) {
            std::remove((sub + n).c_str());
            std::remove((top + n).c_str());
        }
        for (const auto &[path, size] : c.files)
            ASSERT_TRUE(write_file(path, rom_image(size, 0xEAFFFFFE)));
        fe.variables.clear();
        if (c.option)
            fe.variables["kestrum_bios"] = names[1] + " (" + c.option + ")";
        core->start();
        EXPECT_EQ(load(), c.taken != 0);
        if (c.taken) {
            ASSERT_NE(core->current(), nullptr);
            EXPECT_EQ(core->current()->bios_size, c.taken);
        }
        core->retro_unload_game();
        core->retro_deinit();
    }
}
