// Save files at unload: written only when their bytes changed, and a write
// the host refuses (a file-size limit) fails cleanly instead of ending the
// process.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend/console.h"
#include "hw/soc.h"
#include "hw/storage.h"
#include "libretro_frontend.h"

using namespace fe_test;

// The test boot ROM writes "KTST" into the card at every boot: the commands
// change nothing after the first time, so the file is written once.
TEST_F(Libretro, MemoryCardRewrittenOnlyWhenItsBytesChanged) {
    core->start();
    ASSERT_TRUE(load());
    core->run(3);
    core->retro_unload_game();
    ASSERT_TRUE(exists(card_path())) << "the guest's SPI commands did not reach the memory card";
    const ino_t first = inode(card_path());
    const std::vector<u8> bytes = read_file(card_path());
    ASSERT_EQ(bytes.size(), 0x800000u);

    ASSERT_TRUE(load());
    core->run(3);
    EXPECT_EQ(memcard_dirty(soc(), 0), 1u); // the guest's commands ran again
    core->retro_unload_game();
    EXPECT_EQ(inode(card_path()), first) << "an unchanged card was written again";
    EXPECT_EQ(read_file(card_path()), bytes);
    EXPECT_EQ(count_containing(fe.log, "could not write"), 0);

    // One byte that differs: the file is replaced (a new inode, the atomic
    // rename), and holds it.
    ASSERT_TRUE(load());
    core->run(3);
    u8 *card = memcard_data(soc(), nullptr);
    ASSERT_NE(card, nullptr);
    card[0x7FFFFF] = 0x5A;
    soc()->card.changed = 1;
    core->retro_unload_game();
    EXPECT_NE(inode(card_path()), first);
    std::vector<u8> now = read_file(card_path());
    ASSERT_EQ(now.size(), 0x800000u);
    EXPECT_EQ(now[0x7FFFFF], 0x5A);
    EXPECT_FALSE(exists(card_path() + ".tmp"));

    // Written back to what the file holds: nothing to write.
    ASSERT_TRUE(load());
    const ino_t second = inode(card_path());
    card = memcard_data(soc(), nullptr);
    card[5] ^= 1;
    card[5] ^= 1;
    soc()->card.changed = 1;
    core->retro_unload_game();
    EXPECT_EQ(inode(card_path()), second);
    core->retro_deinit();
}

// The system flash and the card with their changed bytes, the unload in a
// child process under a file-size limit below the card's 8 MB: the card's
// write fails and says so, the process lives, the old card file stays byte
// for byte and no ".tmp" is left; the 64 KB flash below the limit is saved.
TEST_F(Libretro, SaveUnderAFileSizeLimit) {
    use_spin_rom();
    fe.variables = {{"kestrum_cpu", "Interpreter"}, {"kestrum_language", "German"}};
    ASSERT_EQ(mkdir((save_dir + "/kestrum").c_str(), 0755), 0);
    std::vector<u8> old_card(0x800000, 0xFF);
    for (size_t i = 0; i < old_card.size(); i += 4096)
        old_card[i] = static_cast<u8>(i >> 12);
    ASSERT_TRUE(write_file(card_path(), old_card));
    core->start();
    ASSERT_TRUE(load());
    core->run(1);
    u8 *card = memcard_data(soc(), nullptr);
    ASSERT_NE(card, nullptr);
    card[0x123456] = 0x42;
    soc()->card.changed = 1;

    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child: 1 MB at most per file, then the unload as a frontend
        // would call it. Its exit status tells what it saw.
        rlimit lim = {1u << 20, 1u << 20};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(10);
        core->retro_unload_game();
        const std::string line = "Kestrum: could not write memory card '" + card_path() + "'\n";
        if (!has_line(fe.log, RETRO_LOG_ERROR, line))
            _exit(11);
        if (count_containing(fe.log, "could not write system flash") != 0)
            _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(read_file(card_path()) == old_card) << "the old card file changed";
    EXPECT_FALSE(exists(card_path() + ".tmp"));
    EXPECT_EQ(read_file(flash_path()).size(), 65536u);
    EXPECT_FALSE(exists(flash_path() + ".tmp"));

    // This process never had the limit: its own unload writes the card, and
    // the signal's handling here is as it was.
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGXFSZ), 0);
    core->retro_unload_game();
    std::vector<u8> saved = read_file(card_path());
    ASSERT_EQ(saved.size(), 0x800000u);
    EXPECT_EQ(saved[0x123456], 0x42);
    core->retro_deinit();
}

// The write helper alone: a limit below the size fails with EFBIG, leaves
// no ".tmp" and does not touch the signal mask it found.
TEST(SaveFileWrite, FileSizeLimitFailsWithoutTheSignal) {
    TempDir dir;
    const std::string path = dir / "big.bin";
    const std::vector<u8> old(100, 7);
    ASSERT_TRUE(write_file(path, old));
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit lim = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(10);
        std::vector<u8> big(3 * 4096 + 5, 1);
        errno = 0;
        if (console_write_file_atomic(path.c_str(), big.data(), big.size()))
            _exit(11);
        if (errno != EFBIG)
            _exit(12);
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        if (sigismember(&mask, SIGXFSZ))
            _exit(13);
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGXFSZ))
            _exit(14);
        // Below the limit the same call writes.
        if (!console_write_file_atomic(path.c_str(), big.data(), 4000))
            _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path).size(), 4000u);
    EXPECT_FALSE(exists(path + ".tmp"));
}
