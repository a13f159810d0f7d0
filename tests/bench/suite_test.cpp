// The benchmark suite's programs as boot ROMs, cut to one round each: ARM
// and Thumb builds, running in place on the interpreter and on the JIT and
// loaded into RAM on the JIT (where code shares its pages with constants and
// data), must each return the checksum of the same source built for the
// host, with their own consistency checks passed. (bench_suite times them at
// full length.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hw/host.h"
#include "hw/soc.h"
#include "tests/support/capture.h"
#include "tests/support/test_files.h"

namespace {

const u32 HEADER_OFFSET = 0x20; // rounds word at +4
const u32 HEADER_MAGIC = 0x53554954;
const u32 MAILBOX_DONE = 0x444F4E45;

struct SuiteCase {
    std::string program;
    const char *isa;
    bool ram; // the build that loads itself into RAM
    bool jit;
};

std::vector<SuiteCase> suite_cases() {
    std::vector<SuiteCase> cases;
#ifdef KESTRUM_SUITE_PROGRAMS
    std::string list = KESTRUM_SUITE_PROGRAMS;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        for (const char *isa : {"arm", "thumb"}) {
            cases.push_back({list.substr(start, end - start), isa, false, false});
            cases.push_back({list.substr(start, end - start), isa, false, true});
            cases.push_back({list.substr(start, end - start), isa, true, true});
        }
        start = end + 1;
    }
#endif
    return cases;
}

// The host build's checksum for the given number of rounds.
bool host_checksum(const std::string &program, u32 rounds, u32 *sum) {
    std::string cmd = std::string(KESTRUM_BINARY_DIR) + "/suite/" + program + ".host " + std::to_string(rounds);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    unsigned v = 0;
    bool got = std::fscanf(p, "%x", &v) == 1;
    bool ok = pclose(p) == 0;
    *sum = v;
    return got && ok;
}

class Suite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(Suite, OneRoundMatchesTheHostBuild) {
    const SuiteCase &c = GetParam();
    std::vector<u8> rom = read_file(std::string(KESTRUM_BINARY_DIR) + "/suite/" + c.program + "." + c.isa +
                                    (c.ram ? ".ram" : "") + ".bin");
    ASSERT_GE(rom.size(), HEADER_OFFSET + 8u);
    u32 magic;
    std::memcpy(&magic, rom.data() + HEADER_OFFSET, 4);
    ASSERT_EQ(magic, HEADER_MAGIC);
    const u32 rounds = 1;
    std::memcpy(rom.data() + HEADER_OFFSET + 4, &rounds, 4);
    u32 expect = 0;
    ASSERT_TRUE(host_checksum(c.program, rounds, &expect)) << "the host build failed its own checks";

    LogCapture quiet;
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), c.jit);
    ASSERT_NE(h, nullptr);
    const u8 *mailbox = h->soc->ram;
    auto word = [&](u32 i) {
        u32 v;
        std::memcpy(&v, mailbox + 4 * i, 4);
        return v;
    };
    // One round takes a few frames; 2,000 frames is far beyond any of them.
    for (int f = 0; f < 2000 && word(0) != MAILBOX_DONE; f++)
        soc_host_run_frames(h, 1);
    EXPECT_EQ(word(0), MAILBOX_DONE) << "did not finish, PC=" << std::hex << h->cpu.r[15];
    EXPECT_EQ(word(2), 0u) << "its own checks failed";
    EXPECT_EQ(word(1), expect) << std::hex << "checksum " << word(1) << ", host build " << expect;
    soc_host_destroy(h);
}

std::string case_name(const ::testing::TestParamInfo<SuiteCase> &info) {
    return info.param.program + "_" + info.param.isa + (info.param.ram ? "_ram" : "") +
           (info.param.jit ? "_jit" : "_interpreter");
}

INSTANTIATE_TEST_SUITE_P(Programs, Suite, ::testing::ValuesIn(suite_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Suite);

} // namespace
