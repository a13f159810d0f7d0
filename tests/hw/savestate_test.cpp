// Save states: layout, what a load restores and what it keeps.
#include "hw_support.h"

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

TEST_F(StateFixture, Header) {
    EXPECT_EQ(soc_state_size(s), 32 + sizeof(Arm9Cpu) + sizeof(Soc) + 0x1000000 + 0x10000 + 0x500034);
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
