// System flash and memory card images and their save files.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "common/log.h"
#include "frontend/console.h"
#include "frontend_support.h"
#include "hw/soc.h"
#include "hw/storage.h"

using namespace fe_test;

namespace {

void quiet(void *, int, const char *) {}

// A console on the test boot ROM.
class SaveFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        log_set_sink(quiet, nullptr);
        unsetenv("KESTRUM_BIOS");
        console_set_system_dir(nullptr);
        console_set_bios_name(testrom_path().c_str());
        c = console_create(nullptr);
        ASSERT_NE(c, nullptr);
        flash = sysflash_data(c->soc, nullptr);
    }
    void TearDown() override {
        console_destroy(c);
        console_set_bios_name(nullptr);
        log_set_sink(nullptr, nullptr);
    }
    Console *c = nullptr;
    u8 *flash = nullptr;
    TempDir dir;
};

} // namespace

TEST_F(SaveFiles, LanguageRecordBytes) {
    struct Case {
        const char *code;
        u8 record[15];
    } cases[] = {
        {"en-us", {0x22, 0x03, 0xF0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0x62}},
        {"en-uk", {0x22, 0x03, 0xE0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x31}},
        {"fr", {0x22, 0x03, 0xD0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0xC5}},
        {"es", {0x22, 0x03, 0xC0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBC, 0x96}},
        {"de", {0x22, 0x03, 0xB0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x67, 0x3D}},
        {"nl", {0x22, 0x03, 0xA0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x6E}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        std::memset(flash + 0xE000, 0x00, 0x2000);
        std::memset(flash, 0x11, 0xE000);
        ASSERT_TRUE(console_set_language(c, k.code));
        EXPECT_EQ(std::memcmp(flash + 0xE000, k.record, 15), 0);
        for (u32 a = 0xE00F; a < 0x10000; a++)
            ASSERT_EQ(flash[a], 0xFF) << std::hex << a;
        EXPECT_EQ(flash[0xDFFF], 0x11); // below the region: untouched
    }
    // The boot ROM's own language: the region is erased, no record.
    for (const char *code : {"bios", static_cast<const char *>(nullptr)}) {
        std::memset(flash + 0xE000, 0x00, 0x2000);
        ASSERT_TRUE(console_set_language(c, code));
        for (u32 a = 0xE000; a < 0x10000; a++)
            ASSERT_EQ(flash[a], 0xFF);
    }
    // Unknown texts and codes change nothing.
    std::memset(flash + 0xE000, 0x00, 0x2000);
    EXPECT_FALSE(console_set_language(c, "xx"));
    EXPECT_FALSE(console_set_language(c, "EN-US"));
    EXPECT_FALSE(sysflash_set_language(c->soc, 121));
    EXPECT_FALSE(sysflash_set_language(c->soc, 128));
    EXPECT_EQ(flash[0xE000], 0x00);
    EXPECT_EQ(flash[0xFFFF], 0x00);
}

TEST_F(SaveFiles, StorageImages) {
    std::vector<u8> img(100, 0x42);
    sysflash_load(c->soc, img.data(), 100);
    EXPECT_EQ(flash[99], 0x42);
    EXPECT_EQ(flash[100], 0xFF);
    EXPECT_EQ(flash[0xFFFF], 0xFF);
    std::vector<u8> big(70000, 0x24);
    sysflash_load(c->soc, big.data(), 70000);
    EXPECT_EQ(flash[0xFFFF], 0x24);
    u32 size = 1;
    EXPECT_EQ(sysflash_data(c->soc, &size), flash);
    EXPECT_EQ(size, 0x10000u);

    EXPECT_EQ(memcard_data(c->soc, &size), nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(memcard_load(c->soc, nullptr, 0));
    u8 *card = memcard_data(c->soc, &size);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(size, 0x800000u);
    EXPECT_EQ(std::memcmp(card, "VFLASH_EXT_FLAG", 15), 0);
    EXPECT_EQ(std::memcmp(card + 0x4000, "VFLASH_EXT_FLAG", 15), 0);
    EXPECT_EQ(card[15], 0xFF);
    EXPECT_EQ(card[0x400F], 0xFF);
    EXPECT_EQ(memcard_dirty(c->soc, 0), 0u);

    std::vector<u8> used(0x8000, 0xFF);
    used[0x7FFF] = 0;
    ASSERT_TRUE(memcard_load(c->soc, used.data(), static_cast<u32>(used.size())));
    EXPECT_EQ(card[0], 0xFF); // not blank: no marker
    EXPECT_EQ(card[0x7FFF], 0);
    c->soc->card.changed = 1;
    EXPECT_EQ(memcard_dirty(c->soc, 1), 1u);
    EXPECT_EQ(memcard_dirty(c->soc, 0), 0u);
}

TEST_F(SaveFiles, SystemFlashIsWrittenOnceWhenChanged) {
    std::string path = dir / "sysflash.bin";
    ASSERT_TRUE(console_load_sysflash(c, path.c_str())); // missing: no error
    ASSERT_NE(c->sysflash_shadow, nullptr);
    ASSERT_TRUE(console_save_sysflash(c, path.c_str()));
    EXPECT_FALSE(exists(path)); // unchanged: nothing written

    ASSERT_TRUE(console_set_language(c, "en-us"));
    ASSERT_TRUE(console_save_sysflash(c, path.c_str()));
    std::vector<u8> file = read_file(path);
    ASSERT_EQ(file.size(), 65536u);
    EXPECT_EQ(file[0xE000], 0x22);
    EXPECT_EQ(file[0xE00D], 0xBE);
    EXPECT_FALSE(exists(path + ".tmp"));

    // A second save with no change does not touch the file.
    ASSERT_TRUE(write_file(path, {1, 2, 3}));
    ASSERT_TRUE(console_save_sysflash(c, path.c_str()));
    EXPECT_EQ(read_file(path).size(), 3u);
}

TEST_F(SaveFiles, ShortSystemFlashFileLoadsOverErasedFlash) {
    std::string path = dir / "sysflash.bin";
    ASSERT_TRUE(write_file(path, std::vector<u8>(10, 0x00)));
    ASSERT_TRUE(console_load_sysflash(c, path.c_str()));
    EXPECT_EQ(flash[9], 0x00);
    EXPECT_EQ(flash[10], 0xFF);
    EXPECT_EQ(std::memcmp(c->sysflash_shadow, flash, 65536), 0);
    // The erased tail differs from the 10-byte file only in length: the
    // image equals the shadow, so nothing is rewritten.
    ASSERT_TRUE(console_save_sysflash(c, path.c_str()));
    EXPECT_EQ(read_file(path).size(), 10u);
    flash[20] = 0;
    ASSERT_TRUE(console_save_sysflash(c, path.c_str()));
    EXPECT_EQ(read_file(path).size(), 65536u);
}

TEST_F(SaveFiles, UnreadableFilesAreNotMissingFiles) {
    std::string sys = dir / "sysflash.bin";
    std::string card = dir / "memcard.bin";
    ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    flash[0] = 0x12;
    EXPECT_FALSE(console_load_sysflash(c, sys.c_str()));
    EXPECT_EQ(flash[0], 0x12); // image and shadow as they were
    EXPECT_EQ(c->sysflash_shadow, nullptr);
    EXPECT_FALSE(console_load_memcard(c, card.c_str()));
    EXPECT_EQ(memcard_data(c->soc, nullptr), nullptr);
}

TEST_F(SaveFiles, NamedPipesAreUnreadableFilesNotWaitedOn) {
    std::string sys = dir / "sysflash.bin";
    std::string card = dir / "memcard.bin";
    ASSERT_EQ(mkfifo(sys.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(card.c_str(), 0644), 0);
    EXPECT_FALSE(console_load_sysflash(c, sys.c_str()));
    EXPECT_FALSE(console_load_memcard(c, card.c_str()));
    EXPECT_EQ(memcard_data(c->soc, nullptr), nullptr);
}

TEST_F(SaveFiles, FailedSystemFlashWritesKeepTheOldFile) {
    std::string path = dir / "sysflash.bin";
    const std::vector<u8> old(65536, 0x33);
    ASSERT_TRUE(write_file(path, old));
    ASSERT_TRUE(console_load_sysflash(c, path.c_str()));
    ASSERT_TRUE(console_set_language(c, "fr"));
    std::vector<u8> shadow(c->sysflash_shadow, c->sysflash_shadow + 65536);

    // Where the temporary file should go there is a folder.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(console_save_sysflash(c, path.c_str()));
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(std::memcmp(c->sysflash_shadow, shadow.data(), 65536), 0);
    ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);

    // Where the file itself should go there is a folder.
    std::string dpath = dir / "flashdir";
    ASSERT_EQ(mkdir(dpath.c_str(), 0755), 0);
    EXPECT_FALSE(console_save_sysflash(c, dpath.c_str()));
    EXPECT_TRUE(is_dir(dpath));
    EXPECT_FALSE(exists(dpath + ".tmp"));
    EXPECT_EQ(std::memcmp(c->sysflash_shadow, shadow.data(), 65536), 0);

    // Once the way is clear the change is written.
    ASSERT_TRUE(console_save_sysflash(c, path.c_str()));
    std::vector<u8> now = read_file(path);
    ASSERT_EQ(now.size(), 65536u);
    EXPECT_EQ(now[0xE002], 0xD0);
    EXPECT_EQ(now[0], 0x33);
}

TEST_F(SaveFiles, MemoryCardWrittenOnlyWhenChangedAndNeverLost) {
    std::string path = dir / "memcard.bin";
    ASSERT_TRUE(console_load_memcard(c, path.c_str())); // missing: blank card
    u8 *card = memcard_data(c->soc, nullptr);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(std::memcmp(card, "VFLASH_EXT_FLAG", 15), 0);
    ASSERT_TRUE(console_save_memcard(c, path.c_str()));
    EXPECT_FALSE(exists(path)); // the marker alone is no change

    // What the card's program command does.
    card[0x100] = 0x5A;
    c->soc->card.changed = 1;
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(console_save_memcard(c, path.c_str()));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(memcard_dirty(c->soc, 0), 1u); // still to be written
    ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);

    ASSERT_TRUE(console_save_memcard(c, path.c_str()));
    EXPECT_EQ(memcard_dirty(c->soc, 0), 0u);
    std::vector<u8> file = read_file(path);
    ASSERT_EQ(file.size(), 0x800000u);
    EXPECT_EQ(file[0x100], 0x5A);
    ino_t ino = inode(path);
    ASSERT_TRUE(console_save_memcard(c, path.c_str()));
    EXPECT_EQ(inode(path), ino); // not rewritten

    // Reloading gives the same card.
    card[0x100] = 0;
    ASSERT_TRUE(console_load_memcard(c, path.c_str()));
    EXPECT_EQ(card[0x100], 0x5A);
    EXPECT_EQ(memcard_dirty(c->soc, 0), 0u);
}

TEST(AtomicWrite, WritesWholeFilesAndReportsFailures) {
    TempDir dir;
    std::string path = dir / "f.bin";
    std::vector<u8> data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<u8>(i * 7);
    ASSERT_TRUE(console_write_file_atomic(path.c_str(), data.data(), data.size()));
    EXPECT_EQ(read_file(path), data);
    EXPECT_FALSE(console_write_file_atomic((dir / "no/such/folder/f.bin").c_str(), data.data(), data.size()));
    EXPECT_FALSE(console_write_file_atomic(nullptr, data.data(), 1));
    EXPECT_FALSE(console_write_file_atomic("", data.data(), 1));
    // A leftover named pipe where the temporary file goes is replaced, not
    // opened (opening it for writing would wait for a reader).
    std::string pipe_path = dir / "p.bin";
    ASSERT_EQ(mkfifo((pipe_path + ".tmp").c_str(), 0644), 0);
    ASSERT_TRUE(console_write_file_atomic(pipe_path.c_str(), data.data(), data.size()));
    EXPECT_EQ(read_file(pipe_path), data);
}

// Saves kept elsewhere through a symbolic link: the target gets the new bytes
// (replaced atomically beside it) and the link stays a link.
TEST(AtomicWrite, WritesThroughSymbolicLinks) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    const std::string target = dir / "elsewhere/memcard.bin";
    const std::string link = dir / "memcard.bin";
    const std::vector<u8> old(4096, 0x11), next(8192, 0x22);
    ASSERT_TRUE(write_file(target, old));
    ASSERT_EQ(symlink("elsewhere/memcard.bin", link.c_str()), 0); // relative, as people make them
    // A chain of two links, the second absolute.
    const std::string link2 = dir / "chain.bin";
    ASSERT_EQ(symlink(link.c_str(), link2.c_str()), 0);

    ASSERT_TRUE(console_write_file_atomic(link2.c_str(), next.data(), next.size()));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(link2.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), next);
    EXPECT_FALSE(exists(target + ".tmp"));
    EXPECT_FALSE(exists(link + ".tmp"));

    // A failed write keeps the old target and the link.
    ASSERT_EQ(mkdir((target + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(console_write_file_atomic(link.c_str(), old.data(), old.size()));
    EXPECT_EQ(read_file(target), next);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(rmdir((target + ".tmp").c_str()), 0);

    // A link to a file not made yet creates the target; a loop fails.
    const std::string dangling = dir / "new.bin";
    ASSERT_EQ(symlink("elsewhere/new-target.bin", dangling.c_str()), 0);
    ASSERT_TRUE(console_write_file_atomic(dangling.c_str(), old.data(), old.size()));
    EXPECT_EQ(read_file(dir / "elsewhere/new-target.bin"), old);
    ASSERT_EQ(symlink("loop-b", (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (dir / "loop-b").c_str()), 0);
    EXPECT_FALSE(console_write_file_atomic((dir / "loop-a").c_str(), old.data(), old.size()));
}
