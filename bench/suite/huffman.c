/* Huffman coding as a JPEG or a deflate decoder needs it: code lengths built
   from symbol counts, canonical codes assigned, a buffer encoded MSB-first,
   then decoded with a 9-bit lookup table and a slow path for longer codes. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 350
#define SYMS 256
#define SIZE 8192
#define MAX_LEN 15
#define FAST_BITS 9

static uint8_t data[SIZE], decoded[SIZE];
/* At most MAX_LEN bits per symbol: 8192 symbols take at most 15360 bytes, below this buffer's
   16384. */
static uint8_t stream[SIZE * 2];
static uint8_t lens[SYMS];
static uint16_t codes[SYMS];
/* Decoder: fast table entry = symbol << 4 | length (0: go slow). */
static uint16_t fast[1 << FAST_BITS];
/* Per code length: the first canonical code, the sorted_syms index of its first symbol, and how
   many symbols have that length. assign_codes fills them and the decoder's slow path reads them. */
static uint16_t first_code[MAX_LEN + 2], first_index[MAX_LEN + 2], count_of[MAX_LEN + 2];
static uint8_t sorted_syms[SYMS];

/* Code lengths by the package-free method: repeatedly merge the two lightest
   nodes (an O(n^2) selection is what small firmware does), then limit the
   depth by flattening counts when a length exceeds MAX_LEN. */
static void build_lengths(const uint32_t *freq) {
    /* Slots 0..255 are leaves, one per symbol. Each merge creates an internal node at the next
       slot from 256 up, so 511 slots hold the at most 255 merges. */
    uint32_t weight[2 * SYMS];
    int16_t parent[2 * SYMS];
    uint8_t alive[2 * SYMS];
    uint32_t scaled[SYMS];
    for (int i = 0; i < SYMS; i++)
        scaled[i] = freq[i];
    for (;;) {
        int nodes = 0;
        for (int i = 0; i < SYMS; i++) {
            weight[i] = scaled[i] ? scaled[i] : 0;
            /* Zero-count symbols take no part in the tree and end with length 0. */
            alive[i] = scaled[i] != 0;
            parent[i] = -1;
            nodes += alive[i];
        }
        int next = SYMS;
        /* Each pass merges the two lightest alive nodes into one, so the count drops by one until
           a single root remains. With one symbol or none, no merge happens. */
        while (nodes > 1) {
            int m1 = -1, m2 = -1;
            for (int i = 0; i < next; i++) {
                if (!alive[i])
                    continue;
                /* Strict comparisons keep the lower index when weights are equal. */
                if (m1 < 0 || weight[i] < weight[m1]) {
                    m2 = m1;
                    m1 = i;
                } else if (m2 < 0 || weight[i] < weight[m2]) {
                    m2 = i;
                }
            }
            weight[next] = weight[m1] + weight[m2];
            alive[next] = 1;
            parent[next] = -1;
            alive[m1] = alive[m2] = 0;
            parent[m1] = parent[m2] = (int16_t)next;
            next++;
            nodes--;
        }
        int too_long = 0;
        for (int i = 0; i < SYMS; i++) {
            int depth = 0;
            /* Depth is the number of parent links from the leaf up to the root, whose parent stays
               -1. */
            for (int p = i; parent[p] >= 0; p = parent[p])
                depth++;
            if (scaled[i] && depth == 0)
                depth = 1; /* a lone symbol still needs one bit */
            lens[i] = (uint8_t)depth;
            too_long |= depth > MAX_LEN;
        }
        if (!too_long)
            return;
        /* Halving each count and or-ing in 1 keeps every used symbol nonzero while narrowing the
           spread of weights. The tree is then rebuilt until no length exceeds MAX_LEN. */
        for (int i = 0; i < SYMS; i++)
            if (scaled[i])
                scaled[i] = (scaled[i] >> 1) | 1;
    }
}

static void assign_codes(void) {
    memset(count_of, 0, sizeof count_of);
    for (int i = 0; i < SYMS; i++)
        count_of[lens[i]]++;
    /* Unused symbols have length 0 and must not shift the first code of length 1. */
    count_of[0] = 0;
    uint16_t code = 0, index = 0;
    for (int len = 1; len <= MAX_LEN; len++) {
        /* Canonical rule: the first code of each length follows the last code of the previous
           length, doubled. For lengths A=1, B=2, C=2 this gives first_code 0 for length 1 and 2
           for length 2, so A=0, B=10, C=11, with first_index 0 and 1. */
        code = (uint16_t)((code + count_of[len - 1]) << 1);
        first_code[len] = code;
        first_index[len] = index;
        index = (uint16_t)(index + count_of[len]);
    }
    uint16_t next[MAX_LEN + 1];
    memcpy(next, first_code, sizeof next);
    uint16_t fill[MAX_LEN + 1];
    memcpy(fill, first_index, sizeof fill);
    /* Within a length, codes and sorted_syms slots are handed out in symbol order. This keeps
       sorted_syms[first_index[len] + k] equal to the symbol whose code is first_code[len] + k. */
    for (int len = 1; len <= MAX_LEN; len++)
        for (int s = 0; s < SYMS; s++)
            if (lens[s] == len) {
                codes[s] = next[len]++;
                sorted_syms[fill[len]++] = (uint8_t)s;
            }
    memset(fast, 0, sizeof fast);
    for (int s = 0; s < SYMS; s++) {
        int len = lens[s];
        if (len == 0 || len > FAST_BITS)
            continue;
        /* A code of length len fills every table index whose top len bits equal it; code 10 of
           length 2 fills the 128 entries from 256. Entries are never 0 because len is at least 1,
           which leaves 0 free to mean the slow path. */
        uint32_t base = (uint32_t)codes[s] << (FAST_BITS - len);
        for (uint32_t k = 0; k < (1u << (FAST_BITS - len)); k++)
            fast[base + k] = (uint16_t)(s << 4 | len);
    }
}

static uint32_t encode(const uint8_t *in, uint32_t n, uint8_t *out) {
    uint32_t acc = 0, bits = 0, o = 0;
    for (uint32_t i = 0; i < n; i++) {
        /* acc keeps the pending bits at its low end. Fewer than 8 are pending, plus at most 15 new
           ones, so at most 22 bits matter; anything shifted off the top has already been written. */
        acc = acc << lens[in[i]] | codes[in[i]];
        bits += lens[in[i]];
        while (bits >= 8) {
            bits -= 8;
            /* Writes the oldest 8 pending bits, MSB-first. */
            out[o++] = (uint8_t)(acc >> bits);
        }
    }
    if (bits)
        out[o++] = (uint8_t)(acc << (8 - bits));
    return o;
}

static void decode(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t n) {
    uint32_t acc = 0, bits = 0, pos = 0;
    for (uint32_t i = 0; i < n; i++) {
        /* Keeps the next bits left-aligned in acc: each byte goes just below the bits already
           held, leaving 25 to 32 bits, enough for any code of up to 15 bits. Past the end of the
           input, zeros are fed in. */
        while (bits <= 24) {
            acc |= (uint32_t)(pos < in_len ? in[pos] : 0) << (24 - bits);
            pos++;
            bits += 8;
        }
        /* The top FAST_BITS bits index the table; a hit gives the symbol and the number of bits to
           drop. */
        uint16_t e = fast[acc >> (32 - FAST_BITS)];
        if (e) {
            out[i] = (uint8_t)(e >> 4);
            acc <<= e & 15;
            bits -= e & 15;
            continue;
        }
        /* Slow path: walk the lengths as a JPEG decoder does. */
        uint32_t code = 0;
        int len = 0;
        do {
            code = code << 1 | acc >> 31;
            acc <<= 1;
            bits--;
            len++;
        } while (len < MAX_LEN && (count_of[len] == 0 || code - first_code[len] >= count_of[len]));
        out[i] = sorted_syms[first_index[len] + code - first_code[len]];
    }
}

uint32_t suite_run(uint32_t scale) {
    uint32_t seed = 0x5EED1234u, h = 0;
    int ok = 1;
    for (uint32_t r = 0; r < scale; r++) {
        /* A skewed distribution (like quantised coefficients), its skew
           changing with the round. */
        uint32_t skew = 2 + r % 5;
        for (uint32_t i = 0; i < SIZE; i++) {
            uint32_t x = suite_rand(&seed), v = 0;
            /* Each value sums 3-bit fields of a random word while its low 2 bits stay below skew -
               1, so a larger skew lets more fields be added. Odd rounds shift every value up by
               one. */
            while ((x & 3) < skew - 1 && v < 255 && x) {
                v += (x >> 2) & 7;
                x >>= 5;
            }
            data[i] = (uint8_t)(v + (r & 1));
        }
        uint32_t freq[SYMS];
        memset(freq, 0, sizeof freq);
        for (uint32_t i = 0; i < SIZE; i++)
            freq[data[i]]++;
        build_lengths(freq);
        assign_codes();
        uint32_t len = encode(data, SIZE, stream);
        decode(stream, len, decoded, SIZE);
        ok = ok && memcmp(data, decoded, SIZE) == 0;
        h = suite_mix(h, len);
        for (int s = 0; s < SYMS; s += 7)
            h = suite_mix(h, (uint32_t)codes[s] << 8 | lens[s]);
    }
    return SUITE_CHECK(h, ok);
}
