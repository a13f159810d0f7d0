// The bridge's memory side: reads served without the bus from pages that
// hold code and from the boot ROM, loads the library may fold, pages that
// cannot be mapped, the registers carried between runs only when they
// changed, and the clearing of the code tracking.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>

#include "tests/jit/jit_support.h"

namespace {

// The test bus with every read and page lookup counted. Pages listed as
// registers have no host page for either lookup; with rw_pages off no page
// is served for reads and writes alike (as for the boot ROM).
struct CountedBus : JitTestBus {
    u32 reads = 0;
    u32 rw_lookups[16] = {};   // by page number (the low 64 KB)
    u32 read_lookups[16] = {}; // by page number
    u32 register_page = ~0u;
    bool rw_pages = true;

    static CountedBus &me(void *u) { return *static_cast<CountedBus *>(static_cast<JitTestBus *>(u)); }
    static u32 cr32(void *u, u32 a) {
        me(u).reads++;
        return r32(u, a);
    }
    static u32 cr16(void *u, u32 a) {
        me(u).reads++;
        return r16(u, a);
    }
    static u32 cr8(void *u, u32 a) {
        me(u).reads++;
        return r8(u, a);
    }
    static u8 *c_rw(void *u, u32 a) {
        CountedBus &b = me(u);
        if ((a >> 12) < 16)
            b.rw_lookups[a >> 12]++;
        return (a >> 12) == b.register_page || !b.rw_pages ? nullptr : page(u, a);
    }
    static u8 *c_read(void *u, u32 a) {
        CountedBus &b = me(u);
        if ((a >> 12) < 16)
            b.read_lookups[a >> 12]++;
        return (a >> 12) == b.register_page ? nullptr : page(u, a);
    }
    void install_counted(Arm9Cpu *cpu) {
        cpu->bus = Arm9Bus{static_cast<JitTestBus *>(this), cr32, cr16, cr8, w32, w16, w8, c_read, c_rw};
        cpu->fetch_page = nullptr;
    }
    void put_code(u32 at, std::initializer_list<u32> words) {
        for (u32 w : words) {
            put32(at, w);
            at += 4;
        }
    }
};

struct Rig {
    std::unique_ptr<CountedBus> bus = std::make_unique<CountedBus>();
    Arm9Cpu cpu;
    Rig() {
        jit_test_cpu(&cpu, bus.get());
        bus->install_counted(&cpu);
    }
    // Runs from `start` until r15 reaches `end`.
    void run(u32 start, u32 end) {
        cpu.r[15] = start;
        const u64 limit = cpu.cycles + 1000000;
        while (cpu.r[15] != end && cpu.cycles < limit)
            jit_run_until(&cpu, cpu.cycles + 5000);
        ASSERT_EQ(cpu.r[15], end);
    }
};

constexpr u32 kLdrR1R2 = 0xE5921000;  // ldr r1, [r2]
constexpr u32 kStrR0R4 = 0xE5840000;  // str r0, [r4]
constexpr u32 kAddR3 = 0xE2833001;    // add r3, r3, #1
constexpr u32 kBneBack4 = 0x1AFFFFFB; // bne to four instructions back
constexpr u32 kSelf = 0xEAFFFFFE;     // b .
inline u32 cmp_r3(u32 n) { return 0xE3530000 | n; }

// A loop of `n` rounds at `at` around one access; ends at at + 0x10.
void put_loop(CountedBus &bus, u32 at, u32 access, u32 n) {
    bus.put_code(at, {access, kAddR3, cmp_r3(n), kBneBack4, kSelf});
}

} // namespace

// Data beside code in one page (a literal pool, a constant table) is read
// through the callbacks, since the page stays out of the library's table;
// the callbacks serve it from the host page after the first read.
TEST(JitBridge, ReadsFromACodePageSkipTheBus) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    put_loop(*r.bus, 0x100, kLdrR1R2, 200);
    r.bus->put32(0x204, 0x55667788);
    r.cpu.r[2] = 0x204;
    r.run(0x100, 0x110);
    EXPECT_EQ(r.cpu.r[1], 0x55667788u);
    EXPECT_EQ(r.cpu.r[3], 200u);
    EXPECT_EQ(g_bridge->memory_accesses, 200u);
    // The instruction fetches and the first data read; not one per round.
    EXPECT_LT(r.bus->reads, 30u);
    EXPECT_EQ(r.bus->rw_lookups[0], 0u); // a code page is never mapped for writes
    // One lookup maps the page for reads, one keeps the bytes of the code
    // line (for I-cache maintenance); none per round.
    EXPECT_EQ(r.bus->read_lookups[0], 2u);

    // Stores to a code page keep reaching the write callbacks.
    const u32 writes = r.bus->writes;
    put_loop(*r.bus, 0x180, kStrR0R4, 50);
    r.cpu.r[3] = 0;
    r.cpu.r[4] = 0x208;
    r.cpu.r[0] = 0xABCD;
    r.run(0x180, 0x190);
    EXPECT_EQ(r.bus->writes - writes, 50u);
    EXPECT_EQ(r.bus->get32(0x208), 0xABCDu);
}

// With the MMU off the boot ROM is read where the host keeps it, pages the
// image fills only in part included; bytes past its end go to the bus.
TEST(JitBridge, BootRomReadsSkipTheBus) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    r.bus->rw_pages = false; // as the machine's ROM pages
    jit_set_read_only_memory(0, r.bus->mem, 0x800);
    put_loop(*r.bus, 0x1000, kLdrR1R2, 100);
    r.bus->put32(0x7FC, 0x01020304);
    r.cpu.r[2] = 0x7FC;
    r.run(0x1000, 0x1010);
    EXPECT_EQ(r.cpu.r[1], 0x01020304u);
    EXPECT_EQ(r.bus->read_lookups[0], 0u);
    EXPECT_LT(r.bus->reads, 30u);

    // Past the image's end: through the bus every time (with no host page
    // for it here, as for a register page).
    r.bus->register_page = 0;
    r.bus->put32(0x800, 0x0A0B0C0D);
    r.cpu.r[2] = 0x800;
    r.cpu.r[3] = 0;
    const u32 before = r.bus->reads;
    r.run(0x1000, 0x1010);
    EXPECT_EQ(r.cpu.r[1], 0x0A0B0C0Du);
    EXPECT_GE(r.bus->reads - before, 100u);
}

TEST(JitBridge, ReadOnlyMemoryForTheLibrary) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    struct Row {
        u32 addr;
        bool mmu;
        bool expected;
    };
    const Row rows[] = {
        {0x10, false, true},   {0x11, false, false}, {0x7F8, false, true}, {0x7FC, false, false},
        {0x800, false, false}, {0x10, true, false},  {0x0, false, true},
    };
    EXPECT_FALSE(g_bridge->IsReadOnlyMemory(0x10)); // nothing given yet
    jit_set_read_only_memory(0, r.bus->mem, 0x800);
    for (const Row &row : rows) {
        r.cpu.cp15.mmu_enabled = row.mmu;
        EXPECT_EQ(g_bridge->IsReadOnlyMemory(row.addr), row.expected) << std::hex << row.addr << " mmu " << row.mmu;
    }
    r.cpu.cp15.mmu_enabled = 0;
    jit_set_read_only_memory(0, nullptr, 0x800); // no host bytes: nothing
    EXPECT_FALSE(g_bridge->IsReadOnlyMemory(0x10));
}

// A literal load from the ROM is folded into the translation: running it
// reads nothing.
TEST(JitBridge, RomLiteralsFoldedIntoTheCode) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    r.bus->rw_pages = false;
    jit_set_read_only_memory(0, r.bus->mem, 0x1000);
    put_loop(*r.bus, 0x100, 0xE59F10F8, 100); // ldr r1, [pc, #0xF8]: the word at 0x200
    r.bus->put32(0x200, 0xCAFEF00D);
    r.run(0x100, 0x110);
    EXPECT_EQ(r.cpu.r[1], 0xCAFEF00Du);
    EXPECT_LE(g_bridge->memory_accesses, 1u); // at most the read made while translating
}

// A loop reading a word of page 9, a page without a host page (registers):
// its first run looks the page up once.
static void run_register_loop(Rig &r) {
    r.bus->register_page = 9;
    r.bus->put32(0x9000, 0x77);
    put_loop(*r.bus, 0x100, kLdrR1R2, 50);
    r.cpu.r[2] = 0x9000;
    r.run(0x100, 0x110);
    EXPECT_EQ(r.cpu.r[1], 0x77u);
    EXPECT_EQ(r.bus->rw_lookups[9], 1u);
    EXPECT_EQ(r.bus->read_lookups[9], 1u);
}

// A page whose lookup failed is not looked up again while the TLB stays as
// it was; once the TLB changes (a descriptor store and a TLB invalidation may
// have mapped it) it is tried again, and when it is RAM now, translated code
// reaches it without the callbacks.
TEST(JitBridge, UnmappablePageLookedUpOncePerTlbGeneration) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    run_register_loop(r);
    EXPECT_EQ(g_bridge->memory_accesses, 50u);

    r.cpu.cp15.generation++; // the TLB changed, the page is still registers
    r.cpu.r[3] = 0;
    r.run(0x100, 0x110);
    EXPECT_EQ(r.bus->rw_lookups[9], 2u);
    EXPECT_EQ(r.bus->read_lookups[9], 2u);

    r.bus->register_page = ~0u; // mapped to memory, then the TLB invalidated
    r.cpu.cp15.generation++;
    r.cpu.r[3] = 0;
    const u64 accesses = g_bridge->memory_accesses;
    r.run(0x100, 0x110);
    EXPECT_EQ(r.bus->rw_lookups[9], 3u);
    EXPECT_EQ(r.cpu.r[1], 0x77u);
    EXPECT_EQ(g_bridge->memory_accesses - accesses, 1u); // the read that mapped it
}

// A page without a host page (registers) is looked up once, and again under
// a new translation regime or after a flush.
TEST(JitBridge, UnmappablePageLookedUpOncePerRegime) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    run_register_loop(r);

    r.cpu.r[3] = 0; // nothing changed: not looked up again
    r.run(0x100, 0x110);
    EXPECT_EQ(r.bus->rw_lookups[9], 1u);
    EXPECT_EQ(r.bus->read_lookups[9], 1u);

    r.cpu.cp15.ttb = 0x4000; // a new regime
    r.cpu.r[3] = 0;
    r.run(0x100, 0x110);
    EXPECT_EQ(r.bus->rw_lookups[9], 2u);
    EXPECT_EQ(r.bus->read_lookups[9], 2u);

    jit_flush(); // a loaded state: tried again too
    r.cpu.r[3] = 0;
    r.run(0x100, 0x110);
    EXPECT_EQ(r.bus->rw_lookups[9], 3u);
}

// The CPSR, FPSCR and VFP registers stay in the library between runs; what
// changed in the record in between reaches the next run.
TEST(JitBridge, RecordChangesBetweenRunsReachTheLibrary) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    r.bus->put_code(0x100, {
                               0x03A00001, // moveq r0, #1
                               0x13A00002, // movne r0, #2
                               0xEEF11A10, // vmrs r1, fpscr
                               0xEE112A90, // vmov r2, s3
                               kSelf,
                           });
    struct Row {
        u32 cpsr_flags;
        u32 fpscr;
        u32 s3;
        u32 r0;
    };
    const Row rows[] = {
        {0, 0, 0, 2},
        {0x40000000, 0x20000000, 0x3F800000, 1},
        {0x40000000, 0x20000000, 0x3F800000, 1}, // nothing changed
        {0, 0x80000000, 0x40000000, 2},
        {0, 0x80000000, 0x40000000, 2},
    };
    for (const Row &row : rows) {
        r.cpu.cpsr = (r.cpu.cpsr & 0x0FFFFFFF) | row.cpsr_flags;
        r.cpu.fpscr = row.fpscr;
        r.cpu.vfp_s[3] = row.s3;
        r.cpu.r[0] = r.cpu.r[1] = r.cpu.r[2] = 0xFFFFFFFF;
        r.run(0x100, 0x110);
        EXPECT_EQ(r.cpu.r[0], row.r0);
        EXPECT_EQ(r.cpu.r[1] & 0xF0000000, row.fpscr);
        EXPECT_EQ(r.cpu.r[2], row.s3);
        EXPECT_EQ(r.cpu.cpsr & 0xF0000000, row.cpsr_flags);
    }
}

// A flush clears the code lines and pages of every page that held code, and
// the bridge starts with all its tables clear.
TEST(JitBridge, FlushClearsTheCodeTracking) {
    Rig r;
    JitGuard g(&r.cpu);
    ASSERT_TRUE(g.ok);
    for (u32 p = 0; p < (1u << 20); p++)
        ASSERT_EQ(g_bridge->host_pages[p], nullptr);
    put_loop(*r.bus, 0x100, kLdrR1R2, 3);
    put_loop(*r.bus, 0x5FC0, kLdrR1R2, 3);
    r.cpu.r[2] = 0x8000;
    r.run(0x100, 0x110);
    r.cpu.r[3] = 0;
    r.run(0x5FC0, 0x5FD0);
    const u64 *lines = jit_code_line_bits;
    ASSERT_NE(lines, nullptr);
    EXPECT_NE(lines[0] & (1ull << 4), 0u);            // 0x100
    EXPECT_NE(lines[5] & (1ull << 63), 0u);           // 0x5FC0
    EXPECT_EQ(g_bridge->code.pages[0] & 0x21, 0x21u); // pages 0 and 5
    EXPECT_NE(g_bridge->host_pages[8], nullptr);      // the data page
    jit_flush();
    EXPECT_EQ(lines[0], 0u);
    EXPECT_EQ(lines[5], 0u);
    EXPECT_EQ(g_bridge->code.pages[0], 0u);
    EXPECT_EQ(g_bridge->host_pages[8], nullptr);
    // A store where code was leaves the library's translations alone now:
    // nothing is marked.
    const u64 invalidated = g_bridge->code.lines_invalidated;
    jit_invalidate_range(0x100, 0x10);
    EXPECT_EQ(g_bridge->code.lines_invalidated, invalidated);
}
