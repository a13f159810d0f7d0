// Timer units: unit 0 at 0x9001xxxx (line 5), unit 1 at 0x900Cxxxx (line 6).
//
// Each unit has two 16-bit counting channels, six compare registers shared by
// both channels, a status byte with one bit per compare and a mask byte; its
// line is high while (status & mask) is non-zero. The units count ticks of
// the timer clock (timer_hz), derived per slice from the CPU cycles just run.
// A third unit exists in the machine state (line 19) but is never addressed
// or clocked.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct Soc;

struct TimerChannel {
    u16 prescale; // timer ticks gathered toward the channel's next step
    u16 reload;   // value the counter takes when it reloads
    u16 counter;
    u16 divider; // the counter steps once every divider + 1 ticks
    u16 control; // bits 0-2 mode, bit 3 count up (else down), bit 4 stopped
};

struct TimerBlock {
    TimerChannel ch[2];
    u16 compare[6];
    u8 mask;   // bits 0-5 put the status bits onto the unit's line
    u8 status; // bit i: a channel's counter reached compare i
};
static_assert(sizeof(TimerBlock) == 34, "TimerBlock is part of the saved machine state");

enum : u16 {
    TIMER_CTL_MODE = 0x07,
    TIMER_CTL_UP = 0x08,
    TIMER_CTL_STOP = 0x10,
};

// All three units to 0, then every channel's control to 0x10 (stopped, mode
// 0, counting down). The timer remainder is not touched.
void timer_reset(Soc *s);

// Advances both channels of unit 0 or 1 by `ticks` (at most 65,536).
void timer_advance(Soc *s, u32 unit, u32 ticks);

// Per-slice clocking: turns `cycles` CPU cycles into timer ticks at
// timer_hz / cpu_hz, keeping the fraction of a tick in the machine's timer
// remainder, and advances unit 0 then unit 1 in chunks of 65,536 ticks.
void timer_clock(Soc *s, u64 cycles);

// Unit register blocks 0x9001xxxx and 0x900Cxxxx (offset = address bits 0-5).
u32 timer_read(Soc *s, u32 addr);
void timer_write(Soc *s, u32 addr, u32 value);

// Status and mask words in the system-control block: 0x900A002C/0x30 status
// of unit 0/1 (write 1 to clear), 0x900A0034/0x38 mask of unit 0/1.
u32 timer_ctrl_read(Soc *s, u32 addr);
void timer_ctrl_write(Soc *s, u32 addr, u32 value);

// Save-state descriptor of one unit.
extern const StateBlock timer_state_block;
