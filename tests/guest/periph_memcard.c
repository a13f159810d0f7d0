/* Writes a page of the memory card over SPI and reads it back.

   The card is selected by GPIO controller 0, port 2, output bit 3 = 0. The
   program first reads the 16 bytes at card address 0x2400; when they do not
   yet hold the text, it fills buffer 1 with the text (four bytes per
   transfer), programs the page from the buffer and reads them again.

   RAM at 0x10100000 (words): 0-3 the bytes before, 4-7 the bytes after,
   8 the card window's word at 0x2400, 9 1 when the program wrote, 10 done. */

#define GPIO_A ((volatile unsigned *)0x90000000)
#define SPI ((volatile unsigned *)0xA1000000)
#define WINDOW ((volatile unsigned *)0xA0000000)
#define OUT ((volatile unsigned *)0x10100000)

#define PAGE 0x2400u

/* One 64-bit transfer: command, 24-bit address, four data bytes. Returns
   the last four bytes received, the first of them in the top byte. */
static unsigned xfer64(unsigned cmd, unsigned addr, unsigned data) {
    SPI[0x1C / 4] = (cmd << 24) | (addr & 0xFFFFFF);
    SPI[0x20 / 4] = data;
    SPI[0x04 / 4] = (63u << 16) | 1;
    while (!(SPI[0x10 / 4] & 1))
        ;
    return SPI[0x20 / 4];
}

static unsigned text_word(int i) {
    static const char text[16] = "KESTRUM CARD OK!";
    return ((unsigned)text[4 * i] << 24) | ((unsigned)text[4 * i + 1] << 16) | ((unsigned)text[4 * i + 2] << 8) |
           (unsigned)text[4 * i + 3];
}

int main(void) {
    GPIO_A[(2 * 0x40 + 0x10) / 4] = 0x08; /* port 2 bit 3 an output */
    GPIO_A[(2 * 0x40 + 0x14) / 4] = 0x00; /* select the card */
    int same = 1;
    for (int i = 0; i < 4; i++) {
        OUT[i] = xfer64(0x03, PAGE + 4 * i, 0);
        if (OUT[i] != text_word(i))
            same = 0;
    }
    if (!same) {
        xfer64(0x53, PAGE, 0); /* buffer 1 := the page, so the rest is kept */
        for (int i = 0; i < 4; i++)
            xfer64(0x84, PAGE + 4 * i, text_word(i)); /* buffer 1 at byte 4i */
        xfer64(0x83, PAGE, 0);                        /* page := buffer 1 */
        OUT[9] = 1;
    }
    for (int i = 0; i < 4; i++)
        OUT[4 + i] = xfer64(0x03, PAGE + 4 * i, 0);
    OUT[8] = WINDOW[PAGE / 4];
    OUT[10] = 1;
    return 0;
}
