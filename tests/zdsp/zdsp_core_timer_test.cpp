// ZDSP timers, interrupt priorities and entry, the deferred timer work
// against ticking at every step, idle sleep against single stepping, and the
// scheduler's call log, profiler and fault line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "common/env.h"
#include "common/log.h"
#include "tests/zdsp/zdsp_core_fixture.h"

namespace {

constexpr u16 NOP = 0xCF00, RET = 0xBF01, RETI = 0xBF02;
constexpr u16 set_lo(u32 r, u32 imm) { return (u16)(zw(2, r, 0, 0) | (imm & 0xFF)); }
constexpr u16 set_hi(u32 r, u32 imm) { return (u16)(zw(3, r, 0, 0) | (imm & 0xFF)); }
constexpr u16 ctl_byte(u32 k, bool high, u32 imm) { return (u16)(0xD000 | (high ? 8 + k : k) << 8 | (imm & 0xFF)); }
constexpr u16 ctl_bit_set(u32 k, u32 bit) { return zw(10, 13, k, bit); }
constexpr u16 inc(u32 r) { return zw(10, 0, r, 1); }
constexpr u16 branch(int off) { return (u16)(off & 0xFFF); }

// Per-step ticking on for the lifetime of the object.
struct TickEveryStep {
    // Ticking mode is set by a call that takes no core, so it reaches every core made later; the
    // destructor puts it back to deferred so the tests after this object run in the default mode.
    TickEveryStep() { zdsp_core_set_tick_every_step(true); }
    ~TickEveryStep() { zdsp_core_set_tick_every_step(false); }
};

// --- Timers -----------------------------------------------------------------

struct TimerCase {
    const char *name;
    u16 c1;
    // Index of the control register that gets `value`; 23 and 24 are the two timers' counters.
    u32 counter; // 23 or 24
    u16 value;
    // Each listed tick is `value` times the divisor the case name gives: 3 × 2 = 6, 2 × 4 = 8, 1 ×
    // 64 = 64. The auto-reload rows repeat at that period up to the 70 ticks the test runs.
    std::vector<u32> requests; // ticks after the write on which the request appears
};

// "other timer's byte" sets only c1's low byte (timer 0) but loads counter 24, so no request is
// expected.
const TimerCase kTimers[] = {
    {"one-shot divisor 2", 0x0081, 23, 3, {6}},
    {"auto-reload divisor 2", 0x00C1, 23, 3, {6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66}},
    {"timer 1 divisor 4", 0x8300, 24, 2, {8}},
    {"divisor 1", 0x0080, 23, 5, {5}},
    {"divisor 64", 0x00BF, 23, 1, {64}},
    {"auto-reload every tick", 0x00C0, 23, 1, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                               19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                                               37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54,
                                               55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70}},
    {"disabled", 0x0001, 23, 3, {}},
    {"other timer's byte", 0x0081, 24, 3, {}},
};

// The parameter pairs a case with the ticking mode, so every table row is checked both ticking at
// every step and deferred.
class ZdspTimer : public ::testing::TestWithParam<std::tuple<TimerCase, bool>> {};

TEST_P(ZdspTimer, RequestsOnTheRightTicks) {
    const TimerCase &k = std::get<0>(GetParam());
    const bool every_step = std::get<1>(GetParam());
    // Set before FlatDsp is built so the new core starts in this mode.
    zdsp_core_set_tick_every_step(every_step);
    FlatDsp f;
    f.fill_nop();
    f.core.pc = 0x100;
    zdsp_core_write_control(&f.core, 1, k.c1, nullptr);
    zdsp_core_write_control(&f.core, k.counter, k.value, nullptr);
    // A request from counter 23 shows as bit 5 of c9 (0x20) and one from counter 24 as bit 6
    // (0x40).
    const u16 bit = (u16)(1u << (k.counter == 23 ? 5 : 6));
    std::vector<u32> seen;
    for (u32 tick = 1; tick <= 70; tick++) {
        // Each step of the NOP fill is one tick, so the loop index is the tick number since the
        // counter write.
        ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
        if (f.core.c[9] & bit) {
            seen.push_back(tick);
            EXPECT_TRUE(f.core.status & ZDSP_ST_IP);
            // Clearing c9 after each request lets the next request be seen as a new rising bit
            // rather than one that stayed set.
            zdsp_core_write_control(&f.core, 9, 0, nullptr);
        }
    }
    // Put back to deferred before the expectations, so the mode does not reach the next test.
    zdsp_core_set_tick_every_step(false);
    EXPECT_EQ(seen, k.requests) << k.name;
    // The rows named auto-reload are those with 0x40 in c1's low byte; 0x4000 is the same bit in
    // the high byte.
    if (!(k.c1 & 0x4040) && !seen.empty()) {
        EXPECT_EQ(f.core.c[k.counter], 0) << "a one-shot timer stops at 0";
    }
}

// 8 rows × 2 modes give 16 tests, each named after its row with a mode suffix.
INSTANTIATE_TEST_SUITE_P(Table, ZdspTimer, ::testing::Combine(::testing::ValuesIn(kTimers), ::testing::Bool()),
                         [](const auto &info) {
                             return zdsp_case_name(std::get<0>(info.param).name, info.index) +
                                    (std::get<1>(info.param) ? "_every_step" : "_deferred");
                         });

TEST(ZdspTimers, ZeroWrittenToARunningCounterRequestsAtOnce) {
    FlatDsp f;
    // 0x8181 starts both timers; writing 9 to counter 24 only loads it and requests nothing.
    zdsp_core_write_control(&f.core, 1, 0x8181, nullptr);
    zdsp_core_write_control(&f.core, 24, 9, nullptr);
    EXPECT_EQ(f.core.c[9], 0);
    // Writing 0 to a running counter requests at once (bit 6, 0x40) and leaves the reload value at
    // 0.
    zdsp_core_write_control(&f.core, 24, 0, nullptr);
    EXPECT_EQ(f.core.c[9], 0x40);
    EXPECT_EQ(f.core.timer_reload[1], 0);
    // Counter 23 already held 0, so writing 0 again adds no bit 5 and c9 stays 0x40.
    zdsp_core_write_control(&f.core, 23, 0, nullptr); // was already 0
    EXPECT_EQ(f.core.c[9], 0x40);
}

// --- Interrupt priorities ---------------------------------------------------

struct IrqCase {
    const char *name;
    u16 c2, c3, c4, c9, c15;
    int source; // taken, or -1
};

// Read with the checks below: bit 15 of c2 is the global enable, and its low bits enable each
// source. Source n < 8 takes its priority from c4 bits 2n..2n+1, other sources from c3 bits
// 2(n−8)..; c3's top two bits are the current level. For example c4 = 0x0600 gives source 4
// priority 2 and source 5 priority 1, so 4 wins. With c3 = 0x8000 (level 2), c4 = 0x0400 gives
// source 5 priority 1 and it waits, while 0x0800 gives priority 2 and it is taken.
const IrqCase kIrqs[] = {
    {"equal priorities: higher source", 0x8030, 0x0000, 0x0000, 0x0030, 0, 5},
    {"greater priority wins", 0x8030, 0x0000, 0x0600, 0x0030, 0, 4},
    {"below the current level stays pending", 0x8020, 0x8000, 0x0400, 0x0020, 0, -1},
    {"at the current level is taken", 0x8020, 0x8000, 0x0800, 0x0020, 0, 5},
    {"global enable off", 0x0030, 0x0000, 0x0000, 0x0030, 0, -1},
    {"source enable off", 0x8010, 0x0000, 0x0000, 0x0030, 0, 4},
    {"low vector base", 0x8001, 0x0000, 0x0000, 0x0001, 0x0080, 0},
    {"source 13, priority from c3", 0xA000, 0x0C00, 0x0000, 0x2000, 0, 13},
    {"source 0 at 3 over source 13 at 2", 0xA001, 0x0800, 0x0003, 0x2001, 0, 0},
    {"source 13 at 3 over source 0 at 3", 0xA001, 0x0C00, 0x0003, 0x2001, 0, 13},
    {"no request", 0xBFFF, 0x0000, 0x0000, 0x0000, 0, -1},
};

class ZdspIrq : public ::testing::TestWithParam<IrqCase> {};

TEST_P(ZdspIrq, TakesTheRightSource) {
    const IrqCase &k = GetParam();
    FlatDsp f;
    f.fill_nop();
    ZdspCore &c = f.core;
    c.pc = 0x0200;
    c.c[2] = k.c2;
    c.c[3] = k.c3;
    c.c[4] = k.c4;
    c.c[9] = k.c9;
    // 0x2000 in c15 puts the core to sleep, so an untaken case executes nothing and the pc stays
    // put.
    c.c[15] = k.c15 | 0x2000; // asleep: entry wakes the core
    ASSERT_EQ(zdsp_core_step(&c, &f.mem), 1);
    if (k.source < 0) {
        EXPECT_EQ(c.pc, 0x0200) << k.name;
        EXPECT_EQ(c.c[9], k.c9);
        EXPECT_EQ(c.c[15] & 0x6000, 0x2000);
        return;
    }
    const u32 n = (u32)k.source;
    const u32 prio = n < 8 ? k.c4 >> (2 * n) & 3 : k.c3 >> (2 * (n - 8)) & 3;
    // Vectors are 8 words apart, counting down from 0xF880, or from 0x0080 when c15 bit 0x80 is
    // set: source 4 → 0xF860, source 5 → 0xF858, source 0 low → 0x0080.
    const u16 vector = (u16)(((k.c15 & 0x80) ? 0x0080 : 0xF880) - 8 * n);
    EXPECT_EQ(c.pc, vector + 1) << k.name; // the vector's instruction ran in the same step
    // The saved return is 0x0200, not 0x0201, because the sleeping core ran nothing before the
    // entry.
    EXPECT_EQ(c.c[18], 0x0200);
    EXPECT_EQ(c.c[9], k.c9 & ~(1u << n));
    // Entry clears the global enable (bit 15) and sets bit 14, e.g. c2 0x8030 becomes 0x4030.
    EXPECT_EQ(c.c[2], (k.c2 & 0x3FFF) | 0x4000);
    // c3 keeps its low 12 bits, moves the old level from bits 14–15 into bits 12–13 and puts the
    // taken priority in bits 14–15. Example: c3 0x8000 with priority 2 gives 0xA000.
    EXPECT_EQ(c.c[3], (k.c3 & 0x0FFF) | (k.c3 >> 14) << 12 | prio << 14);
    EXPECT_EQ(c.c[15] & 0x6000, 0);
    EXPECT_TRUE(c.status & ZDSP_ST_IP); // refreshed before the entry
    EXPECT_EQ(c.insn_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ZdspIrq, ::testing::ValuesIn(kIrqs),
                         [](const auto &info) { return zdsp_case_name(info.param.name, info.index); });

TEST(ZdspIrq, RaiseFromOutside) {
    FlatDsp f;
    f.fill_nop();
    f.core.c[2] = 0x8011;
    // Writes no bit into c9 here (checked on the next line), unlike source 4 below.
    zdsp_core_raise(&f.core, 14); // ignored
    EXPECT_EQ(f.core.c[9], 0);
    ASSERT_EQ(zdsp_core_run(&f.core, &f.mem, 1000), 1000u);
    zdsp_core_raise(&f.core, 4);
    EXPECT_EQ(f.core.c[9], 0x10);
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    // Source 4's vector 0xF860 plus the one word that ran in the entry step.
    EXPECT_EQ(f.core.pc, 0xF861);
    // The return address is the pc after 1000 one-word NOPs, which shows the core began at 0xF800.
    EXPECT_EQ(f.core.c[18], (u16)(0xF800 + 1000));
}

// --- Programs for the equivalence checks -------------------------------------

struct Program {
    const char *name;
    // Each block is a start address and the words stored from there; the first block's address is
    // also the starting pc.
    std::vector<std::pair<u16, std::vector<u16>>> blocks;
};

// Timer 0 interrupts (auto-reload, divisor 8, counter 7) into a counting
// loop; the handler keeps the status of its second instruction, whose IP flag
// the tick has refreshed since the entry took the only request.
const Program kTimerIrq = {"timer interrupts",
                           {{0x0100,
                             {ctl_byte(1, false, 0xC7), set_lo(2, 7), zw_ctl_write(23, 2), set_lo(3, 0x20),
                              set_hi(3, 0x80), zw_ctl_write(2, 3), inc(0), branch(-1)}},
                            {0xF858, {inc(1), zw_ctl_read(8, 5), RETI}}}};

// Source 5 is requested and enabled inside source 4's handler, where the
// global enable is off; the return from interrupt turns it back on, and
// source 5 must be taken on the very next step.
const Program kReturnTakes = {
    "return from interrupt takes a pending source",
    {{0x0100, {set_lo(3, 0x10), set_hi(3, 0x80), zw_ctl_write(2, 3), ctl_bit_set(9, 4), inc(0), branch(-1)}},
     {0xF860, {ctl_bit_set(2, 5), ctl_bit_set(9, 5), NOP, NOP, NOP, RETI}},
     {0xF858, {inc(1), RETI}}}};

// Source 4's handler (priority 2) turns the global enable back on and
// requests source 5 (priority 1): below the current level it waits through
// the rest of the handler, and the return, which lowers the level, must let
// the very next step take it.
const Program kLevelReturn = {"return from interrupt lowers the level",
                              {{0x0100,
                                {ctl_byte(4, true, 0x06), set_lo(3, 0x30), set_hi(3, 0x80), zw_ctl_write(2, 3),
                                 ctl_bit_set(9, 4), inc(0), branch(-1)}},
                               {0xF860, {ctl_bit_set(2, 15), ctl_bit_set(9, 5), NOP, NOP, NOP, RETI}},
                               {0xF858, {inc(1), RETI}}}};

// Sleep between timer 1 wake-ups (auto-reload, divisor 64, counter 100).
const Program kSleepTimer = {"sleep until timer 1",
                             {{0x0100,
                               {ctl_byte(1, true, 0xFF), set_lo(1, 100), zw_ctl_write(24, 1), set_lo(2, 0x40),
                                set_hi(2, 0x80), zw_ctl_write(2, 2), ctl_bit_set(15, 13), inc(0), branch(-2)}},
                              {0xF850, {inc(3), RETI}}}};

void load(FlatDsp &f, const Program &p) {
    f.fill_nop();
    for (const auto &b : p.blocks)
        f.load(b.first, {});
    for (const auto &b : p.blocks) {
        u16 a = b.first;
        // The words go straight into prog at consecutive addresses; `a` is 16-bit, so a block
        // reaching past 0xFFFF would continue at 0.
        for (u16 w : b.second)
            f.prog[a++] = w;
    }
    f.core.pc = p.blocks[0].first;
}

// Random legal words weighted towards what moves timers, requests, enables
// and levels.
u16 random_insn(std::mt19937 &rng) {
    // Each of the 16 cases has weight 1/16; `a` and `b` are drawn before the choice and serve as
    // operands for the cases that use them.
    auto pick = [&](u32 n) { return (u32)(rng() % n); };
    const u32 a = pick(16), b = pick(16);
    switch (pick(16)) {
    // Masking with 0xC7 keeps the divisor bits low while leaving the 0xC0 bits free.
    case 0: return ctl_byte(1, pick(2), (u32)(rng() & 0xC7)); // timers: small divisors
    case 1: return ctl_byte(pick(2) ? 2 : 4, pick(2), pick(256));
    case 2: return ctl_byte(3, pick(2), pick(256));
    case 3: return zw_ctl_write(pick(2) ? 23 : 24, b);
    case 4: return zw_ctl_write(pick(3) == 0 ? 9 : 2, b);
    case 5: return ctl_bit_set(pick(2) ? 9 : 2, pick(16));
    // Forms ops 12 to 14 on c15 bits 13 or 14, the bits the sleep checks use.
    case 6: return zw(10, 12 + pick(3), 15, 13 + pick(2)); // sleep bits
    case 7: return pick(3) == 0 ? RETI : NOP;
    case 8: return zw(8, pick(16), a, b);
    case 9: return zw(10, pick(7), a, b);
    case 10: return zw(4, pick(10), a, b);
    case 11: return zw(4, 12 + pick(4), a, b);
    case 12: return set_lo(pick(16), pick(256));
    case 13: return set_hi(pick(16), pick(256));
    case 14: return zw(6 + pick(2), pick(8), a, b);
    default: return zw(11, 8, pick(2) ? 8 : pick(16), b); // control reads, often the status
    }
}

void load_random(FlatDsp &f, u32 seed) {
    std::mt19937 rng(seed);
    // Every one of the 65536 words is filled, so whatever pc a random jump reaches holds a
    // generated word.
    for (u32 a = 0; a < 65536; a++)
        f.prog[a] = random_insn(rng);
    // The registers come from the same generator, so one seed gives the same program and registers
    // for both cores compared.
    for (int i = 0; i < 16; i++)
        f.core.r[i] = (u16)rng();
}

// Folds the deferral so two records can be compared field by field.
std::string settled(ZdspCore c) {
    zdsp_core_fold_ticks(&c);
    return zdsp_arch_state(c);
}

template <class Setup>
void expect_deferral_matches(Setup setup, u64 cycles, u32 seed) {
    FlatDsp ref, def;
    setup(ref);
    setup(def);
    {
        TickEveryStep every;
        // The reference ticks at every step and steps exactly `cycles` times, without looking at
        // the result.
        for (u64 i = 0; i < cycles; i++)
            zdsp_core_step(&ref.core, &ref.mem);
    }
    std::mt19937 rng(seed);
    u64 left = cycles;
    while (left) {
        // Batches are mostly 1 to 40 steps, with about one in four drawn from 1 to 5000, so
        // deferred ticks are folded at many different points.
        u64 chunk = 1 + rng() % (rng() % 4 == 0 ? 5000 : 40);
        if (chunk > left)
            chunk = left;
        u64 done = 0;
        while (done < chunk) {
            // The run may stop early (it returned fewer than asked), so it is called again until
            // the batch is covered.
            u64 k = zdsp_core_run(&def.core, &def.mem, chunk - done);
            if (k == 0) { // faulted or halted: the reference stands still too
                done = chunk;
                break;
            }
            done += k;
        }
        left -= chunk;
        // Whatever the core leaves between batches passes the stored-state
        // check.
        ASSERT_TRUE(zdsp_core_state_valid(&def.core));
    }
    ASSERT_EQ(settled(def.core), settled(ref.core));
}

template <class Setup>
void expect_schedule_matches(Setup setup, u64 cycles, u32 seed) {
    FlatDsp ref, sch;
    setup(ref);
    setup(sch);
    // Plain single stepping in the default mode is the reference for the scheduler, which may
    // sleep through cycles.
    for (u64 i = 0; i < cycles; i++)
        zdsp_core_step(&ref.core, &ref.mem);
    std::mt19937 rng(seed);
    // Shared by all batches, as a real caller would keep it across calls.
    u32 reported = 0;
    for (u64 left = cycles; left;) {
        // Batch sizes are 1 to 600, so sleeps are cut at arbitrary cycle counts.
        u64 chunk = 1 + rng() % 600;
        if (chunk > left)
            chunk = left;
        zdsp_core_schedule(&sch.core, &sch.mem, chunk, &reported);
        ASSERT_TRUE(zdsp_core_state_valid(&sch.core));
        left -= chunk;
    }
    ASSERT_EQ(settled(sch.core), settled(ref.core));
}

// At the return of source 4's handler (0xF865) source 5 is pending and not
// takeable; the return makes it takeable and the next step enters it.
TEST(ZdspDeferral, ReturnFromInterruptTakesThePendingSourceAtOnce) {
    for (const Program *p : {&kReturnTakes, &kLevelReturn})
        for (bool every : {false, true}) {
            const std::string what = std::string(p->name) + (every ? ", every step" : ", deferred");
            zdsp_core_set_tick_every_step(every);
            FlatDsp f;
            load(f, *p);
            // 0xF865 is the RETI at the end of source 4's handler, reached in under 100 steps.
            for (int guard = 0; f.core.pc != 0xF865 && guard < 100; guard++)
                ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1) << what;
            ASSERT_EQ(f.core.pc, 0xF865) << what;
            EXPECT_EQ(f.core.c[9] & 0x20, 0x20) << what;
            ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
            // After the return, bit 15 (global enable) is on again beside bit 14 from the entry,
            // and bit 5 enables source 5.
            EXPECT_EQ(f.core.c[2] & 0xC020, 0xC020) << what;
            EXPECT_EQ(f.core.c[3] >> 14, 0u) << what;
            const u16 back = f.core.pc;
            ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1); // source 5 taken at once
            // Source 5's vector 0xF858 plus its first word, inc(1), which ran in the entry step;
            // hence r1 = 1.
            EXPECT_EQ(f.core.pc, 0xF859) << what;
            EXPECT_EQ(f.core.c[18], back) << what;
            EXPECT_EQ(f.core.r[1], 1) << what;
            zdsp_core_set_tick_every_step(false);
        }
}

TEST(ZdspDeferral, HandlerSeesTheRefreshedRequestFlag) {
    for (bool every : {false, true}) {
        zdsp_core_set_tick_every_step(every);
        FlatDsp f;
        load(f, kTimerIrq);
        // Stops once the timer handler's first word has run.
        for (int guard = 0; f.core.r[1] == 0 && guard < 1000; guard++)
            ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
        EXPECT_TRUE(f.core.status & ZDSP_ST_IP); // ticked before the entry
        ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
        // r5 holds the status read by the handler's second word; the entry took the only request
        // and the counter reloads at 7, so no new request has come yet.
        EXPECT_EQ(f.core.r[5] & ZDSP_ST_IP, 0) << (every ? "every step" : "deferred");
        zdsp_core_set_tick_every_step(false);
    }
}

TEST(ZdspDeferral, SameStateAsTickingEveryStep) {
    // Four fixed programs at 60000 steps, then 12 random images at 120000 steps each.
    for (const Program *p : {&kTimerIrq, &kReturnTakes, &kLevelReturn, &kSleepTimer})
        expect_deferral_matches([p](FlatDsp &f) { load(f, *p); }, 60000, 1);
    for (u32 seed = 1; seed <= 12; seed++)
        expect_deferral_matches([seed](FlatDsp &f) { load_random(f, seed); }, 120000, seed);
}

// --- Sleep ------------------------------------------------------------------

TEST(ZdspSleep, SleepsUpToTheTickThatWakesIt) {
    FlatDsp f;
    load(f, kSleepTimer);
    // The seventh word, ctl_bit_set(15, 13), puts the core to sleep and the run stops there.
    ASSERT_EQ(zdsp_core_run(&f.core, &f.mem, 100), 7u); // stops after the instruction that sleeps
    ASSERT_EQ(f.core.c[15] & 0x2000, 0x2000);
    // Four ticks have passed since c24 was written; the counter reaches 0 on
    // tick 6400. The sleep covers the ticks before it.
    EXPECT_EQ(zdsp_core_sleep(&f.core, 10), 10u);
    // The tick budget is 6400 (100 × 64); 4 + 10 ticks have passed, and the sleep stops one tick
    // before the wake: 6399 − 14 = 6385.
    EXPECT_EQ(zdsp_core_sleep(&f.core, 1ull << 40), 6385u);
    EXPECT_EQ(f.core.c[24], 1);
    // One tick short of the counter's end: the counter still holds 1 and the prescaler holds 63.
    EXPECT_EQ(f.core.prescale[1], 63);
    EXPECT_EQ(f.core.insn_count, 7u);
    // The next tick is the one that wakes the core, so no cycle can be slept.
    EXPECT_EQ(zdsp_core_sleep(&f.core, 1000), 0u);
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1); // the tick: source 6 taken
    EXPECT_EQ(f.core.pc, 0xF851);
    EXPECT_EQ(f.core.r[3], 1);
    // Auto-reload put the counter back to 100 as source 6 was taken through 0xF850.
    EXPECT_EQ(f.core.c[24], 100);
    EXPECT_EQ(f.core.c[15] & 0x6000, 0);
}

TEST(ZdspSleep, WhenTheCoreCannotSleep) {
    struct Case {
        const char *name;
        u16 c2, c3, c9, c15, status;
        u32 fault;
        u64 expect;
    } cases[] = {
        {"nothing to wait for sleeps the whole budget", 0, 0, 0, 0x2000, 0, 0, 1000},
        {"sleep bit 14", 0, 0, 0, 0x4000, 0, 0, 1000},
        {"not asleep", 0, 0, 0, 0, 0, 0, 0},
        {"halted", 0, 0, 0, 0xA000, 0, 0, 0},
        {"faulted", 0, 0, 0, 0x2000, 0, 1, 0},
        {"IP set without a request", 0, 0, 0, 0x2000, ZDSP_ST_IP, 0, 0},
        {"IP clear with a request", 0, 0, 0x0100, 0x2000, 0, 0, 0},
        {"a request that would be taken", 0x8020, 0, 0x0020, 0x2000, ZDSP_ST_IP, 0, 0},
        {"a request below the level", 0x8020, 0x8000, 0x0020, 0x2000, ZDSP_ST_IP, 0, 1000},
        {"a request not enabled", 0x8010, 0, 0x0020, 0x2000, ZDSP_ST_IP, 0, 1000},
    };
    // A sleep covers the whole budget only if the core is asleep (bit 13 or 14 of c15), not
    // halted, not faulted, with the IP flag matching c9, and with no request that would be taken.
    // Otherwise it returns 0.
    for (const Case &k : cases) {
        FlatDsp f;
        f.core.c[2] = k.c2;
        f.core.c[3] = k.c3;
        f.core.c[9] = k.c9;
        f.core.c[15] = k.c15;
        f.core.status = k.status;
        f.core.fault_code = k.fault;
        EXPECT_EQ(zdsp_core_sleep(&f.core, 1000), k.expect) << k.name;
    }
}

TEST(ZdspSleep, FastForwardEqualsSingleStepping) {
    for (const Program *p : {&kSleepTimer, &kTimerIrq, &kReturnTakes, &kLevelReturn})
        expect_schedule_matches([p](FlatDsp &f) { load(f, *p); }, 100000, 3);
    for (u32 seed = 100; seed < 110; seed++)
        expect_schedule_matches([seed](FlatDsp &f) { load_random(f, seed); }, 100000, seed);
}

// --- Scheduler diagnostics ---------------------------------------------------

struct ErrCapture {
    std::string text;
    // Only stderr text is collected.
    static void sink(void *user, int stream, const char *t) {
        if (stream == LOG_STDERR)
            static_cast<ErrCapture *>(user)->text += t;
    }
    ErrCapture() { log_set_sink(sink, this); }
    // Unhooking on destruction keeps later log output from reaching a destroyed object.
    ~ErrCapture() { log_set_sink(nullptr, nullptr); }
};

struct ScopedEnv {
    const char *name;
    ScopedEnv(const char *n, const char *v) : name(n) {
        setenv(n, v, 1);
        // The cache is reset so the next read of the environment sees the new value.
        env_reset_cache();
    }
    ~ScopedEnv() {
        // The name is removed, not restored, so a value set before the test is lost.
        unsetenv(name);
        env_reset_cache();
    }
};

TEST(ZdspSchedule, CallLogPrintsTheFirstLines) {
    ScopedEnv calls("VFLASH_DSPCALLS", "3");
    ErrCapture err;
    FlatDsp f;
    f.fill_nop();
    // From the log, 0x1002 at 0x0100 calls 0x0104, whose RET returns to the branch at 0x0101,
    // which loops back to the call.
    f.load(0x0100, {0x1002, branch(-1), NOP, NOP, RET});
    u32 reported = 0;
    zdsp_core_schedule(&f.core, &f.mem, 100, &reported);
    // Each line is the executed-instruction number, the pc, the kind and the target; step 3 (the
    // branch) prints nothing, and the allowance of 3 ends after step 4.
    EXPECT_EQ(err.text, "[ZCALL] 1 0100 call 0104\n"
                        "[ZCALL] 2 0104 ret 0101\n"
                        "[ZCALL] 4 0100 call 0104\n");
    EXPECT_EQ(f.core.insn_count, 100u);
    const std::string first = err.text;
    zdsp_core_schedule(&f.core, &f.mem, 100, &reported);
    EXPECT_EQ(f.core.insn_count, 200u);
    EXPECT_EQ(err.text, first); // nothing more once the allowance is used
}

TEST(ZdspSchedule, CallLogInterruptLinesAndNoneForSleptCycles) {
    ScopedEnv calls("VFLASH_DSPCALLS", "5");
    ErrCapture err;
    FlatDsp f;
    f.fill_nop();
    // Asleep at 0x0050 with the IP flag stale: the sleep cannot start, the
    // cycle is stepped, and it executes nothing.
    f.core.pc = 0x0050;
    // 0x2000 is sleep and 0x80 selects the low vectors; with IP set and c9 empty the flag is
    // stale.
    f.core.c[15] = 0x2080;
    f.core.status = ZDSP_ST_IP;
    u32 reported = 0;
    zdsp_core_schedule(&f.core, &f.mem, 10, &reported);
    EXPECT_EQ(err.text, "");
    EXPECT_EQ(f.core.pc, 0x0050);
    // An entry through the low vectors is reported.
    f.core.c[2] = 0x8010;
    zdsp_core_raise(&f.core, 4);
    zdsp_core_schedule(&f.core, &f.mem, 1, &reported);
    // The number is 1 because the ten earlier cycles executed nothing; low vector 0x0060 for
    // source 4, plus the word it ran.
    EXPECT_EQ(err.text, "[ZCALL] 1 0050 irq 0061\n");
}

TEST(ZdspSchedule, FaultIsPrintedOnce) {
    log_caps_reset();
    ErrCapture err;
    FlatDsp f;
    f.fill_nop();
    f.load(0x0100, {NOP, NOP, 0xF123});
    u32 reported = 0;
    zdsp_core_schedule(&f.core, &f.mem, 256, &reported);
    // The second call prints nothing: `reported` stays set and the core stays stopped at the
    // fault.
    zdsp_core_schedule(&f.core, &f.mem, 256, &reported);
    const char *line = "[ZDSP] stopped fault=1 PC=0102 opcode/address=f123 after 2 instructions\n";
    EXPECT_EQ(err.text, line);
    EXPECT_EQ(f.core.pc, 0x0102);
    // A restart clears the flag: the next fault is printed again.
    reported = 0;
    zdsp_core_reset(&f.core);
    f.core.pc = 0x0100;
    zdsp_core_schedule(&f.core, &f.mem, 256, &reported);
    EXPECT_EQ(err.text, std::string(line) + line);
    // Restarted without end, the faults stop being printed after a while.
    for (int i = 0; i < 100; i++) {
        reported = 0;
        zdsp_core_reset(&f.core);
        f.core.pc = 0x0100;
        zdsp_core_schedule(&f.core, &f.mem, 256, &reported);
    }
    size_t lines = 0;
    // Counts the lines that match the fault line exactly.
    for (size_t at = err.text.find(line); at != std::string::npos; at = err.text.find(line, at + 1))
        lines++;
    EXPECT_EQ(lines, 32u);
    EXPECT_NE(err.text.find("[ZDSP] stopped: further lines suppressed\n"), std::string::npos);
    log_caps_reset();
}

TEST(ZdspSchedule, ProfileReport) {
    char path[] = "/tmp/zdsp_prof_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the path is needed; the library opens the file itself.
    close(fd);
    ScopedEnv file("VFLASH_DSPPROF_FILE", path);
    ScopedEnv prof("VFLASH_DSPPROF", "2");
    ErrCapture err;
    FlatDsp f;
    f.fill_nop();
    f.load(0x0100, {inc(0), inc(1), branch(-2)});
    u32 reported = 0;
    // 31 steps print no report; the next 29 bring the total to 60 and trigger one.
    zdsp_core_schedule(&f.core, &f.mem, 31, &reported);
    EXPECT_EQ(err.text, "");
    zdsp_core_schedule(&f.core, &f.mem, 29, &reported);
    // A three-word loop over 60 steps gives each pc 20.
    EXPECT_EQ(err.text, "[DSPPROF] 0100 20\n[DSPPROF] 0101 20\n[DSPPROF] 0102 20\n[DSPPROF] steps 60 slept 0\n");
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    // The file gets the same histogram without the prefix, ended by an empty line.
    EXPECT_EQ(got.str(), "0100 20\n0101 20\n0102 20\n\n");
    // Slept cycles are counted; the histogram starts again after a report.
    err.text.clear();
    // Asleep with nothing to wait for, every cycle is slept.
    f.core.c[15] = 0x2000;
    zdsp_core_schedule(&f.core, &f.mem, 500, &reported);
    zdsp_core_schedule(&f.core, &f.mem, 500, &reported);
    // Only the counts print, since the histogram started empty after the last report.
    EXPECT_EQ(err.text, "[DSPPROF] steps 0 slept 1000\n");
    std::remove(path);
}

} // namespace
