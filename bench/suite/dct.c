/* The JPEG-style 8x8 block path of an image codec: fixed-point forward DCT
   (separable, 13-bit cosines), quantisation and zigzag ordering, then
   dequantisation, the inverse DCT and clamping back to pixels, over a small
   picture per round. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 100
#define W 128
#define H 64

static uint8_t image[H][W], out[H][W];

/* cos((2x + 1) u pi / 16) * C(u) * 2^13, C(0) = 1/sqrt(2), else 1, halved
   so that one 1-D pass keeps the DC gain of a sum over 8 over 2. */
static const int16_t COS[8][8] = {
    {2896, 2896, 2896, 2896, 2896, 2896, 2896, 2896},     {4017, 3406, 2276, 799, -799, -2276, -3406, -4017},
    {3784, 1567, -1567, -3784, -3784, -1567, 1567, 3784}, {3406, -799, -4017, -2276, 2276, 4017, 799, -3406},
    {2896, -2896, -2896, 2896, 2896, -2896, -2896, 2896}, {2276, -4017, 799, 3406, -3406, -799, 4017, -2276},
    {1567, -3784, 3784, -1567, -1567, 3784, -3784, 1567}, {799, -2276, 3406, -4017, 4017, -3406, 2276, -799}};

static const uint8_t ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

static const uint8_t QUANT[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                  14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                  18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                  49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

static void fdct(const int32_t in[64], int32_t outc[64]) {
    int32_t tmp[64];
    for (int y = 0; y < 8; y++)
        for (int u = 0; u < 8; u++) {
            int32_t s = 0;
            for (int x = 0; x < 8; x++)
                s += in[8 * y + x] * COS[u][x];
            tmp[8 * y + u] = (s + (1 << 12)) >> 13;
        }
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            int32_t s = 0;
            for (int y = 0; y < 8; y++)
                s += tmp[8 * y + u] * COS[v][y];
            outc[8 * v + u] = (s + (1 << 12)) >> 13;
        }
}

static void idct(const int32_t in[64], int32_t pix[64]) {
    int32_t tmp[64];
    for (int v = 0; v < 8; v++)
        for (int x = 0; x < 8; x++) {
            int32_t s = 0;
            for (int u = 0; u < 8; u++)
                s += in[8 * v + u] * COS[u][x];
            tmp[8 * v + x] = (s + (1 << 11)) >> 12;
        }
    for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++) {
            int32_t s = 0;
            for (int v = 0; v < 8; v++)
                s += tmp[8 * v + x] * COS[v][y];
            pix[8 * y + x] = (s + (1 << 13)) >> 14;
        }
}

uint32_t suite_run(uint32_t scale) {
    uint32_t seed = 0x1234ABCDu, h = 0;
    int ok = 1;
    for (uint32_t r = 0; r < scale; r++) {
        /* A smooth gradient with texture, shifted each round. */
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                image[y][x] = (uint8_t)((x * 2 + y + (r & 255)) ^ ((x * y) >> 5)) + (uint8_t)(suite_rand(&seed) & 7);
        uint32_t q = 1 + r % 4; /* quality changes the quantiser */
        uint32_t err = 0;
        for (int by = 0; by < H; by += 8)
            for (int bx = 0; bx < W; bx += 8) {
                int32_t blk[64], coef[64], zz[64], pix[64];
                for (int i = 0; i < 64; i++)
                    blk[i] = image[by + i / 8][bx + i % 8] - 128;
                fdct(blk, coef);
                for (int i = 0; i < 64; i++) {
                    int32_t d = QUANT[ZIGZAG[i]] * (int32_t)q;
                    int32_t c = coef[ZIGZAG[i]];
                    zz[i] = c >= 0 ? (c + d / 2) / d : -((-c + d / 2) / d);
                }
                for (int i = 0; i < 64; i += 4)
                    h = suite_mix(h, (uint32_t)(zz[i] & 0xFF) | (uint32_t)(zz[i + 1] & 0xFF) << 8 |
                                         (uint32_t)(zz[i + 2] & 0xFF) << 16 | (uint32_t)zz[i + 3] << 24);
                for (int i = 0; i < 64; i++)
                    coef[ZIGZAG[i]] = zz[i] * QUANT[ZIGZAG[i]] * (int32_t)q;
                idct(coef, pix);
                for (int i = 0; i < 64; i++) {
                    int32_t p = pix[i] + 128;
                    p = p < 0 ? 0 : p > 255 ? 255 : p;
                    out[by + i / 8][bx + i % 8] = (uint8_t)p;
                    int32_t e = p - image[by + i / 8][bx + i % 8];
                    err += (uint32_t)(e * e);
                }
            }
        /* Lossy, but close: the mean squared error stays within bounds that a
           broken transform (an error of well over 1,000) exceeds. */
        ok = ok && err < (uint32_t)(W * H) * (64 + 160 * q);
        h = suite_mix(h, err);
    }
    return SUITE_CHECK(h, ok);
}
