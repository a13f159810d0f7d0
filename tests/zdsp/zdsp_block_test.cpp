// DSP block: the system view, the DSP's windows and register halves, the
// control words with their doorbells and lines, the run bit with the movie
// firmware's recognition, and the dump files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "tests/zdsp/zdsp_fixture.h"

namespace {

enum Region { NONE, RAM, DATA, PROG };

struct ViewCase {
    u32 addr, len;
    Region region;
    u32 offset;
};

TEST(ZdspBlock, SystemViewResolvesWholeAccessesInsideOneRegion) {
    ZdspFixture f;
    const ViewCase cases[] = {
        {0x10000000, 4, RAM, 0},         {0x10FFFFFC, 4, RAM, 0xFFFFFC},
        {0x10FFFFFE, 4, NONE, 0}, // runs past the RAM's end
        {0x10000000, 0x1000000, RAM, 0}, {0x10000001, 0x1000000, NONE, 0},
        {0x0FFFFFFF, 2, NONE, 0},        {0x11000000, 1, NONE, 0},
        {0xDC000000, 2, DATA, 0},        {0xDC01FFFE, 2, DATA, 0x1FFFE},
        {0xDC01FFFF, 2, NONE, 0}, // straddles data and program memory
        {0xDC020000, 32, PROG, 0},       {0xDC03FFFF, 1, PROG, 0x1FFFF},
        {0xDC040000, 1, NONE, 0},        {0xFFFFFFFF, 2, NONE, 0}, // would wrap around
        {0xDBFFFFFF, 2, NONE, 0},
    };
    for (const ViewCase &c : cases) {
        u8 *p = f.sys(c.addr, c.len);
        u8 *expected = nullptr;
        switch (c.region) {
        case NONE: break;
        case RAM: expected = f.ram.data() + c.offset; break;
        case DATA: expected = (u8 *)f.d->data + c.offset; break;
        case PROG: expected = (u8 *)f.d->prog + c.offset; break;
        }
        EXPECT_EQ(p, expected) << std::hex << c.addr << "+" << c.len;
    }
    // 32-bit accessors: little-endian, unmapped reads 0 and drops writes.
    zdsp_system_write32(f.d.get(), 0xDC000010, 0x12345678);
    EXPECT_EQ(f.d->data[8], 0x5678);
    EXPECT_EQ(f.d->data[9], 0x1234);
    EXPECT_EQ(f.get32(0xDC000010), 0x12345678u);
    zdsp_system_write32(f.d.get(), 0x10FFFFFE, 0xFFFFFFFF);
    EXPECT_EQ(f.get32(0x10FFFFFE), 0u);
    EXPECT_EQ(f.ram[0xFFFFFE], 0);
}

struct WindowCase {
    u32 w; // control word +0x24
    u16 c15;
    u32 space;
    u16 addr;
    s64 sys; // system address, -1 internal memory, -2 unmapped
};

TEST(ZdspBlock, WindowsTable) {
    const WindowCase cases[] = {
        {0x08000800, 0, ZDSP_SPACE_DATA, 0xA000, 0x10014000},
        {0x08000800, 0, ZDSP_SPACE_PROG, 0x4000, 0x10008000},
        {0x08000800, 0, ZDSP_SPACE_DATA, 0x9FFF, -1},
        {0x08000800, 1, ZDSP_SPACE_DATA, 0x1234, 0x10002468},
        {0x08000800, 0, ZDSP_SPACE_PROG, 0x3FFF, -1},
        {0x08000800, 2, ZDSP_SPACE_PROG, 0x0100, 0x10000200},
        {0x08000800, 0x402, ZDSP_SPACE_PROG, 0x0100, -1},
        {0x08000800, 0, ZDSP_SPACE_DATA, 0xFC8E, 0x1001F91C},
        {0x08000800, 0, ZDSP_SPACE_DATA, 0xFD80, 0x1001FB00},
        {0x08000800, 0, ZDSP_SPACE_DATA, 0xFFFF, 0x1001FFFE},
        {0x00006E00, 0, ZDSP_SPACE_DATA, 0xA000, 0xDC014000}, // onto data memory
        {0x6E010000, 0, ZDSP_SPACE_PROG, 0x8000, 0xDC030000}, // onto program memory
        {0x08000000, 0, ZDSP_SPACE_PROG, 0xFFFF, 0x1001FFFE},
        {0, 0, ZDSP_SPACE_DATA, 0xA000, -2},
        {0, 0, ZDSP_SPACE_PROG, 0x4000, -2},
        {0x08810881, 0, ZDSP_SPACE_DATA, 0xFFFF, -2}, // page beyond the RAM
    };
    for (const WindowCase &c : cases) {
        ZdspFixture f;
        zdsp_ctrl_write(f.d.get(), 0x24, c.w);
        f.d->core.c[15] = c.c15;
        f.d->core.pc = 0x1234;
        u8 *p = zdsp_memory_pointer(f.d.get(), c.addr, c.space);
        std::string where = std::to_string(c.space) + ":" + std::to_string(c.addr);
        if (c.sys == -1) {
            u16 *mem = c.space == ZDSP_SPACE_PROG ? f.d->prog : f.d->data;
            EXPECT_EQ(p, (u8 *)&mem[c.addr]) << where;
            continue;
        }
        if (c.sys == -2) {
            EXPECT_EQ(p, nullptr) << where;
            EXPECT_EQ(zdsp_bus_read(f.d.get(), c.addr, c.space), 0) << where;
            EXPECT_EQ(f.d->core.fault_code, 2u);
            EXPECT_EQ(f.d->core.fault_pc, 0x1234);
            EXPECT_EQ(f.d->core.fault_word, c.addr);
            // A second miss keeps the first fault; a fresh one records fault 3.
            zdsp_bus_write(f.d.get(), c.addr, 0xBEEF, c.space);
            EXPECT_EQ(f.d->core.fault_code, 2u);
            f.d->core.fault_code = 0;
            zdsp_bus_write(f.d.get(), c.addr, 0xBEEF, c.space);
            EXPECT_EQ(f.d->core.fault_code, 3u);
            continue;
        }
        EXPECT_EQ(p, f.sys((u32)c.sys, 2)) << where;
        // A window store lands little-endian at the system address; one
        // into RAM is reported as written.
        zdsp_bus_write(f.d.get(), c.addr, 0xBEEF, c.space);
        EXPECT_EQ(f.bytes((u32)c.sys, 2), (std::vector<u8>{0xEF, 0xBE})) << where;
        EXPECT_EQ(zdsp_bus_read(f.d.get(), c.addr, c.space), 0xBEEF) << where;
        EXPECT_EQ(f.d->core.fault_code, 0u) << where;
        if (c.sys >= ZdspFixture::RAM_BASE && c.sys < 0x11000000) {
            ASSERT_EQ(f.written.size(), 1u) << where;
            EXPECT_EQ(f.written[0], (std::pair<u32, u32>{(u32)c.sys, 2}));
        } else {
            EXPECT_TRUE(f.written.empty()) << where;
        }
    }
}

TEST(ZdspBlock, WindowLogCountsDown) {
    ZdspFixture f;
    f.set_env("VFLASH_DSPWIN", "2");
    zdsp_ctrl_write(f.d.get(), 0x24, 0x08000800);
    f.d->core.pc = 0x0042;
    zdsp_bus_write(f.d.get(), 0xA000, 0xBEEF, ZDSP_SPACE_DATA);
    zdsp_bus_read(f.d.get(), 0x4001, ZDSP_SPACE_PROG);
    zdsp_bus_read(f.d.get(), 0xA000, ZDSP_SPACE_DATA);
    zdsp_bus_read(f.d.get(), 0x0010, ZDSP_SPACE_DATA); // internal, never logged
    EXPECT_EQ(f.log, "[ZWIN] PC=0042 D W a000 (ARM 10014000) beef\n"
                     "[ZWIN] PC=0042 P R 4001 (ARM 10008002) 0000\n");
}

TEST(ZdspBlock, DspRegisterHalves) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    d->trace_level = 2;
    d->core.pc = 0x0100;
    // DMA block halves: high halves stored, low halves act as ARM writes.
    d->dma[0] = 3;
    zdsp_bus_write(d, 0xFD01, 0xABCD, ZDSP_SPACE_DATA);
    EXPECT_EQ(d->dma[0], 0xABCD0003u);
    zdsp_bus_write(d, 0xFD08, 0x0001, ZDSP_SPACE_DATA); // +0x10: done acknowledge
    EXPECT_EQ(d->dma[0], 0xABCD0002u);
    EXPECT_EQ(d->dma[4], 0u);
    EXPECT_EQ(zdsp_bus_read(d, 0xFD00, ZDSP_SPACE_DATA), 0x0002);
    EXPECT_EQ(zdsp_bus_read(d, 0xFD01, ZDSP_SPACE_DATA), 0xABCD);
    EXPECT_EQ(zdsp_bus_read(d, 0xFD43, ZDSP_SPACE_DATA), 0); // +0x84 high half
    EXPECT_EQ(zdsp_bus_read(d, 0xFD42, ZDSP_SPACE_DATA), 0x10);
    // Control halves: merged, traced with their ARM offset.
    zdsp_bus_write(d, 0xFC81, 0x1234, ZDSP_SPACE_DATA);
    zdsp_bus_write(d, 0xFC80, 0x5678, ZDSP_SPACE_DATA);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x100), 0x12345678u);
    EXPECT_EQ(zdsp_bus_read(d, 0xFC81, ZDSP_SPACE_DATA), 0x1234);
    EXPECT_EQ(f.log, "[ZDSP] DSP PC=0100 peripheral[fc81]=1234 (ARM +102)\n"
                     "[ZDSP] DSP PC=0100 peripheral[fc80]=5678 (ARM +100)\n"
                     "[ZDSP] DSP PC=0100 reads peripheral[fc81]=1234\n");
    // The low half of +0x10C clears bits and is not traced; its high half is stored.
    f.log.clear();
    zdsp_ctrl_write(d, 0x10C, 0x00030003);
    zdsp_bus_write(d, 0xFC86, 0x0001, ZDSP_SPACE_DATA);
    zdsp_bus_write(d, 0xFC87, 0x0000, ZDSP_SPACE_DATA);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x10C), 0x00000002u);
    EXPECT_EQ(f.log_count("peripheral[fc86]"), 0);
    EXPECT_EQ(f.log_count("peripheral[fc87]"), 1);
}

// Each step acts on the block; then the lines and the words are checked.
TEST(ZdspBlock, DoorbellsAndLines) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    auto dsp_write = [&](u16 addr, u16 v) { zdsp_bus_write(d, addr, v, ZDSP_SPACE_DATA); };
    zdsp_ctrl_write(d, 0x118, 3);

    // DSP to ARM: the DSP sets +0x104 (line 17); the ARM clears it, which
    // sets +0x10C and raises DSP source 0.
    dsp_write(0xFC82, 1);
    EXPECT_EQ(zdsp_irq_lines(d), 1u);
    zdsp_ctrl_write(d, 0x104, 1); // already 1: nothing
    EXPECT_EQ(zdsp_ctrl_word(d, 0x10C), 0u);
    EXPECT_EQ(d->core.c[9], 0);
    zdsp_ctrl_write(d, 0x104, 0);
    EXPECT_EQ(zdsp_irq_lines(d), 0u);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x10C), 1u);
    EXPECT_EQ(d->core.c[9], 1 << 0);
    dsp_write(0xFC86, 1);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x10C), 0u);

    // ARM to DSP: the ARM rings +0x108 (source 4); the DSP clears it, which
    // sets +0x110 (line 18); the ARM clears +0x110 by writing 1.
    d->core.c[9] = 0;
    zdsp_ctrl_write(d, 0x108, 1);
    EXPECT_EQ(d->core.c[9], 1 << 4);
    dsp_write(0xFC84, 0);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x110), 1u);
    EXPECT_EQ(zdsp_irq_lines(d), 2u);
    zdsp_ctrl_write(d, 0x118, 1);
    EXPECT_EQ(zdsp_irq_lines(d), 0u); // line 18 not enabled
    zdsp_ctrl_write(d, 0x118, 2);
    zdsp_ctrl_write(d, 0x110, 1);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x110), 0u);
    EXPECT_EQ(zdsp_irq_lines(d), 0u);
    // A DSP write of 0 to the doorbell when it is already 0 acknowledges nothing.
    dsp_write(0xFC84, 0);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x110), 0u);
    // ARM writes of +0x110 only clear: writing 0 keeps it, a DSP half sets it.
    dsp_write(0xFC88, 1);
    zdsp_ctrl_write(d, 0x110, 0);
    EXPECT_EQ(zdsp_ctrl_word(d, 0x110), 1u);
    // Offsets beyond the block read 0 and ignore writes.
    zdsp_ctrl_write(d, 0x120, 5);
    EXPECT_EQ(zdsp_ctrl_read(d, 0x120), 0u);
    zdsp_ctrl_write(d, 0x28, 0xCAFEF00D);
    EXPECT_EQ(zdsp_ctrl_read(d, 0x28), 0xCAFEF00Du);
}

TEST(ZdspBlock, ControlWriteTrace) {
    ZdspFixture f;
    f.d->trace_level = 1;
    zdsp_ctrl_write(f.d.get(), 0x24, 0x08000800);
    zdsp_ctrl_write(f.d.get(), 0x110, 1); // clears only, never traced
    EXPECT_EQ(f.log, "[ZDSP] control +024=08000800\n");
}

TEST(ZdspBlock, RunBitEdgeResetsTheCoreOnce) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    EXPECT_EQ(d->running, 0u);
    d->core.pc = 0x1111;
    zdsp_ctrl_write(d, 0x20, 1);
    EXPECT_EQ(d->running, 1u);
    EXPECT_EQ(d->core.pc, 0xF800);
    d->core.pc = 0x2222;
    d->fault_reported = 1;
    zdsp_ctrl_write(d, 0x20, 1); // still running: no reset
    EXPECT_EQ(d->core.pc, 0x2222);
    EXPECT_EQ(d->fault_reported, 1u);
    zdsp_ctrl_write(d, 0x20, 0);
    EXPECT_EQ(d->running, 0u);
    EXPECT_EQ(d->core.pc, 0x2222); // the core keeps its state while stopped
    zdsp_ctrl_write(d, 0x20, 3);
    EXPECT_EQ(d->running, 1u);
    EXPECT_EQ(d->core.pc, 0xF800);
    EXPECT_EQ(d->fault_reported, 0u);
    EXPECT_EQ(d->movie.engaged, 0u);
    // The machine's reset stops the DSP and keeps the memories.
    d->prog[5] = 0x55;
    zdsp_reset(d);
    EXPECT_EQ(d->running, 0u);
    EXPECT_EQ(d->prog[5], 0x55);
    EXPECT_EQ(d->dma[0x84 / 4], 0x10u);
    EXPECT_EQ(d->dma[0xC4 / 4], 0x10u);
}

// A two-word access whose both words miss the window (W = 0) reports the
// first word, as the core's own faults do: in the record, the stop line and
// the dump image. Load and store, ascending and descending pairs.
TEST(ZdspBlock, TwoWordFaultReportsTheFirstWord) {
    struct Case {
        u16 word;  // the instruction: class 7 load / 6 store, X = 8 or 11, A = 2, B = 6
        u16 first; // the word address the instruction reaches first
        u32 code;
    };
    const Case cases[] = {
        {0x7826, 0xA100, 2}, // load r2, r3 from r6, r6 + 1
        {0x6826, 0xA100, 3}, // store
        {0x7B26, 0xA0FF, 2}, // load from r6 - 1, r6
        {0x6B26, 0xA0FF, 3},
    };
    for (const Case &c : cases) {
        ZdspFixture f;
        ZdspBlock *d = f.d.get();
        zdsp_ctrl_write(d, 0x20, 1);
        d->core.pc = 0x0010;
        d->core.r[6] = 0xA100;
        d->prog[0x10] = c.word;
        zdsp_run(d, 16);
        EXPECT_EQ(d->core.fault_code, c.code) << std::hex << c.word;
        EXPECT_EQ(d->core.fault_pc, 0x0010);
        EXPECT_EQ(d->core.fault_word, c.first) << std::hex << c.word;
        char line[128];
        std::snprintf(line, sizeof line, "[ZDSP] stopped fault=%u PC=0010 opcode/address=%04x after 0 instructions\n",
                      c.code, c.first);
        EXPECT_EQ(f.log_count(line), 1) << f.log;
        u8 image[ZDSP_REGS_DUMP_SIZE];
        zdsp_regs_image(d, image);
        EXPECT_EQ(image[102] | image[103] << 8, c.first);
    }
}

struct SignatureCase {
    u16 addr, value;
    bool engaged;
};

TEST(ZdspBlock, MovieFirmwareSignature) {
    const SignatureCase cases[] = {
        {0x0D3E, 0x1000, true}, // only the top nibble of this word counts
        {0x0D3E, 0x1FFF, true},  {0x0D3E, 0x2ABC, false}, {0x0D00, 0x2695, false},
        {0x0D32, 0x1E02, false}, {0x0D5D, 0x7950, false}, {0x0000, 0x0000, true}, // nothing changed
    };
    for (const SignatureCase &c : cases) {
        ZdspFixture f;
        ZdspBlock *d = f.d.get();
        f.set_env("VFLASH_HLELOG", "1");
        f.load_movie_signature();
        d->prog[c.addr] = c.addr ? c.value : d->prog[c.addr];
        d->movie.playing = 1; // the start clears the player's state
        zdsp_ctrl_write(d, 0x20, 1);
        EXPECT_EQ(d->movie.engaged, c.engaged ? 1u : 0u) << std::hex << c.addr << "=" << c.value;
        EXPECT_EQ(d->movie.playing, 0u);
        EXPECT_EQ(zdsp_ctrl_word(d, 0x114), c.engaged ? 3u : 0u);
        EXPECT_EQ(f.log_count("[ZHLE] movie player firmware: native decoding\n"), c.engaged ? 1 : 0);
    }
}

TEST(ZdspBlock, NativePlayerCanBeSwitchedOff) {
    {
        ZdspFixture f;
        f.set_env("VFLASH_DSPHLE", "0");
        f.load_movie_signature();
        zdsp_ctrl_write(f.d.get(), 0x20, 1);
        EXPECT_EQ(f.d->movie.engaged, 0u);
        EXPECT_EQ(f.d->running, 1u);
    }
    // With the player engaged the doorbells go to it, not to the core.
    ZdspFixture g;
    g.load_movie_signature();
    zdsp_ctrl_write(g.d.get(), 0x20, 1);
    ASSERT_EQ(g.d->movie.engaged, 1u);
    zdsp_ctrl_write(g.d.get(), 0x108, 1);
    EXPECT_EQ(g.d->movie.command_pending, 1u);
    EXPECT_EQ(g.d->core.c[9], 0);
}

std::vector<u8> read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

u32 le32(const std::vector<u8> &b, size_t at) {
    return (u32)b[at] | (u32)b[at + 1] << 8 | (u32)b[at + 2] << 16 | (u32)b[at + 3] << 24;
}

TEST(ZdspBlock, DumpFiles) {
    ZdspFixture f;
    ZdspBlock *d = f.d.get();
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("kestrum_zdsp_dump_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    d->prog[1] = 0xA1B2;
    d->data[0xFFFF] = 0xC3D4;
    d->core.r[3] = 0x0303;
    d->core.c[31] = 0x3131;
    d->core.pc = 0xF812;
    d->core.insn_count = 0x0102030405060708ull;
    d->core.fault_code = 2;
    d->core.prescale[1] = 9;
    d->core.deferred_ticks = 0x44332211;
    zdsp_ctrl_write(d, 0x118, 2);
    // A prefix with conversion specifiers is taken as it is.
    std::string prefix = (dir / "a%s%n_").string();
    ASSERT_TRUE(zdsp_dump(d, prefix.c_str(), 7));
    EXPECT_EQ(f.log, "[ZDSP] dumped at frame 7 to " + prefix + "*\n");
    auto p = read_file(prefix + "p.bin"), dm = read_file(prefix + "d.bin"), r = read_file(prefix + "regs.bin");
    ASSERT_EQ(p.size(), 131072u);
    ASSERT_EQ(dm.size(), 131072u);
    ASSERT_EQ(r.size(), 736u);
    EXPECT_EQ(p[2], 0xB2);
    EXPECT_EQ(p[3], 0xA1);
    EXPECT_EQ(dm[131070], 0xD4);
    EXPECT_EQ(r[6], 0x03);
    EXPECT_EQ(r[32 + 62], 0x31);
    EXPECT_EQ(le32(r, 96) & 0xFFFF, 0xF812u);
    EXPECT_EQ(le32(r, 104), 0x05060708u);
    EXPECT_EQ(le32(r, 108), 0x01020304u);
    EXPECT_EQ(le32(r, 112), 2u);
    EXPECT_EQ(r[137], 9);
    EXPECT_EQ(le32(r, 144), 0x44332211u);
    EXPECT_EQ(le32(r, 192 + 0x84), 0x10u);
    EXPECT_EQ(le32(r, 448 + 0x118), 2u);
    for (size_t i = 152; i < 192; i++)
        EXPECT_EQ(r[i], 0) << i;

    // A directory that does not exist: every file is reported, no dumped line.
    f.log.clear();
    std::string missing = (dir / "no" / "x").string();
    EXPECT_FALSE(zdsp_dump(d, missing.c_str(), 8));
    EXPECT_EQ(f.log_count("[ZDSP] dump: cannot open " + missing), 3);
    EXPECT_EQ(f.log_count("dumped"), 0);

    // A path that does not fit in 599 characters is skipped, not cut short.
    f.log.clear();
    std::string longp = (dir / std::string(590, 'x')).string();
    EXPECT_FALSE(zdsp_dump(d, longp.c_str(), 9));
    EXPECT_EQ(f.log_count("[ZDSP] dump skipped"), 3);
    EXPECT_EQ(f.log_count("dumped"), 0);
    size_t files = 0;
    for (auto &e : fs::directory_iterator(dir))
        files += e.is_regular_file();
    EXPECT_EQ(files, 3u);
    fs::remove_all(dir);
}

} // namespace
