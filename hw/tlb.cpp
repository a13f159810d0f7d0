// Software TLB and MMU table walk.
//
// 4,096 direct-mapped entries indexed by virtual address bits 12-23 cache the
// translation of one 4 KB page each, with host pointers for the pages that
// RAM, the on-chip SRAM or the boot ROM serve directly. The entries are valid
// while the machine's copy of the generation equals the CP15 generation in the
// CPU record; CP15 advances it when the MMU setup changes and every flush here
// advances it too. RAM pages the walk has read are marked: their entries get
// no host write page, so a store into a page table takes the slow path, which
// flushes the TLB. The walk checks no domains or permissions and raises no
// abort: a fault only makes the access read 0 or be dropped.
#include <cstring>

#include "common/log.h"
#include "hw/dbg.h"
#include "hw/soc.h"

namespace {

void fill(Soc *s, TlbEntry *e, u32 vaddr, u32 paddr) {
    u32 page = paddr & ~0xFFFu;
    e->tag = (vaddr & ~0xFFFu) | 1u;
    e->phys = page;
    e->rd = nullptr;
    e->wr = nullptr;
    bool rwatch = dbg_rwatch_active();
    bool wwatch = s->watch_len != 0;
    if (page - SOC_RAM_BASE < SOC_RAM_SIZE) {
        u32 off = page - SOC_RAM_BASE;
        u8 *host = s->ram + off;
        e->rd = rwatch ? nullptr : host;
        e->wr = wwatch || s->pt_marks[off >> 12] ? nullptr : host;
    } else if (page - SOC_SRAM_BASE < SOC_SRAM_SIZE) {
        u8 *host = s->sram + (page - SOC_SRAM_BASE);
        e->rd = rwatch ? nullptr : host;
        e->wr = wwatch ? nullptr : host;
    } else if (page < s->rom_size && s->rom_size - page >= 4096) {
        e->rd = rwatch ? nullptr : const_cast<u8 *>(s->rom + page);
    }
}

} // namespace

void soc_tlb_flush(Soc *s) {
    std::memset(s->tlb, 0, sizeof s->tlb);
    if (s->cpu->cp15.ttb != s->mark_ttb) {
        std::memset(s->pt_marks, 0, sizeof s->pt_marks);
        s->mark_ttb = s->cpu->cp15.ttb;
    }
    s->cpu->cp15.generation++;
    s->tlb_gen = s->cpu->cp15.generation;
}

namespace {

// A descriptor word at physical address p: RAM, the palette, the SRAM or the
// boot ROM; a walk through a register reads the register, a peek nothing.
// A walk marks the RAM pages it reads (a new mark flushes the TLB), so that
// a store into a table flushes it again; a peek leaves no trace.
template <bool Walk>
bool table_read32(Soc *s, u32 p, u32 *v) {
    p &= ~3u;
    if (p - SOC_RAM_BASE < SOC_RAM_SIZE) {
        u32 off = p - SOC_RAM_BASE;
        if (Walk && !s->pt_marks[off >> 12]) {
            s->pt_marks[off >> 12] = 1;
            soc_tlb_flush(s);
        }
        std::memcpy(v, s->ram + off, 4);
        return true;
    }
    if (p - SOC_PALETTE_BASE < SOC_PALETTE_SIZE) {
        std::memcpy(v, s->palette + (p - SOC_PALETTE_BASE), 4);
        return true;
    }
    if (p - SOC_SRAM_BASE < SOC_SRAM_SIZE) {
        std::memcpy(v, s->sram + (p - SOC_SRAM_BASE), 4);
        return true;
    }
    if (p < s->rom_size) {
        // Bytes past the end of the image read 0.
        *v = 0;
        for (u32 i = 0; i < 4 && p + i < s->rom_size; i++)
            *v |= (u32)s->rom[p + i] << (8 * i);
        return true;
    }
    if (!Walk)
        return false;
    *v = soc_io_read(s, p, 32);
    return true;
}

// The physical address of va through the page tables (the MMU is on);
// false at a fault. *tiny is set for a tiny page, which never enters the TLB.
template <bool Walk>
bool walk(Soc *s, u32 va, u32 *pa, bool *tiny) {
    *tiny = false;
    u32 d;
    if (!table_read32<Walk>(s, (s->cpu->cp15.ttb & 0xFFFFC000u) | ((va >> 20) << 2), &d))
        return false;
    u32 second;
    switch (d & 3) {
    case 2: *pa = (d & 0xFFF00000u) | (va & 0x000FFFFFu); return true;
    case 1: second = (d & 0xFFFFFC00u) | (((va >> 12) & 0xFF) << 2); break;
    case 3: second = (d & 0xFFFFF000u) | (((va >> 10) & 0x3FF) << 2); break;
    default: return false;
    }
    u32 t;
    if (!table_read32<Walk>(s, second, &t))
        return false;
    switch (t & 3) {
    case 2: *pa = (t & 0xFFFFF000u) | (va & 0xFFF); return true;
    case 1: *pa = (t & 0xFFFF0000u) | (va & 0xFFFF); return true;
    case 3:
        *tiny = true;
        *pa = (t & 0xFFFFFC00u) | (va & 0x3FF);
        return true;
    default: return false;
    }
}

} // namespace

u32 soc_walk_read32(Soc *s, u32 p) {
    u32 v;
    table_read32<true>(s, p, &v);
    return v;
}

int soc_mmu_translate(Soc *s, u32 va, u32 *pa) {
    if (s->tlb_gen != s->cpu->cp15.generation)
        soc_tlb_flush(s);
    u32 tag = (va & ~0xFFFu) | 1u;
    TlbEntry *e = &s->tlb[(va >> 12) & 0xFFF];
    if (e->tag == tag) {
        *pa = e->phys | (va & 0xFFF);
        return 1;
    }
    u32 phys = va;
    bool tiny = false;
    if (s->cpu->cp15.mmu_enabled && !walk<true>(s, va, &phys, &tiny)) {
        if (s->xlate_fault_count < 20) {
            s->xlate_fault_count++;
            log_out("[HW] translation fault VA=%08X PC=%08X\n", va, s->cpu->r[15]);
        }
        return 0;
    }
    *pa = phys;
    // Tiny pages never enter the TLB: every access walks again. The walk may
    // have flushed the TLB (a newly marked page); the entry is filled
    // afterwards, under the new generation.
    if (!tiny)
        fill(s, &s->tlb[(va >> 12) & 0xFFF], va, phys);
    return 1;
}

bool soc_code_peek(void *user, u32 vaddr, u8 out[64]) {
    Soc *s = (Soc *)user;
    u32 pa = vaddr & ~63u;
    bool tiny;
    if (s->cpu->cp15.mmu_enabled && !walk<false>(s, pa, &pa, &tiny))
        return false;
    const u8 *host = nullptr;
    if (pa - SOC_RAM_BASE < SOC_RAM_SIZE)
        host = s->ram + (pa - SOC_RAM_BASE);
    else if (pa - SOC_SRAM_BASE < SOC_SRAM_SIZE)
        host = s->sram + (pa - SOC_SRAM_BASE);
    else if (pa >= s->rom_size)
        return false; // registers
    if (host) {
        std::memcpy(out, host, 64);
        return true;
    }
    // The boot ROM; past the end of the image it reads 0.
    for (u32 i = 0; i < 64; i++)
        out[i] = pa + i < s->rom_size ? s->rom[pa + i] : 0;
    return true;
}

// ---------------------------------------------------------------------------
// Save-state descriptor of one entry: its host pages are never stored (a load
// flushes the TLB).

static constexpr StateSpan kTlbSpans[] = {
    STATE_SPAN(TlbEntry, tag),
    STATE_SPAN(TlbEntry, phys),
    STATE_SPAN(TlbEntry, rd),
    STATE_SPAN(TlbEntry, wr),
};
static constexpr u32 kTlbHostPtrs[] = {STATE_HOST_PTR(TlbEntry, rd), STATE_HOST_PTR(TlbEntry, wr)};

const StateBlock tlb_state_block = {
    "tlb entry",  sizeof(TlbEntry),          alignof(TlbEntry), kTlbSpans, STATE_COUNT(kTlbSpans),
    kTlbHostPtrs, STATE_COUNT(kTlbHostPtrs), nullptr,           0,         nullptr,
};
