/* Prints through UART1, polling the line status for an empty transmitter,
   and reports a MATH unit conversion and a DMA copy on the way. */

#define UART1 ((volatile unsigned *)0x90030000)
#define MATH ((volatile unsigned *)0xA4000000)
#define DMA ((volatile unsigned *)0xBC000000)

static void put(char c) {
    while (!(UART1[0x14 / 4] & 0x20))
        ;
    UART1[0] = (unsigned char)c;
}

static void puts1(const char *s) {
    while (*s)
        put(*s++);
}

static void hex(unsigned v, int digits) {
    for (int i = digits - 1; i >= 0; i--)
        put("0123456789ABCDEF"[(v >> (4 * i)) & 15]);
}

/* Filled at run time: the program keeps no initialised data. */
static char src[16];
static char dst[16];

int main(void) {
    puts1("periph: hello from UART1\r\n");
    MATH[0] = 0x3FC00000; /* 1.5f */
    puts1("math 1.5 -> ");
    hex(MATH[0], 4);
    put('\n');
    const char *text = "copied by DMA";
    for (int i = 0; i < 16; i++) {
        src[i] = *text;
        if (*text)
            text++;
    }
    DMA[0x100 / 4] = 16; /* channel 0: 16 bytes */
    DMA[0x104 / 4] = (unsigned)src;
    DMA[0x108 / 4] = (unsigned)dst;
    DMA[0x10 / 4] = 1;
    __asm__ volatile("" ::: "memory"); /* the copy changed memory behind the compiler's back */
    puts1("dma status ");
    hex(DMA[0x1C / 4], 2);
    puts1(": ");
    puts1(dst);
    put('\n');
    return 0;
}
