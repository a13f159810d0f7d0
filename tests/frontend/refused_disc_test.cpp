// A disc the drive cannot use: the user learns why, through the frontend's
// log at error level and on screen, and is not sent looking for a boot ROM
// that is in place.
#include <gtest/gtest.h>

#include "frontend/console.h"
#include "libretro_frontend.h"

using namespace fe_test;

namespace {

bool write_text(const std::string &path, const std::string &text) {
    return write_file(path, std::vector<u8>(text.begin(), text.end()));
}

const char *const kBootRomHint = "is the boot ROM";

} // namespace

TEST_F(Libretro, ARefusedDiscSaysWhy) {
    struct Row {
        const char *name;
        std::string sheet; // empty: the disc path names no file at all
        std::vector<std::string> reason_has;
    };
    const std::vector<u8> wav(44 + 2352 * 4, 0);
    ASSERT_TRUE(write_file(sys / "song.wav", wav));
    ASSERT_TRUE(write_file(sys / "game.bin", std::vector<u8>(2352 * 4, 0)));
    const std::vector<Row> rows = {
        // A sheet naming a WAVE file: the drive reads raw sectors only.
        {"wave.cue", "FILE \"song.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", {"wave.cue"}},
        // A sheet naming a file that is not there.
        {"lost.cue", "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n", {"lost.bin"}},
        // No file at the path at all.
        {"missing.iso", "", {"missing.iso"}},
    };
    core->start();
    for (const Row &r : rows) {
        const std::string path = sys / r.name;
        if (!r.sheet.empty()) {
            ASSERT_TRUE(write_text(path, r.sheet));
        }
        fe.log.clear();
        fe.messages.clear();
        EXPECT_FALSE(load(path.c_str())) << r.name;
        EXPECT_EQ(core->current(), nullptr);
        // One error line in the frontend's log and the same text on screen.
        std::vector<std::string> errors;
        for (const LogLine &l : fe.log)
            if (l.level == RETRO_LOG_ERROR)
                errors.push_back(l.text);
        ASSERT_EQ(errors.size(), 1u) << r.name;
        const std::string &e = errors[0];
        EXPECT_EQ(e.rfind("Kestrum: Cannot use the disc: ", 0), 0u) << e;
        EXPECT_EQ(e.back(), '\n');
        EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line: " << e;
        EXPECT_EQ(e.find("[CDROM]"), std::string::npos) << e;
        // More than the path: the reason itself.
        EXPECT_GT(e.size(), std::string("Kestrum: Cannot use the disc: ").size() + path.size() + 4) << e;
        if (r.name == std::string("wave.cue")) {
            EXPECT_TRUE(e.find("WAVE") != std::string::npos || e.find("BINARY") != std::string::npos) << e;
        }
        for (const std::string &part : r.reason_has)
            EXPECT_NE(e.find(part), std::string::npos) << part << " in " << e;
        EXPECT_EQ(count_containing(fe.log, kBootRomHint), 0) << r.name;
        ASSERT_EQ(fe.messages.size(), 1u) << r.name;
        EXPECT_EQ("Kestrum: " + fe.messages[0].first + "\n", e);
        EXPECT_EQ(fe.messages[0].second, 480u);
    }
    // The reason belongs to the failed load: a good disc next loads.
    const std::string good = write_disc(sys, 4, true);
    fe.log.clear();
    ASSERT_TRUE(load(good.c_str()));
    for (const LogLine &l : fe.log)
        EXPECT_NE(l.level, RETRO_LOG_ERROR) << l.text;
    core->retro_deinit();
}

// The hint about the boot ROM stays for a missing boot ROM, also when a
// disc is given, and a refused disc is not blamed on it.
TEST_F(Libretro, TheBootRomHintOnlyWhenTheBootRomFailed) {
    ::remove((sys / "kestrum/70004.bin").c_str());
    const std::string disc = sys / "nothing.cue";
    core->start();
    EXPECT_FALSE(load(disc.c_str()));
    EXPECT_EQ(count_containing(fe.log, kBootRomHint), 1);
    EXPECT_EQ(count_containing(fe.log, "Cannot use the disc"), 0);
    EXPECT_TRUE(fe.messages.empty());
    core->retro_deinit();
}
