// CD servo model: head radius, sled, focus, spindle speed and subcode Q,
// driven by serial command words. Times are emulated microseconds that the
// caller computes; the model never reads a clock itself.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct CdImage;

struct Cdsp {
    CdImage *disc;    // the console's disc when it is open, else null
    u8 last_cmd;      // command byte of the last accepted word (selects SENS)
    u8 tracking_mode; // bits 0-1 sled (2 out, 3 in), bits 2-3 tracking (1 on)
    u8 function;      // bit 2: double speed
    u8 e_byte;
    u8 d_byte;
    u8 d_field;
    u8 a_byte;
    u32 focus;
    u32 busy;
    u64 busy_until;
    u32 track_count; // N of the track-jump sequences
    u32 traverse_target;
    u64 traverse_done; // 0 while the counted traverse is incomplete
    double tracks_crossed;
    u32 sens_toggle;
    double radius;   // mm
    double position; // LBA under the head, fractional
    u64 last_time;
    s32 command_count;
    // Moves of the head other than play (sled, track jumps, resets): a change
    // tells the CD interface that the sectors between two of its sector ticks
    // were not read in order.
    u32 jumps;
};

// Ten BCD bytes of subcode Q.
struct SubcodeQ {
    u8 b[10];
};

constexpr double CDSP_K = 0.008827794176830462; // mm² per sector
constexpr double CDSP_INNER_MM = 22.5;

void cdsp_init(Cdsp *sp, CdImage *disc);
void cdsp_advance(Cdsp *sp, u64 now_us);
void cdsp_command(Cdsp *sp, u64 now_us, u32 bits, u64 value);
int cdsp_sens(Cdsp *sp, u64 now_us);
u32 cdsp_read_status(Cdsp *sp, u64 now_us, u32 bits, u64 value, u32 read_bits);
// 1 while a readable signal is present under the head.
int cdsp_gfs(const Cdsp *sp);
// floor(position), saturated to the signed 32-bit range.
s32 cdsp_lba(const Cdsp *sp);
double cdsp_speed(const Cdsp *sp);
// 1 while the disc turns under a tracking head: the position moves on by
// itself, one sector after another.
int cdsp_playing(const Cdsp *sp);
void cdsp_subcode_q(const Cdsp *sp, s64 lba, SubcodeQ *q);

// Minutes, seconds and frames of a sector count in BCD (taken modulo 100
// minutes; negative counts from 100 minutes down).
void cd_lba_to_bcd_msf(u8 out[3], s64 n);
// Two BCD digits of value % 100.
inline u8 cd_bcd(u64 v) { return (u8)(((v % 100) / 10) << 4 | (v % 10)); }

// Process-wide CD log flag, recomputed by the frame loop every frame; the
// servo's and the interface's diagnostic lines print while it is on.
void cd_set_log_flag(bool on);
bool cd_log_flag();

// Save-state descriptor (cd_state.cpp).
extern const StateBlock cdsp_state_block;
