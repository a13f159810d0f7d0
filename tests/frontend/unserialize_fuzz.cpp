// libFuzzer target over loading save states. Raw bytes would almost never get
// past the header, so the input is a list of patches applied to a valid state
// of a running console; a state that loads is then run for a few thousand
// instructions, with the peripherals clocked after each.
//
// A patch is five bytes: the part of the state it lands in, a 3-byte offset
// into that part (taken modulo its size) and the byte. The parts are those
// the header gives the sizes of (header, CPU record, machine record, RAM,
// system flash, graphics engine's block), the framebuffer behind them, and
// the machine record's tail behind the DSP's program and data memories, so
// that every block of the state is one choice away, however large the
// blocks before it.
#include <cstddef>
#include <vector>

#include "common/bytes.h"
#include "fuzz_console.h"
#include "hw/savestate.h"
#include "hw/soc.h"

namespace {

struct Part {
    size_t begin, size;
};

std::vector<Part> state_parts(const std::vector<u8> &st) {
    std::vector<Part> parts;
    size_t at = 0;
    auto add = [&](size_t size) {
        parts.push_back({at, size});
        at += size;
    };
    add(STATE_HEADER_SIZE);
    for (u32 word = 2; word <= 6; word++)
        add(le32(st.data() + 4 * word));
    add(st.size() - at); // the framebuffer
    const size_t soc = parts[2].begin;
    const size_t tail = offsetof(Soc, dsp) + offsetof(ZdspBlock, ram);
    parts.push_back({soc + tail, sizeof(Soc) - tail});
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    static Console *c = fuzz_support::make_console();
    static std::vector<u8> good;
    static std::vector<Part> parts;
    if (good.empty()) {
        console_run_frame(c);
        good.resize(console_state_size(c));
        if (!console_save_state(c, good.data(), good.size()))
            std::abort();
        parts = state_parts(good);
    }
    static std::vector<u8> state = good;
    std::vector<size_t> touched;
    for (size_t i = 0; i + 5 <= size; i += 5) {
        const Part &p = parts[data[i] % parts.size()];
        const u32 off = (u32)data[i + 1] | (u32)data[i + 2] << 8 | (u32)data[i + 3] << 16;
        const size_t at = p.begin + off % p.size;
        state[at] = data[i + 4];
        touched.push_back(at);
    }
    if (console_load_state(c, state.data(), state.size()))
        for (int i = 0; i < 4000; i++)
            console_step(c);
    for (size_t at : touched)
        state[at] = good[at];
    // Start every input from the same machine.
    if (!console_load_state(c, good.data(), good.size()))
        std::abort();
    return 0;
}
