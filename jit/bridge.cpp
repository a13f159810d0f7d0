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

// The interpreter executed a CP15 c7 operation (a slice run on the
// interpreter, a hot line): the same effect on translated code as under the
// JIT. Its r15 reads 8 past the instruction.
void jit_c7_written(u32 crm, u32 op2, u32 value) {
    Bridge *b = g_bridge;
    const JitCodeOp op = jit_c7_code_op(crm, op2);
    if (b && op != JIT_CODE_NONE)
        b->code_maintenance(op, value, b->cpu->r[15] - 4);
}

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
    std::free(read_pages);
    std::free(read_miss);
}

// The object holds the library's 8 MB page table. Memory from calloc is
// zero without being written (fresh pages from the system), so the table
// costs nothing until pages are mapped; a value-initialised member would
// write all of it at every start.
void *Bridge::operator new(size_t size, const std::nothrow_t &) noexcept { return std::calloc(1, size); }
void Bridge::operator delete(void *p) noexcept { std::free(p); }

// ---------------------------------------------------------------------------
// Page table and code tracking.
// ---------------------------------------------------------------------------

void Bridge::unmap_all() {
    for (u32 p : mapped_pages) {
        host_pages[p] = nullptr;
        read_pages[p] = nullptr;
    }
    mapped_pages.clear();
}

// A change of the TLB generation may have moved any page: every mapping goes,
// and pages whose lookups failed are tried again (a descriptor store and a
// TLB invalidation may have mapped one). Translations stay; only a change of
// the translation regime drops them.
void Bridge::resync_page_table() {
    if (cpu->cp15.generation == tlb_generation_seen)
        return;
    unmap_all();
    tlb_generation_seen = cpu->cp15.generation;
    forget_misses();
}

// Pages whose lookups failed are tried again.
void Bridge::forget_misses() {
    if (++miss_epoch == 0) {
        std::memset(page_miss, 0, kPages * 4);
        std::memset(read_miss, 0, kPages * 4);
        miss_epoch = 1;
    }
}

// Clears the code lines and pages. Every line with its bit set lies in a
// page with its bit set, and the 64 lines of page p are word p of
// code_lines: only the words of code pages are written, so a clear costs
// what was translated, not the 8 MB of the table.
void Bridge::clear_code_tracking() {
    for (u32 w = 0; w < kPageWords; w++) {
        u64 bits = code_pages[w];
        if (!bits)
            continue;
        code_pages[w] = 0;
        while (bits) {
            code_lines[w * 64 + (u32)__builtin_ctzll(bits)] = 0;
            bits &= bits - 1;
        }
    }
}

void Bridge::map_page(u32 addr) {
    const u32 p = addr >> 12;
    if (!use_page_table || host_pages[p])
        return;
    resync_page_table();
    // A page served to the read callbacks is a code page or one that failed
    // the read-write lookup in this epoch: nothing more to learn.
    if (read_pages[p])
        return;
    if (!test_bit(code_pages, p) && page_miss[p] != miss_epoch && cpu->bus.rw_page) {
        u8 *host = cpu->bus.rw_page(cpu->bus.user, addr);
        // The lookup may refill the bus's TLB and so advance the generation:
        // the answer then belongs to a translation that is already gone.
        if (cpu->cp15.generation != tlb_generation_seen) {
            resync_page_table();
            return;
        }
        if (host) {
            host_pages[p] = host;
            read_pages[p] = host;
            mapped_pages.push_back(p);
            return;
        }
        // Registers, the boot ROM, watched pages and pages that hold page
        // tables stay so until the TLB or the regime changes.
        page_miss[p] = miss_epoch;
    }
    map_read_page(addr, p);
}

// Code pages and read-only pages: reads come through the callbacks, which
// serve them from the host page the bus reads, when there is one.
void Bridge::map_read_page(u32 addr, u32 p) {
    if (read_miss[p] == miss_epoch || !cpu->bus.read_page)
        return;
    const u8 *host = cpu->bus.read_page(cpu->bus.user, addr);
    if (cpu->cp15.generation != tlb_generation_seen) {
        resync_page_table();
        return;
    }
    if (host) {
        read_pages[p] = host;
        mapped_pages.push_back(p);
    } else {
        read_miss[p] = miss_epoch;
    }
}

// ---------------------------------------------------------------------------
// Code lines and their kept bytes.
// ---------------------------------------------------------------------------

// Called for every word the library reads to translate. A line's bytes are
// kept when it becomes code; a later fetch that reads something else in a
// line already code (written through an alias the JIT did not see) marks
// the kept bytes stale.
void Bridge::mark_code(u32 addr, u32 word) {
    const u32 line = addr >> 6, page = addr >> 12;
    code_pages[page >> 6] |= 1ull << (page & 63);
    host_pages[page] = nullptr; // stays listed in mapped_pages; clearing twice is harmless
    u64 &bits = code_lines[line >> 6];
    const u64 mask = 1ull << (line & 63);
    if (bits & mask) {
        auto it = line_copy_at.find(line);
        if (it != line_copy_at.end()) {
            JitLineCopy &c = line_copies[it->second];
            u32 kept;
            std::memcpy(&kept, c.bytes + (addr & 0x3C), 4);
            if (kept != word)
                c.stale = 1;
        }
        return;
    }
    bits |= mask;
    auto [it, added] = line_copy_at.try_emplace(line, (u32)line_copies.size());
    if (added)
        line_copies.push_back({line, 0, 0, 0, {}});
    JitLineCopy &c = line_copies[it->second];
    c.generation = cpu->cp15.generation;
    c.rom = 0;
    const u8 *host = cpu->bus.read_page ? cpu->bus.read_page(cpu->bus.user, addr) : nullptr;
    if (host) {
        c.stale = 0;
        std::memcpy(c.bytes, host + ((line << 6) & 0xFFF), 64);
    } else if (rom_line(line)) {
        // The boot ROM's last page when the image fills it only in part: the
        // bus reads it the slow way, but its bytes never change.
        c.stale = 0;
        c.rom = 1;
        const u32 a = line << 6;
        for (u32 i = 0; i < 64; i++)
            c.bytes[i] = a + i - rom_base < rom_size ? rom_host[a + i - rom_base] : 0;
    } else {
        c.stale = 1; // nothing to compare with later: always dropped
    }
}

// With the MMU off a virtual line is the physical one: a line of the boot
// ROM then holds the ROM's bytes whatever the TLB says.
bool Bridge::rom_line(u32 line) const {
    return rom_size && !cpu->cp15.mmu_enabled && (line << 6) - rom_base < rom_size;
}

// The line reads now what it read when its bytes were kept. Only under the
// translation it was kept under: reading it under another could walk
// tables anew (and fault) where the guest never looked. `page` and `host`
// keep the last page looked up.
bool Bridge::line_unchanged(const JitLineCopy &c, u32 *page, const u8 **host) {
    if (c.stale)
        return false;
    if (c.rom)
        return rom_line(c.line);
    if (c.generation != cpu->cp15.generation)
        return false;
    const u32 a = c.line << 6;
    if ((a >> 12) != *page) {
        *page = a >> 12;
        *host = cpu->bus.read_page ? cpu->bus.read_page(cpu->bus.user, a) : nullptr;
    }
    return *host && std::memcmp(*host + (a & 0xFFF), c.bytes, 64) == 0;
}

// Drops the translations of every code line whose bytes changed since they
// were kept; true when any went.
bool Bridge::drop_stale_lines() {
    bool dropped = false;
    size_t kept = 0;
    u32 page = ~0u;
    const u8 *host = nullptr;
    for (size_t i = 0; i < line_copies.size(); i++) {
        const JitLineCopy &c = line_copies[i];
        if (!test_bit(code_lines, c.line)) {
            line_copy_at.erase(c.line); // dropped by a store since
            continue;
        }
        if (!line_unchanged(c, &page, &host)) {
            invalidate_lines(c.line, c.line);
            line_copy_at.erase(c.line);
            dropped = true;
            continue;
        }
        if (kept != i) {
            line_copies[kept] = c;
            line_copy_at[c.line] = (u32)kept;
        }
        kept++;
    }
    line_copies.resize(kept);
    return dropped;
}

bool Bridge::code_maintenance(JitCodeOp op, u32 value, u32 next_pc) {
    u32 line;
    switch (op) {
    case JIT_CODE_ALL:
        // Under another TLB generation than at the last such operation most
        // lines were kept under an older one: everything goes at once.
        if (cpu->cp15.generation != icache_generation) {
            icache_generation = cpu->cp15.generation;
            const bool any = !line_copies.empty();
            forget_code();
            return any;
        }
        return drop_stale_lines();
    case JIT_CODE_LINE: line = value >> 6; break;
    case JIT_CODE_NEXT: line = next_pc >> 6; break;
    default: return false;
    }
    if (!test_bit(code_lines, line))
        return false;
    // Guests invalidate lines whose code did not change (whole ranges after
    // loading data, or out of habit): those keep their translations.
    auto it = line_copy_at.find(line);
    u32 page = ~0u;
    const u8 *host = nullptr;
    if (it != line_copy_at.end() && line_unchanged(line_copies[it->second], &page, &host))
        return false;
    invalidate_lines(line, line);
    return true;
}

void Bridge::note_store_drop(u32 line) {
    const u64 now = cpu->cycles;
    JitLineHeat *set = heat + set_of(line, kHeatSetBits) * kHeatWays;
    // The line's entry; else a free one, or one whose window has passed, or
    // the one counting for the longest.
    JitLineHeat *h = nullptr, *victim = set;
    for (u32 w = 0; w < kHeatWays; w++) {
        JitLineHeat &e = set[w];
        if (e.line_plus1 == line + 1) {
            h = &e;
            break;
        }
        if (!victim->line_plus1 || now - victim->since > kHeatWindow)
            continue;
        if (!e.line_plus1 || now - e.since > kHeatWindow || e.since < victim->since)
            victim = &e;
    }
    if (!h || now - h->since > kHeatWindow) {
        *(h ? h : victim) = {line + 1, 1, now};
        return;
    }
    if (++h->drops < kHotDrops)
        return;
    h->line_plus1 = 0;
    make_hot(line, now + kHotSpan);
    hot_entered++;
}

const Bridge::JitHotLine *Bridge::find_hot(u32 line) const {
    const JitHotLine *set = hot + set_of(line, kHotSetBits) * kHotWays;
    for (u32 w = 0; w < kHotWays; w++)
        if (set[w].line_plus1 == line + 1)
            return &set[w];
    return nullptr;
}

// A full set gives up the line closest to settling.
void Bridge::make_hot(u32 line, u64 until) {
    JitHotLine *slot = find_hot(line);
    if (!slot) {
        JitHotLine *set = hot + set_of(line, kHotSetBits) * kHotWays;
        slot = set;
        for (u32 w = 0; w < kHotWays && slot->line_plus1; w++)
            if (!set[w].line_plus1 || set[w].until < slot->until)
                slot = &set[w];
        if (slot->line_plus1)
            cool_line(slot->line_plus1 - 1);
        hot_lines++;
    }
    *slot = {line + 1, until};
}

// The line is translated again: what was made of it while it was hot (an
// undefined instruction handing it back) goes.
void Bridge::cool_line(u32 line) {
    if (JitHotLine *slot = find_hot(line)) {
        *slot = {};
        hot_lines--;
    }
    clear_bit(code_lines, line);
    jit->InvalidateCacheRange(line << 6, 64);
    if (running)
        invalidated_in_run = 1;
}

// Forgets the hot lines and the counted drops. A hot line runs on the
// interpreter, which ends a run exactly at its cycle target, where
// translated code ends it at a block end: whether a line is hot decides
// where runs end and so where interrupts land. After a state load the JIT
// knows no code at all; the lines counted or hot here, those rewritten
// lately, are made so too (their translations go), so that the same stores
// count the same drops in both cases.
void Bridge::forget_heat() {
    for (u32 i = 0; hot_lines && i < kHotSlots; i++)
        if (hot[i].line_plus1)
            cool_line(hot[i].line_plus1 - 1);
    for (JitLineHeat &h : heat)
        if (h.line_plus1 && test_bit(code_lines, h.line_plus1 - 1))
            invalidate_lines(h.line_plus1 - 1, h.line_plus1 - 1);
    std::memset(heat, 0, sizeof heat);
    std::memset(hot, 0, sizeof hot);
    hot_lines = 0;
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
    line_copies.clear();
    line_copy_at.clear();
    clear_code_tracking();
    unmap_all();
    tlb_generation_seen = cpu->cp15.generation;
    if (running)
        invalidated_in_run = 1;
}

// ---------------------------------------------------------------------------
// Data accesses.
// ---------------------------------------------------------------------------

// Reads from a page the bridge serves directly skip the bus: the same bytes
// the bus's TLB would give, without its lookup. Everything else (and every
// read while the cross-check records) goes through the bus and may map the
// page.
u32 Bridge::read_slow(u32 a, u32 size) {
    resync_page_table();
    memory_accesses++;
    u32 v;
    if (size == 4) {
        a &= ~3u;
        v = cpu->bus.read32(cpu->bus.user, a);
    } else if (size == 2) {
        a &= ~1u;
        v = cpu->bus.read16(cpu->bus.user, a) & 0xFFFF;
    } else {
        v = cpu->bus.read8(cpu->bus.user, a) & 0xFF;
    }
    if (recording)
        accesses.push_back({a, v, (u8)size, 0});
    map_page(a);
    return v;
}

namespace {

template <typename T>
inline T load_host(const u8 *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// Where a read of `size` bytes at the aligned address a can be served
// without the bus: a page mapped for direct reads in the current TLB
// generation, or the boot ROM while the MMU is off (the address is then
// physical; this covers a last page that the image fills only in part, whose
// bytes past the end the bus answers). Null otherwise, and always while the
// cross-check records the accesses.
inline const u8 *Bridge::direct_read(u32 a, u32 size) const {
    if (recording)
        return nullptr;
    const u8 *page = read_pages[a >> 12];
    if (page && cpu->cp15.generation == tlb_generation_seen)
        return page + (a & 0xFFF);
    const u32 off = a - rom_base;
    if (off < rom_size && rom_size - off >= size && !cpu->cp15.mmu_enabled)
        return rom_host + off;
    return nullptr;
}

u8 Bridge::MemoryRead8(u32 a) {
    if (const u8 *p = direct_read(a, 1)) {
        memory_accesses++;
        return *p;
    }
    return (u8)read_slow(a, 1);
}

u16 Bridge::MemoryRead16(u32 a) {
    if (const u8 *p = direct_read(a & ~1u, 2)) {
        memory_accesses++;
        return load_host<u16>(p);
    }
    return (u16)read_slow(a, 2);
}

// An unaligned word load in ARM state gives the aligned word rotated, as on
// ARMv5; this CPU's Thumb loads read the aligned word as it is. (The state
// cannot change inside a block, so the library's CPSR tells which.)
u32 Bridge::MemoryRead32(u32 a) {
    u32 v;
    if (const u8 *p = direct_read(a & ~3u, 4)) {
        memory_accesses++;
        v = load_host<u32>(p);
    } else {
        v = read_slow(a, 4);
    }
    const u32 rot = 8 * (a & 3);
    if (rot == 0 || (jit->Cpsr() & ARM9_CPSR_T))
        return v;
    return (v >> rot) | (v << (32 - rot));
}

u64 Bridge::MemoryRead64(u32 a) {
    const u32 b = a & ~3u;
    u32 lo, hi;
    if (const u8 *p = direct_read(b, 4)) {
        memory_accesses++;
        lo = load_host<u32>(p);
    } else {
        lo = read_slow(b, 4);
    }
    if (const u8 *p = direct_read(b + 4, 4)) {
        memory_accesses++;
        hi = load_host<u32>(p);
    } else {
        hi = read_slow(b + 4, 4);
    }
    return (u64)hi << 32 | lo;
}

// Only the boot ROM with the MMU off: a virtual address is then the physical
// one, and nothing can write the ROM. (With the MMU on, a changed page table
// could move the address without the translations being dropped.) Not with
// the cross-check, which would record the library's read as an access of
// the instruction.
bool Bridge::IsReadOnlyMemory(u32 a) {
    const u32 off = a - rom_base;
    return use_page_table && !cpu->cp15.mmu_enabled && (a & 3) == 0 && off < rom_size && rom_size - off >= 8;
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
        if (test_bit(code_lines, n)) {
            invalidate_lines(n, n);
            note_store_drop(n);
        }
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
        b->lib_regs = b->jit->Regs().data();
        b->lib_ext_regs = b->jit->ExtRegs().data();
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
    b->read_pages = (const u8 **)std::calloc(kPages, sizeof(u8 *));
    b->read_miss = (u32 *)std::calloc(kPages, 4);
    if (!b->code_lines || !b->code_pages || !b->page_miss || !b->read_pages || !b->read_miss) {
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
    cp15_c7_hook = jit_c7_written;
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
    cp15_c7_hook = nullptr;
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
    // Code another writer put over a hot line is new code: translated again.
    for (u32 i = 0; b->hot_lines && i < Bridge::kHotSlots; i++) {
        const u32 line = b->hot[i].line_plus1 - 1;
        if (b->hot[i].line_plus1 && line >= addr >> 6 && line <= last >> 6)
            b->cool_line(line);
    }
}

void jit_flush() {
    Bridge *b = g_bridge;
    if (!b)
        return;
    b->forget_code();
    // What the machine did before the state was loaded says nothing about
    // the code after it.
    b->forget_heat();
    // A loaded state may have cleared page-table marks: unmappable pages are
    // tried again.
    b->forget_misses();
}

void jit_frame_start() {
    if (g_bridge)
        g_bridge->forget_heat();
}

// A CPU store hit a line holding translated code (jit_note_store): its
// translations go, and a line rewritten again and again turns hot.
void jit_code_store(u32 addr) {
    Bridge *b = g_bridge;
    if (!b)
        return;
    const u32 n = addr >> 6;
    if (!test_bit(b->code_lines, n))
        return;
    b->invalidate_lines(n, n);
    b->note_store_drop(n);
}

void jit_set_read_only_memory(u32 base, const u8 *host, u32 size) {
    if (!g_bridge)
        return;
    g_bridge->rom_base = base;
    g_bridge->rom_host = host;
    g_bridge->rom_size = host ? size : 0;
}
