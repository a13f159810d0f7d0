// DSP block: the DMA/status registers and descriptor chains, checked against
// a plain unit-by-unit copy written here.
#include <random>

#include "tests/zdsp/zdsp_fixture.h"

namespace {

constexpr u32 TAG0 = 0x00400000, TAG1 = 0x1F004800;

struct Desc {
    u32 src, dst, next, count, ss, ds;
    u32 tag0 = TAG0, tag1 = TAG1;
};

void put_desc(ZdspFixture &f, u32 at, const Desc &x) {
    const u32 w[8] = {x.tag0, x.tag1, x.src, x.dst, x.next, x.count, x.ss, x.ds};
    for (u32 i = 0; i < 8; i++)
        f.put32(at + 4 * i, w[i]);
}

// Starts channel c with the chain at `first`.
void start(ZdspFixture &f, u32 c, u32 first) {
    zdsp_dma_write(f.d.get(), c ? 0xC8 : 0x88, first);
    zdsp_dma_write(f.d.get(), c ? 0xC0 : 0x80, 2);
}

u32 done_bits(ZdspFixture &f) { return zdsp_dma_read(f.d.get(), 0x00); }
u32 error_bits(ZdspFixture &f) { return zdsp_dma_read(f.d.get(), 0x40); }

TEST(ZdspDma, Registers) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    EXPECT_EQ(zdsp_dma_read(d, 0x84), 0x10u);
    EXPECT_EQ(zdsp_dma_read(d, 0xC4), 0x10u);
    zdsp_dma_write(d, 0x00, 3);
    zdsp_dma_write(d, 0x40, 3);
    zdsp_dma_write(d, 0x10, 0xFFFFFFFF);
    zdsp_dma_write(d, 0x50, 1);
    EXPECT_EQ(zdsp_dma_read(d, 0x00), 0u);
    EXPECT_EQ(zdsp_dma_read(d, 0x40), 2u);
    EXPECT_EQ(zdsp_dma_read(d, 0x10), 0u); // acknowledges are not stored
    zdsp_dma_write(d, 0x100, 7);
    EXPECT_EQ(zdsp_dma_read(d, 0x100), 0u);
    zdsp_dma_write(d, 0xFC, 0x1234);
    EXPECT_EQ(zdsp_dma_read(d, 0xFC), 0x1234u);
    // Address 0: done at once without error; the start bit stays written.
    start(f, 1, 0);
    EXPECT_EQ(done_bits(f), 2u);
    EXPECT_EQ(error_bits(f), 0u);
    EXPECT_EQ(zdsp_dma_read(d, 0xC0), 2u);
    EXPECT_EQ(zdsp_dma_read(d, 0xC4), 0x10u);
    // Without bit 1 nothing runs.
    zdsp_dma_write(d, 0x10, 3);
    zdsp_dma_write(d, 0x80, 1);
    EXPECT_EQ(done_bits(f), 0u);
}

struct ChainCase {
    const char *name;
    std::vector<std::pair<u32, Desc>> descs; // (address, descriptor)
    u32 first;
    bool ok;
    u32 failing; // descriptor address named by the error line
    u64 units;
    int traced; // descriptors read (one trace line each)
};

TEST(ZdspDma, DescriptorTable) {
    const u32 A = 0x10001000, B = 0x10002000, S = 0x10100000, T = 0x10200000;
    const ChainCase cases[] = {
        {"one", {{A, {S, T, 0, 16, 2, 2}}}, A, true, 0, 16, 1},
        {"two linked", {{A, {S, T, B, 4, 2, 2}}, {B, {S, T + 8, 0, 4, 2, 2}}}, A, true, 0, 8, 2},
        {"count 0 continues", {{A, {S, T, B, 0, 2, 2}}, {B, {S, T, 0, 1, 2, 2}}}, A, true, 0, 1, 2},
        {"largest count", {{A, {S, T, 0, 0x10000, 2, 2}}}, A, true, 0, 0x10000, 1},
        {"count too large", {{A, {S, T, 0, 0x10001, 2, 2}}}, A, false, A, 0, 1},
        {"bad tag 0", {{A, {S, T, 0, 4, 2, 2, 0x00400001}}}, A, false, A, 0, 1},
        {"bad tag 1", {{A, {S, T, 0, 4, 2, 2, TAG0, 0}}}, A, false, A, 0, 1},
        {"source step 3", {{A, {S, T, 0, 4, 3, 2}}}, A, false, A, 0, 1},
        {"destination step 3", {{A, {S, T, 0, 4, 2, 3}}}, A, false, A, 0, 1},
        {"unaligned descriptor", {{A + 2, {S, T, 0, 4, 2, 2}}}, A + 2, false, A + 2, 0, 0},
        {"unmapped descriptor", {}, 0x20000000, false, 0x20000000, 0, 0},
        {"descriptor over the RAM's end", {}, 0x10FFFFF0, false, 0x10FFFFF0, 0, 0},
        {"bad second descriptor", {{A, {S, T, B, 4, 2, 2}}, {B, {S, T, 0, 4, 2, 2, 0}}}, A, false, B, 4, 2},
        {"unmapped unit mid-chain", {{A, {S, T, B, 4, 2, 2}}, {B, {S, 0x10FFFFF8, 0, 8, 2, 2}}}, A, false, B, 8, 2},
        {"unmapped source", {{A, {0x30000000, T, 0, 4, 2, 2}}}, A, false, A, 0, 1},
        {"into data memory", {{A, {S, 0xDC000000, 0, 8, 2, 2}}}, A, true, 0, 8, 1},
        {"from program memory", {{A, {0xDC03FFF0, T, 0, 8, 2, 2}}}, A, true, 0, 8, 1},
        {"straddles data and program memory", {{A, {S, 0xDC01FFFC, 0, 4, 2, 2}}}, A, true, 0, 4, 1},
        {"unit straddling memories", {{A, {S, 0xDC01FFFD, 0, 4, 2, 2}}}, A, false, A, 1, 1},
        {"descriptor in data memory", {{0xDC000100, {S, T, 0, 2, 2, 2}}}, 0xDC000100, true, 0, 2, 1},
    };
    for (const ChainCase &c : cases) {
        ZdspFixture f;
        for (u32 i = 0; i < 64; i++)
            f.ram[S - ZdspFixture::RAM_BASE + i] = (u8)(i * 7 + 1);
        for (auto &[at, x] : c.descs)
            put_desc(f, at, x);
        f.d->trace_level = 1;
        start(f, 0, c.first);
        EXPECT_EQ(done_bits(f), c.ok ? 1u : 0u) << c.name;
        EXPECT_EQ(error_bits(f), c.ok ? 0u : 1u) << c.name;
        EXPECT_EQ(zdsp_dma_read(f.d.get(), 0x84), 0x10u) << c.name;
        EXPECT_EQ(f.d->units_moved, c.units) << c.name;
        char line[64];
        std::snprintf(line, sizeof line, "[ZDSP] unsupported/invalid DMA descriptor %08x\n", c.failing);
        EXPECT_EQ(f.log_count(line), c.ok ? 0 : 1) << c.name << "\n" << f.log;
        EXPECT_EQ(f.log_count("[ZDSP] DMA "), c.traced) << c.name;
    }
}

TEST(ZdspDma, TraceLineAndUnitsCopied) {
    ZdspFixture f;
    const u32 A = 0x10001000, S = 0x10100000, T = 0x10200000;
    f.put_bytes(S, {1, 2, 3, 4, 5, 6});
    put_desc(f, A, {S, T, 0, 3, 2, 2});
    f.d->trace_level = 1;
    start(f, 0, A);
    EXPECT_EQ(f.log, "[ZDSP] DMA 10001000: 10100000 -> 10200000 words=3 step=2/2 next=00000000\n");
    EXPECT_EQ(f.bytes(T, 8), (std::vector<u8>{1, 2, 3, 4, 5, 6, 0, 0}));
    EXPECT_EQ(f.d->descriptors_done, 1u);
    // The RAM written is reported for the JIT (the descriptor was put there
    // by the test directly, so only the copy shows).
    ASSERT_EQ(f.written.size(), 1u);
    EXPECT_EQ(f.written[0], (std::pair<u32, u32>{T, 6}));
}

// The reference: one unit at a time, each read before it is written.
void reference_copy(std::vector<u8> &mem, u32 src, u32 dst, u32 n, u32 ss, u32 ds) {
    for (u32 i = 0; i < n; i++) {
        u8 lo = mem[src + i * ss], hi = mem[src + i * ss + 1];
        mem[dst + i * ds] = lo;
        mem[dst + i * ds + 1] = hi;
    }
}

// Overlapping and strided copies of every kind give the unit-by-unit bytes.
TEST(ZdspDma, CopiesMatchUnitByUnit) {
    ZdspFixture f;
    std::mt19937 rng(12345);
    const u32 area = 0x10400000, len = 4096, desc = 0x10001000;
    for (int round = 0; round < 600; round++) {
        std::vector<u8> ref(len);
        for (u8 &b : ref)
            b = (u8)rng();
        f.put_bytes(area, ref);
        u32 ss = rng() % 3, ds = rng() % 3, n = 1 + rng() % 700;
        u32 src = rng() % (len - 2 * n - 2), dst;
        switch (round % 4) {
        case 0: dst = src + 1 + rng() % 4; break; // just above the source
        case 1: dst = src > 4 ? src - 1 - rng() % 4 : src + 3; break;
        default: dst = rng() % (len - 2 * n - 2); break;
        }
        if (dst > len - 2 * n - 2)
            dst = len - 2 * n - 2;
        reference_copy(ref, src, dst, n, ss, ds);
        put_desc(f, desc, {area + src, area + dst, 0, n, ss, ds});
        start(f, 1, desc);
        ASSERT_EQ(done_bits(f) & 2, 2u);
        ASSERT_EQ(f.bytes(area, len), ref)
            << "src " << src << " dst " << dst << " n " << n << " steps " << ss << "/" << ds;
    }
}

// 4,096 descriptors complete; a 4,097th fails naming its address.
TEST(ZdspDma, ChainLengthLimit) {
    for (u32 total : {4096u, 4097u}) {
        ZdspFixture f;
        const u32 base = 0x10010000, S = 0x10100000, T = 0x10200000;
        for (u32 i = 0; i < total; i++)
            put_desc(f, base + 32 * i, {S, T + 2 * i, i + 1 < total ? base + 32 * (i + 1) : 0, 1, 2, 2});
        start(f, 0, base);
        bool ok = total == 4096;
        EXPECT_EQ(done_bits(f), ok ? 1u : 0u);
        EXPECT_EQ(error_bits(f), ok ? 0u : 1u);
        EXPECT_EQ(f.d->descriptors_done, 4096u);
        char line[64];
        std::snprintf(line, sizeof line, "descriptor %08x\n", base + 32 * 4096);
        EXPECT_EQ(f.log_count(line), ok ? 0 : 1);
    }
}

// A descriptor linked to itself runs 4,096 times and then fails; with the
// largest count that is 268 million units, which must not hold the host up
// (the repeats of an unchanged descriptor give the same bytes).
TEST(ZdspDma, SelfLinkedChainStaysBounded) {
    ZdspFixture f;
    const u32 A = 0x10001000, S = 0x10100000, T = 0x10300000;
    for (u32 i = 0; i < 0x20000; i++)
        f.ram[S - ZdspFixture::RAM_BASE + i] = (u8)(i * 13);
    put_desc(f, A, {S, T, A, 0x10000, 2, 2});
    start(f, 0, A);
    EXPECT_EQ(error_bits(f), 1u);
    EXPECT_EQ(f.d->descriptors_done, 4096u);
    EXPECT_EQ(f.d->units_moved, 4096ull * 0x10000);
    EXPECT_EQ(f.log_count("[ZDSP] unsupported/invalid DMA descriptor 10001000\n"), 1);
    EXPECT_EQ(f.bytes(T, 0x20000), f.bytes(S, 0x20000));

    // One that rewrites its own source each time still copies each time:
    // destination just above the source doubles the pattern's reach.
    ZdspFixture g;
    g.put_bytes(S, {1, 2, 3, 4});
    put_desc(g, A, {S, S + 2, A, 0x100, 2, 2});
    start(g, 0, A);
    std::vector<u8> expect(0x202);
    for (u32 i = 0; i < expect.size(); i++)
        expect[i] = (u8)(1 + i % 2);
    EXPECT_EQ(g.bytes(S, 0x202), expect);

    // A descriptor that the copy itself rewrites is read again: here its
    // count becomes 0 after the first pass, and the chain goes on to the end.
    ZdspFixture h;
    put_desc(h, A, {S, A + 20, A, 2, 2, 2}); // copies 4 bytes over word 5 (count)
    start(h, 0, A);
    EXPECT_EQ(h.d->descriptors_done, 4096u);
    EXPECT_EQ(h.d->units_moved, 2u);
}

TEST(ZdspDma, DspStartsAChannelThroughItsLowHalf) {
    ZdspFixture f;
    const u32 A = 0x10001000, S = 0x10100000, T = 0x10200000;
    f.put_bytes(S, {9, 8});
    put_desc(f, A, {S, T, 0, 1, 2, 2});
    zdsp_bus_write(f.d.get(), 0xFD44, (u16)A, ZDSP_SPACE_DATA);         // +0x88 low
    zdsp_bus_write(f.d.get(), 0xFD45, (u16)(A >> 16), ZDSP_SPACE_DATA); // +0x88 high
    zdsp_bus_write(f.d.get(), 0xFD41, 0, ZDSP_SPACE_DATA);              // +0x80 high: stored only
    EXPECT_EQ(done_bits(f), 0u);
    zdsp_bus_write(f.d.get(), 0xFD40, 2, ZDSP_SPACE_DATA);
    EXPECT_EQ(done_bits(f), 1u);
    EXPECT_EQ(f.bytes(T, 2), (std::vector<u8>{9, 8}));
}

// --- Work beyond a frame's free share -----------------------------------------

// A descriptor of `count` units from S to T at `at`, linked to `next`.
void put_copy(ZdspFixture &f, u32 at, u32 count, u32 next, u32 src = 0x10100000, u32 dst = 0x10400000) {
    put_desc(f, at, {src, dst, next, count, 2, 2});
}

// Starts channel 0 from the ARM and returns the CPU cycles it stalls for.
u64 arm_start(ZdspFixture &f, u32 first) {
    zdsp_dma_write(f.d.get(), 0x88, first);
    return zdsp_dma_write(f.d.get(), 0x80, 2);
}

// Chains within the frame's free share cost nothing; the work past it costs a
// cycle a unit (descriptor reads included), and a new frame is free again.
TEST(ZdspDmaBound, FreeShareThenACycleAUnit) {
    const u64 FREE = ZDSP_DMA_FREE_UNITS, DESC = ZDSP_DMA_DESCRIPTOR_UNITS;
    static_assert(ZDSP_DMA_FREE_UNITS == 8 * 0x10000, "the table counts eight descriptors of 0x10000 units");
    using Chain = std::vector<u32>; // descriptor counts
    const Chain full = {0xFFF0};    // 0x10000 units with its descriptor
    struct Case {
        const char *name;
        std::vector<Chain> chains; // started one after the other in one frame
        std::vector<u64> stalls;
    };
    const Case cases[] = {
        {"one small chain", {{100}}, {0}},
        {"exactly the free share",
         {full, full, full, full, full, full, full, full, {0}},
         {0, 0, 0, 0, 0, 0, 0, 0, DESC}},
        {"one unit past it", {full, full, full, full, full, full, full, {0xFFF1}}, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"one chain across it",
         {{0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000}},
         {9 * (0x10000 + DESC) - FREE}},
        {"empty descriptors", {{0, 0, 0}}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZdspFixture f;
        const u32 A = 0x10001000;
        for (size_t i = 0; i < c.chains.size(); i++) {
            const Chain &ch = c.chains[i];
            for (u32 k = 0; k < ch.size(); k++)
                put_copy(f, A + 32 * k, ch[k], k + 1 < ch.size() ? A + 32 * (k + 1) : 0);
            EXPECT_EQ(arm_start(f, A), c.stalls[i]) << i;
            EXPECT_EQ(done_bits(f), 1u);
        }
        zdsp_frame_start(f.d.get());
        put_copy(f, A, 100, 0);
        EXPECT_EQ(arm_start(f, A), 0u);
    }
}

// Two large descriptors linked to each other: the chain's copying stops at
// the work bound, with the error bit and the line naming the descriptor it
// stops at; the units done stay done and count for the stall.
TEST(ZdspDmaBound, ChainCopyingIsBounded) {
    ZdspFixture f;
    const u32 A = 0x10001000, B = 0x10002000, S = 0x10100000, T = 0x10200000;
    put_copy(f, A, 0x10000, B, S, T);
    put_copy(f, B, 0x10000, A, T, S);
    for (u32 i = 0; i < 0x20000; i++)
        f.ram[S - ZdspFixture::RAM_BASE + i] = (u8)(i * 7);
    const u64 per = 0x10000 + ZDSP_DMA_DESCRIPTOR_UNITS;
    const u64 full = ZDSP_DMA_CHAIN_WORK / per; // descriptors that fit
    const u64 stall = arm_start(f, A);
    EXPECT_EQ(f.d->descriptors_done, full);
    EXPECT_EQ(f.d->units_moved, full * 0x10000);
    EXPECT_EQ(error_bits(f), 1u);
    EXPECT_EQ(done_bits(f), 0u);
    EXPECT_EQ(zdsp_dma_read(f.d.get(), 0x84), 0x10u);
    char line[64];
    std::snprintf(line, sizeof line, "descriptor %08x\n", full % 2 ? B : A);
    EXPECT_EQ(f.log_count(line), 1) << f.log;
    EXPECT_EQ(stall, full * per + ZDSP_DMA_DESCRIPTOR_UNITS - ZDSP_DMA_FREE_UNITS);
    EXPECT_EQ(f.bytes(T, 0x20000), f.bytes(S, 0x20000));
}

// A chain the DSP starts past the free share stalls the DSP: its core does
// not run until the wait is paid, and a start while it waits runs when the
// wait is over.
TEST(ZdspDmaBound, DspStartedChainsStallTheDsp) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    const u32 A = 0x10001000, B = 0x10002000;
    f.d->dma_frame_units = ZDSP_DMA_FREE_UNITS; // the free share is spent
    put_copy(f, A, 1000, 0);
    put_copy(f, B, 10, 0, 0x10100000, 0x10500000);
    zdsp_dma_write(d, 0x88, A);
    zdsp_dma_write(d, 0xC8, B);
    zdsp_bus_write(d, 0xFD40, 2, ZDSP_SPACE_DATA); // channel 0 from the DSP
    EXPECT_EQ(done_bits(f), 1u);
    EXPECT_EQ(d->dma_dsp_stall, 1000 + ZDSP_DMA_DESCRIPTOR_UNITS);
    zdsp_bus_write(d, 0xFD60, 2, ZDSP_SPACE_DATA); // channel 1 while waiting: latched
    EXPECT_EQ(done_bits(f), 1u);
    EXPECT_EQ(zdsp_dma_read(d, 0xC4) & 0x10, 0u); // busy
    EXPECT_EQ(d->units_moved, 1000u);
    EXPECT_EQ(d->dma_latched, 2u);

    // The DSP runs a program that counts r0 up: it runs only once paid.
    zdsp_ctrl_write(d, 0x20, 1);
    d->core.pc = 0x0010;
    d->prog[0x10] = 0x0000; // branch to itself
    const u64 before = d->core.insn_count;
    zdsp_run(d, 1000);
    EXPECT_EQ(d->core.insn_count, before);
    EXPECT_EQ(d->units_moved, 1000u);
    zdsp_run(d, 100); // 16 paid, then channel 1 runs and owes 26
    EXPECT_EQ(done_bits(f), 3u);
    EXPECT_EQ(d->units_moved, 1010u);
    EXPECT_EQ(d->dma_latched, 0u);
    EXPECT_EQ(d->core.insn_count, before + 100 - 16 - 26);
    EXPECT_EQ(d->dma_dsp_stall, 0u);
    // The machine's reset drops a wait.
    d->dma_dsp_stall = 5;
    d->dma_latched = 1;
    zdsp_reset(d);
    EXPECT_EQ(d->dma_dsp_stall, 0u);
    EXPECT_EQ(d->dma_latched, 0u);
}

// After a start stalled the CPU in this slice, a start made while the CPU's
// count is already past the slice end (translated code finishing its block)
// waits for the slice's end, where it runs and stalls the CPU in turn. Without
// a stall in the slice, or before the slice end, starts run at once.
TEST(ZdspDmaBound, CpuStartsPastAStallWaitForTheSliceEnd) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    const u32 A = 0x10001000;
    put_copy(f, A, 1000, 0);
    zdsp_dma_write(d, 0x88, A);
    EXPECT_EQ(zdsp_dma_write(d, 0x80, 2, true), 0u); // free: runs, though past the slice
    EXPECT_EQ(d->units_moved, 1000u);
    d->dma_frame_units = ZDSP_DMA_FREE_UNITS;
    EXPECT_EQ(zdsp_dma_write(d, 0x80, 2, false), 1016u);
    EXPECT_EQ(zdsp_dma_write(d, 0x80, 2, false), 1016u); // not past the slice: at once
    EXPECT_EQ(d->units_moved, 3000u);
    EXPECT_EQ(zdsp_dma_write(d, 0x80, 2, true), 0u);
    EXPECT_EQ(zdsp_dma_write(d, 0x80, 2, true), 0u); // the same channel: one run
    EXPECT_EQ(d->units_moved, 3000u);
    EXPECT_EQ(done_bits(f), 0u);
    EXPECT_EQ(zdsp_dma_read(d, 0x84) & 0x10, 0u);
    EXPECT_EQ(zdsp_dma_slice_end(d), 1016u);
    EXPECT_EQ(d->units_moved, 4000u);
    EXPECT_EQ(done_bits(f), 1u);
    EXPECT_EQ(zdsp_dma_slice_end(d), 0u);
    // A new slice without a stall runs starts at once again.
    EXPECT_EQ(zdsp_dma_write(d, 0x80, 2, true), 1016u);
    EXPECT_EQ(d->units_moved, 5000u);
}

// The DSP's own program restarting a chain in a loop (two stores a start)
// gets a frame's worth of work per frame, not a start per loop.
TEST(ZdspDmaBound, DspProgramRestartingAChainIsBounded) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    const u32 A = 0x10001000, B = 0x10002000, S = 0x10100000, T = 0x10200000;
    put_copy(f, A, 0x10000, B, S, T);
    put_copy(f, B, 0x10000, A, T, S);
    zdsp_dma_write(d, 0x88, A);
    zdsp_ctrl_write(d, 0x20, 1);
    d->core.pc = 0x0010;
    d->core.r[2] = 2;       // the start bit
    d->core.r[6] = 0xFD3D;  // +3 reaches 0xFD40, the low half of +0x80
    d->prog[0x10] = 0x6326; // store r2 at r6 + 3
    d->prog[0x11] = 0x0FFF; // branch back
    const u64 frame = 36750000 / 60;
    for (int fr = 0; fr < 3; fr++) {
        zdsp_frame_start(d);
        for (u64 c = 0; c < frame; c += 256)
            zdsp_run(d, 256);
    }
    EXPECT_EQ(d->core.fault_code, 0u);
    EXPECT_GE(d->descriptors_done, 2u);
    // A chain copies at most the work bound, and past the free share each
    // unit waits a cycle: three frames hold little more than three bounds.
    EXPECT_LE(d->units_moved, 3 * (ZDSP_DMA_FREE_UNITS + frame) + 2 * ZDSP_DMA_CHAIN_WORK);
}

} // namespace
