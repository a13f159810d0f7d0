// Frame scheduler: one video frame of cpu_hz/60 CPU cycles in slices of 256.
//
// Within a slice the CPU runs alone (JIT, interpreter, or the interpreter one
// instruction at a time while diagnostics need it); after it the peripherals
// are clocked with the cycles the slice really took and the timed events of
// the deadline table (hw/deadline.h) fire. A slice in which the CPU sits
// in a known busy-wait loop with no interrupt to take is skipped whole. The
// diagnostics the frame meets (dumps, profile, string hook, trace lines,
// statistics) live in dbg_frame.cpp; the scheduler only calls them.
#include "cd/cd_image.h"
#include "hw/dbg.h"
#include "hw/deadline.h"
#include "hw/soc.h"
#include "hw/soc_env.h"
#include "jit/jit.h"

#define UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {

// The two busy-wait loops of the boot ROM's delay routines.
constexpr u32 kIdlePattern1[15] = {0xE3A03000, 0xE5CD3007, 0xE3A03000, 0xE58D3000, 0xE59D3000,
                                   0xE35300FE, 0x9A000000, 0xEAFFFFF7, 0xE5DD3007, 0xE2833001,
                                   0xE5CD3007, 0xE59D3000, 0xE2833001, 0xE58D3000, 0xEAFFFFF4};
constexpr u32 kIdlePattern2[5] = {0xE3A03000, 0xE2833001, 0xE35300FE, 0x9AFFFFFC, 0xEAFFFFFA};

// The words of both patterns by a hash into 64 buckets, which gives each of
// the twelve distinct words a bucket of its own: a word at the PC that is not
// in its bucket starts no match, which turns most slices away before any
// pattern is compared.
constexpr u32 idle_bucket(u32 w) { return (w * 0x9E3779B1u) >> 26; }
struct IdleWords {
    u32 word[64];
    bool collision;
};
constexpr IdleWords idle_words() {
    IdleWords t = {};
    auto put = [&t](u32 w) {
        u32 &slot = t.word[idle_bucket(w)];
        if (slot != 0 && slot != w)
            t.collision = true;
        slot = w;
    };
    for (u32 w : kIdlePattern1)
        put(w);
    for (u32 w : kIdlePattern2)
        put(w);
    return t;
}
constexpr IdleWords kIdleWords = idle_words();
static_assert(!kIdleWords.collision, "each loop word needs a bucket of its own");

// Input-word bit -> status-packet bit of the controller.
const u8 kButtonTable[15][2] = {{10, 0}, {11, 1}, {8, 2},  {12, 3}, {15, 4}, {16, 5}, {17, 6}, {18, 7},
                                {13, 8}, {14, 9}, {9, 10}, {5, 11}, {4, 12}, {7, 13}, {6, 14}};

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

inline bool in_window(u64 f, unsigned long from, unsigned long to) { return from <= f && f < to; }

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

    if (!stepwise && !soc_env().noidle && idle_skip_allowed(s)) {
        cpu->cycles = sc.slice_end;
        s->idle_slices++;
    } else if (!stepwise && jit_active()) {
        while (cpu->cycles < sc.slice_end) {
            u64 before = cpu->cycles;
            jit_run_until(cpu, sc.slice_end);
            if (UNLIKELY(s->sched.reset_pending) && soc_service_soft_reset(s))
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
            dbg_before_step(s, pc);
            step_once(s);
            sc.stepped = 1;
        }
    }

    soc_clock_peripherals(s, cpu->cycles - sc.slice_start);
    soc_fire_deadlines(s, soc_now_us(s));
    if (s->profile_on)
        dbg_profile_sample(s);
    return true;
}

} // namespace

void soc_pad_status_packet(Soc *s, u8 pkt[6]) {
    const SocEnv &cfg = soc_env();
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
    if (kIdleWords.word[idle_bucket(w)] != w)
        return false;
    return pattern_match(s, kIdlePattern1, 15, pc, w) || pattern_match(s, kIdlePattern2, 5, pc, w);
}

void soc_run_frame(Soc *s) {
    Arm9Cpu *cpu = s->cpu;
    soc_service_soft_reset(s);
    jit_frame_start();

    dbg_frame_begin(s);
    if ((s->uart[0].ier & 1) || s->uart[0].pad_active)
        controller_feed(s);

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
    dbg_frame_end(s);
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

bool soc_fastboot_active(Soc *s) { return s->disc && s->disc->is_open && s->lists_started <= 15 && s->frame <= 1799; }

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
