/* Checksums as a file system or a link layer computes them: table-driven
   CRC-32, bitwise CRC-16/CCITT and Adler-32 over a buffer that changes a
   little each round. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 1600

#define BUF_SIZE 16384

static uint32_t crc_table[256];
static uint8_t buf[BUF_SIZE];

/* Reflected CRC-32 table with polynomial 0xEDB88320, processed low bit first. */
static void crc32_init(void) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

/* Starts from all ones and inverts the result, and each table index comes from the low byte of the
   register. */
static uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    while (n--)
        c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

/* MSB-first CRC-16 with polynomial 0x1021, starting at 0xFFFF, with no final inversion. */
static uint16_t crc16_ccitt(const uint8_t *p, size_t n) {
    uint16_t c = 0xFFFF;
    while (n--) {
        c ^= (uint16_t)(*p++ << 8);
        for (int k = 0; k < 8; k++)
            c = (c & 0x8000) ? (uint16_t)((c << 1) ^ 0x1021) : (uint16_t)(c << 1);
    }
    return c;
}

static uint32_t adler32(const uint8_t *p, size_t n) {
    uint32_t a = 1, b = 0;
    while (n) {
        size_t chunk = n < 5552 ? n : 5552; /* largest run without overflow */
        n -= chunk;
        while (chunk--) {
            a += *p++;
            b += a;
        }
        /* Reduces modulo 65521 only once per chunk, not once per byte. */
        a %= 65521;
        b %= 65521;
    }
    return b << 16 | a;
}

uint32_t suite_run(uint32_t scale) {
    crc32_init();
    uint32_t h = 0x811C9DC5u;
    /* Known answers: the usual check strings. */
    int ok = crc32((const uint8_t *)"123456789", 9) == 0xCBF43926u &&
             crc16_ccitt((const uint8_t *)"123456789", 9) == 0x29B1 &&
             adler32((const uint8_t *)"Wikipedia", 9) == 0x11E60398u;
    uint32_t seed = 0x12345678u;
    for (uint32_t i = 0; i < BUF_SIZE; i++)
        buf[i] = (uint8_t)suite_rand(&seed);
    for (uint32_t r = 0; r < scale; r++) {
        /* r * 7 + 1 is always odd, so one byte really changes each round. */
        buf[r % BUF_SIZE] ^= (uint8_t)(r * 7 + 1);
        h = suite_mix(h, crc32(buf, BUF_SIZE));
        h = suite_mix(h, adler32(buf, BUF_SIZE));
        /* The start offset is at most 1023, so the 1024-byte window ends no later than 2046. */
        h = suite_mix(h, crc16_ccitt(buf + (r & 1023), 1024));
    }
    return SUITE_CHECK(h, ok);
}
