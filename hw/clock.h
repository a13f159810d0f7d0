// Clock and power unit (0x900Bxxxx), system control (0x900Axxxx) and the
// real-time clock (0x9009xxxx).
//
// The clock and power unit sets the CPU clock (cpu_hz) and the timer clock
// (timer_hz), both plain fields of the machine, from a configuration word,
// keeps an alarm and a status word and drives line 15. System control holds
// the chip identification, the soft-reset trigger, the reset status, the
// console keys and some plain words; the timer status and mask words and the
// DSP control words in its range belong to those blocks, and the register
// dispatcher routes them there. The real-time clock is a seconds counter
// derived from emulated time plus 32 words of battery RAM.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct Soc;

struct ClockUnit {
    u32 config;         // written by the guest, applied on request
    u32 reg4;           // last value written to offset 0x04, & 0x1FFFFFF
    u32 reg18;          // plain storage
    u32 reg20;          // plain storage
    u32 applied_config; // the configuration that set the current clocks
    u32 status;         // bit 0: the alarm has expired
    u64 alarm;          // CPU cycle count at which status bit 0 sets; 0 = none
    // Emulated time stays continuous when the guest changes cpu_hz: "now" is
    // the microseconds reached at the last change plus the cycles run since
    // it at the current rate (soc_now_us). Both restart with the cycle
    // counter at a soft reset.
    u64 since_us;     // emulated microseconds at the last change of cpu_hz
    u64 since_cycles; // cycle count at that change
};
// Save states copy the record as it is: no padding bytes inside.
static_assert(sizeof(ClockUnit) == 6 * 4 + 3 * 8, "ClockUnit holds no padding");

struct SysCtrl {
    u32 reset_status; // read at 0x900A000C; 2 after a soft reset
    u32 misc[12];     // plain words at offsets 0x10-0x3C
};

struct Rtc {
    s64 offset;   // seconds subtracted from the running count
    s64 base;     // seconds since 1970 when the cycle counter was 0
    u32 regs[64]; // register words; words 32-63 (0x80-0xFC) are RAM
};

// Configuration the machine starts with, giving 36,750,000 / 18,375,000 Hz.
constexpr u32 CLK_RESET_CONFIG = 0x141002;

// Clock frequencies a configuration word selects.
u32 clk_cpu_hz_for(u32 config);
u32 clk_timer_hz_for(u32 config);

// Creation state: configuration and applied configuration 0x141002 and the
// matching cpu_hz and timer_hz; everything else 0. No reset touches it later.
void clk_init(Soc *s);

// Applies configuration `config`: sets cpu_hz and timer_hz and logs the change.
// The time reached so far is kept, so no microsecond deadline and not the
// real-time clock jumps.
void clk_apply(Soc *s, u32 config);
// The soft reset restarted the cycle counter: time restarts at 0 with it (the
// reset moves every deadline and the real-time clock's base by the time it
// had reached, so each still falls due at the same moment).
void clk_restart_time(Soc *s);

// Save-state descriptor of the clock and power unit.
extern const StateBlock clk_state_block;

// Clock and power unit registers (offset = address bits 0-5).
u32 clk_read(Soc *s, u32 addr);
void clk_write(Soc *s, u32 addr, u32 value);

// System-control registers (offset = address bits 0-11) other than the
// timers' and the DSP's. A write to offset 8 logs and requests the soft
// reset, which runs at the next instruction boundary.
u32 sysctrl_read(Soc *s, u32 addr);
void sysctrl_write(Soc *s, u32 addr, u32 value);
// The console keys word (0x900A0018) from the machine's input word.
u32 sysctrl_console_keys(Soc *s);

// Real-time clock. rtc_init sets the base from VFLASH_RTC (decimal seconds)
// or the host's time; offset and RAM start at 0.
void rtc_init(Soc *s);
// Whole seconds of emulated time (soc_now_us) since the cycle counter last
// started.
u64 rtc_elapsed(const Soc *s);
// Soft reset: the base takes over the elapsed seconds before the cycle
// counter restarts at 0, so the clock keeps counting.
void rtc_soft_reset(Soc *s);
u32 rtc_read(Soc *s, u32 addr);
void rtc_write(Soc *s, u32 addr, u32 value);
