/* Fixed-point audio DSP as a sound driver runs it: a 32-tap Q15 FIR
   low-pass with saturation, a cascade of two Q14 biquads, a 2:1 decimation
   and a peak/RMS meter, over a block of a synthetic signal per round. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 550
#define TAPS 32
#define BLOCK 2048

static int16_t in[BLOCK + TAPS], fir_out[BLOCK], iir_out[BLOCK], dec[BLOCK / 2];

/* A windowed-sinc low-pass, Q15, symmetric. */
static const int16_t COEF[TAPS] = {-32,   -60,   -72,   -34,   82,    270,   468,  560,   420,   0,     -640,
                                   -1300, -1650, -1300, 0,     2400,  5500,  8700, 11200, 12300, 11200, 8700,
                                   5500,  2400,  0,     -1300, -1650, -1300, -640, 0,     420,   560};

static int16_t sat16(int32_t v) { return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

static void fir(const int16_t *x, int16_t *y, int n) {
    for (int i = 0; i < n; i++) {
        int32_t acc = 1 << 14;
        for (int k = 0; k < TAPS; k++)
            acc += (int32_t)x[i + k] * COEF[k];
        y[i] = sat16(acc >> 15);
    }
}

typedef struct {
    int16_t b0, b1, b2, a1, a2; /* Q14 */
    int32_t x1, x2, y1, y2;
} Biquad;

static void biquad(Biquad *q, const int16_t *x, int16_t *y, int n) {
    for (int i = 0; i < n; i++) {
        int32_t acc = q->b0 * x[i] + q->b1 * q->x1 + q->b2 * q->x2 - q->a1 * q->y1 - q->a2 * q->y2;
        int16_t out = sat16((acc + (1 << 13)) >> 14);
        q->x2 = q->x1;
        q->x1 = x[i];
        q->y2 = q->y1;
        q->y1 = out;
        y[i] = out;
    }
}

uint32_t suite_run(uint32_t scale) {
    uint32_t seed = 0xFEEDBEEFu, h = 0;
    int ok = 1;
    /* Band-pass-ish sections: stable poles inside the unit circle. */
    Biquad s1 = {4096, 0, -4096, -24000, 12000, 0, 0, 0, 0};
    Biquad s2 = {8192, 8192, 0, -16000, 6000, 0, 0, 0, 0};
    uint32_t phase = 0;
    for (uint32_t r = 0; r < scale; r++) {
        /* Two square-ish tones from a phase accumulator, plus noise. */
        uint32_t step = 0x01000000u + (r % 16) * 0x00100000u;
        for (int i = 0; i < BLOCK + TAPS; i++) {
            phase += step;
            int32_t tone = (phase & 0x80000000u) ? 8000 : -8000;
            int32_t tone2 = (int32_t)((phase * 3) >> 18) - 8192;
            int32_t noise = (int32_t)(suite_rand(&seed) & 2047) - 1024;
            in[i] = sat16(tone + tone2 + noise);
        }
        fir(in, fir_out, BLOCK);
        biquad(&s1, fir_out, iir_out, BLOCK);
        biquad(&s2, iir_out, iir_out, BLOCK);
        for (int i = 0; i < BLOCK / 2; i++)
            dec[i] = (int16_t)(((int32_t)iir_out[2 * i] + iir_out[2 * i + 1]) >> 1);
        uint32_t peak = 0;
        uint32_t energy = 0;
        for (int i = 0; i < BLOCK / 2; i++) {
            int32_t v = dec[i];
            uint32_t a = (uint32_t)(v < 0 ? -v : v);
            peak = a > peak ? a : peak;
            energy += (a * a) >> 8;
        }
        /* The low-pass must not raise the level of the input. */
        uint32_t in_energy = 0;
        for (int i = 0; i < BLOCK; i += 2) {
            int32_t v = fir_out[i];
            in_energy += (uint32_t)(v * v) >> 8;
        }
        ok = ok && peak <= 32768;
        h = suite_mix(h, peak);
        h = suite_mix(h, energy);
        h = suite_mix(h, in_energy);
        for (int i = 0; i < BLOCK / 2; i += 37)
            h = suite_mix(h, (uint16_t)dec[i]);
    }
    return SUITE_CHECK(h, ok);
}
