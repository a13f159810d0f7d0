// LCD controller registers (0xA800xxxx): 1,024 words through which the guest
// starts display lists of the graphics engine.
#pragma once
#include "common/types.h"

struct LcdCtrl {
    u32 regs[1024];
    u32 log_count;    // changed writes logged
};
