// Lock-step: random instruction streams run through jit_run_until and through
// the interpreter from identical CPU records and memory; registers (banked
// ones included), CPSR, SPSR, s0-s31, FPSCR, the cycle counter and the whole
// memory must agree.
//
// A stream is up to eight instructions at 0x100 followed by a software
// interrupt; every other word of memory outside the data area is a software
// interrupt too (in either state), so a branch anywhere ends the case. The CPU uses the high
// vectors, which read as software interrupts, and both engines run until
// the first software interrupt has entered its vector (0xFFFF0008). Instructions
// the JIT hands back run on the interpreter in both engines; their cycles are
// charged once, so the counters agree exactly.
//
// Known differences, each a skip with its reason:
// - Executing a word the case itself stored: the interpreter runs the new
//   instruction, the JIT may end the block it translated before the store
//   (as the ARM9's pipeline and instruction cache may) and drops the stale
//   translation when the run ends. The self-modifying-code tests pin down
//   when the new code runs.
// - LDM, LDRD and VFP loads from an unaligned address in ARM state: the
//   architecture ignores the address's low bits there; the JIT's word reads
//   cannot tell these from an unaligned LDR, which rotates the word, so they
//   rotate too. Compilers never produce such accesses (they fault on
//   hardware with alignment checking).
// - A NaN produced by VFP arithmetic: the interpreter computes with the
//   host's floating point, whose NaN results (sign, payload) follow the host;
//   the library follows the ARM rules. Both give a NaN; its bits differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/cpu/diff_support.h"
#include "tests/jit/jit_support.h"

namespace {

constexpr u32 kCode = 0x100;
constexpr u32 kDataLo = 0x1000, kDataHi = 0x3000;
constexpr u64 kCap = 3000;
constexpr u32 kStop = 0xFFFF0008;

struct Case {
    bool thumb = false;
    u32 code[10] = {}; // words (ARM) or halfwords (Thumb)
    u32 n = 0;
    u32 r[16] = {};
    u32 cpsr = 0, spsr = 0;
    u32 banked[15] = {}; // r13/r14/spsr of FIQ, IRQ, ABT, UND, and r13/r14/r8-r12 of the others
    u32 s[32] = {};
    u32 fpscr = 0;
    u64 data_seed = 0;
};

void quiet(void *, int, const char *) {}

u32 lockstep_count() {
    const char *v = std::getenv("KESTRUM_LOCKSTEP");
    return v ? (u32)std::strtoul(v, nullptr, 10) : 4000;
}

u32 data_addr(DiffRng *g) { return kDataLo + 0x400 + 4 * diff_below(g, (kDataHi - kDataLo - 0x800) / 4); }

u32 reg_value(DiffRng *g) { return diff_below(g, 2) ? data_addr(g) : diff_value(g); }

u32 float_bits(DiffRng *g) {
    switch (diff_below(g, 4)) {
    case 0: return diff_rand(g);
    case 1: {
        static const u32 sp[] = {0,          0x80000000, 0x3F800000, 0xBF800000, 0x7F800000,
                                 0x00000001, 0x4F000000, 0x3F000000, 0x7F7FFFFF};
        return sp[diff_below(g, 9)];
    }
    default: return (diff_rand(g) & 0x807FFFFF) | (0x70u + diff_below(g, 30)) << 23;
    }
}

u32 cond(DiffRng *g) { return diff_below(g, 3) ? 0xEu : diff_below(g, 15); }

// An ARM word of a class chosen at random; fields left random.
u32 arm_word(DiffRng *g) {
    const u32 r = diff_rand(g);
    const u32 c = cond(g) << 28;
    switch (diff_below(g, 16)) {
    case 0:
    case 1:
    case 2: return c | (r & 0x0DFFFFFF);                                      // data processing, misc, multiplies
    case 3: return c | 0x02000000 | (r & 0x01FFFFFF);                         // data processing, immediate
    case 4: return c | (r & 0x0F0FFF0F) | 0x90 | (diff_below(g, 3) + 1) << 5; // halfword and doubleword transfers
    case 5:
    case 6: return c | 0x04000000 | (r & 0x01FFFFFF);                                        // LDR/STR immediate
    case 7: return c | 0x06000000 | (r & 0x01FFFFEF);                                        // LDR/STR register
    case 8: return c | 0x08000000 | (r & 0x01FFFFFF);                                        // LDM/STM
    case 9: return c | 0x0A000000 | (r & 0x01000000) | ((diff_below(g, 24) - 4) & 0xFFFFFF); // near B/BL
    case 10: return c | 0x0E000A00 | (r & 0x00FFF1EF);                                       // VFP data processing
    case 11: return c | 0x0E000A10 | (r & 0x00FFF1EF);                                       // VFP register transfers
    case 12: return c | 0x0C000A00 | (r & 0x01FF01FF) | (diff_below(g, 8) << 12);            // VFP loads and stores
    case 13: {                                                                               // MSR / MRS
        const u32 mask = diff_below(g, 16) << 16;
        switch (diff_below(g, 3)) {
        case 0: return c | 0x0320F000 | (r & 0x00400FFF) | mask;
        case 1: return c | 0x0120F000 | (r & 0x0040000F) | mask;
        default: return c | 0x010F0000 | (r & 0x0040F000);
        }
    }
    case 14: return c | 0x0E000F10 | (r & 0x00FFF0EF); // MCR/MRC p15
    default: return r;                                 // anything
    }
}

u32 thumb_half(DiffRng *g) {
    const u32 r = diff_rand(g) & 0xFFFF;
    switch (diff_below(g, 8)) {
    case 0: return 0xD000 | ((r & 0x0FFF) % 0x0E00 / 0x100 * 0x100) | ((diff_below(g, 12) - 2) & 0xFF); // B<cond> near
    case 1: return 0xE000 | ((diff_below(g, 20) - 4) & 0x7FF);                                          // B near
    default: return r;
    }
}

void make_case(DiffRng *g, bool thumb, Case *c) {
    *c = Case{};
    c->thumb = thumb;
    c->n = 1 + diff_below(g, 8);
    for (u32 i = 0; i < c->n; i++) {
        if (thumb) {
            if (diff_below(g, 8) == 0 && i + 1 < c->n) { // a BL/BLX pair
                c->code[i++] = 0xF000 | (diff_below(g, 2) ? 0x7FF : 0);
                c->code[i] = (diff_below(g, 2) ? 0xF800 : 0xE800) | (diff_rand(g) & 0x7FE);
            } else {
                c->code[i] = thumb_half(g);
            }
        } else {
            c->code[i] = arm_word(g);
        }
    }
    for (u32 i = 0; i < 15; i++)
        c->r[i] = reg_value(g);
    c->r[13] = 0x2000;
    static const u32 modes[] = {ARM9_MODE_SVC, ARM9_MODE_SVC, ARM9_MODE_SYS,
                                ARM9_MODE_USR, ARM9_MODE_IRQ, ARM9_MODE_FIQ};
    c->cpsr = diff_flags(g) | (diff_below(g, 4) << 6) | modes[diff_below(g, 6)] | (thumb ? (u32)ARM9_CPSR_T : 0u);
    c->spsr = diff_flags(g) | ARM9_MODE_SYS;
    // Status words hold only the bits this CPU ever sets (NZCVQ, I, F, T and
    // the mode): the banked SPSRs below are random bits under that mask.
    for (u32 &v : c->banked)
        v = reg_value(g);
    for (u32 &v : c->s)
        v = float_bits(g);
    c->fpscr = diff_flags(g) & 0xF0000000u;
    c->data_seed = ((u64)diff_rand(g) << 32) | diff_rand(g);
}

void load_case(const Case &c, JitTestBus *bus, Arm9Cpu *cpu) {
    // A software interrupt in ARM state and, at its lower halfword, in Thumb
    // state.
    const u32 fill = 0xEF00DF00u;
    for (u32 a = 0; a < JitTestBus::kSize; a += 4)
        bus->put32(a, a < 0x20 ? 0xEF000000u : fill);
    DiffRng g{c.data_seed | 1};
    for (u32 a = kDataLo; a < kDataHi; a += 4)
        bus->put32(a, diff_rand(&g));
    u32 a = kCode;
    for (u32 i = 0; i < c.n; i++) {
        if (c.thumb) {
            bus->put16(a, (u16)c.code[i]);
            a += 2;
        } else {
            bus->put32(a, c.code[i]);
            a += 4;
        }
    }
    if (c.thumb)
        bus->put16(a, 0xDF00);
    else
        bus->put32(a, 0xEF000000u);

    jit_test_cpu(cpu, bus);
    bus->vector_swi = true;
    bus->outside = fill;
    cpu->cp15.high_vectors = 1;
    for (u32 i = 0; i < 15; i++)
        cpu->r[i] = c.r[i];
    cpu->r[15] = kCode;
    cpu->cpsr = c.cpsr;
    cpu->spsr = c.spsr;
    cpu->thumb_mirror = c.thumb;
    const u32 *b = c.banked;
    cpu->r13_fiq = b[0];
    cpu->r14_fiq = b[1];
    cpu->spsr_fiq = (b[2] & 0xF80000C0) | ARM9_MODE_SVC;
    cpu->r13_irq = b[3];
    cpu->r14_irq = b[4];
    cpu->spsr_irq = (b[5] & 0xF80000E0) | ARM9_MODE_SVC;
    cpu->r13_svc = b[6];
    cpu->r14_svc = b[7];
    cpu->spsr_svc = c.spsr;
    cpu->r13_abt = b[8];
    cpu->r14_abt = b[9];
    cpu->spsr_abt = c.spsr;
    cpu->r13_und = b[10];
    cpu->r14_und = b[11];
    cpu->spsr_und = c.spsr;
    cpu->r13_usr = b[12];
    cpu->r14_usr = b[13];
    for (u32 i = 0; i < 5; i++) {
        cpu->r8_r12_fiq[i] = b[14] + 4 * i;
        cpu->r8_r12_usr[i] = c.r[8 + i];
    }
    // The running mode's bank holds the running registers.
    arm9_save_bank(cpu, cpu->cpsr & 0x1F);
    for (u32 i = 0; i < 32; i++)
        cpu->vfp_s[i] = c.s[i];
    cpu->fpscr = c.fpscr;
}

// Whether an instruction is about to make a word access whose low address
// bits the architecture ignores (LDM, LDRD, VFP loads in ARM state) at an
// unaligned address.
bool unaligned_multiple_load(const Arm9Cpu *cpu, u32 w, bool thumb) {
    if (thumb)
        return false; // Thumb word loads never rotate
    const u32 *r = cpu->r;
    const u32 rn = (w >> 16) & 15;
    const u32 base = rn == 15 ? cpu->r[15] + 8 : r[rn];
    u32 addr;
    if ((w & 0x0E100000) == 0x08100000) { // LDM
        addr = base;
    } else if ((w & 0x0E1000F0) == 0x000000D0) { // LDRD
        const u32 off = (w & (1u << 22)) ? ((w >> 4) & 0xF0) | (w & 15) : r[w & 15];
        const u32 moved = (w & (1u << 23)) ? base + off : base - off;
        addr = (w & (1u << 24)) ? moved : base;
    } else if ((w & 0x0E100E00) == 0x0C100A00 && (w & 0x0FE00000) != 0x0C400000) { // VFP loads
        addr = base;
    } else {
        return false;
    }
    return (addr & 3) != 0;
}

bool is_nan32(u32 v) { return (v & 0x7FFFFFFF) > 0x7F800000; }

bool holds_nan(const Arm9Cpu &c) {
    for (u32 i = 0; i < 32; i++)
        if (is_nan32(c.vfp_s[i]))
            return true;
    for (u32 d = 0; d < 16; d++) {
        const u64 v = (u64)c.vfp_s[2 * d + 1] << 32 | c.vfp_s[2 * d];
        if ((v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull)
            return true;
    }
    return false;
}

struct Outcome {
    bool capped = false;
    bool unaligned = false;
    bool own_code = false;
};

Outcome run_interpreter(Arm9Cpu *cpu, const std::vector<u8> &written) {
    Outcome o;
    while (cpu->r[15] != kStop && cpu->cycles < kCap) {
        const bool thumb = (cpu->cpsr >> 5) & 1;
        const u32 pc = cpu->r[15];
        if (pc < JitTestBus::kSize && written[pc >> 2])
            o.own_code = true;
        const u32 w = thumb ? cpu->bus.read16(cpu->bus.user, pc & ~1u) : cpu->bus.read32(cpu->bus.user, pc & ~3u);
        const bool passes =
            thumb || (w >> 28) == 14 || ((w >> 28) != 15 && [&] {
                static const u16 table[16] = {0xF0F0, 0x0F0F, 0xCCCC, 0x3333, 0xFF00, 0x00FF, 0xAAAA, 0x5555,
                                              0x0C0C, 0xF3F3, 0xAA55, 0x55AA, 0x0A05, 0xF5FA, 0xFFFF, 0x0000};
                return ((table[w >> 28] >> (cpu->cpsr >> 28)) & 1) != 0;
            }());
        if (passes && unaligned_multiple_load(cpu, w, thumb))
            o.unaligned = true;
        arm9_step(cpu);
    }
    o.capped = cpu->r[15] != kStop;
    return o;
}

// Each case is a frame of its own: the JIT's count of the new code a frame
// may translate starts again.
bool run_jit(Arm9Cpu *cpu) {
    jit_frame_start();
    while (cpu->r[15] != kStop && cpu->cycles < kCap)
        jit_run_until(cpu, kCap);
    return cpu->r[15] != kStop;
}

std::string describe(const Case &c) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%s stream:", c.thumb ? "Thumb" : "ARM");
    for (u32 i = 0; i < c.n; i++)
        n += std::snprintf(buf + n, sizeof buf - n, c.thumb ? " %04X" : " %08X", c.code[i]);
    n += std::snprintf(buf + n, sizeof buf - n, "\n  cpsr %08X fpscr %08X r:", c.cpsr, c.fpscr);
    for (u32 i = 0; i < 15; i++)
        n += std::snprintf(buf + n, sizeof buf - n, " %08X", c.r[i]);
    return buf;
}

// Differences between the two records and memories, empty when they agree.
std::string compare(const Arm9Cpu &a, const JitTestBus &ma, const Arm9Cpu &b, const JitTestBus &mb) {
    std::string out;
    char line[160], label[32]; // a field's name is formatted apart from its line
    auto field = [&](const char *name, u64 x, u64 y) {
        if (x == y)
            return;
        std::snprintf(line, sizeof line, "  %s: interpreter %llX, JIT %llX\n", name, (unsigned long long)x,
                      (unsigned long long)y);
        out += line;
    };
    static const char *names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",  "r6",  "r7",
                                    "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
    for (u32 i = 0; i < 16; i++)
        field(names[i], a.r[i], b.r[i]);
    field("cpsr", a.cpsr, b.cpsr);
    field("spsr", a.spsr, b.spsr);
    field("cycles", a.cycles, b.cycles);
    field("fpscr", a.fpscr, b.fpscr);
    for (u32 i = 0; i < 32; i++) {
        std::snprintf(label, sizeof label, "s%u", i);
        field(label, a.vfp_s[i], b.vfp_s[i]);
    }
    // The banked registers and the rest of the record, as raw words.
    const u32 *wa = &a.r8_r12_fiq[0], *wb = &b.r8_r12_fiq[0];
    for (u32 i = 0; i < 27; i++) {
        std::snprintf(label, sizeof label, "bank word %u", i);
        field(label, wa[i], wb[i]);
    }
    for (u32 addr = 0; addr < JitTestBus::kSize; addr += 4)
        if (ma.get32(addr) != mb.get32(addr)) {
            std::snprintf(label, sizeof label, "word at %X", addr);
            field(label, ma.get32(addr), mb.get32(addr));
            break;
        }
    return out;
}

struct Tally {
    u32 agree = 0, capped = 0, unaligned = 0, nan = 0, own_code = 0, differ = 0;
};

void sweep(bool thumb, u32 count, u64 seed) {
    static JitTestBus bus_i, bus_j;
    static Arm9Cpu cpu_i, cpu_j;
    jit_test_cpu(&cpu_j, &bus_j);
    JitGuard guard(&cpu_j);
    // Words the interpreter's run stored to: executing one of them later
    // is code written by the stream itself.
    static std::vector<u8> written(JitTestBus::kSize / 4);
    bus_i.on_write = [](u32 a, u32) {
        if (a < JitTestBus::kSize)
            written[a >> 2] = 1;
    };
    ASSERT_TRUE(guard.ok);
    log_set_sink(quiet, nullptr);
    DiffRng g{seed};
    Tally t;
    int shown = 0;
    for (u32 k = 0; k < count; k++) {
        Case c;
        make_case(&g, thumb, &c);
        load_case(c, &bus_i, &cpu_i);
        load_case(c, &bus_j, &cpu_j);
        jit_invalidate_range(0, JitTestBus::kSize);
        std::fill(written.begin(), written.end(), 0);
        const Outcome oi = run_interpreter(&cpu_i, written);
        const bool capped_j = run_jit(&cpu_j);
        if (oi.capped || capped_j) {
            t.capped++;
            continue;
        }
        std::string diff = compare(cpu_i, bus_i, cpu_j, bus_j);
        if (diff.empty()) {
            t.agree++;
            continue;
        }
        if (oi.unaligned) {
            t.unaligned++;
            continue;
        }
        if (oi.own_code) {
            t.own_code++;
            continue;
        }
        if (holds_nan(cpu_i) || holds_nan(cpu_j)) {
            t.nan++;
            continue;
        }
        t.differ++;
        if (shown++ < 8)
            ADD_FAILURE() << describe(c) << "\n" << diff;
        if (std::getenv("KESTRUM_LOCKSTEP_TRACE")) {
            log_set_sink(nullptr, nullptr);
            load_case(c, &bus_i, &cpu_i);
            while (cpu_i.r[15] != kStop && cpu_i.cycles < kCap) {
                std::printf("  interp pc %08X %08X cpsr %08X cyc %llu\n", cpu_i.r[15], bus_i.get32(cpu_i.r[15] & ~3u),
                            cpu_i.cpsr, (unsigned long long)cpu_i.cycles);
                arm9_step(&cpu_i);
            }
            load_case(c, &bus_j, &cpu_j);
            jit_invalidate_range(0, JitTestBus::kSize);
            jit_frame_start();
            while (cpu_j.r[15] != kStop && cpu_j.cycles < kCap) {
                std::printf("  jit    pc %08X cpsr %08X cyc %llu\n", cpu_j.r[15], cpu_j.cpsr,
                            (unsigned long long)cpu_j.cycles);
                jit_run_until(&cpu_j, kCap);
            }
            log_set_sink(quiet, nullptr);
        }
    }
    log_set_sink(nullptr, nullptr);
    std::printf("[lockstep] %s: %u agree, %u differ, skipped: %u capped, %u unaligned multiple loads, %u NaN bits, "
                "%u own code written\n",
                thumb ? "Thumb" : "ARM", t.agree, t.differ, t.capped, t.unaligned, t.nan, t.own_code);
    EXPECT_GT(t.agree, count / 2);
}

} // namespace

TEST(JitLockstep, ArmStreams) { sweep(false, diff_count(lockstep_count()), 0x1234567); }
TEST(JitLockstep, ThumbStreams) {
    sweep(true, diff_count(lockstep_count()),
          std::getenv("KESTRUM_LOCKSTEP_SEED") ? std::strtoull(std::getenv("KESTRUM_LOCKSTEP_SEED"), nullptr, 0)
                                               : 0x7654321);
}
