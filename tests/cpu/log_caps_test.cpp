// The CPU's lines that a guest can repeat without end stop at their cap:
// the first 200 print, then one suppression line, then nothing.
#include <functional>
#include <string>

#include "common/log.h"
#include "tests/cpu/cpu_fixture.h"

namespace {

std::string g_text;
void collect(void *, int, const char *text) { g_text += text; }

size_t count(const std::string &needle) {
    size_t n = 0;
    for (size_t p = g_text.find(needle); p != std::string::npos; p = g_text.find(needle, p + 1))
        n++;
    return n;
}

struct CapCase {
    const char *name;
    const char *line; // start of the kind's lines
    const char *what; // the cap's name in its suppression line
    std::function<void(Arm9Cpu &, FlatBus &)> repeat;
};

class CpuLogCaps : public CpuTest, public ::testing::WithParamInterface<CapCase> {};

const CapCase kCases[] = {
    {"Reset", "[ARM9] Reset PC=", "[ARM9] Reset", [](Arm9Cpu &c, FlatBus &) { arm9_reset(&c); }},
    {"Cp15Reset", "[CP15] Reset: ID=", "[CP15] Reset", [](Arm9Cpu &c, FlatBus &) { cp15_reset(&c.cp15); }},
    {"MmuOnAndOff", "[CP15] MMU ENABLED! TTB=", "[CP15] MMU ENABLED",
     [](Arm9Cpu &c, FlatBus &) {
         cp15_write(&c.cp15, 1, 0, 0, 1);
         cp15_write(&c.cp15, 1, 0, 0, 0);
     }},
    {"ThumbUndefined", "[ARM9] Thumb undef\xE2\x86\x92UND: 0xDE01", "[ARM9] Thumb undef",
     [](Arm9Cpu &c, FlatBus &b) {
         b.put16(0x100, 0xDE01);
         c.r[15] = 0x100;
         arm9_set_cpsr(&c, ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F | ARM9_CPSR_T);
         arm9_step(&c);
     }},
    {"VfpTransfer", "[VFP] Unhandled MCR/MRC: 0xEE410B10", "[VFP] Unhandled MCR/MRC",
     [](Arm9Cpu &c, FlatBus &) { vfp_transfer(&c, 0xEE410B10); }},
};

} // namespace

TEST_P(CpuLogCaps, FirstLinesThenOneSuppressionLine) {
    const CapCase &c = GetParam();
    log_caps_reset();
    g_text.clear();
    log_set_sink(collect, nullptr);
    for (int i = 0; i < 300; i++)
        c.repeat(cpu, *bus);
    log_set_sink(nullptr, nullptr);
    EXPECT_EQ(count(c.line), 200u);
    EXPECT_EQ(count(std::string(c.what) + ": further lines suppressed\n"), 1u);
    // The lines held back are counted for the statistics.
    EXPECT_GE(log_caps_suppressed(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Lines, CpuLogCaps, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CapCase> &i) { return std::string(i.param.name); });
