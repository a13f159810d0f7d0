// A ZDSP core on flat memory: 64K program words and 64K data words, every
// address mapped, so the core serves its internal ranges from the arrays and
// everything else comes through the bus functions below (counted). Addresses
// at or above `unmapped_from` behave as unresolved windows: reads record
// fault 2 and give 0, writes record fault 3 and are dropped.
#pragma once
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "zdsp/zdsp_core.h"

struct FlatDsp {
    ZdspCore core;
    ZdspMemIf mem;
    std::unique_ptr<u16[]> prog{new u16[65536]()};
    std::unique_ptr<u16[]> data{new u16[65536]()};
    u32 unmapped_from = 0x10000;
    u32 bus_reads = 0, bus_writes = 0;

    FlatDsp() {
        std::memset(&core, 0, sizeof core);
        mem = ZdspMemIf{this, read, write, prog.get(), data.get()};
        zdsp_core_reset(&core);
    }
    FlatDsp(const FlatDsp &) = delete;

    static u16 read(void *ctx, u16 a, u32 space) {
        FlatDsp *f = static_cast<FlatDsp *>(ctx);
        f->bus_reads++;
        if (a >= f->unmapped_from) {
            zdsp_core_fault(&f->core, ZDSP_FAULT_UNMAPPED_READ, a);
            return 0;
        }
        return (space == ZDSP_SPACE_PROG ? f->prog : f->data)[a];
    }
    static void write(void *ctx, u16 a, u16 v, u32 space) {
        FlatDsp *f = static_cast<FlatDsp *>(ctx);
        f->bus_writes++;
        if (a >= f->unmapped_from) {
            zdsp_core_fault(&f->core, ZDSP_FAULT_UNMAPPED_WRITE, a);
            return;
        }
        (space == ZDSP_SPACE_PROG ? f->prog : f->data)[a] = v;
    }

    // Places words at `at` and points the PC there.
    void load(u16 at, std::initializer_list<u16> words) {
        u16 a = at;
        for (u16 w : words)
            prog[a++] = w;
        core.pc = at;
    }
    // Fills the whole program space with the no-operation word.
    void fill_nop() {
        for (u32 a = 0; a < 65536; a++)
            prog[a] = 0xCF00;
    }
};

// A test name from a case's description (letters and digits kept) and its
// index in the table, so that similar descriptions stay distinct.
inline std::string zdsp_case_name(const char *text, size_t index) {
    std::string n;
    for (const char *p = text; *p; p++)
        n += std::isalnum((unsigned char)*p) ? *p : '_';
    return n + "_" + std::to_string(index);
}

// Instruction word from its fields.
constexpr u16 zw(u32 cls, u32 x, u32 a, u32 b) { return (u16)(cls << 12 | x << 8 | a << 4 | b); }
// Control register k = r[b] (control move, class B X = 10/11).
constexpr u16 zw_ctl_write(u32 k, u32 b) { return zw(11, 10 + (k >> 4), k & 15, b); }
// r[b] = control register k.
constexpr u16 zw_ctl_read(u32 k, u32 b) { return zw(11, 8 + (k >> 4), k & 15, b); }

// The architectural part of the record (everything but the deferral
// bookkeeping and the host-side interface) as text, for comparisons with a
// readable difference.
inline std::string zdsp_arch_state(const ZdspCore &c) {
    std::string s;
    char buf[64];
    for (int i = 0; i < 16; i++) {
        std::snprintf(buf, sizeof buf, "r%d=%04x ", i, c.r[i]);
        s += buf;
    }
    for (int i = 0; i < 32; i++) {
        std::snprintf(buf, sizeof buf, "c%d=%04x ", i, c.c[i]);
        s += buf;
    }
    for (int i = 0; i < 8; i++) {
        std::snprintf(buf, sizeof buf, "sh%d=%04x ", i, c.shadow[i]);
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "pc=%04x st=%04x ", c.pc, c.status);
    s += buf;
    std::snprintf(buf, sizeof buf, "fault=%u@%04x/%04x n=%llu ", c.fault_code, c.fault_pc, c.fault_word,
                  (unsigned long long)c.insn_count);
    s += buf;
    std::snprintf(buf, sizeof buf, "rel=%04x,%04x pre=%u,%u", c.timer_reload[0], c.timer_reload[1], c.prescale[0],
                  c.prescale[1]);
    s += buf;
    return s;
}

// The same comparison without the text, for loops over many cases.
inline bool zdsp_arch_equal(const ZdspCore &a, const ZdspCore &b) {
    return std::memcmp(a.r, b.r, sizeof a.r) == 0 && std::memcmp(a.c, b.c, sizeof a.c) == 0 &&
           std::memcmp(a.shadow, b.shadow, sizeof a.shadow) == 0 && a.pc == b.pc && a.status == b.status &&
           a.fault_code == b.fault_code && a.fault_pc == b.fault_pc && a.fault_word == b.fault_word &&
           a.insn_count == b.insn_count && a.timer_reload[0] == b.timer_reload[0] &&
           a.timer_reload[1] == b.timer_reload[1] && a.prescale[0] == b.prescale[0] && a.prescale[1] == b.prescale[1];
}
