// The bridge object: creation and the library's configuration, the data
// memory callbacks through the CPU record's bus and the host page table.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/log.h"
#include "jit/bridge.h"
#include "jit/lib_internals.h"

Bridge *g_bridge = nullptr;
const u64 *jit_code_line_bits = nullptr;

namespace {

constexpr size_t kPages = 1u << 20;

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
    jit_lines_free(&code);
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
// Page table.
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

void Bridge::map_page(u32 addr) {
    const u32 p = addr >> 12;
    if (!use_page_table || host_pages[p])
        return;
    resync_page_table();
    // A page served to the read callbacks holds code or failed the
    // read-write lookup in this epoch: nothing more to learn, until the last
    // of its code lines goes (a routine that now runs on the interpreter,
    // whose stores may then go straight to memory).
    const bool code_page = jit_lines_page_is_code(&code, p);
    if (read_pages[p] && (code_page || page_miss[p] == miss_epoch))
        return;
    if (!code_page && page_miss[p] != miss_epoch && cpu->bus.rw_page) {
        u8 *host = cpu->bus.rw_page(cpu->bus.user, addr);
        // The lookup may refill the bus's TLB and so advance the generation:
        // the answer then belongs to a translation that is already gone.
        if (cpu->cp15.generation != tlb_generation_seen) {
            resync_page_table();
            return;
        }
        if (host) {
            if (!read_pages[p])
                mapped_pages.push_back(p);
            host_pages[p] = host;
            read_pages[p] = host;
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
// Code lines.
// ---------------------------------------------------------------------------

// A page code was read from leaves the library's table: every store to it
// must reach the write callbacks and their line check.
void Bridge::mark_code(u32 addr, u32 word) {
    host_pages[addr >> 12] = nullptr; // stays listed in mapped_pages; clearing twice is harmless
    jit_lines_mark(&code, addr, word);
}

u32 Bridge::translated_word(u32 addr, u32 size) const {
    u32 w;
    if (jit_lines_translated(&code, addr, size, &w))
        return w;
    addr &= ~(size - 1);
    return size == 4 ? cpu->bus.read32(cpu->bus.user, addr) : cpu->bus.read16(cpu->bus.user, addr) & 0xFFFF;
}

bool Bridge::code_maintenance(JitCodeOp op, u32 value, u32 next_pc) {
    return jit_lines_maintenance(&code, op, value, next_pc);
}

void Bridge::forget_code() {
    jit_lines_forget(&code);
    unmap_all();
    tlb_generation_seen = cpu->cp15.generation;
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
    const u32 off = a - rom.base;
    if (off < rom.size && rom.size - off >= size && !cpu->cp15.mmu_enabled)
        return rom.host + off;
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
    const u32 off = a - rom.base;
    return use_page_table && !cpu->cp15.mmu_enabled && (a & 3) == 0 && off < rom.size && rom.size - off >= 8;
}

void Bridge::write_common(u32 a, u32 v, u32 size) {
    // The second word of a 64-bit store whose first ended the run: the
    // interpreter writes it.
    if (stop.pending)
        return;
    memory_accesses++;
    if (recording)
        accesses.push_back({a, v, (u8)size, 1});
    const bool can_stop = running && !stepping && env.halt_on_memory;
    const u64 epoch = code.drop_epoch;
    irq_rose = 0;
    if (can_stop && (jit_lines_is_code(&code, a >> 6) || jit_lines_is_code(&code, (a + size - 1) >> 6))) {
        stop.has_old = 1;
        stop.old_addr = a & ~3u;
        stop.old_value = cpu->bus.read32(cpu->bus.user, stop.old_addr);
    }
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
        jit_lines_store(&code, n);
        if (n == last)
            break;
    }
    // The run ends here, at the same instruction whatever the library has
    // translated and linked (a halt raised otherwise waits for the next
    // return to its dispatcher, which depends on that).
    if (can_stop && (code.drop_epoch != epoch || irq_rose)) {
        stop.pending = 1;
        stop.end = a + size;
        jit->HaltExecution(Dynarmic::HaltReason::MemoryAbort);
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
        if (!jit_probe_library(b->jit.get(), &b->probe, b->env.optimizations)) {
            b->jit.reset();
            return false;
        }
    } catch (const std::exception &e) {
        jit_start_failed("dynarmic cannot start (%s)", e.what());
        return false;
    } catch (...) {
        jit_start_failed("dynarmic cannot start");
        return false;
    }
    return true;
}

} // namespace

int jit_init(Arm9Cpu *cpu) {
    jit_start_problem_clear();
    if (g_bridge)
        return 1;
    Bridge *b = new (std::nothrow) Bridge(cpu);
    if (!b) {
        jit_start_failed("no memory for the bridge");
        return 0;
    }
    b->env = jit_read_env();
    b->page_miss = (u32 *)std::calloc(kPages, 4);
    b->read_pages = (const u8 **)std::calloc(kPages, sizeof(u8 *));
    b->read_miss = (u32 *)std::calloc(kPages, 4);
    if (!jit_lines_alloc(&b->code) || !b->page_miss || !b->read_pages || !b->read_miss) {
        jit_start_failed("no memory for the bridge's tables");
        delete b;
        return 0;
    }
    b->mapped_pages.reserve(4096);
    if (!start_library(b)) {
        delete b;
        return 0;
    }
    b->code.cpu = cpu;
    b->code.lib = b->jit.get();
    b->code.rom = &b->rom;
    // The cross-check records every data access of one instruction at most.
    b->accesses.reserve(64);
    g_bridge = b;
    jit_code_line_bits = b->code.lines;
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
    jit_start_problem_clear();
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
    jit_lines_written(&b->code, addr >> 6, last >> 6);
}

void jit_flush() {
    Bridge *b = g_bridge;
    if (!b)
        return;
    b->forget_code();
    jit_lines_forget_heat(&b->code);
    // A loaded state may have cleared page-table marks: unmappable pages are
    // tried again.
    b->forget_misses();
}

void jit_frame_start() {
    Bridge *b = g_bridge;
    if (b && jit_lines_frame_start(&b->code))
        b->forget_code();
}

namespace {

// The next run starts without a clear for a new translation regime.
bool regime_seen(const Bridge *b) {
    const Cp15 &cp = b->cpu->cp15;
    const u32 *seen = b->cp15_seen;
    return cp.control == seen[3] && cp.ttb == seen[4] && cp.dacr == seen[5] && cp.fcse_pid == seen[11];
}

} // namespace

u64 jit_state_size() { return jit_lines_state_size(); }

void jit_state_save(u8 *out) {
    Bridge *b = g_bridge;
    if (!b) {
        std::memset(out, 0, jit_state_size());
        return;
    }
    jit_lines_state_save(&b->code, out, JIT_STATE_FLAG_JIT | (regime_seen(b) ? 0 : JIT_STATE_FLAG_REGIME));
}

bool jit_state_valid(const u8 *in) { return jit_lines_state_valid(in); }

bool jit_state_saved_on_jit(const u8 *in) {
    const u64 n = jit_state_size();
    for (u64 i = 0; i < n; i++)
        if (in[i])
            return true;
    return false;
}

void jit_state_load(const u8 *in) {
    Bridge *b = g_bridge;
    if (!b)
        return;
    // Translations made under another regime than the loaded one (the MMU,
    // the table base, the domains, the FCSE PID) go: the library may have
    // folded reads of the boot ROM into them while the MMU was off.
    if (!regime_seen(b))
        b->forget_code();
    // Host mappings and failed lookups belong to the memory and tables
    // before the load.
    b->unmap_all();
    b->tlb_generation_seen = b->cpu->cp15.generation;
    b->forget_misses();
    const u32 flags = jit_lines_state_load(&b->code, in);
    std::memcpy(b->cp15_seen, &b->cpu->cp15, sizeof b->cp15_seen);
    if (flags & JIT_STATE_FLAG_REGIME)
        b->cp15_seen[3] = ~b->cpu->cp15.control; // the next run clears, as the saved machine's did
}

void jit_test_forget_beside_state() {
    Bridge *b = g_bridge;
    if (!b || b->running)
        return;
    static std::vector<u8> block;
    block.resize(jit_state_size());
    jit_state_save(block.data());
    b->forget_code();
    b->lib_state_valid = 0;
    b->xl = {};
    jit_state_load(block.data());
}

// A CPU store hit a line holding translated code (jit_note_store): its
// translations go, and a line rewritten again and again turns hot.
void jit_code_store(u32 addr) {
    if (g_bridge)
        jit_lines_store(&g_bridge->code, addr >> 6);
}

void jit_set_read_only_memory(u32 base, const u8 *host, u32 size) {
    if (!g_bridge)
        return;
    g_bridge->rom.base = base;
    g_bridge->rom.host = host;
    g_bridge->rom.size = host ? size : 0;
}

void jit_set_code_peek(JitCodePeek peek, void *user) {
    if (!g_bridge)
        return;
    g_bridge->code.peek = peek;
    g_bridge->code.peek_user = user;
}
