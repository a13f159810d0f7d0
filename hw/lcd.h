// LCD controller registers (0xA800xxxx): 1,024 words through which the guest
// starts display lists of the graphics engine.
#pragma once
#include "common/types.h"
#include "ge/ge.h"

struct LcdCtrl {
    u32 regs[1024];
    u32 log_count;       // changed writes logged
    u32 start_pending;   // a list start written while the engine was busy
    GeWorkCredit credit; // the engine's work this frame
};
