/* Integer matrix kernels as a game's transform and physics code runs them:
   a 32x32 multiply, a Q16.16 fixed-point 4x4 transform of a vertex array
   with its inverse (Gauss-Jordan, fixed point) applied back, and a
   transpose. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 450
#define N 32
#define VERTS 512

typedef int32_t fixed; /* Q16.16 */

static int32_t ma[N][N], mb[N][N], mc[N][N];
static fixed verts[VERTS][4], moved[VERTS][4];

static fixed fmul(fixed a, fixed b) { return (fixed)(((int64_t)a * b) >> 16); }
/* a * 65536 rather than a << 16: shifting a negative value is undefined in C. */
static fixed fdiv(fixed a, fixed b) { return (fixed)((int64_t)a * 65536 / b); }

static void matmul(void) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int32_t s = 0;
            for (int k = 0; k < N; k++)
                s += ma[i][k] * mb[k][j];
            mc[i][j] = s;
        }
}

static void transform(const fixed m[4][4], const fixed (*in)[4], fixed (*outv)[4], int n) {
    for (int v = 0; v < n; v++)
        for (int i = 0; i < 4; i++)
            outv[v][i] =
                fmul(m[i][0], in[v][0]) + fmul(m[i][1], in[v][1]) + fmul(m[i][2], in[v][2]) + fmul(m[i][3], in[v][3]);
}

/* Gauss-Jordan with partial pivoting; returns 0 for a singular matrix, whose
   inverse is left all zero so the caller reads defined values either way. */
static int invert(const fixed m[4][4], fixed inv[4][4]) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            inv[i][j] = 0;
    fixed a[4][8];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++)
            a[i][j] = j < 4 ? m[i][j] : (j - 4 == i ? 65536 : 0);
    for (int c = 0; c < 4; c++) {
        int p = c;
        for (int r = c + 1; r < 4; r++)
            if ((a[r][c] < 0 ? -a[r][c] : a[r][c]) > (a[p][c] < 0 ? -a[p][c] : a[p][c]))
                p = r;
        if (a[p][c] == 0)
            return 0;
        for (int j = 0; j < 8; j++) {
            fixed t = a[c][j];
            a[c][j] = a[p][j];
            a[p][j] = t;
        }
        fixed d = a[c][c];
        for (int j = 0; j < 8; j++)
            a[c][j] = fdiv(a[c][j], d);
        for (int r = 0; r < 4; r++)
            if (r != c) {
                fixed f = a[r][c];
                for (int j = 0; j < 8; j++)
                    a[r][j] -= fmul(f, a[c][j]);
            }
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            inv[i][j] = a[i][j + 4];
    return 1;
}

uint32_t suite_run(uint32_t scale) {
    uint32_t seed = 0x600DCAFEu, h = 0;
    int ok = 1;
    for (uint32_t r = 0; r < scale; r++) {
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) {
                ma[i][j] = (int32_t)(suite_rand(&seed) % 2001) - 1000;
                mb[i][j] = (int32_t)(suite_rand(&seed) % 2001) - 1000;
            }
        matmul();
        /* Trace identity: tr(AB) = sum of A .* B transposed. */
        int32_t tr = 0, dot = 0;
        for (int i = 0; i < N; i++) {
            tr += mc[i][i];
            for (int k = 0; k < N; k++)
                dot += ma[i][k] * mb[k][i];
        }
        ok = ok && tr == dot;
        for (int i = 0; i < N; i += 3)
            h = suite_mix(h, (uint32_t)mc[i][(i * 7) % N]);

        /* A rotation-like, well-conditioned transform with translation. */
        fixed m[4][4], inv[4][4];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                m[i][j] = (i == j ? 65536 * 2 : 0) + (fixed)(suite_rand(&seed) % 32768) - 16384;
        m[3][0] = m[3][1] = m[3][2] = 0;
        m[3][3] = 65536;
        for (int v = 0; v < VERTS; v++) {
            for (int i = 0; i < 3; i++)
                verts[v][i] = (fixed)(suite_rand(&seed) % (200 << 16)) - (100 << 16);
            verts[v][3] = 65536;
        }
        transform((const fixed(*)[4])m, (const fixed(*)[4])verts, moved, VERTS);
        /* Inverted every round, also once a check has failed: the result is
           used below. */
        const int inverted = invert((const fixed(*)[4])m, inv);
        ok = ok && inverted;
        fixed back[4];
        uint32_t worst = 0;
        for (int v = 0; v < VERTS; v++) {
            for (int i = 0; i < 4; i++)
                back[i] = fmul(inv[i][0], moved[v][0]) + fmul(inv[i][1], moved[v][1]) + fmul(inv[i][2], moved[v][2]) +
                          fmul(inv[i][3], moved[v][3]);
            for (int i = 0; i < 3; i++) {
                int32_t e = back[i] - verts[v][i];
                uint32_t ae = (uint32_t)(e < 0 ? -e : e);
                worst = ae > worst ? ae : worst;
            }
            h = suite_mix(h, (uint32_t)moved[v][v & 3]);
        }
        ok = ok && worst < 65536 / 16; /* within 1/16 of a unit */
        h = suite_mix(h, worst);
    }
    return SUITE_CHECK(h, ok);
}
