// The graphics engine's joint with the machine: builds the engine's LCD port
// from the machine record for every register write and fires the completion
// deadline after each slice.
#include "hw/ge_port.h"

#include "ge/ge.h"
#include "hw/dbg.h"
#include "hw/intc.h"
#include "hw/soc.h"

static void lcd_set_line(void *user, int line, int level) { ic_set_line((Soc *)user, (u32)line, (u32)level); }
static u32 lcd_read32(void *user, u32 addr) { return soc_read32(user, addr); }
static void lcd_capture(void *user, u32 list) { dbg_gecap_list_start((Soc *)user, list); }
static void lcd_capture_after(void *user) { dbg_gecap_after_list((Soc *)user); }
// The RAM a display list wrote, reported by the engine when the list ends.
static void lcd_ram_written(void *user, u32 addr, u32 len) { soc_ram_written((Soc *)user, addr, len, "GE"); }

static GeLcdPort lcd_port(Soc *s) {
    GeLcdPort p{};
    p.ge = &s->ge;
    p.ram = s->ram;
    p.regs = s->lcd.regs;
    p.log_count = &s->lcd.log_count;
    p.busy = &s->ge_busy;
    p.done_time_us = &s->ge_done_us;
    p.start_pending = &s->lcd.start_pending;
    p.credit = &s->lcd.credit;
    p.lists_started = &s->lists_started;
    p.frame = s->frame;
    p.now_us = soc_now_us(s);
    p.pc = s->cpu->r[15];
    p.user = s;
    p.set_line = lcd_set_line;
    p.read32 = lcd_read32;
    p.capture_start = lcd_capture;
    // Always installed: the capture may begin at this very list start, and
    // copying into its shadow checks whether it is recording.
    p.capture_after = lcd_capture_after;
    p.ram_written = lcd_ram_written;
    return p;
}

u32 ge_lcd_read(Soc *s, u32 addr) { return s->lcd.regs[(addr & 0xFFC) / 4]; }

void ge_lcd_write(Soc *s, u32 addr, u32 value) {
    GeLcdPort p = lcd_port(s);
    ge_lcd_port_write(&p, addr, value);
}

void ge_port_done_event(Soc *s, u64 now_us) {
    if (s->ge_busy && now_us >= s->ge_done_us) {
        GeLcdPort p = lcd_port(s);
        p.now_us = now_us;
        ge_lcd_port_check_done(&p);
    }
}
