// Not built yet: the GPIO registers read 0 and ignore writes. The reset of
// the controllers (input pins) is part of the machine's peripheral reset.
#include "hw/gpio.h"

u32 gpio_read(Soc *, u32, u32) { return 0; }
void gpio_write(Soc *, u32, u32, u32) {}
