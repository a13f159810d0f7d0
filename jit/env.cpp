// The bridge's settings from the environment.
#include <cstdlib>

#include "common/env.h"
#include "jit/bridge.h"

namespace {

bool starts_with_zero(const char *v) { return v && v[0] == '0'; }

} // namespace

JitEnv jit_read_env() {
    JitEnv e = {};
    // The library's safe optimisations less get/set elimination, fast
    // dispatch and the return stack buffer. With fast dispatch on (dynarmic
    // 6.4.5), a guest's `BX r0` self-loop runs on past the run's cycle
    // budget and the frame never ends. A return the buffer predicts jumps to
    // its target without testing the budget, so where a run ends would
    // depend on what the buffer holds, which follows from what was
    // translated and dropped before: a run after a state load would end
    // elsewhere than the run that saved it. And a return to itself, once
    // the buffer holds nothing but its own address, would be predicted for
    // ever and the run would never end.
    e.optimizations = 0xFFF1;
    if (const char *v = env_get("VFLASH_JITOPT")) {
        char *end = nullptr;
        unsigned long n = std::strtoul(v, &end, 16); // an optional 0x prefix is accepted
        if (end != v)
            e.optimizations = (u32)n;
    }
    e.page_table = !env_is_set("VFLASH_JITCHECK") && !starts_with_zero(env_get("VFLASH_JITTABLE"));
    e.halt_on_memory = !starts_with_zero(env_get("VFLASH_JITHALTMEM"));
    e.stats = env_is_set("VFLASH_JITSTATS");
    // Blocks of one instruction with linking off (VFLASH_JITOPT=0) end every
    // run on the interpreter's instruction boundary and take every halt after
    // the instruction that raised it: the JIT then keeps the interpreter's
    // timing exactly, which the tests compare.
    e.block_limit = 256;
    if (const char *v = env_get("VFLASH_JITBLOCK")) {
        unsigned long n = std::strtoul(v, nullptr, 10);
        if (n >= 1 && n <= 256)
            e.block_limit = (u32)n;
    }
    return e;
}
