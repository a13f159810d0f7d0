// Save states: writing and loading the machine's part of a state.
//
// Every record of a state describes itself with a StateBlock (field table,
// host pointers, fields a load keeps, check); the blocks embedded in the
// machine record define theirs next to their own code. This file holds the
// CPU record's and the machine record's own descriptors and walks one list of
// the parts of the machine record for the fingerprint, the padding, the host
// pointers, the kept fields and the checks.
#include "hw/savestate.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/bytes.h"
#include "hw/soc.h"
#include "jit/jit.h"

namespace {

// ---------------------------------------------------------------------------
// The CPU record. Its bus callbacks and code-page cache are host pointers; a
// load keeps the running bus and empties the cache.
// ---------------------------------------------------------------------------
constexpr StateSpan kCpuSpans[] = {
    STATE_SPAN(Arm9Cpu, r),
    STATE_SPAN(Arm9Cpu, cpsr),
    STATE_SPAN(Arm9Cpu, spsr),
    STATE_SPAN(Arm9Cpu, r8_r12_fiq),
    STATE_SPAN(Arm9Cpu, r8_r12_usr),
    STATE_SPAN(Arm9Cpu, r13_usr),
    STATE_SPAN(Arm9Cpu, r14_usr),
    STATE_SPAN(Arm9Cpu, r13_fiq),
    STATE_SPAN(Arm9Cpu, r14_fiq),
    STATE_SPAN(Arm9Cpu, spsr_fiq),
    STATE_SPAN(Arm9Cpu, r13_irq),
    STATE_SPAN(Arm9Cpu, r14_irq),
    STATE_SPAN(Arm9Cpu, spsr_irq),
    STATE_SPAN(Arm9Cpu, r13_svc),
    STATE_SPAN(Arm9Cpu, r14_svc),
    STATE_SPAN(Arm9Cpu, spsr_svc),
    STATE_SPAN(Arm9Cpu, r13_abt),
    STATE_SPAN(Arm9Cpu, r14_abt),
    STATE_SPAN(Arm9Cpu, spsr_abt),
    STATE_SPAN(Arm9Cpu, r13_und),
    STATE_SPAN(Arm9Cpu, r14_und),
    STATE_SPAN(Arm9Cpu, spsr_und),
    STATE_SPAN(Arm9Cpu, reset_epoch),
    STATE_SPAN(Arm9Cpu, cycles),
    STATE_SPAN(Arm9Cpu, thumb_mirror),
    STATE_SPAN(Arm9Cpu, cp15),
    STATE_SPAN(Arm9Cpu, bus),
    STATE_SPAN(Arm9Cpu, fetch_page),
    STATE_SPAN(Arm9Cpu, fetch_tag),
    STATE_SPAN(Arm9Cpu, fetch_generation),
    STATE_SPAN(Arm9Cpu, vfp_s),
    STATE_SPAN(Arm9Cpu, fpscr),
    STATE_SPAN(Arm9Cpu, fpexc),
};
constexpr u32 kCpuHostPtrs[] = {
    STATE_HOST_PTR(Arm9Cpu, bus.user),   STATE_HOST_PTR(Arm9Cpu, bus.read32),    STATE_HOST_PTR(Arm9Cpu, bus.read16),
    STATE_HOST_PTR(Arm9Cpu, bus.read8),  STATE_HOST_PTR(Arm9Cpu, bus.write32),   STATE_HOST_PTR(Arm9Cpu, bus.write16),
    STATE_HOST_PTR(Arm9Cpu, bus.write8), STATE_HOST_PTR(Arm9Cpu, bus.read_page), STATE_HOST_PTR(Arm9Cpu, bus.rw_page),
    STATE_HOST_PTR(Arm9Cpu, fetch_page),
};
static_assert(sizeof(Arm9Bus) == 9 * sizeof(void *), "every field of the bus is listed as a host pointer");

// Caches of the host, not of the console: the code-page cache's tag and
// generation, and the translation generation itself, which only says that
// cached translations are out of date. A run that loaded a state flushes more
// often than one that did not, so the counts differ between machines that are
// the same; they are written as zero and a load keeps the running machine's
// generation, which the flush after it advances, so that every address
// translation cached before the load is out of date. (The JIT judges its
// code by the bytes alone, never by the generation.)
constexpr StateSpan kCpuKept[] = {
    STATE_KEEP(Arm9Cpu, cp15.generation),
    STATE_KEEP(Arm9Cpu, fetch_tag),
    STATE_KEEP(Arm9Cpu, fetch_generation),
};

// The Thumb mirror is a flag (each step sets it again from the T bit). Every
// mode value is handled by the banking code, so CPSR needs no check. The
// cycle counter stays far below the top of its range (2^62 cycles are
// centuries of emulated time): the frame and slice deadlines are computed by
// adding to it, and a deadline that wrapped around would never be met.
bool cpu_valid(const void *stored) {
    const Arm9Cpu *cpu = (const Arm9Cpu *)stored;
    return cpu->thumb_mirror <= 1 && cpu->cycles < (u64{1} << 62);
}

const StateBlock kCpuBlock = {
    "cpu",
    sizeof(Arm9Cpu),
    alignof(Arm9Cpu),
    kCpuSpans,
    STATE_COUNT(kCpuSpans),
    kCpuHostPtrs,
    STATE_COUNT(kCpuHostPtrs),
    kCpuKept,
    STATE_COUNT(kCpuKept),
    cpu_valid,
};

// ---------------------------------------------------------------------------
// The machine record's own fields (its embedded blocks have descriptors of
// their own, listed in kParts).
// ---------------------------------------------------------------------------
constexpr StateSpan kSocSpans[] = {
    STATE_SPAN(Soc, cpu),
    STATE_SPAN(Soc, rom),
    STATE_SPAN(Soc, rom_size),
    STATE_SPAN(Soc, ram),
    STATE_SPAN(Soc, disc),
    STATE_SPAN(Soc, framebuffer),
    STATE_SPAN(Soc, input),
    STATE_SPAN(Soc, input_last_feed),
    STATE_SPAN(Soc, frame),
    STATE_SPAN(Soc, palette),
    STATE_SPAN(Soc, sram),
    STATE_SPAN(Soc, ve),
    STATE_SPAN(Soc, timers),
    STATE_SPAN(Soc, clk),
    STATE_SPAN(Soc, sysctrl),
    STATE_SPAN(Soc, rtc),
    STATE_SPAN(Soc, ic),
    STATE_SPAN(Soc, uart),
    STATE_SPAN(Soc, gpio),
    STATE_SPAN(Soc, scratch),
    STATE_SPAN(Soc, cd),
    STATE_SPAN(Soc, cdsp),
    STATE_SPAN(Soc, dsp),
    STATE_SPAN(Soc, snd),
    STATE_SPAN(Soc, audio_acc),
    STATE_SPAN(Soc, sink),
    STATE_SPAN(Soc, keyon_trace_count),
    STATE_SPAN(Soc, spi),
    STATE_SPAN(Soc, card),
    STATE_SPAN(Soc, flash),
    STATE_SPAN(Soc, dma),
    STATE_SPAN(Soc, lcd),
    STATE_SPAN(Soc, ge_busy),
    STATE_SPAN(Soc, ge_done_us),
    STATE_SPAN(Soc, snd_timer_next_us),
    STATE_SPAN(Soc, snd_timer_period_us),
    STATE_SPAN(Soc, ge),
    STATE_SPAN(Soc, cpu_hz),
    STATE_SPAN(Soc, timer_hz),
    STATE_SPAN(Soc, timer_rem),
    STATE_SPAN(Soc, irq_count),
    STATE_SPAN(Soc, timer_acks),
    STATE_SPAN(Soc, ic_ack_reads),
    STATE_SPAN(Soc, irq_per_line),
    STATE_SPAN(Soc, unknown_io),
    STATE_SPAN(Soc, xlate_fault_count),
    STATE_SPAN(Soc, iohist_active),
    STATE_SPAN(Soc, trace_pcs),
    STATE_SPAN(Soc, trace_pc_count),
    STATE_SPAN(Soc, puts_pc),
    STATE_SPAN(Soc, puts_reg),
    STATE_SPAN(Soc, trace_from),
    STATE_SPAN(Soc, watch_addr),
    STATE_SPAN(Soc, watch_len),
    STATE_SPAN(Soc, profile_on),
    STATE_SPAN(Soc, profile),
    STATE_SPAN(Soc, bp),
    STATE_SPAN(Soc, bp_count),
    STATE_SPAN(Soc, bp_hit),
    STATE_SPAN(Soc, trace_left),
    STATE_SPAN(Soc, iohist_first),
    STATE_SPAN(Soc, iohist_end),
    STATE_SPAN(Soc, iohist_filter),
    STATE_SPAN(Soc, iohist),
    STATE_SPAN(Soc, tlb),
    STATE_SPAN(Soc, tlb_gen),
    STATE_SPAN(Soc, pt_marks),
    STATE_SPAN(Soc, mark_ttb),
    STATE_SPAN(Soc, lists_started),
    STATE_SPAN(Soc, idle_slices),
    STATE_SPAN(Soc, sched),
};
constexpr u32 kSocHostPtrs[] = {
    STATE_HOST_PTR(Soc, cpu),     STATE_HOST_PTR(Soc, rom),         STATE_HOST_PTR(Soc, ram),
    STATE_HOST_PTR(Soc, disc),    STATE_HOST_PTR(Soc, framebuffer), STATE_HOST_PTR(Soc, sink.user),
    STATE_HOST_PTR(Soc, sink.fn),
};
static_assert(sizeof(SampleSink) == 2 * sizeof(void *), "every field of the sink is listed as a host pointer");

// Fields a load takes from the running machine: the boot ROM size, the
// diagnostic settings and the log counters of the machine's own blocks, and
// the software TLB with its generation copy and page-table marks, which the
// flush after a load empties (a run that loaded a state fills them in
// another order than one that did not).
constexpr StateSpan kSocKept[] = {
    STATE_KEEP(Soc, rom_size),
    STATE_KEEP(Soc, trace_pcs),
    STATE_KEEP(Soc, trace_pc_count),
    STATE_KEEP(Soc, puts_pc),
    STATE_KEEP(Soc, puts_reg),
    STATE_KEEP(Soc, trace_from),
    STATE_KEEP(Soc, watch_addr),
    STATE_KEEP(Soc, watch_len),
    STATE_KEEP(Soc, profile_on),
    STATE_KEEP(Soc, bp),
    STATE_KEEP(Soc, bp_count),
    STATE_KEEP(Soc, trace_left),
    STATE_KEEP(Soc, iohist_first),
    STATE_KEEP(Soc, iohist_end),
    STATE_KEEP(Soc, iohist_filter),
    STATE_KEEP(Soc, iohist_active),
    STATE_KEEP(Soc, sched.iohist_parsed),
    STATE_KEEP(Soc, dma.log_count),
    STATE_KEEP(Soc, lcd.log_count),
    STATE_KEEP(Soc, spi.log_count),
    STATE_KEEP(Soc, xlate_fault_count),
    STATE_KEEP(Soc, tlb),
    STATE_KEEP(Soc, tlb_gen),
    STATE_KEEP(Soc, pt_marks),
    STATE_KEEP(Soc, mark_ttb),
};

// Clocks: cpu_hz and timer_hz are the ones the applied configuration gives
// (never 0); the audio accumulator and the timer remainder are below cpu_hz,
// their modulus. Frame loop: the soft-reset request is a flag.
bool soc_valid(const void *stored) {
    const Soc *s = (const Soc *)stored;
    u32 cfg = s->clk.applied_config;
    if (s->cpu_hz == 0 || s->timer_hz == 0)
        return false;
    if (s->cpu_hz != clk_cpu_hz_for(cfg) || s->timer_hz != clk_timer_hz_for(cfg))
        return false;
    if (s->audio_acc >= s->cpu_hz || s->timer_rem >= s->cpu_hz)
        return false;
    return s->sched.reset_pending <= 1;
}

const StateBlock kSocBlock = {
    "machine",
    sizeof(Soc),
    alignof(Soc),
    kSocSpans,
    STATE_COUNT(kSocSpans),
    kSocHostPtrs,
    STATE_COUNT(kSocHostPtrs),
    kSocKept,
    STATE_COUNT(kSocKept),
    soc_valid,
};

// ---------------------------------------------------------------------------
// The parts of the machine record: the record itself, then every embedded
// block with a descriptor of its own (count: elements of an array field).
// ---------------------------------------------------------------------------
struct SocStatePart {
    u32 off, count;
    const StateBlock *block;
};

const SocStatePart kParts[] = {
    {0, 1, &kSocBlock},
    {(u32)offsetof(Soc, ve), 1, &ve_state_block},
    {(u32)offsetof(Soc, timers), 3, &timer_state_block},
    {(u32)offsetof(Soc, clk), 1, &clk_state_block},
    {(u32)offsetof(Soc, ic), 1, &ic_state_block},
    {(u32)offsetof(Soc, uart), 2, &uart_state_block},
    {(u32)offsetof(Soc, cd), 1, &cd_host_state_block},
    {(u32)offsetof(Soc, cdsp), 1, &cdsp_state_block},
    {(u32)offsetof(Soc, dsp), 1, &zdsp_state_block},
    {(u32)offsetof(Soc, snd), 1, &snd_state_block},
    {(u32)offsetof(Soc, card), 1, &memcard_state_block},
    {(u32)offsetof(Soc, flash), 1, &sysflash_state_block},
    {(u32)offsetof(Soc, ge), 1, &ge_state_block},
    {(u32)offsetof(Soc, tlb), SOC_TLB_ENTRIES, &tlb_state_block},
};

// ---------------------------------------------------------------------------
// Walks over a descriptor.
// ---------------------------------------------------------------------------

// Calls fn(record bytes, block) for every record of the machine image `soc`
// (a Soc or a const Soc).
template <typename Rec, typename Fn>
void for_each_record(Rec *soc, Fn fn) {
    using Byte = std::conditional_t<std::is_const_v<Rec>, const u8, u8>;
    for (const SocStatePart &p : kParts)
        for (u32 i = 0; i < p.count; i++)
            fn((Byte *)soc + p.off + (size_t)i * p.block->size, p.block);
}

// Zeroes the bytes of a record image that no listed field covers. A table
// that no longer covers its record (a field was added and not listed) leaves
// the record as it is; the layout test reports it.
void zero_padding(u8 *rec, const StateBlock *b) {
    if (!state_block_covers(b))
        return;
    u32 end = 0;
    for (u32 i = 0; i < b->span_count; i++) {
        std::memset(rec + end, 0, b->spans[i].off - end);
        end = b->spans[i].off + b->spans[i].size;
    }
    std::memset(rec + end, 0, b->size - end);
}

// A stored copy: host pointers, kept fields and padding zero. A load takes
// the kept fields from the running machine, so a state carries none of the
// settings, log counts and caches of the process that saved it: the bytes of
// two machines in the same emulated state are the same.
void prepare_for_save(u8 *rec, const StateBlock *b) {
    for (u32 i = 0; i < b->host_ptr_count; i++)
        std::memset(rec + b->host_ptrs[i], 0, sizeof(void *));
    for (u32 i = 0; i < b->kept_count; i++)
        std::memset(rec + b->kept[i].off, 0, b->kept[i].size);
    zero_padding(rec, b);
}

// A record about to be loaded: host pointers and kept fields from the running
// record, padding zero.
void keep_running(u8 *next, const u8 *run, const StateBlock *b) {
    for (u32 i = 0; i < b->host_ptr_count; i++)
        std::memcpy(next + b->host_ptrs[i], run + b->host_ptrs[i], sizeof(void *));
    for (u32 i = 0; i < b->kept_count; i++)
        std::memcpy(next + b->kept[i].off, run + b->kept[i].off, b->kept[i].size);
    zero_padding(next, b);
}

bool record_valid(const void *rec, const StateBlock *b) { return !b->valid || b->valid(rec); }

constexpr u32 fnv(u32 h, u32 v) {
    for (int i = 0; i < 4; i++)
        h = (h ^ ((v >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
}
u32 fnv_block(u32 h, const StateBlock *b) {
    h = fnv(fnv(fnv(h, b->size), b->align), b->span_count);
    for (u32 i = 0; i < b->span_count; i++)
        h = fnv(fnv(h, b->spans[i].off), b->spans[i].size);
    return h;
}

// Fingerprint of every descriptor's layout: the CPU record, the parts of the
// machine record with their places, the graphics engine's block.
u32 layout_fingerprint() {
    u32 h = fnv_block(2166136261u, &kCpuBlock);
    for (const SocStatePart &p : kParts)
        h = fnv_block(fnv(fnv(h, p.off), p.count), p.block);
    return fnv_block(h, &ge_save_state_block);
}

struct Offsets {
    u64 cpu, soc, ram, flash, ge, jit, end;
};
Offsets offsets() {
    Offsets o;
    o.cpu = STATE_HEADER_SIZE;
    o.soc = o.cpu + sizeof(Arm9Cpu);
    o.ram = o.soc + sizeof(Soc);
    o.flash = o.ram + SOC_RAM_SIZE;
    o.ge = o.flash + SYSFLASH_SIZE;
    o.jit = o.ge + ge_state_size();
    o.end = o.jit + jit_state_size();
    return o;
}

} // namespace

// Every stored record's check: the CPU record, each part of the machine
// record and the graphics engine's block bytes.
bool soc_stored_state_valid(const Soc *s, const Arm9Cpu *cpu, const u8 *ge_block) {
    if (!record_valid(cpu, &kCpuBlock) || !record_valid(ge_block, &ge_save_state_block))
        return false;
    bool ok = true;
    for_each_record(s, [&](const u8 *rec, const StateBlock *b) { ok = ok && record_valid(rec, b); });
    return ok;
}

// ---------------------------------------------------------------------------
// Save and load.
// ---------------------------------------------------------------------------

u32 soc_state_fingerprint() {
    static const u32 fingerprint = layout_fingerprint();
    return fingerprint;
}

StateHeader soc_state_header() {
    StateHeader h{};
    h.words[0] = STATE_MAGIC;
    h.words[1] = STATE_VERSION;
    h.words[2] = (u32)sizeof(Arm9Cpu);
    h.words[3] = (u32)sizeof(Soc);
    h.words[4] = SOC_RAM_SIZE;
    h.words[5] = SYSFLASH_SIZE;
    h.words[6] = ge_state_size();
    h.words[7] = soc_state_fingerprint();
    return h;
}

u64 soc_state_size(Soc *) { return offsets().end; }

u64 soc_state_size_without_jit(Soc *) { return offsets().jit; }

bool soc_state_save(Soc *s, u8 *buf, u64 size) {
    Offsets o = offsets();
    if (!s || !buf || size < o.end)
        return false;
    // The machine image goes through a zero-filled aligned copy, where its
    // host references and padding are cleared.
    Soc *copy = (Soc *)std::calloc(1, sizeof(Soc));
    if (!copy)
        return false;
    std::memcpy(copy, s, sizeof(Soc));
    for_each_record(copy, prepare_for_save);

    Arm9Cpu cpu;
    std::memset(&cpu, 0, sizeof cpu);
    std::memcpy(&cpu, s->cpu, sizeof cpu);
    prepare_for_save((u8 *)&cpu, &kCpuBlock);

    StateHeader h = soc_state_header();
    for (u32 i = 0; i < 8; i++)
        put_le32(buf + 4 * i, h.words[i]);
    std::memcpy(buf + o.cpu, &cpu, sizeof cpu);
    std::memcpy(buf + o.soc, copy, sizeof(Soc));
    std::free(copy);
    std::memcpy(buf + o.ram, s->ram, SOC_RAM_SIZE);
    std::memcpy(buf + o.flash, s->flash.image, SYSFLASH_SIZE);
    ge_save_state(buf + o.ge);
    jit_state_save(buf + o.jit);
    return true;
}

bool soc_state_load(Soc *s, const u8 *buf, u64 size) {
    Offsets o = offsets();
    // A state saved before the JIT's block was added ends where it begins.
    const bool has_jit = size >= o.end;
    if (!s || !buf || (!has_jit && size != o.jit))
        return false;
    if (has_jit && !jit_state_valid(buf + o.jit))
        return false;
    StateHeader h = soc_state_header();
    for (u32 i = 0; i < 8; i++)
        if (le32(buf + 4 * i) != h.words[i])
            return false;

    // Build the next machine in scratch records, keep what the running machine
    // keeps, and check it before anything of the running machine changes.
    Soc *next = (Soc *)std::calloc(1, sizeof(Soc));
    if (!next)
        return false;
    std::memcpy(next, buf + o.soc, sizeof(Soc));
    for_each_record(next,
                    [&](u8 *rec, const StateBlock *b) { keep_running(rec, (const u8 *)s + (rec - (u8 *)next), b); });
    next->bp_hit = 0;

    Arm9Cpu cpu;
    std::memcpy(&cpu, buf + o.cpu, sizeof cpu);
    keep_running((u8 *)&cpu, (const u8 *)s->cpu, &kCpuBlock);
    cpu.fetch_page = nullptr; // the code-page cache refills at the next fetch

    if (!soc_stored_state_valid(next, &cpu, buf + o.ge)) {
        std::free(next);
        return false;
    }

    // Commit.
    *s->cpu = cpu;
    std::memcpy((void *)s, next, sizeof(Soc));
    std::free(next);
    std::memcpy(s->ram, buf + o.ram, SOC_RAM_SIZE);
    std::memcpy(s->flash.image, buf + o.flash, SYSFLASH_SIZE);
    ge_load_state(buf + o.ge);

    // Nothing derived from host memory survives: TLB and page-table marks
    // (the flush clears them when the base differs). The JIT keeps the
    // translations its block and the loaded memory vouch for; a state
    // without the block keeps none.
    s->mark_ttb = ~s->cpu->cp15.ttb;
    soc_tlb_flush(s);
    if (has_jit)
        jit_state_load(buf + o.jit);
    else
        jit_flush();
    jit_set_irq_flags(&s->ic.irq_output);
    return true;
}

// Layout self-checks for the tests: every table covers its record, and every
// part lies on a field of the machine record of its size.
bool soc_state_tables_complete() {
    if (!state_block_covers(&kCpuBlock) || !state_block_covers(&ge_save_state_block))
        return false;
    for (const SocStatePart &p : kParts) {
        if (!state_block_covers(p.block))
            return false;
        if (p.block == &kSocBlock)
            continue;
        bool on_field = false;
        for (const StateSpan &f : kSocSpans)
            on_field = on_field || (f.off == p.off && f.size == (u64)p.count * p.block->size);
        if (!on_field)
            return false;
    }
    return true;
}
