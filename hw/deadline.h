// The machine's timed deadlines in one table: where each lies in the machine
// record, its unit, whether 0 means "not armed", and the event the slice
// fires for it.
//
// After every slice the scheduler clocks the peripherals and then calls the
// events of this table in table order (the CD tick, the graphics engine's
// completion, the sound timer). The guest's soft reset restarts the cycle
// counter at 0 and rebases every entry by the elapsed cycles or microseconds,
// so each still falls due at the same moment of emulated time. A new timed
// event is one entry here and an event function in its block's glue file.
#pragma once
#include <cstddef>
#include <utility>

#include "hw/soc.h"

enum SocTimeUnit : u8 {
    SOC_CYCLES, // CPU cycles, as the cycle counter
    SOC_MICROS, // emulated microseconds, as soc_now_us
};

struct SocDeadline {
    const char *name;
    u32 at; // offset of the u64 deadline in Soc
    SocTimeUnit unit;
    // The "disarmed" value: true when 0 means "not armed" (a rebase keeps an
    // armed deadline at 1 or later); false when another field says whether it
    // is armed and 0 is a time like any other.
    bool zero_disarms;
    // Called after every slice with the current time in microseconds; it
    // checks whether its deadline is due. soc_met_elsewhere for deadlines met
    // elsewhere: the frame and slice bounds by the frame loop, the clock
    // unit's alarm when its status is read, the CD timers by the CD tick.
    void (*event)(Soc *s, u64 now_us);
};

inline void soc_met_elsewhere(Soc *, u64) {}

namespace soc_deadline_detail {
inline void cd_event(Soc *s, u64) { cd_tick(s); }
} // namespace soc_deadline_detail

inline constexpr SocDeadline kSocDeadlines[] = {
    {"frame end", offsetof(Soc, sched.frame_end), SOC_CYCLES, false, soc_met_elsewhere},
    {"slice start", offsetof(Soc, sched.slice_start), SOC_CYCLES, false, soc_met_elsewhere},
    {"slice end", offsetof(Soc, sched.slice_end), SOC_CYCLES, false, soc_met_elsewhere},
    {"clock alarm", offsetof(Soc, clk.alarm), SOC_CYCLES, true, soc_met_elsewhere},
    {"CD sector tick", offsetof(Soc, cd.sector_tick_us), SOC_MICROS, true, soc_deadline_detail::cd_event},
    {"CD timer A", offsetof(Soc, cd.timer_a_us), SOC_MICROS, true, soc_met_elsewhere},
    {"CD timer B", offsetof(Soc, cd.timer_b_us), SOC_MICROS, true, soc_met_elsewhere},
    {"graphics done", offsetof(Soc, ge_done_us), SOC_MICROS, false, ge_port_done_event},
    {"sound timer", offsetof(Soc, snd_timer_next_us), SOC_MICROS, false, snd_port_timer_event},
};
inline constexpr u32 SOC_DEADLINE_COUNT = sizeof kSocDeadlines / sizeof kSocDeadlines[0];

static inline u64 &soc_deadline_value(Soc *s, const SocDeadline &d) { return *(u64 *)((u8 *)s + d.at); }

// Fires the slice's events in table order. Expanded at compile time, so each
// event is a direct call and the empty ones vanish.
template <size_t... I>
inline void soc_fire_deadlines_(Soc *s, u64 now_us, std::index_sequence<I...>) {
    (kSocDeadlines[I].event(s, now_us), ...);
}
static inline void soc_fire_deadlines(Soc *s, u64 now_us) {
    soc_fire_deadlines_(s, now_us, std::make_index_sequence<SOC_DEADLINE_COUNT>{});
}

// Moves every deadline back by the cycles (and the microseconds they make)
// the cycle counter lost in a soft reset (sched.cpp).
void soc_rebase_deadlines(Soc *s, u64 cycles, u64 us);
