// Pieces of the ZDSP core's step shared by the instruction loop and the
// timer code.
#pragma once
#include "zdsp/zdsp_core.h"

// The instruction fetch: internal program words straight from the array
// unless c15 maps them to the program window.
inline u16 zdsp_core_fetch(const ZdspCore *c, const ZdspMemIf *m, u16 a) {
    if (a < 0x4000 && (c->c[15] & (ZDSP_C15_PROG_WINDOW | ZDSP_C15_NO_PROG_WINDOW)) != ZDSP_C15_PROG_WINDOW)
        return m->prog[a];
    return m->read(m->ctx, a, ZDSP_SPACE_PROG);
}

// The timer work of a step that is not deferred: fold, tick, and how many of
// the following steps cannot change anything.
void zdsp_core_tick_now(ZdspCore *c);

// Each step's tick: deferred while the countdown says nothing can happen.
inline void zdsp_core_step_timers(ZdspCore *c) {
    if (c->tick_countdown != 0) {
        c->tick_countdown--;
        c->deferred_ticks++;
        return;
    }
    zdsp_core_tick_now(c);
}
