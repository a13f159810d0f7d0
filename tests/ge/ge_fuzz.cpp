// libFuzzer target over display lists and the surface registers 0x24/0x26
// (built by the fuzzing build, see tests/fuzz).
//
// Input: 4 bytes register 0x24, 4 bytes register 0x26, 4 bytes vertex base,
// then the list words; the list is placed at 0x10800000 and also copied to
// 0x10000000 (where the surface usually lies) so that pixels feed texels.
#include <cstring>
#include <vector>
#include "common/log.h"
#include "ge/ge.h"

static void quiet(void *, int, const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    static std::vector<u8> ram(GE_RAM_SIZE);
    static GeState ge;
    static u32 lcd[1024];
    static u32 log_count, busy, lists;
    static u64 done;
    if (size < 12)
        return 0;
    log_set_sink(quiet, nullptr);
    // Every input starts from the load-time settings, so that a finding
    // reproduces from its input alone.
    ge_reset_process_state();
    std::memset(ram.data(), 0, ram.size());
    std::memset(&ge, 0, sizeof ge);
    std::memset(lcd, 0, sizeof lcd);
    u32 r24, r26, vb;
    std::memcpy(&r24, data, 4);
    std::memcpy(&r26, data + 4, 4);
    std::memcpy(&vb, data + 8, 4);
    size_t n = size - 12;
    if (n > 65536)
        n = 65536;
    std::memcpy(ram.data() + 0x800000, data + 12, n);
    std::memcpy(ram.data(), data + 12, n);
    ge.vertex_base = vb;
    lcd[0x24] = r24;
    lcd[0x26] = r26;
    lcd[10] = 0x10800000;
    GeLcdPort port{};
    port.ge = &ge;
    port.ram = ram.data();
    port.regs = lcd;
    port.log_count = &log_count;
    port.busy = &busy;
    port.done_time_us = &done;
    port.lists_started = &lists;
    ge_lcd_port_write(&port, 0xA8000000, 1);
    return 0;
}
