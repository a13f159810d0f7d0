// Graphics engine worker threads.
//
// With VFLASH_GETHREADS set, a large triangle is drawn by the emulation
// thread together with up to 8 workers. The emulation thread posts the
// triangle, claims bands of 8 rows like any worker and waits until every row
// is done, so the display list still runs synchronously and the picture is
// the one a single thread draws: bands are disjoint rows, every pixel, depth
// and alpha entry belongs to one row, and triangles whose rows read each
// other's pixels are never posted (the set-up decides that).
//
// Job word: bits 32-63 the job's sequence number, 16-31 its last row, 0-15
// the next unclaimed row; a band is claimed by compare-and-swap.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include "ge/ge_internal.h"

namespace {

constexpr s32 GE_MAX_WORKERS = 8;
constexpr int GE_WORKER_SPIN = 4096; // pauses, about 0.1 to 0.5 ms

struct GePool {
    // The lock and the condition variable are made once per process and
    // never destroyed: a later machine restarts the pool with them, and a
    // worker still waiting when the process exits never meets a destroyed
    // condition variable.
    std::mutex lock;
    std::condition_variable wake;
    s32 count = -1; // -1 not started, 0 no workers, else workers running
    s32 stop = 0;   // guarded by the lock
    u32 seq = 0;    // last posted job; guarded by the lock
    pthread_t threads[GE_MAX_WORKERS];
    std::atomic<u64> job_word{0};
    std::atomic<u32> pixels{0}, rows{0}; // of the current job
    GeTriangleJob slots[2];              // job s lives in slot s & 1
    u64 shared = 0;
    s32 spawn_limit = -1;
};

GePool *g_pool = nullptr;

GePool &pool() {
    if (!g_pool)
        g_pool = new GePool;
    return *g_pool;
}

void *worker_thread(void *) {
    ge_worker_main();
    return nullptr;
}

// Lazy start: VFLASH_GETHREADS workers (at most 8); creation stops at the
// first thread that cannot be made, and the pool runs with those it has.
void start(GePool &P) {
    P.stop = 0;
    P.count = 0;
    s32 k = ge_env().threads;
    if (k <= 0)
        return;
    if (k > GE_MAX_WORKERS)
        k = GE_MAX_WORKERS;
    for (s32 i = 0; i < (s32)k; ++i) {
        if (P.spawn_limit >= 0 && i >= P.spawn_limit)
            break;
        if (pthread_create(&P.threads[P.count], nullptr, worker_thread, nullptr) != 0)
            break;
        P.count++;
    }
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

void ge_claim_rows(u32 s) {
    GePool &P = *g_pool;
    u64 w = P.job_word.load(std::memory_order_acquire);
    for (;;) {
        if ((u32)(w >> 32) != s)
            return;
        const u32 next = (u32)w & 0xFFFF, last = (u32)(w >> 16) & 0xFFFF;
        if (next > last)
            return;
        // On failure w is reloaded; the slot is read only after a claim, so
        // it always belongs to the job claimed.
        if (!P.job_word.compare_exchange_weak(w, w + 8, std::memory_order_acquire, std::memory_order_acquire))
            continue;
        const u32 end = std::min(next + 7, last);
        const u32 px = ge_raster_rows(&P.slots[s & 1], (s32)next, (s32)end);
        P.pixels.fetch_add(px, std::memory_order_relaxed);
        P.rows.fetch_add(end - next + 1, std::memory_order_release);
        w = P.job_word.load(std::memory_order_acquire);
    }
}

int ge_worker_main() {
    GePool &P = *g_pool;
    std::unique_lock<std::mutex> g(P.lock);
    u32 seen = 0;
    for (;;) {
        if (P.stop)
            return 0;
        const u32 c = P.seq;
        if (c != seen) {
            g.unlock();
            ge_claim_rows(c);
            seen = c;
            // A list posts its large triangles close together: watch for
            // the next one a little while before sleeping, since a woken
            // thread may come back only after the triangle is drawn.
            for (int i = 0; i < GE_WORKER_SPIN && (u32)(P.job_word.load(std::memory_order_relaxed) >> 32) == c; ++i)
                cpu_relax();
            g.lock();
        } else {
            P.wake.wait(g);
        }
    }
}

bool ge_share_rows(const GeTriangleJob *job, s32 first, s32 last, u32 *pixels) {
    GePool &P = pool();
    if (P.count < 0)
        start(P);
    if (P.count == 0)
        return false;
    // Only rows 0..1,023 exist; the job word holds them in 16 bits.
    first = std::max(first, 0);
    last = std::min(last, 1023);
    if (first > last) {
        *pixels = 0;
        return true;
    }
    u32 s;
    {
        std::lock_guard<std::mutex> g(P.lock);
        s = P.seq + 1;
        P.seq = s;
        P.slots[s & 1] = *job;
        P.pixels.store(0, std::memory_order_relaxed);
        P.rows.store(0, std::memory_order_relaxed);
        P.job_word.store((u64)s << 32 | (u64)last << 16 | (u64)first, std::memory_order_release);
    }
    P.wake.notify_all();
    ge_claim_rows(s);
    // Every band is claimed now; wait for the workers still drawing theirs.
    // The rows come from claims that are finishing, so the wait ends whatever
    // the number of workers.
    const u32 total = (u32)(last - first + 1);
    for (u32 spins = 0; P.rows.load(std::memory_order_acquire) < total; ++spins) {
        if (spins < 4096)
            cpu_relax();
        else
            sched_yield(); // a worker holding a band was descheduled
    }
    *pixels = P.pixels.load(std::memory_order_relaxed);
    P.shared++;
    return true;
}

void ge_stop_workers() {
    if (!g_pool)
        return;
    GePool &P = *g_pool;
    if (P.count > 0) {
        {
            std::lock_guard<std::mutex> g(P.lock);
            P.stop = 1;
            P.wake.notify_all();
        }
        for (s32 i = 0; i < P.count; ++i)
            pthread_join(P.threads[i], nullptr);
    }
    P.count = -1;
}

s32 ge_worker_count() { return g_pool ? g_pool->count : -1; }
u64 ge_shared_jobs() { return g_pool ? g_pool->shared : 0; }
void ge_set_spawn_limit(s32 n) { pool().spawn_limit = n; }
