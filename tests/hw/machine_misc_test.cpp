// Machine creation and its settings, the environment and log modules and the
// host runner.
#include "hw_support.h"

#include <sys/stat.h>
#include <unistd.h>

// env_get_once keeps the first answer per name, even a missing one, until env_reset_cache, which
// also moves the epoch; env_get reads the environment on every call.
TEST(Env, OncePerProcessUntilReset) {
    unsetenv("KESTRUM_TEST_ONCE");
    env_reset_cache();
    EXPECT_EQ(env_get_once("KESTRUM_TEST_ONCE"), nullptr);
    setenv("KESTRUM_TEST_ONCE", "7", 1);
    EXPECT_EQ(env_get_once("KESTRUM_TEST_ONCE"), nullptr); // the first answer stays
    EXPECT_STREQ(env_get("KESTRUM_TEST_ONCE"), "7");       // every-use reads see it
    u32 epoch = env_cache_epoch();
    env_reset_cache();
    EXPECT_NE(env_cache_epoch(), epoch);
    EXPECT_STREQ(env_get_once("KESTRUM_TEST_ONCE"), "7");
    setenv("KESTRUM_TEST_ONCE", "8", 1);
    EXPECT_STREQ(env_get_once("KESTRUM_TEST_ONCE"), "7");
    unsetenv("KESTRUM_TEST_ONCE");
    env_reset_cache();
}

// log_out feeds the sink's out stream and log_err its err stream; a 2000-character line must
// arrive whole, not cut to a fixed buffer.
TEST(Log, SinkCapturesBothStreams) {
    LogCapture log;
    log_out("[HW] %s %08X\n", "line", 0x1234u);
    log_err("[DBG] %d\n", 5);
    std::string big(2000, 'x');
    log_out("%s\n", big.c_str());
    EXPECT_EQ(log.out, "[HW] line 00001234\n" + big + "\n");
    EXPECT_EQ(log.err, "[DBG] 5\n");
}

// A host built from a one-word ROM checks the reset values of the clocks, flash, card, video,
// controller, timers, GPIO and sound, and that the CPU bus is wired to the machine's page reader.
TEST(Creation, ResetStateAndLog) {
    LogCapture log;
    std::vector<u8> rom = rom_words({0xEAFFFFFE});
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size());
    ASSERT_NE(h, nullptr);
    Soc *s = h->soc;
    EXPECT_EQ(log.count("[HW] Booting the ROM at 0\n"), 1u);
    EXPECT_EQ(log.count("[HW] JIT:"), 0u);
    EXPECT_EQ(s->cpu_hz, 36750000u);
    EXPECT_EQ(s->timer_hz, 18375000u);
    EXPECT_EQ(s->clk.config, 0x141002u);
    EXPECT_EQ(s->flash.status, 0x0C);
    EXPECT_EQ(s->flash.image[0], 0xFF);
    EXPECT_EQ(s->flash.image[SYSFLASH_SIZE - 1], 0xFF);
    EXPECT_EQ(s->card.image, nullptr);
    EXPECT_EQ(s->ve.width, 320u);
    EXPECT_EQ(s->ic.irq_limit, 8);
    EXPECT_EQ(s->ic.polarity, 0xFFFFFFFFu);
    EXPECT_EQ(s->timers[2].ch[1].control, 0x10);
    EXPECT_EQ(s->gpio[1].input[0], 1);
    EXPECT_EQ(s->snd.master_left, 0x7FFF);
    EXPECT_EQ(h->cpu.bus.user, s);
    EXPECT_EQ(h->cpu.bus.read_page, soc_read_page);
    EXPECT_EQ(soc_read32(s, 0x900A000C), 0u); // reset status of a new machine
    soc_host_destroy(h);
}

// TRACEPC takes colon-separated hex PCs and a comma then a line count (three PCs here, the third
// 0xABC, count 7); WATCH takes an address with a default length of 4; GPIOA spreads its word
// lowest byte first, so "44332211" gives input[0] = 0x11 and input[3] = 0x44.
TEST(Creation, DiagnosticSettings) {
    ScopedEnv a("VFLASH_TRACEPC", "1000:2000:abc,7");
    ScopedEnv b("VFLASH_WATCH", "10001000");
    ScopedEnv c("VFLASH_PUTS", "400,18");
    ScopedEnv d("VFLASH_TRACEFROM", "0x20");
    ScopedEnv e("VFLASH_GPIOB", "0");
    ScopedEnv f("VFLASH_GPIOA", "44332211");
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    EXPECT_EQ(s->trace_pc_count, 3);
    EXPECT_EQ(s->trace_pcs[2], 0xABCu);
    EXPECT_EQ(s->trace_left, 7);
    EXPECT_EQ(s->watch_addr, 0x10001000u);
    EXPECT_EQ(s->watch_len, 4u);
    EXPECT_EQ(s->puts_pc, 0x400u);
    EXPECT_EQ(s->puts_reg, 2u);
    EXPECT_EQ(s->trace_from, 0x20u);
    EXPECT_EQ(s->gpio[1].input[0], 0);
    EXPECT_EQ(s->gpio[0].input[0], 0x11);
    EXPECT_EQ(s->gpio[0].input[3], 0x44);
    {
        // The GPIO inputs are read again at every peripheral reset.
        LogCapture quiet;
        s->gpio[1].input[0] = 0x77;
        // Writing 1 to 0x900A0008 requests a soft reset, which the service call carries out and
        // reports; the GPIO inputs are then read again, replacing the 0x77.
        soc_write32(s, 0x900A0008, 1);
        EXPECT_TRUE(soc_service_soft_reset(s));
        EXPECT_EQ(s->gpio[1].input[0], 0);
        EXPECT_EQ(s->gpio[0].input[1], 0x22);
    }
    // The write watch: no direct write page, a line for writes inside it.
    LogCapture log;
    // 0x10001003 is the last byte of the 4-byte watch from 0x10001000 and logs a line; 0x10001004
    // is just past it and stays silent; the watched byte still lands in RAM.
    soc_write8(s, 0x10001003, 0xAB);
    soc_write8(s, 0x10001004, 0xCD);
    EXPECT_EQ(log.count("[WATCH] write8 10001003 = 000000AB PC="), 1u);
    EXPECT_EQ(log.count("[WATCH]"), 1u);
    EXPECT_EQ(s->ram[0x1003], 0xAB);
    EXPECT_EQ(soc_rw_page(s, 0x10001000), nullptr);
}

// Values that name no address or PC leave the write watch and the trace
// lines off, so the machine keeps its fast paths and its idle skip.
TEST(Creation, UnparsableWatchAndTracePcStayOff) {
    // Each row gives the two variables and the watch length and trace count they must produce:
    // text with no address, or an empty address before the comma, leaves both 0, while "0x100,8"
    // and "10,5" give 8 and 5.
    struct Row {
        const char *watch, *tracepc;
        u32 watch_len;
        s32 trace_left;
    };
    const Row rows[] = {
        {"here", "there", 0, 0},
        {",8", ",5", 0, 0},
        {"0x100,8", "10,5", 8, 5},
    };
    for (const Row &row : rows) {
        ScopedEnv a("VFLASH_WATCH", row.watch);
        ScopedEnv b("VFLASH_TRACEPC", row.tracepc);
        TestMachine m(rom_words({0xEAFFFFFE}));
        EXPECT_EQ(m.soc()->watch_len, row.watch_len) << row.watch;
        EXPECT_EQ(m.soc()->trace_left, row.trace_left) << row.tracepc;
    }
}

// With no count after the PC, 20 trace lines remain; the watch length "0x10" is read as hex,
// giving 16.
TEST(Creation, WatchLengthAndTraceDefaults) {
    ScopedEnv a("VFLASH_TRACEPC", "1000");
    ScopedEnv b("VFLASH_WATCH", "10002000,0x10");
    TestMachine m(rom_words({0xEAFFFFFE}));
    EXPECT_EQ(m.soc()->trace_left, 20);
    EXPECT_EQ(m.soc()->watch_len, 16u);
}

// A missing file fails with "cannot open" in err; the smoke guest then runs two frames with its
// log held.
TEST(HostRunner, RunsAndDumps) {
    std::string rom = std::string(KESTRUM_GUEST_DIR) + "/smoke.bin";
    char err[128];
    SocHost *h;
    {
        LogCapture quiet;
        h = soc_host_load("/nonexistent/rom.bin", err, sizeof err);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(std::string(err).find("cannot open"), std::string::npos);
        h = soc_host_load(rom.c_str(), err, sizeof err);
        ASSERT_NE(h, nullptr) << err;
        soc_host_run_frames(h, 2);
    }
    std::string out = std::string(testing::TempDir()) + "/kestrum_run_ram.bin";
    ASSERT_TRUE(soc_host_dump_ram(h, 0x10000000, 8, out.c_str()));
    // This range ends past RAM, so the dump is refused.
    EXPECT_FALSE(soc_host_dump_ram(h, 0x10FFFFFC, 8, out.c_str())); // past RAM
    FILE *f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Starting from 1 makes a short read visible in the checks below.
    u32 words[2] = {1, 1};
    EXPECT_EQ(std::fread(words, 4, 2, f), 2u);
    std::fclose(f);
    std::remove(out.c_str());
    // The word the smoke guest leaves at the start of RAM.
    EXPECT_EQ(words[0], 0x600DF00Du);
    EXPECT_EQ(words[1], 0u);
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    soc_host_summary(h, mem);
    std::fclose(mem);
    EXPECT_NE(std::string(text).find("frames 2\n"), std::string::npos);
    std::free(text);
    soc_host_destroy(h);
}

// -n sets the frame count, -r an address:length range and -o the output file, which receives the
// dump with -r and the summary without it.
TEST(HostRunner, CommandLine) {
    std::string tool = std::string(KESTRUM_BINARY_DIR) + "/tools/kestrum_run";
    std::string rom = std::string(KESTRUM_GUEST_DIR) + "/smoke.bin";
    std::string out = std::string(testing::TempDir()) + "/kestrum_run_cli.bin";
    std::string sum = std::string(testing::TempDir()) + "/kestrum_run_cli.txt";
    std::string cmd = tool + " " + rom + " -n 1 -r 0x10000000:4 -o " + out + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE *f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    u32 word = 0;
    EXPECT_EQ(std::fread(&word, 4, 1, f), 1u);
    std::fclose(f);
    EXPECT_EQ(word, 0x600DF00Du);
    cmd = tool + " " + rom + " -n 2 -o " + sum + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    f = std::fopen(sum.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "frames 2\n");
    // With no arguments the tool prints its usage and exits nonzero.
    EXPECT_NE(std::system((tool + " >/dev/null 2>&1").c_str()), 0); // usage
    std::remove(out.c_str());
    std::remove(sum.c_str());
}

// The runner opens its ROM the way the core does: a named pipe or a folder
// is refused at once instead of blocking in open().
TEST(HostRunner, PipesAndFoldersAreRefusedWithoutWaiting) {
    std::string dir = std::string(testing::TempDir()) + "/kestrum_run_special";
    // The mkdir result is ignored so that an existing folder does not fail the test, and an old
    // FIFO is removed so that mkfifo succeeds.
    mkdir(dir.c_str(), 0755);
    std::string fifo = dir + "/rom.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &path : {fifo, dir}) {
        char err[256] = {};
        // Both the FIFO and the folder must fail at once with the same message built from the
        // path.
        EXPECT_EQ(soc_host_load(path.c_str(), err, sizeof err), nullptr);
        EXPECT_EQ(std::string(err), path + " is not a regular file");
    }
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
}
