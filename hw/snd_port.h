// The sound block's joint with the machine: its registers (0xB000xxxx), the
// sound timer, the sample reader over guest RAM and the mixer's share of
// every slice. The block itself (sound/) never sees the machine record.
#pragma once
#include "common/types.h"

struct Soc;

// Peripheral reset: the block's reset state with the machine's reader and
// key-on trace installed, the sound timer stopped, the mixer's remainder 0.
void snd_port_reset(Soc *s);
// Register dispatcher entry points (word-aligned address).
u32 snd_port_read(Soc *s, u32 addr);
void snd_port_write(Soc *s, u32 addr, u32 value);
// The sound block's sample reader: RAM only, any alignment.
int soc_snd_read_sample(void *user, u32 addr, u16 *out);
// Mixes the 44,100 Hz frames `cycles` CPU cycles hold (the remainder carried
// on) and hands them to the machine's sample sink.
void snd_port_clock(Soc *s, u64 cycles);
// The sound-timer deadline, fired after a slice (see hw/deadline.h).
void snd_port_timer_event(Soc *s, u64 now_us);
