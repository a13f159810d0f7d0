// The sound block's joint with the machine: register access with the sound
// timer it programs, the sample reader, the mixer's clocking and the timer's
// deadline.
#include "hw/snd_port.h"

#include "common/env.h"
#include "common/log.h"
#include "hw/dbg.h"
#include "hw/soc.h"
#include "sound/snd.h"

namespace {

LOG_CAP(g_write_cap, "[SND] write", 100000);

// Address of the writing instruction, for the sound block's key-on trace.
inline u32 writer_pc(const Soc *s) { return s->cpu->r[15] - (s->cpu->thumb_mirror ? 4 : 8); }

} // namespace

void snd_port_reset(Soc *s) {
    s->snd_timer_period_us = 0;
    snd_init(&s->snd);
    snd_set_sample_reader(&s->snd, s, soc_snd_read_sample);
    if (env_is_set("VFLASH_MIDITRACE"))
        snd_set_keyon_hook(&s->snd, s, dbg_midi_trace);
    s->audio_acc = 0;
}

u32 snd_port_read(Soc *s, u32 addr) { return snd_read(&s->snd, addr & 0xFFFF); }

// The log, the register write, and for the status/control word the sound
// timer and line 9.
void snd_port_write(Soc *s, u32 addr, u32 value) {
    const u32 off = addr & 0xFFFF;
    const SndEnv &env = snd_env();
    if (off >= 0x1000 && env.log)
        log_out_capped(&g_write_cap, "[SND] write %04X = %08X PC=%08X frame %lu\n", off, value, s->cpu->r[15],
                       (unsigned long)s->frame);
    snd_write(&s->snd, off, value, writer_pc(s));
    if (off != SND_STATUS)
        return;
    const u32 st = s->snd.regs[SND_STATUS / 4];
    // The unit size is at most 1e9 us, so now + period stays far from
    // wrapping.
    s->snd_timer_period_us = snd_timer_period_us(st, env.timer_us_per_unit);
    if (s->snd_timer_period_us)
        s->snd_timer_next_us = soc_now_us(s) + s->snd_timer_period_us;
    ic_set_line(s, IC_LINE_SOUND, (st & SND_STATUS_BITS) != 0);
}

int soc_snd_read_sample(void *user, u32 addr, u16 *out) {
    Soc *s = (Soc *)user;
    u32 off = addr - SOC_RAM_BASE;
    if (off > SOC_RAM_SIZE - 2)
        return 0;
    *out = (u16)(s->ram[off] | (s->ram[off + 1] << 8));
    return 1;
}

void snd_port_clock(Soc *s, u64 cycles) {
    u64 hz = s->cpu_hz ? s->cpu_hz : 1;
    s->audio_acc += cycles * 44100;
    while (s->audio_acc >= hz) {
        u64 n = s->audio_acc / hz;
        if (n > 256)
            n = 256;
        s16 buf[512];
        snd_mix(&s->snd, buf, (u32)n);
        if (s->snd.regs[SND_STATUS / 4] & SND_STATUS_BITS)
            ic_set_line(s, IC_LINE_SOUND, 1);
        if (s->sink.fn)
            s->sink.fn(s->sink.user, buf, (u32)(2 * n));
        s->audio_acc -= n * hz;
    }
}

void snd_port_timer_event(Soc *s, u64 now_us) {
    if (s->snd_timer_period_us && now_us >= s->snd_timer_next_us) {
        s->snd.regs[SND_STATUS / 4] |= SND_STATUS_TIMER;
        s->snd_timer_next_us = now_us + s->snd_timer_period_us;
        ic_set_line(s, IC_LINE_SOUND, 1);
    }
}
