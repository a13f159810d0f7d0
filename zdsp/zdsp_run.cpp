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
    // The core waits while DMA chains it started beyond the frame's free
    // share take their time.
    if (d->dma_dsp_stall != 0 || d->dma_latched != 0) {
        arm_cycles = zdsp_dma_pay(d, arm_cycles);
        if (arm_cycles == 0)
            return;
    }
    zdsp_core_schedule(&d->core, &d->mem, arm_cycles, &d->fault_reported);
}
