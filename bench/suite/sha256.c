/* SHA-256 of a message that changes each round, as a firmware image check or
   a key derivation runs it. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 1900

#define MSG_SIZE 8192

/* One constant per round of block's 64-round loop. */
static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* Used only with n from 2 to 25; an n of 0 would shift by 32. */
#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

/* Compresses one 64-byte block into the eight state words: it reads big-endian message words,
   expands them to 64, runs 64 rounds, then adds the working values back into st. */
static void block(uint32_t st[8], const uint8_t *p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
    st[5] += f;
    st[6] += g;
    st[7] += h;
}

static void sha256(const uint8_t *msg, uint32_t len, uint32_t out[8]) {
    static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(out, init, sizeof init);
    /* Whole 64-byte blocks are hashed straight from msg; the remainder goes through tail. */
    uint32_t full = len & ~63u;
    for (uint32_t i = 0; i < full; i += 64)
        block(out, msg + i);
    uint8_t tail[128];
    uint32_t rest = len - full;
    memset(tail, 0, sizeof tail);
    memcpy(tail, msg + full, rest);
    /* Padding is a 1 bit after the message, then zeros, then the bit length in the last 8 bytes.
       Only the low 32 bits of the length are written and the upper four bytes stay zero from the
       memset, so len must stay below 2^29. */
    tail[rest] = 0x80;
    /* The marker and eight length bytes fit after at most 55 bytes: a remainder of 55 needs one
       block, a remainder of 56 needs two. */
    uint32_t tail_len = rest < 56 ? 64 : 128;
    uint32_t bits = len * 8;
    tail[tail_len - 4] = (uint8_t)(bits >> 24);
    tail[tail_len - 3] = (uint8_t)(bits >> 16);
    tail[tail_len - 2] = (uint8_t)(bits >> 8);
    tail[tail_len - 1] = (uint8_t)bits;
    for (uint32_t i = 0; i < tail_len; i += 64)
        block(out, tail + i);
}

static uint8_t msg[MSG_SIZE];

uint32_t suite_run(uint32_t scale) {
    uint32_t d[8];
    sha256((const uint8_t *)"abc", 3, d);
    /* A known-answer check on "abc" that compares the first and last digest words. */
    int ok = d[0] == 0xba7816bfu && d[7] == 0xf20015adu;
    uint32_t seed = 0x9E3779B9u, h = 0;
    for (uint32_t i = 0; i < MSG_SIZE; i++)
        msg[i] = (uint8_t)suite_rand(&seed);
    for (uint32_t r = 0; r < scale; r++) {
        /* A length that is not a whole number of blocks exercises padding. */
        sha256(msg, MSG_SIZE - (r & 63), d);
        for (int i = 0; i < 8; i++)
            h = suite_mix(h, d[i]);
        /* Writes the digest into the message so each round hashes different data. The start offset
           stays below 8160, so all 32 bytes land inside msg. */
        memcpy(msg + (r * 32) % (MSG_SIZE - 32), d, 32); /* chain the rounds */
    }
    return SUITE_CHECK(h, ok);
}
