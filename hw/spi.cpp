// Not built yet: the SPI controller and the memory-card window read 0 and
// ignore writes; no transfer reaches the flash or the card.
#include "hw/spi.h"

u32 spi_read(Soc *, u32) { return 0; }
void spi_write(Soc *, u32, u32) {}
u32 memcard_window_read(Soc *, u32) { return 0; }
