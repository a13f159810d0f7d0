// The DSP block's joint with the machine: register routing, the doorbell
// lines, the per-slice run, the report of the RAM the block writes and the
// dump at the start of a frame.
#include "hw/dsp_port.h"

#include <cstdlib>

#include "common/env.h"
#include "hw/intc.h"
#include "hw/soc.h"
#include "jit/jit.h"
#include "zdsp/zdsp.h"

namespace {

// Line 17 := bit 0 of control word 0x118 AND bit 0 of 0x104; line 18 := bit 1
// of 0x118 AND bit 0 of 0x110.
void update_doorbells(Soc *s) {
    u32 lines = zdsp_irq_lines(&s->dsp);
    // Called after every slice: most of the time both lines stand as they are.
    static_assert(IC_LINE_DSP1 == IC_LINE_DSP0 + 1, "the doorbells are adjacent lines");
    if (((s->ic.raw >> IC_LINE_DSP0) & 3) == lines)
        return;
    ic_set_line(s, IC_LINE_DSP0, lines & 1);
    ic_set_line(s, IC_LINE_DSP1, (lines >> 1) & 1);
}

// DMA, window stores and the movie player's planes and audio rings write
// RAM behind the CPU's back.
void ram_written(void *user, u32 addr, u32 len) { soc_ram_written((Soc *)user, addr, len, "DSP"); }

} // namespace

void dsp_port_init(Soc *s) {
    zdsp_init(&s->dsp, s->ram, SOC_RAM_BASE, SOC_RAM_SIZE);
    zdsp_set_ram_written(&s->dsp, ram_written, s);
}
void dsp_port_reset(Soc *s) { zdsp_reset(&s->dsp); }

u32 dsp_port_dma_read(Soc *s, u32 addr) { return zdsp_dma_read(&s->dsp, addr & 0xFFFF); }
// DMA work beyond the frame's free share stalls the CPU: a run of translated
// code is asked to stop so that the stall ends the slice, and the starts it
// makes before it stops wait for the slice's end.
void dsp_port_dma_write(Soc *s, u32 addr, u32 value) {
    const bool past_slice = s->cpu->cycles >= s->sched.slice_end;
    if (const u64 stall = zdsp_dma_write(&s->dsp, addr & 0xFFFF, value, past_slice)) {
        s->cpu->cycles += stall;
        jit_halt_for_interrupt();
    }
}

u32 dsp_port_ctrl_read(Soc *s, u32 addr) { return zdsp_ctrl_read(&s->dsp, addr & 0xFFF); }

void dsp_port_ctrl_write(Soc *s, u32 addr, u32 value) {
    zdsp_ctrl_write(&s->dsp, addr & 0xFFF, value);
    update_doorbells(s);
}

void dsp_port_clock(Soc *s, u64 cycles) {
    s->dsp.clock_hz = s->cpu_hz;
    zdsp_run(&s->dsp, cycles);
    // Starts that waited for the slice's end stall the CPU from there on;
    // only a guest restarting chains past a stall gets here with work.
    s->cpu->cycles += zdsp_dma_slice_end(&s->dsp);
    update_doorbells(s);
}

// VFLASH_DSPDUMP: a frame number (frames completed so far), a comma and a
// path prefix.
void dsp_port_frame_start(Soc *s) {
    zdsp_frame_start(&s->dsp);
    const char *v = env_get("VFLASH_DSPDUMP");
    if (!v)
        return;
    char *end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && *end == ',' && n == s->frame)
        zdsp_dump(&s->dsp, end + 1, s->frame);
}
