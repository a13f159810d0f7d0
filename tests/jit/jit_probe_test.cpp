// The check at start of what the JIT binds of dynarmic's internals: the
// installed library passes it with the values the library's translation
// rules give, each kind of difference is named, and a failing check leaves
// the machine on the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>

#include "../hw/hw_support.h"
#include "jit/lib_internals.h"
#include "tests/jit/jit_support.h"

namespace {

// What the probe block gives under the library's rules, worked out by hand.
// Block at 0x1000: MOVEQ (3 ticks), MOVEQ (5), MOV (7), SVC (11). The count
// starts at 0 and each instruction adds its ticks once translated. The
// first MOVEQ sets the failed-condition count to 0 + 1, the second adds 1,
// and MOV ends the conditional run (the skipped run leads to 0x1008). The
// probe marks D31 before MOV with its address and the count read there, and
// adds 1000 and 100 to the two counts before SVC.
JitProbeSeen expected_seen() {
    JitProbeSeen e = {};
    e.hooks = 6;
    const u32 pcs[6] = {0x1000, 0x1004, 0x1008, 0x100C, 0x1008, 0x100C};
    const u64 cycles[6] = {0, 3, 3 + 5, 3 + 5 + 7, 0, 7};
    const u64 fail[6] = {0, 1, 2, 2, 0, 0};
    for (int i = 0; i < 6; i++) {
        e.hook_pc[i] = pcs[i];
        e.cycles[i] = cycles[i];
        e.fail[i] = fail[i];
    }
    e.ticks[0] = 3 + 5 + 7 + 11 + 1000; // the whole block, with what was added
    e.ticks[1] = (2 + 100) + (7 + 11);  // the skipped run, then the block at 0x1008
    e.svcs[0] = e.svcs[1] = 1;
    const u32 regs[2][3] = {{1, 2, 3}, {0, 0, 3}};
    std::memcpy(e.regs, regs, sizeof regs);
    e.mark_hi = 0x1008;
    e.mark_lo = 3 + 5;
    e.started = 1;
    return e;
}

void expect_seen(const JitProbeSeen &s, const JitProbeSeen &e) {
    ASSERT_EQ(s.hooks, e.hooks);
    for (u32 i = 0; i < e.hooks; i++) {
        EXPECT_EQ(s.hook_pc[i], e.hook_pc[i]) << i;
        EXPECT_EQ(s.cycles[i], e.cycles[i]) << i;
        EXPECT_EQ(s.fail[i], e.fail[i]) << i;
    }
    EXPECT_NE(s.count_offset, s.fail_offset);
    for (int r = 0; r < 2; r++) {
        EXPECT_EQ(s.ticks[r], e.ticks[r]) << r;
        EXPECT_EQ(s.svcs[r], e.svcs[r]) << r;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(s.regs[r][i], e.regs[r][i]) << r << " r" << i;
    }
    EXPECT_EQ(s.mark_hi, e.mark_hi);
    EXPECT_EQ(s.mark_lo, e.mark_lo);
    EXPECT_EQ(s.started, 1);
}

// The installed library, with the optimisations the bridge can be given:
// none, the default and every one the library knows.
TEST(JitProbe, InstalledLibraryGivesTheRulesValues) {
    for (u32 opt : {0u, 0xFFF1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(opt);
        JitProbeSeen seen;
        char why[256] = "";
        EXPECT_TRUE(jit_probe_run(opt, &seen, why, sizeof why)) << why;
        expect_seen(seen, expected_seen());
    }
    JitTestBus bus;
    Arm9Cpu cpu;
    jit_test_cpu(&cpu, &bus);
    LogCapture log;
    JitGuard g(&cpu);
    EXPECT_TRUE(g.ok);
    EXPECT_TRUE(jit_active());
    EXPECT_EQ(log.count("[JIT]"), 0u) << log.text;
}

// The bindings are the loaded library's functions of those names (looked up
// by the dynamic linker, not through the declarations), and a name the
// library lacks is the reason given.
TEST(JitProbe, BindingsAreTheLibrarysFunctionsAndAMissingOneIsNamed) {
    const void *addr[kJitBindings];
    jit_binding_addresses(addr);
    for (u32 i = 0; i < kJitBindings; i++) {
        SCOPED_TRACE(jit_binding_names[i]);
        EXPECT_NE(addr[i], nullptr);
        EXPECT_EQ(addr[i], dlsym(RTLD_DEFAULT, jit_binding_names[i]));
    }
    char why[256] = "";
    EXPECT_TRUE(jit_bindings_present(addr, why, sizeof why)) << why;
    for (u32 i = 0; i < kJitBindings; i++) {
        const void *some[kJitBindings];
        std::memcpy(some, addr, sizeof some);
        some[i] = nullptr;
        EXPECT_FALSE(jit_bindings_present(some, why, sizeof why));
        EXPECT_EQ(std::string(why), std::string("it has no ") + jit_binding_names[i]);
    }
}

// Each way the library could differ, applied to what the installed one
// gives, and the reason the check names.
TEST(JitProbe, CheckNamesTheFirstDifference) {
    struct Case {
        const char *what;
        void (*change)(JitProbeSeen *);
        const char *reason;
    };
    const Case cases[] = {
        {"no Jit", [](JitProbeSeen *s) { s->started = 0; }, "its Jit did not start"},
        {"a longer block", [](JitProbeSeen *s) { s->hooks = 7; }, "translated 7 instructions of the probe, 6 expected"},
        {"another block split", [](JitProbeSeen *s) { s->hook_pc[4] = 0x1004; },
         "translation 4 was of 00001004, 00001008 expected"},
        {"a count outside the block", [](JitProbeSeen *s) { s->count_offset = 4096; }, "lie at 4096 and"},
        {"a misaligned count", [](JitProbeSeen *s) { s->fail_offset = s->count_offset + 4; }, "bytes from the block"},
        {"one reference for both", [](JitProbeSeen *s) { s->fail_offset = s->count_offset; }, "bytes from the block"},
        {"cycles counted otherwise", [](JitProbeSeen *s) { s->cycles[3] = 3 + 5; },
         "before 0000100C the block's counts read 8/2, 15/2 expected"},
        {"failed count set otherwise", [](JitProbeSeen *s) { s->fail[1] = 3 + 1; },
         "before 00001004 the block's counts read 3/4, 3/1 expected"},
        {"the pass count's write lost", [](JitProbeSeen *s) { s->ticks[0] = 3 + 5 + 7 + 11; },
         "run 0 (condition passed) was charged 26 ticks, 1026 expected"},
        {"the failed count's write lost", [](JitProbeSeen *s) { s->ticks[1] = 2 + 7 + 11; },
         "run 1 (condition failed) was charged 20 ticks, 120 expected"},
        {"the conditional run not skipped", [](JitProbeSeen *s) { s->regs[1][0] = 1; },
         "run 1 ended after 1 software interrupts with r0-r2 1 0 3"},
        {"the mark in another register", [](JitProbeSeen *s) { s->mark_hi = s->mark_lo = 0; },
         "D31 held 00000000:00000000 after the run, 00001008:00000008 expected"},
        {"the mark's halves swapped", [](JitProbeSeen *s) { std::swap(s->mark_hi, s->mark_lo); },
         "D31 held 00000008:00001008"},
    };
    JitProbeSeen good;
    char why[256] = "";
    ASSERT_TRUE(jit_probe_run(0xFFF1, &good, why, sizeof why)) << why;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JitProbeSeen s = good;
        c.change(&s);
        std::strcpy(why, "");
        EXPECT_FALSE(jit_probe_check(&s, why, sizeof why));
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    }
}

// A probe that fails: the reason is logged, no bridge exists and the machine
// runs on the interpreter exactly as one built without the JIT.
TEST(JitProbe, FailingProbeLeavesTheMachineOnTheInterpreter) {
    struct Tamper {
        Tamper() {
            jit_probe_test_tamper = [](JitProbeSeen *s) { s->ticks[0] -= 1000; }; // the added ticks never charged
        }
        ~Tamper() { jit_probe_test_tamper = nullptr; }
    };
    const std::vector<u8> rom = read_guest("jit_smc");
    LogCapture log;
    SocHost *plain = soc_host_create(rom.data(), (u32)rom.size(), false);
    ASSERT_NE(plain, nullptr);
    SocHost *probed;
    {
        Tamper t;
        log.clear();
        probed = soc_host_create(rom.data(), (u32)rom.size(), true);
    }
    ASSERT_NE(probed, nullptr);
    EXPECT_FALSE(jit_active());
    EXPECT_EQ(log.count("[JIT] dynarmic does not behave as the 6.4.5 the bridge was written for (run 0 (condition "
                        "passed) was charged 26 ticks, 1026 expected): the interpreter runs\n"),
              1u)
        << log.text;
    EXPECT_EQ(log.count("[HW] JIT:"), 0u);
    soc_host_run_frames(plain, 3);
    soc_host_run_frames(probed, 3);
    EXPECT_FALSE(jit_active());
    EXPECT_EQ(probed->cpu.cycles, plain->cpu.cycles);
    EXPECT_EQ(0, std::memcmp(probed->cpu.r, plain->cpu.r, sizeof plain->cpu.r));
    EXPECT_EQ(0, std::memcmp(probed->soc->ram, plain->soc->ram, SOC_RAM_SIZE));
    soc_host_destroy(probed);
    soc_host_destroy(plain);

    // Without the change, the same machine gets its JIT.
    SocHost *jitted = soc_host_create(rom.data(), (u32)rom.size(), true);
    ASSERT_NE(jitted, nullptr);
    EXPECT_TRUE(jit_active());
    soc_host_destroy(jitted);
    EXPECT_FALSE(jit_active());
}

// The probe runs on the bridge's own Jit before the machine's first run;
// what it translated, its registers and its halt must be gone by then. The
// footprint guest's code begins at the probe block's address, and its work
// does not depend on where interrupts land: it must come out as on the
// interpreter, run by the JIT.
TEST(JitProbe, TheBridgesJitComesBackAsBuilt) {
    const std::vector<u8> rom = read_guest("bench_footprint"); // every page, from the probe's address
    ASSERT_FALSE(rom.empty());
    LogCapture quiet;
    std::vector<u8> ram[2];
    for (int jit = 0; jit < 2; jit++) {
        jit_probe_forget();
        SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit != 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(jit_active(), jit != 0);
        soc_host_run_frames(h, 4);
        if (jit) {
            ASSERT_NE(g_bridge, nullptr);
            EXPECT_GT(g_bridge->cycles_run, 0u) << "the JIT ran nothing";
        }
        ram[jit].assign(h->soc->ram, h->soc->ram + SOC_RAM_SIZE);
        soc_host_destroy(h);
    }
    for (u32 offset : {0u, 4u, 20u}) { // rounds, checksum, frames
        u32 a, b;
        std::memcpy(&a, ram[0].data() + offset, 4);
        std::memcpy(&b, ram[1].data() + offset, 4);
        EXPECT_EQ(b, a) << "RAM +" << offset;
    }
    EXPECT_EQ(std::memcmp(ram[0].data() + 0x100000, ram[1].data() + 0x100000, 4096), 0) << "the work's buffer";
}

} // namespace
