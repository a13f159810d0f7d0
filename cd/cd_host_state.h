// CD interface state (registers at 0xC4000000, line 14): plain data embedded
// in the machine record. Its operations work on the whole machine and live
// with the machine's glue (hw/cd_port.h).
#pragma once
#include "common/state_block.h"
#include "common/types.h"

// Register offsets.
enum : u32 {
    CD_SER_BITS = 0x00,
    CD_SER_READ_BITS = 0x04,
    CD_SER_LO = 0x08,
    CD_SER_HI = 0x0C,
    CD_SER_RESULT = 0x10,
    CD_SER_CTRL = 0x14,
    CD_SENS = 0x18,
    CD_TARGET = 0x1C,
    CD_REMAINING = 0x20,
    CD_WRITE_ADDR = 0x24, // CD-DA: left pointer
    CD_RING_START = 0x28, // CD-DA: left ring start
    CD_RING_END = 0x2C,   // CD-DA: left ring end (last word)
    CD_RIGHT_PTR = 0x30,
    CD_RIGHT_START = 0x34,
    CD_RIGHT_END = 0x38,
    CD_SLOT_BASE = 0x3C,
    CD_CONTROL = 0x40,
    CD_POSITION = 0x4C,
    CD_Q0 = 0x54,
    CD_Q1 = 0x58,
    CD_Q2 = 0x5C,
    CD_TIMERS = 0x60,
    CD_STATUS = 0x64,
    CD_ENABLE = 0x68,
    CD_SLOTS = 0x70,
    CD_RELEASE = 0x74,
    CD_THRESHOLD = 0x80,
    CD_THRESHOLD_STOP = 0x84,
};

// Status bits.
enum : u32 {
    CD_ST_SERIAL = 0x1,
    CD_ST_SERIAL_READ = 0x2,
    CD_ST_MATCH = 0x4,
    CD_ST_STOP = 0x10,
    CD_ST_TICK = 0x20,
    CD_ST_SECTOR = 0x1000,
    CD_ST_TIMER_A = 0x4000,
    CD_ST_TIMER_B = 0x8000,
    CD_ST_THRESHOLD = 0x10000,
};

struct CdHost {
    u32 regs[64];
    u64 sector_tick_us; // deadlines in emulated microseconds; 0 = not armed
    u64 timer_a_us;
    u64 timer_b_us;
    u32 delivering;       // set by the first sector delivered after arming
    u32 sectors;          // sectors delivered (statistics)
    u32 last_lba;         // last delivered LBA (statistics)
    u32 serial_log_count; // serial log lines of write-only transfers
    // The last sector a sector tick handled, so that the next tick takes up
    // every sector the head has passed since, in order, once each.
    s32 tick_lba;
    u32 tick_jumps; // the servo's move count at that tick
    u32 tick_valid; // tick_lba holds a sector
    u32 reserved;
};

// Save-state descriptor (cd_state.cpp).
extern const StateBlock cd_host_state_block;
