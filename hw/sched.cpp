// Frame scheduler: one video frame of cpu_hz/60 CPU cycles in slices of 256.
//
// Within a slice the CPU runs alone (JIT, interpreter, or the interpreter one
// instruction at a time while diagnostics need it); after it the peripherals
// are clocked with the cycles the slice really took and the timed events of
// the deadline table (hw/deadline.h) fire. A slice in which the CPU sits
// in a known busy-wait loop with no interrupt to take is skipped whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cd/cd_image.h"
#include "common/env.h"
#include "common/log.h"
#include "hw/dbg.h"
#include "hw/deadline.h"
#include "hw/soc.h"
#include "jit/jit.h"

#define UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {

// The two busy-wait loops of the boot ROM's delay routines.
const u32 kIdlePattern1[15] = {0xE3A03000, 0xE5CD3007, 0xE3A03000, 0xE58D3000, 0xE59D3000,
                               0xE35300FE, 0x9A000000, 0xEAFFFFF7, 0xE5DD3007, 0xE2833001,
                               0xE5CD3007, 0xE59D3000, 0xE2833001, 0xE58D3000, 0xEAFFFFF4};
const u32 kIdlePattern2[5] = {0xE3A03000, 0xE2833001, 0xE35300FE, 0x9AFFFFFC, 0xEAFFFFFA};

// Input-word bit -> status-packet bit of the controller.
const u8 kButtonTable[15][2] = {{10, 0}, {11, 1}, {8, 2},   {12, 3},  {15, 4},
                                {16, 5}, {17, 6}, {18, 7},  {13, 8},  {14, 9},
                                {9, 10}, {5, 11}, {4, 12},  {7, 13},  {6, 14}};

bool pattern_match(Soc *s, const u32 *pat, u32 n, u32 pc, u32 w) {
    for (u32 i = 0; i < n; i++) {
        if (pat[i] != w)
            continue;
        u32 base = pc - 4 * i;
        u32 j = 0;
        while (j < n && soc_read32(s, base + 4 * j) == pat[j])
            j++;
        if (j == n)
            return true;
    }
    return false;
}

// Once-per-process settings, re-read after env_reset_cache.
struct FrameSettings {
    u32 epoch = ~0u;
    bool noidle;
    bool sndlog;
    bool padbits_ok;
    unsigned long padbits, padbits_from, padbits_to;
    bool stick_ok;
    unsigned long stick_a, stick_b, stick_from, stick_to;
};
FrameSettings g_set;

const FrameSettings &settings() {
    if (g_set.epoch != env_cache_epoch()) {
        g_set.epoch = env_cache_epoch();
        g_set.noidle = env_is_set_once("VFLASH_NOIDLE");
        g_set.sndlog = env_is_set_once("VFLASH_SNDLOG");
        const char *v = env_get_once("VFLASH_PADBITS");
        g_set.padbits_ok = v && std::sscanf(v, "%lx@%lu-%lu", &g_set.padbits, &g_set.padbits_from,
                                            &g_set.padbits_to) == 3;
        v = env_get_once("VFLASH_STICK");
        g_set.stick_ok = v && std::sscanf(v, "%lx,%lx@%lu-%lu", &g_set.stick_a, &g_set.stick_b,
                                          &g_set.stick_from, &g_set.stick_to) == 4;
    }
    return g_set;
}

u32 g_ge_op_snapshot[256];

inline bool in_window(u64 f, unsigned long from, unsigned long to) { return from <= f && f < to; }

// A decimal number from a diagnostic variable. False when the variable is
// unset or does not start with a number: the feature it drives stays off.
bool env_decimal(const char *name, unsigned long long *out) {
    const char *v = env_get(name);
    if (!v)
        return false;
    char *end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end == v)
        return false;
    *out = n;
    return true;
}

void controller_feed(Soc *s) {
    u32 w = soc_input_word(s);
    u32 presses = w & ~s->input_last_feed;
    s->input_last_feed = w;
    for (u32 i = 1; i <= 4; i++)
        if (presses & (1u << (3 + i))) {
            const u8 pkt[2] = {(u8)i, 0};
            uart_rx_packet(s, 0, pkt, 2);
        }
    if (s->frame & 1) {
        u8 pkt[6];
        soc_pad_status_packet(s, pkt);
        uart_rx_packet(s, 0, pkt, 6);
    }
    uart_update_irq(s, 0);
}

void profile_window(Soc *s) {
    const char *v = env_get("VFLASH_PROFILE");
    unsigned long from, to;
    if (!v || std::sscanf(v, "%lu,%lu", &from, &to) != 2)
        return;
    s->profile_on = from <= s->frame && s->frame < to;
    if (s->frame != to)
        return;
    const char *nv = env_get("VFLASH_PROFILE_N");
    long n = nv ? std::strtol(nv, nullptr, 10) : 40;
    // The report sorts a copy: the table stays a hash table, so a window
    // that opens again (a later state, another setting) counts on in it.
    ProfileEntry *sorted = (ProfileEntry *)std::malloc(sizeof s->profile);
    if (!sorted)
        return;
    std::memcpy(sorted, s->profile, sizeof s->profile);
    std::qsort(sorted, 4096, sizeof sorted[0], dbg_profile_compare);
    for (long i = 0; i < n && i < 4096 && sorted[i].count; i++)
        log_out("[PROF] %8u %08X\n", sorted[i].count, sorted[i].pc);
    std::free(sorted);
}

void profile_sample(Soc *s) {
    u32 pc = s->cpu->r[15];
    u32 h = (pc * 0x9E3779B1u) >> 20;
    for (u32 i = 0; i < 4096; i++) {
        ProfileEntry &e = s->profile[(h + i) & 0xFFF];
        if (e.count == 0) {
            e = {pc, 1};
            return;
        }
        if (e.pc == pc) {
            e.count++;
            return;
        }
    }
}

void puts_hook(Soc *s) {
    const u32 *r = s->cpu->r;
    u32 n = s->puts_reg & 15;
    char text[256];
    u32 len = 0;
    u32 addr = r[n];
    while (len < 255) {
        u32 c = soc_read8(s, addr + len);
        if (c == 0)
            break;
        text[len++] = (c == '\n' || c == '\r') ? ' ' : (char)c;
    }
    text[len] = 0;
    log_out("[PUTS] f%lu %s  (next args %d %d %d, LR=%08X)\n", (unsigned long)s->frame, text,
            (s32)r[(n + 1) & 15], (s32)r[(n + 2) & 15], (s32)r[(n + 3) & 15], r[14]);
}

void trace_line(Soc *s) {
    const u32 *r = s->cpu->r;
    log_out("[TRACE] %08X R0=%08X R1=%08X R2=%08X R3=%08X R4=%08X R5=%08X R6=%08X R7=%08X R8=%08X "
            "R12=%08X SP=%08X LR=%08X CPSR=%08X t=%lluus\n",
            r[15], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[12], r[13], r[14], s->cpu->cpsr,
            (unsigned long long)soc_now_us(s));
    const char *v = env_get("VFLASH_TRACEMEM");
    char *end = nullptr;
    long m = v ? std::strtol(v, &end, 10) : 0;
    if (v && end != v) {
        u32 reg = (u32)(((m % 16) + 16) % 16);
        char line[160];
        int pos = std::snprintf(line, sizeof line, "[TRACE]   [R%u]", reg);
        for (u32 i = 0; i < 8; i++)
            pos += std::snprintf(line + pos, sizeof line - pos, " %08X", soc_read32(s, r[reg] + 4 * i));
        log_out("%s\n", line);
    }
}

inline bool interrupt_up(const Soc *s) { return (s->ic.irq_output | s->ic.fiq_output) != 0; }

// Idle skip: ARM state, no interrupt the CPU would take, inside a pattern.
bool idle_skip_allowed(Soc *s) {
    u32 cpsr = s->cpu->cpsr;
    if (cpsr & ARM9_CPSR_T)
        return false;
    if (s->ic.fiq_output && !(cpsr & ARM9_CPSR_F))
        return false;
    if (s->ic.irq_output && !(cpsr & ARM9_CPSR_I))
        return false;
    return soc_in_idle_loop(s);
}

// One step of the interpreter at an instruction boundary: a soft reset the
// instruction requested runs right after it, then any interrupt is taken.
inline void step_once(Soc *s) {
    Arm9Cpu *cpu = s->cpu;
    u64 before = cpu->cycles;
    arm9_step(cpu);
    if (UNLIKELY(s->sched.reset_pending))
        soc_service_soft_reset(s);
    else if (UNLIKELY(cpu->cycles == before))
        // A CPU that reports no progress cannot stall the frame: the rest of
        // the slice passes as if it idled.
        cpu->cycles = s->sched.slice_end > before ? s->sched.slice_end : before + 1;
    if (interrupt_up(s))
        ic_deliver(s);
}

// Runs one slice; false when a breakpoint stopped the frame.
bool run_slice(Soc *s) {
    Arm9Cpu *cpu = s->cpu;
    SocSched &sc = s->sched;
    sc.slice_start = cpu->cycles;
    sc.slice_end = sc.slice_start + SOC_SLICE_CYCLES;
    bool stepwise = s->bp_count > 0 || s->puts_pc != 0 || s->trace_left > 0;

    if (!stepwise && !settings().noidle && idle_skip_allowed(s)) {
        cpu->cycles = sc.slice_end;
        s->idle_slices++;
    } else if (!stepwise && jit_active()) {
        while (cpu->cycles < sc.slice_end) {
            u64 before = cpu->cycles;
            jit_run_until(cpu, sc.slice_end);
            if (soc_service_soft_reset(s))
                continue;
            bool progressed = cpu->cycles != before;
            if (interrupt_up(s))
                ic_deliver(s);
            // A run that made no progress: one instruction on the
            // interpreter keeps the slice moving.
            if (!progressed)
                step_once(s);
        }
    } else if (!stepwise) {
        while (cpu->cycles < sc.slice_end)
            step_once(s);
    } else {
        while (cpu->cycles < sc.slice_end) {
            u32 pc = cpu->r[15];
            if (s->bp_count > 0 && sc.stepped) {
                for (u32 i = 0; i < 16; i++)
                    if (s->bp[i] && s->bp[i] == pc) {
                        s->bp_hit = 1;
                        soc_clock_peripherals(s, cpu->cycles - sc.slice_start);
                        return false;
                    }
            }
            if (s->puts_pc && s->puts_pc == pc)
                puts_hook(s);
            if (s->trace_left > 0 && s->frame >= s->trace_from) {
                for (s32 i = 0; i < s->trace_pc_count && i < 16; i++)
                    if (s->trace_pcs[i] == pc) {
                        s->trace_left--;
                        trace_line(s);
                        break;
                    }
            }
            step_once(s);
            sc.stepped = 1;
        }
    }

    soc_clock_peripherals(s, cpu->cycles - sc.slice_start);
    soc_fire_deadlines(s, soc_now_us(s));
    if (s->profile_on)
        profile_sample(s);
    return true;
}

void ram_dump(Soc *s) {
    const char *path = env_get("VFLASH_RAMDUMP");
    if (!path || !*path)
        return;
    const char *fv = env_get("VFLASH_RAMDUMP_FRAME");
    long long at = fv ? std::strtoll(fv, nullptr, 10) : 600;
    if (at < 0 || (u64)at != s->frame)
        return;
    if (FILE *f = std::fopen(path, "wb")) {
        std::fwrite(s->ram, 1, SOC_RAM_SIZE, f);
        std::fclose(f);
    }
    // The palette goes beside the RAM image; a name too long for the buffer
    // is skipped rather than cut short into some other file's name.
    char spath[1024];
    int n = std::snprintf(spath, sizeof spath, "%s.sram", path);
    if (n > 0 && (size_t)n < sizeof spath)
        if (FILE *f = std::fopen(spath, "wb")) {
            std::fwrite(s->palette, 1, SOC_PALETTE_SIZE, f);
            std::fclose(f);
        }
    const u32 *r = s->cpu->r;
    log_out("[HW] dumped RAM to %s at frame %lu PC=%08X LR=%08X SP=%08X CPSR=%08X\n", path,
            (unsigned long)s->frame, r[15], r[14], r[13], s->cpu->cpsr);
    for (u32 i = 0; i < 512; i++)
        if (s->ve.win0[i])
            log_out("[HW]   VE +%03X = %08X\n", i * 4, s->ve.win0[i]);
    for (u32 i = 0; i < 64; i++)
        if (s->lcd.regs[i])
            log_out("[HW]   LCD +%03X = %08X\n", i * 4, s->lcd.regs[i]);
}

void statistics(Soc *s) {
    const IntCtrl &ic = s->ic;
    log_out("[HW] frame %lu PC=%08X CPSR=%08X irqs=%lu acks=%lu ic24=%lu IC st=%08X m=%08X/%08X lim=%d\n",
            (unsigned long)s->frame, s->cpu->r[15], s->cpu->cpsr, (unsigned long)s->irq_count,
            (unsigned long)s->timer_acks, (unsigned long)s->ic_ack_reads, ic.pending, ic.irq_enable,
            ic.fiq_enable, (int)ic.irq_limit);
    jit_print_stats();
    char line[600];
    int pos = std::snprintf(line, sizeof line, "[HW]   cd: %u sectors, last lba %u; irqs by line:",
                            s->cd.sectors, s->cd.last_lba);
    for (int i = 0; i < 32; i++)
        if (s->irq_per_line[i])
            pos += std::snprintf(line + pos, sizeof line - pos, " %d:%u", i, s->irq_per_line[i]);
    log_out("%s\n", line);
    std::memset(s->irq_per_line, 0, sizeof s->irq_per_line);
    u64 hz = s->cpu_hz ? s->cpu_hz : 1;
    log_out("[HW]   idle: %u%% of slices skipped\n", (u32)((u64)s->idle_slices * 25600 / hz));
    if (settings().sndlog) {
        log_out("[SND] 1004=%08X 1020=%08X active:", s->snd.regs[0x1004 / 4], s->snd.regs[0x1020 / 4]);
        for (u32 v = 0; v < 64; v++)
            if (s->snd.active_mask >> v & 1)
                log_out(" %d@%08X/%08X", (int)v, s->snd.cur_addr[v], s->snd.regs[v * 16 + 1]);
        log_out("\n");
    }
    s->idle_slices = 0;
    GeState &ge = s->ge;
    log_out("[HW]   ge: %u lists, %u sprites, %u fills, %u model calls, %u triangles, %u pixels total\n",
            ge.stat_lists, ge.stat_sprites, ge.stat_fills, ge.stat_model_calls, ge.stat_triangles,
            ge.stat_pixels);
    ge.stat_lists = ge.stat_sprites = ge.stat_fills = ge.stat_model_calls = ge.stat_triangles = 0;
    if (ge.log_flag) {
        bool any = false;
        for (u32 op = 0; op < 256; op++) {
            u32 count = ge.op_counts[op], snap = g_ge_op_snapshot[op];
            if (count == snap)
                continue;
            g_ge_op_snapshot[op] = count;
            // A count below the snapshot belongs to a newer machine (or a
            // loaded state): it started again from 0.
            u32 increase = count > snap ? count - snap : count;
            if (!increase)
                continue;
            if (!any)
                log_out("[HW]   ge unknown:");
            any = true;
            log_out(" %02X:%u", op, increase);
        }
        if (any)
            log_out("\n");
    }
    for (int u = 0; u < 2; u++) {
        const TimerBlock &t = s->timers[u];
        log_out("[HW]   timer%d: v=%04X div=%04X ctl=%02X | v=%04X div=%04X ctl=%02X compl=%04X,%04X st=%02X "
                "mask=%02X\n",
                u, t.ch[0].counter, t.ch[0].divider, t.ch[0].control, t.ch[1].counter, t.ch[1].divider,
                t.ch[1].control, t.compare[0], t.compare[1], t.status, t.mask);
    }
}

} // namespace

void soc_pad_status_packet(Soc *s, u8 pkt[6]) {
    const FrameSettings &cfg = settings();
    u32 k = soc_input_word(s);
    u32 a = (k & 2) ? 0x81 : (k & 1) ? 0x7F : 0;
    u32 b = (k & 4) ? 0x81 : (k & 8) ? 0x7F : 0;
    u32 keys = 0;
    for (const auto &e : kButtonTable)
        if (k & (1u << e[0]))
            keys |= 1u << e[1];
    if (cfg.padbits_ok && in_window(s->frame, cfg.padbits_from, cfg.padbits_to))
        keys |= (u32)cfg.padbits;
    if (cfg.stick_ok && in_window(s->frame, cfg.stick_from, cfg.stick_to)) {
        a = (u32)cfg.stick_a & 0xFF;
        b = (u32)cfg.stick_b & 0xFF;
    }
    keys &= 0xFFFF;
    pkt[0] = (u8)(a << 4 | 1);
    pkt[1] = (u8)(a >> 4 | b << 5);
    pkt[2] = (u8)(b >> 3 | keys << 6);
    pkt[3] = (u8)(keys >> 2);
    pkt[4] = (u8)((keys >> 10) & 0x3F);
    pkt[5] = 0;
}

bool soc_in_idle_loop(Soc *s) {
    u32 pc = s->cpu->r[15];
    u32 w = soc_read32(s, pc);
    return pattern_match(s, kIdlePattern1, 15, pc, w) || pattern_match(s, kIdlePattern2, 5, pc, w);
}

void soc_run_frame(Soc *s) {
    Arm9Cpu *cpu = s->cpu;
    soc_service_soft_reset(s);

    dsp_port_frame_start(s);
    unsigned long long from;
    cd_set_log_flag(env_decimal("VFLASH_CDLOG", &from) && s->frame >= from);
    if (env_decimal("VFLASH_EXIT", &from) && s->frame >= from) {
        log_out("[HW] exit at frame %lu\n", (unsigned long)s->frame);
        log_out("[SND] one-shot PCM ends %llu, samples with a voice dry before its restart %llu\n",
                (unsigned long long)s->snd.oneshot_ends, (unsigned long long)s->snd.dry_frames);
        log_flush();
        std::exit(0);
    }
    if ((s->uart[0].ier & 1) || s->uart[0].pad_active)
        controller_feed(s);
    profile_window(s);

    SocSched &sc = s->sched;
    sc.frame_end = cpu->cycles + s->cpu_hz / 60;
    s->bp_hit = 0;
    sc.stepped = 0;
    while (cpu->cycles < sc.frame_end)
        if (!run_slice(s))
            return;

    ve_compose(s);
    s->ve.win0[VE_STATUS] |= 2;
    s->ve.frame_count++;
    ic_set_line(s, IC_LINE_VBLANK, (s->ve.win0[VE_STATUS] & s->ve.win0[VE_IRQ_MASK]) != 0);
    s->frame++;
    dbg_iohist_frame_end(s);
    ram_dump(s);
    if (s->frame % 60 == 0)
        statistics(s);
}

void soc_clock_peripherals(Soc *s, u64 cycles) {
    dsp_port_clock(s, cycles);
    snd_port_clock(s, cycles);
    timer_clock(s, cycles);
}

void soc_rebase_deadlines(Soc *s, u64 cycles, u64 us) {
    for (const SocDeadline &d : kSocDeadlines) {
        u64 &t = soc_deadline_value(s, d);
        u64 by = d.unit == SOC_CYCLES ? cycles : us;
        if (d.zero_disarms)
            t = t == 0 ? 0 : t > by ? t - by : 1;
        else
            t = t > by ? t - by : 0;
    }
}

void soc_set_sample_sink(Soc *s, void *user, SampleSinkFn fn) {
    s->sink.user = user;
    s->sink.fn = fn;
}

bool soc_fastboot_active(Soc *s) {
    return s->disc && s->disc->is_open && s->lists_started <= 15 && s->frame <= 1799;
}

u32 dbg_step(Soc *s) {
    u32 taken = arm9_step(s->cpu);
    soc_service_soft_reset(s);
    ic_deliver(s);
    soc_clock_peripherals(s, taken);
    cd_tick(s);
    u32 pc = s->cpu->r[15];
    s->bp_hit = 0;
    if (s->bp_count > 0)
        for (u32 i = 0; i < 16; i++)
            if (s->bp[i] && s->bp[i] == pc)
                s->bp_hit = 1;
    return taken;
}
