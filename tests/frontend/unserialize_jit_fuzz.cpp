// libFuzzer target over loading save states, on the JIT (see state_fuzz.h).
#include "state_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) { return state_fuzz::one_input(data, size, true); }
