// Diagnostics of the frame loop: what the scheduler asks of them at the start
// and end of a frame (dumps, the CD log flag, the exit frame, the profile
// window, the I/O history, the RAM dump and the statistics) and before each
// instruction it steps (the string hook and the trace lines). All are off
// unless an environment variable or the debugger turns them on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "hw/dbg.h"
#include "hw/dsp_port.h"
#include "hw/soc.h"
#include "jit/jit.h"

namespace {

// The graphics engine's unknown-command counters at the last statistics.
u32 g_ge_op_snapshot[256];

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
    log_out("[PUTS] f%lu %s  (next args %d %d %d, LR=%08X)\n", (unsigned long)s->frame, text, (s32)r[(n + 1) & 15],
            (s32)r[(n + 2) & 15], (s32)r[(n + 3) & 15], r[14]);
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
    log_out("[HW] dumped RAM to %s at frame %lu PC=%08X LR=%08X SP=%08X CPSR=%08X\n", path, (unsigned long)s->frame,
            r[15], r[14], r[13], s->cpu->cpsr);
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
            (unsigned long)s->timer_acks, (unsigned long)s->ic_ack_reads, ic.pending, ic.irq_enable, ic.fiq_enable,
            (int)ic.irq_limit);
    jit_print_stats();
    char line[600];
    int pos = std::snprintf(line, sizeof line, "[HW]   cd: %u sectors, last lba %u; irqs by line:", s->cd.sectors,
                            s->cd.last_lba);
    for (int i = 0; i < 32; i++)
        if (s->irq_per_line[i])
            pos += std::snprintf(line + pos, sizeof line - pos, " %d:%u", i, s->irq_per_line[i]);
    log_out("%s\n", line);
    std::memset(s->irq_per_line, 0, sizeof s->irq_per_line);
    u64 hz = s->cpu_hz ? s->cpu_hz : 1;
    log_out("[HW]   idle: %u%% of slices skipped\n", (u32)((u64)s->idle_slices * 25600 / hz));
    if (snd_env().log) {
        log_out("[SND] 1004=%08X 1020=%08X active:", s->snd.regs[0x1004 / 4], s->snd.regs[0x1020 / 4]);
        for (u32 v = 0; v < 64; v++)
            if (s->snd.active_mask >> v & 1)
                log_out(" %d@%08X/%08X", (int)v, s->snd.cur_addr[v], s->snd.regs[v * 16 + 1]);
        log_out("\n");
    }
    s->idle_slices = 0;
    GeState &ge = s->ge;
    log_out("[HW]   ge: %u lists, %u sprites, %u fills, %u model calls, %u triangles, %u pixels total\n", ge.stat_lists,
            ge.stat_sprites, ge.stat_fills, ge.stat_model_calls, ge.stat_triangles, ge.stat_pixels);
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
                u, t.ch[0].counter, t.ch[0].divider, t.ch[0].control, t.ch[1].counter, t.ch[1].divider, t.ch[1].control,
                t.compare[0], t.compare[1], t.status, t.mask);
    }
    if (u64 suppressed = log_caps_suppressed())
        log_out("[HW]   log: %llu repeated lines suppressed\n", (unsigned long long)suppressed);
}

} // namespace

void dbg_frame_begin(Soc *s) {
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
    profile_window(s);
}

void dbg_before_step(Soc *s, u32 pc) {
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
}

void dbg_profile_sample(Soc *s) {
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

void dbg_frame_end(Soc *s) {
    dbg_iohist_frame_end(s);
    ram_dump(s);
    if (s->frame % 60 == 0)
        statistics(s);
}
