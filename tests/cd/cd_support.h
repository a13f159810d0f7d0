// Helpers shared by the disc tests: temporary folders, generated disc images
// (2,048-byte and raw 2,352-byte sectors with contents derived from the LBA),
// the Debian disc tools (required: the install script puts them in), and a
// machine with a disc whose slices are driven by hand.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "../frontend/frontend_support.h"
#include "../hw/hw_support.h"
#include "cd/cd_image.h"
#include "cd/cdsp.h"
#include "hw/cd_port.h"
#include "hw/host.h"
#include "hw/soc.h"
#include "tests/support/tools.h"

namespace cd_test {

using fe_test::read_file;
using fe_test::TempDir;
using fe_test::write_file;
inline bool write_text(const std::string &path, const std::string &s) {
    return write_file(path, std::vector<u8>(s.begin(), s.end()));
}

// A shell command's standard output; *status gets its exit status.
inline std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}
// The disc tools the tests take their references from, each by its Debian
// package: ASSERT_TRUE(require_disc_tool("cuebreakpoints")).
inline ::testing::AssertionResult require_disc_tool(const char *program) {
    static const struct {
        const char *program, *package;
    } tools[] = {
        {"xorriso", "xorriso"}, {"genisoimage", "genisoimage"}, {"isoinfo", "genisoimage"}, {"bchunk", "bchunk"},
        {"sox", "sox"},         {"cuebreakpoints", "cuetools"}, {"cueconvert", "cuetools"}};
    for (const auto &t : tools)
        if (std::strcmp(t.program, program) == 0)
            return require_tool(t.program, t.package);
    return ::testing::AssertionFailure() << program << " is not one of the disc tools";
}
inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// User data of a generated sector: every byte depends on the LBA and its
// offset, so a misplaced or shifted sector shows.
inline u8 data_byte(u32 lba, u32 i) { return (u8)(lba * 7u + i * 13u + (i >> 8) + (lba >> 8) * 3u); }

inline std::vector<u8> cooked_sector(u32 lba) {
    std::vector<u8> s(CD_DATA_SECTOR);
    for (u32 i = 0; i < CD_DATA_SECTOR; i++)
        s[i] = data_byte(lba, i);
    return s;
}

// A raw mode-1 sector: sync, BCD header of LBA + 150, the user data and a
// tail (error codes in a real disc) that is a pattern of its own.
inline std::vector<u8> raw_sector(u32 lba, const std::vector<u8> &data) {
    std::vector<u8> s(CD_RAW_SECTOR, 0);
    static const u8 sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(s.data(), sync, 12);
    cd_lba_to_bcd_msf(&s[12], (s64)lba + 150);
    s[15] = 1;
    std::memcpy(&s[16], data.data(), CD_DATA_SECTOR);
    for (u32 i = 2064; i < CD_RAW_SECTOR; i++)
        s[i] = (u8)(0xA5 ^ lba ^ i);
    return s;
}
inline std::vector<u8> raw_sector(u32 lba) { return raw_sector(lba, cooked_sector(lba)); }

// `sectors` generated sectors from first_lba on, 2,048 or 2,352 bytes each.
inline std::vector<u8> image(u32 sectors, bool raw, u32 first_lba = 0) {
    std::vector<u8> v;
    v.reserve((size_t)sectors * (raw ? CD_RAW_SECTOR : CD_DATA_SECTOR));
    for (u32 l = first_lba; l < first_lba + sectors; l++) {
        std::vector<u8> s = raw ? raw_sector(l) : cooked_sector(l);
        v.insert(v.end(), s.begin(), s.end());
    }
    return v;
}
inline std::vector<u8> cooked_image(u32 sectors) { return image(sectors, false); }
inline std::vector<u8> raw_image(u32 sectors) { return image(sectors, true); }

inline size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// A machine whose CPU never runs: the tests set the cycle counter and call
// the CD tick at slice ends, as the frame loop does.
struct CdMachine : TestMachine {
    Soc *s;
    Arm9Cpu &cpu;

    explicit CdMachine(const std::string &disc = "", const std::vector<u8> &rom = std::vector<u8>(4096, 0))
        : TestMachine(rom), s(soc()), cpu(TestMachine::cpu()) {
        // The disc goes in before anything runs; the servo's reset then
        // sees it as the machine's creation would.
        if (!disc.empty()) {
            EXPECT_EQ(cd_image_open(h->disc, disc.c_str()), 1) << disc;
            cdsp_init(&s->cdsp, h->disc);
        }
    }

    u32 &reg(u32 off) { return s->cd.regs[off >> 2]; }
    u32 rd(u32 off) { return cd_reg_read(s, 0xC4000000 + off); }
    void wr(u32 off, u32 v) { cd_reg_write(s, 0xC4000000 + off, v); }
    u64 now() const { return soc_now_us(s); }
    u32 slice() const { return SOC_SLICE_CYCLES; }
    // The first slice end at or after the given time.
    u64 cycles_at(u64 us) const {
        u64 c = (us * s->cpu_hz + 999999) / 1000000;
        return (c + SOC_SLICE_CYCLES - 1) / SOC_SLICE_CYCLES * SOC_SLICE_CYCLES;
    }
    void set_time(u64 us) { cpu.cycles = (us * s->cpu_hz + 999999) / 1000000; }
    // One serial command word to the servo (with the status read when asked).
    u32 serial(u32 bits, u64 word, bool read = false) {
        wr(CD_SER_BITS, bits);
        wr(CD_SER_LO, (u32)word);
        wr(CD_SER_HI, (u32)(word >> 32));
        wr(CD_SER_CTRL, read ? 3 : 1);
        return reg(CD_SER_RESULT);
    }
    // Every slice up to the given time, each followed by a CD tick.
    template <class F>
    void run_slices(u64 until_us, F &&after_tick) {
        while (now() < until_us) {
            cpu.cycles = (cpu.cycles / SOC_SLICE_CYCLES + 1) * SOC_SLICE_CYCLES;
            cd_tick(s);
            after_tick();
        }
    }
    void run_slices(u64 until_us) {
        run_slices(until_us, [] {});
    }
    // Only the slice ends at which a CD deadline is due: the same ticks as
    // running every slice while play is steady and no timer counts.
    template <class F>
    void run_due(u64 until_us, F &&after_tick) {
        while (now() < until_us) {
            u64 due = s->cd.sector_tick_us;
            u64 next = cycles_at(due);
            if (next <= cpu.cycles)
                next = (cpu.cycles / SOC_SLICE_CYCLES + 1) * SOC_SLICE_CYCLES;
            cpu.cycles = next;
            cd_tick(s);
            after_tick();
        }
    }
    // Focus and tracking on: the disc plays under the head.
    void spin_up() {
        serial(8, 0x08);
        serial(8, 0x24);
    }
    // Puts the head over a sector (a seek done by hand).
    void place_head(double lba) {
        Cdsp *sp = &s->cdsp;
        sp->position = lba;
        sp->radius = std::sqrt((lba + 150) * CDSP_K + 625);
        sp->jumps++;
    }
    u8 *ram(u32 addr) { return s->ram + (addr - SOC_RAM_BASE); }
};

} // namespace cd_test
