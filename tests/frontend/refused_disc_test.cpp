// A disc the drive cannot use: the user learns why, through the frontend's
// log at error level and on screen, and is not sent looking for a boot ROM
// that is in place.
#include <gtest/gtest.h>

#include "common/log.h"
#include "frontend/console.h"
#include "libretro_frontend.h"
#include "tests/support/capture.h"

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

// A disc that opens although its sheet misnames its files: the note on how
// each file is read reaches the frontend's log at warning level, one line per
// file; a disc the sheet names rightly has none.
TEST_F(Libretro, AMisnamedDiscIsAWarningInTheLog) {
    // 294 sectors of 2,048 bytes are 256 of 2,352 bytes: only the contents
    // tell an ISO from a raw image.
    ASSERT_TRUE(write_file(sys / "game.iso", std::vector<u8>(294 * 2048, 0)));
    write_disc(sys, 16, true);
    struct Row {
        std::string sheet;
        std::vector<std::string> warnings; // parts of each warning, in order
    } rows[] = {
        {"FILE \"game.iso\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
         {"game.iso holds 2048-byte sectors, not the 2352-byte sectors that line 2 of the sheet names: read as "
          "2048-byte sectors"}},
        {"FILE \"game.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
         "FILE \"disc.bin\" BINARY\n  TRACK 02 MODE2/2048\n    INDEX 01 00:00:00\n",
         {"disc.bin holds 2352-byte sectors, not the 2048-byte sectors that line 5 of the sheet names"}},
        {"FILE \"game.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n", {}},
    };
    core->start();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.sheet);
        const std::string path = sys / "misnamed.cue";
        ASSERT_TRUE(write_text(path, r.sheet));
        fe.log.clear();
        ASSERT_TRUE(load(path.c_str()));
        std::vector<std::string> warnings;
        for (const LogLine &l : fe.log) {
            EXPECT_NE(l.level, RETRO_LOG_ERROR) << l.text;
            if (l.level == RETRO_LOG_WARN)
                warnings.push_back(l.text);
        }
        ASSERT_EQ(warnings.size(), r.warnings.size());
        for (size_t i = 0; i < warnings.size(); i++) {
            const std::string &w = warnings[i];
            EXPECT_EQ(w.rfind("Kestrum: " + sys.path + "/", 0), 0u) << w;
            EXPECT_NE(w.find(r.warnings[i]), std::string::npos) << w;
            EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
            EXPECT_EQ(w.find("[CDROM]"), std::string::npos) << w;
        }
        core->retro_unload_game();
    }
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

// The console object alone: the disc code's lines still reach the log sink
// that was in place, which is in place again afterwards, and the reason is
// kept on one line without its tags.
TEST(ConsoleDisc, ReasonKeptAndTheLogLinesStillFlow) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "kestrum").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir / "kestrum/70004.bin", read_file(testrom_path())));
    ASSERT_TRUE(write_text(dir / "bad.cue", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                                            "    INDEX 01 00:00:00\n"));
    console_set_system_dir(dir.path.c_str());
    console_set_bios_name("");
    LogCapture log;
    Console *c = console_create((dir / "bad.cue").c_str());
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(console_create_failure(), CONSOLE_DISC_FAILED);
    ASSERT_NE(console_disc_problem(), nullptr);
    const std::string why = console_disc_problem();
    EXPECT_NE(why.find("a.bin"), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(why.find("[CDROM]"), std::string::npos) << why;
    EXPECT_TRUE(log.contains("[CDROM] Cannot open: ")) << log.text;
    EXPECT_TRUE(log.contains("[VFlash] Failed to open disc: ")) << log.text;
    log_err("[TEST] after the disc\n");
    EXPECT_TRUE(log.contains("[TEST] after the disc\n"));

    // Without a disc the console starts and the reason is gone.
    c = console_create(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(console_create_failure(), CONSOLE_CREATED);
    EXPECT_EQ(console_disc_problem(), nullptr);
    console_destroy(c);
    console_set_system_dir(nullptr);
}
