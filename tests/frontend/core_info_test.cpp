// The core's info file, kestrum_libretro.info, against the core itself: what
// RetroArch shows and decides from the file before it loads the core (name,
// version, extensions, features, the boot ROMs to ask for) must be what the
// loaded core says and does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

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
