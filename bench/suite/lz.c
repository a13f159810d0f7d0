/* LZ77 compression with hash chains and its decompressor, as a save-data
   packer or an asset loader runs them; every round compresses a text-like
   buffer, decompresses it and compares. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 220
#define SIZE 8192
#define WINDOW 4096
#define MIN_MATCH 3
#define MAX_MATCH 18
#define HASH_BITS 12
#define MAX_CHAIN 32

/* packed holds the all-literal worst case: one flag byte per eight bytes, plus slack. */
static uint8_t text[SIZE], packed[SIZE * 9 / 8 + 16], unpacked[SIZE];
static int16_t head[1 << HASH_BITS];
/* prev[i] links position i to the previous position with the same hash. int16 holds every index
   below 8192. */
static int16_t prev[SIZE];

static uint32_t hash3(const uint8_t *p) {
    return ((uint32_t)p[0] << 8 ^ (uint32_t)p[1] << 4 ^ p[2]) & ((1 << HASH_BITS) - 1);
}

/* Output: a flag byte before each group of eight items; a set flag bit is a
   literal byte, a clear one a 2-byte (offset - 1, length - MIN_MATCH) pair
   with a 12-bit offset and a 4-bit length. */
static uint32_t compress(const uint8_t *in, uint32_t n, uint8_t *out) {
    /* Filling with 0xFF sets every head to -1, an empty chain. prev needs no clearing because it
       is only reached through positions inserted during this call. */
    memset(head, 0xFF, sizeof head);
    uint32_t o = 0, flag_pos = 0, items = 8;
    uint32_t i = 0;
    while (i < n) {
        /* items starts at 8, so the first item reserves a flag byte. */
        if (items == 8) {
            flag_pos = o++;
            out[flag_pos] = 0;
            items = 0;
        }
        uint32_t best_len = 0, best_off = 0;
        /* With fewer than MIN_MATCH bytes left the position cannot be hashed, and the byte goes
           out as a literal. */
        if (i + MIN_MATCH <= n) {
            uint32_t hv = hash3(in + i);
            int32_t cand = head[hv];
            int chain = MAX_CHAIN;
            uint32_t limit = n - i < MAX_MATCH ? n - i : MAX_MATCH;
            /* Follows at most MAX_CHAIN candidates, newest first, while the offset fits the 12-bit
               field (1 to 4096). A match may run past position i; the decompressor's byte-by-byte
               copy reproduces such overlaps. */
            while (cand >= 0 && i - (uint32_t)cand <= WINDOW && chain--) {
                uint32_t len = 0;
                while (len < limit && in[(uint32_t)cand + len] == in[i + len])
                    len++;
                if (len > best_len) {
                    best_len = len;
                    best_off = i - (uint32_t)cand;
                    if (len == limit)
                        break;
                }
                cand = prev[cand];
            }
        }
        uint32_t step = best_len >= MIN_MATCH ? best_len : 1;
        if (best_len >= MIN_MATCH) {
            /* Offset 1..4096 becomes 0..4095 in the top 12 bits, and length 3..18 becomes 0..15 in
               the low 4. */
            uint32_t code = (best_off - 1) << 4 | (best_len - MIN_MATCH);
            out[o++] = (uint8_t)(code >> 8);
            out[o++] = (uint8_t)code;
        } else {
            out[flag_pos] |= (uint8_t)(1 << items);
            out[o++] = in[i];
        }
        items++;
        /* Every covered position is inserted, including those inside a match, so later searches
           can find them. */
        for (uint32_t k = 0; k < step; k++, i++) {
            if (i + MIN_MATCH <= n) {
                uint32_t hv = hash3(in + i);
                prev[i] = head[hv];
                head[hv] = (int16_t)i;
            }
        }
    }
    return o;
}

static uint32_t decompress(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t cap) {
    uint32_t i = 0, o = 0;
    while (i < n) {
        uint8_t flags = in[i++];
        /* Stops within a group when the input ends, so flag bits after the last item are ignored. */
        for (int k = 0; k < 8 && i < n; k++) {
            if (flags & (1 << k)) {
                if (o >= cap)
                    return o;
                out[o++] = in[i++];
            } else {
                /* A truncated pair, an offset reaching before the start of the output, or a copy
                   beyond cap ends decoding early; the caller sees the short count. */
                if (i + 1 >= n)
                    return o;
                uint32_t code = (uint32_t)in[i] << 8 | in[i + 1];
                i += 2;
                uint32_t off = (code >> 4) + 1, len = (code & 15) + MIN_MATCH;
                if (off > o || o + len > cap)
                    return o;
                /* Copying forward one byte at a time lets an offset shorter than the length repeat
                   bytes: offset 1 and length 5 after 'a' write five more 'a'. */
                for (uint32_t m = 0; m < len; m++, o++)
                    out[o] = out[o - off];
            }
        }
    }
    return o;
}

uint32_t suite_run(uint32_t scale) {
    static const char *const words[16] = {"the ", "disc ",   "sector ", "reads ", "frame ", "and ",    "voice ", "of ",
                                          "a ",   "sprite ", "loads ",  "bank ",  "to ",    "screen ", "menu ",  "\n"};
    uint32_t seed = 0xABCDEF01u, h = 0;
    int ok = 1;
    for (uint32_t r = 0; r < scale; r++) {
        /* Text from a small vocabulary with a little noise: compressible,
           but not trivially. */
        uint32_t n = 0;
        while (n < SIZE) {
            uint32_t x = suite_rand(&seed);
            const char *w = words[x & 15];
            /* About one word in sixteen is preceded by a noise byte. */
            if ((x >> 8) % 16 == 0)
                text[n++] = (uint8_t)(x >> 16);
            for (; *w && n < SIZE; w++)
                text[n++] = (uint8_t)*w;
        }
        uint32_t plen = compress(text, SIZE, packed);
        uint32_t ulen = decompress(packed, plen, unpacked, SIZE);
        ok = ok && ulen == SIZE && memcmp(text, unpacked, SIZE) == 0;
        h = suite_mix(h, plen);
        for (uint32_t i = 0; i < plen; i += 61)
            h = suite_mix(h, packed[i]);
    }
    return SUITE_CHECK(h, ok);
}
