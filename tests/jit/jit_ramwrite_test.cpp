// Guest programs whose code or page tables are rewritten by something other
// than the CPU (the DMA controller, the DSP's DMA, CD audio and data sectors)
// give the same results under the JIT as under the interpreter, and the
// results the new memory calls for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../cd/cd_support.h"
#include "jit/jit.h"

using namespace cd_test;

namespace {

constexpr u32 OUT = 0x10100000;
constexpr u32 CASE = 0x10100040;
constexpr u32 SLOTS = 0x10500000;

struct Result {
    std::vector<u32> out; // the program's result words
    std::vector<u8> ram;
    bool jit = false;
};

// Runs a guest program, on a disc when one is given, with `case_word` at
// CASE, until its done word at OUT + done_offset is 1 (at most 300 frames).
Result run(const char *program, bool jit, const std::string &disc, u32 case_word, u32 done_offset) {
    std::vector<u8> rom = read_guest(program);
    LogCapture quiet;
    ScopedEnv rtc("VFLASH_RTC", "1000000");
    ge_reset_process_state();
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
    EXPECT_NE(h, nullptr);
    if (!h)
        return {};
    Result r;
    r.jit = jit_active();
    if (!disc.empty()) {
        EXPECT_EQ(cd_image_open(h->disc, disc.c_str()), 1) << disc;
        cdsp_init(&h->soc->cdsp, h->disc);
    }
    std::memcpy(h->soc->ram + (CASE - SOC_RAM_BASE), &case_word, 4);
    auto word = [&](u32 off) {
        u32 v;
        std::memcpy(&v, h->soc->ram + (OUT - SOC_RAM_BASE) + off, 4);
        return v;
    };
    for (int frame = 0; frame < 300 && word(done_offset) != 1; frame++)
        soc_host_run_frames(h, 1);
    EXPECT_EQ(word(done_offset), 1u) << program << " did not finish" << (jit ? " under the JIT" : "");
    for (u32 off = 0; off <= done_offset; off += 4)
        r.out.push_back(word(off));
    r.ram.assign(h->soc->ram, h->soc->ram + SOC_RAM_SIZE);
    // The header slots name the sector read, which may differ by one when a
    // slice ends a few cycles apart; every sector of these discs is the same.
    std::memset(r.ram.data() + (SLOTS - SOC_RAM_BASE), 0, 0x1000);
    soc_host_destroy(h);
    return r;
}

// The interpreter's and the JIT's runs give `want` and the same RAM.
void expect_both(const char *program, const std::string &disc, u32 case_word, const std::vector<u32> &want) {
    const u32 done = (u32)(want.size() - 1) * 4;
    Result interp = run(program, false, disc, case_word, done);
    Result jit = run(program, true, disc, case_word, done);
    EXPECT_TRUE(jit.jit) << "the JIT did not start";
    EXPECT_EQ(interp.out, want) << program << " on the interpreter";
    EXPECT_EQ(jit.out, want) << program << " under the JIT";
    EXPECT_TRUE(interp.ram == jit.ram) << program << ": RAM differs between the interpreter and the JIT";
}

// A raw sector of CD audio whose left samples repeat a 512-byte block every
// 256 frames: a ring of 512 bytes filled from its start ends up holding the
// block, whatever the number of rounds. The block holds "mov r0, #2; bx lr"
// at byte 256; the right samples are a constant.
std::vector<u8> audio_sector() {
    u16 block[256] = {};
    block[128] = 0x0002;
    block[129] = 0xE3A0;
    block[130] = 0xFF1E;
    block[131] = 0xE12F;
    std::vector<u8> s(CD_RAW_SECTOR);
    for (u32 i = 0; i < CD_RAW_SECTOR / 4; i++) {
        const u16 left = block[i % 256], right = 0x5555;
        std::memcpy(&s[4 * i], &left, 2);
        std::memcpy(&s[4 * i + 2], &right, 2);
    }
    return s;
}

// The first 2,048 bytes of a first-level table: the boot ROM and RAM mapped
// flat, virtual 0x18000000 a section at 0x10300000, every other entry of the
// first 512 MB a fault.
std::vector<u8> table_sector() {
    std::vector<u32> t(CD_DATA_SECTOR / 4, 0);
    t[0] = 0x00000C02;
    for (u32 i = 0; i < 16; i++)
        t[0x100 + i] = (0x10000000u + (i << 20)) | 0xC02;
    t[0x180] = 0x10300C02;
    std::vector<u8> s(CD_DATA_SECTOR);
    std::memcpy(s.data(), t.data(), s.size());
    return s;
}

// A disc of `sectors` copies of one sector.
std::vector<u8> repeated(const std::vector<u8> &sector, u32 sectors) {
    std::vector<u8> v;
    for (u32 i = 0; i < sectors; i++)
        v.insert(v.end(), sector.begin(), sector.end());
    return v;
}

} // namespace

// The DMA controller (a move inside RAM, a word copy from the boot ROM) and
// the DSP's DMA (twice over one routine) overwrite code that was called
// before; the next call runs what they wrote.
TEST(JitRamWrite, DmaEnginesWritingCodeRunTheNewCode) { expect_both("ramw_dma", "", 0, {1, 2, 3, 4, 5, 1}); }

// CD audio into a sample ring smaller than a sector: its pointer wraps inside
// the sector, and the code placed in the ring past the pointer's stop is
// replaced like the rest.
TEST(JitRamWrite, CodeInACdAudioRingSmallerThanASector) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "audio.bin", repeated(audio_sector(), 64)));
    ASSERT_TRUE(write_text(dir / "audio.cue", "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
    // out: 1 before, 2 after, the CD status when the read stopped, done.
    const std::string disc = dir / "audio.cue";
    Result interp = run("ramw_cd", false, disc, 0, 12);
    Result jit = run("ramw_cd", true, disc, 0, 12);
    EXPECT_TRUE(jit.jit) << "the JIT did not start";
    ASSERT_EQ(interp.out.size(), 4u);
    EXPECT_EQ(interp.out[0], 1u);
    EXPECT_EQ(interp.out[1], 2u);
    EXPECT_TRUE(interp.out[2] & 0x10) << std::hex << interp.out[2]; // the read stopped
    EXPECT_EQ(jit.out, interp.out);
    EXPECT_TRUE(interp.ram == jit.ram) << "RAM differs between the interpreter and the JIT";
    // The ring went round twice: its pointer stopped 152 bytes in.
    EXPECT_EQ(std::memcmp(interp.ram.data() + 0x200100, "\x02\x00\xA0\xE3\x1E\xFF\x2F\xE1", 8), 0);
}

// A data sector read over the first-level table in use, with the MMU on: the
// next access through the changed entry uses the new section.
TEST(JitRamWrite, SectorWrittenOverAPageTable) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "table.iso", repeated(table_sector(), 64)));
    const std::string disc = dir / "table.iso";
    Result interp = run("ramw_cd", false, disc, 1, 12);
    Result jit = run("ramw_cd", true, disc, 1, 12);
    EXPECT_TRUE(jit.jit) << "the JIT did not start";
    ASSERT_EQ(interp.out.size(), 4u);
    EXPECT_EQ(interp.out[0], 0x0A0A0A0Au);
    EXPECT_EQ(interp.out[1], 0x0B0B0B0Bu);
    EXPECT_EQ(jit.out, interp.out);
    EXPECT_TRUE(interp.ram == jit.ram) << "RAM differs between the interpreter and the JIT";
}
