// The JIT bridge's internals, shared by the files of jit/ and by its tests.
//
// `Bridge` is the object dynarmic calls back: it answers the library's memory
// callbacks through the CPU record's bus, keeps the host page table that lets
// translated code reach plain RAM directly, rewrites the instruction words
// the library must not translate itself (see rules.cpp) and records why a run
// ended (run.cpp). Which lines hold translated code, and which run on the
// interpreter, is its JitCodeLines (code_lines.h).
//
// A run must go on from a save state exactly as it did in the machine that
// saved it, whatever either machine translated before. What decides where a
// run ends and what it charges is in the state's record (the code lines, the
// rewritten lines, the count of drops, the regime flag: code_lines.h). Every
// other thing the bridge keeps is one of these, none of which can change a
// run:
// - the library's translations and its links between them: they are made
//   from the bytes the code lines vouch for, and a run ends only where the
//   guest's instructions say (run.cpp), never where a link or a cached
//   lookup would;
// - caches of what the bus would answer (host_pages, read_pages,
//   mapped_pages, page_miss, read_miss, rom): a hit gives the bytes a bus
//   access gives, and a store to a code page always takes the callbacks,
//   which end the run as the record says;
// - what one translation or one run is doing (xl, the selection in
//   rules.cpp, stop, stepping, irq_rose, ticks_credit, handback*): set
//   afresh for each;
// - copies of the record's registers (lib_cpsr, lib_fpscr): compared with
//   the record at every run start;
// - statistics (the counters, handback_sites) and the cross-check's
//   accesses, read by nothing that runs the guest.
// What a hand-back or a CallSVC site does is decided from the instruction
// word the translation read (translated_word), not from a table of sites: a
// word may begin one block and lie inside another, each treating it its own
// way, and a table by address could hold only one of them.
#pragma once
#include <array>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>
#include <dynarmic/interface/A32/coprocessor.h>

#include "cpu/arm9.h"
#include "jit/alu.h"
#include "jit/code_lines.h"
#include "jit/jit.h"
#include "jit/watchdog.h"

// One data access recorded while `recording` is set (the cross-check replays
// them): the aligned address, the value as it crossed the bus.
struct JitAccess {
    u32 address;
    u32 value;
    u8 size;
    u8 is_write;
};

// What the bridge does with an instruction word before the library sees it.
enum JitRule : u8 {
    JIT_TRANSLATE, // the library translates the word as it is
    JIT_HANDBACK,  // an undefined instruction instead: the interpreter executes the word
    JIT_NOP,       // no code (CP15 c7 operations other than I-cache invalidation)
    JIT_MSR,       // a software interrupt with the word's condition: an MSR request
    JIT_ICACHE,    // a software interrupt: I-cache maintenance drops stale code and ends the run
};

JitRule jit_arm_rule(u32 word);
// The rule for an ARM word that begins a block while runs halt after memory
// accesses: a conditional flag write there is a CallSVC site (JIT_MSR), or
// handed back when the VFP's (rules.cpp).
JitRule jit_arm_first_rule(u32 word);
// The CallSVC site the rules put for an ARM word: a software interrupt with
// the word's condition.
inline u32 jit_arm_site(u32 w) { return (w & 0xF0000000u) | 0x0F000000u | (w & 0x00FFFFFFu); }
// A 16-bit Thumb instruction that stands alone (not the first half of a
// BL/BLX pair, which jit_thumb_pair_rule judges with its second half).
JitRule jit_thumb_rule(u32 half);
JitRule jit_thumb_pair_rule(u32 first, u32 second);

// Halt reasons of the bridge (the library's UserDefined1-4).
constexpr Dynarmic::HaltReason JIT_HALT_HANDBACK = Dynarmic::HaltReason::UserDefined1;
constexpr Dynarmic::HaltReason JIT_HALT_INTERRUPT = Dynarmic::HaltReason::UserDefined2;
constexpr Dynarmic::HaltReason JIT_HALT_ABORT = Dynarmic::HaltReason::UserDefined3;
constexpr Dynarmic::HaltReason JIT_HALT_CODE = Dynarmic::HaltReason::UserDefined4;

// Settings of the bridge, read through common/env.
struct JitEnv {
    // at every jit_init
    u32 optimizations;   // VFLASH_JITOPT (hexadecimal), default 0xFFF1
    bool page_table;     // off with VFLASH_JITCHECK present or VFLASH_JITTABLE=0...
    bool halt_on_memory; // off with VFLASH_JITHALTMEM=0...
    bool stats;          // VFLASH_JITSTATS present
    u32 block_limit;     // VFLASH_JITBLOCK: most instructions per block (1-256), default 256
};

class Bridge final : public Dynarmic::A32::UserCallbacks, public Dynarmic::A32::Coprocessor {
  public:
    explicit Bridge(Arm9Cpu *cpu);
    ~Bridge() override;

    // Translation (rules.cpp).
    std::optional<u32> MemoryReadCode(u32 vaddr) override;
    bool block_ends_at(u32 here);
    u32 fetch_arm(u32 pc, u32 word, bool hot_line);
    u32 fetch_thumb(u32 word, bool hot_line);
    void PreCodeTranslationHook(bool is_thumb, u32 pc, Dynarmic::A32::IREmitter &ir) override;
    u64 GetTicksForCode(bool is_thumb, u32 vaddr, u32 instruction) override;

    // Data accesses (bridge.cpp).
    bool IsReadOnlyMemory(u32 vaddr) override;
    u8 MemoryRead8(u32 vaddr) override;
    u16 MemoryRead16(u32 vaddr) override;
    u32 MemoryRead32(u32 vaddr) override;
    u64 MemoryRead64(u32 vaddr) override;
    void MemoryWrite8(u32 vaddr, u8 value) override;
    void MemoryWrite16(u32 vaddr, u16 value) override;
    void MemoryWrite32(u32 vaddr, u32 value) override;
    void MemoryWrite64(u32 vaddr, u64 value) override;

    // Run control (run.cpp).
    void InterpreterFallback(u32 pc, size_t num_instructions) override;
    void CallSVC(u32 swi) override;
    void ExceptionRaised(u32 pc, Dynarmic::A32::Exception exception) override;
    void AddTicks(u64 ticks) override;
    u64 GetTicksRemaining() override;

    // The trapping coprocessor installed in every slot but the VFP's: any
    // coprocessor instruction the rules let through raises an exception,
    // which hands it back, instead of stopping the process.
    std::optional<Callback> CompileInternalOperation(bool, unsigned, Dynarmic::A32::CoprocReg, Dynarmic::A32::CoprocReg,
                                                     Dynarmic::A32::CoprocReg, unsigned) override;
    CallbackOrAccessOneWord CompileSendOneWord(bool, unsigned, Dynarmic::A32::CoprocReg, Dynarmic::A32::CoprocReg,
                                               unsigned) override;
    CallbackOrAccessTwoWords CompileSendTwoWords(bool, unsigned, Dynarmic::A32::CoprocReg) override;
    CallbackOrAccessOneWord CompileGetOneWord(bool, unsigned, Dynarmic::A32::CoprocReg, Dynarmic::A32::CoprocReg,
                                              unsigned) override;
    CallbackOrAccessTwoWords CompileGetTwoWords(bool, unsigned, Dynarmic::A32::CoprocReg) override;
    std::optional<Callback> CompileLoadWords(bool, bool, Dynarmic::A32::CoprocReg, std::optional<u8>) override;
    std::optional<Callback> CompileStoreWords(bool, bool, Dynarmic::A32::CoprocReg, std::optional<u8>) override;

    // The tables are zero-filled by the allocator: creating the bridge
    // touches none of their pages.
    static void *operator new(size_t size, const std::nothrow_t &) noexcept;
    static void operator delete(void *p) noexcept;

    // Internal operations.
    void map_page(u32 addr);
    void map_read_page(u32 addr, u32 p);
    u32 read_slow(u32 addr, u32 size);
    const u8 *direct_read(u32 addr, u32 size) const;
    void write_common(u32 addr, u32 value, u32 size);
    void resync_page_table();
    void forget_code(); // translations, code lines and pages, host mappings
    void forget_misses();
    void unmap_all();
    // The library read `word` at addr to translate it.
    void mark_code(u32 addr, u32 word);
    // A conditional flag write that began a block (run.cpp).
    void run_conditional_first(u32 at, u32 word);
    // A CP15 c7 operation; true when translations were dropped.
    bool code_maintenance(JitCodeOp op, u32 value, u32 next_pc);
    bool line_hot(u32 line) const { return jit_lines_hot(&code, line); }

    Arm9Cpu *cpu;
    std::unique_ptr<Dynarmic::A32::Jit> jit;
    u64 budget = 0;
    u64 ticks_used = 0;
    u8 handback = 0;
    u8 handback_svc = 0;
    u8 running = 0;
    u8 abort_requested = 0;
    u32 cp15_seen[19] = {};
    u32 handback_pc = 0;
    u64 handback_count = 0;
    u64 runs = 0, given_back = 0, code_words_read = 0, clears = 0, memory_accesses = 0, cycles_run = 0, run_ns = 0;
    u64 msrs = 0;
    std::unordered_map<u32, u64> handback_sites;
    // Zero from the allocator (operator new above), not from an initialiser.
    std::array<u8 *, 1u << 20> host_pages;
    std::vector<u32> mapped_pages; // pages with a host_pages or read_pages entry
    // Per page, the miss epoch in which its read-write lookup failed: such a
    // page is not looked up again until the TLB generation or the
    // translation regime changes.
    u32 *page_miss = nullptr; // 2^20 entries
    u32 tlb_generation_seen = 0;
    // Host pages the read callbacks serve directly, without the bus: pages
    // that cannot enter host_pages because they hold code (stores there must
    // reach the write callbacks) or are read-only (the boot ROM). Valid, like
    // host_pages, for the TLB generation tlb_generation_seen.
    const u8 **read_pages = nullptr; // 2^20 entries
    // Per page, the miss epoch in which its read lookup failed (registers).
    u32 *read_miss = nullptr; // 2^20 entries
    // Counts the spans in which failed lookups stand (page_miss and read_miss
    // hold it): a new one at every change of the TLB generation or the
    // translation regime and at a flush. Starts at 1 so that the zeroed
    // tables name none.
    u32 miss_epoch = 1;
    // Guest physical memory that never changes (the boot ROM) and its host
    // bytes: with the MMU off the read callbacks serve it directly and the
    // library may fold loads from it into constants.
    JitRom rom = {};
    // The lines translated code was read from, and the hot lines.
    JitCodeLines code;
    // What the library's registers held at the end of the last run (the
    // record's values are stored into it only when they differ).
    u8 lib_state_valid = 0;
    u32 lib_cpsr = 0;
    u32 lib_fpscr = 0;
    // The library's register arrays (they live as long as the Jit).
    u32 *lib_regs = nullptr;
    u32 *lib_ext_regs = nullptr;
    // The last run ended with halt reasons of the bridge set.
    u8 halt_left = 0;
    u8 use_page_table = 0;
    u8 recording = 0;
    std::vector<JitAccess> accesses;
    const u32 *irq_outputs = nullptr;
    JitEnv env = {};
    // Started with the statistics; stopped before the bridge goes.
    std::unique_ptr<JitWatchdog> watchdog;

    // A store by translated code during which translations were dropped
    // (it wrote over code, or started a copy over code) or an interrupt
    // output rose ends the run right after its access, wherever the run
    // stands and whatever the library translated before: run.cpp finishes
    // the instruction on the interpreter. Only with the halt check after
    // memory accesses, and not in single steps, which end anyway.
    struct StoreStop {
        u8 pending;
        u8 has_old; // the word a store over code replaced (a swap reads it back)
        u32 end;    // the instruction has written the bytes below this address
        u32 old_addr, old_value;
    } stop = {};
    u8 stepping = 0; // the run in progress is a single step
    // While the library is probed on this Jit at start (lib_internals.cpp),
    // the probe's callbacks answer for the bridge's.
    Dynarmic::A32::UserCallbacks *probe = nullptr;
    u8 irq_rose = 0; // an interrupt output rose during the current store

    // Ticks the run charged that the interpreter charges again (an MSR
    // request handed back after the library counted it).
    u64 ticks_credit = 0;
    // The instruction at addr (`size` 4 or 2) as the library read it to
    // translate it: the line's kept bytes while they stand, else what
    // memory holds (the same, unless code was changed behind an alias
    // without the maintenance that drops it). What a hand-back or a CallSVC
    // site does is decided from this word alone.
    u32 translated_word(u32 addr, u32 size) const;

    // The translation in progress (rules.cpp): the library fetches the words
    // of one block in order, so the bridge follows it to know which halfword
    // a Thumb fetch is for and how the library will count the block's cycles.
    struct Translation {
        u8 active;
        u8 thumb;
        u8 second_half; // Thumb: the next fetch is the second half of a pair
        u8 state;       // condition model: none, translating, trailing
        u8 first;       // the next instruction is the block's first
        u32 count;      // instructions fetched
        u32 start;      // block start address
        u32 next;       // address of the next instruction
        u32 cond;       // condition of the conditional run
        u32 pending_pc; // the instruction whose ticks the library asks next
        u64 pending_ticks;
        u32 pending_word; // the (substituted) word of that instruction
        u64 pass_ticks, fail_ticks;
        u32 ticks_before; // the interpreter's cycles for the block's instructions so far
        u8 marked;        // D31 holds the mark of the instruction before
        JitSelect select; // the block's selected conditional data processing (alu.h)
    } xl = {};
    // Before each store instruction, translated code notes in D31 (a
    // register this CPU's VFP never uses) the store's address and the cycles
    // of the block's instructions before it: a store that ends the run
    // mid-block is charged from them (rules.cpp, run.cpp).
    void mark_store(u32 pc, Dynarmic::A32::IREmitter &ir);
};

extern Bridge *g_bridge;

// Substituted words.
constexpr u32 JIT_ARM_UDF = 0xE7F000F0;
constexpr u32 JIT_ARM_NOP = 0xE1A00000;
constexpr u32 JIT_THUMB_UDF = 0xDE00;
constexpr u32 JIT_ARM_SELF_BRANCH = 0xEAFFFFFE;
constexpr u32 JIT_THUMB_SELF_BRANCH = 0xE7FE;

// Environment (env.cpp).
JitEnv jit_read_env();

// Run driver (run.cpp). One run towards the cycle target; nonzero when
// instructions were handed back or interpreted, or the run was aborted.
u8 jit_run_slice(Bridge *b, Arm9Cpu *cpu, u64 target, bool single_step);
void jit_copy_state_out(Bridge *b);

// An interrupt the CPU would take is up (its mask bit clear).
inline bool jit_interrupt_due(const Bridge *b, const Arm9Cpu *cpu) {
    const u32 *out = b->irq_outputs;
    return out && ((out[0] && !(cpu->cpsr & ARM9_CPSR_I)) || (out[1] && !(cpu->cpsr & ARM9_CPSR_F)));
}

// Test hook: called after every run that copied its registers back, before
// any hand-back (null outside tests).
extern void (*jit_test_after_run)(Bridge *b, Arm9Cpu *cpu);

// Test hook: drops everything the bridge keeps beside its block of the save
// state (every translation, the host page maps, the failed lookups, the
// library's registers as last seen) and takes the block back, as a new
// machine that loaded this one's state would hold them. Between runs, or
// from jit_test_after_run when no store stop is pending.
void jit_test_forget_beside_state();

// Cross-check (check.cpp): the interpreter replays every instruction the
// JIT runs, on a copy of the CPU record whose bus serves the data accesses
// the JIT recorded, and the first differences are reported.
struct JitCheckReplay {
    Bridge *bridge;
    Arm9Cpu *cpu;     // the real record
    u64 next_access;  // next recorded access to match
    u32 insn_address; // instruction being replayed
    u8 fetch_passed;  // its fetch has been served
    u8 mismatch_reported;
    u32 insn_word; // what its fetch returns: the word read before the JIT ran
};

// The cross-check is on for this cycle count (VFLASH_JITCHECK differences
// left to report, from VFLASH_JITCHECK_FROM cycles on).
bool jitcheck_active(const Arm9Cpu *cpu);
// One cross-checked instruction; the run's result (nonzero: not compared).
u8 jitcheck_step(Bridge *b, Arm9Cpu *cpu, u64 target);
u32 jitcheck_replay_read(JitCheckReplay *c, u32 addr, u32 size);
void jitcheck_replay_write(JitCheckReplay *c, u32 addr, u32 value, u32 size);
u32 jitcheck_replay_read32(void *user, u32 addr);
u32 jitcheck_replay_read16(void *user, u32 addr);
u32 jitcheck_replay_read8(void *user, u32 addr);
void jitcheck_replay_write32(void *user, u32 addr, u32 value);
void jitcheck_replay_write16(void *user, u32 addr, u32 value);
void jitcheck_replay_write8(void *user, u32 addr, u32 value);

// Interprets at least one instruction, up to the cycle target, an interrupt
// due or a soft reset (run.cpp).
void jit_interpret(Bridge *b, Arm9Cpu *cpu, u64 target);
// Interprets while the PC is in a line that runs on the interpreter, up to
// the cycle target, an interrupt due or a soft reset (run.cpp); true when it
// ran and the PC left the line (false: it stopped for something else).
bool jit_interpret_hot(Bridge *b, Arm9Cpu *cpu, u64 target);

// VFLASH_JITSTATS, read once per process (run.cpp).
bool jit_stats_enabled();
