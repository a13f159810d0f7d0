// Code lines: which 64-byte lines of the guest's address space the library
// translated code from, the bytes each held then, and the lines rewritten
// over and over that run on the interpreter instead of being translated
// anew each time.
//
// Invariants the rest of the bridge relies on:
// - a line's bit is set from the fetch that made it code until its
//   translations are dropped (a store, another writer, I-cache maintenance
//   that found it changed, a clear); every line whose bit is set lies in a
//   page whose bit is set, and a page's bit stays until a clear;
// - a line's translations are dropped only through these functions, which
//   count it and note that code went during the run in progress;
// - a hot line is never code: its fetches hand every instruction back, so
//   stores to it drop nothing; it is translated again (and its hand-back
//   stubs dropped) when it cools.
#pragma once
#include <unordered_map>
#include <vector>

#include <dynarmic/interface/A32/a32.h>

#include "cpu/arm9.h"

// What a CP15 c7 write does to translated code: nothing, drop it all
// (invalidate the whole I-cache or a set/way), drop the line at the address
// written (invalidate or prefetch an I-cache line), or drop the line of the
// next instruction (flush the prefetch buffer).
enum JitCodeOp : u8 { JIT_CODE_NONE, JIT_CODE_ALL, JIT_CODE_LINE, JIT_CODE_NEXT };
JitCodeOp jit_c7_code_op(u32 crm, u32 op2);

// Guest physical memory that never changes (the boot ROM) and its host
// bytes, for as many bytes as the image holds; with the MMU on, the TLB
// lookup that finds a virtual address's physical one.
struct JitRom {
    u32 base, size;
    const u8 *host;
    bool (*peek)(void *user, u32 vaddr, u32 *paddr);
    void *peek_user;
};

// Kept bytes of a code line.
struct JitLineCopy {
    u32 line;
    u32 generation; // the CP15 generation it was kept under
    u8 stale;       // a later fetch read something else
    u8 rom;         // a line of the boot ROM, which never changes
    u8 bytes[64];
};

// A line whose translations CPU stores dropped lately.
struct JitLineHeat {
    u32 line_plus1;
    u32 drops;
    u64 since; // cycle count of the first drop counted
};

// A line that runs on the interpreter.
struct JitHotLine {
    u32 line_plus1;
    u64 until; // cycle count up to which the line is interpreted
};

struct JitCodeLines {
    Arm9Cpu *cpu;
    Dynarmic::A32::Jit *lib; // whose translations the lines drop
    const JitRom *rom;
    u64 *lines = nullptr; // 2^26 bits, one per line
    u64 *pages = nullptr; // 2^20 bits, one per 4 KB page
    std::vector<JitLineCopy> copies;
    std::unordered_map<u32, u32> copy_at; // line -> index in copies
    // The CP15 generation at the last whole clear ordered by an I-cache
    // invalidation.
    u32 icache_generation = 0;
    // Lines dropped since the last whole clear. The library keeps the links
    // that dropped blocks made to other blocks until its cache is cleared,
    // and patches every one of them again whenever a block they point to is
    // translated anew: code rewritten over and over (loaded overlays, a
    // test's many programs at one address) makes each new translation
    // slower. A whole clear after many drops bounds that.
    u64 since_clear = 0;
    // Translations were dropped since the run driver cleared it at the start
    // of the run in progress: the library drops them when the run ends.
    u8 dropped = 0;
    u64 lines_invalidated = 0; // statistics: lines whose translations went
    u64 hot_entered = 0;       // statistics: lines sent to the interpreter

    // Rewritten lines. Both tables are set-associative, the set chosen by a
    // hash of the line number, so that lines at any distance (routines 16 KB
    // or 1 MB apart) can be counted and run on the interpreter together.
    // Heat: 256 sets of 4 lines; a guest rewrites a few routines at a time,
    // so a set rarely holds more than one line that is still warming up.
    // Hot: 32 sets of 8 lines, so that any 8 lines can be hot together and
    // a test, made at every fetch and every run, looks at 8 entries.
    static constexpr u32 kHeatWays = 4, kHeatSetBits = 8, kHotWays = 8, kHotSetBits = 5;
    static constexpr u32 kHeatSlots = kHeatWays << kHeatSetBits, kHotSlots = kHotWays << kHotSetBits;
    // A line whose translations CPU stores drop this many times within the
    // window runs on the interpreter for the span (cycle counts: the window
    // is about a frame, the span a few).
    static constexpr u32 kHotDrops = 4;
    static constexpr u64 kHeatWindow = 1u << 22;
    static constexpr u64 kHotSpan = 1u << 24;
    JitLineHeat heat[kHeatSlots] = {};
    JitHotLine hot[kHotSlots] = {};
    u32 hot_lines = 0; // lines in `hot`
};

// The two bit tables, zero-filled; false when they cannot be allocated.
bool jit_lines_alloc(JitCodeLines *c);
void jit_lines_free(JitCodeLines *c);

inline bool jit_lines_is_code(const JitCodeLines *c, u32 line) { return (c->lines[line >> 6] >> (line & 63)) & 1; }
inline bool jit_lines_page_is_code(const JitCodeLines *c, u32 page) { return (c->pages[page >> 6] >> (page & 63)) & 1; }

// Clears the line and page bits (not the kept bytes).
void jit_lines_clear_bits(JitCodeLines *c);
// Drops every translation and forgets every line.
void jit_lines_forget(JitCodeLines *c);

// The library read `word` at addr to translate it: the line becomes code and
// its bytes are kept, so that I-cache maintenance can find the lines written
// behind the JIT's back (through another virtual alias of the same memory)
// and drop exactly those. A later fetch that reads something else in a line
// already code marks the kept bytes stale.
void jit_lines_mark(JitCodeLines *c, u32 addr, u32 word);
// The page holds code (also a hot line's page, whose lines are not code).
inline void jit_lines_mark_page(JitCodeLines *c, u32 page) { c->pages[page >> 6] |= 1ull << (page & 63); }

// Drops the translations of the code lines among [first, last].
void jit_lines_invalidate(JitCodeLines *c, u32 first_line, u32 last_line);
// Another writer changed [first, last]: code lines go, and hot lines among
// them (new code) are translated again.
void jit_lines_written(JitCodeLines *c, u32 first_line, u32 last_line);
// A CPU store hit a code line: its translations go, and a line rewritten
// again and again turns hot.
void jit_lines_store(JitCodeLines *c, u32 line);

// An I-cache maintenance operation other than a whole invalidation under a
// new TLB generation (jit_lines_icache_regime tells that one, which clears
// everything); true when translations were dropped.
bool jit_lines_maintenance(JitCodeLines *c, JitCodeOp op, u32 value, u32 next_pc);
// A whole invalidation under another TLB generation than the last one: most
// lines were kept under an older one, and everything goes at once.
bool jit_lines_icache_regime(JitCodeLines *c);

const JitHotLine *jit_lines_find_hot(const JitCodeLines *c, u32 line);
inline JitHotLine *jit_lines_find_hot(JitCodeLines *c, u32 line) {
    return const_cast<JitHotLine *>(jit_lines_find_hot(static_cast<const JitCodeLines *>(c), line));
}
inline bool jit_lines_hot(const JitCodeLines *c, u32 line) { return c->hot_lines && jit_lines_find_hot(c, line); }
// The line runs on the interpreter up to the cycle count `until`.
void jit_lines_make_hot(JitCodeLines *c, u32 line, u64 until);
// The line is translated again.
void jit_lines_cool(JitCodeLines *c, u32 line);
// Forgets the hot lines and the counted drops (at a frame start, after a
// state load): the lines rewritten lately lose their translations too.
void jit_lines_forget_heat(JitCodeLines *c);
