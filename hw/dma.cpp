// DMA controller.
//
// Eight channels at 0xBC00xxxx copy memory when the guest writes their bits
// to the start register; a transfer completes at once inside that write, sets
// the channel's status bit and drives line 12 through the mask. A channel's
// configuration word gives the count (bits 0-9) and the unit size (bits
// 16-17: 1, 2, 4 or 4 bytes).
//
// A transfer wholly inside RAM is one overlap-safe move. Anything else is
// copied word by word through the CPU's bus callbacks, so addresses are
// translated as the CPU's are and register blocks take each word as a CPU
// access. Such a copy can reach the DMA controller itself: a start written
// while transfers run is latched and run after them, so the controller never
// re-enters itself, and a chain that keeps restarting itself is cut off after
// a bounded number of rounds.
#include "hw/dma.h"

#include <algorithm>
#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "hw/intc.h"
#include "hw/soc.h"

namespace {

enum : u32 {
    REG_BUSY = 0x0C / 4,
    REG_START = 0x10 / 4,
    REG_MASK = 0x18 / 4,
    REG_STATUS = 0x1C / 4,
    REG_CHANNEL = 0x100 / 4,
    // Rounds of latched starts run after the write that began the transfers.
    MAX_ROUNDS = 64,
};
// Work a frame's transfers do before they cost CPU time, in words moved
// plus a fixed share for each transfer: about 1 MB of transfers.
constexpr u64 FREE_WORDS_PER_FRAME = 1u << 18;
constexpr u64 UNITS_PER_TRANSFER = 32;

constexpr u64 RAM_BEGIN = SOC_RAM_BASE;
constexpr u64 RAM_END = (u64)SOC_RAM_BASE + SOC_RAM_SIZE;
constexpr u64 ADDRESS_SPACE = 1ull << 32;

// Per machine: the "restarts itself" warnings, and the watch lines of
// transfers, which a guest can repeat as often as it starts one.
LOG_CAP(g_chain_cap, "[DMAC] transfers keep restarting themselves", 16);
LOG_CAP(g_watch_cap, "[WATCH] DMAC", 200);

// Transfers run inside the start write and finish before it returns, so
// this is execution state of the host call, not machine state: it is never
// part of a save state and a loaded state cannot leave it set.
struct DmaRun {
    bool running;     // transfers are running
    bool latched_any; // a start was written while they ran (even of no channel)
    u32 latched;      // the channel bits of those starts
};
DmaRun g_run;

void update_line(Soc *s) {
    const DmaCtrl &d = s->dma;
    ic_set_line(s, IC_LINE_DMA, (d.regs[REG_STATUS] & d.regs[REG_MASK]) != 0 ? 1 : 0);
}

// Transfers complete inside the start write, free in emulated time, up to a
// frame's worth of what real programs move; beyond that each word (and each
// transfer) stalls the CPU a cycle, so a guest that restarts transfers without end (into the LCD
// start register, say) gets no more host work per frame than the bus could do.
void charge_transfer(Soc *s, u32 bytes) {
    DmaCtrl &d = s->dma;
    if (d.units_frame != s->frame) {
        d.units_frame = s->frame;
        d.units = 0;
    }
    const u64 words = ((u64)bytes + 3) / 4 + UNITS_PER_TRANSFER;
    const u64 before = d.units;
    d.units = before + words;
    if (d.units > FREE_WORDS_PER_FRAME)
        s->cpu->cycles += before >= FREE_WORDS_PER_FRAME ? words : d.units - FREE_WORDS_PER_FRAME;
}

inline bool inside_ram(u64 addr, u64 len) { return addr >= RAM_BEGIN && addr + len <= RAM_END; }

// True when the write watch overlaps bytes [lo, hi) of a transfer, in 64-bit
// addresses; a word copy that ran past 0xFFFFFFFF also wrote [0, hi - 4 GB).
bool watch_hit(const Soc *s, u64 lo, u64 hi) {
    const u64 ws = s->watch_addr, we = ws + s->watch_len;
    if (lo < we && ws < std::min(hi, ADDRESS_SPACE))
        return true;
    return hi > ADDRESS_SPACE && ws < hi - ADDRESS_SPACE;
}

void run_channel(Soc *s, u32 i) {
    DmaCtrl &d = s->dma;
    const u32 *ch = &d.regs[REG_CHANNEL + 4 * i];
    const u32 cfg = ch[0], src = ch[1], dst = ch[2];
    static const u32 unit_bytes[4] = {1, 2, 4, 4};
    const u32 len = (cfg & 0x3FF) * unit_bytes[(cfg >> 16) & 3];

    // [lo, hi): the bytes this transfer really writes, in 64-bit addresses.
    u64 lo = dst, hi = dst;
    if (inside_ram(src, len) && inside_ram(dst, len)) {
        if (len) {
            std::memmove(s->ram + (dst - SOC_RAM_BASE), s->ram + (src - SOC_RAM_BASE), len);
            hi = (u64)dst + len;
            // Code and page tables in the range; the watch line is this
            // controller's own, below.
            soc_ram_written(s, dst, len, nullptr);
        }
    } else if (len) {
        // ceil(len / 4) words at src, src + 4, ... to dst, dst + 4, ...; the
        // addresses are 32-bit and wrap past 0xFFFFFFFF, and the bus rounds
        // each down to a word. Each word is a CPU bus store: the bus drops
        // the code of its line, flushes the TLB after a store into a page
        // table and logs the watch.
        const u32 words = (len + 3) / 4;
        for (u32 w = 0; w < words; w++)
            soc_write32(s, dst + 4 * w, soc_read32(s, src + 4 * w));
        lo = dst & ~3u;
        hi = lo + 4 * (u64)words;
    }

    charge_transfer(s, len);
    if (s->watch_len && watch_hit(s, lo, hi)) {
        log_out_capped(&g_watch_cap, "[WATCH] DMAC ch%u %08X -> %08X, %u bytes frame %lu\n", i, src, dst, len,
                       (unsigned long)s->frame);
    }
    const s32 before = d.log_count;
    if (d.log_count < 0x7FFFFFFF)
        d.log_count++;
    if (before < 50 || env_is_set("VFLASH_DMALOG"))
        log_out("[DMAC] ch%u %08X -> %08X, %u bytes (cfg %08X)\n", i, src, dst, len, cfg);
    d.regs[REG_STATUS] |= 1u << i;
    d.regs[REG_BUSY] &= ~(1u << i);
}

} // namespace

void dma_start(Soc *s, u32 channels) {
    DmaRun &d = g_run;
    if (d.running) {
        // Written by one of the running transfers: run it afterwards.
        d.latched |= channels & 0xFF;
        d.latched_any = true;
        return;
    }
    d.running = true;
    d.latched = 0;
    d.latched_any = false;
    for (u32 round = 0;; round++) {
        for (u32 i = 0; i < 8; i++)
            if (channels & (1u << i))
                run_channel(s, i);
        update_line(s);
        if (!d.latched_any)
            break;
        if (round + 1 >= MAX_ROUNDS) {
            log_out_capped(&g_chain_cap,
                           "[DMAC] transfers keep restarting themselves; start %02X dropped after %u rounds PC=%08X\n",
                           d.latched, (u32)MAX_ROUNDS, s->cpu->r[15]);
            break;
        }
        channels = d.latched;
        d.latched = 0;
        d.latched_any = false;
    }
    d.latched = 0;
    d.latched_any = false;
    d.running = false;
}

u32 dma_read(Soc *s, u32 addr) {
    if (addr & 0xE00) {
        soc_log_unknown_io(s, addr, 0, 32, 0);
        return 0;
    }
    return s->dma.regs[(addr >> 2) & 0x7F];
}

void dma_write(Soc *s, u32 addr, u32 value) {
    if (addr & 0xE00) {
        soc_log_unknown_io(s, addr, 1, 32, value);
        return;
    }
    DmaCtrl &d = s->dma;
    const u32 word = (addr >> 2) & 0x7F;
    switch (word) {
    case REG_START: dma_start(s, value); return; // not stored
    case REG_MASK:
        d.regs[REG_MASK] = value;
        update_line(s);
        return;
    case REG_STATUS:
        d.regs[REG_STATUS] &= ~value;
        update_line(s);
        return;
    default: d.regs[word] = value; return;
    }
}
