// The bridge object: creation and the library's configuration, the data
// memory callbacks through the CPU record's bus, the host page table and the
// tracking of translated code lines.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/log.h"
#include "jit/bridge.h"

Bridge *g_bridge = nullptr;
const u64 *jit_code_line_bits = nullptr;

namespace {

constexpr size_t kLineWords = (1u << 26) / 64; // 8 MB of bits
constexpr size_t kPageWords = (1u << 20) / 64; // 128 KB of bits
constexpr size_t kPages = 1u << 20;

inline bool test_bit(const u64 *bits, u32 n) { return (bits[n >> 6] >> (n & 63)) & 1; }
inline void clear_bit(u64 *bits, u32 n) { bits[n >> 6] &= ~(1ull << (n & 63)); }

} // namespace

Bridge::Bridge(Arm9Cpu *c) : cpu(c) {}

Bridge::~Bridge() {
    if (watchdog)
        jit_watchdog_stop(watchdog.get());
    // The library's code refers to this object's page table: it goes first.
    jit.reset();
    std::free(code_lines);
    std::free(code_pages);
    std::free(page_miss);
}

// ---------------------------------------------------------------------------
// Page table and code tracking.
// ---------------------------------------------------------------------------

void Bridge::unmap_all() {
    for (u32 p : mapped_pages)
        host_pages[p] = nullptr;
    mapped_pages.clear();
}

// A change of the TLB generation may have moved any page: every mapping goes.
// Translations stay; only a change of the translation regime drops them.
void Bridge::resync_page_table() {
    if (cpu->cp15.generation == tlb_generation_seen)
        return;
    unmap_all();
    tlb_generation_seen = cpu->cp15.generation;
}

void Bridge::map_page(u32 addr) {
    const u32 p = addr >> 12;
    if (!use_page_table || host_pages[p] || test_bit(code_pages, p) || !cpu->bus.rw_page)
        return;
    resync_page_table();
    if (page_miss[p] == tlb_generation_seen + 1)
        return;
    u8 *host = cpu->bus.rw_page(cpu->bus.user, addr);
    // The lookup may refill the bus's TLB and so advance the generation: the
    // answer then belongs to a translation that is already gone.
    if (cpu->cp15.generation != tlb_generation_seen) {
        resync_page_table();
        return;
    }
    if (host) {
        host_pages[p] = host;
        mapped_pages.push_back(p);
    } else {
        page_miss[p] = tlb_generation_seen + 1;
    }
}

void Bridge::invalidate_lines(u32 first_line, u32 last_line) {
    for (u32 n = first_line;; n++) {
        // A whole word of clear bits skips 64 lines at once.
        if ((n & 63) == 0 && code_lines[n >> 6] == 0 && last_line - n >= 63) {
            n += 63;
        } else if (test_bit(code_lines, n)) {
            clear_bit(code_lines, n);
            lines_invalidated++;
            lines_since_clear++;
            jit->InvalidateCacheRange(n << 6, 64);
            if (running)
                invalidated_in_run = 1;
        }
        if (n >= last_line)
            break;
    }
}

void Bridge::forget_code() {
    jit->ClearCache();
    lines_since_clear = 0;
    std::memset(code_lines, 0, kLineWords * 8);
    std::memset(code_pages, 0, kPageWords * 8);
    unmap_all();
    tlb_generation_seen = cpu->cp15.generation;
    if (running)
        invalidated_in_run = 1;
}

// ---------------------------------------------------------------------------
// Data accesses.
// ---------------------------------------------------------------------------

u8 Bridge::MemoryRead8(u32 a) {
    resync_page_table();
    memory_accesses++;
    u32 v = cpu->bus.read8(cpu->bus.user, a) & 0xFF;
    if (recording)
        accesses.push_back({a, v, 1, 0});
    map_page(a);
    return (u8)v;
}

u16 Bridge::MemoryRead16(u32 a) {
    resync_page_table();
    memory_accesses++;
    u32 v = cpu->bus.read16(cpu->bus.user, a & ~1u) & 0xFFFF;
    if (recording)
        accesses.push_back({a & ~1u, v, 2, 0});
    map_page(a);
    return (u16)v;
}

// An unaligned word load in ARM state gives the aligned word rotated, as on
// ARMv5; this CPU's Thumb loads read the aligned word as it is. (The state
// cannot change inside a block, so the library's CPSR tells which.)
u32 Bridge::MemoryRead32(u32 a) {
    resync_page_table();
    memory_accesses++;
    u32 v = cpu->bus.read32(cpu->bus.user, a & ~3u);
    if (recording)
        accesses.push_back({a & ~3u, v, 4, 0});
    map_page(a);
    const u32 rot = 8 * (a & 3);
    if (rot == 0 || (jit->Cpsr() & ARM9_CPSR_T))
        return v;
    return (v >> rot) | (v << (32 - rot));
}

u64 Bridge::MemoryRead64(u32 a) {
    resync_page_table();
    const u32 b = a & ~3u;
    u32 lo = cpu->bus.read32(cpu->bus.user, b);
    memory_accesses++;
    if (recording)
        accesses.push_back({b, lo, 4, 0});
    map_page(b);
    u32 hi = cpu->bus.read32(cpu->bus.user, b + 4);
    memory_accesses++;
    if (recording)
        accesses.push_back({b + 4, hi, 4, 0});
    map_page(b + 4);
    return (u64)hi << 32 | lo;
}

void Bridge::write_common(u32 a, u32 v, u32 size) {
    memory_accesses++;
    if (recording)
        accesses.push_back({a, v, (u8)size, 1});
    if (size == 4)
        cpu->bus.write32(cpu->bus.user, a, v);
    else if (size == 2)
        cpu->bus.write16(cpu->bus.user, a, v);
    else
        cpu->bus.write8(cpu->bus.user, a, v);
    // After the store reached the bus. The bus of the machine has already
    // dropped the line (jit_note_store); another bus may not have.
    const u32 first = a >> 6, last = (a + size - 1) >> 6;
    for (u32 n = first;; n++) {
        if (test_bit(code_lines, n))
            invalidate_lines(n, n);
        if (n == last)
            break;
    }
    resync_page_table();
    map_page(a);
}

void Bridge::MemoryWrite8(u32 a, u8 v) {
    resync_page_table();
    write_common(a, v, 1);
}
void Bridge::MemoryWrite16(u32 a, u16 v) {
    resync_page_table();
    write_common(a & ~1u, v, 2);
}
void Bridge::MemoryWrite32(u32 a, u32 v) {
    resync_page_table();
    write_common(a & ~3u, v, 4);
}
void Bridge::MemoryWrite64(u32 a, u64 v) {
    resync_page_table();
    write_common(a & ~3u, (u32)v, 4);
    write_common((a & ~3u) + 4, (u32)(v >> 32), 4);
}

// ---------------------------------------------------------------------------
// The trapping coprocessor.
// ---------------------------------------------------------------------------

using Dynarmic::A32::CoprocReg;

std::optional<Dynarmic::A32::Coprocessor::Callback> Bridge::CompileInternalOperation(bool, unsigned, CoprocReg,
                                                                                     CoprocReg, CoprocReg, unsigned) {
    return std::nullopt;
}
Dynarmic::A32::Coprocessor::CallbackOrAccessOneWord Bridge::CompileSendOneWord(bool, unsigned, CoprocReg, CoprocReg,
                                                                               unsigned) {
    return std::monostate{};
}
Dynarmic::A32::Coprocessor::CallbackOrAccessTwoWords Bridge::CompileSendTwoWords(bool, unsigned, CoprocReg) {
    return std::monostate{};
}
Dynarmic::A32::Coprocessor::CallbackOrAccessOneWord Bridge::CompileGetOneWord(bool, unsigned, CoprocReg, CoprocReg,
                                                                              unsigned) {
    return std::monostate{};
}
Dynarmic::A32::Coprocessor::CallbackOrAccessTwoWords Bridge::CompileGetTwoWords(bool, unsigned, CoprocReg) {
    return std::monostate{};
}
std::optional<Dynarmic::A32::Coprocessor::Callback> Bridge::CompileLoadWords(bool, bool, CoprocReg, std::optional<u8>) {
    return std::nullopt;
}
std::optional<Dynarmic::A32::Coprocessor::Callback> Bridge::CompileStoreWords(bool, bool, CoprocReg,
                                                                              std::optional<u8>) {
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Lifetime.
// ---------------------------------------------------------------------------

namespace {

// Builds the library's configuration and the Jit; false (with the reason
// logged) when the library cannot start.
bool start_library(Bridge *b) {
    Dynarmic::A32::UserConfig cfg;
    cfg.callbacks = b;
    cfg.arch_version = Dynarmic::A32::ArchVersion::v5TE;
    cfg.optimizations = static_cast<Dynarmic::OptimizationFlag>(b->env.optimizations);
    if (b->env.page_table) {
        cfg.page_table = &b->host_pages;
        cfg.detect_misaligned_access_via_page_table = 0x70; // 16-, 32- and 64-bit
        b->use_page_table = 1;
    }
    cfg.check_halt_on_memory_access = b->env.halt_on_memory;
    cfg.enable_cycle_counting = true;
    cfg.always_little_endian = true;
    cfg.code_cache_size = 128u * 1024 * 1024;
    // Nothing may reach an empty slot (the library stops the process there):
    // every slot but the VFP's traps.
    std::shared_ptr<Dynarmic::A32::Coprocessor> trap(std::shared_ptr<void>(), b);
    for (u32 i = 0; i < 16; i++)
        if (i != 10 && i != 11)
            cfg.coprocessors[i] = trap;
    try {
        b->jit = std::make_unique<Dynarmic::A32::Jit>(cfg);
    } catch (const std::exception &e) {
        log_out("[JIT] dynarmic cannot start (%s): the interpreter runs\n", e.what());
        return false;
    } catch (...) {
        log_out("[JIT] dynarmic cannot start: the interpreter runs\n");
        return false;
    }
    return true;
}

} // namespace

int jit_init(Arm9Cpu *cpu) {
    if (g_bridge)
        return 1;
    Bridge *b = new (std::nothrow) Bridge(cpu);
    if (!b) {
        log_out("[JIT] no memory for the bridge: the interpreter runs\n");
        return 0;
    }
    b->env = jit_read_env();
    b->code_lines = (u64 *)std::calloc(kLineWords, 8);
    b->code_pages = (u64 *)std::calloc(kPageWords, 8);
    b->page_miss = (u32 *)std::calloc(kPages, 4);
    if (!b->code_lines || !b->code_pages || !b->page_miss) {
        log_out("[JIT] no memory for the bridge's tables: the interpreter runs\n");
        delete b;
        return 0;
    }
    b->mapped_pages.reserve(4096);
    if (!start_library(b)) {
        delete b;
        return 0;
    }
    // The cross-check records every data access of one instruction at most.
    b->accesses.reserve(64);
    g_bridge = b;
    jit_code_line_bits = b->code_lines;
    // With the statistics, the watchdog. Its lines, the statistics and the
    // cross-check's reports each flush standard output, so they appear as
    // they are made without changing the buffering of a stream the
    // frontend owns and has already used.
    if (b->env.stats) {
        b->watchdog = std::make_unique<JitWatchdog>();
        jit_watchdog_publish(b->watchdog.get(), cpu->r[15], cpu->cpsr, cpu->cycles, 0, 0);
        if (!jit_watchdog_start(b->watchdog.get()))
            b->watchdog.reset();
    }
    return 1;
}

void jit_shutdown() {
    if (!g_bridge)
        return;
    // The watchdog ends before anything it could be printing about goes.
    if (g_bridge->watchdog)
        jit_watchdog_stop(g_bridge->watchdog.get());
    jit_code_line_bits = nullptr;
    delete g_bridge;
    g_bridge = nullptr;
}

const char *jit_description() { return "dynarmic A32 (ARMv5TE)"; }

bool jit_active() { return g_bridge != nullptr; }

void jit_invalidate_range(u32 addr, u64 len) {
    Bridge *b = g_bridge;
    if (!b || len == 0)
        return;
    // A range running past the top of the address space stops there.
    const u64 end = (u64)addr + len - 1;
    const u32 last = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)end;
    b->invalidate_lines(addr >> 6, last >> 6);
}

void jit_flush() {
    if (!g_bridge)
        return;
    g_bridge->forget_code();
}
