/* The C side of the suite's run-time: the string functions the programs and
   the compiler's own block copies need when no C library is linked, and the
   three ways a program is started (boot ROM, Linux user program, host
   program), each of which runs suite_run once and reports its checksum. */
#include "suite.h"

uint32_t suite_failures;

#if defined(SUITE_ROM) || defined(SUITE_LINUX)
/* The loops below must stay loops: the compiler would otherwise turn them
   into calls to the very functions they define. */
#define SUITE_NOPATTERN __attribute__((optimize("no-tree-loop-distribute-patterns")))

SUITE_NOPATTERN void *memcpy(void *dst, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *(uint32_t *)d = *(const uint32_t *)s;
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

SUITE_NOPATTERN void *memmove(void *dst, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    while (n--)
        d[n] = s[n];
    return dst;
}

SUITE_NOPATTERN void *memset(void *dst, int c, size_t n) {
    uint8_t *d = (uint8_t *)dst;
    uint32_t w = (uint8_t)c * 0x01010101u;
    for (; n && ((uintptr_t)d & 3); n--)
        *d++ = (uint8_t)c;
    for (; n >= 4; n -= 4, d += 4)
        *(uint32_t *)d = w;
    while (n--)
        *d++ = (uint8_t)c;
    return dst;
}

SUITE_NOPATTERN int memcmp(const void *a, const void *b, size_t n) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

SUITE_NOPATTERN size_t strlen(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}
#endif

#if defined(SUITE_ROM)
/* The runner polls these RAM words: done word, checksum, failed self-checks.
   The done word is stored last, so once it is seen the others are final. */
#define SUITE_MAILBOX ((volatile uint32_t *)0x10000000)
#define SUITE_DONE 0x444F4E45u /* "ENOD" */
extern const uint32_t suite_header[2];

void suite_rom_main(void) {
    SUITE_MAILBOX[0] = 0;
    uint32_t sum = suite_run(suite_header[1]);
    SUITE_MAILBOX[1] = sum;
    SUITE_MAILBOX[2] = suite_failures;
    SUITE_MAILBOX[0] = SUITE_DONE;
}

#elif defined(SUITE_LINUX)
int sys_write(int fd, const void *buf, size_t len);
void sys_exit(int code) __attribute__((noreturn));

void suite_linux_main(int argc, char **argv) {
    uint32_t scale = SUITE_DEFAULT_SCALE;
    if (argc > 1) {
        scale = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            scale = scale * 10 + (uint32_t)(*p - '0');
    }
    uint32_t sum = suite_run(scale);
    char line[9];
    for (int i = 0; i < 8; i++)
        line[i] = "0123456789abcdef"[(sum >> (28 - 4 * i)) & 15];
    line[8] = '\n';
    sys_write(1, line, sizeof line);
    sys_exit(suite_failures ? 1 : 0);
}

#else
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    uint32_t scale = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 10) : SUITE_DEFAULT_SCALE;
    uint32_t sum = suite_run(scale);
    printf("%08x\n", (unsigned)sum);
    if (suite_failures)
        fprintf(stderr, "%u self-checks failed\n", (unsigned)suite_failures);
    return suite_failures ? 1 : 0;
}
#endif
