// ZDSP timers, interrupts, idle sleep and the core path of the per-slice run.
//
// Every core cycle is one timer tick. Ticking and examining the interrupts at
// each step is the reference behaviour; to keep the step loop short the core
// defers that work while it provably cannot change anything: the countdown
// says how many steps no timer can move its counter and no interrupt can be
// taken, and the skipped ticks are added to the prescale counts in one go
// (the fold) before anything that could change that picture.
#include "common/env.h"
#include "common/log.h"
#include "zdsp/zdsp_core.h"
#include "zdsp/zdsp_core_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr u32 kNoTimerCountdown = 0x40000000;

// A guest that restarts a faulting program again and again would print a
// stop line per restart.
LOG_CAP(g_fault_cap, "[ZDSP] stopped", 32);
constexpr u32 kLargestPrescale = 63; // divisor 64, minus one

bool g_tick_every_step;

inline u32 timer_control(const ZdspCore *c, u32 t) { return c->c[1] >> (8 * t) & 0xFF; }
inline u32 divisor(u32 ctl) { return (ctl & 0x3F) + 1; }
inline bool timer_runs(const ZdspCore *c, u32 t) { return (timer_control(c, t) & 0x80) && c->c[23 + t] != 0; }

inline u32 priority(const ZdspCore *c, u32 n) { return n < 8 ? c->c[4] >> (2 * n) & 3 : c->c[3] >> (2 * (n - 8)) & 3; }

// The source the tick would take now, or -1: the greatest priority at or
// above the current level among the enabled requests, the higher source
// number on equal priorities.
int takeable_source(const ZdspCore *c) {
    const u32 pending = c->c[9] & c->c[2] & 0x3FFF;
    if (!(c->c[2] & 0x8000) || pending == 0)
        return -1;
    const u32 level = c->c[3] >> 14;
    int best = -1;
    u32 best_priority = 0;
    for (u32 n = 0; n < 14; n++) {
        if (!(pending >> n & 1))
            continue;
        const u32 p = priority(c, n);
        if (p >= level && (best < 0 || p >= best_priority)) {
            best = (int)n;
            best_priority = p;
        }
    }
    return best;
}

void enter_interrupt(ZdspCore *c, u32 n) {
    const u32 old_level = c->c[3] >> 14;
    c->c[9] &= (u16) ~(1u << n);
    c->c[18] = c->pc;
    c->c[2] = (u16)((c->c[2] & 0x3FFF) | 0x4000);
    c->c[3] = (u16)((c->c[3] & 0x0FFF) | old_level << 12 | priority(c, n) << 14);
    c->c[15] &= (u16)~ZDSP_C15_SLEEP;
    const u16 base = (c->c[15] & ZDSP_C15_LOW_VECTORS) ? 0x0080 : 0xF880;
    c->pc = (u16)(base - 8 * n);
}

// Steps after the current one during which ticking can change nothing but
// the prescale counts. 0 while a request could be taken and while the IP
// flag has yet to catch up with c9. A request that is enabled but below the
// current level does not hold the countdown at 0: only a write of c2, c3, c4
// or c9 or a return from interrupt can make it takeable, and each of those
// folds the deferral first. (A handler running while a lower request waits
// keeps the short step loop.)
u32 quiet_steps(const ZdspCore *c) {
    if (takeable_source(c) >= 0)
        return 0;
    if (((c->status & ZDSP_ST_IP) != 0) != (c->c[9] != 0))
        return 0;
    u32 quiet = kNoTimerCountdown;
    for (u32 t = 0; t < 2; t++) {
        if (!timer_runs(c, t))
            continue;
        const u32 d = divisor(timer_control(c, t)), p = c->prescale[t];
        const u32 q = p + 1 >= d ? 0 : d - 1 - p;
        if (q < quiet)
            quiet = q;
    }
    return quiet;
}

// Decimal value of a diagnostic variable, 0 when unset or not a number.
u64 env_decimal(const char *name) {
    const char *v = env_get_once(name);
    if (!v)
        return 0;
    char *end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return end == v || n < 0 ? 0 : (u64)n;
}

// The scheduler's process-wide diagnostics: the call log and the profiler.
struct SchedDiag {
    bool loaded;
    u32 epoch;
    u64 calls_left;
    u64 prof_period;
    u64 prof_steps;
    u64 prof_slept;
    u32 prof_runs;
    u32 hist[65536];
};
SchedDiag g_diag;

void diag_load() {
    if (g_diag.loaded && g_diag.epoch == env_cache_epoch())
        return;
    g_diag.loaded = true;
    g_diag.epoch = env_cache_epoch();
    g_diag.calls_left = env_decimal("VFLASH_DSPCALLS");
    g_diag.prof_period = env_decimal("VFLASH_DSPPROF");
    // Read again (tests change the environment): the profile starts afresh.
    std::memset(g_diag.hist, 0, sizeof g_diag.hist);
    g_diag.prof_steps = g_diag.prof_slept = 0;
    g_diag.prof_runs = 0;
}

// One logged step: a line for a call, a return or what looks like an
// interrupt entry. Only steps that executed an instruction are considered: a
// cycle slept in place is none of them.
bool logged_step(ZdspCore *c, const ZdspMemIf *m) {
    const u16 o = c->pc;
    // The word is read only for the log line: a read that would fault must
    // not stop the core before the step has had its say (an interrupt entry
    // may move it away from the unmapped address).
    const u32 fault = c->fault_code;
    const u16 fault_pc = c->fault_pc, fault_word = c->fault_word;
    const u16 w = zdsp_core_fetch(c, m, o);
    c->fault_code = fault;
    c->fault_pc = fault_pc;
    c->fault_word = fault_word;
    const u64 before = c->insn_count;
    if (!zdsp_core_step(c, m))
        return false;
    if (c->insn_count == before)
        return true;
    const u16 p = c->pc;
    const u32 cls = w >> 12;
    const char *tag = nullptr;
    if (cls == 1 || (w & 0xFF0F) == 0xA700)
        tag = "call";
    else if (w == 0xBF01 || w == 0xBF02)
        tag = "ret";
    else if (p != (u16)(o + 1) && cls != 0 && cls != 4 && p <= 0x00FF)
        tag = "irq";
    if (tag) {
        log_err("[ZCALL] %llu %04x %s %04x\n", (unsigned long long)c->insn_count, o, tag, p);
        g_diag.calls_left--;
    }
    return true;
}

void profile_report() {
    // The sixteen busiest addresses, lowest address first on equal counts.
    u32 top[16];
    u32 used = 0;
    for (u32 a = 0; a < 65536; a++) {
        const u32 n = g_diag.hist[a];
        if (n == 0 || (used == 16 && n <= g_diag.hist[top[15]]))
            continue;
        u32 i = used < 16 ? used++ : 15;
        while (i > 0 && g_diag.hist[top[i - 1]] < n) {
            top[i] = top[i - 1];
            i--;
        }
        top[i] = a;
    }
    for (u32 i = 0; i < used; i++)
        log_err("[DSPPROF] %04x %u\n", top[i], g_diag.hist[top[i]]);
    log_err("[DSPPROF] steps %llu slept %llu\n", (unsigned long long)g_diag.prof_steps,
            (unsigned long long)g_diag.prof_slept);
    if (const char *path = env_get("VFLASH_DSPPROF_FILE")) {
        if (FILE *f = std::fopen(path, "a")) {
            for (u32 a = 0; a < 65536; a++)
                if (g_diag.hist[a])
                    std::fprintf(f, "%04x %u\n", a, g_diag.hist[a]);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    std::memset(g_diag.hist, 0, sizeof g_diag.hist);
    g_diag.prof_steps = 0;
    g_diag.prof_slept = 0;
}

} // namespace

void zdsp_core_set_tick_every_step(bool on) { g_tick_every_step = on; }

void zdsp_core_tick(ZdspCore *c) {
    for (u32 t = 0; t < 2; t++) {
        if (!timer_runs(c, t))
            continue;
        const u32 ctl = timer_control(c, t);
        if (++c->prescale[t] < divisor(ctl))
            continue;
        c->prescale[t] = 0;
        if (--c->c[23 + t] == 0) {
            c->c[9] |= (u16)(1u << (5 + t));
            if (ctl & 0x40)
                c->c[23 + t] = c->timer_reload[t];
        }
    }
    if (c->c[9] != 0)
        c->status |= ZDSP_ST_IP;
    else
        c->status &= (u16)~ZDSP_ST_IP;
    const int n = takeable_source(c);
    if (n >= 0)
        enter_interrupt(c, (u32)n);
}

void zdsp_core_fold_ticks(ZdspCore *c) {
    if (const u32 d = c->deferred_ticks) {
        for (u32 t = 0; t < 2; t++)
            if (timer_runs(c, t))
                c->prescale[t] = (u8)(c->prescale[t] + d);
        c->deferred_ticks = 0;
    }
    c->tick_countdown = 0;
}

void zdsp_core_tick_now(ZdspCore *c) {
    zdsp_core_fold_ticks(c);
    zdsp_core_tick(c);
    c->tick_countdown = g_tick_every_step ? 0 : quiet_steps(c);
}

void zdsp_core_raise(ZdspCore *c, u32 source) {
    zdsp_core_fold_ticks(c);
    if (source <= 13)
        c->c[9] |= (u16)(1u << source);
}

u64 zdsp_core_sleep(ZdspCore *c, u64 budget) {
    zdsp_core_fold_ticks(c);
    const u16 c15 = c->c[15];
    if (c->fault_code != ZDSP_FAULT_NONE || !(c15 & ZDSP_C15_SLEEP) || (c15 & ZDSP_C15_HALT))
        return 0;
    if (((c->status & ZDSP_ST_IP) != 0) != (c->c[9] != 0))
        return 0;
    if (takeable_source(c) >= 0)
        return 0;
    // Sleep up to the tick before the one on which a running counter would
    // reach 0 (that tick requests the timer's source and may reload it).
    u64 a = budget;
    u64 first[2] = {0, 0};
    for (u32 t = 0; t < 2; t++) {
        if (!timer_runs(c, t))
            continue;
        const u64 d = divisor(timer_control(c, t)), p = c->prescale[t];
        first[t] = p + 1 < d ? d - p : 1;
        const u64 limit = first[t] + d * (c->c[23 + t] - 1) - 1;
        if (limit < a)
            a = limit;
    }
    if (a == 0)
        return 0;
    for (u32 t = 0; t < 2; t++) {
        if (!timer_runs(c, t))
            continue;
        const u64 d = divisor(timer_control(c, t));
        if (a < first[t]) {
            c->prescale[t] = (u8)(c->prescale[t] + a);
        } else {
            c->c[23 + t] = (u16)(c->c[23 + t] - (a - first[t]) / d - 1);
            c->prescale[t] = (u8)((a - first[t]) % d);
        }
    }
    return a;
}

void zdsp_core_schedule(ZdspCore *c, const ZdspMemIf *m, u64 n, u32 *fault_reported) {
    diag_load();
    const bool profiling = g_diag.prof_period != 0;
    while (n != 0) {
        if (c->c[15] & ZDSP_C15_SLEEP) {
            const u64 s = zdsp_core_sleep(c, n);
            if (s != 0) {
                n -= s;
                if (profiling)
                    g_diag.prof_slept += s;
                continue;
            }
        }
        if (g_diag.calls_left != 0) {
            if (!logged_step(c, m))
                break;
            n--;
        } else if (profiling) {
            g_diag.prof_steps++;
            g_diag.hist[c->pc]++;
            if (!zdsp_core_step(c, m))
                break;
            n--;
        } else {
            const u64 k = zdsp_core_run(c, m, n);
            if (k == 0 || c->fault_code != ZDSP_FAULT_NONE || (c->c[15] & ZDSP_C15_HALT))
                break;
            n -= k;
        }
    }
    if (profiling && ++g_diag.prof_runs % g_diag.prof_period == 0)
        profile_report();
    if (c->fault_code != ZDSP_FAULT_NONE && !*fault_reported) {
        log_err_capped(&g_fault_cap, "[ZDSP] stopped fault=%d PC=%04x opcode/address=%04x after %llu instructions\n",
                       (int)c->fault_code, c->fault_pc, c->fault_word, (unsigned long long)c->insn_count);
        *fault_reported = 1;
    }
}

// Everything in the record that the core compares or counts with: the fault
// code, the countdown and deferred ticks (bounded by the no-timer countdown),
// and the prescale counts, which the deferred ticks of a running timer may
// not carry to its divisor (the countdown never defers the tick on which its
// counter moves). A count already at or past the divisor (the divisor was
// lowered) is only legal with nothing deferred.
bool zdsp_core_state_valid(const ZdspCore *c) {
    if (c->fault_code > ZDSP_FAULT_UNMAPPED_WRITE)
        return false;
    if (c->tick_countdown > kNoTimerCountdown || c->deferred_ticks > kNoTimerCountdown)
        return false;
    for (u32 t = 0; t < 2; t++) {
        if (c->prescale[t] > kLargestPrescale)
            return false;
        const u64 deferral = (u64)c->deferred_ticks + c->tick_countdown;
        if (timer_runs(c, t) && deferral != 0 && c->prescale[t] + deferral >= divisor(timer_control(c, t)))
            return false;
    }
    return true;
}
