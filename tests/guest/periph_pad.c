/* Talks to the controller over UART0: sends a request, then decodes every
   packet the machine frames into the receive ring and keeps what it saw in
   RAM for the host to check. A colour-button key event makes it ask again.

   RAM at 0x10100000 (words):
   0 replies seen, 1 last reply (X | Y << 8 | OK << 16),
   2 key events seen, 3 last key event's button,
   4 status packets seen, 5 and 6 the last non-empty status packet's bytes
   (0-3, then 4-5), 7 frames with a bad checksum. */

#define UART0 ((volatile unsigned *)0x90020000)
#define OUT ((volatile unsigned *)0x10100000)

static void tx(unsigned char c) { UART0[0] = c; }

static void request(void) {
    tx(0xFF);
    tx(0x01);
    tx(0x04);
    for (int i = 0; i < 9; i++)
        tx(0x40);
}

static void handle(const unsigned char *p, unsigned n) {
    if (n == 4) {
        OUT[0]++;
        OUT[1] = p[1] | (p[2] << 8) | (p[3] << 16);
    } else if (n == 2) {
        OUT[2]++;
        OUT[3] = p[0];
        request();
    } else if (n == 6) {
        OUT[4]++;
        if (p[0] | p[1] | p[2] | p[3] | p[4] | p[5]) {
            OUT[5] = p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned)p[3] << 24);
            OUT[6] = p[4] | (p[5] << 8);
        }
    }
}

/* Unpacks the frame in f (length len) and hands its payload on. */
static void unpack(const unsigned char *f, unsigned len) {
    unsigned n = f[2];
    unsigned char b[64];
    unsigned k = 0;
    for (unsigned i = 3; i + 2 < len && k + 2 <= sizeof b; i += 3) {
        b[k++] = (f[i] & 0x0F) | ((f[i + 1] & 0x0F) << 4);
        b[k++] = ((f[i + 1] >> 4) & 0x03) | ((f[i + 2] & 0x3F) << 2);
    }
    if (n + 2 > k)
        return;
    unsigned sum = n + 1;
    for (unsigned i = 0; i < n; i++)
        sum += b[i];
    if ((b[n] | (b[n + 1] << 8)) != (sum & 0xFFFF)) {
        OUT[7]++;
        return;
    }
    handle(b, n);
}

int main(void) {
    unsigned char f[64];
    unsigned len = 0;
    UART0[0x04 / 4] = 1; /* receive-data interrupt enable: the link is on */
    request();
    for (;;) {
        if (!(UART0[0x14 / 4] & 1))
            continue;
        unsigned char c = (unsigned char)UART0[0];
        if (c == 0xFF)
            len = 0;
        if (len < sizeof f)
            f[len++] = c;
        if (len >= 3 && f[0] == 0xFF && len == 3 * ((f[2] + 1u) >> 1) + 6) {
            unpack(f, len);
            len = 0;
        }
    }
}
