// libFuzzer target over loading save states. Raw bytes would almost never get
// past the header, so the input is a list of patches (3-byte offset into the
// state, then the byte) applied to a valid state of a running console; a
// state that loads is then run for a few thousand instructions, with the
// peripherals clocked after each.
#include <cstring>
#include <vector>

#include "fuzz_console.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    static Console *c = fuzz_support::make_console();
    static std::vector<u8> good;
    if (good.empty()) {
        console_run_frame(c);
        good.resize(console_state_size(c));
        if (!console_save_state(c, good.data(), good.size()))
            std::abort();
    }
    static std::vector<u8> state = good;
    std::vector<u32> touched;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        u32 off = (u32)data[i] | (u32)data[i + 1] << 8 | (u32)data[i + 2] << 16;
        // Most patches land in the records before RAM, where the fields are.
        if (data[i + 2] & 0x80)
            off &= 0x3FFFF;
        off %= (u32)state.size();
        state[off] = data[i + 3];
        touched.push_back(off);
    }
    if (console_load_state(c, state.data(), state.size()))
        for (int i = 0; i < 4000; i++)
            console_step(c);
    for (u32 off : touched)
        state[off] = good[off];
    // Start every input from the same machine.
    if (!console_load_state(c, good.data(), good.size()))
        std::abort();
    return 0;
}
