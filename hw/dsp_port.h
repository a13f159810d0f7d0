// The DSP block's joint with the machine: its DMA/status registers
// (0xC000xxxx), its control words inside system control (0x900A0020-0x28 and
// 0x900A0100-0x118), its doorbell lines 17 and 18 and its share of every
// slice. The block itself (zdsp/) never sees the machine record.
#pragma once
#include "common/types.h"

struct Soc;

// Creation: the block's view of ARM RAM and its report of written RAM.
void dsp_port_init(Soc *s);
// Peripheral reset (creation and the guest's soft reset).
void dsp_port_reset(Soc *s);
// True for the system-control offsets (address bits 0-11) the block owns.
static inline bool dsp_port_owns_ctrl(u32 off) {
    return (off >= 0x020 && off <= 0x028) || (off >= 0x100 && off <= 0x118);
}
// Register dispatcher entry points (word-aligned address).
u32 dsp_port_dma_read(Soc *s, u32 addr);
void dsp_port_dma_write(Soc *s, u32 addr, u32 value);
u32 dsp_port_ctrl_read(Soc *s, u32 addr);
// The doorbells follow the control words at once.
void dsp_port_ctrl_write(Soc *s, u32 addr, u32 value);
// Runs the block for the slice's cycles at the CPU clock, then the doorbells.
void dsp_port_clock(Soc *s, u64 cycles);
// Start of a frame: the DMA work of the frame starts free again; the DSP
// dump when VFLASH_DSPDUMP names this frame.
void dsp_port_frame_start(Soc *s);
