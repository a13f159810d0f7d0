// CD servo model: head radius, sled, focus, spindle speed and subcode Q,
// driven by serial command words. Times are emulated microseconds.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct CdImage;

struct Cdsp {
    CdImage *disc;        // the console's disc when it is open, else null
    u8 last_cmd;
    u8 tracking_mode;
    u8 function;
    u8 e_byte;
    u8 d_byte;
    u8 d_field;
    u8 a_byte;
    u32 focus;
    u32 busy;
    u64 busy_until;
    u32 track_count;
    u32 traverse_target;
    u64 traverse_done;
    double tracks_crossed;
    u32 sens_toggle;
    double radius;
    double position;
    u64 last_time;
    s32 command_count;
};

void cdsp_init(Cdsp *sp, CdImage *disc);
void cdsp_advance(Cdsp *sp, u64 now_us);

// Save-state descriptor (cd_state.cpp).
extern const StateBlock cdsp_state_block;
