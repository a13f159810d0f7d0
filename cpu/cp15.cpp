// CP15 system control coprocessor: identification, control, translation
// table base, domain access, fault status/address, TCM regions and process
// IDs. Caches, TCMs and protection are not modelled; the bus performs the
// address translation from mmu_enabled, ttb and the generation kept here.
#include <cstdio>
#include "common/log.h"
#include "cpu/arm9.h"

// Every line a guest can make repeat (a soft reset in a loop, control or
// table-base writes in a loop, unknown registers) is capped per machine.
LOG_CAP(g_reset_cap, "[CP15] Reset", 200);
LOG_CAP(g_mmu_on_cap, "[CP15] MMU ENABLED", 200);
LOG_CAP(g_ttb_cap, "[CP15] TTB", 200);
LOG_CAP(g_tcm_cap, "[CP15] TCM base", 200);
LOG_CAP(g_read_unknown_cap, "[CP15] Read unknown", 200);
LOG_CAP(g_write_unknown_cap, "[CP15] Write unknown", 200);

void cp15_reset(Cp15 *cp) {
    const u32 generation = cp->generation;
    *cp = Cp15{};
    cp->id = 0x41069265; // ARM926EJ-S
    cp->cache_type = 0x1D172172;
    cp->tcm_status = 0x00010001;
    cp->control = 0x00000078;
    // The generation only moves forward so that translations cached before
    // the reset (fetch cache, TLB, JIT page table) are stale afterwards.
    cp->generation = generation + 1;
    log_out_capped(&g_reset_cap, "[CP15] Reset: ID=0x%08X\n", cp->id);
}

u32 cp15_read(Cp15 *cp, u32 crn, u32 crm, u32 op2) {
    switch (crn) {
    case 0:
        switch (op2) {
        case 0: return cp->id;
        case 1: return cp->cache_type;
        case 2: return cp->tcm_status;
        default: return 0;
        }
    case 1: return cp->control;
    case 2: return cp->ttb;
    case 3: return cp->dacr;
    case 5: return op2 == 0 ? cp->dfsr : cp->ifsr;
    case 6: return cp->far;
    case 7:
        // "Test and clean" (CRm 10 or 14, op2 3): with no cache to clean, the
        // answer is always "all clean" (Z set), so a guest's MRC r15 loop ends.
        if ((crm == 10 || crm == 14) && op2 == 3)
            return 0x40000000;
        break;
    case 9: return op2 == 0 ? cp->dtcm_region : cp->itcm_region;
    case 13: return op2 == 0 ? cp->fcse_pid : cp->context_id;
    default: break;
    }
    log_err_capped(&g_read_unknown_cap, "[CP15] Read unknown CRn=%u CRm=%u op2=%u\n", crn, crm, op2);
    return 0;
}

void (*cp15_c7_hook)(u32 crm, u32 op2, u32 value) = nullptr;

void cp15_write(Cp15 *cp, u32 crn, u32 crm, u32 op2, u32 value) {
    switch (crn) {
    case 1: {
        const u32 was_enabled = cp->mmu_enabled;
        cp->control = value | 0x78;
        cp->mmu_enabled = value & 1;
        cp->dcache_enabled = (value >> 2) & 1;
        cp->control_bit3 = (value >> 3) & 1;
        cp->icache_enabled = (value >> 12) & 1;
        cp->high_vectors = (value >> 13) & 1;
        if (cp->mmu_enabled != was_enabled)
            cp->generation++;
        if (!was_enabled && cp->mmu_enabled && log_cap_take(&g_mmu_on_cap, LOG_STDOUT)) {
            log_out("[CP15] MMU ENABLED! TTB=0x%08X HIVEC=%d\n", cp->ttb, (int)cp->high_vectors);
            log_out("[CP15] Control=0x%08X DC=%d IC=%d\n", cp->control, (int)cp->dcache_enabled,
                    (int)cp->icache_enabled);
        }
        return;
    }
    case 2:
        cp->generation++;
        cp->ttb = value & 0xFFFFC000u;
        log_out_capped(&g_ttb_cap, "[CP15] TTB=0x%08X\n", cp->ttb);
        return;
    case 3: cp->dacr = value; return;
    case 5:
        if (op2 == 0)
            cp->dfsr = value;
        else
            cp->ifsr = value;
        return;
    case 6: cp->far = value; return;
    case 7: // cache maintenance, write-buffer drain, wait for interrupt: no caches here,
        // but translated code made stale by I-cache maintenance must go
        if (cp15_c7_hook)
            cp15_c7_hook(crm, op2, value);
        return;
    case 8: cp->generation++; return; // every TLB operation
    case 9:
        if (op2 == 0) {
            cp->dtcm_region = value;
            log_out_capped(&g_tcm_cap, "[CP15] DTCM base=0x%08X\n", value);
        } else {
            cp->itcm_region = value;
            log_out_capped(&g_tcm_cap, "[CP15] ITCM base=0x%08X\n", value);
        }
        return;
    case 13:
        if (op2 == 0)
            cp->fcse_pid = value;
        else
            cp->context_id = value;
        return;
    default:
        log_err_capped(&g_write_unknown_cap, "[CP15] Write unknown CRn=%u CRm=%u op2=%u val=0x%08X\n", crn, crm, op2,
                       value);
        return;
    }
}

u32 cp15_translate(const Cp15 *cp, u32 vaddr, const u8 *buf, u32 buf_addr, u32 buf_len) {
    if (!cp->mmu_enabled || !buf)
        return vaddr;
    const u32 entry_addr = cp->ttb + (vaddr >> 20) * 4;
    // The entry must lie wholly inside the buffer (computed without overflow).
    if (entry_addr < buf_addr || buf_len < 4 || entry_addr - buf_addr > buf_len - 4)
        return vaddr;
    const u8 *p = buf + (entry_addr - buf_addr);
    const u32 entry = (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
    switch (entry & 3) {
    case 2: return (entry & 0xFFF00000u) | (vaddr & 0xFFFFFu);
    case 0: log_err("[CP15] MMU fault: vaddr=0x%08X L1[%u]=0x%08X\n", vaddr, vaddr >> 20, entry); return vaddr;
    default: return vaddr;
    }
}
