// Code lines: the lines translated code was read from, their kept bytes for
// I-cache maintenance, and the lines rewritten over and over that run on the
// interpreter (see code_lines.h for the invariants).
#include "jit/code_lines.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kLineWords = (1u << 26) / 64; // 8 MB of bits
constexpr size_t kPageWords = (1u << 20) / 64; // 128 KB of bits

inline void clear_bit(u64 *bits, u32 n) { bits[n >> 6] &= ~(1ull << (n & 63)); }

inline u32 set_of(u32 line, u32 set_bits) { return (line * 0x9E3779B1u) >> (32 - set_bits); }

// Where in the boot ROM the code line at virtual address a lies, found as
// the fetch just translated it (with the MMU off a virtual address is the
// physical one); false when it lies elsewhere.
bool rom_offset(const JitCodeLines *c, u32 a, u32 *offset) {
    const JitRom &r = *c->rom;
    if (!r.size)
        return false;
    u32 pa = a;
    if (c->cpu->cp15.mmu_enabled && !(r.peek && r.peek(r.peek_user, a, &pa)))
        return false;
    *offset = pa - r.base;
    return *offset < r.size;
}

// The line reads now what it read when its bytes were kept. Only under the
// translation it was kept under: reading it under another could walk
// tables anew (and fault) where the guest never looked. `page` and `host`
// keep the last page looked up.
bool line_unchanged(const JitCodeLines *c, const JitLineCopy &k, u32 *page, const u8 **host) {
    if (k.stale)
        return false;
    const Arm9Cpu *cpu = c->cpu;
    // The ROM's bytes never change: such a line holds them as long as the
    // translation it was kept under stands (with the MMU off, always).
    if (k.rom)
        return !cpu->cp15.mmu_enabled || k.generation == cpu->cp15.generation;
    if (k.generation != cpu->cp15.generation)
        return false;
    const u32 a = k.line << 6;
    if ((a >> 12) != *page) {
        *page = a >> 12;
        *host = cpu->bus.read_page ? cpu->bus.read_page(cpu->bus.user, a) : nullptr;
    }
    return *host && std::memcmp(*host + (a & 0xFFF), k.bytes, 64) == 0;
}

// Drops the translations of every code line whose bytes changed since they
// were kept; true when any went.
bool drop_stale_lines(JitCodeLines *c) {
    bool dropped = false;
    size_t kept = 0;
    u32 page = ~0u;
    const u8 *host = nullptr;
    for (size_t i = 0; i < c->copies.size(); i++) {
        const JitLineCopy &k = c->copies[i];
        if (!jit_lines_is_code(c, k.line)) {
            c->copy_at.erase(k.line); // dropped by a store since
            continue;
        }
        if (!line_unchanged(c, k, &page, &host)) {
            jit_lines_invalidate(c, k.line, k.line);
            c->copy_at.erase(k.line);
            dropped = true;
            continue;
        }
        if (kept != i) {
            c->copies[kept] = k;
            c->copy_at[k.line] = (u32)kept;
        }
        kept++;
    }
    c->copies.resize(kept);
    return dropped;
}

// Code rewritten over and over (a CPU store dropped the same line's
// translations again and again within a short time) runs on the
// interpreter for a while instead of being translated anew each time.
void note_store_drop(JitCodeLines *c, u32 line) {
    using L = JitCodeLines;
    const u64 now = c->cpu->cycles;
    JitLineHeat *set = c->heat + set_of(line, L::kHeatSetBits) * L::kHeatWays;
    // The line's entry; else a free one, or one whose window has passed, or
    // the one counting for the longest.
    JitLineHeat *h = nullptr, *victim = set;
    for (u32 w = 0; w < L::kHeatWays; w++) {
        JitLineHeat &e = set[w];
        if (e.line_plus1 == line + 1) {
            h = &e;
            break;
        }
        if (!victim->line_plus1 || now - victim->since > L::kHeatWindow)
            continue;
        if (!e.line_plus1 || now - e.since > L::kHeatWindow || e.since < victim->since)
            victim = &e;
    }
    if (!h || now - h->since > L::kHeatWindow) {
        *(h ? h : victim) = {line + 1, 1, now};
        return;
    }
    if (++h->drops < L::kHotDrops)
        return;
    h->line_plus1 = 0;
    jit_lines_make_hot(c, line, now + L::kHotSpan);
    c->hot_entered++;
}

} // namespace

bool jit_lines_alloc(JitCodeLines *c) {
    c->lines = (u64 *)std::calloc(kLineWords, 8);
    c->pages = (u64 *)std::calloc(kPageWords, 8);
    return c->lines && c->pages;
}

void jit_lines_free(JitCodeLines *c) {
    std::free(c->lines);
    std::free(c->pages);
    c->lines = c->pages = nullptr;
}

// Every line with its bit set lies in a page with its bit set, and the 64
// lines of page p are word p of the line table: only the words of code pages
// are written, so a clear costs what was translated, not the 8 MB of the
// table.
void jit_lines_clear_bits(JitCodeLines *c) {
    for (u32 w = 0; w < kPageWords; w++) {
        u64 bits = c->pages[w];
        if (!bits)
            continue;
        c->pages[w] = 0;
        while (bits) {
            c->lines[w * 64 + (u32)__builtin_ctzll(bits)] = 0;
            bits &= bits - 1;
        }
    }
}

void jit_lines_forget(JitCodeLines *c) {
    c->lib->ClearCache();
    c->since_clear = 0;
    c->copies.clear();
    c->copy_at.clear();
    jit_lines_clear_bits(c);
    c->dropped = 1;
}

void jit_lines_mark(JitCodeLines *c, u32 addr, u32 word) {
    const u32 line = addr >> 6;
    jit_lines_mark_page(c, addr >> 12);
    u64 &bits = c->lines[line >> 6];
    const u64 mask = 1ull << (line & 63);
    if (bits & mask) {
        auto it = c->copy_at.find(line);
        if (it != c->copy_at.end()) {
            JitLineCopy &k = c->copies[it->second];
            u32 kept;
            std::memcpy(&kept, k.bytes + (addr & 0x3C), 4);
            if (kept != word)
                k.stale = 1;
        }
        return;
    }
    bits |= mask;
    auto [it, added] = c->copy_at.try_emplace(line, (u32)c->copies.size());
    if (added)
        c->copies.push_back({line, 0, 0, 0, {}});
    JitLineCopy &k = c->copies[it->second];
    const Arm9Cpu *cpu = c->cpu;
    k.generation = cpu->cp15.generation;
    k.rom = 0;
    const u8 *host = cpu->bus.read_page ? cpu->bus.read_page(cpu->bus.user, addr) : nullptr;
    u32 off;
    if (host) {
        k.stale = 0;
        std::memcpy(k.bytes, host + ((line << 6) & 0xFFF), 64);
    } else if (rom_offset(c, line << 6, &off)) {
        // The boot ROM's last page when the image fills it only in part: the
        // bus reads it the slow way, but its bytes never change (those past
        // the image read 0).
        const JitRom &r = *c->rom;
        k.stale = 0;
        k.rom = 1;
        for (u32 i = 0; i < 64; i++)
            k.bytes[i] = off + i < r.size ? r.host[off + i] : 0;
    } else {
        k.stale = 1; // nothing to compare with later: always dropped
    }
}

void jit_lines_invalidate(JitCodeLines *c, u32 first_line, u32 last_line) {
    for (u32 n = first_line;; n++) {
        // A whole word of clear bits skips 64 lines at once.
        if ((n & 63) == 0 && c->lines[n >> 6] == 0 && last_line - n >= 63) {
            n += 63;
        } else if (jit_lines_is_code(c, n)) {
            clear_bit(c->lines, n);
            c->lines_invalidated++;
            c->since_clear++;
            c->lib->InvalidateCacheRange(n << 6, 64);
            c->dropped = 1;
        }
        if (n >= last_line)
            break;
    }
}

void jit_lines_written(JitCodeLines *c, u32 first_line, u32 last_line) {
    jit_lines_invalidate(c, first_line, last_line);
    // Code another writer put over a hot line is new code: translated again.
    for (u32 i = 0; c->hot_lines && i < JitCodeLines::kHotSlots; i++) {
        const u32 line = c->hot[i].line_plus1 - 1;
        if (c->hot[i].line_plus1 && line >= first_line && line <= last_line)
            jit_lines_cool(c, line);
    }
}

void jit_lines_store(JitCodeLines *c, u32 line) {
    if (!jit_lines_is_code(c, line))
        return;
    jit_lines_invalidate(c, line, line);
    note_store_drop(c, line);
}

bool jit_lines_icache_regime(JitCodeLines *c) {
    if (c->cpu->cp15.generation == c->icache_generation)
        return false;
    c->icache_generation = c->cpu->cp15.generation;
    return true;
}

bool jit_lines_maintenance(JitCodeLines *c, JitCodeOp op, u32 value, u32 next_pc) {
    u32 line;
    switch (op) {
    case JIT_CODE_ALL: return drop_stale_lines(c);
    case JIT_CODE_LINE: line = value >> 6; break;
    case JIT_CODE_NEXT: line = next_pc >> 6; break;
    default: return false;
    }
    if (!jit_lines_is_code(c, line))
        return false;
    // Guests invalidate lines whose code did not change (whole ranges after
    // loading data, or out of habit): those keep their translations.
    auto it = c->copy_at.find(line);
    u32 page = ~0u;
    const u8 *host = nullptr;
    if (it != c->copy_at.end() && line_unchanged(c, c->copies[it->second], &page, &host))
        return false;
    jit_lines_invalidate(c, line, line);
    return true;
}

const JitHotLine *jit_lines_find_hot(const JitCodeLines *c, u32 line) {
    const JitHotLine *set = c->hot + set_of(line, JitCodeLines::kHotSetBits) * JitCodeLines::kHotWays;
    for (u32 w = 0; w < JitCodeLines::kHotWays; w++)
        if (set[w].line_plus1 == line + 1)
            return &set[w];
    return nullptr;
}

// A full set gives up the line closest to settling.
void jit_lines_make_hot(JitCodeLines *c, u32 line, u64 until) {
    JitHotLine *slot = jit_lines_find_hot(c, line);
    if (!slot) {
        JitHotLine *set = c->hot + set_of(line, JitCodeLines::kHotSetBits) * JitCodeLines::kHotWays;
        slot = set;
        for (u32 w = 0; w < JitCodeLines::kHotWays && slot->line_plus1; w++)
            if (!set[w].line_plus1 || set[w].until < slot->until)
                slot = &set[w];
        if (slot->line_plus1)
            jit_lines_cool(c, slot->line_plus1 - 1);
        c->hot_lines++;
    }
    *slot = {line + 1, until};
}

// What was made of the line while it was hot (an undefined instruction
// handing it back) goes.
void jit_lines_cool(JitCodeLines *c, u32 line) {
    if (JitHotLine *slot = jit_lines_find_hot(c, line)) {
        *slot = {};
        c->hot_lines--;
    }
    clear_bit(c->lines, line);
    c->lib->InvalidateCacheRange(line << 6, 64);
    c->dropped = 1;
}

// A hot line runs on the interpreter, which ends a run exactly at its cycle
// target, where translated code ends it at a block end: whether a line is
// hot decides where runs end and so where interrupts land. After a state
// load the JIT knows no code at all; the lines counted or hot here, those
// rewritten lately, are made so too (their translations go), so that the
// same stores count the same drops in both cases.
void jit_lines_forget_heat(JitCodeLines *c) {
    for (u32 i = 0; c->hot_lines && i < JitCodeLines::kHotSlots; i++)
        if (c->hot[i].line_plus1)
            jit_lines_cool(c, c->hot[i].line_plus1 - 1);
    for (JitLineHeat &h : c->heat)
        if (h.line_plus1 && jit_lines_is_code(c, h.line_plus1 - 1))
            jit_lines_invalidate(c, h.line_plus1 - 1, h.line_plus1 - 1);
    std::memset(c->heat, 0, sizeof c->heat);
    std::memset(c->hot, 0, sizeof c->hot);
    c->hot_lines = 0;
}
