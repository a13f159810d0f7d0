// CD interface: the register block at 0xC400xxxx, serial transfers to the
// servo, the two timers, the sector tick and delivery of data and CD-DA
// sectors into the guest's RAM rings and header slots, and line 14.
//
// Every address the guest gives is checked in 64-bit arithmetic against the
// 16 MB of RAM before anything is written there, and every range really
// written is reported to the machine (soc_ram_written), piece by piece.
#include "hw/cd_port.h"

#include <cstring>

#include "cd/cd_image.h"
#include "cd/cdsp.h"
#include "common/bytes.h"
#include "common/env.h"
#include "common/log.h"
#include "hw/soc.h"

namespace {

constexpr u32 kSlotBytes = 0x400;
constexpr u32 kSlotCleared = 606;
constexpr u32 kTailOffset = 2064; // raw bytes after the user data
constexpr u32 kTailBytes = CD_RAW_SECTOR - kTailOffset;
constexpr u32 kAnySector = 0x01000000; // target and remaining: bit 24
constexpr u32 kCountMask = 0xFFFFFF;
constexpr u32 kReadEnable = 0x4;
constexpr u32 kOverrun = 0x20;
// Sectors a tick takes up in order when the head has passed more than one
// since the last tick during play; a larger distance is a seek.
constexpr s64 kCatchUp = 64;
// The sector time at the slowest speed, 1/32: 1,000,000 / (75 / 32) us.
constexpr u64 kMaxTickPeriodUs = 426667;

LOG_CAP(g_reg_cap, "[CDREG]", 200000);
LOG_CAP(g_timer_cap, "[CD] timers", 20000);
LOG_CAP(g_tick_cap, "[CD] lba", 300000);
LOG_CAP(g_deliver_cap, "[CD] deliver", 200000);
LOG_CAP(g_serial_read_cap, "[SER] RD", 30000);
LOG_CAP(g_stack_cap, "[CDSTACK]", 2000);
LOG_CAP(g_event_cap, "[CD] events", 20000);
// The lba of the previous sector tick and the last pending set printed.
s64 g_prev_lba = -99999;
u32 g_last_pending;

inline u32 &reg(Soc *s, u32 off) { return s->cd.regs[off >> 2]; }
inline unsigned long long ms(u64 us) { return (unsigned long long)(us / 1000); }

inline bool in_ram(u64 addr, u64 len) { return addr >= SOC_RAM_BASE && addr + len <= (u64)SOC_RAM_BASE + SOC_RAM_SIZE; }
inline u32 bcd_msf(s64 n) {
    u8 m[3];
    cd_lba_to_bcd_msf(m, n);
    return (u32)m[0] << 16 | (u32)m[1] << 8 | m[2];
}
inline bool cdda_mode(u32 control) { return (control & 0x78) == 0x60; }
inline u32 read_mode(u32 control) { return (control >> 3) & 3; }

// One period of the timers in microseconds: (period field) ticks of the CD
// clock, cpu_hz / (divider + 1).
u64 timer_period_us(const Soc *s) {
    u64 clock = s->cpu_hz / (((s->clk.applied_config >> 8) & 7) + 1);
    if (clock == 0)
        clock = 1;
    u64 p = (u64)(s->cd.regs[CD_TIMERS >> 2] & 0xFFFFF) * 1000000;
    return p >= clock ? p / clock : 1;
}
inline u32 count_a(u32 timers) { return (timers >> 20) & 0xF; }
inline u32 count_b(u32 timers) { return timers >> 24; }

void stop_read(Soc *s, u32 status_bits) {
    reg(s, CD_STATUS) |= status_bits;
    reg(s, CD_CONTROL) &= ~kReadEnable;
    s->cd.delivering = 0;
}

// The slot's first 606 bytes: word 0 = 1, word 1 = the data address, the
// sector header at 0x14 and, from a raw sector, its 288-byte tail at 0x18.
void fill_slot(Soc *s, u32 slot_addr, u32 data_addr, u32 header, const u8 *raw) {
    u8 *p = s->ram + (slot_addr - SOC_RAM_BASE);
    std::memset(p, 0, kSlotCleared);
    put_le32(p, 1);
    put_le32(p + 4, data_addr);
    put_le32(p + 0x14, header);
    if (raw) {
        std::memcpy(p + 0x14, raw + 12, 4);
        std::memcpy(p + 0x18, raw + kTailOffset, kTailBytes);
    }
    soc_ram_written(s, slot_addr, kSlotCleared, "CD");
}

// A ring [start, end + 4) of whole words inside RAM.
bool ring_valid(u32 start, u32 end, u32 ram_size, u32 ram_base) {
    return start % 4 == 0 && end % 4 == 0 && start <= end && start >= ram_base && end != 0xFFFFFFFCu &&
           (u64)end + 4 <= (u64)ram_base + ram_size;
}

// Where a CD-DA pointer starts writing: a pointer outside its ring or odd
// starts again at the ring's start.
u32 ring_pointer(u32 p, u32 start, u32 end) { return (p & 1) || p < start || (u64)p >= (u64)end + 4 ? start : p; }

// Reports the `bytes` a CD-DA sector wrote into the ring [start, end + 4)
// from `from` on. A ring no larger than that was written whole, however often
// its pointer went round; otherwise the write is one piece, or two when the
// pointer wrapped.
void ring_written(Soc *s, u32 from, u32 bytes, u32 start, u32 end) {
    const u64 size = (u64)end + 4 - start;
    if (bytes >= size) {
        soc_ram_written(s, start, size, "CD");
        return;
    }
    const u64 to_end = (u64)end + 4 - from;
    if (bytes <= to_end) {
        soc_ram_written(s, from, bytes, "CD");
        return;
    }
    soc_ram_written(s, from, to_end, "CD");
    soc_ram_written(s, start, bytes - to_end, "CD");
}

void serial_stack_dump(Soc *s, u64 now, u64 word) {
    char line[256];
    int pos = std::snprintf(line, sizeof line, "[CDSTACK] %llu ms cmd %llX:", ms(now), (unsigned long long)word);
    u32 sp = s->cpu->r[13];
    int shown = 0;
    for (u32 i = 0; i < 128 && shown < 10; i++) {
        // Only RAM is read: a stack pointer into I/O space must not touch
        // registers with side effects.
        u32 pa;
        if (!soc_mmu_translate(s, sp + 4 * i, &pa) || !in_ram(pa, 4))
            break;
        u32 w;
        std::memcpy(&w, s->ram + (pa - SOC_RAM_BASE), 4);
        if (w >= 0x10010000 && w <= 0x1009FFFF && w % 4 == 0) {
            pos += std::snprintf(line + pos, sizeof line - pos, " %08X", w);
            shown++;
        }
    }
    log_out_capped(&g_stack_cap, "%s\n", line);
}

void serial_transfer(Soc *s, u32 ctl, u64 now) {
    Cdsp *sp = &s->cdsp;
    u32 n = reg(s, CD_SER_BITS);
    u64 word = (u64)reg(s, CD_SER_HI) << 32 | reg(s, CD_SER_LO);
    cdsp_command(sp, now, n, word);
    u32 result = 0;
    bool read = ctl & 2;
    if (read) {
        result = cdsp_read_status(sp, now, n, word, reg(s, CD_SER_READ_BITS));
        reg(s, CD_SER_RESULT) = result;
        reg(s, CD_STATUS) |= CD_ST_SERIAL | CD_ST_SERIAL_READ;
    } else {
        reg(s, CD_STATUS) |= CD_ST_SERIAL;
    }
    reg(s, CD_SER_CTRL) = ctl & ~3u;

    if (n > 7 && n <= 64 && ((word >> (n - 4)) & 0xF) == 4 && env_is_set("VFLASH_CDSTACK"))
        serial_stack_dump(s, now, word);
    // Write-only transfers are counted per machine, in the machine record.
    if (cd_log_flag() && (read ? log_cap_take(&g_serial_read_cap, LOG_STDOUT)
                               : s->cd.serial_log_count < 400000 && ++s->cd.serial_log_count))
        log_out("[SER] %s %2u bits %08X%08X%s ctl=%08X -> %08X PC=%08X\n", read ? "RD" : "WR", n, (u32)(word >> 32),
                (u32)word, "", ctl, result, s->cpu->r[15]);
}

void timers_write(Soc *s, u32 value, u64 now) {
    u32 old = reg(s, CD_TIMERS);
    reg(s, CD_TIMERS) = value;
    CdHost &cd = s->cd;
    if (value == old) {
        if (count_b(value) == 0)
            cd.timer_b_us = 0;
        return;
    }
    if (cd_log_flag())
        log_out_capped(&g_timer_cap, "[CD] %llu ms timers +60 = %08X\n", ms(now), value);
    if (count_b(value) == 0)
        cd.timer_b_us = 0;
    else if (count_b(value) != count_b(old))
        cd.timer_b_us = now + count_b(value) * timer_period_us(s);
    if (count_a(value) != count_a(old))
        cd.timer_a_us = 0;
}

void slot_release(Soc *s, u32 value) {
    u32 slots = reg(s, CD_SLOTS);
    u32 oldest = slots & 3, count = (slots >> 2) & 7;
    bool report = true;
    if ((value & 2) || ((value & 1) && count == 0)) {
        count = 0;
        report = false;
    } else if (value & 1) {
        oldest = (oldest + 1) & 3;
        count--;
    }
    reg(s, CD_SLOTS) = (slots & ~0x3Fu) | oldest | count << 2;
    if (report && count)
        reg(s, CD_STATUS) |= CD_ST_SECTOR;
    cd_update_irq(s);
}

void control_write(Soc *s, u32 value, u64 now) {
    u32 old = reg(s, CD_CONTROL);
    if (!(old & kReadEnable) && (value & kReadEnable)) {
        s->cd.delivering = 0;
        cd_timers_rearm(s);
        if (cd_log_flag())
            log_out_capped(&g_event_cap,
                           "[CD] %llu ms search armed: target %08X len %08X slots %02X, pickup at lba %d\n", ms(now),
                           reg(s, CD_TARGET), reg(s, CD_REMAINING), reg(s, CD_SLOTS), cdsp_lba(&s->cdsp));
    } else if ((old & kReadEnable) && !(value & kReadEnable)) {
        reg(s, CD_STATUS) |= CD_ST_STOP;
        s->cd.delivering = 0;
        reg(s, CD_CONTROL) = value;
        cd_update_irq(s);
    }
}

// The Q and position registers and, when reading, the delivery of one sector
// the head has reached.
void sector_time(Soc *s, s32 lba) {
    SubcodeQ q;
    cdsp_subcode_q(&s->cdsp, lba, &q);
    const u8 *b = q.b;
    reg(s, CD_Q0) = 0x10000u + (u32)b[0] * 256 + b[1];
    reg(s, CD_Q1) = (u32)b[2] << 24 | (u32)b[3] << 16 | (u32)b[4] << 8 | b[5];
    reg(s, CD_Q2) = (u32)b[6] << 24 | (u32)b[7] << 16 | (u32)b[8] << 8 | b[9];
    const s64 count = s->disc ? s->disc->sector_count : 0;
    if (lba >= -150) {
        if (lba < count)
            reg(s, CD_POSITION) = 0x80000000u | bcd_msf((s64)lba + 150);
        u32 control = reg(s, CD_CONTROL);
        if ((control & kReadEnable) && (read_mode(control) != 0 || cdda_mode(control)) && lba >= 0 && lba < count)
            cd_deliver_sector(s, lba);
    }
    reg(s, CD_STATUS) |= CD_ST_TICK;
    cd_update_irq(s);
    if (cd_log_flag()) {
        if (lba != g_prev_lba + 1)
            log_out_capped(&g_tick_cap,
                           "[CD] lba %d Q %02X %02X %02X %02X:%02X:%02X %02X %02X:%02X:%02X ctl=%08X en=%08X s70=%02X "
                           "tgt=%06X\n",
                           lba, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], reg(s, CD_CONTROL),
                           reg(s, CD_ENABLE), reg(s, CD_SLOTS), reg(s, CD_TARGET) & kCountMask);
        g_prev_lba = lba;
    }
}

u32 audio_to_rings(u32 *regs, const u8 *raw, u8 *ram, u32 ram_size, u32 ram_base, u32 used[2]) {
    if (!regs || !raw || !ram || !cdda_mode(regs[CD_CONTROL >> 2]))
        return 0;
    const u32 ls = regs[CD_RING_START >> 2], le = regs[CD_RING_END >> 2];
    const u32 rs = regs[CD_RIGHT_START >> 2], re = regs[CD_RIGHT_END >> 2];
    if (!ring_valid(ls, le, ram_size, ram_base) || !ring_valid(rs, re, ram_size, ram_base))
        return 0;
    u32 lp = ring_pointer(regs[CD_WRITE_ADDR >> 2], ls, le);
    u32 rp = ring_pointer(regs[CD_RIGHT_PTR >> 2], rs, re);
    used[0] = lp;
    used[1] = rp;
    const u64 t = regs[CD_THRESHOLD >> 2];
    u32 result = 1;
    for (u32 i = 0; i < CD_RAW_SECTOR / 4; i++) {
        std::memcpy(ram + (lp - ram_base), raw + 4 * i, 2);
        std::memcpy(ram + (rp - ram_base), raw + 4 * i + 2, 2);
        u64 next = (u64)lp + 2 >= (u64)le + 4 ? ls : lp + 2;
        if (((u64)lp < t && t <= (u64)lp + 2) || next == t)
            result = 3;
        lp = (u32)next;
        rp = (u64)rp + 2 >= (u64)re + 4 ? rs : rp + 2;
    }
    regs[CD_WRITE_ADDR >> 2] = lp;
    regs[CD_RIGHT_PTR >> 2] = rp;
    return result;
}

} // namespace

u32 cd_audio_sector_to_rings(u32 *regs, const u8 *raw, u8 *ram, u32 ram_size, u32 ram_base) {
    u32 used[2];
    return audio_to_rings(regs, raw, ram, ram_size, ram_base, used);
}

void cd_update_irq(Soc *s) {
    u32 pending = reg(s, CD_STATUS) & reg(s, CD_ENABLE) & ~3u;
    ic_set_line(s, IC_LINE_CD, pending != 0);
    if (cd_log_flag() && pending != g_last_pending && env_is_set("VFLASH_CDINT")) {
        g_last_pending = pending;
        log_out_capped(&g_event_cap, "[CD] %llu us int pending %05X\n", (unsigned long long)soc_now_us(s), pending);
    }
}

void cd_timers_rearm(Soc *s) {
    u64 now = soc_now_us(s);
    u32 timers = reg(s, CD_TIMERS);
    u64 period = timer_period_us(s);
    if (count_a(timers) && s->cd.timer_a_us)
        s->cd.timer_a_us = now + count_a(timers) * period;
    if (count_b(timers) && s->cd.timer_b_us)
        s->cd.timer_b_us = now + count_b(timers) * period;
}

u32 cd_reg_read(Soc *s, u32 addr) {
    u32 off = addr & 0xFC;
    if (off == CD_SENS)
        return cdsp_sens(&s->cdsp, soc_now_us(s)) ? 2 : 0;
    return reg(s, off);
}

void cd_reg_write(Soc *s, u32 addr, u32 value) {
    const u32 off = addr & 0xFC;
    const u64 now = soc_now_us(s);
    switch (off) {
    case CD_SER_CTRL:
        if (value & 1)
            serial_transfer(s, value, now);
        else
            reg(s, off) = value;
        return;
    case CD_TIMERS: timers_write(s, value, now); return;
    case CD_STATUS:
        reg(s, CD_STATUS) &= ~value;
        cd_update_irq(s);
        return;
    case CD_ENABLE:
        reg(s, CD_ENABLE) = value;
        cd_update_irq(s);
        return;
    case CD_RELEASE: slot_release(s, value); return;
    case CD_TARGET: s->cd.delivering = 0; break;
    case CD_CONTROL: control_write(s, value, now); break;
    default: break;
    }
    u32 old = reg(s, off);
    reg(s, off) = value;
    if (off >= CD_TARGET && value != old && cd_log_flag())
        log_out_capped(&g_reg_cap, "[CDREG] +%02X = %08X (was %08X) PC=%08X LR=%08X\n", off, value, old, s->cpu->r[15],
                       s->cpu->r[14]);
}

void cd_deliver_sector(Soc *s, s32 lba) {
    CdHost &cd = s->cd;
    const u32 h = bcd_msf((s64)lba + 150);
    const u32 target = reg(s, CD_TARGET);
    if (!(target & kAnySector) && (target & kCountMask) != h)
        return;
    if (!cd.delivering) {
        reg(s, CD_STATUS) |= CD_ST_MATCH;
        cd.delivering = 1;
    }
    const u32 slots = reg(s, CD_SLOTS);
    const u32 filled = (slots >> 2) & 7;
    // A guest may store any count; four or more is a full ring.
    if (filled >= 4) {
        if (!(slots & kOverrun) && cd_log_flag())
            log_out_capped(&g_event_cap, "[CD] slot overrun at lba %d\n", lba);
        reg(s, CD_SLOTS) = slots | kOverrun;
        return;
    }
    const u32 slot = ((slots & 3) + filled) & 3;
    const u64 slot_addr = (u64)reg(s, CD_SLOT_BASE) + (u64)kSlotBytes * slot;
    if (!in_ram(slot_addr, kSlotBytes))
        return;
    const u32 header = (h >> 16) | (h & 0xFF00) | (h & 0xFF) << 16 | 0x01000000u;
    const u32 control = reg(s, CD_CONTROL);
    const u32 mode = read_mode(control);
    u8 raw[CD_RAW_SECTOR];
    u32 data_addr;
    bool threshold_stop = false;
    if (cdda_mode(control)) {
        if (!cd_image_read_raw(s->disc, (u32)lba, raw))
            return;
        data_addr = reg(s, CD_WRITE_ADDR);
        u32 used[2];
        u32 r = audio_to_rings(s->cd.regs, raw, s->ram, SOC_RAM_SIZE, SOC_RAM_BASE, used);
        if (!(r & 1))
            return;
        // Each ring took one 16-bit sample of every stereo frame.
        const u32 ring_bytes = CD_RAW_SECTOR / 2;
        ring_written(s, used[0], ring_bytes, reg(s, CD_RING_START), reg(s, CD_RING_END));
        ring_written(s, used[1], ring_bytes, reg(s, CD_RIGHT_START), reg(s, CD_RIGHT_END));
        if (r & 2)
            reg(s, CD_STATUS) |= CD_ST_THRESHOLD;
        fill_slot(s, (u32)slot_addr, data_addr, header, nullptr);
    } else {
        const bool have_raw = cd_image_read_raw(s->disc, (u32)lba, raw);
        if (mode == 1) {
            data_addr = reg(s, CD_WRITE_ADDR);
            if (in_ram(data_addr, 4)) {
                put_le32(s->ram + (data_addr - SOC_RAM_BASE), header);
                soc_ram_written(s, data_addr, 4, "CD");
            }
        } else {
            const u32 wa = reg(s, CD_WRITE_ADDR), start = reg(s, CD_RING_START);
            const u64 ring_end = (u64)reg(s, CD_RING_END) + 4;
            const u32 a = wa >= start && (u64)wa + CD_DATA_SECTOR <= ring_end ? wa : start;
            if (in_ram(a, CD_DATA_SECTOR)) {
                u8 *dst = s->ram + (a - SOC_RAM_BASE);
                // A raw sector already read holds the user data; a failed
                // read delivers zeros.
                if (have_raw)
                    std::memcpy(dst, raw + cd_raw_data_offset(raw), CD_DATA_SECTOR);
                else if (!cd_image_read_sector(s->disc, (u32)lba, dst))
                    std::memset(dst, 0, CD_DATA_SECTOR);
                soc_ram_written(s, a, CD_DATA_SECTOR, "CD");
            }
            const u32 next = (u64)a + 2 * CD_DATA_SECTOR > ring_end ? start : a + CD_DATA_SECTOR;
            reg(s, CD_WRITE_ADDR) = next;
            const u64 t = reg(s, CD_THRESHOLD);
            if (((u64)a < t && t <= (u64)a + CD_DATA_SECTOR) || next == t) {
                reg(s, CD_STATUS) |= CD_ST_THRESHOLD;
                threshold_stop = reg(s, CD_THRESHOLD_STOP) & 1;
            }
            data_addr = a;
        }
        fill_slot(s, (u32)slot_addr, data_addr, header, have_raw ? raw : nullptr);
    }

    reg(s, CD_TARGET) = (target & 0xFF000000u) | bcd_msf((s64)lba + 151);
    reg(s, CD_SLOTS) = (slots & ~0x1Cu) | (filled + 1) << 2;
    reg(s, CD_STATUS) |= CD_ST_SECTOR;
    cd_timers_rearm(s);
    cd.sectors++;
    cd.last_lba = (u32)lba;

    const u32 remaining = reg(s, CD_REMAINING);
    if (!(remaining & kAnySector)) {
        if (mode == 1) {
            reg(s, CD_REMAINING) = remaining & ~kCountMask;
            stop_read(s, CD_ST_SECTOR | CD_ST_STOP);
        } else {
            u32 left = remaining & kCountMask;
            if (left)
                reg(s, CD_REMAINING) = (remaining & ~kCountMask) | --left;
            if (left == 0)
                stop_read(s, CD_ST_SECTOR | CD_ST_STOP);
        }
    }
    if (threshold_stop)
        stop_read(s, CD_ST_STOP);
    if (cd_log_flag())
        log_out_capped(&g_deliver_cap, "[CD] %llu ms deliver lba %d mode %u -> %08X slot %u left %06X\n",
                       ms(soc_now_us(s)), lba, mode, data_addr, slot, reg(s, CD_REMAINING) & kCountMask);
}

void cd_tick(Soc *s) {
    CdHost &cd = s->cd;
    Cdsp *sp = &s->cdsp;
    const u64 now = soc_now_us(s);
    cdsp_advance(sp, now);
    const u32 timers = reg(s, CD_TIMERS);
    // Most slices: both timers off and the next sector time ahead (within
    // its bound), so nothing below changes but timer A's deadline.
    if (count_a(timers) == 0 && count_b(timers) == 0 && now < cd.sector_tick_us &&
        cd.sector_tick_us <= now + kMaxTickPeriodUs) {
        cd.timer_a_us = 0;
        return;
    }
    const int signal = cdsp_gfs(sp);

    // Timer A repeats; it is held while the signal is there and no delivery
    // runs, so it measures how long a read waits or the signal is lost.
    const u32 control = reg(s, CD_CONTROL);
    if (count_a(timers) == 0) {
        cd.timer_a_us = 0;
    } else {
        const u64 delay = count_a(timers) * timer_period_us(s);
        const bool delivering =
            (control & kReadEnable) && (read_mode(control) != 0 || cdda_mode(control)) && cd.delivering;
        if (signal && !delivering) {
            cd.timer_a_us = now + delay;
        } else if (cd.timer_a_us == 0) {
            cd.timer_a_us = now + delay;
        } else if (now >= cd.timer_a_us) {
            reg(s, CD_STATUS) |= CD_ST_TIMER_A;
            cd_update_irq(s);
            cd.timer_a_us = now + delay;
        }
    }
    if (count_b(timers) && cd.timer_b_us && now >= cd.timer_b_us) {
        reg(s, CD_STATUS) |= CD_ST_TIMER_B;
        cd_update_irq(s);
        cd.timer_b_us = 0;
    }

    // A sector time is never further away than the slowest speed's period;
    // a deadline beyond that (a damaged state) would stop the drive for good.
    if (cd.sector_tick_us > now + kMaxTickPeriodUs)
        cd.sector_tick_us = now;
    if (now < cd.sector_tick_us)
        return;
    u64 period = (u64)(1000000.0 / (cdsp_speed(sp) * 75.0));
    cd.sector_tick_us = now + (period ? period : 1);
    if (!signal) {
        cd.tick_valid = 0;
        return;
    }
    // Ticks fall on slice ends, so during play the head may have passed no
    // new sector or two since the last tick: every passed sector is handled,
    // in order, once. Without sled moves or jumps in between, only play
    // moves the head forward; a head that stands shows its sector again.
    const s32 lba = cdsp_lba(sp);
    s64 first = lba;
    if (cd.tick_valid && cd.tick_jumps == sp->jumps) {
        s64 passed = (s64)lba - cd.tick_lba;
        if (passed == 0 && cdsp_playing(sp))
            return;
        if (passed > 0 && passed <= kCatchUp)
            first = (s64)cd.tick_lba + 1;
    }
    cd.tick_lba = lba;
    cd.tick_jumps = sp->jumps;
    cd.tick_valid = 1;
    for (s64 l = first; l <= lba; l++)
        sector_time(s, (s32)l);
}
