// GPIO controllers.
//
// Controller 0 ("A", 0x9000xxxx) and controller 1 ("B", 0x900Dxxxx) have four
// 8-bit ports each. A port has a direction byte (bit set = output), an output
// latch and the level of its input pins; its data register reads the pins
// where the port is an input and the latch where it is an output. The input
// pins are fixed at reset (controller 1 port 0 pin 0 high, or the values of
// VFLASH_GPIOA / VFLASH_GPIOB); a few rules about the disc and the frame count
// drive controller 1 port 0 on top of them.
//
// Outputs read elsewhere: controller 0 port 2 bit 3 is the SPI chip select
// (1 system flash, 0 memory card); controller 1 port 1 bit 2 (inverted) is the
// power LED and controller 0 port 1 bit 1 the play LED.
#include "hw/gpio.h"

#include "cd/cd_image.h"
#include "common/log.h"
#include "hw/soc.h"
#include "hw/soc_env.h"

namespace {

// Log of data reads, per machine. The read cap holds the count of data reads
// (both controllers, all ports; printed or not) up to the last early limit;
// after frame 2,300 a few late lines print on their own cap.
LOG_CAP(g_read_cap, "[GPIO] read", 399);
LOG_CAP(g_late_cap, "[GPIO] late read", 80);

bool disc_open(const Soc *s) { return s->disc && s->disc->is_open; }

// The data register: pins and latches by direction, then the machine's rules.
u32 data_read(Soc *s, u32 c, u32 p) {
    const SocEnv &st = soc_env();
    const GpioCtrl &g = s->gpio[c];
    const u64 frame = s->frame;
    const u8 in = g.input[p], out = g.output[p], dir = g.direction[p];
    u8 d = st.gpio_or ? (u8)(in | out) : (u8)((in & ~dir) | (dir & out));

    if (c == 0 && p == 1 && st.lid && st.lid_first <= frame && frame < st.lid_end)
        d |= 0x40;
    if (c == 1 && p == 0) {
        // Pin 0 reads as "no disc" while a disc is in (and the pins were not
        // set by hand); during the first two seconds after power-on with a
        // disc, pin 2 reads high in its place.
        const bool disc = disc_open(s);
        if (st.b0set && frame >= st.b0set_frame)
            d |= 0x01;
        else if (disc && !st.gpiob)
            d &= (u8)~0x01;
        if (disc && frame <= 119 && !st.gpiob)
            d = (u8)((d & ~0x01) | 0x04);
        if (st.pwrhold && frame >= st.pwrhold_frame)
            d &= (u8)~0x05;
    }

    const u32 before = g_read_cap.printed;
    bool print = log_cap_take(&g_read_cap, LOG_STDOUT) && before < ((c == 1 && p == 0) ? 399u : 60u);
    if (!print && frame >= 2300)
        print = log_cap_take(&g_late_cap, LOG_STDOUT);
    if (print)
        log_out("[GPIO] read %c%d in -> %02X (in %02X out %02X dir %02X) PC=%08X\n", c ? 'B' : 'A', (int)p, d, in, out,
                dir, s->cpu->r[15]);
    return d;
}

} // namespace

u32 gpio_read(Soc *s, u32 ctrl, u32 addr) {
    ctrl &= 1;
    const u32 p = (addr >> 6) & 3;
    const u32 o = addr & 0x3F;
    GpioCtrl &g = s->gpio[ctrl];
    switch (o) {
    case 0x10: return g.direction[p];
    case 0x14: return g.output[p];
    case 0x18: return data_read(s, ctrl, p);
    default:
        if (addr & 0xF00) {
            soc_log_unknown_io(s, addr, 0, 32, 0);
            return 0;
        }
        return g.regs[p][o >> 2];
    }
}

void gpio_write(Soc *s, u32 ctrl, u32 addr, u32 value) {
    ctrl &= 1;
    const u32 p = (addr >> 6) & 3;
    const u32 o = addr & 0x3F;
    GpioCtrl &g = s->gpio[ctrl];
    switch (o) {
    case 0x10: g.direction[p] = (u8)value; return;
    case 0x14: g.output[p] = (u8)value; return;
    case 0x18: g.regs[p][6] = (u8)value; return; // the pins do not change
    default:
        if (addr & 0xF00) {
            soc_log_unknown_io(s, addr, 1, 32, value);
            return;
        }
        g.regs[p][o >> 2] = (u8)value;
        return;
    }
}
