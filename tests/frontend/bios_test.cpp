// Boot ROM identification and search, through the console layer linked into
// the test program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "frontend/console.h"
#include "frontend_support.h"
#include "hw/soc.h"

using namespace fe_test;

namespace {

// Each console_log call is kept here as its level and its formatted text. SetUp empties it so
// counts cover one test only.
std::vector<LogLine> g_log;

// Installed as console_log by SetUp. It formats the variadic arguments with vformat and appends
// one entry per call.
void capture_log(enum retro_log_level level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    g_log.push_back({static_cast<int>(level), vformat(fmt, ap)});
    va_end(ap);
}

// Each line sent to the log sink, with its stream, in arrival order. The tests compare the stream
// with LOG_STDOUT or LOG_STDERR and often read only the last entry.
std::vector<std::pair<int, std::string>> g_hw;

// The user pointer is ignored because SetUp registers the sink with nullptr.
void capture_hw(void *, int stream, const char *text) { g_hw.emplace_back(stream, text); }

// A console record without a machine: enough for the search.
struct BareConsole {
    // calloc zeroes the record, so bios and bios_size start empty before any search. The
    // destructor releases the image through soc_free_rom_image and then the record itself.
    Console *c = static_cast<Console *>(std::calloc(1, sizeof(Console)));
    ~BareConsole() {
        soc_free_rom_image(c->bios);
        std::free(c);
    }
};

// The system directory, boot ROM name and KESTRUM_BIOS are process-wide. Resetting them before and
// after each test keeps one test's settings out of the next test's search.
class BiosSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("KESTRUM_BIOS");
        console_set_system_dir(nullptr);
        console_set_bios_name(nullptr);
        g_log.clear();
        g_hw.clear();
        console_log = capture_log;
        log_set_sink(capture_hw, nullptr);
    }
    // console_log goes back to the no-op and the sink is detached, so later tests do not append to
    // g_log or g_hw.
    void TearDown() override {
        log_set_sink(nullptr, nullptr);
        console_log = console_log_noop;
        unsetenv("KESTRUM_BIOS");
        console_set_system_dir(nullptr);
        console_set_bios_name(nullptr);
    }
    // Writes a valid boot ROM whose second word tags where it was found.
    void put_rom(const std::string &path, u32 tag) {
        // The first word 0xEA000006 is an unconditional branch that console_bios_identify accepts,
        // and bytes 4 to 7 are then overwritten with the tag in host byte order. found_tag and the
        // tests read those bytes back the same way.
        std::vector<u8> v = rom_image(64, 0xEA000006);
        std::memcpy(&v[4], &tag, 4);
        ASSERT_TRUE(write_file(path, v));
    }
    // Returns 0 when no image was loaded, and every tag the tests write is nonzero, so 0 means
    // nothing was found.
    u32 found_tag() const {
        u32 tag = 0;
        if (bare.c->bios)
            std::memcpy(&tag, bare.c->bios + 4, 4);
        return tag;
    }
    // One console per test. Some tests call console_bios_find on it twice and rely on the second
    // call replacing the first result.
    BareConsole bare;
    TempDir dir;
};

} // namespace

// Accepted: at least 32 bytes, up to and including 2 MB, and a first word that is an unconditional
// B or an LDR PC from PC with an offset and no writeback. Any other first word is refused.
TEST(BiosIdentify, SizesAndFirstWords) {
    struct Case {
        size_t size;
        u32 first;
        bool accepted;
    } cases[] = {
        {31, 0xEA000000, false},                               // too short for a vector table
        {32, 0xEA000000, true},  {64, 0xEAFFFFFE, true},       // B . (negative offset)
        {64, 0xE59FF018, true},                                // LDR PC, [PC, #0x18]
        {64, 0xE51FF004, true},                                // LDR PC, [PC, #-4]
        {64, 0xE59FE018, false},                               // LDR LR, [PC, #0x18]
        {64, 0xE5BFF018, false},                               // LDR PC, [PC, #0x18]! (writeback)
        {64, 0xE49FF018, false},                               // post-indexed
        {64, 0xE59EF018, false},                               // base register LR, not PC
        {64, 0xEB000000, false},                               // BL
        {64, 0x0A000000, false},                               // conditional branch
        {64, 0x00000000, false}, {2u << 20, 0xEA000000, true}, // exactly 2 MB
    };
    for (const Case &c : cases) {
        std::vector<u8> v = rom_image(c.size, c.first);
        EXPECT_EQ(console_bios_identify(v.data(), v.size()), c.accepted)
            << "size " << c.size << " first word " << std::hex << c.first;
    }
}

// Empty or oversized files fail with nothing logged. Files that are too short or have a wrong
// first word are recorded as the rejected path with one stderr line. An accepted file logs its
// path and size once on stdout.
TEST_F(BiosSearch, TryFileTable) {
    struct Case {
        size_t size;
        u32 first;
        bool accepted;
        bool rejected; // remembered as "not a boot ROM"
    } cases[] = {
        {0, 0xEA000000, false, false}, // empty: passed over silently
        {31, 0xEA000000, false, true},
        {32, 0xEA000000, true, false},
        {33, 0xE59FF018, true, false},
        {2u << 20, 0xEA000000, true, false},
        {(2u << 20) + 1, 0xEA000000, false, false}, // too large: silently
        {64, 0xE59FE018, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " first " << std::hex << c.first);
        // Every case rewrites the same file, so each result comes from that case's contents only.
        std::string path = dir / "rom.bin";
        ASSERT_TRUE(write_file(path, c.size ? rom_image(c.size, c.first) : std::vector<u8>{}));
        // Only this candidate's sink lines are counted below.
        g_hw.clear();
        // A fresh console per case keeps a previous case's loaded image from being compared.
        BareConsole b;
        EXPECT_EQ(console_bios_try_file(b.c, path.c_str()), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(b.c->bios_size, c.size);
            ASSERT_NE(b.c->bios, nullptr);
            // The image is padded with zeros to whole 4 KB pages.
            size_t padded = (c.size + 4095) / 4096 * 4096;
            EXPECT_EQ(b.c->bios[padded - 1], c.size == padded ? 0x5A : 0);
            EXPECT_EQ(std::memcmp(b.c->bios, rom_image(c.size, c.first).data(), c.size), 0);
            ASSERT_EQ(g_hw.size(), 1u);
            EXPECT_EQ(g_hw[0].first, LOG_STDOUT);
            EXPECT_EQ(g_hw[0].second, "[VFlash] Boot ROM: " + path + " (" + std::to_string(c.size) + " bytes)\n");
        } else if (c.rejected) {
            ASSERT_NE(console_bios_rejected_path(), nullptr);
            EXPECT_EQ(std::string(console_bios_rejected_path()), path);
            ASSERT_EQ(g_hw.size(), 1u);
            EXPECT_EQ(g_hw[0].first, LOG_STDERR);
            EXPECT_EQ(g_hw[0].second, "[VFlash] " + path + " is not a V.Flash boot ROM\n");
        } else {
            EXPECT_TRUE(g_hw.empty());
        }
        // The reason is so that a rejection recorded in this case is not seen by the next case's
        // check.
        console_bios_find(b.c); // empties the rejected path first
    }
    BareConsole b;
    // A missing path and a directory both fail.
    EXPECT_FALSE(console_bios_try_file(b.c, (dir / "missing.bin").c_str()));
    EXPECT_FALSE(console_bios_try_file(b.c, dir.path.c_str())); // a folder
}

// A FIFO sits at the first candidate. A blocking open of a FIFO waits for a writer, so the test
// only finishes if the search passes over it. It then takes the folder copy without recording the
// pipe as rejected.
TEST_F(BiosSearch, NamedPipeIsPassedOverWithoutWaiting) {
    ASSERT_EQ(mkdir((dir / "kestrum").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "kestrum/70004.bin").c_str(), 0644), 0);
    put_rom(dir / "70004.bin", 2);
    console_set_system_dir(dir.path.c_str());
    BareConsole b;
    ASSERT_TRUE(console_bios_find(b.c));
    EXPECT_EQ(console_bios_rejected_path(), nullptr);
}

// Each pass removes the file just found, so the next pass shows the next place in the order. Once
// all four are gone the search fails, and with no invalid file it records no rejection.
TEST_F(BiosSearch, OrderSubFolderThenFolderThenSecondName) {
    ASSERT_EQ(mkdir((dir / "kestrum").c_str(), 0755), 0);
    put_rom(dir / "kestrum/70004.bin", 1);
    put_rom(dir / "70004.bin", 2);
    put_rom(dir / "kestrum/vflash_us.bin", 3);
    put_rom(dir / "vflash_us.bin", 4);
    console_set_system_dir(dir.path.c_str());
    const int order[] = {1, 2, 3, 4};
    const char *files[] = {"kestrum/70004.bin", "70004.bin", "kestrum/vflash_us.bin", "vflash_us.bin"};
    for (int i = 0; i < 4; i++) {
        BareConsole b;
        ASSERT_TRUE(console_bios_find(b.c));
        u32 tag;
        // Safe to read because the ASSERT above stopped the test if no image was loaded.
        std::memcpy(&tag, b.c->bios + 4, 4);
        EXPECT_EQ(tag, static_cast<u32>(order[i]));
        ::remove((dir / files[i]).c_str());
    }
    BareConsole b;
    EXPECT_FALSE(console_bios_find(b.c));
    EXPECT_EQ(console_bios_rejected_path(), nullptr);
}

// A bare configured name replaces both default names but is still looked for in the system
// directory.
TEST_F(BiosSearch, ConfiguredNameNarrowsTheSearch) {
    put_rom(dir / "70004.bin", 1);
    console_set_system_dir(dir.path.c_str());
    console_set_bios_name("vflash_us.bin");
    EXPECT_FALSE(console_bios_find(bare.c)); // 70004.bin is never tried
    put_rom(dir / "vflash_us.bin", 2);
    EXPECT_TRUE(console_bios_find(bare.c));
    EXPECT_EQ(found_tag(), 2u);
}

// A configured name that is a path is tried alone. The system directory and KESTRUM_BIOS are
// ignored even when that file is absent.
TEST_F(BiosSearch, ConfiguredPathIsTheOnlyCandidate) {
    TempDir other;
    put_rom(dir / "70004.bin", 1);
    put_rom(other / "mine.bin", 5);
    put_rom(other / "env.bin", 6);
    setenv("KESTRUM_BIOS", (other / "env.bin").c_str(), 1);
    console_set_system_dir(dir.path.c_str());
    console_set_bios_name((other / "mine.bin").c_str());
    EXPECT_TRUE(console_bios_find(bare.c));
    EXPECT_EQ(found_tag(), 5u);
    console_set_bios_name((other / "absent.bin").c_str());
    BareConsole b;
    EXPECT_FALSE(console_bios_find(b.c)); // neither the folder nor KESTRUM_BIOS
}

// With no system directory set, KESTRUM_BIOS is tried before the working directory. The working
// directory is changed for the search and restored at the end.
TEST_F(BiosSearch, EnvironmentThenWorkingDirectory) {
    TempDir other;
    put_rom(other / "env.bin", 6);
    put_rom(dir / "70004.bin", 7);
    setenv("KESTRUM_BIOS", (other / "env.bin").c_str(), 1);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    {
        BareConsole b;
        EXPECT_TRUE(console_bios_find(b.c));
        u32 tag;
        std::memcpy(&tag, b.c->bios + 4, 4);
        EXPECT_EQ(tag, 6u); // KESTRUM_BIOS before the working directory
    }
    unsetenv("KESTRUM_BIOS");
    {
        BareConsole b;
        EXPECT_TRUE(console_bios_find(b.c));
        u32 tag;
        std::memcpy(&tag, b.c->bios + 4, 4);
        EXPECT_EQ(tag, 7u);
    }
    ASSERT_EQ(chdir(cwd), 0);
}

// A first word the identifier refuses makes the search fail and keep the path. A later successful
// search clears it.
TEST_F(BiosSearch, RejectedPathIsForgottenWhenALaterCandidateWins) {
    ASSERT_EQ(mkdir((dir / "kestrum").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir / "kestrum/70004.bin", rom_image(64, 0x12345678)));
    console_set_system_dir(dir.path.c_str());
    EXPECT_FALSE(console_bios_find(bare.c));
    ASSERT_NE(console_bios_rejected_path(), nullptr);
    EXPECT_EQ(std::string(console_bios_rejected_path()), dir / "kestrum/70004.bin");
    put_rom(dir / "vflash_us.bin", 9);
    EXPECT_TRUE(console_bios_find(bare.c));
    EXPECT_EQ(console_bios_rejected_path(), nullptr);
}

// The system directory is longer than PATH_MAX, so every candidate under it fails to join and is
// skipped with a warning. The search then reaches KESTRUM_BIOS.
TEST_F(BiosSearch, OverlongPathsAreSkippedWithAWarning) {
    std::string longdir = "/" + std::string(PATH_MAX, 'x');
    console_set_system_dir(longdir.c_str());
    TempDir other;
    put_rom(other / "env.bin", 6);
    setenv("KESTRUM_BIOS", (other / "env.bin").c_str(), 1);
    EXPECT_TRUE(console_bios_find(bare.c));
    EXPECT_EQ(found_tag(), 6u);
    // Two names, each in the sub-folder and the folder.
    EXPECT_EQ(count_containing(g_log, "skipped: the path cannot be formed"), 4);
    // No other log level may appear, so each of these lines is a warning.
    for (const auto &l : g_log)
        EXPECT_EQ(l.level, RETRO_LOG_WARN);

    // The output starts as a non-null value to show that a failed join writes nullptr into it.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_FALSE(console_path_join(&out, longdir.c_str(), "a"));
    EXPECT_EQ(out, nullptr);
    // The join adds one separator, and the caller frees the result with free.
    ASSERT_TRUE(console_path_join(&out, "/a/b", "c.bin"));
    EXPECT_STREQ(out, "/a/b/c.bin");
    std::free(out);
}

// Creation fails without a boot ROM. The final sink line names both default names, or only the
// configured name once one is set.
TEST_F(BiosSearch, CreationFailsWithTheNotFoundLine) {
    console_set_system_dir(dir.path.c_str());
    EXPECT_EQ(console_create(nullptr), nullptr);
    ASSERT_FALSE(g_hw.empty());
    EXPECT_EQ(g_hw.back().second,
              "[VFlash] Boot ROM 70004.bin or vflash_us.bin not found (system directory, $KESTRUM_BIOS or the "
              "working directory)\n");
    console_set_bios_name("vflash_us.bin");
    EXPECT_EQ(console_create(nullptr), nullptr);
    EXPECT_EQ(g_hw.back().second,
              "[VFlash] Boot ROM vflash_us.bin not found (system directory, $KESTRUM_BIOS or the working directory)\n");
}

// The machine receives the unpadded size, 100 and not 4096. It also receives the console's image,
// CPU, framebuffer and audio ring, with console_audio_sink as its sink.
TEST_F(BiosSearch, CreationGivesTheMachineTheTrueSize) {
    put_rom(dir / "70004.bin", 1);
    // The tagged image written just before is overwritten with a 100-byte one.
    ASSERT_TRUE(write_file(dir / "70004.bin", rom_image(100, 0xEA000000)));
    console_set_system_dir(dir.path.c_str());
    Console *c = console_create(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bios_size, 100u);
    EXPECT_EQ(c->soc->rom_size, 100u);
    EXPECT_EQ(c->soc->rom, c->bios);
    EXPECT_EQ(c->soc->cpu, &c->cpu);
    EXPECT_EQ(c->soc->framebuffer, c->framebuffer);
    EXPECT_EQ(c->soc->sink.user, c->ring);
    EXPECT_EQ(c->soc->sink.fn, &console_audio_sink);
    EXPECT_EQ(console_audio_ring(c), c->ring);
    EXPECT_EQ(console_audio_ring(nullptr), nullptr);
    // A disc that cannot be opened fails creation with its line.
    std::string missing = dir / "missing.cue";
    // A failed disc open leaves the earlier console untouched. Both it and nullptr are then passed
    // to console_destroy.
    EXPECT_EQ(console_create(missing.c_str()), nullptr);
    EXPECT_EQ(g_hw.back().second, "[VFlash] Failed to open disc: " + missing + "\n");
    console_destroy(c);
    console_destroy(nullptr);
}

// A candidate that is there but cannot be used is named with what is wrong
// with it, instead of the search claiming that no boot ROM exists.
TEST_F(BiosSearch, CreationNamesWhatIsWrongWithTheFileFound) {
    // Each case leaves the first candidate present but unusable. Creation then reports that path
    // and its problem through console_bios_problem and the sink instead of the not-found line.
    ASSERT_EQ(mkdir((dir / "kestrum").c_str(), 0755), 0);
    const std::string path = dir / "kestrum/70004.bin";
    struct Case {
        const char *what;
        void (*make)(const std::string &);
        const char *problem;
    } cases[] = {
        {"empty", [](const std::string &p) { ASSERT_TRUE(write_file(p, {})); }, "is empty"},
        {"too large", [](const std::string &p) { ASSERT_TRUE(write_file(p, rom_image((2u << 20) + 1, 0xEA000000))); },
         "is too large (a boot ROM has at most 2 MB)"},
        {"folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "is not a regular file"},
        {"named pipe", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "is not a regular file"},
    };
    console_set_system_dir(dir.path.c_str());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The file is made at the first candidate and removed after the checks, so the next case
        // starts with nothing there.
        k.make(path);
        g_hw.clear();
        EXPECT_EQ(console_create(nullptr), nullptr);
        ASSERT_NE(console_bios_problem(), nullptr);
        EXPECT_EQ(std::string(console_bios_problem()), path + " " + k.problem);
        ASSERT_FALSE(g_hw.empty());
        EXPECT_EQ(g_hw.back().second, "[VFlash] Boot ROM " + path + " " + k.problem + "\n");
        ::remove(path.c_str());
    }
    // Nothing there at all: the not-found line, no problem.
    EXPECT_EQ(console_create(nullptr), nullptr);
    // When nothing exists, no problem is kept from the previous cases.
    EXPECT_EQ(console_bios_problem(), nullptr);
    // A usable file later in the order wins over an unusable one.
    ASSERT_TRUE(write_file(path, {}));
    put_rom(dir / "70004.bin", 2);
    BareConsole b;
    EXPECT_TRUE(console_bios_find(b.c));
}
