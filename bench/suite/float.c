/* Floating-point kernels as 3D and physics code runs them (on the VFP in
   the ARM build, through the compiler's soft-float routines in the Thumb
   build): a 16x16 single-precision matrix product, a small particle system
   with Newton-iterated inverse square roots, a polynomial sine over a
   table, and a double-precision series. Results are folded into the
   checksum by their bit patterns, so they must be exact IEEE results. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 40
#define N 16
#define PARTICLES 48

static float fa[N][N], fb[N][N], fc[N][N];
static float px[PARTICLES], py[PARTICLES], pz[PARTICLES], vx[PARTICLES], vy[PARTICLES], vz[PARTICLES];

static uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

static float inv_sqrt(float x) {
    uint32_t i = 0x5F3759DFu - (bits(x) >> 1);
    float y;
    memcpy(&y, &i, 4);
    for (int k = 0; k < 3; k++)
        y = y * (1.5f - 0.5f * x * y * y);
    return y;
}

/* sin on [-pi, pi] by an odd polynomial (Taylor to x^11). */
static float poly_sin(float x) {
    float x2 = x * x;
    return x * (1.0f + x2 * (-1.0f / 6 +
                             x2 * (1.0f / 120 + x2 * (-1.0f / 5040 + x2 * (1.0f / 362880 + x2 * (-1.0f / 39916800))))));
}

static float frand(uint32_t *seed) { return (float)(suite_rand(seed) & 0xFFFF) / 65536.0f - 0.5f; }

uint32_t suite_run(uint32_t scale) {
    uint32_t seed = 0x0F1E2D3Cu, h = 0;
    int ok = 1;
    for (int i = 0; i < PARTICLES; i++) {
        px[i] = frand(&seed) * 20;
        py[i] = frand(&seed) * 20;
        pz[i] = frand(&seed) * 20;
        vx[i] = vy[i] = vz[i] = 0;
    }
    for (uint32_t r = 0; r < scale; r++) {
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) {
                fa[i][j] = frand(&seed);
                fb[i][j] = frand(&seed) * 4;
            }
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) {
                float s = 0;
                for (int k = 0; k < N; k++)
                    s += fa[i][k] * fb[k][j];
                fc[i][j] = s;
            }
        for (int i = 0; i < N; i++)
            h = suite_mix(h, bits(fc[i][(i * 5) % N]));

        /* Gravity-like attraction between all pairs, softened. */
        for (int step = 0; step < 4; step++) {
            for (int i = 0; i < PARTICLES; i++) {
                float ax = 0, ay = 0, az = 0;
                for (int j = 0; j < PARTICLES; j++) {
                    float dx = px[j] - px[i], dy = py[j] - py[i], dz = pz[j] - pz[i];
                    float d2 = dx * dx + dy * dy + dz * dz + 0.25f;
                    float inv = inv_sqrt(d2);
                    float f = inv * inv * inv;
                    ax += dx * f;
                    ay += dy * f;
                    az += dz * f;
                }
                vx[i] += ax * 0.01f;
                vy[i] += ay * 0.01f;
                vz[i] += az * 0.01f;
            }
            for (int i = 0; i < PARTICLES; i++) {
                px[i] += vx[i] * 0.01f;
                py[i] += vy[i] * 0.01f;
                pz[i] += vz[i] * 0.01f;
            }
        }
        float e = 0;
        for (int i = 0; i < PARTICLES; i++)
            e += vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i];
        h = suite_mix(h, bits(e));
        h = suite_mix(h, bits(px[r % PARTICLES]));

        /* The polynomial against the identity sin^2 + cos^2 = 1. */
        float worst = 0;
        for (int i = 0; i < 256; i++) {
            float x = -3.14159265f + (float)i * (6.2831853f / 256) + (float)r * 1e-4f;
            float s = poly_sin(x);
            float c = poly_sin(x + 1.5707963f > 3.14159265f ? x - 4.71238898f : x + 1.5707963f);
            float d = s * s + c * c - 1.0f;
            d = d < 0 ? -d : d;
            worst = d > worst ? d : worst;
            h = suite_mix(h, (uint32_t)(int32_t)(s * 30000.0f));
        }
        ok = ok && worst < 0.01f;

        /* Double precision: a partial Leibniz series for pi/4. */
        double sum = 0;
        for (int k = 0; k < 200; k++) {
            double t = 1.0 / (double)(2 * (k + (int)r) + 1);
            sum += (k & 1) ? -t : t;
        }
        uint64_t u;
        memcpy(&u, &sum, 8);
        h = suite_mix(h, (uint32_t)u);
        h = suite_mix(h, (uint32_t)(u >> 32));
    }
    return SUITE_CHECK(h, ok);
}
