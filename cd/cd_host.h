// CD interface (0xC400xxxx, line 14): registers, deadlines and sector
// delivery into guest RAM rings.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct Soc;

struct CdHost {
    u32 regs[64];
    u64 sector_tick_us;   // deadlines in emulated microseconds; 0 = not armed
    u64 timer_a_us;
    u64 timer_b_us;
    u32 delivering;       // set by the first sector delivered after arming
    u32 sectors;          // sectors delivered (statistics)
    u32 last_lba;         // last delivered LBA (statistics)
    u32 serial_log_count; // serial log lines of write-only transfers
};

u32 cd_reg_read(Soc *s, u32 addr);
void cd_reg_write(Soc *s, u32 addr, u32 value);
// Called once per slice after the peripherals have been clocked.
void cd_tick(Soc *s);
// Process-wide CD log flag, recomputed by the frame loop every frame.
void cd_set_log_flag(bool on);
bool cd_log_flag();

// Save-state descriptor (cd_state.cpp).
extern const StateBlock cd_host_state_block;
