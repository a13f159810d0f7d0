// The JIT's part of a save state: a machine that loads it, back into the
// machine that saved it or into a new one, ends its runs where the machine
// that saved it does and holds the same JIT state after, when the state was
// saved with a code line that memory no longer matches (rewritten through a
// second view of the memory, which drops nothing) or right after a new
// translation regime, before any run saw it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jit/jit_rig.h"
#include "tests/support/capture.h"

namespace {

// The routine the programs call through 0x200 and rewrite through 0x8200:
// "mov r0, #1; bx lr", rewritten to "mov r0, #2".
constexpr u32 kRoutine = 0x200;
constexpr u32 kAddR9 = 0xE2899001; // add r9, r9, #1

struct StateCase {
    const char *name;
    std::vector<u32> code; // at 0x100
    u32 save_at;           // the state is saved when the PC gets here (after a handed-back instruction)
    u32 end_pc;            // a run ends there after the save, or never
    bool ends_there;
    u32 r0;
};

void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

const StateCase kCases[] = {
    // The routine is called, then rewritten through the alias: its line is
    // code whose bytes memory no longer holds when the state is saved. The
    // whole I-cache invalidation after the save drops it, which ends the run
    // right after the invalidation; the call after runs the new routine.
    {"LineRewrittenBehindTheJit",
     {0xEE070F15, // mcr p15, 0, r0, c7, c5, 0
      0xE3A04C02, // mov r4, #0x200
      0xE12FFF34, // blx r4
      0xE5856000, // str r6, [r5]          through the alias
      0xEE101F10, // mrc p15, 0, r1, c0, c0, 0   handed back; saved at 0x114
      kAddR9, kAddR9, kAddR9, kAddR9,
      0xEE070F15, // 0x124: mcr p15, 0, r0, c7, c5, 0
      0xE12FFF34, // 0x128: blx r4
      0xE1A07000, // mov r7, r0
      kAddR9, kAddR9, kAddR9, kRigSwi},
     0x114,
     0x128,
     true,
     2},
    // The routine's line is code when a new table base is written (the MMU
    // is off: nothing moves) and the state saved. The next run drops every
    // translation, so the store into the routine's line after it drops
    // nothing and ends no run.
    {"NewTranslationRegimeBeforeTheSave",
     {0xE3A04C02, // mov r4, #0x200
      0xE12FFF34, // blx r4
      0xE3A01901, // mov r1, #0x4000
      0xEE021F10, // mcr p15, 0, r1, c2, c0, 0   handed back; saved at 0x110
      kAddR9, kAddR9, kAddR9, kAddR9,
      0xE5846000, // 0x120: str r6, [r4]
      kAddR9, kAddR9, kAddR9, kRigSwi},
     0x110,
     0x124,
     false,
     1},
};

// Where each run ended after the save, and the JIT's state at the end.
struct Continuation {
    std::vector<std::pair<u32, u64>> ends; // PC and cycles after each run
    std::vector<u8> block;
    u32 r0 = 0;
};

Continuation run_on(RigMachine *m) {
    Continuation out;
    jit_frame_start();
    while (!m->stopped() && m->cpu.cycles < 100000) {
        jit_run_until(&m->cpu, m->cpu.cycles + 64);
        out.ends.push_back({m->cpu.r[15], m->cpu.cycles});
    }
    out.block.resize(jit_state_size());
    jit_state_save(out.block.data());
    out.r0 = m->cpu.r[0];
    return out;
}

std::string describe(const Continuation &c) {
    std::string s;
    char buf[48];
    for (auto [pc, cycles] : c.ends) {
        std::snprintf(buf, sizeof buf, " %X@%llu", pc, (unsigned long long)cycles);
        s += buf;
    }
    return s;
}

// The saved machine: the CPU record, the memory and the JIT's block.
struct Saved {
    Arm9Cpu cpu;
    std::vector<u8> mem;
    std::vector<u8> block;
};

// Into the machine as a state load does: the record (keeping the machine's
// bus), the memory, then the JIT's block into a bridge that has dropped
// everything.
void load_into(RigMachine *m, const Saved &s) {
    const Arm9Bus bus = m->cpu.bus;
    m->cpu = s.cpu;
    m->cpu.bus = bus;
    m->cpu.fetch_page = nullptr;
    std::memcpy(m->bus->mem, s.mem.data(), s.mem.size());
    jit_flush();
    ASSERT_TRUE(jit_state_valid(s.block.data()));
    jit_state_load(s.block.data());
}

void prepare(RigMachine *m, const StateCase &c) {
    u32 regs[15] = {};
    regs[5] = 0x8000 + kRoutine;
    regs[6] = 0xE3A00002; // mov r0, #2
    m->load(c.code, false, regs);
    m->bus->alias_high = true;
    m->bus->put32(kRoutine, 0xE3A00001);
    m->bus->put32(kRoutine + 4, 0xE12FFF1E);
}

class JitStateBlock : public ::testing::TestWithParam<StateCase> {};

} // namespace

TEST_P(JitStateBlock, LoadedMachinesGoOnAsTheOneThatSaved) {
    const StateCase &c = GetParam();
    LogCapture quiet;
    static RigMachine first, second;
    Saved saved;
    Continuation straight;
    {
        JitGuard guard(&first.cpu);
        ASSERT_TRUE(guard.ok);
        prepare(&first, c);
        jit_frame_start();
        while (first.cpu.r[15] != c.save_at && first.cpu.cycles < 100000)
            jit_run_until(&first.cpu, first.cpu.cycles + 64);
        ASSERT_EQ(first.cpu.r[15], c.save_at);
        saved.cpu = first.cpu;
        saved.mem.assign(first.bus->mem, first.bus->mem + JitTestBus::kSize);
        saved.block.resize(jit_state_size());
        jit_state_save(saved.block.data());

        straight = run_on(&first);
        ASSERT_TRUE(first.stopped());
        EXPECT_EQ(straight.r0, c.r0);
        bool ended = false;
        for (auto [pc, cycles] : straight.ends)
            ended |= pc == c.end_pc;
        EXPECT_EQ(ended, c.ends_there) << describe(straight);

        SCOPED_TRACE("into the machine that saved it");
        load_into(&first, saved);
        const Continuation again = run_on(&first);
        EXPECT_EQ(describe(again), describe(straight));
        EXPECT_TRUE(again.block == straight.block);
    }
    SCOPED_TRACE("into a new machine");
    JitGuard guard(&second.cpu);
    ASSERT_TRUE(guard.ok);
    prepare(&second, c);
    load_into(&second, saved);
    const Continuation fresh = run_on(&second);
    EXPECT_EQ(describe(fresh), describe(straight));
    EXPECT_TRUE(fresh.block == straight.block);
}

INSTANTIATE_TEST_SUITE_P(Cases, JitStateBlock, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });
