// Not built yet: the video-engine registers read 0 and ignore writes, and
// composition leaves the framebuffer and the video size as they are.
#include "hw/ve.h"

u32 ve_reg_read(Soc *, u32) { return 0; }
void ve_reg_write(Soc *, u32, u32) {}
void ve_compose(Soc *) {}
