// The CPU's bus: the six memory callbacks and two page lookups installed in
// the CPU record, and the register dispatch by block.
//
// Physical memory map: boot ROM at 0 (its true size), RAM at 0x10000000
// (16 MB), palette SRAM at 0xB8000800 (2 KB) and on-chip SRAM at 0xF8000000
// (8 KB) are served from host memory; every other address goes to the
// register block selected by address bits 31-16. All memory is little-endian
// and the host is too, so words are copied as they are.
#include <cstring>

#include "common/log.h"
#include "hw/dbg.h"
#include "hw/soc.h"
#include "jit/jit.h"

#define LIKELY(x) __builtin_expect(!!(x), 1)

namespace {

template <int W>
inline u32 load(const u8 *p) {
    if constexpr (W == 32) {
        u32 v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (W == 16) {
        u16 v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        return *p;
    }
}

template <int W>
inline void store(u8 *p, u32 v) {
    if constexpr (W == 32) {
        std::memcpy(p, &v, 4);
    } else if constexpr (W == 16) {
        u16 h = (u16)v;
        std::memcpy(p, &h, 2);
    } else {
        *p = (u8)v;
    }
}

constexpr u32 align_mask(int w) { return w == 32 ? ~3u : w == 16 ? ~1u : ~0u; }

inline bool tlb_hit(const Soc *s, const TlbEntry *e, u32 addr) {
    return s->tlb_gen == s->cpu->cp15.generation && e->tag == ((addr & ~0xFFFu) | 1u);
}

// A ROM access never reads past the image's true size: bytes beyond it read 0.
template <int W>
u32 rom_load(const Soc *s, u32 p) {
    if (p + W / 8 <= s->rom_size)
        return load<W>(s->rom + p);
    u32 v = 0;
    for (u32 i = 0; i < W / 8; i++)
        if (p + i < s->rom_size)
            v |= (u32)s->rom[p + i] << (8 * i);
    return v;
}

template <int W>
u32 read_phys(Soc *s, u32 p) {
    if (p - SOC_RAM_BASE < SOC_RAM_SIZE)
        return load<W>(s->ram + (p - SOC_RAM_BASE));
    if (p - SOC_PALETTE_BASE < SOC_PALETTE_SIZE)
        return load<W>(s->palette + (p - SOC_PALETTE_BASE));
    if (p - SOC_SRAM_BASE < SOC_SRAM_SIZE)
        return load<W>(s->sram + (p - SOC_SRAM_BASE));
    if (p < s->rom_size)
        return rom_load<W>(s, p);
    u32 word = soc_io_read(s, p & ~3u, W);
    if constexpr (W == 32)
        return word;
    else if constexpr (W == 16)
        return (word >> ((p & 2) * 8)) & 0xFFFF;
    else
        return (word >> ((p & 3) * 8)) & 0xFF;
}

template <int W>
__attribute__((noinline)) u32 read_slow(Soc *s, u32 addr) {
    u32 p;
    if (!soc_mmu_translate(s, addr, &p))
        return 0;
    if (dbg_rwatch_active() && dbg_rwatch_hit(p))
        dbg_rwatch_log(s, p, W);
    return read_phys<W>(s, p);
}

template <int W>
__attribute__((noinline)) void write_slow(Soc *s, u32 addr, u32 v) {
    u32 p;
    if (!soc_mmu_translate(s, addr, &p))
        return;
    if (s->watch_len && p - s->watch_addr < s->watch_len)
        dbg_wwatch_log(s, p, W, v);
    if (p - SOC_RAM_BASE < SOC_RAM_SIZE) {
        u32 off = p - SOC_RAM_BASE;
        store<W>(s->ram + off, v);
        jit_note_store(addr);
        // A store into a page the table walk has read may change a
        // translation: forget them all.
        if (s->pt_marks[off >> 12])
            soc_tlb_flush(s);
        return;
    }
    if (p - SOC_PALETTE_BASE < SOC_PALETTE_SIZE) {
        store<W>(s->palette + (p - SOC_PALETTE_BASE), v);
        jit_note_store(addr);
        return;
    }
    if (p - SOC_SRAM_BASE < SOC_SRAM_SIZE) {
        store<W>(s->sram + (p - SOC_SRAM_BASE), v);
        jit_note_store(addr);
        return;
    }
    // Register blocks always see a whole word: sub-word stores are
    // replicated across it. Writes into the boot ROM end up here too.
    u32 word = W == 32 ? v : W == 16 ? v * 0x10001u : v * 0x01010101u;
    soc_io_write(s, p & ~3u, word, W);
}

template <int W>
inline u32 bus_read(void *user, u32 addr) {
    Soc *s = (Soc *)user;
    addr &= align_mask(W);
    const TlbEntry *e = &s->tlb[(addr >> 12) & 0xFFF];
    if (LIKELY(tlb_hit(s, e, addr) && e->rd))
        return load<W>(e->rd + (addr & 0xFFF));
    return read_slow<W>(s, addr);
}

template <int W>
inline void bus_write(void *user, u32 addr, u32 v) {
    Soc *s = (Soc *)user;
    addr &= align_mask(W);
    if constexpr (W == 16)
        v &= 0xFFFF;
    else if constexpr (W == 8)
        v &= 0xFF;
    const TlbEntry *e = &s->tlb[(addr >> 12) & 0xFFF];
    if (LIKELY(tlb_hit(s, e, addr) && e->wr)) {
        store<W>(e->wr + (addr & 0xFFF), v);
        // Translated code read from this line is stale now (one bit test,
        // nothing while no JIT exists).
        jit_note_store(addr);
        return;
    }
    write_slow<W>(s, addr, v);
}

// System control (0x900Axxxx) shares its range with the timers' status and
// mask words and the DSP's control words: the dispatcher routes each offset
// to its owner.
inline bool timer_owns_ctrl(u32 off) { return off >= 0x02C && off <= 0x038; }

u32 sysctrl_range_read(Soc *s, u32 addr) {
    u32 off = addr & 0xFFF;
    if (timer_owns_ctrl(off))
        return timer_ctrl_read(s, addr);
    if (dsp_port_owns_ctrl(off))
        return dsp_port_ctrl_read(s, addr);
    return sysctrl_read(s, addr);
}

void sysctrl_range_write(Soc *s, u32 addr, u32 value) {
    u32 off = addr & 0xFFF;
    if (timer_owns_ctrl(off))
        timer_ctrl_write(s, addr, value);
    else if (dsp_port_owns_ctrl(off))
        dsp_port_ctrl_write(s, addr, value);
    else
        sysctrl_write(s, addr, value);
}

inline void iohist(Soc *s, u32 addr, u32 is_write) {
    if (s->iohist_active && (!s->iohist_filter || s->iohist_filter == (addr >> 16)))
        dbg_iohist_record(s, addr, is_write);
}

} // namespace

u32 soc_read32(void *user, u32 addr) { return bus_read<32>(user, addr); }
u32 soc_read16(void *user, u32 addr) { return bus_read<16>(user, addr); }
u32 soc_read8(void *user, u32 addr) { return bus_read<8>(user, addr); }
void soc_write32(void *user, u32 addr, u32 value) { bus_write<32>(user, addr, value); }
void soc_write16(void *user, u32 addr, u32 value) { bus_write<16>(user, addr, value); }
void soc_write8(void *user, u32 addr, u32 value) { bus_write<8>(user, addr, value); }

u8 *soc_read_page(void *user, u32 addr) {
    Soc *s = (Soc *)user;
    u32 p;
    if (!soc_mmu_translate(s, addr, &p))
        return nullptr;
    const TlbEntry *e = &s->tlb[(addr >> 12) & 0xFFF];
    return e->tag == ((addr & ~0xFFFu) | 1u) ? e->rd : nullptr;
}

u8 *soc_rw_page(void *user, u32 addr) {
    Soc *s = (Soc *)user;
    u32 p;
    if (!soc_mmu_translate(s, addr, &p))
        return nullptr;
    const TlbEntry *e = &s->tlb[(addr >> 12) & 0xFFF];
    if (e->tag != ((addr & ~0xFFFu) | 1u) || e->wr != e->rd)
        return nullptr;
    return e->wr;
}

u32 soc_io_read(Soc *s, u32 addr, u32 width) {
    iohist(s, addr, 0);
    switch (addr >> 16) {
    case 0x9000: return gpio_read(s, 0, addr);
    case 0x9001: return timer_read(s, addr);
    case 0x9002: return uart_read(s, 0, addr);
    case 0x9003: return uart_read(s, 1, addr);
    case 0x9008: return s->scratch[(addr >> 2) & 15];
    case 0x9009: return rtc_read(s, addr);
    case 0x900A: return sysctrl_range_read(s, addr);
    case 0x900B: return clk_read(s, addr);
    case 0x900C: return timer_read(s, addr);
    case 0x900D: return gpio_read(s, 1, addr);
    case 0xA000: return memcard_window_read(s, addr);
    case 0xA100: return spi_read(s, addr);
    case 0xA400: return math_read(s, addr);
    case 0xA800: return ge_lcd_read(s, addr);
    case 0xB000: return snd_port_read(s, addr);
    case 0xB800: return ve_reg_read(s, addr);
    case 0xBC00: return dma_read(s, addr);
    case 0xC000: return dsp_port_dma_read(s, addr);
    case 0xC400: return cd_reg_read(s, addr);
    case 0xDC00: return ic_read(s, addr);
    default: soc_log_unknown_io(s, addr, 0, width, 0); return 0;
    }
}

void soc_io_write(Soc *s, u32 addr, u32 value, u32 width) {
    iohist(s, addr, 1);
    switch (addr >> 16) {
    case 0x8FFF: return; // writes here are ignored without a log
    case 0x9000: gpio_write(s, 0, addr, value); return;
    case 0x9001: timer_write(s, addr, value); return;
    case 0x9002: uart_write(s, 0, addr, value); return;
    case 0x9003: uart_write(s, 1, addr, value); return;
    case 0x9008: s->scratch[(addr >> 2) & 15] = value; return;
    case 0x9009: rtc_write(s, addr, value); return;
    case 0x900A: sysctrl_range_write(s, addr, value); return;
    case 0x900B: clk_write(s, addr, value); return;
    case 0x900C: timer_write(s, addr, value); return;
    case 0x900D: gpio_write(s, 1, addr, value); return;
    case 0xA100: spi_write(s, addr, value); return;
    case 0xA400: math_write(s, addr, value); return;
    case 0xA800: ge_lcd_write(s, addr, value); return;
    case 0xB000: snd_port_write(s, addr, value); return;
    case 0xB800: ve_reg_write(s, addr, value); return;
    case 0xBC00: dma_write(s, addr, value); return;
    case 0xC000: dsp_port_dma_write(s, addr, value); return;
    case 0xC400: cd_reg_write(s, addr, value); return;
    case 0xDC00: ic_write(s, addr, value); return;
    case 0xA000:
        // The card window is read-only: a write is an offset its block does
        // not claim, logged as a whole-word access like every such offset.
        soc_log_unknown_io(s, addr, 1, 32, value);
        return;
    default: soc_log_unknown_io(s, addr, 1, width, value); return;
    }
}

void soc_log_unknown_io(Soc *s, u32 addr, u32 is_write, u32 width, u32 value) {
    // Once every slot is taken no probe can print any more: skip the 4,096
    // probes, which a guest running through unmapped space would pay on
    // every instruction fetch.
    if (s->sched.unknown_io_used >= 8192)
        return;
    u32 key = ((addr & ~3u) | (is_write ? 1u : 0u)) + 1u;
    u32 slot = (key * 0x9E3779B1u) >> 19;
    for (u32 i = 0; i < 4096; i++) {
        u32 &k = s->unknown_io[slot];
        if (k == key)
            return;
        if (k == 0) {
            k = key;
            s->sched.unknown_io_used++;
            if (is_write)
                log_out("[HW?] write%u %08X = %08X  PC=%08X\n", width, addr, value, s->cpu->r[15]);
            else
                log_out("[HW?] read%u  %08X        PC=%08X\n", width, addr, s->cpu->r[15]);
            return;
        }
        slot = (slot + 1) & 8191;
    }
}
