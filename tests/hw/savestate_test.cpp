// Save states: layout, what a load restores and what it keeps.
#include "hw_support.h"

#include <algorithm>

#include "hw/dbg.h"
#include "hw/savestate.h"

namespace {

struct StateFixture : ::testing::Test {
    TestMachine m{rom_words({0xE2800001, 0xEAFFFFFD})};
    Soc *s = m.soc();
    std::vector<u8> buf;
    void SetUp() override { buf.resize(soc_state_size(s)); }
    u32 word(u32 i) const {
        u32 v;
        std::memcpy(&v, buf.data() + 4 * i, 4);
        return v;
    }
    void set_word(u32 i, u32 v) { std::memcpy(buf.data() + 4 * i, &v, 4); }
};

} // namespace

// The JIT's block: 16 bytes of flags and counts, 128 lines warming up and 64
// hot ones of 16 bytes each, then 65,536 words of code lines.
constexpr u64 kJitBlock = 16 + 128 * 16 + 64 * 16 + 4 * 65536;

TEST_F(StateFixture, Header) {
    EXPECT_EQ(soc_state_size_without_jit(s), 32 + sizeof(Arm9Cpu) + sizeof(Soc) + 0x1000000 + 0x10000 + 0x500034);
    EXPECT_EQ(soc_state_size(s), soc_state_size_without_jit(s) + kJitBlock);
    ASSERT_TRUE(soc_state_save(s, buf.data(), buf.size()));
    EXPECT_EQ(std::memcmp(buf.data(), "KSVS", 4), 0);
    EXPECT_EQ(word(1), 1u);
    EXPECT_EQ(word(2), (u32)sizeof(Arm9Cpu));
    EXPECT_EQ(word(3), (u32)sizeof(Soc));
    EXPECT_EQ(word(4), 0x1000000u);
    EXPECT_EQ(word(5), 0x10000u);
    EXPECT_EQ(word(6), 0x500034u);
    EXPECT_EQ(word(7), soc_state_fingerprint()); // layout fingerprint
}

TEST_F(StateFixture, RefusedStatesLeaveTheMachine) {
    std::vector<u8> small(buf.size() - 1, 0xEE);
    EXPECT_FALSE(soc_state_save(s, small.data(), small.size()));
    EXPECT_EQ(small[0], 0xEE); // nothing written
    ASSERT_TRUE(soc_state_save(s, buf.data(), buf.size()));
    m.run(1);
    struct Row {
        u32 word, value;
        bool ok;
    };
    const Row rows[] = {{1, 2, false},
                        {6, 0x500035, false},
                        {0, 0x5356534C, false},
                        {3, (u32)sizeof(Soc) + 4, false},
                        {7, 0xDEADBEEF, false}};
    for (const Row &row : rows) {
        std::vector<u8> copy = buf;
        std::memcpy(copy.data() + 4 * row.word, &row.value, 4);
        EXPECT_EQ(soc_state_load(s, copy.data(), copy.size()), row.ok) << row.word;
        if (!row.ok) {
            EXPECT_EQ(s->frame, 1u) << row.word;
        }
    }
    ASSERT_TRUE(soc_state_load(s, buf.data(), buf.size()));
    EXPECT_EQ(s->frame, 0u);
    EXPECT_FALSE(soc_state_load(s, buf.data(), buf.size() - 1));
}

// A state saved before the JIT's block was added ends where the block
// begins, and loads; any other short size is refused. Without a JIT the
// block is zero, and a malformed one is refused with the machine as it was.
TEST_F(StateFixture, JitBlockIsOptionalAndChecked) {
    ASSERT_TRUE(soc_state_save(s, buf.data(), buf.size()));
    const u64 old = soc_state_size_without_jit(s);
    EXPECT_TRUE(std::all_of(buf.begin() + (long)old, buf.end(), [](u8 b) { return b == 0; }));
    m.run(1);
    for (u64 size : {old + 1, old - 1, (u64)buf.size() - 1}) {
        EXPECT_FALSE(soc_state_load(s, buf.data(), size)) << size;
        EXPECT_EQ(s->frame, 1u) << size;
    }
    ASSERT_TRUE(soc_state_load(s, buf.data(), old));
    EXPECT_EQ(s->frame, 0u);

    m.run(1);
    const u64 lines = old + 16 + 128 * 16 + 64 * 16;
    struct Row {
        const char *what;
        u64 at;
        u32 value;
    };
    const Row rows[] = {
        {"unknown flag", old, 0x100},
        {"over-capacity with lines", old + 0, 2},
        {"more lines than the block holds", old + 4, 65537},
        {"reserved word", old + 12, 1},
        {"heat drops at the hot count", old + 16 + 4, 4},
        {"heat count of a free slot", old + 16 + 20, 1},
        {"heat line past the address space", old + 16, (1u << 26) + 1},
        {"hot line past the address space", old + 16 + 128 * 16, (1u << 26) + 1},
        {"hot until of a free slot", old + 16 + 128 * 16 + 8, 5},
        {"line past the address space", lines, 1u << 26},
        {"line after the count", lines + 4, 7},
    };
    for (const Row &row : rows) {
        std::vector<u8> copy = buf;
        std::memcpy(copy.data() + row.at, &row.value, 4);
        const u32 one = 1;
        if (row.at == old && row.value == 2) // over capacity, with a line listed
            std::memcpy(copy.data() + old + 4, &one, 4);
        EXPECT_FALSE(soc_state_load(s, copy.data(), copy.size())) << row.what;
        EXPECT_EQ(s->frame, 1u) << row.what;
    }
    // Two slots of the hot table with one line; lines out of order.
    std::vector<u8> twice = buf;
    const u32 line_plus1 = 0x400001;
    std::memcpy(twice.data() + old + 16 + 128 * 16, &line_plus1, 4);
    std::memcpy(twice.data() + old + 16 + 128 * 16 + 16, &line_plus1, 4);
    EXPECT_FALSE(soc_state_load(s, twice.data(), twice.size()));
    std::vector<u8> order = buf;
    const u32 count = 2, first = 0x400010, second = 0x400008;
    std::memcpy(order.data() + old + 4, &count, 4);
    std::memcpy(order.data() + lines, &first, 4);
    std::memcpy(order.data() + lines + 4, &second, 4);
    EXPECT_FALSE(soc_state_load(s, order.data(), order.size()));
    std::memcpy(order.data() + lines, &second, 4);
    std::memcpy(order.data() + lines + 4, &first, 4);
    EXPECT_TRUE(soc_state_load(s, order.data(), order.size()))
        << "ascending lines load (without a JIT they mean nothing)";

    // A line is never both hot and code, whether or not its bytes were
    // stale (bit 31) when the state was saved; a hot line beside it is fine.
    struct HotRow {
        u32 code_word, hot_line;
        bool loads;
    };
    const HotRow hot_rows[] = {
        {0x400008, 0x400008, false},
        {0x80400008, 0x400008, false},
        {0x400008, 0x400009, true},
        {0x80400008, 0x400009, true},
    };
    for (const HotRow &row : hot_rows) {
        std::vector<u8> copy = buf;
        const u32 one = 1, hot_plus1 = row.hot_line + 1;
        std::memcpy(copy.data() + old + 4, &one, 4);
        std::memcpy(copy.data() + lines, &row.code_word, 4);
        std::memcpy(copy.data() + old + 16 + 128 * 16, &hot_plus1, 4);
        EXPECT_EQ(soc_state_load(s, copy.data(), copy.size()), row.loads)
            << std::hex << "code " << row.code_word << ", hot " << row.hot_line;
    }
}

TEST_F(StateFixture, LoadRestoresMachineAndKeepsHostSide) {
    m.run(2);
    soc_write32(s, 0x10000040, 0x11111111);
    soc_write32(s, 0x90080000, 0x22222222);
    s->flash.image[5] = 0x33;
    dbg_add_breakpoint(s, 0x400);
    u64 cycles = m.cpu().cycles;
    u32 r0 = m.cpu().r[0];
    ASSERT_TRUE(soc_state_save(s, buf.data(), buf.size()));

    m.run(3);
    soc_write32(s, 0x10000040, 0x44444444);
    soc_write32(s, 0x90080000, 0x55555555);
    s->flash.image[5] = 0x66;
    dbg_clear_breakpoints(s);
    dbg_add_breakpoint(s, 0x800);
    s->bp_hit = 1;
    s->card.changed = 1;
    s->watch_len = 8;
    soc_read32(s, 0x10000000); // a TLB entry
    const Arm9Bus bus = m.cpu().bus;

    ASSERT_TRUE(soc_state_load(s, buf.data(), buf.size()));
    EXPECT_EQ(s->frame, 2u);
    EXPECT_EQ(m.cpu().cycles, cycles);
    EXPECT_EQ(m.cpu().r[0], r0);
    EXPECT_EQ(m.ram32(0x10000040), 0x11111111u);
    EXPECT_EQ(s->scratch[0], 0x22222222u);
    EXPECT_EQ(s->flash.image[5], 0x33);
    // Kept from the running machine.
    EXPECT_EQ(s->bp[0], 0x800u);
    EXPECT_EQ(s->bp_count, 1);
    EXPECT_EQ(s->bp_hit, 0u);
    EXPECT_EQ(s->card.changed, 1u);
    EXPECT_EQ(s->watch_len, 8u);
    EXPECT_EQ(s->cpu, &m.cpu());
    EXPECT_EQ(s->ram, m.h->soc->ram);
    EXPECT_EQ(m.cpu().bus.user, bus.user);
    EXPECT_EQ(m.cpu().bus.read32, bus.read32);
    EXPECT_EQ(m.cpu().fetch_page, nullptr);
    EXPECT_EQ(s->snd.reader, soc_snd_read_sample);
    // An empty TLB under a new generation, no page-table marks.
    EXPECT_EQ(s->tlb_gen, m.cpu().cp15.generation);
    for (u32 i = 0; i < SOC_TLB_ENTRIES; i++)
        ASSERT_EQ(s->tlb[i].tag, 0u) << i;
    EXPECT_EQ(s->mark_ttb, m.cpu().cp15.ttb);
    // It runs on from there.
    dbg_clear_breakpoints(s);
    m.run(1);
    EXPECT_EQ(s->frame, 3u);
}
