/* Sorting and searching as a game's asset tables or a file system's
   directory code does it: quicksort of integers, a stable merge sort of
   records by key, heap sort, then binary searches and a hash table built and
   probed over the sorted keys. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 100
#define N 4096

/* A 32-bit key plus the record's original index, which the stability check compares. */
typedef struct {
    uint32_t key;
    uint16_t id;
    uint16_t pad;
} Record;

static uint32_t a[N], b[N];
static Record recs[N], tmp[N];

/* Insertion sort, used to finish quicksort's runs of at most 16 elements. */
static void insertion(uint32_t *v, int n) {
    for (int i = 1; i < n; i++) {
        uint32_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = x;
    }
}

static void quicksort(uint32_t *v, int n) {
    while (n > 16) {
        /* Uses the median of the first, middle and last values as the pivot. */
        uint32_t x = v[0], y = v[n / 2], z = v[n - 1];
        uint32_t pivot = x < y ? (y < z ? y : (x < z ? z : x)) : (x < z ? x : (y < z ? z : y));
        int i = 0, j = n - 1;
        /* Hoare partition: the scans stop at values equal to the pivot. Afterwards v[0..j] holds
           no value above it and v[j+1..n) none below it. */
        for (;;) {
            while (v[i] < pivot)
                i++;
            while (v[j] > pivot)
                j--;
            if (i >= j)
                break;
            uint32_t t = v[i];
            v[i] = v[j];
            v[j] = t;
            i++;
            j--;
        }
        /* Recurse into the smaller side, loop over the larger. */
        if (j + 1 < n - j - 1) {
            quicksort(v, j + 1);
            v += j + 1;
            n -= j + 1;
        } else {
            quicksort(v + j + 1, n - j - 1);
            n = j + 1;
        }
    }
    insertion(v, n);
}

static void merge_sort(Record *v, Record *t, int n) {
    /* Bottom-up: runs of width 1, 2, 4 and so on are merged pairwise into t and copied back,
       twelve passes for 4096 records. */
    for (int width = 1; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            int mid = lo + width < n ? lo + width : n, hi = lo + 2 * width < n ? lo + 2 * width : n;
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                t[k++] = v[j].key < v[i].key ? v[j++] : v[i++];
            while (i < mid)
                t[k++] = v[i++];
            while (j < hi)
                t[k++] = v[j++];
        }
        memcpy(v, t, (size_t)n * sizeof *v);
    }
}

/* Moves v[i] down a max-heap of n elements, raising the larger child into each hole until x is no
   smaller than the children. */
static void sift(uint32_t *v, int i, int n) {
    uint32_t x = v[i];
    for (;;) {
        int c = 2 * i + 1;
        if (c >= n)
            break;
        if (c + 1 < n && v[c + 1] > v[c])
            c++;
        if (v[c] <= x)
            break;
        v[i] = v[c];
        i = c;
    }
    v[i] = x;
}

static void heap_sort(uint32_t *v, int n) {
    /* Builds the max-heap from the last parent down. It then swaps the maximum to the end and
       shrinks the heap, giving ascending order. */
    for (int i = n / 2 - 1; i >= 0; i--)
        sift(v, i, n);
    for (int i = n - 1; i > 0; i--) {
        uint32_t t = v[0];
        v[0] = v[i];
        v[i] = t;
        sift(v, 0, i);
    }
}

/* Lower bound: lo ends at the first index whose value is not below x. For {1,3,3,5} and x=3 it
   ends at 1, the first duplicate; a missing value returns -1. */
static int bsearch_u32(const uint32_t *v, int n, uint32_t x) {
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (v[mid] < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && v[lo] == x ? lo : -1;
}

#define HASH_SIZE 8192
static uint32_t table[HASH_SIZE];

uint32_t suite_run(uint32_t scale) {
    uint32_t seed = 0xC0FFEEu, h = 0;
    int ok = 1;
    for (uint32_t r = 0; r < scale; r++) {
        uint32_t mod = (r & 1) ? 0xFFFFFFFFu : 1000; /* many duplicates every other round */
        for (int i = 0; i < N; i++) {
            a[i] = suite_rand(&seed) % mod;
            b[i] = a[i];
            /* Only 256 record keys, so merge_sort meets many ties. */
            recs[i].key = a[i] & 0xFF;
            recs[i].id = (uint16_t)i;
        }
        quicksort(a, N);
        heap_sort(b, N);
        merge_sort(recs, tmp, N);
        for (int i = 1; i < N; i++) {
            ok = ok && a[i - 1] <= a[i] && a[i] == b[i];
            /* Stability: equal keys keep their original order. */
            ok = ok &&
                 (recs[i - 1].key < recs[i].key || (recs[i - 1].key == recs[i].key && recs[i - 1].id < recs[i].id));
        }
        int found = 0;
        for (int i = 0; i < N; i += 3)
            found += bsearch_u32(a, N, a[i] + (uint32_t)(i & 1)) >= 0;
        /* Open addressing with linear probing over the distinct keys. */
        memset(table, 0, sizeof table);
        int distinct = 0;
        for (int i = 0; i < N; i++) {
            /* Keys are stored plus one so that 0 marks an empty slot; odd rounds' values top out
               at 0xFFFFFFFE, so the sum never wraps to 0. The multiplicative hash keeps the top 13
               bits, 0 to 8191, and at most 4096 keys in 8192 slots guarantee a probe reaches an
               empty or matching slot. */
            uint32_t k = a[i] + 1, s = (k * 2654435761u) >> 19;
            while (table[s] && table[s] != k)
                s = (s + 1) & (HASH_SIZE - 1);
            if (!table[s]) {
                table[s] = k;
                distinct++;
            }
        }
        int hits = 0;
        for (int i = 0; i < N; i++) {
            /* Odd indices probe a key one above the value, which counts as a hit only when that
               value is also present. */
            uint32_t k = b[i] + 1 + (uint32_t)(i & 1), s = (k * 2654435761u) >> 19;
            while (table[s] && table[s] != k)
                s = (s + 1) & (HASH_SIZE - 1);
            hits += table[s] == k;
        }
        h = suite_mix(h, a[N / 2]);
        h = suite_mix(h, recs[N / 3].id);
        h = suite_mix(h, (uint32_t)found);
        h = suite_mix(h, (uint32_t)distinct << 16 | (uint32_t)hits);
    }
    return SUITE_CHECK(h, ok);
}
