// The graphics engine reports the RAM it wrote to the JIT, which this build
// leaves out: nothing to forget.
#include "jit/jit.h"

void jit_invalidate_range(u32, u64) {}
