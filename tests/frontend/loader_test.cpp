// The debug program loader: ELF, "BOOT" and raw files, and every way a
// file's sizes and offsets can point outside the file or RAM.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "common/log.h"
#include "frontend/console.h"
#include "frontend_support.h"
#include "hw/soc.h"

using namespace fe_test;

namespace {

// Every standard-error line the loader logs lands here; each test clears it before acting and then
// checks the first, the last or the count of entries.
std::vector<std::string> g_err;

// Installed as the log sink in SetUp; it keeps only LOG_STDERR text and ignores the user pointer
// and any other stream.
void capture(void *, int stream, const char *text) {
    if (stream == LOG_STDERR)
        g_err.push_back(text);
}

// Writes x little-endian at off and grows the vector when it is too short; for example 0x10200000
// at offset 8 stores 00 00 20 10 in bytes 8 to 11.
void put32(std::vector<u8> &v, size_t off, u32 x) {
    if (v.size() < off + 4)
        v.resize(off + 4);
    for (int i = 0; i < 4; i++)
        v[off + i] = static_cast<u8>(x >> (8 * i));
}

// The 16-bit counterpart of put32: low byte first, growing the vector if needed.
void put16(std::vector<u8> &v, size_t off, u16 x) {
    if (v.size() < off + 2)
        v.resize(off + 2);
    v[off] = static_cast<u8>(x);
    v[off + 1] = static_cast<u8>(x >> 8);
}

// Fields of one ELF program header; make_elf writes paddr into both the virtual and the physical
// address slots.
struct Segment {
    u32 type, offset, paddr, filesz, memsz;
};

// An ELF header at 0, program headers at 52, then the segment bytes.
std::vector<u8> make_elf(u32 entry, const std::vector<Segment> &segs, size_t payload, u16 machine = 40, u8 cls = 1) {
    // Header (52) plus 32 bytes per program header plus payload, so the payload starts at 52 + 32
    // * segs.size(): 84 for one segment and 116 for two, the offsets the tests use.
    std::vector<u8> v(52 + 32 * segs.size() + payload, 0);
    // ELF ident: magic, class (1 is 32-bit, 2 is 64-bit), data 1 for little-endian, version 1.
    const u8 ident[8] = {0x7F, 'E', 'L', 'F', cls, 1, 1, 0};
    std::memcpy(v.data(), ident, 8);
    // e_type 2 (executable) and e_machine, where the default 40 is ARM and the x86 case passes 3.
    put16(v, 16, 2);
    put16(v, 18, machine);
    put32(v, 20, 1);
    put32(v, 24, entry);
    // e_phoff and e_ehsize are both 52, placing the table right after the header; e_phentsize 32
    // is the 32-bit entry size.
    put32(v, 28, 52);
    put16(v, 40, 52);
    put16(v, 42, 32);
    put16(v, 44, static_cast<u16>(segs.size()));
    for (size_t i = 0; i < segs.size(); i++) {
        size_t o = 52 + 32 * i;
        put32(v, o, segs[i].type);
        put32(v, o + 4, segs[i].offset);
        put32(v, o + 8, segs[i].paddr);
        put32(v, o + 12, segs[i].paddr);
        put32(v, o + 16, segs[i].filesz);
        put32(v, o + 20, segs[i].memsz);
    }
    // Payload bytes are 0xA0 + index, truncated to 8 bits, so copied bytes differ from the zero
    // fill and from the 0xEE that marks untouched RAM.
    for (size_t i = 52 + 32 * segs.size(); i < v.size(); i++)
        v[i] = static_cast<u8>(0xA0 + i);
    return v;
}

class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        g_err.clear();
        log_set_sink(capture, nullptr);
        unsetenv("KESTRUM_BIOS");
        console_set_bios_name(testrom_path().c_str());
        c = console_create(nullptr);
        ASSERT_NE(c, nullptr);
        ram = c->soc->ram;
        // RAM is filled with 0xEE so ram_untouched and the byte checks can tell what the loader
        // wrote.
        std::memset(ram, 0xEE, SOC_RAM_SIZE);
        g_err.clear();
    }
    void TearDown() override {
        console_destroy(c);
        console_set_bios_name(nullptr);
        log_set_sink(nullptr, nullptr);
    }
    // Every call rewrites the same prog.bin, replacing the previous test file, and returns the
    // loader's own result.
    bool load(const std::vector<u8> &file, u32 addr = CONSOLE_NO_ADDRESS, u32 entry = CONSOLE_NO_ADDRESS) {
        path = dir / "prog.bin";
        EXPECT_TRUE(write_file(path, file));
        return console_load_program(c, path.c_str(), addr, entry);
    }
    // Samples only the first and last byte of each 4096-byte page, so it reads index i + 4095 and
    // needs SOC_RAM_SIZE to be a multiple of 4096.
    bool ram_untouched() const {
        for (u32 i = 0; i < SOC_RAM_SIZE; i += 4096) {
            if (ram[i] != 0xEE || ram[i + 4095] != 0xEE)
                return false;
        }
        return true;
    }
    Console *c = nullptr;
    u8 *ram = nullptr;
    TempDir dir;
    std::string path;
};

} // namespace

TEST_F(Loader, ElfSegmentsWithZeroFill) {
    // The first segment (type 1) takes 16 file bytes from offset 116 and fills to 40 bytes; the
    // second is type 2 and must not be loaded.
    std::vector<u8> elf = make_elf(0x10001001, {{1, 116, 0x10001000, 16, 40}, {2, 0, 0x10100000, 4, 4}}, 16);
    ASSERT_TRUE(load(elf));
    EXPECT_EQ(std::memcmp(ram + 0x1000, elf.data() + 116, 16), 0);
    for (u32 i = 16; i < 40; i++)
        EXPECT_EQ(ram[0x1000 + i], 0);
    EXPECT_EQ(ram[0x1000 + 40], 0xEE);
    EXPECT_EQ(ram[0x100000], 0xEE); // not a load segment
    // The entry 0x10001001 has bit 0 set, so the PC gets 0x10001000 and CPSR gets 0xF3, which is
    // 0xD3 with the Thumb bit 0x20 added.
    EXPECT_EQ(c->cpu.r[15], 0x10001000u);
    EXPECT_EQ(c->cpu.cpsr, 0xF3u); // Thumb entry
    // The stack pointer starts at 0x10800000, and the banked stacks sit 0x1000 apart from
    // 0x107FA000 upward.
    EXPECT_EQ(c->cpu.r[13], 0x10800000u);
    EXPECT_EQ(c->cpu.r13_usr, 0x107FA000u);
    EXPECT_EQ(c->cpu.r13_irq, 0x107FB000u);
    EXPECT_EQ(c->cpu.r13_fiq, 0x107FC000u);
    EXPECT_EQ(c->cpu.r13_und, 0x107FD000u);
    EXPECT_EQ(c->cpu.r13_abt, 0x107FE000u);
    ASSERT_GE(g_err.size(), 2u);
    EXPECT_EQ(g_err[0], "[VFlash] Loaded segment 0x10001000 (40 bytes, 16 in file)\n");
    EXPECT_EQ(g_err.back(), "[VFlash] Starting at 0x10001000 (Thumb)\n");
}

TEST_F(Loader, BootAndRawFiles) {
    std::vector<u8> boot(64, 0x77);
    std::memcpy(boot.data(), "BOOT", 4);
    // A BOOT file keeps its load address at offset 8; the whole file, header included, is copied
    // there and execution starts 0x10 bytes in, at 0x10200010.
    put32(boot, 8, 0x10200000);
    ASSERT_TRUE(load(boot));
    EXPECT_EQ(std::memcmp(ram + 0x200000, boot.data(), 64), 0);
    EXPECT_EQ(c->cpu.r[15], 0x10200010u);
    EXPECT_EQ(c->cpu.cpsr, 0xD3u);
    EXPECT_EQ(g_err[0], "[VFlash] Loaded BOOT.BIN at 0x10200000 (64 bytes)\n");

    // A given address wins over the file's.
    ASSERT_TRUE(load(boot, 0x10300000, 0x10300100));
    // 'B' at the given address shows the whole file, magic included, was copied there instead of
    // at 0x10200000.
    EXPECT_EQ(ram[0x300000], 'B');
    EXPECT_EQ(c->cpu.r[15], 0x10300100u);

    std::vector<u8> raw(30, 0x99);
    g_err.clear();
    // Without a BOOT or ELF header the file is refused until the caller supplies an address.
    EXPECT_FALSE(load(raw));
    EXPECT_EQ(g_err[0], "[VFlash] " + path + " is a raw binary: give it a load address\n");
    ASSERT_TRUE(load(raw, 0x10400000));
    EXPECT_EQ(ram[0x400000 + 29], 0x99);
    EXPECT_EQ(c->cpu.r[15], 0x10400000u);

    g_err.clear();
    EXPECT_FALSE(console_load_program(c, (dir / "absent").c_str(), 0x10000000, CONSOLE_NO_ADDRESS));
    EXPECT_EQ(g_err[0], "[VFlash] Cannot open program: " + (dir / "absent") + "\n");

    // A named pipe is refused at once instead of waiting for a writer.
    std::string pipe_path = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe_path.c_str(), 0644), 0);
    g_err.clear();
    EXPECT_FALSE(console_load_program(c, pipe_path.c_str(), 0x10000000, CONSOLE_NO_ADDRESS));
    ASSERT_FALSE(g_err.empty());
    EXPECT_EQ(g_err[0], "[VFlash] Cannot open program: " + pipe_path + "\n");
}

TEST_F(Loader, BadSizesAndOffsetsAreRefused) {
    struct Case {
        const char *what;
        std::vector<u8> file;
        u32 addr;
        // Matched as a substring, not as the whole line.
        const char *message; // the first line on standard error
    };
    std::vector<u8> boot_high(64, 1);
    std::memcpy(boot_high.data(), "BOOT", 4);
    // 0x10FFFFF0 + 64 ends at 0x11000030, past the 0x11000000 limit implied by the raw case at
    // 0x10FFFFC1, where 64 bytes end one byte over.
    put32(boot_high, 8, 0x10FFFFF0); // runs past the end of RAM
    std::vector<u8> boot_low = boot_high;
    put32(boot_low, 8, 0x0FFFFFF0);
    std::vector<u8> boot_wrap = boot_high;
    put32(boot_wrap, 8, 0xFFFFFFF0);
    std::vector<u8> truncated_header = make_elf(0x10000000, {{1, 84, 0x10000000, 4, 4}}, 4);
    // e_phentsize 8 is smaller than the 32 bytes of fields the loader reads from each header.
    put16(truncated_header, 42, 8); // program headers smaller than their fields

    Case cases[] = {
        {"file bytes past the end", make_elf(0x10000000, {{1, 84, 0x10000000, 64, 64}}, 16), CONSOLE_NO_ADDRESS,
         "does not fit in RAM"},
        {"offset past the end", make_elf(0x10000000, {{1, 0xFFFFFFF0, 0x10000000, 0x20, 0x20}}, 16), CONSOLE_NO_ADDRESS,
         "does not fit in RAM"},
        {"huge file size", make_elf(0x10000000, {{1, 84, 0x10000000, 0xFFFFFFFF, 0xFFFFFFFF}}, 16), CONSOLE_NO_ADDRESS,
         "does not fit in RAM"},
        {"memory size below file size", make_elf(0x10000000, {{1, 84, 0x10000000, 16, 8}}, 16), CONSOLE_NO_ADDRESS,
         "does not fit in RAM"},
        {"below RAM", make_elf(0x10000000, {{1, 84, 0x0FFFFFF0, 16, 32}}, 16), CONSOLE_NO_ADDRESS,
         "ELF segment 0x0FFFFFF0+0x20 is outside RAM"},
        {"past the end of RAM", make_elf(0x10000000, {{1, 84, 0x10FFFFF0, 16, 32}}, 16), CONSOLE_NO_ADDRESS,
         "ELF segment 0x10FFFFF0+0x20 is outside RAM"},
        {"wrapping address", make_elf(0x10000000, {{1, 84, 0xFFFFFFF0, 16, 0x10000020}}, 16), CONSOLE_NO_ADDRESS,
         "is outside RAM"},
        {"good segment then a bad one",
         make_elf(0x10000000, {{1, 116, 0x10000000, 16, 16}, {1, 116, 0x20000000, 16, 16}}, 16), CONSOLE_NO_ADDRESS,
         "is outside RAM"},
        {"program headers too small", truncated_header, CONSOLE_NO_ADDRESS, "is not a 32-bit little-endian ARM ELF"},
        {"64-bit ELF", make_elf(0x10000000, {}, 0, 40, 2), CONSOLE_NO_ADDRESS, "is not a 32-bit little-endian ARM ELF"},
        {"x86 ELF", make_elf(0x10000000, {}, 0, 3), CONSOLE_NO_ADDRESS, "is not a 32-bit little-endian ARM ELF"},
        {"BOOT past RAM", boot_high, CONSOLE_NO_ADDRESS, "does not fit in RAM"},
        {"BOOT below RAM", boot_low, CONSOLE_NO_ADDRESS, "does not fit in RAM"},
        {"BOOT wrapping", boot_wrap, CONSOLE_NO_ADDRESS, "does not fit in RAM"},
        {"raw past RAM", std::vector<u8>(64, 1), 0x10FFFFC1, "does not fit in RAM"},
        {"raw at the top of memory", std::vector<u8>(64, 1), 0xFFFFFFF0, "does not fit in RAM"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_err.clear();
        const Arm9Cpu before = c->cpu;
        EXPECT_FALSE(load(k.file, k.addr));
        EXPECT_TRUE(ram_untouched());
        // The whole CPU struct, padding included, must match byte for byte: a refused load leaves
        // registers and mode as they were.
        EXPECT_EQ(std::memcmp(&before, &c->cpu, sizeof(Arm9Cpu)), 0);
        ASSERT_FALSE(g_err.empty());
        EXPECT_NE(g_err[0].find(k.message), std::string::npos) << g_err[0];
    }
}

// Files cut short, with their header table past the end, without anything
// to load, or with more segments than a program needs are refused at once
// with one line, and nothing reaches RAM or the CPU.
TEST_F(Loader, TruncatedAndInconsistentElfRefused) {
    std::vector<u8> far_table = make_elf(0x10000000, {{1, 84, 0x10000000, 4, 4}}, 4);
    // e_phoff 0xFFFFFF00 with 65535 entries puts the table far beyond a 116-byte file.
    put32(far_table, 28, 0xFFFFFF00); // program header table far past the end
    put16(far_table, 44, 0xFFFF);
    std::vector<u8> cut = make_elf(0x10000000, {{1, 84, 0x10000000, 4, 4}}, 4);
    // 60 bytes holds the 52-byte header and only 8 bytes of the first program header.
    cut.resize(60);
    // Each of the 65535 segments alone fits RAM at 16 MB; the count alone must refuse the file.
    std::vector<Segment> huge(65535, Segment{1, 0, 0x10000000, 0, 0x1000000});
    std::vector<Segment> many(65, Segment{1, 0, 0x10000000, 0, 16});
    struct Case {
        const char *what;
        std::vector<u8> file;
        const char *message;
    } cases[] = {
        {"table past the end", far_table, "is truncated"},
        {"cut to 60 bytes", cut, "is truncated"},
        {"no loadable segment", make_elf(0x10000000, {{2, 84, 0x10000000, 4, 4}}, 4), "has 0 loadable segments"},
        {"65,535 segments of 16 MB", make_elf(0x10000000, huge, 0), "has 65535 loadable segments"},
        {"65 small segments", make_elf(0x10000000, many, 0), "has 65 loadable segments"},
        {"17 MB in two segments",
         make_elf(0x10000000, {{1, 0, 0x10000000, 0, 0x800000}, {1, 0, 0x10000000, 0, 0x880000}}, 0),
         "of 17301504 bytes in all"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_err.clear();
        const Arm9Cpu before = c->cpu;
        EXPECT_FALSE(load(k.file));
        EXPECT_TRUE(ram_untouched());
        EXPECT_EQ(std::memcmp(&before, &c->cpu, sizeof(Arm9Cpu)), 0);
        // Exactly one line: refusal happens before any per-segment message.
        ASSERT_EQ(g_err.size(), 1u);
        EXPECT_NE(g_err[0].find(k.message), std::string::npos) << g_err[0];
    }
    // 64 segments is still a program.
    std::vector<Segment> most(64, Segment{1, 0, 0x10000000, 0, 16});
    g_err.clear();
    EXPECT_TRUE(load(make_elf(0x10000000, most, 0)));
    // 64 segment lines plus the starting line give 65.
    EXPECT_EQ(g_err.size(), 65u); // one line per segment, then the start
}

TEST_F(Loader, DebugCalls) {
    console_set_reg(c, 3, 0x1234);
    EXPECT_EQ(console_get_reg(c, 3), 0x1234u);
    // Register 16 is out of range: the write does nothing and the read gives 0.
    console_set_reg(c, 16, 5); // ignored
    EXPECT_EQ(console_get_reg(c, 16), 0u);
    c->cpu.r[15] = 0x10000040;
    EXPECT_EQ(console_get_pc(c), 0x10000040u);
    c->cpu.cpsr = 0x33;
    EXPECT_EQ(console_get_cpsr(c), 0x33u);
    // 0x33 has the Thumb bit 0x20 set.
    EXPECT_TRUE(console_in_thumb(c));
    console_write32(c, 0x10000100, 0xCAFEF00D);
    EXPECT_EQ(console_read32(c, 0x10000100), 0xCAFEF00Du);
    // Memory is little-endian: byte 1 of 0xCAFEF00D is 0xF0.
    EXPECT_EQ(console_read8(c, 0x10000101), 0xF0u);
    console_add_breakpoint(c, 0x10000200);
    console_add_breakpoint(c, 0x10000204);
    u32 bps[4] = {};
    EXPECT_EQ(console_list_breakpoints(c, bps, 4), 2u);
    // Breakpoints are listed in the order they were added.
    EXPECT_EQ(bps[0], 0x10000200u);
    console_remove_breakpoint(c, 0x10000200);
    EXPECT_EQ(console_list_breakpoints(c, bps, 4), 1u);
    console_clear_breakpoints(c);
    EXPECT_EQ(console_list_breakpoints(c, bps, 4), 0u);
    EXPECT_FALSE(console_breakpoint_hit(c));
    EXPECT_EQ(console_audio_query_stub(c), 0);
    console_set_uart_log(stderr);
    EXPECT_EQ(console_uart_log(), stderr);
    // The UART log is reset to null so later tests do not write to stderr.
    console_set_uart_log(nullptr);
}

// Corrupted program files never make the loader read or write outside the
// file or RAM (the sanitizer build checks every access).
TEST_F(Loader, RandomCorruptionNeverEscapes) {
    // The second segment's offset 100 lies inside the program header table of this 132-byte file.
    std::vector<u8> elf = make_elf(0x10001000, {{1, 116, 0x10001000, 16, 40}, {1, 100, 0x10002000, 16, 16}}, 16);
    std::vector<u8> boot(48, 0x11);
    std::memcpy(boot.data(), "BOOT", 4);
    put32(boot, 8, 0x10003000);
    u32 x = 0x12345678;
    // Xorshift with a fixed seed, so every run corrupts the same bytes and a failure reproduces.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 300; round++) {
        // Rounds alternate between the BOOT and ELF templates, each starting from an unchanged
        // copy.
        std::vector<u8> file = (round & 1) ? boot : elf;
        int flips = 1 + static_cast<int>(next() % 6);
        for (int f = 0; f < flips; f++) {
            u32 pos = next() % static_cast<u32>(file.size());
            file[pos] = static_cast<u8>(next());
        }
        // One round in four truncates the file, possibly to zero bytes.
        if (next() % 4 == 0)
            file.resize(next() % file.size());
        // One round in three gives an address between 0x10000000 and 0x11FFFFFF, so both in-range
        // and out-of-range addresses are tried.
        load(file, (next() % 3 == 0) ? 0x10000000 + (next() & 0x1FFFFFF) : CONSOLE_NO_ADDRESS);
    }
    // Load results are ignored; the test fails only by a crash or a sanitizer report.
    SUCCEED();
}
