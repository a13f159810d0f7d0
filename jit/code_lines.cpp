// Code lines: the lines translated code was read from, their kept bytes for
// I-cache maintenance, and the lines rewritten over and over that run on the
// interpreter (see code_lines.h for the invariants).
#include "jit/code_lines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"

namespace {

constexpr size_t kLineWords = (1u << 26) / 64; // 8 MB of bits
constexpr size_t kPageWords = (1u << 20) / 64; // 128 KB of bits

// Clears a line's bit; true when it was set.
inline bool clear_line(JitCodeLines *c, u32 line) {
    u64 &w = c->lines[line >> 6];
    const u64 m = 1ull << (line & 63);
    if (!(w & m))
        return false;
    w &= ~m;
    c->line_count--;
    return true;
}

// The library drops what it translated from the line.
inline void drop_line(JitCodeLines *c, u32 line) {
    c->lib->InvalidateCacheRange(line << 6, 64);
    c->dropped = 1;
    c->drop_epoch++;
}

// The bytes the line holds now; false where no plain memory lies. Without
// the machine's peek (a bus without an MMU), the page the bus reads.
bool read_line(const JitCodeLines *c, u32 line, u8 out[64]) {
    const u32 a = line << 6;
    if (c->peek)
        return c->peek(c->peek_user, a, out);
    const Arm9Bus &bus = c->cpu->bus;
    const u8 *host = bus.read_page ? bus.read_page(bus.user, a) : nullptr;
    if (host)
        std::memcpy(out, host + (a & 0xFFF), 64);
    return host != nullptr;
}

// With the MMU off the line's address is physical, and one that begins in
// the boot ROM reads the ROM's bytes (zeros past the image's end), which
// never change.
inline bool in_rom(const JitCodeLines *c, u32 line) {
    return c->rom && c->rom->size && !c->cpu->cp15.mmu_enabled && (line << 6) - c->rom->base < c->rom->size;
}

// The line holds now what it held when its bytes were kept. A line kept
// from the boot ROM with the MMU off reads the same bytes again for as long
// as the MMU stays off: it is not read (a whole invalidation, which looks at
// every line, comes before each call of a routine rewritten over and over,
// and the ROM's lines are the loop that calls it).
bool line_unchanged(const JitCodeLines *c, const JitLineCopy &k) {
    if (k.stale)
        return false;
    if (k.rom && in_rom(c, k.line))
        return true;
    u8 now[64];
    return read_line(c, k.line, now) && std::memcmp(now, k.bytes, 64) == 0;
}

// Calls keep with the kept bytes of every code line, which it may change,
// and keeps those it returns true for; the copies of lines that are no
// longer code (dropped by a store since) go too.
template <typename F>
void sweep_copies(JitCodeLines *c, F keep) {
    size_t kept = 0;
    for (size_t i = 0; i < c->copies.size(); i++) {
        JitLineCopy &k = c->copies[i];
        if (!jit_lines_is_code(c, k.line) || !keep(k)) {
            c->copy_at.erase(k.line);
            continue;
        }
        // Moved only behind a copy that went (the usual sweep moves none).
        if (kept != i) {
            c->copy_at[k.line] = (u32)kept;
            c->copies[kept] = k;
        }
        kept++;
    }
    c->copies.resize(kept);
}

// Drops the translations of every code line whose bytes changed since they
// were kept; true when any went.
bool drop_stale_lines(JitCodeLines *c) {
    bool dropped = false;
    sweep_copies(c, [&](const JitLineCopy &k) {
        if (line_unchanged(c, k))
            return true;
        jit_lines_invalidate(c, k.line, k.line);
        dropped = true;
        return false;
    });
    return dropped;
}

// Code rewritten over and over (a CPU store dropped the same line's
// translations again and again within a short time) runs on the
// interpreter for a while instead of being translated anew each time.
void note_store_drop(JitCodeLines *c, u32 line) {
    using L = JitCodeLines;
    const u64 now = c->cpu->cycles;
    // The line's entry; else a free one or one whose window has passed (the
    // clock also goes back at a soft reset), else the one counting longest.
    JitLineHeat *h = nullptr, *victim = nullptr;
    bool victim_free = false;
    for (JitLineHeat &e : c->heat) {
        if (e.line_plus1 == line + 1) {
            h = &e;
            break;
        }
        const bool free = !e.line_plus1 || now - e.since > L::kHeatWindow;
        if (!victim || (free && !victim_free) || (free == victim_free && e.since < victim->since)) {
            victim = &e;
            victim_free = free;
        }
    }
    if (!h || now - h->since > L::kHeatWindow) {
        *(h ? h : victim) = {line + 1, 1, now};
        return;
    }
    if (++h->drops < L::kHotDrops)
        return;
    *h = {};
    jit_lines_make_hot(c, line, now + L::kHotSpan);
    c->hot_entered++;
}

void rebuild_filter(JitHotTable *t) {
    std::memset(t->filter, 0, sizeof t->filter);
    for (u32 i = 0; i < JitHotTable::kSlots; i++)
        if (t->line_plus1[i]) {
            const u32 h = jit_line_hash(t->line_plus1[i] - 1);
            t->filter[h >> 6] |= 1ull << (h & 63);
        }
}

// The bytes the line holds now, for a line that becomes code (or is
// restored as code from a state); stale when none can be read.
void keep_bytes(const JitCodeLines *c, JitLineCopy *k) {
    k->stale = !read_line(c, k->line, k->bytes);
    k->rom = !k->stale && in_rom(c, k->line);
}

// A line's bit goes up, with its bytes kept.
JitLineCopy &add_line(JitCodeLines *c, u32 line) {
    c->lines[line >> 6] |= 1ull << (line & 63);
    c->line_count++;
    jit_lines_mark_page(c, line >> 6);
    auto [it, added] = c->copy_at.try_emplace(line, (u32)c->copies.size());
    if (added)
        c->copies.push_back({line, 0, 0, {}});
    JitLineCopy &k = c->copies[it->second];
    keep_bytes(c, &k);
    return k;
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
    c->line_count = 0;
}

void jit_lines_forget(JitCodeLines *c) {
    c->lib->ClearCache();
    c->since_clear = 0;
    c->copies.clear();
    c->copy_at.clear();
    jit_lines_clear_bits(c);
    c->dropped = 1;
    c->drop_epoch++;
}

void jit_lines_mark(JitCodeLines *c, u32 addr, u32 word) {
    const u32 line = addr >> 6;
    jit_lines_mark_page(c, addr >> 12);
    if (jit_lines_is_code(c, line)) {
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
    add_line(c, line);
    if (++c->lines_this_frame == JitCodeLines::kFrameLines)
        c->frames_interpreted++;
}

bool jit_lines_translated(const JitCodeLines *c, u32 addr, u32 size, u32 *word) {
    auto it = c->copy_at.find(addr >> 6);
    if (it == c->copy_at.end() || c->copies[it->second].stale)
        return false;
    const u8 *p = c->copies[it->second].bytes + (addr & (size == 4 ? 0x3C : 0x3E));
    *word = size == 4 ? le32(p) : le16(p);
    return true;
}

void jit_lines_invalidate(JitCodeLines *c, u32 first_line, u32 last_line) {
    for (u32 n = first_line;; n++) {
        // A whole word of clear bits skips 64 lines at once.
        if ((n & 63) == 0 && c->lines[n >> 6] == 0 && last_line - n >= 63) {
            n += 63;
        } else if (clear_line(c, n)) {
            c->lines_invalidated++;
            c->since_clear++;
            drop_line(c, n);
        }
        if (n >= last_line)
            break;
    }
}

void jit_lines_written(JitCodeLines *c, u32 first_line, u32 last_line) {
    jit_lines_invalidate(c, first_line, last_line);
    // Code another writer put over a hot line is new code: translated again.
    for (u32 i = 0; c->hot_lines && i < JitHotTable::kSlots; i++) {
        const u32 line = c->hot.line_plus1[i] - 1;
        if (c->hot.line_plus1[i] && line >= first_line && line <= last_line)
            jit_lines_cool(c, line);
    }
}

void jit_lines_store(JitCodeLines *c, u32 line) {
    if (!jit_lines_is_code(c, line))
        return;
    jit_lines_invalidate(c, line, line);
    note_store_drop(c, line);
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
    if (it != c->copy_at.end() && line_unchanged(c, c->copies[it->second]))
        return false;
    jit_lines_invalidate(c, line, line);
    return true;
}

int jit_lines_hot_slot(const JitCodeLines *c, u32 line) {
    for (u32 i = 0; i < JitHotTable::kSlots; i++)
        if (c->hot.line_plus1[i] == line + 1)
            return (int)i;
    return -1;
}

// A full table gives up the line closest to settling.
void jit_lines_make_hot(JitCodeLines *c, u32 line, u64 until) {
    JitHotTable &t = c->hot;
    int slot = jit_lines_hot_slot(c, line);
    if (slot < 0) {
        slot = 0;
        for (u32 i = 0; i < JitHotTable::kSlots && t.line_plus1[slot]; i++)
            if (!t.line_plus1[i] || t.until[i] < t.until[slot])
                slot = (int)i;
        if (t.line_plus1[slot])
            jit_lines_cool(c, t.line_plus1[slot] - 1);
        c->hot_lines++;
    }
    t.line_plus1[slot] = line + 1;
    t.until[slot] = until;
    const u32 h = jit_line_hash(line);
    t.filter[h >> 6] |= 1ull << (h & 63);
}

// What was made of the line while it was hot (an undefined instruction
// handing it back) goes.
void jit_lines_cool(JitCodeLines *c, u32 line) {
    const int slot = jit_lines_hot_slot(c, line);
    if (slot >= 0) {
        c->hot.line_plus1[slot] = 0;
        c->hot.until[slot] = 0;
        c->hot_lines--;
        rebuild_filter(&c->hot);
    }
    clear_line(c, line);
    drop_line(c, line);
}

void jit_lines_forget_heat(JitCodeLines *c) {
    for (u32 i = 0; c->hot_lines && i < JitHotTable::kSlots; i++)
        if (c->hot.line_plus1[i])
            jit_lines_cool(c, c->hot.line_plus1[i] - 1);
    std::memset(c->heat, 0, sizeof c->heat);
    c->hot = {};
    c->hot_lines = 0;
}

// ---------------------------------------------------------------------------
// Save states.
// ---------------------------------------------------------------------------

namespace {

// Block layout, little-endian: flags (u32), line count (u32), drops since
// the last whole clear (u64, below 2^32: a run that starts with 4,096 or
// more clears them), the heat table (line + 1, drops, since: 16 bytes a
// slot), the hot table (line + 1, 0, until: 16 bytes a slot), then
// JIT_STATE_LINES words, the lines in ascending order with bit 31 set on
// those whose kept bytes are stale, zero after the last.
//
// Flag 1 told, in states of earlier versions, that an I-cache invalidation
// had been ordered under the TLB generation of the save; whether code
// changed is now judged by its bytes alone. The bit now marks every block a
// running JIT saves (JIT_STATE_FLAG_JIT), so that a state tells which CPU
// saved it even when its JIT held nothing yet. Loading ignores it, as every
// build since the old meaning went does: states with and without it load
// into any of them alike.
constexpr u32 kFlagOverCapacity = 2;
constexpr u32 kStaleBit = 1u << 31;
constexpr u64 kHeatAt = 16, kHotAt = kHeatAt + 16 * JitCodeLines::kHeatSlots;
constexpr u64 kLinesAt = kHotAt + 16 * JitHotTable::kSlots;
constexpr u32 kLineLimit = 1u << 26;

inline u64 le64(const u8 *p) { return le32(p) | (u64)le32(p + 4) << 32; }
inline void put_le64(u8 *p, u64 v) {
    put_le32(p, (u32)v);
    put_le32(p + 4, (u32)(v >> 32));
}

// Calls f with every code line, in order.
template <typename F>
void for_each_line(const JitCodeLines *c, F f) {
    for (u32 w = 0; w < kPageWords; w++) {
        for (u64 pages = c->pages[w]; pages; pages &= pages - 1) {
            const u32 p = w * 64 + (u32)__builtin_ctzll(pages);
            for (u64 bits = c->lines[p]; bits; bits &= bits - 1)
                f(p * 64 + (u32)__builtin_ctzll(bits));
        }
    }
}

// The code lines that no longer hold their kept bytes, in order.
std::vector<u32> changed_lines(const JitCodeLines *c) {
    std::vector<u32> changed;
    for (const JitLineCopy &k : c->copies)
        if (jit_lines_is_code(c, k.line) && !line_unchanged(c, k))
            changed.push_back(k.line);
    std::sort(changed.begin(), changed.end());
    return changed;
}

// The block lists exactly the code lines there are (stale or not).
bool same_lines(const JitCodeLines *c, const u8 *in, u32 n) {
    if (n != c->line_count)
        return false;
    u32 i = 0;
    bool same = true;
    for_each_line(c, [&](u32 line) { same = same && (le32(in + kLinesAt + 4ull * i++) & ~kStaleBit) == line; });
    return same;
}

} // namespace

u64 jit_lines_state_size() { return kLinesAt + 4ull * JIT_STATE_LINES; }

void jit_lines_state_save(const JitCodeLines *c, u8 *out, u32 bridge_flags) {
    std::memset(out, 0, jit_lines_state_size());
    const bool over = c->line_count > JIT_STATE_LINES;
    put_le32(out, bridge_flags | (over ? kFlagOverCapacity : 0));
    put_le64(out + 8, c->since_clear);
    for (u32 i = 0; i < JitCodeLines::kHeatSlots; i++) {
        u8 *e = out + kHeatAt + 16 * i;
        put_le32(e, c->heat[i].line_plus1);
        put_le32(e + 4, c->heat[i].drops);
        put_le64(e + 8, c->heat[i].since);
    }
    for (u32 i = 0; i < JitHotTable::kSlots; i++) {
        u8 *e = out + kHotAt + 16 * i;
        put_le32(e, c->hot.line_plus1[i]);
        put_le64(e + 8, c->hot.until[i]);
    }
    if (over)
        return;
    // Every code line has its kept bytes; the few that no longer match are
    // found in one pass over them, and the lines go out in order.
    const std::vector<u32> stale = changed_lines(c);
    u32 n = 0;
    for_each_line(c, [&](u32 line) {
        const bool fresh = !std::binary_search(stale.begin(), stale.end(), line);
        put_le32(out + kLinesAt + 4ull * n++, line | (fresh ? 0 : kStaleBit));
    });
    put_le32(out + 4, n);
}

bool jit_lines_state_valid(const u8 *in) {
    const u32 flags = le32(in), n = le32(in + 4);
    if ((flags & ~(JIT_STATE_FLAG_JIT | kFlagOverCapacity | JIT_STATE_FLAG_REGIME)) || n > JIT_STATE_LINES ||
        le32(in + 12))
        return false;
    if ((flags & kFlagOverCapacity) && n)
        return false;
    for (u32 i = 0; i < JitCodeLines::kHeatSlots; i++) {
        const u8 *e = in + kHeatAt + 16 * i;
        if (le32(e) > kLineLimit || le32(e + 4) >= JitCodeLines::kHotDrops ||
            (!le32(e) && (le32(e + 4) || le64(e + 8))))
            return false;
    }
    for (u32 i = 0; i < JitHotTable::kSlots; i++) {
        const u8 *e = in + kHotAt + 16 * i;
        if (le32(e) > kLineLimit || le32(e + 4) || (!le32(e) && le64(e + 8)))
            return false;
        for (u32 j = 0; le32(e) && j < i; j++) // a line holds one slot
            if (le32(in + kHotAt + 16 * j) == le32(e))
                return false;
    }
    // A hot line is never code.
    for (u32 i = 0; i < JitHotTable::kSlots; i++) {
        const u32 hot = le32(in + kHotAt + 16 * i);
        u32 lo = 0, hi = n;
        while (hot && lo < hi) {
            const u32 mid = (lo + hi) / 2, line = le32(in + kLinesAt + 4ull * mid) & ~kStaleBit;
            if (line == hot - 1)
                return false;
            if (line < hot - 1)
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    for (u32 i = 0; i < JIT_STATE_LINES; i++) {
        const u32 v = le32(in + kLinesAt + 4ull * i);
        if (i >= n ? v != 0
                   : (v & ~kStaleBit) >= kLineLimit ||
                         (i && (v & ~kStaleBit) <= (le32(in + kLinesAt + 4ull * (i - 1)) & ~kStaleBit)))
            return false;
    }
    return true;
}

namespace {

// A translation stays where the block vouches for its line and the line
// holds what it was made from; there the loaded machine runs what the saving
// one ran. The rest goes, to be translated from memory when it runs (a line
// of the block) or when it becomes code. The kept bytes are then the loaded
// memory's.

// The block's lines are the code lines there are (run-ahead, rewind): each
// copy is compared with the loaded memory where it lies.
void load_same_lines(JitCodeLines *c, const u8 *in, u32 n) {
    std::vector<u32> stale; // few
    for (u32 i = 0; i < n; i++)
        if (le32(in + kLinesAt + 4ull * i) & kStaleBit)
            stale.push_back(le32(in + kLinesAt + 4ull * i) & ~kStaleBit);
    sweep_copies(c, [&](JitLineCopy &k) {
        u8 now[64];
        const bool now_stale = !read_line(c, k.line, now) || std::binary_search(stale.begin(), stale.end(), k.line);
        if (k.stale || now_stale || std::memcmp(k.bytes, now, 64) != 0)
            drop_line(c, k.line);
        std::memcpy(k.bytes, now, 64);
        k.stale = now_stale;
        k.rom = !now_stale && in_rom(c, k.line);
        return true;
    });
}

// Other lines: the code lines become the block's.
void load_other_lines(JitCodeLines *c, const u8 *in, u32 n) {
    std::vector<JitLineCopy> before;
    before.reserve(c->line_count);
    for (const JitLineCopy &k : c->copies)
        if (jit_lines_is_code(c, k.line))
            before.push_back(k);
    jit_lines_clear_bits(c);
    c->copies.clear();
    c->copy_at.clear();
    for (u32 i = 0; i < n; i++) {
        const u32 v = le32(in + kLinesAt + 4ull * i);
        JitLineCopy &k = add_line(c, v & ~kStaleBit);
        if (v & kStaleBit)
            k.stale = 1;
    }
    for (const JitLineCopy &old : before) {
        auto it = c->copy_at.find(old.line);
        const JitLineCopy *now = it == c->copy_at.end() ? nullptr : &c->copies[it->second];
        if (old.stale || !now || now->stale || std::memcmp(old.bytes, now->bytes, 64) != 0)
            drop_line(c, old.line);
    }
}

} // namespace

u32 jit_lines_state_load(JitCodeLines *c, const u8 *in) {
    u32 hot_before[JitHotTable::kSlots];
    std::memcpy(hot_before, c->hot.line_plus1, sizeof hot_before);
    const u32 flags = le32(in), n = le32(in + 4);
    if (same_lines(c, in, n))
        load_same_lines(c, in, n);
    else
        load_other_lines(c, in, n);
    c->clear_at_frame_start = (flags & kFlagOverCapacity) != 0;
    c->since_clear = le64(in + 8);
    for (u32 i = 0; i < JitCodeLines::kHeatSlots; i++) {
        const u8 *e = in + kHeatAt + 16 * i;
        c->heat[i] = {le32(e), le32(e + 4), le64(e + 8)};
    }
    c->hot_lines = 0;
    for (u32 i = 0; i < JitHotTable::kSlots; i++) {
        const u8 *e = in + kHotAt + 16 * i;
        c->hot.line_plus1[i] = le32(e);
        c->hot.until[i] = le64(e + 8);
        c->hot_lines += c->hot.line_plus1[i] != 0;
    }
    rebuild_filter(&c->hot);
    for (u32 h : hot_before)
        if (h && !jit_lines_hot(c, h - 1))
            drop_line(c, h - 1);
    return flags & JIT_STATE_FLAG_REGIME;
}

bool jit_lines_frame_start(JitCodeLines *c) {
    const bool all = c->line_count > JIT_STATE_LINES || c->clear_at_frame_start;
    c->clear_at_frame_start = 0;
    c->lines_this_frame = 0;
    return all;
}
