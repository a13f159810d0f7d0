// The DSP block's joint with the machine: register routing, the doorbell
// lines and the per-slice run.
#include "hw/dsp_port.h"

#include "hw/intc.h"
#include "hw/soc.h"
#include "zdsp/zdsp.h"

namespace {

// Line 17 := bit 0 of control word 0x118 AND bit 0 of 0x104; line 18 := bit 1
// of 0x118 AND bit 0 of 0x110.
void update_doorbells(Soc *s) {
    const ZdspBlock *d = &s->dsp;
    u32 r118 = zdsp_ctrl_word(d, 0x118);
    ic_set_line(s, IC_LINE_DSP0, (r118 & 1) & (zdsp_ctrl_word(d, 0x104) & 1));
    ic_set_line(s, IC_LINE_DSP1, ((r118 >> 1) & 1) & (zdsp_ctrl_word(d, 0x110) & 1));
}

} // namespace

void dsp_port_init(Soc *s) { zdsp_init(&s->dsp, s->ram, SOC_RAM_BASE, SOC_RAM_SIZE); }
void dsp_port_reset(Soc *s) { zdsp_reset(&s->dsp); }

u32 dsp_port_dma_read(Soc *s, u32 addr) { return zdsp_dma_read(&s->dsp, addr & 0xFFFF); }
void dsp_port_dma_write(Soc *s, u32 addr, u32 value) { zdsp_dma_write(&s->dsp, addr & 0xFFFF, value); }

u32 dsp_port_ctrl_read(Soc *s, u32 addr) { return zdsp_ctrl_read(&s->dsp, addr & 0xFFF); }

void dsp_port_ctrl_write(Soc *s, u32 addr, u32 value) {
    zdsp_ctrl_write(&s->dsp, addr & 0xFFF, value);
    update_doorbells(s);
}

void dsp_port_clock(Soc *s, u64 cycles) {
    s->dsp.clock_hz = s->cpu_hz;
    zdsp_run(&s->dsp, cycles);
    update_doorbells(s);
}
