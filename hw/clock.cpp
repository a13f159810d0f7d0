// Clock and power unit, system control and real-time clock.
#include "hw/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/env.h"
#include "common/log.h"
#include "cpu/arm9.h"
#include "hw/intc.h"
#include "hw/soc.h"

// ---------------------------------------------------------------------------
// Clock and power unit

u32 clk_cpu_hz_for(u32 config) {
    // A configuration word is decoded as follows. Bits 12-16 lower a 300 MHz base by 6 MHz per
    // step, and bits 0-2 pick the divider, where 4-7 all divide by 32. With CLK_RESET_CONFIG
    // 0x141002, (0x141002 >> 12) & 0x1F = 1, so the base is 294,000,000, and config & 7 = 2
    // divides it by 8, giving 36,750,000 Hz. The largest field, 31, still leaves 114 MHz, so the
    // subtraction cannot wrap.
    static const u32 div[8] = {2, 4, 8, 16, 32, 32, 32, 32};
    u32 base = 300000000u - ((config >> 12) & 0x1F) * 6000000u;
    return base / div[config & 7];
}

// Bits 8-10 plus one divide the CPU clock, and the result is halved. For 0x141002, (0x141002 >> 8)
// & 7 = 0, so 36,750,000 / 1 / 2 = 18,375,000 Hz.
u32 clk_timer_hz_for(u32 config) { return (clk_cpu_hz_for(config) / (((config >> 8) & 7) + 1)) / 2; }

void clk_init(Soc *s) {
    // Zeroing first leaves alarm, status and both time bases at 0, so no alarm is pending at
    // creation.
    std::memset(&s->clk, 0, sizeof(s->clk));
    s->clk.config = CLK_RESET_CONFIG;
    s->clk.applied_config = CLK_RESET_CONFIG;
    s->cpu_hz = clk_cpu_hz_for(CLK_RESET_CONFIG);
    s->timer_hz = clk_timer_hz_for(CLK_RESET_CONFIG);
}

// A guest can write the clock registers or the soft-reset register in a loop:
// their lines are capped per machine.
LOG_CAP(g_pmu_cap, "[HW] PMU clocks", 200);
LOG_CAP(g_soft_reset_cap, "[HW] soft reset", 200);

void clk_apply(Soc *s, u32 config) {
    // Time so far at the old rate; from here on at the new one.
    s->clk.since_us = soc_now_us(s);
    s->clk.since_cycles = s->cpu->cycles;
    s->clk.applied_config = config;
    // cpu_hz changes only after since_us and since_cycles have captured the present. Reversing the
    // order would let soc_now_us rescale the time already run at the new rate.
    s->cpu_hz = clk_cpu_hz_for(config);
    s->timer_hz = clk_timer_hz_for(config);
    log_out_capped(&g_pmu_cap, "[HW] PMU clocks %08X -> CPU %u Hz\n", config, s->cpu_hz);
}

void clk_restart_time(Soc *s) {
    // This pairs with the cycle counter restarting, so soc_now_us starts again from 0 rather than
    // from stale cycles.
    s->clk.since_us = 0;
    s->clk.since_cycles = s->cpu->cycles;
}

// The time base is added to and compared with: far below the top of its
// range (2^62 microseconds are thousands of centuries), like the cycle
// counter it pairs with.
static constexpr StateSpan kClkSpans[] = {
    STATE_SPAN(ClockUnit, config), STATE_SPAN(ClockUnit, reg4),           STATE_SPAN(ClockUnit, reg18),
    STATE_SPAN(ClockUnit, reg20),  STATE_SPAN(ClockUnit, applied_config), STATE_SPAN(ClockUnit, status),
    STATE_SPAN(ClockUnit, alarm),  STATE_SPAN(ClockUnit, since_us),       STATE_SPAN(ClockUnit, since_cycles),
};

static bool clk_state_valid(const void *stored) {
    const ClockUnit *c = (const ClockUnit *)stored;
    // A stored state is rejected if either time base reaches 2^62, keeping later additions and
    // comparisons far from wrapping.
    return c->since_us < (u64{1} << 62) && c->since_cycles < (u64{1} << 62);
}

const StateBlock clk_state_block = {
    "clock unit",    sizeof(ClockUnit), alignof(ClockUnit), kClkSpans, STATE_COUNT(kClkSpans), nullptr, 0, nullptr, 0,
    clk_state_valid,
};

u32 clk_read(Soc *s, u32 addr) {
    ClockUnit *c = &s->clk;
    // Only address bits 0-5 are decoded, so the registers repeat every 64 bytes.
    switch (addr & 0x3F) {
    case 0x00: return c->config;
    case 0x04: return c->reg4;
    case 0x08: return 0x2000;
    case 0x0C: return 0;
    case 0x14: {
        // Expiry is checked only when status is read. Clearing alarm makes bit 0 set once per
        // arming, and 0 means no alarm.
        if (c->alarm != 0 && s->cpu->cycles >= c->alarm) {
            c->alarm = 0;
            c->status |= 1;
        }
        // Input word bit 25 shows as status bit 5 on each read and is never stored, so a status
        // write cannot clear it.
        u32 home = (soc_input_word(s) >> 25) & 1;
        return c->status | (home ? 0x20u : 0u);
    }
    case 0x18: return c->reg18;
    case 0x20: return c->reg20;
    case 0x24: return c->applied_config;
    case 0x28: return 0x114;
    default: break;
    }
    soc_log_unknown_io(s, addr, 0, 32, 0);
    return 0;
}

void clk_write(Soc *s, u32 addr, u32 value) {
    ClockUnit *c = &s->clk;
    switch (addr & 0x3F) {
    // Storing config changes no clock. It takes effect only on a write of bit 0 at 0x04 or bit 2
    // at 0x0C.
    case 0x00: c->config = value; return;
    case 0x04:
        // Bit 0 applies the stored configuration and arms an alarm 1000 cycles ahead, which a
        // later read of 0x14 reports as status bit 0.
        c->reg4 = value & 0x1FFFFFF;
        if (value & 1) {
            clk_apply(s, c->config);
            c->alarm = s->cpu->cycles + 1000;
        }
        return;
    case 0x08: return;
    case 0x0C:
        if (value & 4) {
            clk_apply(s, c->config);
            // Unlike the 0x04 path, this raises the PMU line at once instead of arming the alarm.
            ic_set_line(s, IC_LINE_PMU, 1);
        }
        return;
    case 0x10: return;
    case 0x14:
        // Set bits clear their status bits. The line drops on any write here, even one clearing
        // nothing.
        c->status &= ~value;
        ic_set_line(s, IC_LINE_PMU, 0);
        return;
    case 0x18: c->reg18 = value; return;
    case 0x20: c->reg20 = value; return;
    default: break;
    }
    soc_log_unknown_io(s, addr, 1, 32, value);
}

// ---------------------------------------------------------------------------
// System control

// Caps of the plain-word logs, per machine.
LOG_CAP(g_misc_read_cap, "[HW] misc read", 40);
LOG_CAP(g_misc_write_cap, "[HW] misc write", 40);

u32 sysctrl_console_keys(Soc *s) {
    u32 k = soc_input_word(s);
    u32 v = 0;
    // Input bits 19-24 are scattered to the keys word. For example, input bit 23 becomes bit 0 and
    // bit 24 becomes bit 25.
    v |= ((k >> 23) & 1) << 0;  // '8'
    v |= ((k >> 22) & 1) << 1;  // '9'
    v |= ((k >> 21) & 1) << 8;  // '7'
    v |= ((k >> 20) & 1) << 16; // '6'
    v |= ((k >> 19) & 1) << 24; // '5'
    v |= ((k >> 24) & 1) << 25; // End
    // Scripted presses: "mask@first-end" frames, hexadecimal mask.
    const char *keys = env_get("VFLASH_KEYS");
    if (keys) {
        unsigned long mask, first, end;
        // The variable is read on every call. "1@10-20" ORs mask 1 into frames 10 to 19, and a
        // string that does not parse adds nothing.
        if (std::sscanf(keys, "%lx@%lu-%lu", &mask, &first, &end) == 3 && first <= s->frame && s->frame < end)
            v |= (u32)mask;
    }
    return v;
}

u32 sysctrl_read(Soc *s, u32 addr) {
    u32 off = addr & 0xFFF;
    switch (off) {
    case 0x000: return 0x01000010;
    case 0x004: return 0;
    case 0x00C: return s->sysctrl.reset_status;
    case 0x018: return sysctrl_console_keys(s);
    case 0x010:
    case 0x014:
    case 0x01C:
    case 0x03C: {
        // Offsets 0x10-0x3C index misc[0]-misc[11]. A read of 0x18 returns the console keys, but a
        // write of 0x18 lands in misc[2].
        u32 v = s->sysctrl.misc[(off - 0x10) / 4];
        log_out_capped(&g_misc_read_cap, "[HW] misc read  %08X -> %08X PC=%08X\n", addr, v, s->cpu->r[15]);
        return v;
    }
    default: break;
    }
    soc_log_unknown_io(s, addr, 0, 32, 0);
    return 0;
}

void sysctrl_write(Soc *s, u32 addr, u32 value) {
    u32 off = addr & 0xFFF;
    switch (off) {
    case 0x004: return;
    case 0x008:
        // The reset itself runs at the next instruction boundary, so the
        // store that triggers it completes against the old machine state.
        log_out_capped(&g_soft_reset_cap, "[HW] soft reset via 0x900A0008 (RTC[0x88]=%08X)\n", s->rtc.regs[0x88 / 4]);
        soc_request_soft_reset(s);
        return;
    case 0x00C: s->sysctrl.reset_status = value; return;
    case 0x010:
    case 0x014:
    case 0x018:
    case 0x01C:
    case 0x03C:
        s->sysctrl.misc[(off - 0x10) / 4] = value;
        log_out_capped(&g_misc_write_cap, "[HW] misc write %08X = %08X PC=%08X\n", addr, value, s->cpu->r[15]);
        return;
    case 0xF04: return;
    default: break;
    }
    soc_log_unknown_io(s, addr, 1, 32, value);
}

// ---------------------------------------------------------------------------
// Real-time clock

void rtc_init(Soc *s) {
    std::memset(&s->rtc, 0, sizeof(s->rtc));
    const char *v = env_get("VFLASH_RTC");
    // strtoll takes a leading decimal number, so text without one gives base 0.
    if (v)
        s->rtc.base = (s64)std::strtoll(v, nullptr, 10);
    else
        s->rtc.base = (s64)std::time(nullptr);
}

// Integer division truncates: 1,999,999 µs count as 1 second.
u64 rtc_elapsed(const Soc *s) { return soc_now_us(s) / 1000000u; }

void rtc_soft_reset(Soc *s) { s->rtc.base = (s64)((u64)s->rtc.base + rtc_elapsed(s)); }

u32 rtc_read(Soc *s, u32 addr) {
    u32 off = addr & 0xFFFF;
    // The count is elapsed + base - offset, truncated to 32 bits.
    if (off == 0x00)
        return (u32)(rtc_elapsed(s) + (u64)s->rtc.base - (u64)s->rtc.offset);
    if (off == 0x14)
        return 0;
    if (off >= 0x80 && off <= 0xFC)
        return s->rtc.regs[off >> 2];
    soc_log_unknown_io(s, addr, 0, 32, 0);
    return 0;
}

void rtc_write(Soc *s, u32 addr, u32 value) {
    u32 off = addr & 0xFFFF;
    switch (off) {
    case 0x04:
    case 0x0C:
    case 0x10:
    case 0x1C: return;
    // Offset is chosen so a read of 0x00 returns the written value and counts on from it. With
    // elapsed 5, base 1000 and value 500, offset is 505, and a read at elapsed 7 gives 7 + 1000 -
    // 505 = 502.
    case 0x08: s->rtc.offset = (s64)(rtc_elapsed(s) + (u64)s->rtc.base - (u64)value); return;
    default: break;
    }
    if (off >= 0x80 && off <= 0xFC) {
        s->rtc.regs[off >> 2] = value;
        return;
    }
    soc_log_unknown_io(s, addr, 1, 32, value);
}
