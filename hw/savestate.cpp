// Save states: writing and loading the machine's part of a state.
//
// Sections: the layout tables (fingerprint and padding), the host references
// a stored copy leaves out, the fields a load keeps from the running machine,
// the per-block checks, then save and load.
#include "hw/savestate.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hw/soc.h"
#include "jit/jit.h"

namespace {

// ---------------------------------------------------------------------------
// Layout tables. Each lists the fields of one record in declaration order
// with offset, size and alignment. They feed the fingerprint in header word
// 7 and tell the save which bytes are padding: a stored copy has its padding
// zeroed, so it never depends on what a compiler left there. A table that no
// longer covers its record (a field was added and not listed here) is only
// hashed, and its record is then copied as it is; the layout tests report it.
// ---------------------------------------------------------------------------
struct Span {
    u32 off, size, align;
};

#define SPAN(T, m) \
    Span { (u32)offsetof(T, m), (u32)sizeof(((T *)nullptr)->m), (u32)alignof(decltype(T::m)) }

constexpr Span kCpuSpans[] = {
    SPAN(Arm9Cpu, r),          SPAN(Arm9Cpu, cpsr),       SPAN(Arm9Cpu, spsr),
    SPAN(Arm9Cpu, r8_r12_fiq), SPAN(Arm9Cpu, r8_r12_usr), SPAN(Arm9Cpu, r13_usr),
    SPAN(Arm9Cpu, r14_usr),    SPAN(Arm9Cpu, r13_fiq),    SPAN(Arm9Cpu, r14_fiq),
    SPAN(Arm9Cpu, spsr_fiq),   SPAN(Arm9Cpu, r13_irq),    SPAN(Arm9Cpu, r14_irq),
    SPAN(Arm9Cpu, spsr_irq),   SPAN(Arm9Cpu, r13_svc),    SPAN(Arm9Cpu, r14_svc),
    SPAN(Arm9Cpu, spsr_svc),   SPAN(Arm9Cpu, r13_abt),    SPAN(Arm9Cpu, r14_abt),
    SPAN(Arm9Cpu, spsr_abt),   SPAN(Arm9Cpu, r13_und),    SPAN(Arm9Cpu, r14_und),
    SPAN(Arm9Cpu, spsr_und),   SPAN(Arm9Cpu, reset_epoch), SPAN(Arm9Cpu, cycles),
    SPAN(Arm9Cpu, thumb_mirror), SPAN(Arm9Cpu, cp15),     SPAN(Arm9Cpu, bus),
    SPAN(Arm9Cpu, fetch_page), SPAN(Arm9Cpu, fetch_tag),  SPAN(Arm9Cpu, fetch_generation),
    SPAN(Arm9Cpu, vfp_s),      SPAN(Arm9Cpu, fpscr),      SPAN(Arm9Cpu, fpexc),
};

constexpr Span kSocSpans[] = {
    SPAN(Soc, cpu),          SPAN(Soc, rom),            SPAN(Soc, rom_size),
    SPAN(Soc, ram),          SPAN(Soc, disc),           SPAN(Soc, framebuffer),
    SPAN(Soc, input),        SPAN(Soc, input_last_feed), SPAN(Soc, frame),
    SPAN(Soc, palette),      SPAN(Soc, sram),           SPAN(Soc, ve),
    SPAN(Soc, timers),       SPAN(Soc, clk),            SPAN(Soc, sysctrl),
    SPAN(Soc, rtc),          SPAN(Soc, ic),             SPAN(Soc, uart),
    SPAN(Soc, gpio),         SPAN(Soc, scratch),        SPAN(Soc, cd),
    SPAN(Soc, cdsp),         SPAN(Soc, dsp),            SPAN(Soc, snd),
    SPAN(Soc, audio_acc),    SPAN(Soc, sink),           SPAN(Soc, keyon_trace_count),
    SPAN(Soc, spi),          SPAN(Soc, card),           SPAN(Soc, flash),
    SPAN(Soc, dma),          SPAN(Soc, lcd),            SPAN(Soc, ge_busy),
    SPAN(Soc, ge_done_us),   SPAN(Soc, snd_timer_next_us), SPAN(Soc, snd_timer_period_us),
    SPAN(Soc, ge),           SPAN(Soc, cpu_hz),         SPAN(Soc, timer_hz),
    SPAN(Soc, timer_rem),    SPAN(Soc, irq_count),      SPAN(Soc, timer_acks),
    SPAN(Soc, ic_ack_reads), SPAN(Soc, irq_per_line),   SPAN(Soc, unknown_io),
    SPAN(Soc, xlate_fault_count), SPAN(Soc, iohist_active), SPAN(Soc, trace_pcs),
    SPAN(Soc, trace_pc_count), SPAN(Soc, puts_pc),      SPAN(Soc, puts_reg),
    SPAN(Soc, trace_from),   SPAN(Soc, watch_addr),     SPAN(Soc, watch_len),
    SPAN(Soc, profile_on),   SPAN(Soc, profile),        SPAN(Soc, bp),
    SPAN(Soc, bp_count),     SPAN(Soc, bp_hit),         SPAN(Soc, trace_left),
    SPAN(Soc, iohist_first), SPAN(Soc, iohist_end),     SPAN(Soc, iohist_filter),
    SPAN(Soc, iohist),       SPAN(Soc, tlb),            SPAN(Soc, tlb_gen),
    SPAN(Soc, pt_marks),     SPAN(Soc, mark_ttb),       SPAN(Soc, lists_started),
    SPAN(Soc, idle_slices),  SPAN(Soc, sched),
};

// Blocks embedded in Soc whose own layout holds padding.
constexpr Span kUartSpans[] = {
    SPAN(UartState, ier),     SPAN(UartState, lcr),      SPAN(UartState, dll),
    SPAN(UartState, dlh),     SPAN(UartState, iflags),   SPAN(UartState, line),
    SPAN(UartState, line_len), SPAN(UartState, rx),      SPAN(UartState, rx_head),
    SPAN(UartState, rx_count), SPAN(UartState, req),     SPAN(UartState, req_len),
    SPAN(UartState, pad_active),
};
constexpr Span kCdspSpans[] = {
    SPAN(Cdsp, disc),          SPAN(Cdsp, last_cmd),      SPAN(Cdsp, tracking_mode),
    SPAN(Cdsp, function),      SPAN(Cdsp, e_byte),        SPAN(Cdsp, d_byte),
    SPAN(Cdsp, d_field),       SPAN(Cdsp, a_byte),        SPAN(Cdsp, focus),
    SPAN(Cdsp, busy),          SPAN(Cdsp, busy_until),    SPAN(Cdsp, track_count),
    SPAN(Cdsp, traverse_target), SPAN(Cdsp, traverse_done), SPAN(Cdsp, tracks_crossed),
    SPAN(Cdsp, sens_toggle),   SPAN(Cdsp, radius),        SPAN(Cdsp, position),
    SPAN(Cdsp, last_time),     SPAN(Cdsp, command_count),
};
constexpr Span kMemCardSpans[] = {
    SPAN(MemCard, image), SPAN(MemCard, buf), SPAN(MemCard, changed),
};
constexpr Span kSysFlashSpans[] = {
    SPAN(SysFlash, image), SPAN(SysFlash, status), SPAN(SysFlash, aai_mode), SPAN(SysFlash, aai_addr),
};
constexpr Span kZdspSpans[] = {
    SPAN(ZdspBlock, ram), SPAN(ZdspBlock, ram_base), SPAN(ZdspBlock, ram_size),
    SPAN(ZdspBlock, clock_hz), SPAN(ZdspBlock, dma), SPAN(ZdspBlock, ctrl),
};
constexpr Span kSndSpans[] = {
    SPAN(SndBlock, regs),        SPAN(SndBlock, keyed_mask),     SPAN(SndBlock, unsupported_count),
    SPAN(SndBlock, ended_mask),  SPAN(SndBlock, dry_frames),     SPAN(SndBlock, oneshot_ends),
    SPAN(SndBlock, active_mask), SPAN(SndBlock, master_left),    SPAN(SndBlock, master_right),
    SPAN(SndBlock, cur_addr),    SPAN(SndBlock, hold),           SPAN(SndBlock, phase),
    SPAN(SndBlock, decoded),     SPAN(SndBlock, prev_predictor), SPAN(SndBlock, prev_step),
    SPAN(SndBlock, decoded_index), SPAN(SndBlock, has_prev),     SPAN(SndBlock, reader_user),
    SPAN(SndBlock, reader),      SPAN(SndBlock, hook_user),      SPAN(SndBlock, hook),
};
constexpr Span kGeSpans[] = {
    SPAN(GeState, ram),          SPAN(GeState, ram_size),        SPAN(GeState, surface_base),
    SPAN(GeState, first_valid_row), SPAN(GeState, regs),         SPAN(GeState, clip_x0),
    SPAN(GeState, clip_y0),      SPAN(GeState, clip_x1),         SPAN(GeState, clip_y1),
    SPAN(GeState, offset_x),     SPAN(GeState, offset_y),        SPAN(GeState, tex_x),
    SPAN(GeState, tex_y),        SPAN(GeState, tex_bpp),         SPAN(GeState, pal_x),
    SPAN(GeState, pal_y),        SPAN(GeState, pending_bpp),     SPAN(GeState, tex_format),
    SPAN(GeState, op_counts),    SPAN(GeState, log_flag),        SPAN(GeState, trace_flag),
    SPAN(GeState, stat_sprites), SPAN(GeState, stat_pixels),     SPAN(GeState, stat_lists),
    SPAN(GeState, stat_fills),   SPAN(GeState, stat_model_calls), SPAN(GeState, stat_triangles),
    SPAN(GeState, vertex_base),  SPAN(GeState, no_depth),        SPAN(GeState, no_3d),
};
constexpr Span kGeBlockSpans[] = {
    SPAN(GeSaveBlock, words), SPAN(GeSaveBlock, depth), SPAN(GeSaveBlock, alpha),
};

// Sizes of every block embedded in the records, hashed with the tables.
constexpr u32 kBlockSizes[] = {
    sizeof(Arm9Cpu),    sizeof(Cp15),      sizeof(Arm9Bus),     sizeof(Soc),
    sizeof(VideoEngine), sizeof(TimerBlock), sizeof(ClockUnit), sizeof(SysCtrl),
    sizeof(Rtc),        sizeof(IntCtrl),   sizeof(UartState),   sizeof(GpioCtrl),
    sizeof(CdHost),     sizeof(Cdsp),      sizeof(ZdspBlock),   sizeof(SndBlock),
    sizeof(SampleSink), sizeof(SpiCtrl),   sizeof(MemCard),     sizeof(SysFlash),
    sizeof(DmaCtrl),    sizeof(LcdCtrl),   sizeof(GeState),     sizeof(ProfileEntry),
    sizeof(IoHistEntry), sizeof(TlbEntry), sizeof(SocSched),    sizeof(GeSaveBlock),
};

constexpr u32 align_up(u32 v, u32 a) { return (v + a - 1) / a * a; }

// True when the fields follow each other with nothing but alignment padding
// between them and the record ends with its last field (plus padding).
template <size_t N>
constexpr bool covers(const Span (&t)[N], size_t size, size_t align) {
    u32 end = 0;
    for (size_t i = 0; i < N; i++) {
        if (t[i].off != align_up(end, t[i].align))
            return false;
        end = t[i].off + t[i].size;
    }
    return size == align_up(end, (u32)align);
}

constexpr u32 fnv(u32 h, u32 v) {
    for (int i = 0; i < 4; i++)
        h = (h ^ ((v >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
}
template <size_t N>
constexpr u32 fnv_spans(u32 h, const Span (&t)[N]) {
    h = fnv(h, (u32)N);
    for (size_t i = 0; i < N; i++)
        h = fnv(fnv(h, t[i].off), t[i].size);
    return h;
}

constexpr u32 layout_fingerprint() {
    u32 h = 2166136261u;
    for (u32 v : kBlockSizes)
        h = fnv(h, v);
    h = fnv_spans(h, kCpuSpans);
    h = fnv_spans(h, kSocSpans);
    h = fnv_spans(h, kUartSpans);
    h = fnv_spans(h, kCdspSpans);
    h = fnv_spans(h, kMemCardSpans);
    h = fnv_spans(h, kSysFlashSpans);
    h = fnv_spans(h, kZdspSpans);
    h = fnv_spans(h, kSndSpans);
    h = fnv_spans(h, kGeSpans);
    h = fnv_spans(h, kGeBlockSpans);
    return h;
}
constexpr u32 kFingerprint = layout_fingerprint();

// Zeroes the bytes of a record image that no listed field covers.
template <size_t N>
void zero_padding(u8 *rec, const Span (&t)[N], size_t size, size_t align) {
    if (!covers(t, size, align))
        return;
    u32 end = 0;
    for (size_t i = 0; i < N; i++) {
        std::memset(rec + end, 0, t[i].off - end);
        end = t[i].off + t[i].size;
    }
    std::memset(rec + end, 0, size - end);
}

#define ZERO_PADDING(rec, T, table) zero_padding((u8 *)(rec), table, sizeof(T), alignof(T))

// Zeroes every padding byte of a stored machine image (soc points at an image
// of a Soc, aligned as one).
void zero_soc_padding(Soc *soc) {
    ZERO_PADDING(soc, Soc, kSocSpans);
    for (UartState &u : soc->uart)
        ZERO_PADDING(&u, UartState, kUartSpans);
    ZERO_PADDING(&soc->cdsp, Cdsp, kCdspSpans);
    ZERO_PADDING(&soc->card, MemCard, kMemCardSpans);
    ZERO_PADDING(&soc->flash, SysFlash, kSysFlashSpans);
    ZERO_PADDING(&soc->dsp, ZdspBlock, kZdspSpans);
    ZERO_PADDING(&soc->snd, SndBlock, kSndSpans);
    ZERO_PADDING(&soc->ge, GeState, kGeSpans);
}

// ---------------------------------------------------------------------------
// Host references: pointers into the host process. A stored copy carries
// them as zero; a load keeps the running machine's.
// ---------------------------------------------------------------------------
void clear_cpu_host_refs(Arm9Cpu *c) {
    std::memset(&c->bus, 0, sizeof c->bus);
    c->fetch_page = nullptr;
}

void clear_soc_host_refs(Soc *c) {
    c->cpu = nullptr;
    c->rom = nullptr;
    c->ram = nullptr;
    c->disc = nullptr;
    c->framebuffer = nullptr;
    c->sink = {};
    c->card.image = nullptr;
    c->flash.image = nullptr;
    c->cdsp.disc = nullptr;
    c->dsp.ram = nullptr;
    c->snd.reader_user = nullptr;
    c->snd.reader = nullptr;
    c->snd.hook_user = nullptr;
    c->snd.hook = nullptr;
    c->ge.ram = nullptr;
    for (TlbEntry &e : c->tlb)
        e.rd = e.wr = nullptr;
}

// Fields a load takes from the running machine rather than from the state:
// the host references (with the DSP's RAM window), the boot ROM size, the
// memory card's changed flag, the diagnostic settings and the log counters.
// The breakpoint hit flag becomes 0.
void keep_running_fields(Soc *next, const Soc *run) {
    next->cpu = run->cpu;
    next->rom = run->rom;
    next->rom_size = run->rom_size;
    next->ram = run->ram;
    next->disc = run->disc;
    next->framebuffer = run->framebuffer;
    next->sink = run->sink;
    next->card.image = run->card.image;
    next->card.changed = run->card.changed;
    next->card.erased = run->card.erased;
    next->flash.image = run->flash.image;
    next->cdsp.disc = run->cdsp.disc;
    next->dsp.ram = run->dsp.ram;
    next->dsp.ram_base = run->dsp.ram_base;
    next->dsp.ram_size = run->dsp.ram_size;
    next->snd.reader_user = run->snd.reader_user;
    next->snd.reader = run->snd.reader;
    next->snd.hook_user = run->snd.hook_user;
    next->snd.hook = run->snd.hook;
    next->ge.ram = run->ge.ram;

    // Diagnostic settings.
    next->ge.log_flag = run->ge.log_flag;
    next->ge.trace_flag = run->ge.trace_flag;
    next->ge.no_depth = run->ge.no_depth;
    next->ge.no_3d = run->ge.no_3d;
    std::memcpy(next->trace_pcs, run->trace_pcs, sizeof next->trace_pcs);
    next->trace_pc_count = run->trace_pc_count;
    next->puts_pc = run->puts_pc;
    next->puts_reg = run->puts_reg;
    next->trace_from = run->trace_from;
    next->watch_addr = run->watch_addr;
    next->watch_len = run->watch_len;
    next->profile_on = run->profile_on;
    std::memcpy(next->bp, run->bp, sizeof next->bp);
    next->bp_count = run->bp_count;
    next->trace_left = run->trace_left;
    next->iohist_first = run->iohist_first;
    next->iohist_end = run->iohist_end;
    next->iohist_filter = run->iohist_filter;
    next->iohist_active = run->iohist_active;
    next->sched.iohist_parsed = run->sched.iohist_parsed;

    // Log counters.
    next->ve.log_count = run->ve.log_count;
    next->dma.log_count = run->dma.log_count;
    next->lcd.log_count = run->lcd.log_count;
    next->spi.log_count = run->spi.log_count;
    next->cd.serial_log_count = run->cd.serial_log_count;
    next->xlate_fault_count = run->xlate_fault_count;

    next->bp_hit = 0;
}

// Little-endian word access to the (possibly unaligned) buffer.
inline u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
inline void put32(u8 *p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

struct Offsets {
    u64 cpu, soc, ram, flash, ge, end;
};
Offsets offsets() {
    Offsets o;
    o.cpu = STATE_HEADER_SIZE;
    o.soc = o.cpu + sizeof(Arm9Cpu);
    o.ram = o.soc + sizeof(Soc);
    o.flash = o.ram + SOC_RAM_SIZE;
    o.ge = o.flash + SYSFLASH_SIZE;
    o.end = o.ge + ge_state_size();
    return o;
}

} // namespace

// ---------------------------------------------------------------------------
// Per-block checks. Each names the fields of its block that index arrays,
// count bytes in them or divide, with their allowed ranges.
// ---------------------------------------------------------------------------

// CPU: the Thumb mirror is a flag (each step sets it again from the T bit).
// Every mode value is handled by the banking code, so CPSR needs no check.
// The cycle counter stays far below the top of its range (2^62 cycles are
// centuries of emulated time): the frame and slice deadlines are computed
// by adding to it, and a deadline that wrapped around would never be met.
bool cpu_state_valid(const Arm9Cpu *cpu) { return cpu->thumb_mirror <= 1 && cpu->cycles < (u64{1} << 62); }

// Clocks: cpu_hz and timer_hz are the ones the applied configuration gives
// (never 0); the audio accumulator and the timer remainder are below cpu_hz,
// their modulus.
bool clock_state_valid(const Soc *s) {
    u32 cfg = s->clk.applied_config;
    if (s->cpu_hz == 0 || s->timer_hz == 0)
        return false;
    if (s->cpu_hz != clk_cpu_hz_for(cfg) || s->timer_hz != clk_timer_hz_for(cfg))
        return false;
    return s->audio_acc < s->cpu_hz && s->timer_rem < s->cpu_hz;
}

// Video engine: the stored video size is one composition can produce (the
// front end hands that many pixels of the 512 x 288 framebuffer over).
bool ve_state_valid(const Soc *s) { return ve_size_valid(s->ve.width, s->ve.height) && s->ve.reserved == 0; }

// Timers: the control word keeps its five defined bits, the status and mask
// their six compare bits.
bool timer_state_valid(const TimerBlock *t) {
    for (const TimerChannel &c : t->ch)
        if (c.control & ~0x1Fu)
            return false;
    return !(t->mask & ~0x3Fu) && !(t->status & ~0x3Fu);
}

// Interrupt controller: priorities 0-7 (they become limits), limits 0-15,
// outputs 0 or 1.
bool ic_state_valid(const IntCtrl *ic) {
    for (u8 p : ic->priority)
        if (p > 7)
            return false;
    if (ic->irq_limit > 15 || ic->fiq_limit > 15 || ic->saved_irq_limit > 15 || ic->saved_fiq_limit > 15)
        return false;
    return ic->irq_output <= 1 && ic->fiq_output <= 1;
}

// UART: text length 0-255, receive head inside the 128-byte ring and count at
// most 128, request length at most 64.
bool uart_state_valid(const UartState *u) {
    if (u->line_len < 0 || u->line_len > 255)
        return false;
    if (u->rx_head < 0 || u->rx_head >= (s32)sizeof u->rx || u->rx_count < 0 || u->rx_count > (s32)sizeof u->rx)
        return false;
    if (u->req_len < 0 || u->req_len > (s32)sizeof u->req)
        return false;
    return u->pad_active == 0 || u->pad_active == 1;
}

// System flash: the auto-address-increment mode is 0 or 1.
bool sysflash_state_valid(const SysFlash *f) { return f->aai_mode == 0 || f->aai_mode == 1; }

// CD servo: the head's radius, position and track count are finite numbers
// (they are turned into integers).
bool cdsp_state_valid(const Cdsp *sp) {
    return std::isfinite(sp->radius) && std::isfinite(sp->position) && std::isfinite(sp->tracks_crossed);
}

// DSP block: its window onto ARM RAM (pointer, base and size) is kept from
// the running machine; nothing stored indexes yet.
bool zdsp_state_valid(const ZdspBlock *) { return true; }

// Graphics engine: RAM size 0 (no list yet) or 16 MB, first valid row 0-4095
// (a 12-bit register field), texture depth 0/4/8/16, pending depth 0/4/8.
bool ge_state_valid(const GeState *ge) {
    if (ge->ram_size != 0 && ge->ram_size != GE_RAM_SIZE)
        return false;
    if (ge->first_valid_row < 0 || ge->first_valid_row > 4095)
        return false;
    // Positions come from 12-bit register fields.
    for (s32 v : {ge->clip_x0, ge->clip_y0, ge->clip_x1, ge->clip_y1, ge->offset_x, ge->offset_y, ge->tex_x,
                  ge->tex_y, ge->pal_x, ge->pal_y})
        if (v < 0 || v > 4095)
            return false;
    s32 t = ge->tex_bpp, p = ge->pending_bpp;
    return (t == 0 || t == 4 || t == 8 || t == 16) && (p == 0 || p == 4 || p == 8);
}

// Graphics engine block: depth mode 0-2 (word 7), z-alias mode 0-1 (word 8).
bool ge_block_valid(const u8 *block) {
    u32 depth_mode = get32(block + 7 * 4), zalias_mode = get32(block + 8 * 4);
    return depth_mode <= 2 && zalias_mode <= 1;
}

// Frame loop: the soft-reset request is a flag.
bool sched_state_valid(const Soc *s) { return s->sched.reset_pending <= 1; }

bool soc_stored_state_valid(const Soc *s, const Arm9Cpu *cpu, const u8 *ge_block) {
    if (!cpu_state_valid(cpu) || !clock_state_valid(s) || !ve_state_valid(s) || !ic_state_valid(&s->ic))
        return false;
    for (const TimerBlock &t : s->timers)
        if (!timer_state_valid(&t))
            return false;
    for (const UartState &u : s->uart)
        if (!uart_state_valid(&u))
            return false;
    return sysflash_state_valid(&s->flash) && cdsp_state_valid(&s->cdsp) && zdsp_state_valid(&s->dsp) &&
           snd_state_valid(&s->snd) && ge_state_valid(&s->ge) && ge_block_valid(ge_block) && sched_state_valid(s);
}

// ---------------------------------------------------------------------------
// Save and load.
// ---------------------------------------------------------------------------

u32 soc_state_fingerprint() { return kFingerprint; }

StateHeader soc_state_header() {
    StateHeader h{};
    h.words[0] = STATE_MAGIC;
    h.words[1] = STATE_VERSION;
    h.words[2] = (u32)sizeof(Arm9Cpu);
    h.words[3] = (u32)sizeof(Soc);
    h.words[4] = SOC_RAM_SIZE;
    h.words[5] = SYSFLASH_SIZE;
    h.words[6] = ge_state_size();
    h.words[7] = kFingerprint;
    return h;
}

u64 soc_state_size(Soc *) { return offsets().end; }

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
    clear_soc_host_refs(copy);
    zero_soc_padding(copy);

    Arm9Cpu cpu;
    std::memset(&cpu, 0, sizeof cpu);
    std::memcpy(&cpu, s->cpu, sizeof cpu);
    clear_cpu_host_refs(&cpu);
    ZERO_PADDING(&cpu, Arm9Cpu, kCpuSpans);

    StateHeader h = soc_state_header();
    for (u32 i = 0; i < 8; i++)
        put32(buf + 4 * i, h.words[i]);
    std::memcpy(buf + o.cpu, &cpu, sizeof cpu);
    std::memcpy(buf + o.soc, copy, sizeof(Soc));
    std::free(copy);
    std::memcpy(buf + o.ram, s->ram, SOC_RAM_SIZE);
    std::memcpy(buf + o.flash, s->flash.image, SYSFLASH_SIZE);
    ge_save_state(buf + o.ge);
    return true;
}

bool soc_state_load(Soc *s, const u8 *buf, u64 size) {
    Offsets o = offsets();
    if (!s || !buf || size < o.end)
        return false;
    StateHeader h = soc_state_header();
    for (u32 i = 0; i < 8; i++)
        if (get32(buf + 4 * i) != h.words[i])
            return false;

    // Build the next machine in scratch records, keep what the running machine
    // keeps, and check it before anything of the running machine changes.
    Soc *next = (Soc *)std::calloc(1, sizeof(Soc));
    if (!next)
        return false;
    std::memcpy(next, buf + o.soc, sizeof(Soc));
    keep_running_fields(next, s);
    zero_soc_padding(next);

    Arm9Cpu cpu;
    std::memcpy(&cpu, buf + o.cpu, sizeof cpu);
    cpu.bus = s->cpu->bus;
    cpu.fetch_page = nullptr;
    ZERO_PADDING(&cpu, Arm9Cpu, kCpuSpans);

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

    // Nothing derived from host memory survives: TLB, page-table marks (the
    // flush clears them when the base differs) and translated code.
    s->mark_ttb = ~s->cpu->cp15.ttb;
    soc_tlb_flush(s);
    jit_flush();
    jit_set_irq_flags(&s->ic.irq_output);
    return true;
}

// Layout self-checks for the tests.
bool soc_state_tables_complete() {
    return covers(kCpuSpans, sizeof(Arm9Cpu), alignof(Arm9Cpu)) && covers(kSocSpans, sizeof(Soc), alignof(Soc)) &&
           covers(kUartSpans, sizeof(UartState), alignof(UartState)) &&
           covers(kCdspSpans, sizeof(Cdsp), alignof(Cdsp)) && covers(kMemCardSpans, sizeof(MemCard), alignof(MemCard)) &&
           covers(kSysFlashSpans, sizeof(SysFlash), alignof(SysFlash)) &&
           covers(kZdspSpans, sizeof(ZdspBlock), alignof(ZdspBlock)) &&
           covers(kSndSpans, sizeof(SndBlock), alignof(SndBlock)) && covers(kGeSpans, sizeof(GeState), alignof(GeState)) &&
           covers(kGeBlockSpans, sizeof(GeSaveBlock), alignof(GeSaveBlock));
}
