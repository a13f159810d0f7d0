// Not built yet: the DMA controller and the MATH unit read 0 and ignore
// writes; no transfer runs and line 12 stays low.
#include "hw/dma.h"

u32 dma_read(Soc *, u32) { return 0; }
void dma_write(Soc *, u32, u32) {}
u32 math_read(Soc *, u32) { return 0; }
void math_write(Soc *, u32, u32) {}
