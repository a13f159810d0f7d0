// VFP on coprocessors 10 and 11: placeholder until the unit lands. Nothing
// is executed, so every VFP instruction takes the undefined path.
#include "cpu/arm9.h"

int vfp_cdp(Arm9Cpu *, u32) { return 0; }
int vfp_transfer(Arm9Cpu *, u32) { return 0; }
int vfp_load_store(Arm9Cpu *, u32) { return 0; }
