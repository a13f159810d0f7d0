/* AES-128 in CBC mode, encrypting and decrypting a buffer each round, as a
   secure boot or a save-file scrambler runs it: byte-oriented S-box rounds
   with the key schedule expanded once per key. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 140
/* Sized for the largest slice suite_run uses: r % 8 = 7 gives 256 + 7 * 224 = 1824 bytes, which
   fits in 2048. */
#define BUF_SIZE 2048

/* make_sbox fills both tables on every run, and inv_sbox is filled only as the inverse of sbox. */
static uint8_t sbox[256], inv_sbox[256];

/* Multiplies by 2 in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1: when the top bit shifts out, the
   result is reduced with 0x1B, so xtime(0x80) = 0x1B. */
static uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

/* Shift-and-add multiplication: each set bit of b adds (XORs) the matching power-of-two multiple
   of a, so gmul(a, 9) = a ^ xtime(xtime(xtime(a))). */
static uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

/* The S-box from its definition: the multiplicative inverse in GF(2^8)
   followed by the affine map. */
static void make_sbox(void) {
    /* p steps through the powers of 3, which reach all 255 nonzero bytes, while q steps through
       the powers of the inverse of 3, so p * q stays 1 and q is always the inverse of p. */
    uint8_t p = 1, q = 1;
    do {
        /* p times 3, that is p ^ xtime(p). */
        p = (uint8_t)(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        q ^= (uint8_t)(q << 1);
        q ^= (uint8_t)(q << 2);
        q ^= (uint8_t)(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        /* The affine map: q XORed with its rotations left by 1 to 4 bits, then XORed with 0x63
           below. */
        uint8_t x = (uint8_t)(q ^ (uint8_t)(q << 1 | q >> 7) ^ (uint8_t)(q << 2 | q >> 6) ^ (uint8_t)(q << 3 | q >> 5) ^
                              (uint8_t)(q << 4 | q >> 4));
        sbox[p] = (uint8_t)(x ^ 0x63);
    } while (p != 1);
    /* Zero has no inverse and the loop never reaches it, so its entry is set directly to the
       affine map of 0. */
    sbox[0] = 0x63;
    /* Works only because sbox is a permutation, so each value is written exactly once. */
    for (int i = 0; i < 256; i++)
        inv_sbox[sbox[i]] = (uint8_t)i;
}

/* Expands to 11 round keys of 16 bytes each. Each 4-byte word is the previous word XORed with the
   word 16 bytes back; at each 16-byte boundary the previous word is rotated, substituted and XORed
   with rcon, which xtime doubles 1, 2, 4 and so on up to 0x80, then 0x1B and 0x36. */
static void expand_key(const uint8_t key[16], uint8_t rk[176]) {
    memcpy(rk, key, 16);
    uint8_t rcon = 1;
    for (int i = 16; i < 176; i += 4) {
        uint8_t t[4] = {rk[i - 4], rk[i - 3], rk[i - 2], rk[i - 1]};
        if (i % 16 == 0) {
            uint8_t t0 = t[0];
            t[0] = (uint8_t)(sbox[t[1]] ^ rcon);
            t[1] = sbox[t[2]];
            t[2] = sbox[t[3]];
            t[3] = sbox[t0];
            rcon = xtime(rcon);
        }
        for (int k = 0; k < 4; k++)
            rk[i + k] = (uint8_t)(rk[i - 16 + k] ^ t[k]);
    }
}

/* The state is column-major: s[4c + r] is row r of column c. */
static void encrypt_block(const uint8_t rk[176], uint8_t s[16]) {
    for (int i = 0; i < 16; i++)
        s[i] ^= rk[i];
    for (int round = 1; round <= 10; round++) {
        uint8_t t[16];
        /* SubBytes and ShiftRows together. */
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++)
                t[4 * c + r] = sbox[s[4 * ((c + r) & 3) + r]];
        if (round < 10) {
            for (int c = 0; c < 4; c++) {
                uint8_t *col = t + 4 * c;
                /* MixColumns without multiplying by 3: a0 ^ all ^ xtime(a0 ^ a1) works out to 2a0
                   ^ 3a1 ^ a2 ^ a3. */
                uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3], all = (uint8_t)(a0 ^ a1 ^ a2 ^ a3);
                col[0] = (uint8_t)(a0 ^ all ^ xtime((uint8_t)(a0 ^ a1)));
                col[1] = (uint8_t)(a1 ^ all ^ xtime((uint8_t)(a1 ^ a2)));
                col[2] = (uint8_t)(a2 ^ all ^ xtime((uint8_t)(a2 ^ a3)));
                col[3] = (uint8_t)(a3 ^ all ^ xtime((uint8_t)(a3 ^ a0)));
            }
        }
        for (int i = 0; i < 16; i++)
            s[i] = (uint8_t)(t[i] ^ rk[16 * round + i]);
    }
}

/* Runs the encryption steps backwards from the last round key. Each round undoes ShiftRows and
   SubBytes, adds the round key, then undoes MixColumns, except after round 0. */
static void decrypt_block(const uint8_t rk[176], uint8_t s[16]) {
    for (int i = 0; i < 16; i++)
        s[i] ^= rk[160 + i];
    for (int round = 9; round >= 0; round--) {
        uint8_t t[16];
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++)
                t[4 * ((c + r) & 3) + r] = inv_sbox[s[4 * c + r]];
        for (int i = 0; i < 16; i++)
            t[i] ^= rk[16 * round + i];
        if (round > 0) {
            for (int c = 0; c < 4; c++) {
                uint8_t *col = t + 4 * c;
                uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                col[0] = (uint8_t)(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9));
                col[1] = (uint8_t)(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13));
                col[2] = (uint8_t)(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11));
                col[3] = (uint8_t)(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
            }
        }
        memcpy(s, t, 16);
    }
}

static uint8_t plain[BUF_SIZE], cipher[BUF_SIZE], back[BUF_SIZE];

uint32_t suite_run(uint32_t scale) {
    make_sbox();
    /* The known answer of the AES-128 example vector. */
    static const uint8_t key0[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    static const uint8_t want[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                     0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    uint8_t rk[176], blk[16];
    expand_key(key0, rk);
    for (int i = 0; i < 16; i++)
        blk[i] = (uint8_t)(i * 0x11);
    encrypt_block(rk, blk);
    int ok = memcmp(blk, want, 16) == 0;
    decrypt_block(rk, blk);
    ok = ok && blk[15] == 0xff;

    uint32_t seed = 0x31415926u, h = 0;
    for (int i = 0; i < BUF_SIZE; i++)
        plain[i] = (uint8_t)suite_rand(&seed);
    uint8_t key[16];
    /* Every round draws a new key from the seed and fills the IV with the round index. */
    for (uint32_t r = 0; r < scale; r++) {
        for (int i = 0; i < 16; i++)
            key[i] = (uint8_t)(suite_rand(&seed) >> 8);
        expand_key(key, rk);
        uint8_t iv[16];
        memset(iv, (int)r, 16);
        /* Encrypt a slice of the buffer and decrypt it again; the slice
           grows with the round so the work varies. */
        uint32_t len = 256 + (r % 8) * 224;
        for (uint32_t i = 0; i < len; i += 16) {
            for (int k = 0; k < 16; k++)
                cipher[i + k] = (uint8_t)(plain[i + k] ^ (i ? cipher[i - 16 + k] : iv[k]));
            encrypt_block(rk, cipher + i);
        }
        for (uint32_t i = 0; i < len; i += 16) {
            memcpy(back + i, cipher + i, 16);
            decrypt_block(rk, back + i);
            for (int k = 0; k < 16; k++)
                back[i + k] ^= i ? cipher[i - 16 + k] : iv[k];
        }
        ok = ok && memcmp(back, plain, len) == 0;
        /* Packs each 4 bytes little-endian into one word for the checksum. */
        for (uint32_t i = 0; i < len; i += 4)
            h = suite_mix(h, (uint32_t)cipher[i] | (uint32_t)cipher[i + 1] << 8 | (uint32_t)cipher[i + 2] << 16 |
                                 (uint32_t)cipher[i + 3] << 24);
        /* Feeds this round's output back into the plaintext, so later rounds depend on it. */
        plain[r % BUF_SIZE] = cipher[len - 1];
    }
    return SUITE_CHECK(h, ok);
}
