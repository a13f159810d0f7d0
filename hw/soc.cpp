// Machine creation, the peripheral reset shared by creation and the guest's
// soft reset, the soft reset itself and destruction.
#include "hw/soc.h"

#include <cstdlib>
#include <cstring>

#include "cd/cd_image.h"
#include "common/env.h"
#include "common/log.h"
#include "hw/dbg.h"
#include "hw/deadline.h"
#include "jit/jit.h"

u8 *soc_alloc_rom_image(u32 size) {
    u64 padded = ((u64)size + 4095) & ~(u64)4095;
    if (padded == 0)
        padded = 4096;
    return (u8 *)std::calloc(1, padded);
}

void soc_free_rom_image(u8 *rom) { std::free(rom); }

namespace {

void read_diagnostic_settings(Soc *s) {
    if (const char *v = env_get("VFLASH_TRACEFROM"))
        s->trace_from = std::strtoull(v, nullptr, 0);
    // A value that does not start with an address leaves the watch off: an
    // active watch takes every write off the fast path.
    if (const char *v = env_get("VFLASH_WATCH")) {
        char *end = nullptr;
        u32 addr = (u32)std::strtoul(v, &end, 16);
        if (end != v) {
            s->watch_addr = addr;
            s->watch_len = *end == ',' ? (u32)std::strtoul(end + 1, nullptr, 0) : 4;
        }
    }
    if (const char *v = env_get("VFLASH_PUTS")) {
        char *end = nullptr;
        s->puts_pc = (u32)std::strtoul(v, &end, 16);
        if (end && *end == ',') {
            long r = std::strtol(end + 1, nullptr, 10);
            s->puts_reg = (u32)(((r % 16) + 16) % 16);
        }
    }
    dbg_rwatch_configure(env_get("VFLASH_RWATCH"));
    if (const char *v = env_get("VFLASH_TRACEPC")) {
        const char *comma = std::strchr(v, ',');
        const char *p = v;
        s->trace_pc_count = 0;
        while (s->trace_pc_count < 16 && p && *p && (!comma || p < comma)) {
            char *end = nullptr;
            u32 pc = (u32)std::strtoul(p, &end, 16);
            if (end == p)
                break;
            s->trace_pcs[s->trace_pc_count++] = pc;
            p = (*end == ':') ? end + 1 : nullptr;
        }
        // Without a PC to trace nothing would ever print, yet lines left
        // would keep every slice stepwise: the feature stays off.
        long lines = comma ? std::strtol(comma + 1, nullptr, 10) : 20;
        if (s->trace_pc_count == 0)
            lines = 0;
        s->trace_left = (s32)(lines < 0 ? 0 : lines > 0x7FFFFFFF ? 0x7FFFFFFF : lines);
    }
}

} // namespace

Soc *soc_create(Arm9Cpu *cpu, const u8 *rom, u32 rom_size, CdImage *disc, u32 *framebuffer, bool use_jit) {
    Soc *s = (Soc *)std::calloc(1, sizeof(Soc));
    if (!s)
        return nullptr;
    // The caps of the repeatable log lines count per machine, and the CD log
    // is off until a frame of this machine turns it on.
    log_caps_reset();
    cd_set_log_flag(false);
    s->cpu = cpu;
    rtc_init(s);
    s->rom = rom;
    s->rom_size = rom_size;
    s->ram = (u8 *)std::calloc(1, SOC_RAM_SIZE);
    s->flash.image = (u8 *)std::malloc(SYSFLASH_SIZE);
    if (!s->ram || !s->flash.image) {
        std::free(s->ram);
        std::free(s->flash.image);
        std::free(s);
        return nullptr;
    }
    std::memset(s->flash.image, 0xFF, SYSFLASH_SIZE);
    s->flash.status = 0x0C;
    dsp_port_init(s);
    s->disc = disc;
    s->framebuffer = framebuffer;
    s->ve.width = 320;
    s->ve.height = 240;
    soc_reset_peripherals(s);
    clk_init(s);

    Arm9Bus &bus = cpu->bus;
    bus.user = s;
    bus.read32 = soc_read32;
    bus.read16 = soc_read16;
    bus.read8 = soc_read8;
    bus.write32 = soc_write32;
    bus.write16 = soc_write16;
    bus.write8 = soc_write8;
    bus.read_page = soc_read_page;
    bus.rw_page = soc_rw_page;
    arm9_reset(cpu);

    if (framebuffer)
        std::memset(framebuffer, 0, 320 * 240 * 4);
    read_diagnostic_settings(s);

    if (use_jit) {
        const char *v = env_get("VFLASH_JIT");
        if ((!v || v[0] != '0') && jit_init(cpu)) {
            jit_set_irq_flags(&s->ic.irq_output);
            // Watched reads must reach the bus.
            if (!dbg_rwatch_active())
                jit_set_read_only_memory(0, s->rom, s->rom_size);
            jit_set_code_peek(soc_code_peek, s);
            log_out("[HW] JIT: %s\n", jit_description());
        }
    }
    log_out("[HW] Booting the ROM at 0\n");
    return s;
}

void soc_destroy(Soc *s) {
    if (!s)
        return;
    ge_stop_workers();
    jit_shutdown();
    std::free(s->card.image);
    std::free(s->flash.image);
    std::free(s->ram);
    std::free(s);
}

void soc_reset_peripherals(Soc *s) {
    timer_reset(s);
    ic_reset(s);
    std::memset(s->uart, 0, sizeof s->uart);

    std::memset(s->gpio, 0, sizeof s->gpio);
    s->gpio[1].input[0] = 1;
    for (u32 c = 0; c < 2; c++) {
        const char *v = env_get(c == 0 ? "VFLASH_GPIOA" : "VFLASH_GPIOB");
        if (!v)
            continue;
        u32 bits = (u32)std::strtoul(v, nullptr, 16);
        for (u32 p = 0; p < 4; p++)
            s->gpio[c].input[p] = (u8)(bits >> (8 * p));
    }

    cdsp_init(&s->cdsp, s->disc);
    dsp_port_reset(s);
    snd_port_reset(s);
}

void soc_request_soft_reset(Soc *s) {
    s->sched.reset_pending = 1;
    // A JIT run must not execute past the store; the reset itself runs when
    // the run has returned, at the instruction boundary.
    jit_abort_run();
}

bool soc_service_soft_reset(Soc *s) {
    if (!s->sched.reset_pending)
        return false;
    s->sched.reset_pending = 0;
    s->sched.soft_resets++;
    u64 before = s->cpu->cycles;
    u64 before_us = soc_now_us(s);
    soc_reset_peripherals(s);
    s->sysctrl.reset_status = 2;
    rtc_soft_reset(s);
    arm9_reset(s->cpu);
    clk_restart_time(s);
    u64 after = s->cpu->cycles;
    u64 dc = before > after ? before - after : 0;
    u64 after_us = soc_now_us(s);
    u64 dus = before_us > after_us ? before_us - after_us : 0;

    // Everything kept as an absolute time moves with the cycle counter, so
    // the frame in progress still lasts cpu_hz/60 cycles and no deadline
    // stalls or fires early.
    soc_rebase_deadlines(s, dc, dus);
    return true;
}

void soc_set_input(Soc *s, u32 input) { s->input = input; }

void soc_video_size(Soc *s, u32 *width, u32 *height) {
    if (width)
        *width = s->ve.width;
    if (height)
        *height = s->ve.height;
}

u32 soc_led_state(Soc *s) {
    u32 power = (s->gpio[1].output[1] & 4) ? 0 : 1;
    u32 play = (s->gpio[0].output[1] >> 1) & 1;
    return power | play << 1;
}

bool soc_load_ram(Soc *s, u32 addr, const u8 *bytes, u32 len) {
    u32 off = addr - SOC_RAM_BASE;
    if (off >= SOC_RAM_SIZE || len > SOC_RAM_SIZE - off)
        return false;
    std::memcpy(s->ram + off, bytes, len);
    soc_ram_written(s, addr, len, "loader");
    return true;
}

void soc_ram_written(Soc *s, u32 addr, u64 len, const char *who) {
    if (len == 0)
        return;
    jit_invalidate_range(addr, len);
    const u64 lo = addr, hi = lo + len; // hi may lie past 2^32
    constexpr u64 ram_lo = SOC_RAM_BASE, ram_hi = ram_lo + SOC_RAM_SIZE;
    if (lo < ram_hi && hi > ram_lo) {
        // A new descriptor may have landed in a table the walk has read: the
        // next access must walk again, as after a CPU store there.
        const u64 first = ((lo > ram_lo ? lo : ram_lo) - ram_lo) >> 12;
        const u64 last = ((hi < ram_hi ? hi : ram_hi) - 1 - ram_lo) >> 12;
        for (u64 page = first; page <= last; page++) {
            if (s->pt_marks[page]) {
                soc_tlb_flush(s);
                break;
            }
        }
    }
    if (who && s->watch_len) {
        const u64 ws = s->watch_addr, we = ws + s->watch_len;
        if (lo < we && ws < hi)
            dbg_wwatch_range_log(s, who, addr, len);
    }
}
