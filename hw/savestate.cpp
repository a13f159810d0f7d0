// Not built yet: a machine has no state to save; saving and loading fail.
#include "hw/savestate.h"

u64 soc_state_size(Soc *) { return 0; }
bool soc_state_save(Soc *, u8 *, u64) { return false; }
bool soc_state_load(Soc *, const u8 *, u64) { return false; }
