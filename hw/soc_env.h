// Environment settings of the console hardware that are read once per process.
//
// Every block of the machine reads them from this one record instead of
// keeping its own copy: soc_env() loads the record at its first use and again
// after env_reset_cache() (tests do that when they change the environment).
// Variables read at every use, at every frame or at machine creation are not
// kept here; their blocks call env_get where they use them.
#pragma once
#include "common/types.h"

// One "mask@first-end" entry of VFLASH_INPUT: input bits ORed into the input
// word while first <= frame < end.
struct SocInputEntry {
    u32 mask;
    u64 first, end;
};

struct SocEnv {
    // Frame loop.
    bool noidle;     // VFLASH_NOIDLE: no idle skip
    bool padbits_ok; // VFLASH_PADBITS "%lx@%lu-%lu"
    unsigned long padbits, padbits_from, padbits_to;
    bool stick_ok; // VFLASH_STICK "%lx,%lx@%lu-%lu"
    unsigned long stick_a, stick_b, stick_from, stick_to;

    // GPIO.
    bool gpio_or; // VFLASH_GPIOOR: data = input | output whatever the direction
    bool lid;     // VFLASH_LID "first-end": controller 0 port 1 bit 6 set in the range
    u64 lid_first, lid_end;
    bool b0set; // VFLASH_B0SET: controller 1 port 0 bit 0 set from that frame on
    u64 b0set_frame;
    bool pwrhold; // VFLASH_PWRHOLD: controller 1 port 0 bits 0 and 2 clear from that frame on
    u64 pwrhold_frame;
    bool gpiob; // VFLASH_GPIOB set: the disc rules of controller 1 port 0 are off

    // MATH unit.
    bool half; // VFLASH_HALF, on when its decimal value is not 0

    // UART and the machine's view of the input.
    bool nopad;                 // VFLASH_NOPAD: controller requests get no reply
    const SocInputEntry *input; // VFLASH_INPUT entries
    u32 input_count;

    // Diagnostics.
    bool gecap;          // VFLASH_GECAP "%511[^,],%lu,%lu" parsed (path and first frame)
    bool gecap_bad_path; // VFLASH_GECAP set with a path (before the first comma) of 0 or over 511 characters
    char gecap_path[512];
    unsigned long gecap_first, gecap_count;
};

// The record (emulation thread only). A reload also starts the diagnostics'
// process-wide logs and the graphics capture over (dbg_settings_reloaded).
const SocEnv &soc_env();
