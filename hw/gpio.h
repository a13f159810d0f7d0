// GPIO: two controllers of four 8-bit ports, controller 0 at 0x9000xxxx ("A")
// and controller 1 at 0x900Dxxxx ("B"). Each port has a direction byte (bit
// set = output), an output latch, the level of its input pins and one plain
// byte for each other register word.
#pragma once
#include "common/types.h"

struct Soc;

struct GpioCtrl {
    u8 direction[4];
    u8 output[4];
    u8 input[4];
    u8 regs[4][16];
};

// Register block of controller `ctrl` (0 or 1); physical address.
u32 gpio_read(Soc *s, u32 ctrl, u32 addr);
void gpio_write(Soc *s, u32 ctrl, u32 addr, u32 value);
