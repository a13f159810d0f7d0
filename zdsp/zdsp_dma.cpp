// DSP block: the DMA/status registers at 0xC0000000 and the descriptor
// chains of its two channels. A chain completes inside the register write
// that starts it, free in emulated time up to a frame's worth of work; beyond
// that each unit stalls whoever started it (the CPU, or the DSP core) a
// cycle, and one chain's copying is bounded, so a guest restarting chains in
// a loop gets bounded host work per frame. The copy itself must be cheap:
// whole descriptors are copied in bulk where that gives the same bytes as
// copying unit by unit.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "zdsp/zdsp.h"

namespace {

LOG_CAP(g_bad_descriptor_cap, "[ZDSP] unsupported/invalid DMA descriptor", 200);
LOG_CAP(g_chain_work_cap, "[ZDSP] DMA chain cut", 16);

constexpr u32 DONE = 0x00 / 4;
constexpr u32 ERROR = 0x40 / 4;
constexpr u32 STATUS_IDLE = 0x10;
constexpr u32 TAG0 = 0x00400000;
constexpr u32 TAG1 = 0x1F004800;
constexpr u32 COUNT_MAX = 0x10000;

struct Descriptor {
    u32 w[8];
    u32 src() const { return w[2]; }
    u32 dst() const { return w[3]; }
    u32 next() const { return w[4]; }
    u32 count() const { return w[5]; }
    u32 src_step() const { return w[6]; }
    u32 dst_step() const { return w[7]; }
    bool operator==(const Descriptor &o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
};

// Bytes covered by `count` units at `step` bytes apart.
inline u32 span(u32 count, u32 step) { return count ? (count - 1) * step + 2 : 0; }

// Units copied one at a time through the system view, for descriptors whose
// source or destination does not lie wholly inside one region. Returns the
// units copied before the first unit that does not resolve.
u32 copy_units_slowly(ZdspBlock *d, const Descriptor &ds) {
    u32 src = ds.src(), dst = ds.dst(), n = 0;
    for (; n < ds.count(); n++, src += ds.src_step(), dst += ds.dst_step()) {
        const u8 *s = zdsp_system_pointer(d, src, 2);
        u8 *t = zdsp_system_pointer(d, dst, 2);
        if (!s || !t)
            break;
        u8 lo = s[0], hi = s[1];
        t[0] = lo;
        t[1] = hi;
    }
    return n;
}

// The same copy between host spans that hold every unit. Source and
// destination may overlap: each unit is read before it is written, so a
// destination just above the source repeats the source's first bytes.
void copy_units_fast(const u8 *sp, u8 *dp, u32 count, u32 ss, u32 ds) {
    uintptr_t s = (uintptr_t)sp, t = (uintptr_t)dp;
    size_t total = 2 * (size_t)count;
    if (ss == 2 && ds == 2) {
        if (t <= s || t >= s + total) {
            std::memmove(dp, sp, total);
            return;
        }
        size_t dist = t - s;
        if (dist >= 2) {
            // Unit by unit equals byte by byte here, which makes the
            // destination a repetition of the first `dist` source bytes.
            std::memcpy(dp, sp, dist);
            for (size_t k = dist; k < total;) {
                size_t c = std::min(k, total - k);
                std::memcpy(dp + k, dp, c);
                k += c;
            }
            return;
        }
    }
    for (u32 i = 0; i < count; i++) {
        u8 lo = sp[i * ss], hi = sp[i * ss + 1];
        dp[i * ds] = lo;
        dp[i * ds + 1] = hi;
    }
}

bool disjoint(const u8 *a, u32 alen, const u8 *b, u32 blen) {
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x + alen <= y || y + blen <= x;
}

// One descriptor's units. `repeat` is set when this descriptor is the one
// just executed, unchanged, and that copy could not have changed its own
// source: copying again would give the same bytes. Returns false when a unit
// does not resolve (the units before it stay copied); *idempotent tells the
// next descriptor whether it may skip a repeat of this one.
bool run_descriptor(ZdspBlock *d, const Descriptor &ds, bool repeat, bool *idempotent) {
    *idempotent = false;
    u32 n = ds.count();
    if (n == 0)
        return true;
    u32 slen = span(n, ds.src_step()), dlen = span(n, ds.dst_step());
    const u8 *sp = zdsp_system_pointer(d, ds.src(), slen);
    u8 *dp = zdsp_system_pointer(d, ds.dst(), dlen);
    if (sp && dp) {
        if (!repeat)
            copy_units_fast(sp, dp, n, ds.src_step(), ds.dst_step());
        d->units_moved += n;
        zdsp_note_written(d, ds.dst(), dlen);
        *idempotent = disjoint(sp, slen, dp, dlen);
        return true;
    }
    u32 done = copy_units_slowly(d, ds);
    d->units_moved += done;
    zdsp_note_written(d, ds.dst(), span(done, ds.dst_step()));
    return done == n;
}

bool read_descriptor(ZdspBlock *d, u32 addr, Descriptor *ds) {
    if (addr & 3)
        return false;
    const u8 *p = zdsp_system_pointer(d, addr, 32);
    if (!p)
        return false;
    for (u32 i = 0; i < 8; i++)
        ds->w[i] = (u32)p[4 * i] | (u32)p[4 * i + 1] << 8 | (u32)p[4 * i + 2] << 16 | (u32)p[4 * i + 3] << 24;
    return true;
}

bool descriptor_valid(const Descriptor &ds) {
    return ds.w[0] == TAG0 && ds.w[1] == TAG1 && ds.count() <= COUNT_MAX && ds.src_step() <= 2 && ds.dst_step() <= 2;
}

// Stores a register word; returns the channel (0 or 1) the word starts, or
// -1. Writes outside the block and the clear registers start nothing.
int store(ZdspBlock *d, u32 offset, u32 value) {
    if (offset > 0xFF)
        return -1;
    switch (offset) {
    case 0x10: d->dma[DONE] &= ~value; return -1;
    case 0x50: d->dma[ERROR] &= ~value; return -1;
    default: break;
    }
    d->dma[offset / 4] = value;
    if ((offset == 0x80 || offset == 0xC0) && (value & 2))
        return offset == 0xC0;
    return -1;
}

// The channel is busy from its start until its chain ends.
void mark_started(ZdspBlock *d, u32 channel) {
    const u32 mask = 1u << channel;
    d->dma[ERROR] &= ~mask;
    d->dma[DONE] &= ~mask;
    d->dma[(channel ? 0xC4 : 0x84) / 4] &= ~STATUS_IDLE;
}

// Counts a chain's units towards the frame; returns the part beyond the
// frame's free share.
u64 charge(ZdspBlock *d, u64 units) {
    const u64 before = d->dma_frame_units;
    const u64 after = before + units;
    d->dma_frame_units = after;
    if (after <= ZDSP_DMA_FREE_UNITS)
        return 0;
    return before >= ZDSP_DMA_FREE_UNITS ? units : after - ZDSP_DMA_FREE_UNITS;
}

} // namespace

u32 zdsp_dma_read(ZdspBlock *d, u32 offset) { return offset <= 0xFF ? d->dma[offset / 4] : 0; }

u64 zdsp_dma_write(ZdspBlock *d, u32 offset, u32 value, bool past_slice) {
    const int channel = store(d, offset, value);
    if (channel < 0)
        return 0;
    if (d->dma_cpu_stalled && past_slice) {
        mark_started(d, (u32)channel);
        d->dma_cpu_latched |= 1u << channel;
        return 0;
    }
    const u64 stall = zdsp_dma_start(d, (u32)channel);
    if (stall)
        d->dma_cpu_stalled = 1;
    return stall;
}

u64 zdsp_dma_slice_end(ZdspBlock *d) {
    d->dma_cpu_stalled = 0;
    u64 stall = 0;
    for (u32 channel = 0; channel < 2; channel++)
        if (d->dma_cpu_latched & (1u << channel))
            stall += zdsp_dma_start(d, channel);
    d->dma_cpu_latched = 0;
    return stall;
}

void zdsp_dma_write_dsp(ZdspBlock *d, u32 offset, u32 value) {
    const int channel = store(d, offset, value);
    if (channel < 0)
        return;
    if (d->dma_dsp_stall != 0) {
        // The DSP is waiting for its last chain: this one runs after it.
        mark_started(d, (u32)channel);
        d->dma_latched |= 1u << channel;
        return;
    }
    d->dma_dsp_stall += zdsp_dma_start(d, (u32)channel);
}

u64 zdsp_dma_pay(ZdspBlock *d, u64 n) {
    // Each pass pays what it can or runs one latched channel (at most two).
    for (;;) {
        const u64 pay = std::min(n, d->dma_dsp_stall);
        d->dma_dsp_stall -= pay;
        n -= pay;
        if (d->dma_dsp_stall != 0 || d->dma_latched == 0)
            return n;
        const u32 channel = (d->dma_latched & 1) ? 0 : 1;
        d->dma_latched &= ~(1u << channel);
        d->dma_dsp_stall += zdsp_dma_start(d, channel);
    }
}

void zdsp_frame_start(ZdspBlock *d) { d->dma_frame_units = 0; }

u64 zdsp_dma_start(ZdspBlock *d, u32 channel) {
    u32 mask = 1u << channel;
    u32 regs = (channel ? 0xC0 : 0x80) / 4; // control, status, descriptor address
    u32 &status = d->dma[regs + 1];
    mark_started(d, channel);

    u32 addr = d->dma[regs + 2];
    Descriptor prev{};
    u32 prev_addr = 0;
    bool prev_idempotent = false;
    // Units for the time the chain takes, and those really copied for the
    // bound on one chain's host work (a skipped repeat copies nothing).
    u64 units = 0, copied = 0;
    for (u32 executed = 0; addr != 0; executed++) {
        Descriptor ds;
        if (executed == ZDSP_CHAIN_MAX || !read_descriptor(d, addr, &ds))
            goto fail;
        units += ZDSP_DMA_DESCRIPTOR_UNITS;
        copied += ZDSP_DMA_DESCRIPTOR_UNITS;
        if (d->trace_level != 0)
            log_err("[ZDSP] DMA %08x: %08x -> %08x words=%u step=%u/%u next=%08x\n", addr, ds.src(), ds.dst(),
                    ds.count(), ds.src_step(), ds.dst_step(), ds.next());
        if (!descriptor_valid(ds))
            goto fail;
        {
            bool repeat = prev_idempotent && addr == prev_addr && ds == prev;
            if (!repeat && copied + ds.count() > ZDSP_DMA_CHAIN_WORK) {
                log_err_capped(&g_chain_work_cap,
                               "[ZDSP] DMA chain of channel %u cut at descriptor %08x: over %llu units\n", channel,
                               addr, (unsigned long long)ZDSP_DMA_CHAIN_WORK);
                goto fail;
            }
            const u64 moved_before = d->units_moved;
            const bool ok = run_descriptor(d, ds, repeat, &prev_idempotent);
            units += d->units_moved - moved_before;
            if (!repeat)
                copied += d->units_moved - moved_before;
            if (!ok)
                goto fail;
        }
        d->descriptors_done++;
        prev = ds;
        prev_addr = addr;
        addr = ds.next();
    }
    d->dma[DONE] |= mask;
    status |= STATUS_IDLE;
    return charge(d, units);
fail:
    log_err_capped(&g_bad_descriptor_cap, "[ZDSP] unsupported/invalid DMA descriptor %08x\n", addr);
    d->dma[ERROR] |= mask;
    status |= STATUS_IDLE;
    return charge(d, units);
}
