// Guests that repeat a logged event without end: a soft reset right after
// every reset, and a storm of clock, system-control and coprocessor
// registers. Sixty frames complete; each kind of line stops at its cap with
// one suppression line, the frames after the first write nothing, and the
// statistics count what was suppressed.
#include <cinttypes>

#include "hw_support.h"

namespace {

struct Kind {
    const char *line; // start of the kind's lines
    const char *what; // its cap's name in the suppression line
    size_t seen;      // lines that reach the log: the cap's limit, less
                      // the line the machine's quiet creation used
};

struct Storm {
    const char *program;
    std::vector<Kind> kinds;
};

const Storm kStorms[] = {
    {"hw_reset_loop",
     {{"[HW] soft reset via 0x900A0008", "[HW] soft reset", 200},
      {"[ARM9] Reset PC=", "[ARM9] Reset", 199},
      {"[CP15] Reset: ID=", "[CP15] Reset", 199}}},
    {"hw_register_storm",
     {{"[HW] PMU clocks 00141002 -> CPU 36750000 Hz\n", "[HW] PMU clocks", 200},
      {"[HW] misc read  900A0010", "[HW] misc read", 40},
      {"[HW] misc write 900A0010", "[HW] misc write", 40},
      {"[CP15] TTB=", "[CP15] TTB", 200},
      {"[CP15] DTCM base=", "[CP15] TCM base", 200},
      {"[CP15] Write unknown CRn=15", "[CP15] Write unknown", 200},
      {"[CP15] Read unknown CRn=15", "[CP15] Read unknown", 200},
      {"[ARM9] MCR/MRC unknown CP14", "[ARM9] MCR/MRC unknown", 5},
      {"[ARM9] Undef\xE2\x86\x92UND: 0xEE000F00", "[ARM9] Undef", 200}}},
};

class LogFlood : public ::testing::TestWithParam<Storm> {};

} // namespace

TEST_P(LogFlood, SixtyFramesWithEveryKindCapped) {
    const Storm &storm = GetParam();
    TestMachine m(read_guest(storm.program));
    LogCapture log;
    size_t frame_bytes[60];
    for (int f = 0; f < 60; f++) {
        size_t before = log.text.size();
        soc_run_frame(m.soc());
        frame_bytes[f] = log.text.size() - before;
    }
    EXPECT_EQ(m.soc()->frame, 60u);
    EXPECT_GT(m.ram32(SOC_RAM_BASE), 10000u) << "the storm did not run";

    // The caps were reached in the first frame; after it only the
    // statistics of frame 60 print.
    EXPECT_LT(frame_bytes[0], 64u * 1024);
    for (int f = 1; f < 59; f++)
        EXPECT_EQ(frame_bytes[f], 0u) << "frame " << f + 1;
    EXPECT_LT(frame_bytes[59], 1024u);

    for (const Kind &k : storm.kinds) {
        EXPECT_EQ(log.count(k.line), k.seen) << k.what;
        EXPECT_EQ(log.count(std::string(k.what) + ": further lines suppressed\n"), 1u) << k.what;
    }
    char stats[96];
    std::snprintf(stats, sizeof stats, "[HW]   log: %" PRIu64 " repeated lines suppressed\n", log_caps_suppressed());
    EXPECT_TRUE(log.contains(stats)) << log.text.substr(log.text.size() > 1500 ? log.text.size() - 1500 : 0);
    EXPECT_GT(log_caps_suppressed(), 10000u);
}

INSTANTIATE_TEST_SUITE_P(Guests, LogFlood, ::testing::ValuesIn(kStorms),
                         [](const ::testing::TestParamInfo<Storm> &i) { return std::string(i.param.program); });

// A new machine starts every cap again.
TEST(LogFloodMachine, NewMachineStartsTheCapsAgain) {
    {
        TestMachine m(read_guest("hw_reset_loop"));
        m.run(2);
    }
    EXPECT_GT(log_caps_suppressed(), 0u);
    TestMachine m(read_guest("hw_reset_loop"));
    EXPECT_EQ(log_caps_suppressed(), 0u);
    LogCapture log;
    soc_run_frame(m.soc());
    EXPECT_EQ(log.count("[HW] soft reset via 0x900A0008"), 200u);
}

// The repeatable lines of the blocks the machine drives stop at their caps
// too: one event repeated past the cap prints the cap's lines and one
// suppression line.
namespace {

struct Repeat {
    const char *what; // the cap's name
    const char *env;  // a log switch the line needs, or null
    const char *line; // start of the lines
    size_t limit;
    void (*once)(TestMachine &m);
};

const Repeat kRepeats[] = {
    // A DSP DMA channel started on a descriptor of zeros.
    {"[ZDSP] unsupported/invalid DMA descriptor", nullptr, "[ZDSP] unsupported/invalid DMA descriptor 10001000\n", 200,
     [](TestMachine &m) {
         m.wr(0xC0000088, 0x10001000);
         m.wr(0xC0000080, 2);
     }},
    // The sound log's line for a global register (a key-off of no voice).
    {"[SND] write", "VFLASH_SNDLOG", "[SND] write 1018 = 00000000", 100000,
     [](TestMachine &m) { m.wr(0xB0001018, 0); }},
};

} // namespace

TEST(LogFloodBlocks, RepeatedEventsStopAtTheirCaps) {
    for (const Repeat &r : kRepeats) {
        SCOPED_TRACE(r.what);
        ScopedEnv env(r.env ? r.env : "KESTRUM_UNUSED", r.env ? "1" : nullptr);
        TestMachine m;
        LogCapture log;
        for (size_t i = 0; i < r.limit + 50; i++)
            r.once(m);
        EXPECT_EQ(log.count(r.line), r.limit);
        EXPECT_EQ(log.count(std::string(r.what) + ": further lines suppressed\n"), 1u);
        EXPECT_EQ(log_caps_suppressed(), 50u);
    }
}
