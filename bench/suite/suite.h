/* What every suite program shares. A program defines suite_run(scale): it
   does `scale` rounds of its work and returns a checksum of everything it
   computed. The same source is built three ways (boot ROM, Linux user
   program, host program) and the three must return the same checksum, so
   programs use only fixed-width types (char signedness differs between the
   ARM and x86 ABIs) and no library calls beyond the string functions below. */
#ifndef SUITE_H
#define SUITE_H
#include <stddef.h>
#include <stdint.h>
#include <string.h>

uint32_t suite_run(uint32_t scale);

/* Folds a value into a running checksum (FNV-1a step with a final mix so
   that nearby values spread). */
static inline uint32_t suite_mix(uint32_t h, uint32_t v) {
    h = (h ^ v) * 0x01000193u;
    return h ^ (h >> 15);
}

/* Deterministic input data: xorshift32 (state never 0). */
static inline uint32_t suite_rand(uint32_t *state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

/* A program's own consistency check (a round trip that comes back, a known
   answer): a failure is counted, reported by the run-time beside the
   checksum, and spoils the checksum. */
extern uint32_t suite_failures;
#define SUITE_CHECK(h, cond) ((cond) ? (h) : (suite_failures++, (h) ^ 0xDEADBEEFu))

#endif
