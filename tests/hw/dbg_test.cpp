// Diagnostic hooks: I/O history, the graphics capture file, the key-on trace.
#include "hw_support.h"

#include "hw/dbg.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/child.h"

namespace {
u32 le32(const std::vector<u8> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (u32)b[at + 3] << 24;
}
} // namespace

TEST(IoHistory, CountsPerAddressAndInstruction) {
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    s->iohist_active = 1;
    s->iohist_filter = 0x9008;
    m.cpu().r[15] = 0x100;
    soc_read32(s, 0x90080004);
    soc_read32(s, 0x90080004);
    soc_write32(s, 0x90080004, 1);
    m.cpu().r[15] = 0x200;
    soc_read32(s, 0x90080004);
    soc_read32(s, 0xDC000000); // other block: filtered out
    std::vector<IoHistEntry> used;
    for (const IoHistEntry &e : s->iohist)
        if (e.count)
            used.push_back(e);
    std::qsort(used.data(), used.size(), sizeof used[0], dbg_iohist_compare);
    ASSERT_EQ(used.size(), 3u);
    EXPECT_EQ(used[0].count, 2u);
    EXPECT_EQ(used[0].key, 0x90080004u);
    EXPECT_EQ(used[0].pc, 0x100u);
    EXPECT_EQ(used[1].count + used[2].count, 2u);
}

TEST(GraphicsCapture, FileRecords) {
    std::string path = std::string(testing::TempDir()) + "/kestrum_gecap.bin";
    std::string value = path + ",1,1";
    ScopedEnv env("VFLASH_GECAP", value.c_str());
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    s->ge.ram = s->ram;
    s->ge.surface_base = 0x10200000;
    s->ge.first_valid_row = 3;
    LogCapture log;
    dbg_gecap_list_start(s, 0x10001000); // frame 0: armed, nothing yet
    EXPECT_FALSE(dbg_gecap_capturing());
    s->frame = 1;
    s->ram[0x5000] = 0xA5; // the whole page stays 0xA5 except below
    std::memset(s->ram + 0x5000, 0xA5, 4096);
    dbg_gecap_list_start(s, 0x10001000);
    EXPECT_TRUE(dbg_gecap_capturing());
    dbg_gecap_after_list(s);
    s->ram[0x7000] = 9;
    dbg_gecap_list_start(s, 0x10002000);
    dbg_gecap_after_list(s);
    s->frame = 2;
    dbg_gecap_list_start(s, 0x10003000); // ends the capture
    EXPECT_FALSE(dbg_gecap_capturing());
    EXPECT_EQ(log.out, "[GECAP] done\n");

    std::vector<u8> f = read_file(path);
    std::remove(path.c_str());
    ASSERT_GT(f.size(), 10u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GECAP2");
    ASSERT_EQ(le32(f, 6), (u32)sizeof(GeState));
    // The state as it stood, but for the host's RAM pointer, written as zeros.
    GeState expect = s->ge;
    expect.ram = nullptr;
    EXPECT_EQ(std::memcmp(f.data() + 10, &expect, offsetof(GeState, no_3d) + sizeof(s32)), 0);
    EXPECT_NE(s->ge.ram, nullptr);
    size_t at = 10 + sizeof(GeState);
    // First list: every page but the one that is all 0xA5 (4,095 pages).
    u32 pages = 0;
    while (f[at] == 'P') {
        pages++;
        at += 1 + 4 + 4096;
    }
    EXPECT_EQ(pages, 4095u);
    ASSERT_EQ(f[at], 'L');
    EXPECT_EQ(le32(f, at + 1), 0x10001000u);
    EXPECT_EQ(le32(f, at + 5), 0x10200000u);
    EXPECT_EQ(le32(f, at + 9), 3u);
    EXPECT_EQ(le32(f, at + 13), 1u);
    at += 17;
    // Second list: only the page changed in between.
    ASSERT_EQ(f[at], 'P');
    EXPECT_EQ(le32(f, at + 1), 0x10007000u);
    at += 1 + 4 + 4096;
    ASSERT_EQ(f[at], 'L');
    EXPECT_EQ(le32(f, at + 1), 0x10002000u);
    at += 17;
    ASSERT_EQ(at + 1, f.size());
    EXPECT_EQ(f[at], 'E');
}

TEST(MidiTrace, LineAndCap) {
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    u32 regs[16] = {0x10FFFFFA, 0x10FFFFFE};
    for (u32 i = 2; i < 16; i++)
        regs[i] = i;
    s->ram[0xFFFFFA] = 0x34;
    s->ram[0xFFFFFB] = 0x12;
    s->snd.active_mask = 1ull << 40;
    LogCapture log;
    dbg_midi_trace(s, 40, regs, 0x1234, 1);
    EXPECT_EQ(log.err, "[MIDI] on voice=40 PC=00001234 active=1 regs 10fffffa 10fffffe 00000002 00000003 00000004 "
                       "00000005 00000006 00000007 00000008 00000009 0000000a 0000000b 0000000c 0000000d 0000000e "
                       "0000000f samples 1234 0000 0000\n");
    u32 zero[16] = {};
    dbg_midi_trace(s, 1, zero, 0, 0); // nothing at all
    EXPECT_EQ(s->keyon_trace_count, 1u);
    for (int i = 0; i < 300; i++)
        dbg_midi_trace(s, 2, regs, 0, 0);
    EXPECT_EQ(s->keyon_trace_count, 301u);
    size_t lines = 0;
    for (char c : log.err)
        lines += c == '\n';
    EXPECT_EQ(lines, 256u);
    s->keyon_trace_count = ~0u; // the count holds at its top: still silent
    dbg_midi_trace(s, 2, regs, 0, 1);
    EXPECT_EQ(s->keyon_trace_count, ~0u);
    dbg_midi_trace(s, 2, regs, 0, 1);
    EXPECT_EQ(s->keyon_trace_count, ~0u);
    lines = 0;
    for (char c : log.err)
        lines += c == '\n';
    EXPECT_EQ(lines, 256u);
}

// The read watch reports each instruction once from its first frame on, at
// most 64 instructions in the process, also across machines.
TEST(ReadWatch, OncePerInstructionAndCapped) {
    ScopedEnv env("VFLASH_RWATCH", "10000100,8,2");
    {
        TestMachine m(rom_words({0xEAFFFFFE}));
        Soc *s = m.soc();
        LogCapture log;
        m.cpu().r[14] = 0x44;
        m.cpu().r[15] = 0x100;
        s->frame = 1;
        soc_read32(s, 0x10000100); // before the first frame
        EXPECT_EQ(log.out, "");
        s->frame = 2;
        soc_read16(s, 0x10000106);
        soc_read32(s, 0x10000100); // same instruction: already reported
        m.cpu().r[15] = 0x200;
        soc_read32(s, 0x10000108); // outside the range
        EXPECT_EQ(log.out, "[RWATCH] read16 10000106 PC=00000100 LR=00000044 frame 2\n");
    }
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    LogCapture log;
    s->frame = 2;
    m.cpu().r[15] = 0x100;
    soc_read8(s, 0x10000101); // reported by the previous machine
    EXPECT_EQ(log.count("[RWATCH]"), 0u);
    for (u32 i = 0; i < 100; i++) {
        m.cpu().r[15] = 0x1000 + 4 * i;
        soc_read8(s, 0x10000101);
    }
    EXPECT_EQ(log.count("[RWATCH]"), 63u); // 64 with the first machine's
    EXPECT_EQ(log.count("[RWATCH] read8 10000101 PC=00001000 "), 1u);
}

namespace {
bool file_exists(const std::string &path) {
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    return false;
}
} // namespace

// The RAM dump writes the palette beside the RAM image; when that name does
// not fit in 1,023 characters the palette file is skipped, never written
// under a name cut short. An empty path names no file at all.
TEST(RamDump, PaletteNameTooLongIsSkipped) {
    std::string dir = testing::TempDir();
    std::string path = dir + "/";
    while (path.size() + 7 < 1020)
        path += path.size() + 7 == 1019 ? "/" : "./";
    path += "ramdump";
    ASSERT_EQ(path.size(), 1020u);
    std::remove((dir + "/ramdump").c_str());
    std::remove((dir + "/ramdump.sr").c_str());
    ScopedEnv a("VFLASH_RAMDUMP", path.c_str());
    ScopedEnv b("VFLASH_RAMDUMP_FRAME", "1");
    TestMachine m(rom_words({0xEAFFFFFE}));
    LogCapture log;
    soc_run_frame(m.soc());
    EXPECT_EQ(log.count("[HW] dumped RAM to "), 1u);
    EXPECT_EQ(read_file(dir + "/ramdump").size(), (size_t)SOC_RAM_SIZE);
    EXPECT_FALSE(file_exists(dir + "/ramdump.sr"));
    std::remove((dir + "/ramdump").c_str());
    std::remove((dir + "/ramdump.sr").c_str());
}

TEST(RamDump, EmptyPathWritesNothing) {
    ScopedEnv a("VFLASH_RAMDUMP", "");
    ScopedEnv b("VFLASH_RAMDUMP_FRAME", "1");
    TestMachine m(rom_words({0xEAFFFFFE}));
    bool had = file_exists(".sram");
    LogCapture log;
    soc_run_frame(m.soc());
    EXPECT_EQ(log.count("[HW] dumped RAM"), 0u);
    if (!had) {
        EXPECT_FALSE(file_exists(".sram"));
        std::remove(".sram");
    }
}

// The profile report at the window's end lists the busiest PCs, at most
// VFLASH_PROFILE_N of them, and leaves the table as it was: each PC stays at
// its hashed place, so counting can go on in it.
TEST(Profile, ReportLeavesTheTable) {
    struct Row {
        const char *n;
        const char *report;
    };
    const Row rows[] = {
        {nullptr, "[PROF]        9 00000200\n[PROF]        5 00000100\n[PROF]        1 00000300\n"},
        {"2", "[PROF]        9 00000200\n[PROF]        5 00000100\n"},
        {"0", ""},
        {"-1", ""},
    };
    for (const Row &row : rows) {
        ScopedEnv a("VFLASH_PROFILE", "3,7");
        ScopedEnv b("VFLASH_PROFILE_N", row.n);
        TestMachine m(rom_words({0xEAFFFFFE}));
        Soc *s = m.soc();
        const u32 pcs[3][2] = {{0x100, 5}, {0x200, 9}, {0x300, 1}};
        for (const auto &pc : pcs)
            s->profile[(pc[0] * 0x9E3779B1u) >> 20] = {pc[0], pc[1]};
        std::vector<ProfileEntry> before(s->profile, s->profile + 4096);
        s->frame = 7;
        LogCapture log;
        soc_run_frame(s);
        std::string prof;
        for (size_t p = log.out.find("[PROF]"); p != std::string::npos; p = log.out.find("[PROF]", p + 1))
            prof += log.out.substr(p, log.out.find('\n', p) + 1 - p);
        EXPECT_EQ(prof, row.report) << (row.n ? row.n : "unset");
        EXPECT_EQ(std::memcmp(before.data(), s->profile, sizeof s->profile), 0);
        EXPECT_EQ(s->profile_on, 0u);
    }
}

// A capture whose file cannot be written whole (a full disk; here a
// file-size limit, in a child process that ignores SIGXFSZ so the write fails
// with EFBIG instead of ending it) stops at the first list instead of
// writing on, and says so once.
TEST(GraphicsCapture, WriteFailureStopsTheCapture) {
    const std::string path = std::string(testing::TempDir()) + "/kestrum_gecap_limit.bin";
    std::remove(path.c_str());
    const rlim_t limit = 64 * 1024; // the header and a few of the first list's pages
    // The child's exit code tells which check failed.
    EXPECT_TRUE(run_in_child([&] {
        rlimit lim = {limit, limit};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 10;
        ScopedEnv env("VFLASH_GECAP", (path + ",0,5").c_str());
        TestMachine m(rom_words({0xEAFFFFFE}));
        Soc *s = m.soc();
        LogCapture log;
        dbg_gecap_list_start(s, 0x10001000);
        if (dbg_gecap_capturing())
            return 11;
        if (log.err != "[GECAP] write failed, capture stopped\n")
            return 12;
        dbg_gecap_list_start(s, 0x10002000);
        s->frame = 5;
        dbg_gecap_list_start(s, 0x10003000);
        if (log.err != "[GECAP] write failed, capture stopped\n" || !log.out.empty())
            return 13;
        return 0;
    }));
    // The file reached the limit: the capture had begun writing.
    std::vector<u8> written = read_file(path);
    EXPECT_EQ(written.size(), limit);
    EXPECT_EQ(std::string(written.begin(), written.begin() + std::min<size_t>(6, written.size())), "GECAP2");
    std::remove(path.c_str());
}

namespace {
// Runs a capture of frame 0 at `value` over two list starts; true when it
// began capturing. Its error lines go to `err`.
bool capture_starts(const std::string &value, std::string *err) {
    ScopedEnv env("VFLASH_GECAP", value.c_str());
    TestMachine m(rom_words({0xEAFFFFFE}));
    std::memset(m.soc()->ram, 0xA5, SOC_RAM_SIZE); // no page records: a short file
    LogCapture log;
    dbg_gecap_list_start(m.soc(), 0x10001000);
    const bool started = dbg_gecap_capturing();
    m.soc()->frame = 1;
    dbg_gecap_list_start(m.soc(), 0x10002000);
    *err = log.err;
    return started;
}
std::string file_text(const std::string &path) {
    std::vector<u8> b = read_file(path);
    return std::string(b.begin(), b.end());
}
} // namespace

// The path is everything before the first comma: none, or one longer than
// 511 characters, leaves the capture off with a message; 511 are enough.
TEST(GraphicsCapture, PathOfOneTo511Characters) {
    const std::string dir = testing::TempDir();
    const std::string name = "kestrum_gecap511.bin";
    std::string at511 = dir + "/";
    while (at511.size() + 2 + name.size() <= 511)
        at511 += "./";
    at511 += std::string(511 - at511.size() - name.size(), '/') + name;
    ASSERT_EQ(at511.size(), 511u);
    const std::string real = dir + "/kestrum_gecap511.bin";
    std::remove(real.c_str());
    struct Case {
        std::string value;
        bool starts;
    } cases[] = {
        {",0,1", false},        {"", false}, {"/" + at511 + ",0,1", false}, {std::string(600, 'a') + ",0,1", false},
        {at511 + ",0,1", true},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(capture_starts(c.value, &err), c.starts) << c.value.size() << " characters";
        if (!c.starts) {
            EXPECT_EQ(err, "[GECAP] VFLASH_GECAP needs a file name of 1 to 511 characters, capture off\n")
                << c.value.size() << " characters";
        }
    }
    EXPECT_EQ(file_text(real).substr(0, 6), "GECAP2");
    std::remove(real.c_str());
}

// The capture never writes through a link left at its path: a symbolic link
// or a second name of another file leaves that file as it was. A file of its
// own at the path is replaced.
TEST(GraphicsCapture, CreatedWithoutFollowingLinks) {
    const std::string dir = testing::TempDir(), path = dir + "/kestrum_gecap_link.bin",
                      victim = dir + "/kestrum_gecap_victim.txt";
    auto reset = [&] {
        std::remove(path.c_str());
        std::remove(victim.c_str());
        FILE *f = std::fopen(victim.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("keep me", f);
        std::fclose(f);
    };
    for (int kind = 0; kind < 3; ++kind) {
        reset();
        if (kind == 0)
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        else if (kind == 1)
            ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
        else
            ASSERT_EQ(std::rename(victim.c_str(), path.c_str()), 0); // an old file of its own
        std::string err;
        const bool started = capture_starts(path + ",0,1", &err);
        if (kind < 2) {
            EXPECT_FALSE(started) << kind;
            EXPECT_EQ(err, "[GECAP] cannot create " + path + ", capture off\n") << kind;
            EXPECT_EQ(file_text(victim), "keep me") << kind;
        } else {
            EXPECT_TRUE(started);
            EXPECT_EQ(file_text(path).substr(0, 6), "GECAP2");
        }
    }
    std::remove(path.c_str());
    std::remove(victim.c_str());
}

// VFLASH_IOHIST "100,0,9002": an end of 0 means 60 frames, so only UART 0's
// accesses during frames 100 to 159 count; the report follows at frame 160.
// The variable is parsed once per machine.
TEST(IoHistory, WindowFilterAndReport) {
    ScopedEnv env("VFLASH_IOHIST", "100,0,9002");
    TestMachine m(rom_words({0xEAFFFFFE}));
    Soc *s = m.soc();
    LogCapture log;
    struct Row {
        u64 frame;
        u32 active;
    };
    const Row rows[] = {{99, 0}, {100, 1}, {159, 1}, {160, 0}};
    for (const Row &row : rows) {
        s->frame = row.frame;
        dbg_iohist_frame_end(s);
        EXPECT_EQ(s->iohist_active, row.active) << row.frame;
        if (row.frame == 100) {
            setenv("VFLASH_IOHIST", "0,1000", 1); // no effect: already parsed
            m.cpu().r[15] = 0x40;
            soc_read32(s, 0x90020004);
            soc_write32(s, 0x90020004, 0);
            soc_read32(s, 0x90030004); // UART 1: filtered out
        }
    }
    EXPECT_EQ(s->iohist_filter, 0x9002u);
    EXPECT_EQ(s->iohist_end, 160u);
    EXPECT_EQ(log.count("[IOHIST]"), 3u) << log.out;
    EXPECT_EQ(log.count(" 90020004 PC=00000040\n"), 2u) << log.out;
    EXPECT_EQ(log.count("90030004"), 0u) << log.out;
}

// The string hook prints the text at the hook register's address, line feeds
// and carriage returns as blanks, at most 255 characters, then the next three
// registers (modulo 16) as signed numbers and LR.
TEST(StringHook, LineFormatAndLength) {
    struct Row {
        const char *puts;
        const char *text; // null: 300 'x' without an end
        u32 lr;
        const char *line;
    };
    const std::string long_line =
        "[PUTS] f0 " + std::string(255, 'x') + "  (next args -5 7 -2147483648, LR=00001234)\n";
    const Row rows[] = {
        {"4,1", "a\nb\rc", 0x1234, "[PUTS] f0 a b c  (next args -5 7 -2147483648, LR=00001234)\n"},
        {"4,-15", nullptr, 0x1234, long_line.c_str()},
        {"4,14", "", 0x10000000, "[PUTS] f0   (next args 4 0 268435456, LR=10000000)\n"},
    };
    for (const Row &row : rows) {
        ScopedEnv env("VFLASH_PUTS", row.puts);
        TestMachine m(rom_words({0xE1A00000, 0xE1A00000, 0xEAFFFFFE}));
        Soc *s = m.soc();
        if (row.text)
            std::memcpy(s->ram, row.text, std::strlen(row.text) + 1);
        else
            std::memset(s->ram, 'x', 300);
        Arm9Cpu &c = m.cpu();
        c.r[1] = 0x10000000;
        c.r[2] = (u32)-5;
        c.r[3] = 7;
        c.r[4] = 0x80000000u;
        c.r[14] = row.lr;
        LogCapture log;
        soc_run_frame(s);
        EXPECT_EQ(log.out.substr(0, log.out.find('\n') + 1), row.line) << row.puts;
        EXPECT_EQ(log.count("[PUTS]"), 1u) << row.puts;
    }
}
