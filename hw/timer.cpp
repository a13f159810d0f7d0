// Timer units: per-tick counting with compare matches, status and mask, and
// the conversion of CPU cycles into timer ticks.
#include "hw/timer.h"

#include <cstring>

#include "hw/intc.h"
#include "hw/soc.h"

static void timer_update_line(Soc *s, u32 unit) {
    const TimerBlock *t = &s->timers[unit];
    ic_set_line(s, IC_LINE_TIMER0 + unit, (t->status & t->mask) != 0);
}

void timer_reset(Soc *s) {
    for (TimerBlock &t : s->timers) {
        std::memset(&t, 0, sizeof(t));
        t.ch[0].control = TIMER_CTL_STOP;
        t.ch[1].control = TIMER_CTL_STOP;
    }
}

// One step of a channel's counter by its mode.
static void timer_step(TimerBlock *t, TimerChannel *c) {
    u32 mode = c->control & TIMER_CTL_MODE;
    u16 delta = (c->control & TIMER_CTL_UP) ? 1 : 0xFFFF;
    if (mode == 0) {
        if (c->counter != 0)
            c->counter = (u16)(c->counter + delta);
    } else if (mode <= 6) {
        if (c->counter == t->compare[mode - 1])
            c->counter = c->reload;
        else
            c->counter = (u16)(c->counter + delta);
    } else {
        c->counter = (u16)(c->counter + delta);
    }
}

void timer_advance(Soc *s, u32 unit, u32 ticks) {
    // Callers give at most 65,536 ticks; larger counts are split so that the
    // accumulator arithmetic stays within 32 bits.
    while (ticks > 65536) {
        timer_advance(s, unit, 65536);
        ticks -= 65536;
    }
    unit &= 1; // only units 0 and 1 are clocked
    TimerBlock *t = &s->timers[unit];
    // Channel 1's mode picks the compare it owns: channel 1 checks only that
    // one, channel 0 checks all the others. Nothing here changes the modes.
    u32 m = t->ch[1].control & TIMER_CTL_MODE;
    u32 owned = (m >= 1 && m <= 6) ? (1u << (m - 1)) : 0;
    for (u32 n = 0; n < 2; n++) {
        TimerChannel *c = &t->ch[n];
        if (c->control & TIMER_CTL_STOP)
            continue;
        u32 checked = n == 0 ? (0x3Fu & ~owned) : owned;
        u32 step = (u32)c->divider + 1;
        // At most 65,535 + 65,536: fits 32 bits.
        u32 acc = (u32)c->prescale + ticks;
        while (acc > c->divider) {
            timer_step(t, c);
            u32 hits = 0;
            for (u32 bits = checked; bits; bits &= bits - 1) {
                u32 i = (u32)__builtin_ctz(bits);
                if (t->compare[i] == c->counter)
                    hits |= 1u << i;
            }
            if (hits) {
                t->status |= (u8)hits;
                timer_update_line(s, unit);
            }
            acc -= step;
        }
        c->prescale = (u16)acc;
    }
}

void timer_clock(Soc *s, u64 cycles) {
    u64 hz = s->cpu_hz ? s->cpu_hz : 1;
    const TimerBlock *t = s->timers;
    const bool running =
        !(t[0].ch[0].control & t[0].ch[1].control & t[1].ch[0].control & t[1].ch[1].control & TIMER_CTL_STOP);
    // Feed the cycles in batches small enough that a batch x timer_hz plus the
    // remainder cannot overflow 64 bits.
    while (cycles) {
        u64 batch = cycles > 0xFFFFFFFFull ? 0xFFFFFFFFull : cycles;
        cycles -= batch;
        u64 x = batch * s->timer_hz + s->timer_rem;
        s->timer_rem = x % hz;
        u64 ticks = x / hz;
        // Stopped channels do not count (and nothing here starts one): only
        // the remainder moves on.
        if (!running)
            continue;
        while (ticks) {
            u32 chunk = ticks > 65536 ? 65536 : (u32)ticks;
            timer_advance(s, 0, chunk);
            timer_advance(s, 1, chunk);
            ticks -= chunk;
        }
    }
}

static u32 timer_unit_of(u32 addr) { return ((addr >> 16) & 0xFFFF) == 0x900C ? 1 : 0; }

u32 timer_read(Soc *s, u32 addr) {
    const TimerBlock *t = &s->timers[timer_unit_of(addr)];
    u32 off = addr & 0x3F;
    switch (off) {
    case 0x00: return t->ch[0].counter;
    case 0x04: return t->ch[0].divider;
    case 0x08: return t->ch[0].control;
    case 0x0C: return t->ch[1].counter;
    case 0x10: return t->ch[1].divider;
    case 0x14: return t->ch[1].control;
    case 0x18:
    case 0x1C:
    case 0x20:
    case 0x24:
    case 0x28:
    case 0x2C: return t->compare[(off - 0x18) / 4];
    default: break;
    }
    soc_log_unknown_io(s, addr, 0, 32, 0);
    return 0;
}

void timer_write(Soc *s, u32 addr, u32 value) {
    TimerBlock *t = &s->timers[timer_unit_of(addr)];
    u32 off = addr & 0x3F;
    u16 v = (u16)value;
    switch (off) {
    case 0x00:
        t->ch[0].counter = v;
        t->ch[0].reload = v;
        return;
    case 0x04: t->ch[0].divider = v; return;
    case 0x08: t->ch[0].control = v & 0x1F; return;
    case 0x0C:
        t->ch[1].counter = v;
        t->ch[1].reload = v;
        return;
    case 0x10: t->ch[1].divider = v; return;
    case 0x14: t->ch[1].control = v & 0x1F; return;
    case 0x18:
    case 0x1C:
    case 0x20:
    case 0x24:
    case 0x28:
    case 0x2C: t->compare[(off - 0x18) / 4] = v; return;
    case 0x30: return;
    default: break;
    }
    soc_log_unknown_io(s, addr, 1, 32, value);
}

u32 timer_ctrl_read(Soc *s, u32 addr) {
    switch (addr & 0xFFF) {
    case 0x02C: return s->timers[0].status;
    case 0x030: return s->timers[1].status;
    case 0x034: return s->timers[0].mask;
    case 0x038: return s->timers[1].mask;
    default: break;
    }
    soc_log_unknown_io(s, addr, 0, 32, 0);
    return 0;
}

void timer_ctrl_write(Soc *s, u32 addr, u32 value) {
    switch (addr & 0xFFF) {
    case 0x02C:
    case 0x030: {
        u32 unit = (addr & 0xFFF) == 0x030 ? 1 : 0;
        s->timers[unit].status &= (u8)~value;
        timer_update_line(s, unit);
        if (unit == 1)
            s->timer_acks++;
        return;
    }
    case 0x034:
    case 0x038: {
        u32 unit = (addr & 0xFFF) == 0x038 ? 1 : 0;
        s->timers[unit].mask = (u8)(value & 0x3F);
        timer_update_line(s, unit);
        return;
    }
    default: break;
    }
    soc_log_unknown_io(s, addr, 1, 32, value);
}

// ---------------------------------------------------------------------------
// Save-state descriptor

static constexpr StateSpan kTimerSpans[] = {
    STATE_SPAN(TimerBlock, ch),
    STATE_SPAN(TimerBlock, compare),
    STATE_SPAN(TimerBlock, mask),
    STATE_SPAN(TimerBlock, status),
};

// The control word keeps its five defined bits, the status and mask their
// six compare bits.
static bool timer_state_valid(const void *stored) {
    const TimerBlock *t = (const TimerBlock *)stored;
    for (const TimerChannel &c : t->ch)
        if (c.control & ~0x1Fu)
            return false;
    return !(t->mask & ~0x3Fu) && !(t->status & ~0x3Fu);
}

const StateBlock timer_state_block = {
    "timer unit",
    sizeof(TimerBlock),
    alignof(TimerBlock),
    kTimerSpans,
    STATE_COUNT(kTimerSpans),
    nullptr,
    0,
    nullptr,
    0,
    timer_state_valid,
};
