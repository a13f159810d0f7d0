// The CD drive's parts of a save state: the interface's and the servo
// model's field tables, the servo's disc pointer and the checks.
#include <cmath>

#include "cd/cd_host_state.h"
#include "cd/cdsp.h"

namespace {

constexpr StateSpan kHostSpans[] = {
    STATE_SPAN(CdHost, regs),       STATE_SPAN(CdHost, sector_tick_us),   STATE_SPAN(CdHost, timer_a_us),
    STATE_SPAN(CdHost, timer_b_us), STATE_SPAN(CdHost, delivering),       STATE_SPAN(CdHost, sectors),
    STATE_SPAN(CdHost, last_lba),   STATE_SPAN(CdHost, serial_log_count), STATE_SPAN(CdHost, tick_lba),
    STATE_SPAN(CdHost, tick_jumps), STATE_SPAN(CdHost, tick_valid),       STATE_SPAN(CdHost, reserved),
};
// The serial log count caps the log of the running machine.
constexpr StateSpan kHostKept[] = {STATE_KEEP(CdHost, serial_log_count)};

// The flags are flags; the registers are the guest's and are checked where
// they are used.
bool host_valid(const void *stored) {
    const CdHost *cd = (const CdHost *)stored;
    return cd->delivering <= 1 && cd->tick_valid <= 1 && cd->reserved == 0;
}

constexpr StateSpan kServoSpans[] = {
    STATE_SPAN(Cdsp, disc),
    STATE_SPAN(Cdsp, last_cmd),
    STATE_SPAN(Cdsp, tracking_mode),
    STATE_SPAN(Cdsp, function),
    STATE_SPAN(Cdsp, e_byte),
    STATE_SPAN(Cdsp, d_byte),
    STATE_SPAN(Cdsp, d_field),
    STATE_SPAN(Cdsp, a_byte),
    STATE_SPAN(Cdsp, focus),
    STATE_SPAN(Cdsp, busy),
    STATE_SPAN(Cdsp, busy_until),
    STATE_SPAN(Cdsp, track_count),
    STATE_SPAN(Cdsp, traverse_target),
    STATE_SPAN(Cdsp, traverse_done),
    STATE_SPAN(Cdsp, tracks_crossed),
    STATE_SPAN(Cdsp, sens_toggle),
    STATE_SPAN(Cdsp, radius),
    STATE_SPAN(Cdsp, position),
    STATE_SPAN(Cdsp, last_time),
    STATE_SPAN(Cdsp, command_count),
    STATE_SPAN(Cdsp, jumps),
};
constexpr u32 kServoHostPtrs[] = {STATE_HOST_PTR(Cdsp, disc)};

// The head's radius, position and track count are finite numbers (they are
// turned into integers); the fields the commands fill from nibbles and bit
// pairs hold no more than those, the flags are flags.
bool servo_valid(const void *stored) {
    const Cdsp *sp = (const Cdsp *)stored;
    if (!std::isfinite(sp->radius) || !std::isfinite(sp->position) || !std::isfinite(sp->tracks_crossed))
        return false;
    if (sp->tracking_mode > 0xF || sp->function > 0xF || sp->d_field > 3)
        return false;
    return sp->focus <= 1 && sp->busy <= 1 && sp->sens_toggle <= 1 && sp->track_count <= 0xFFFF &&
           sp->traverse_target <= 0xFFFF;
}

} // namespace

const StateBlock cd_host_state_block = {
    "cd interface", sizeof(CdHost),         alignof(CdHost), kHostSpans, STATE_COUNT(kHostSpans), nullptr, 0,
    kHostKept,      STATE_COUNT(kHostKept), host_valid,
};

const StateBlock cdsp_state_block = {
    "cd servo",
    sizeof(Cdsp),
    alignof(Cdsp),
    kServoSpans,
    STATE_COUNT(kServoSpans),
    kServoHostPtrs,
    STATE_COUNT(kServoHostPtrs),
    nullptr,
    0,
    servo_valid,
};
