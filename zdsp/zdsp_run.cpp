// DSP block: one slice of ARM cycles. While the movie firmware is recognised
// the native player takes the core's place; otherwise the core's scheduler
// runs it.
#include "zdsp/zdsp.h"

void zdsp_run(ZdspBlock *d, u64 arm_cycles) {
    if (!d->running)
        return;
    if (d->movie.engaged) {
        zdsp_movie_run(d, arm_cycles);
        return;
    }
    zdsp_core_schedule(&d->core, &d->mem, arm_cycles, &d->fault_reported);
}
