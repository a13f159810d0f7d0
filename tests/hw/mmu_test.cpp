// MMU table walk and software TLB against page-table fixtures in RAM.
#include "hw_support.h"

namespace {

constexpr u32 kTtb = 0x10004000;    // first-level table (16 KB aligned)
constexpr u32 kCoarse = 0x10008000; // coarse second-level table
constexpr u32 kFine = 0x1000A000;   // fine second-level table

struct MmuFixture : ::testing::Test {
    TestMachine m{rom_words({0xEAFFFFFE})};
    Soc *s = m.soc();
    Cp15 &cp = m.cpu().cp15;

    void poke(u32 addr, u32 v) { std::memcpy(s->ram + (addr - SOC_RAM_BASE), &v, 4); }
    u32 peek(u32 addr) const {
        u32 v;
        std::memcpy(&v, s->ram + (addr - SOC_RAM_BASE), 4);
        return v;
    }
    void l1(u32 va, u32 desc) { poke(kTtb + (va >> 20) * 4, desc); }
    // What CP15 does when the MMU setup changes.
    void enable_mmu(u32 ttb) {
        cp.ttb = ttb;
        cp.mmu_enabled = 1;
        cp.generation++;
    }

    void SetUp() override {
        l1(0x10000000, 0x10000000 | 2);           // RAM mapped flat (section)
        l1(0x20000000, 0x10100000 | 2);           // section
        l1(0x21000000, 0x10600000 | 2);           // another section
        l1(0x30000000, kCoarse | 1);              // coarse table
        poke(kCoarse + 0x00 * 4, 0x10200000 | 2); // small page
        poke(kCoarse + 0x12 * 4, 0x10300000 | 1); // large page
        l1(0x40000000, kFine | 3);                // fine table
        poke(kFine + 3 * 4, 0x10400000 | 3);      // tiny page
        poke(kFine + 4 * 4, 0x10410000 | 2);      // small page through a fine table
        for (u32 a = 0x100000; a < 0x700000; a += 0x10000)
            poke(SOC_RAM_BASE + a + 0x2344, 0xD0000000 | a >> 16); // markers
        enable_mmu(kTtb);
    }
};

} // namespace

TEST_F(MmuFixture, DescriptorKinds) {
    struct Row {
        const char *what;
        u32 va;
        u32 pa;
    };
    const Row rows[] = {
        {"section", 0x20002344, 0x10102344},           {"coarse small page", 0x30000344, 0x10200344},
        {"coarse large page", 0x30012344, 0x10302344}, {"fine tiny page", 0x40000C08, 0x10400008},
        {"fine small page", 0x40001344, 0x10410344},   {"flat RAM section", 0x10003344, 0x10003344},
    };
    for (const Row &row : rows) {
        u32 pa = 0;
        ASSERT_EQ(soc_mmu_translate(s, row.va, &pa), 1) << row.what;
        EXPECT_EQ(pa, row.pa) << row.what;
        poke(row.pa & ~3u, 0x600D0000 | (row.va >> 20));
        EXPECT_EQ(soc_read32(s, row.va & ~3u), 0x600D0000 | (row.va >> 20)) << row.what;
    }
    // Tiny pages never stay in the TLB.
    EXPECT_NE(s->tlb[(0x40000C08 >> 12) & 0xFFF].tag, 0x40000001u);
    soc_read32(s, 0x20002344);
    EXPECT_EQ(s->tlb[(0x20002344 >> 12) & 0xFFF].tag, 0x20002001u);
}

TEST_F(MmuFixture, FaultsAtBothLevels) {
    LogCapture log;
    u32 pa = 0x1234;
    EXPECT_EQ(soc_mmu_translate(s, 0x50000000, &pa), 0); // first level type 0
    EXPECT_EQ(soc_mmu_translate(s, 0x30001000, &pa), 0); // second level type 0
    EXPECT_EQ(soc_read32(s, 0x50000010), 0u);
    soc_write32(s, 0x30001010, 0xFFFFFFFF); // dropped
    EXPECT_EQ(log.count("[HW] translation fault VA=50000000 PC="), 1u);
    EXPECT_EQ(log.count("[HW] translation fault VA=30001000 PC="), 1u);
    EXPECT_EQ(log.count("[HW] translation fault VA=30001010 PC="), 1u);
    EXPECT_EQ(soc_read_page(s, 0x50000000), nullptr);
    // At most 20 lines per machine.
    for (int i = 0; i < 30; i++)
        soc_read32(s, 0x50000000 + 4 * i);
    EXPECT_EQ(log.count("translation fault"), 20u);
}

TEST_F(MmuFixture, EntriesSharingAnIndexEvictEachOther) {
    EXPECT_EQ(soc_read32(s, 0x20002344), 0xD0000010u);
    EXPECT_EQ(soc_read32(s, 0x21002344), 0xD0000060u); // same bits 12-23
    EXPECT_EQ(s->tlb[2].tag, 0x21002001u);
    EXPECT_EQ(soc_read32(s, 0x20002344), 0xD0000010u);
    EXPECT_EQ(s->tlb[2].tag, 0x20002001u);
}

// A guest store into a page the walk has read flushes the TLB, and the next
// access sees the new translation.
TEST_F(MmuFixture, StoreToPageTableTakesEffect) {
    EXPECT_EQ(soc_read32(s, 0x20002344), 0xD0000010u);
    EXPECT_NE(s->pt_marks[(kTtb - SOC_RAM_BASE) >> 12], 0);
    // The table's page gets no host write page, so the store takes the slow
    // path through the flat mapping.
    u32 gen = cp.generation;
    soc_write32(s, kTtb + (0x20000000 >> 20) * 4, 0x10500000 | 2);
    EXPECT_NE(cp.generation, gen);
    EXPECT_EQ(soc_read32(s, 0x20002344), 0xD0000050u);
    EXPECT_EQ(soc_rw_page(s, kTtb), nullptr);
}

TEST_F(MmuFixture, NewTtbClearsMarks) {
    soc_read32(s, 0x20002344);
    soc_read32(s, 0x30000344);
    EXPECT_NE(s->pt_marks[(kTtb - SOC_RAM_BASE) >> 12], 0);
    EXPECT_NE(s->pt_marks[(kCoarse - SOC_RAM_BASE) >> 12], 0);
    // A second first-level table mapping 0x20000000 elsewhere.
    const u32 ttb2 = 0x1000C000;
    poke(ttb2 + (0x10000000 >> 20) * 4, 0x10000000 | 2);
    poke(ttb2 + (0x20000000 >> 20) * 4, 0x10300000 | 2);
    enable_mmu(ttb2);
    EXPECT_EQ(soc_read32(s, 0x20002344), 0xD0000030u);
    EXPECT_EQ(s->mark_ttb, ttb2);
    EXPECT_EQ(s->pt_marks[(kTtb - SOC_RAM_BASE) >> 12], 0);
    EXPECT_EQ(s->pt_marks[(kCoarse - SOC_RAM_BASE) >> 12], 0);
    EXPECT_NE(s->pt_marks[(ttb2 - SOC_RAM_BASE) >> 12], 0);
    // The old table's page is writable directly again.
    EXPECT_EQ(soc_rw_page(s, kTtb), s->ram + (kTtb - SOC_RAM_BASE));
}

TEST_F(MmuFixture, MmuOffIsIdentity) {
    cp.mmu_enabled = 0;
    cp.generation++;
    u32 pa = 0;
    EXPECT_EQ(soc_mmu_translate(s, 0x20002344, &pa), 1);
    EXPECT_EQ(pa, 0x20002344u);
    EXPECT_EQ(soc_read32(s, 0x10102344), 0xD0000010u);
    EXPECT_EQ(s->tlb[0x102].rd, s->ram + 0x102000);
}
