// The DSP block inside the machine: the doorbell lines at the interrupt
// controller, DMA through the register dispatch, the dump at the start of a
// frame, and save states taken in the middle of a movie.
#include <filesystem>

#include "../hw/hw_support.h"
#include "hw/savestate.h"
#include "tests/zdsp/movie_fixture.h"

namespace {

constexpr u32 CTRL = 0x900A0000, DMA = 0xC0000000;

struct DspMachine {
    TestMachine m{rom_words({0xEAFFFFFE})}; // b .
    Soc *s = m.soc();
    ZdspBlock *d = &s->dsp;

    void wr(u32 addr, u32 v) { soc_io_write(s, addr, v, 32); }
    u32 rd(u32 addr) { return soc_io_read(s, addr, 32); }
    bool line(u32 n) const { return (s->ic.raw >> n) & 1; }
    void slice() { soc_clock_peripherals(s, SOC_SLICE_CYCLES); }
    u32 ram32(u32 addr) const { return m.ram32(addr); }
    void put32(u32 addr, u32 v) { std::memcpy(s->ram + (addr - SOC_RAM_BASE), &v, 4); }
};

TEST(ZdspMachine, DoorbellLines) {
    DspMachine x;
    x.wr(CTRL + 0x118, 3);
    zdsp_bus_write(x.d, 0xFC82, 1, ZDSP_SPACE_DATA); // the DSP rings the ARM
    EXPECT_FALSE(x.line(17));                        // shows at the end of the slice
    x.slice();
    EXPECT_TRUE(x.line(17));
    x.wr(CTRL + 0x104, 0); // the ARM's answer: at once
    EXPECT_FALSE(x.line(17));
    EXPECT_EQ(x.rd(CTRL + 0x10C), 1u);

    x.wr(CTRL + 0x108, 1);
    zdsp_bus_write(x.d, 0xFC84, 0, ZDSP_SPACE_DATA); // the DSP takes the command
    EXPECT_FALSE(x.line(18));
    x.slice();
    EXPECT_TRUE(x.line(18));
    x.wr(CTRL + 0x110, 1);
    EXPECT_FALSE(x.line(18));
    // The enables gate the lines at once.
    zdsp_bus_write(x.d, 0xFC82, 1, ZDSP_SPACE_DATA);
    x.slice();
    EXPECT_TRUE(x.line(17));
    x.wr(CTRL + 0x118, 2);
    EXPECT_FALSE(x.line(17));
}

TEST(ZdspMachine, DmaThroughTheRegisters) {
    DspMachine x;
    const u32 A = 0x10001000, S = 0x10100000;
    const u32 desc[8] = {0x00400000, 0x1F004800, S, 0xDC000000, 0, 2, 2, 2};
    for (u32 i = 0; i < 8; i++)
        x.put32(A + 4 * i, desc[i]);
    x.put32(S, 0xA1B2C3D4);
    x.wr(DMA + 0xC8, A);
    x.wr(DMA + 0xC0, 2);
    EXPECT_EQ(x.rd(DMA + 0x00), 2u);
    EXPECT_EQ(x.d->data[0], 0xC3D4);
    EXPECT_EQ(x.d->data[1], 0xA1B2);
    EXPECT_EQ(x.rd(DMA + 0x100), 0u);
    // The machine connects the block's written-RAM report (to the JIT).
    EXPECT_NE(x.d->ram_written, nullptr);
}

// A chain within the frame's free share leaves the CPU's cycle count as it
// was; work past it stalls the CPU a cycle a unit, and the next frame is
// free again.
TEST(ZdspMachine, DmaPastTheFreeShareStallsTheCpu) {
    DspMachine x;
    const u32 A = 0x10001000, S = 0x10100000, T = 0x10200000;
    const u32 desc[8] = {0x00400000, 0x1F004800, S, T, 0, 0x10000, 2, 2};
    for (u32 i = 0; i < 8; i++)
        x.put32(A + 4 * i, desc[i]);
    x.wr(DMA + 0x88, A);
    const u64 per = 0x10000 + ZDSP_DMA_DESCRIPTOR_UNITS;
    u64 expect = x.m.cpu().cycles;
    for (u64 i = 1; i <= 9; i++) {
        x.wr(DMA + 0x80, 2); // the first stall shows at once
        if (i * per > ZDSP_DMA_FREE_UNITS)
            expect += std::min<u64>(per, i * per - ZDSP_DMA_FREE_UNITS);
        x.slice(); // later ones in the slice at its end
        EXPECT_EQ(x.m.cpu().cycles, expect) << i;
    }
    EXPECT_EQ(x.d->units_moved, 9u * 0x10000);
    x.m.run(1);
    const u64 before = x.m.cpu().cycles;
    zdsp_frame_start(x.d); // as every frame starts
    x.wr(DMA + 0x80, 2);
    EXPECT_EQ(x.m.cpu().cycles, before);
}

TEST(ZdspMachine, DumpAtTheStartOfTheNamedFrame) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("kestrum_dspdump_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string prefix = (dir / "dsp_").string();
    ScopedEnv env("VFLASH_DSPDUMP", ("1," + prefix).c_str());
    DspMachine x;
    x.d->prog[0] = 0x1234;
    LogCapture log;
    soc_run_frame(x.s);
    EXPECT_FALSE(fs::exists(prefix + "p.bin"));
    soc_run_frame(x.s);
    EXPECT_EQ(log.err.find("[ZDSP] dumped at frame 1 to " + prefix + "*\n") != std::string::npos, true) << log.err;
    EXPECT_EQ(fs::file_size(prefix + "p.bin"), 131072u);
    EXPECT_EQ(fs::file_size(prefix + "regs.bin"), 736u);
    fs::remove_all(dir);
}

// A DSP program of its own (no movie firmware) runs beside the CPU, one
// instruction per CPU cycle, from its reset address through the program
// window: it counts in a loop until told to ring, rings the
// ARM on line 17 and sleeps; the ARM's answer (source 0) wakes its handler,
// which records the answer and clears the acknowledge. A save state taken
// while it runs gives the same machine again.
namespace dsp_prog {
constexpr u16 zw(u32 cls, u32 x, u32 a, u32 b) { return (u16)(cls << 12 | x << 8 | a << 4 | b); }
constexpr u16 lo(u32 r, u32 imm) { return (u16)(zw(2, r, 0, 0) | imm); }
constexpr u16 hi(u32 r, u32 imm) { return (u16)(zw(3, r, 0, 0) | imm); }
constexpr u16 ctl_write(u32 k, u32 r) { return zw(11, 10 + (k >> 4), k & 15, r); }
const u16 kMain[] = {
    lo(1, 0x01),
    hi(1, 0x80),
    ctl_write(2, 1), // source 0 enabled
    lo(3, 0x82),
    hi(3, 0xFC), // r3 -> the DSP-to-ARM doorbell
    lo(6, 0x00),
    hi(6, 0x01), // r6 -> data word 0x100
    lo(8, 0x86),
    hi(8, 0xFC),                  // r8 -> the acknowledge
    zw(10, 0, 0, 1),              // 0xF809: r0 += 1
    zw(7, 0, 9, 6),               //   r9 = data[0x100]
    zw(10, 1, 9, 0),              //   until it is not 0
    (u16)(zw(4, 0, 0, 0) | 0xFD), //   (back to 0xF809)
    zw(10, 6, 2, 1),
    zw(6, 0, 2, 3),     // ring the ARM
    zw(10, 13, 15, 13), // sleep
    0x0FFF,             // back to sleep after each wake
};
const u16 kHandler[] = {zw(10, 0, 5, 1), zw(10, 6, 7, 1), zw(6, 0, 7, 8), 0xBF02};
} // namespace dsp_prog

TEST(ZdspMachine, OwnProgramRunsBesideTheCpu) {
    DspMachine x;
    std::copy(std::begin(dsp_prog::kMain), std::end(dsp_prog::kMain), &x.d->prog[0xF800]);
    std::copy(std::begin(dsp_prog::kHandler), std::end(dsp_prog::kHandler), &x.d->prog[0xF880]);
    x.wr(CTRL + 0x24, 0x6E016E00); // both windows onto the DSP's own memories
    x.wr(CTRL + 0x118, 1);
    x.wr(CTRL + 0x20, 1);
    ASSERT_FALSE(x.d->movie.engaged);
    const u64 c0 = x.m.cpu().cycles;
    x.m.run(1);
    // Counting all the while: every CPU cycle was one DSP instruction.
    const u64 cycles = x.m.cpu().cycles - c0;
    EXPECT_GT(cycles, 600000u);
    EXPECT_EQ(x.d->core.insn_count, cycles);
    EXPECT_EQ(x.d->core.r[0], (u16)((cycles - 6) / 4)) << "nine set-up words, then a loop of four";
    EXPECT_FALSE(x.line(17));

    x.d->data[0x100] = 1; // go
    x.m.run(1);
    EXPECT_TRUE(x.line(17));
    EXPECT_EQ(x.d->core.c[15] & 0x6000, 0x2000) << "asleep";
    const u64 asleep_at = x.d->core.insn_count;

    std::vector<u8> state(soc_state_size(x.s));
    ASSERT_TRUE(soc_state_save(x.s, state.data(), state.size()));
    for (int round = 0; round < 2; round++) {
        x.wr(CTRL + 0x104, 0); // the ARM's answer raises source 0
        EXPECT_FALSE(x.line(17));
        EXPECT_EQ(x.rd(CTRL + 0x10C), 1u);
        x.m.run(1);
        EXPECT_EQ(x.d->core.r[5], 1) << "one entry into the handler";
        EXPECT_EQ(x.rd(CTRL + 0x10C), 0u) << "cleared by the DSP";
        EXPECT_EQ(x.d->core.c[15] & 0x6000, 0x2000) << "asleep again";
        EXPECT_EQ(x.d->core.insn_count, asleep_at + 6) << "entry, handler, return, sleep";
        ASSERT_TRUE(soc_state_load(x.s, state.data(), state.size()));
        EXPECT_EQ(x.d->core.r[5], 0);
    }
}

// The movie player driven by the test in the ARM's place.
struct MovieMachine : DspMachine {
    static constexpr u32 MB = 0x1001C000;
    MovieMachine() {
        d->prog[0x0D00] = 0x2694;
        d->prog[0x0D32] = 0x1E03;
        d->prog[0x0D3E] = 0x1000;
        d->prog[0x0D5D] = 0x795F;
        wr(CTRL + 0x24, 0x08000800);
        wr(CTRL + 0x118, 3);
        wr(CTRL + 0x20, 1);
    }
    void play(const Miav &st) {
        std::memcpy(s->ram + (MF_RING - SOC_RAM_BASE), st.bytes.data(), st.bytes.size());
        const u32 words[][2] = {{0x08, MF_RING},    {0x0C, MF_RING + 0x100000}, {0x18, 0x10400000}, {0x1C, 0x10480000},
                                {0x20, 0x104A0000}, {0x24, 0x10300000},         {0x28, 0x10310000}, {0x2C, 100},
                                {0x00, 0x81}};
        for (auto &w : words)
            put32(MB + w[0], w[1]);
        wr(CTRL + 0x108, 1);
        slice();
    }
    void answer() {
        put32(MB + 0xC0, 0x8092);
        put32(MB + 0xCC, 0x10400000);
        put32(MB + 0xD0, 0x10480000);
        put32(MB + 0xD4, 0x104A0000);
        put32(MB + 0xDC, 0);
        wr(CTRL + 0x104, 0);
    }
    // Answers, runs to the next frame message and returns what the ARM
    // would see: the message, the planes and the audio ring.
    std::vector<u8> next_frame() {
        answer();
        for (u32 n = 0; n < 100000 && !line(17); n++)
            slice();
        std::vector<u8> seen(s->ram + (MB + 0x80 - SOC_RAM_BASE), s->ram + (MB + 0xC0 - SOC_RAM_BASE));
        for (u32 at : {0x10400000u, 0x10480000u, 0x104A0000u, 0x10300000u, 0x10310000u})
            seen.insert(seen.end(), s->ram + (at - SOC_RAM_BASE), s->ram + (at - SOC_RAM_BASE) + 48 * 32);
        return seen;
    }
    static constexpr u32 MF_RING = 0x10100000;
};

TEST(ZdspMachine, SaveAndLoadMidPlayback) {
    MovieMachine x;
    Miav st(15, 8);
    for (int i = 0; i < 6; i++) {
        const std::vector<u8> &j = make_jpeg(48, 32, 20 + i).stream;
        st.chunk("01wb", i, std::vector<u8>(37 + i, (u8)i));
        st.video(i, j.empty() ? std::vector<u8>{1, 2, 3} : j);
    }
    x.play(st);
    ASSERT_TRUE(x.line(17));
    x.next_frame();

    std::vector<u8> state(soc_state_size(x.s));
    ASSERT_TRUE(soc_state_save(x.s, state.data(), state.size()));
    std::vector<std::vector<u8>> first;
    for (int i = 0; i < 3; i++)
        first.push_back(x.next_frame());
    ASSERT_TRUE(soc_state_load(x.s, state.data(), state.size()));
    EXPECT_NE(x.d->ram_written, nullptr);
    EXPECT_EQ(x.d->mem.ctx, x.d);
    EXPECT_EQ(x.d->ram, x.s->ram);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(x.next_frame(), first[i]) << "frame " << i;
}

// A stored DSP block that would index outside its buffers is refused and
// the machine keeps running as it was.
TEST(ZdspMachine, DamagedStatesAreRefused) {
    MovieMachine x;
    Miav st = Miav::short_videos(8, 2);
    x.play(st);
    std::vector<u8> state(soc_state_size(x.s));
    ASSERT_TRUE(soc_state_save(x.s, state.data(), state.size()));
    const u64 dsp = STATE_HEADER_SIZE + sizeof(Arm9Cpu) + offsetof(Soc, dsp);
    struct Case {
        const char *name;
        u64 off;
        u32 value;
    };
    const Case cases[] = {
        {"RAM size", offsetof(ZdspBlock, ram_size), 0x2000000},
        {"RAM base", offsetof(ZdspBlock, ram_base), 0},
        {"header length", offsetof(ZdspBlock, movie.header_len), 2049},
        {"ring size", offsetof(ZdspBlock, movie.ring_size), 0},
        {"frames per second", offsetof(ZdspBlock, movie.fps), 0},
        {"read offset", offsetof(ZdspBlock, movie.read_offset), 0x100000},
        {"audio offset", offsetof(ZdspBlock, movie.ring_b_offset), 100},
        {"core fault code", offsetof(ZdspBlock, core.fault_code), 4},
        {"core prescale count", offsetof(ZdspBlock, core.prescale), 64},
        {"core tick countdown", offsetof(ZdspBlock, core.tick_countdown), 0x40000001},
        {"next due time", offsetof(ZdspBlock, movie.next_due) + 4, 0xFFFFFFFF},
        {"cycle accumulator", offsetof(ZdspBlock, movie.cycle_acc) + 4, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        std::vector<u8> bad = state;
        std::memcpy(&bad[dsp + c.off], &c.value, 4);
        EXPECT_FALSE(soc_state_load(x.s, bad.data(), bad.size())) << c.name;
        EXPECT_EQ(x.d->movie.playing, 1u) << c.name;
    }
    EXPECT_TRUE(soc_state_load(x.s, state.data(), state.size()));
}

} // namespace
