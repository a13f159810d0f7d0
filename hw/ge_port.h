// The graphics engine's joint with the machine: the LCD controller registers
// (0xA800xxxx) and the completion event, turned into the engine's small port
// (GeLcdPort) so that the engine never sees the machine record.
#pragma once
#include "common/types.h"

struct Soc;

// Register dispatcher entry points.
u32 ge_lcd_read(Soc *s, u32 addr);
void ge_lcd_write(Soc *s, u32 addr, u32 value);
// The completion deadline, fired after a slice (see hw/deadline.h): busy and
// now >= done time -> LCD status 0xFD08, line 8 raised. The same rule as the
// engine's ge_lcd_port_check_done, without building a port every slice.
void ge_port_done_event(Soc *s, u64 now_us);
