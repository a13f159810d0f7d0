// ZDSP core benchmark: a 32-tap fractional FIR filter over circular buffers
// (loads with post-increment, multiply-accumulate with rounding and
// saturation, a hardware loop) with a periodic timer interrupt, run by the
// DSP block in the machine's 256-cycle slices. Prints the instructions per
// second against the 36.75 million per emulated second the console's DSP
// runs at.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/log.h"
#include "zdsp/zdsp.h"

namespace {

constexpr double kNeeded = 36.75e6;

void quiet(void *, int, const char *) {}

constexpr u16 zw(u32 cls, u32 x, u32 a, u32 b) { return (u16)(cls << 12 | x << 8 | a << 4 | b); }
constexpr u16 set_lo(u32 r, u32 imm) { return (u16)(zw(2, r, 0, 0) | (imm & 0xFF)); }
constexpr u16 set_hi(u32 r, u32 imm) { return (u16)(zw(3, r, 0, 0) | (imm & 0xFF)); }
constexpr u16 ctl_write(u32 k, u32 r) { return zw(11, 10 + (k >> 4), k & 15, r); }
constexpr u16 ctl_byte(u32 k, u32 imm) { return (u16)(0xD000 | k << 8 | (imm & 0xFF)); }

void load_fir(ZdspBlock *m) {
    std::vector<u16> setup = {
        set_lo(14, 0x00),  set_hi(14, 0x02),                   // r14: coefficients at 0x0200
        set_lo(15, 0x00),  set_hi(15, 0x10),                   // r15: samples at 0x1000
        set_lo(13, 0x00),  set_hi(13, 0x20),                   // r13: output at 0x2000
        set_lo(1, 0x00),   set_hi(1, 0x02),  ctl_write(19, 1), // r14's buffer 0x0200-0x021F
        set_lo(1, 0x20),   ctl_write(21, 1), set_lo(1, 0x00),
        set_hi(1, 0x10),   ctl_write(20, 1), // r15's buffer 0x1000-0x103F
        set_lo(1, 0x40),   ctl_write(22, 1), set_lo(1, 0x8C),
        set_hi(1, 0x00),   ctl_write(15, 1),                   // both circular, vectors at 0x0080
        ctl_byte(0, 0x15),                                     // fractional, rounded, saturated
        ctl_byte(1, 0xC7),                                     // timer 0: auto-reload, divisor 8
        set_lo(1, 0xE8),   set_hi(1, 0x03),  ctl_write(23, 1), // every 8,000 cycles
        set_lo(1, 0x20),   set_hi(1, 0x80),  ctl_write(2, 1),  // its interrupt enabled
    };
    std::vector<u16> outer = {
        ctl_byte(5, 31), // 32 taps
        zw(10, 6, 0, 0),
        zw(10, 6, 1, 0), // clear the accumulator
        zw(7, 9, 4, 14),
        zw(7, 9, 5, 15),
        zw(5, 0, 4, 5),                // load, load, MAC
        (u16)(zw(4, 14, 0, 0) | 0xFD), // loop back three words
        zw(6, 0, 1, 13),               // store the result
        zw(7, 9, 6, 15),               // next sample
    };
    u16 a = 0x0100;
    for (u16 w : setup)
        m->prog[a++] = w;
    const u16 top = a;
    for (u16 w : outer)
        m->prog[a++] = w;
    m->prog[a] = (u16)((top - a) & 0xFFF); // branch to the top of the outer loop
    m->prog[0x0058] = zw(10, 0, 12, 1);    // timer handler: count, return
    m->prog[0x0059] = 0xBF02;
    // From the reset address (through the program window, put onto program
    // memory itself) into the internal program memory.
    m->prog[0xF800] = set_lo(1, 0x00);
    m->prog[0xF801] = set_hi(1, 0x01);
    m->prog[0xF802] = zw(10, 7, 1, 0);
    for (u32 i = 0; i < 0x20; i++)
        m->data[0x200 + i] = (u16)(0x0400 + 97 * i);
    for (u32 i = 0; i < 0x40; i++)
        m->data[0x1000 + i] = (u16)(i * 0x3F1 ^ 0x5A5A);
}

} // namespace

int main() {
    log_set_sink(quiet, nullptr);
    constexpr u32 kRamBase = 0x10000000, kRamSize = 0x1000000;
    u8 *ram = (u8 *)std::calloc(kRamSize, 1);
    std::unique_ptr<ZdspBlock> block(new ZdspBlock);
    ZdspBlock *d = block.get();
    zdsp_init(d, ram, kRamBase, kRamSize);
    for (u32 a = 0; a < 65536; a++)
        d->prog[a] = 0xCF00;
    load_fir(d);
    zdsp_ctrl_write(d, 0x24, 0x6E016E00); // both windows onto the DSP's own memories
    zdsp_ctrl_write(d, 0x20, 1);
    const ZdspCore &core = d->core;

    // Half a second of emulated time per round of 256-cycle slices, as the
    // machine clocks the DSP.
    const u64 slices = 72000;
    double best = 0;
    u64 insns = 0;
    for (int round = 0; round < 5; round++) {
        const u64 before = core.insn_count;
        auto t0 = std::chrono::steady_clock::now();
        for (u64 i = 0; i < slices; i++)
            zdsp_run(d, 256);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        insns = core.insn_count - before;
        if (insns / t > best)
            best = insns / t;
    }
    if (core.fault_code != 0 || core.r[12] == 0) {
        std::fprintf(stderr, "bench_zdsp: the program did not run as intended (fault %u, %u interrupts)\n",
                     core.fault_code, core.r[12]);
        std::free(ram);
        return 1;
    }
    std::printf("bench_zdsp: FIR filter, %llu instructions per round of %llu slices of 256 cycles\n",
                (unsigned long long)insns, (unsigned long long)slices);
    std::printf("bench_zdsp: %.1f M instructions/s; the console needs %.2f M/s; ratio %.2fx\n", best / 1e6,
                kNeeded / 1e6, best / kNeeded);
    std::free(ram);
    return 0;
}
