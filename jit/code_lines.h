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
//   stubs dropped) when it cools;
// - the library holds translations only of lines whose bit is set, made
//   from their kept bytes unless those are stale, and the stubs of hot
//   lines;
// - whether a line still holds what it was translated from is judged by
//   its bytes alone, read through the guest's page tables without a trace
//   (never by the software TLB's history, which a load does not repeat); a
//   line kept from the boot ROM with the MMU off is not read again while the
//   MMU stays off, as the read would give the bytes kept;
// - where the JIT ends its runs and which lines it interprets follows from
//   the line bits, the two tables of rewritten lines and the count of drops
//   since the last whole clear, and from what the guest does: a save state
//   holds them all (jit_lines_state_save), so a machine that loads a state
//   decides as the one that saved it, whatever either translated before.
#pragma once
#include <unordered_map>
#include <vector>

#include <dynarmic/interface/A32/a32.h>

#include "cpu/arm9.h"
#include "jit/jit.h"

// What a CP15 c7 write does to translated code: nothing, drop it all
// (invalidate the whole I-cache or a set/way), drop the line at the address
// written (invalidate or prefetch an I-cache line), or drop the line of the
// next instruction (flush the prefetch buffer).
enum JitCodeOp : u8 { JIT_CODE_NONE, JIT_CODE_ALL, JIT_CODE_LINE, JIT_CODE_NEXT };
JitCodeOp jit_c7_code_op(u32 crm, u32 op2);

// Guest physical memory that never changes (the boot ROM) and its host
// bytes, for as many bytes as the image holds.
struct JitRom {
    u32 base, size;
    const u8 *host;
};

// Kept bytes of a code line: what its translations were made from.
struct JitLineCopy {
    u32 line;
    u8 stale; // a later fetch read something else, or nothing could be kept
    u8 rom;   // kept from the boot ROM while the MMU was off
    u8 bytes[64];
};

// A line whose translations CPU stores dropped lately.
struct JitLineHeat {
    u32 line_plus1;
    u32 drops;
    u64 since; // cycle count of the first drop counted
};

// The lines that run on the interpreter: one slot per line, `until` the
// cycle count up to which the line is interpreted.
struct JitHotTable {
    static constexpr u32 kSlots = 64;
    u32 line_plus1[kSlots];
    u64 until[kSlots];
    // One bit per hash of a line: clear for a line that is surely not hot,
    // so that the test made at every fetch, run and interpreted line costs
    // one bit for lines that are not.
    u64 filter[4];
};

struct JitCodeLines {
    Arm9Cpu *cpu;
    Dynarmic::A32::Jit *lib; // whose translations the lines drop
    // Reads a line's bytes without a trace in the machine (jit.h); without
    // it, the page the bus reads (a bus without an MMU: the tests').
    JitCodePeek peek;
    void *peek_user;
    // The boot ROM (the bridge's): lines kept from it with the MMU off are
    // not read again while it stays off.
    const JitRom *rom = nullptr;
    u64 *lines = nullptr; // 2^26 bits, one per line
    u64 *pages = nullptr; // 2^20 bits, one per 4 KB page
    u32 line_count = 0;   // lines whose bit is set
    std::vector<JitLineCopy> copies;
    std::unordered_map<u32, u32> copy_at; // line -> index in copies
    // Lines dropped since the last whole clear. The library keeps the links
    // that dropped blocks made to other blocks until its cache is cleared,
    // and patches every one of them again whenever a block they point to is
    // translated anew: code rewritten over and over (loaded overlays, a
    // test's many programs at one address) makes each new translation
    // slower. A whole clear after many drops bounds that.
    u64 since_clear = 0;
    // A loaded state says that the machine it came from held more lines
    // than a state can: everything goes at the frame start, as there.
    u8 clear_at_frame_start = 0;
    // Translations were dropped since the run driver cleared it at the start
    // of the run in progress: the library drops them when the run ends.
    u8 dropped = 0;
    // Counts every request to the library to drop translations (a line, a
    // hot line's stubs, everything): a store during which it moved ends
    // the run right after it.
    u64 drop_epoch = 0;
    // Lines that became code since the frame started. Translating costs
    // the library microseconds an instruction: a guest that runs through
    // memory it never ran before (a PC gone astray through zeroed RAM, 600 k
    // new instructions a frame) would take seconds a frame. Past
    // kFrameLines the frame goes on on the interpreter. The count follows
    // from the lines a state holds and what the guest runs, as the rest.
    static constexpr u32 kFrameLines = 512; // 32 KB of new code a frame
    u32 lines_this_frame = 0;
    u64 frames_interpreted = 0; // statistics: frames that reached kFrameLines
    u64 lines_invalidated = 0;  // statistics: lines whose translations went
    u64 hot_entered = 0;        // statistics: lines sent to the interpreter

    // Rewritten lines. Both tables hold any lines, wherever they lie, so
    // that routines at any distance (16 KB, 1 MB, or lines that share a
    // hash) are counted and run on the interpreter together: 128 lines
    // warming up and 64 hot ones cover a guest that rewrites a few dozen
    // routines at a time. A line whose translations CPU stores drop this
    // many times within the window runs on the interpreter for the span
    // (cycle counts: the window is about a frame, the span a few).
    static constexpr u32 kHeatSlots = 128, kHotSlots = JitHotTable::kSlots;
    static constexpr u32 kHotDrops = 4;
    static constexpr u64 kHeatWindow = 1u << 22;
    static constexpr u64 kHotSpan = 1u << 24;
    JitLineHeat heat[kHeatSlots] = {};
    JitHotTable hot = {};
    u32 hot_lines = 0; // lines in `hot`
};

// The frame has translated as many new lines as it may: the rest of it runs
// on the interpreter.
inline bool jit_lines_frame_full(const JitCodeLines *c) { return c->lines_this_frame >= JitCodeLines::kFrameLines; }

// The two bit tables, zero-filled; false when they cannot be allocated.
bool jit_lines_alloc(JitCodeLines *c);
void jit_lines_free(JitCodeLines *c);

inline bool jit_lines_is_code(const JitCodeLines *c, u32 line) { return (c->lines[line >> 6] >> (line & 63)) & 1; }
// A line of the page holds translated code now (its bit in `pages` may
// outlive them: it is cleared only by a whole clear). The 64 lines of page p
// are word p of the line table.
inline bool jit_lines_page_is_code(const JitCodeLines *c, u32 page) { return c->lines[page] != 0; }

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

// The instruction word (or halfword, `size` 2) at addr as the library read
// it when it translated addr's line; false when no bytes of the line are
// kept.
bool jit_lines_translated(const JitCodeLines *c, u32 addr, u32 size, u32 *word);

// Drops the translations of the code lines among [first, last].
void jit_lines_invalidate(JitCodeLines *c, u32 first_line, u32 last_line);
// Another writer changed [first, last]: code lines go, and hot lines among
// them (new code) are translated again.
void jit_lines_written(JitCodeLines *c, u32 first_line, u32 last_line);
// A CPU store hit a code line: its translations go, and a line rewritten
// again and again turns hot.
void jit_lines_store(JitCodeLines *c, u32 line);

// An I-cache maintenance operation: the code lines it covers whose bytes
// changed since they were translated go (a whole invalidation looks at every
// line); true when translations were dropped.
bool jit_lines_maintenance(JitCodeLines *c, JitCodeOp op, u32 value, u32 next_pc);

// The slot of a hot line, or -1.
int jit_lines_hot_slot(const JitCodeLines *c, u32 line);
// The bit of a line in the hot table's filter: Knuth's multiplicative hash,
// 2^32 divided by the golden ratio, whose top bits spread lines that lie
// close together or a power of two apart.
inline u32 jit_line_hash(u32 line) { return (line * 0x9E3779B1u) >> 24; }
inline bool jit_lines_hot(const JitCodeLines *c, u32 line) {
    const u32 h = jit_line_hash(line);
    return c->hot_lines && ((c->hot.filter[h >> 6] >> (h & 63)) & 1) && jit_lines_hot_slot(c, line) >= 0;
}
// The line runs on the interpreter up to the cycle count `until`.
void jit_lines_make_hot(JitCodeLines *c, u32 line, u64 until);
// The line is translated again.
void jit_lines_cool(JitCodeLines *c, u32 line);
// Forgets the hot lines and the counted drops (after a state load, whose
// own are restored next).
void jit_lines_forget_heat(JitCodeLines *c);

// What a save state holds of the code lines: every line whose bit is set
// (with a flag when its kept bytes no longer match what it holds), the
// count of drops since the last whole clear and the two tables of rewritten
// lines. Where the JIT ends its runs and which lines
// it interprets follows from these and from what the guest does after, so
// a machine that loaded them goes on as the one that saved them. At most
// JIT_STATE_LINES lines are held; a machine with more drops every translation
// at the next frame start, and one loaded from its state does the same.
// The bridge adds its own flags (JIT_STATE_FLAG_*) to the block's.
constexpr u32 JIT_STATE_LINES = 1u << 16;
constexpr u32 JIT_STATE_FLAG_JIT = 1;    // saved by a running JIT (a machine on the interpreter saves zeros)
constexpr u32 JIT_STATE_FLAG_REGIME = 4; // the translation regime changed since the last run
u64 jit_lines_state_size();
void jit_lines_state_save(const JitCodeLines *c, u8 *out, u32 bridge_flags);
// False when the block is malformed.
bool jit_lines_state_valid(const u8 *in);
// Replaces the lines with the block's (a valid one). The library's
// translations stay only where the block lists the line as code, not stale,
// and the loaded memory holds the bytes they were made from; the hand-back
// stubs of lines hot before and not in the block go too. Returns the
// bridge's flags.
u32 jit_lines_state_load(JitCodeLines *c, const u8 *in);
// A frame begins: true when everything is to be dropped, because more lines
// are code than a state can hold. The count of lines made code in the frame
// starts again.
bool jit_lines_frame_start(JitCodeLines *c);
