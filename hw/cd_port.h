// CD interface operations on the machine: register access from the bus
// dispatchers, the per-slice tick with sector delivery into the guest's RAM
// rings, the two timers and line 14.
#pragma once
#include "cd/cd_host_state.h"

struct Soc;

u32 cd_reg_read(Soc *s, u32 addr);
void cd_reg_write(Soc *s, u32 addr, u32 value);
// Called once per slice after the peripherals have been clocked.
void cd_tick(Soc *s);
// One sector under the head at a sector time while reading is enabled.
void cd_deliver_sector(Soc *s, s32 lba);
// Re-arms the timers that are armed, from now.
void cd_timers_rearm(Soc *s);
void cd_update_irq(Soc *s);
// Splits a raw CD-DA sector into the left and right sample rings described
// by the registers: 0 when nothing was written, 3 when the left pointer
// reached the threshold, else 1.
u32 cd_audio_sector_to_rings(u32 *regs, const u8 *raw, u8 *ram, u32 ram_size, u32 ram_base);
