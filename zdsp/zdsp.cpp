// Not built yet: the DSP block only remembers RAM; its registers read 0,
// ignore writes and the core never runs.
#include "zdsp/zdsp.h"

void zdsp_init(ZdspBlock *d, u8 *ram, u32 ram_base, u32 ram_size) {
    d->ram = ram;
    d->ram_base = ram_base;
    d->ram_size = ram_size;
}
void zdsp_reset(ZdspBlock *) {}
u32 zdsp_dma_read(ZdspBlock *, u32) { return 0; }
void zdsp_dma_write(ZdspBlock *, u32, u32) {}
u32 zdsp_ctrl_read(ZdspBlock *, u32) { return 0; }
void zdsp_ctrl_write(ZdspBlock *, u32, u32) {}
void zdsp_run(ZdspBlock *, u64) {}
u32 zdsp_ctrl_word(const ZdspBlock *, u32) { return 0; }
void zdsp_dump(ZdspBlock *, const char *) {}
