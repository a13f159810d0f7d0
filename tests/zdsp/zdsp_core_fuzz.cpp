// libFuzzer target over the ZDSP core inside its block (built by the fuzzing
// build, see tests/fuzz): a program of fuzzed words runs for a few slices,
// twice, once with the timer work deferred as usual and once ticking at
// every step. Both runs must end in the same registers, memories and block
// words, and the record must pass the stored-state check.
//
// Input: 32 bytes for r0-r15, a u32 window word (control +0x24), a u16 of
// ARM doorbell writes (bit n: before slice n, the ARM writes 1 to +0x108
// when n is even, 0 to +0x104 when odd), then the program words, placed at
// the reset address 0xF800 (reached through the program window) and at 0.
// The RAM view is 2 MB at 0x10000000.
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "zdsp/zdsp.h"

static void quiet(void *, int, const char *) {}

namespace {

constexpr u32 RAM_BASE = 0x10000000, RAM_SIZE = 0x200000, SLICES = 16;

struct Run {
    std::vector<u8> ram = std::vector<u8>(RAM_SIZE);
    std::unique_ptr<ZdspBlock> d{new ZdspBlock};
};

void run(Run &r, const u8 *data, size_t size, bool every_step) {
    ZdspBlock *d = r.d.get();
    std::memset(r.ram.data(), 0, RAM_SIZE);
    zdsp_init(d, r.ram.data(), RAM_BASE, RAM_SIZE);
    std::memset(d->prog, 0, sizeof d->prog);
    std::memset(d->data, 0, sizeof d->data);
    const u8 *words = data + 38;
    const size_t n = (size - 38) / 2;
    for (size_t i = 0; i < n && i < 0x4000; i++) {
        const u16 w = (u16)(words[2 * i] | words[2 * i + 1] << 8);
        d->prog[(0xF800 + i) & 0xFFFF] = w;
        d->prog[i] = w;
    }
    u32 win;
    std::memcpy(&win, data + 32, 4);
    const u16 bells = (u16)(data[36] | data[37] << 8);
    zdsp_ctrl_write(d, 0x24, win);
    zdsp_ctrl_write(d, 0x118, 3);
    zdsp_ctrl_write(d, 0x20, 1);
    std::memcpy(d->core.r, data, 32);
    zdsp_core_set_tick_every_step(every_step);
    for (u32 s = 0; s < SLICES; s++) {
        if (bells >> s & 1)
            zdsp_ctrl_write(d, s & 1 ? 0x104 : 0x108, s & 1 ? 0 : 1);
        zdsp_run(d, 256 + 97 * s);
    }
    zdsp_core_set_tick_every_step(false);
    zdsp_core_fold_ticks(&d->core);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    static Run deferred, every;
    if (size < 40)
        return 0;
    log_set_sink(quiet, nullptr);
    run(deferred, data, size, false);
    run(every, data, size, true);
    const ZdspBlock *a = deferred.d.get(), *b = every.d.get();
    if (!zdsp_core_state_valid(&a->core))
        __builtin_trap();
    // The records agree once both deferrals are folded (the countdown itself
    // may differ). Byte copies: the reset zeroed the padding.
    ZdspCore ca, cb;
    std::memcpy(&ca, &a->core, sizeof ca);
    std::memcpy(&cb, &b->core, sizeof cb);
    ca.tick_countdown = cb.tick_countdown = 0;
    if (std::memcmp(&ca, &cb, sizeof ca) != 0 || std::memcmp(a->prog, b->prog, sizeof a->prog) != 0 ||
        std::memcmp(a->data, b->data, sizeof a->data) != 0 || std::memcmp(a->ctrl, b->ctrl, sizeof a->ctrl) != 0 ||
        std::memcmp(a->dma, b->dma, sizeof a->dma) != 0 || deferred.ram != every.ram)
        __builtin_trap();
    return 0;
}
