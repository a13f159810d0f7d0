// CD servo model. The head sits at a radius on a disc of constant track
// pitch; the position (LBA, fractional) follows from the radius:
//   p = (r² − 625) / K − 150,  r = √((p + 150) K + 625),
// so LBA −150 lies at 25 mm. Sled moves and track jumps change the radius,
// play advances the position at speed x 75 sectors per second.
#include "cd/cdsp.h"

#include <cmath>
#include <cstring>

#include "cd/cd_image.h"
#include "common/log.h"

namespace {

constexpr double kTrackPitchMm = 0.0016;
constexpr double kSledMmPerSecond = 20.0;
constexpr double kStartRadius = 28.5;
// Equals position_of(kStartRadius): (28.5² − 625) / K − 150 ≈ 21061.4.
constexpr double kStartPosition = 21061.414340794065;
constexpr u32 kLeadOut = 6750; // sectors of lead-out after the last one
constexpr s64 kLeadIn = 11025; // sectors of lead-in before LBA 0

bool g_log;
LOG_CAP(g_sens_cap, "[CDSP] SENS", 200000);
LOG_CAP(g_read_cap, "[CDSP] read", 40000);
LOG_CAP(g_servo_cap, "[CDSP] servo", 20000);
// The command byte and result of the last SENS read made while logging.
u32 g_sens_last_cmd = 0xFF;
// Starting at -1 makes the first logged SENS always print.
int g_sens_last = -1;

// At r = 25 the numerator is 0, so the position is −150. radius_of inverts this and returns 0
// where the square root would be of a negative number.
double position_of(double r) { return (r * r - 625.0) / CDSP_K - 150.0; }
double radius_of(double p) {
    double v = (p + 150.0) * CDSP_K + 625.0;
    return v > 0 ? std::sqrt(v) : 0.0;
}

// Radius and position are always set together, so the two never disagree after a move.
void set_radius(Cdsp *sp, double r) {
    sp->radius = r;
    sp->position = position_of(r);
}

// Byte k (1 = the top 8 bits) of an n-bit word.
u32 word_byte(u64 w, u32 n, u32 k) {
    // For k·8 beyond n, the low bits are shifted up and filled with zeros. Example: n = 20, k = 3
    // gives (w << 4) & 0xFF, the lowest 4 bits followed by four zero bits.
    return n >= 8 * k ? (u32)(w >> (n - 8 * k)) & 0xFF : (u32)(w << (8 * k - n)) & 0xFF;
}
// The n >= 64 case avoids shifting a 64-bit value by 64.
u64 word_of(u32 n, u64 value) { return n >= 64 ? value : value & ((u64{1} << n) - 1); }

// Bits 1–3 of cmd pick the sequence and bit 0 picks the direction (set moves inward). The table
// gives the tracks and the busy time in microseconds. For N = 100, sequence 2 jumps 100 tracks and
// is busy 100 / 4 + 2000 = 2025 µs; sequence 6 jumps 200 tracks.
void auto_sequence(Cdsp *sp, u64 now, u32 cmd) {
    u32 seq = (cmd >> 1) & 7;
    double dir = (cmd & 1) ? -kTrackPitchMm : kTrackPitchMm;
    u32 n = sp->track_count;
    if (seq == 0) {
        sp->busy = 0;
        sp->busy_until = now;
    } else {
        static const struct {
            u32 n_mul; // tracks = N x n_mul, or fixed when n_mul is 0
            u32 fixed;
            u32 n_div; // busy = N / n_div + base, or base when 0
            u32 base;
        } kSeq[8] = {{0, 0, 0, 0},    {0, 0, 0, 1000},  {1, 0, 4, 2000}, {0, 0, 0, 1000},
                     {0, 1, 0, 1000}, {0, 10, 0, 2000}, {2, 0, 2, 2000}, {1, 0, 4, 2000}};
        u64 tracks = kSeq[seq].n_mul ? (u64)n * kSeq[seq].n_mul : kSeq[seq].fixed;
        u64 busy = (kSeq[seq].n_div ? n / kSeq[seq].n_div : 0) + kSeq[seq].base;
        if (seq == 3)
            sp->focus = 1;
        if (seq == 7)
            sp->tracking_mode = 0;
        sp->busy = 1;
        sp->busy_until = now + busy;
        if (tracks) {
            double r = sp->radius + dir * (double)tracks;
            // A jump inward stops at the inner radius rather than going past it.
            set_radius(sp, r < CDSP_INNER_MM ? CDSP_INNER_MM : r);
            sp->jumps++;
            // The target is reached at a time proportional to the fraction of the jump: target 50
            // of 100 tracks with 2025 µs busy gives now + 1 + 1012. The +1 keeps the result from
            // being 0, which means incomplete.
            if (tracks >= sp->traverse_target && sp->traverse_done == 0)
                sp->traverse_done = now + 1 + ((u64)sp->traverse_target * busy) / tracks;
        }
    }
    if (g_log)
        log_out_capped(&g_servo_cap, "[CDSP] %llu us auto sequence %X N=%u -> r=%.3f mm, lba %d\n",
                       (unsigned long long)now, cmd & 0xF, n, sp->radius, cdsp_lba(sp));
}

} // namespace

void cd_set_log_flag(bool on) { g_log = on; }
bool cd_log_flag() { return g_log; }

// Example: 4650 sectors is 1 minute (4500), then 150 / 75 = 2 seconds and 0 frames, giving BCD 01
// 02 00.
void cd_lba_to_bcd_msf(u8 out[3], s64 n) {
    s64 m = n % (s64)CD_MSF_FRAMES;
    if (m < 0)
        m += CD_MSF_FRAMES;
    out[0] = cd_bcd((u64)m / 4500);
    out[1] = cd_bcd((u64)m / 75 % 60);
    out[2] = cd_bcd((u64)m % 75);
}

// jumps survives the reset and is raised by one, so the interface sees the reset as a move. A disc
// is kept only if it is open.
void cdsp_init(Cdsp *sp, CdImage *disc) {
    u32 jumps = sp->jumps;
    std::memset(sp, 0, sizeof *sp);
    sp->disc = disc && disc->is_open ? disc : nullptr;
    sp->radius = kStartRadius;
    sp->position = kStartPosition;
    sp->jumps = jumps + 1;
}

void cdsp_advance(Cdsp *sp, u64 now) {
    // Called after every slice: a head that neither moves nor waits has only
    // its clock to follow.
    const u32 sled = sp->tracking_mode & 3;
    if (!sp->busy && sled != 2 && sled != 3 && !cdsp_playing(sp)) {
        sp->last_time = now;
        return;
    }
    // Converting through s64 makes a clock that went backwards give a negative dt. last_time is
    // still updated, and the call then returns without moving the head.
    double dt = (double)(s64)(now - sp->last_time) * 0.000001;
    sp->last_time = now;
    if (dt <= 0)
        return;
    if (sled == 2 || sled == 3) {
        double old = sp->radius;
        // Sled mode 2 moves outward and mode 3 moves inward, at 20 mm/s. For example, 10 ms moves
        // 0.2 mm, which is 125 tracks.
        double r = old + (sled == 2 ? kSledMmPerSecond : -kSledMmPerSecond) * dt;
        if (r < CDSP_INNER_MM)
            r = CDSP_INNER_MM;
        set_radius(sp, r);
        if (r != old)
            sp->jumps++;
        // Only the distance actually moved counts, so a sled held at the inner radius crosses no
        // tracks.
        sp->tracks_crossed += std::fabs(r - old) / kTrackPitchMm;
        if (sp->traverse_target && sp->traverse_done == 0 && sp->tracks_crossed >= sp->traverse_target)
            sp->traverse_done = now;
    } else if (cdsp_playing(sp)) {
        // At speed 1 the position gains 75 sectors per second, and the radius follows the position
        // rather than the other way round.
        sp->position += cdsp_speed(sp) * 75.0 * dt;
        sp->radius = radius_of(sp->position);
    }
    if (sp->busy && now >= sp->busy_until)
        sp->busy = 0;
}

void cdsp_command(Cdsp *sp, u64 now, u32 n, u64 value) {
    // Advancing first makes the time up to now run under the old mode before the word changes it.
    cdsp_advance(sp, now);
    if (n < 8 || n > 64)
        return;
    // The increment goes through u32, so the count wraps instead of overflowing a signed integer.
    sp->command_count = (s32)((u32)sp->command_count + 1);
    u64 w = word_of(n, value);
    u32 b1 = word_byte(w, n, 1);
    sp->last_cmd = (u8)b1;
    if (b1 >= 0xF0)
        return;
    // These are the 16 bits below the top nibble. Example: the 24-bit word 0x700640 gives (w >> 4)
    // & 0xFFFF = 0x0064, so a 0x7 command sets N = 100.
    u32 arg16 = n >= 20 ? (u32)(w >> (n - 20)) & 0xFFFF : 0;
    switch (b1 >> 4) {
    case 0x0: sp->focus = (b1 >> 3) & 1; break;
    case 0x2:
        if (g_log && (b1 & 0xF) != sp->tracking_mode)
            log_out_capped(&g_servo_cap, "[CDSP] tracking mode %X -> %X (r=%.3f mm, lba %d)\n", sp->tracking_mode,
                           b1 & 0xF, sp->radius, cdsp_lba(sp));
        sp->tracking_mode = (u8)(b1 & 0xF);
        break;
    case 0x4: auto_sequence(sp, now, b1); break;
    case 0x7:
        if (n >= 20)
            sp->track_count = arg16;
        break;
    case 0x9:
        if (g_log && (b1 & 0xF) != sp->function)
            log_out_capped(&g_servo_cap, "[CDSP] function %X -> %X\n", sp->function, b1 & 0xF);
        sp->function = (u8)(b1 & 0xF);
        break;
    case 0xA:
        // a_byte is set only by the word AE 00 11 xx, from its fourth byte.
        if (n >= 32 && b1 == 0xAE && word_byte(w, n, 2) == 0x00 && word_byte(w, n, 3) == 0x11)
            sp->a_byte = (u8)word_byte(w, n, 4);
        break;
    case 0xB:
        if (n >= 20) {
            sp->traverse_target = arg16;
            sp->traverse_done = 0;
            sp->tracks_crossed = 0;
            if (g_log)
                log_out_capped(&g_servo_cap, "[CDSP] traverse count %u (%u bits %llX)\n", arg16, n,
                               (unsigned long long)value);
        }
        break;
    case 0xD:
        if (n >= 20) {
            sp->d_byte = (u8)word_byte(w, n, 2);
            sp->d_field = (u8)(word_byte(w, n, 3) >> 6);
        }
        break;
    case 0xE:
        if (n >= 16)
            sp->e_byte = (u8)word_byte(w, n, 2);
        break;
    default: break;
    }
}

// The answer depends on the last accepted command byte. Groups 0, 2 and C alternate between 0 and
// 1 on each read. 0x38 always answers 1; other 0x3 commands answer 1 at the inner stop.
int cdsp_sens(Cdsp *sp, u64 now) {
    cdsp_advance(sp, now);
    u32 b = sp->last_cmd;
    int r = 0;
    if (b < 0xF0) {
        switch (b >> 4) {
        case 0x0:
        case 0x2:
        case 0xC:
            sp->sens_toggle ^= 1;
            r = (int)sp->sens_toggle;
            break;
        case 0x3: r = b == 0x38 ? 1 : sp->radius <= CDSP_INNER_MM; break;
        case 0x4: r = !sp->busy; break;
        case 0x5: r = sp->focus && sp->disc; break;
        case 0xA: r = cdsp_gfs(sp); break;
        // The traverse reads as still running until the completion time set by a jump or a sled
        // move has passed.
        case 0xB: r = sp->traverse_done == 0 || sp->traverse_done > now; break;
        case 0xE: r = 1; break;
        default: r = 0; break;
        }
    }
    // Only a change of command or result is logged, so repeated polling prints a single line.
    if (g_log && (b != g_sens_last_cmd || r != g_sens_last)) {
        g_sens_last_cmd = b;
        g_sens_last = r;
        log_out_capped(&g_sens_cap, "[CDSP] SENS %02X -> %d\n", b, r);
    }
    return r;
}

u32 cdsp_read_status(Cdsp *sp, u64 now, u32 n, u64 value, u32 read_bits) {
    cdsp_advance(sp, now);
    u32 r = 0;
    u64 w = n <= 64 ? word_of(n, value) : value;
    if (n > 15 && n <= 64 && word_byte(w, n, 1) == 0x39 && (word_byte(w, n, 2) & 0x7F) == 0x1F)
        r = sp->disc ? 0xA0 : 0;
    if (g_log) {
        // The width follows the word's bit count, which the guest sets: at
        // most the 16 digits of a 64-bit word.
        int digits = n >= 61 ? 16 : (int)(n + 3) / 4;
        log_out_capped(&g_read_cap, "[CDSP] read %u bits after %0*llX -> %X\n", read_bits, digits,
                       (unsigned long long)value, r);
    }
    return r;
}

int cdsp_gfs(const Cdsp *sp) {
    const CdImage *d = sp->disc;
    // Signal needs focus, a radius of at least 23 mm, and a position before the end of the
    // lead-out.
    return d && d->is_open && sp->focus && sp->radius >= 23.0 && sp->position < (double)d->sector_count + kLeadOut;
}

s32 cdsp_lba(const Cdsp *sp) {
    double f = std::floor(sp->position);
    // The negated comparison catches both very negative values and NaN; NaN then maps to 0.
    if (!(f > -2147483648.0))
        return f != f ? 0 : INT32_MIN;
    if (f >= 2147483647.0)
        return INT32_MAX;
    return (s32)f;
}

double cdsp_speed(const Cdsp *sp) {
    double s = (sp->function & 4) ? 2.0 : 1.0;
    // The masked compare accepts e_byte 0x65 or 0x67. Example: d_byte 0xE0 with d_field 1 gives 32
    // · 2 / 32 = 2, which doubles the speed; a_byte bits 01 in its top two bits double it again.
    if ((sp->e_byte & 0xFD) == 0x65) {
        s *= (double)(256 - sp->d_byte) * (double)(sp->d_field + 1) / 32.0;
        if ((sp->a_byte & 0xC0) == 0x40)
            s *= 2.0;
    }
    return s;
}

int cdsp_playing(const Cdsp *sp) {
    u32 sled = sp->tracking_mode & 3;
    return sled != 2 && sled != 3 && ((sp->tracking_mode >> 2) & 3) == 1 && sp->focus;
}

// Byte 0 holds control and ADR 1. In the program area, b[1] is the track, b[2] the index (0 during
// a pregap), b[3..5] the relative time and b[7..9] the absolute time plus 150. Past the last
// sector, track 0xAA counts time from the lead-out start.
void cdsp_subcode_q(const Cdsp *sp, s64 lba, SubcodeQ *q) {
    std::memset(q->b, 0, sizeof q->b);
    const CdImage *d = sp->disc;
    if (!d || d->track_count <= 0)
        return;
    u8 *b = q->b;
    const s32 tc = d->track_count > (s32)CD_MAX_TRACKS ? (s32)CD_MAX_TRACKS : d->track_count;
    const CdTrack *t = d->tracks;
    const s64 count = d->sector_count;
    u8 control;
    if (lba >= -150) {
        cd_lba_to_bcd_msf(b + 7, lba + 150);
        if (lba >= count) {
            control = t[tc - 1].control;
            b[1] = 0xAA;
            b[2] = 0x01;
            cd_lba_to_bcd_msf(b + 3, lba - count);
        } else {
            // A track's index 0 (its INDEX 00 or PREGAP part) already
            // belongs to it; before track 1, LBA -150 to -1 does.
            s32 k = tc - 1;
            for (s32 i = 0; i + 1 < tc; i++)
                if (lba < t[i + 1].start) {
                    // The loop takes the first track whose successor starts after lba; a sector
                    // inside that successor's pregap belongs to the successor. Example: next start
                    // 1000, pregap 150, lba 900 gives index 0 and a relative time of 100 counted
                    // down.
                    k = lba >= (s64)t[i + 1].start - t[i + 1].pregap ? i + 1 : i;
                    break;
                }
            s64 rel = lba - t[k].start;
            control = t[k].control;
            b[1] = cd_bcd(t[k].number);
            b[2] = rel >= 0 ? 1 : 0;
            cd_lba_to_bcd_msf(b + 3, rel >= 0 ? rel : -rel);
        }
    } else {
        s64 run = lba + kLeadIn;
        cd_lba_to_bcd_msf(b + 3, run);
        // Floor division gives each table entry 3 sectors: the tracks, then A0, A1 and A2,
        // repeating. With 2 tracks the cycle is 5 entries, so run 6 gives k = 2, which is A0. Run
        // −1 gives −1, wrapped to 4.
        s64 k = (run >= 0 ? run / 3 : -((-run + 2) / 3)) % (tc + 3);
        if (k < 0)
            k += tc + 3;
        if (k < tc) {
            control = t[k].control;
            b[2] = cd_bcd(t[k].number);
            cd_lba_to_bcd_msf(b + 7, (s64)t[k].start + 150);
        } else if (k == tc) {
            control = t[0].control;
            b[2] = 0xA0;
            b[7] = cd_bcd(t[0].number);
        } else if (k == tc + 1) {
            control = t[tc - 1].control;
            b[2] = 0xA1;
            b[7] = cd_bcd(t[tc - 1].number);
        } else {
            control = t[tc - 1].control;
            b[2] = 0xA2;
            // The A2 entry carries the absolute start time of the lead-out.
            cd_lba_to_bcd_msf(b + 7, count + 150);
        }
    }
    b[0] = (u8)(control << 4 | 1);
}
