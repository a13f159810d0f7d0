// Save states: a 32-byte header, then the CPU record, the machine state, RAM,
// the system flash and the graphics engine's block, each as its in-memory
// image. A state loads only into a build with the same record sizes; loading
// keeps the running machine's host references, diagnostic settings, log
// counters and the memory card.
#include "hw/savestate.h"

#include <cstdlib>
#include <cstring>

#include "hw/soc.h"
#include "jit/jit.h"

namespace {

constexpr u32 kMagic = 'K' | 'S' << 8 | 'V' << 16 | (u32)'S' << 24;
constexpr u32 kVersion = 1;

void header_words(u32 w[8]) {
    w[0] = kMagic;
    w[1] = kVersion;
    w[2] = (u32)sizeof(Arm9Cpu);
    w[3] = (u32)sizeof(Soc);
    w[4] = SOC_RAM_SIZE;
    w[5] = SYSFLASH_SIZE;
    w[6] = ge_state_size();
    w[7] = 0;
}

// Puts back into the loaded record `s` what a load keeps from the running
// machine `keep`.
void keep_running_fields(Soc *s, const Soc *keep) {
    // Host references.
    s->cpu = keep->cpu;
    s->rom = keep->rom;
    s->rom_size = keep->rom_size;
    s->ram = keep->ram;
    s->disc = keep->disc;
    s->framebuffer = keep->framebuffer;
    s->sink = keep->sink;
    s->card.image = keep->card.image;
    s->flash.image = keep->flash.image;
    s->cdsp.disc = keep->cdsp.disc;
    s->dsp.ram = keep->dsp.ram;
    s->dsp.ram_base = keep->dsp.ram_base;
    s->dsp.ram_size = keep->dsp.ram_size;
    s->snd.reader_user = keep->snd.reader_user;
    s->snd.reader = keep->snd.reader;
    s->snd.hook_user = keep->snd.hook_user;
    s->snd.hook = keep->snd.hook;
    s->ge.ram = keep->ge.ram;
    // The memory card belongs to the running machine.
    s->card.changed = keep->card.changed;
    // Diagnostic settings.
    s->ge.log_flag = keep->ge.log_flag;
    s->ge.trace_flag = keep->ge.trace_flag;
    s->ge.no_depth = keep->ge.no_depth;
    s->ge.no_3d = keep->ge.no_3d;
    std::memcpy(s->trace_pcs, keep->trace_pcs, sizeof s->trace_pcs);
    s->trace_pc_count = keep->trace_pc_count;
    s->puts_pc = keep->puts_pc;
    s->puts_reg = keep->puts_reg;
    s->trace_from = keep->trace_from;
    s->watch_addr = keep->watch_addr;
    s->watch_len = keep->watch_len;
    s->profile_on = keep->profile_on;
    std::memcpy(s->bp, keep->bp, sizeof s->bp);
    s->bp_count = keep->bp_count;
    s->trace_left = keep->trace_left;
    s->iohist_first = keep->iohist_first;
    s->iohist_end = keep->iohist_end;
    s->iohist_filter = keep->iohist_filter;
    s->iohist_active = keep->iohist_active;
    s->sched.iohist_parsed = keep->sched.iohist_parsed;
    // Log counters.
    s->ve.log_count = keep->ve.log_count;
    s->dma.log_count = keep->dma.log_count;
    s->lcd.log_count = keep->lcd.log_count;
    s->spi.log_count = keep->spi.log_count;
    s->cd.serial_log_count = keep->cd.serial_log_count;
    s->xlate_fault_count = keep->xlate_fault_count;
    // A state is taken between frames: nothing is pending in it.
    s->bp_hit = 0;
    s->sched.reset_pending = 0;
}

} // namespace

u64 soc_state_size(Soc *) {
    return sizeof(StateHeader) + sizeof(Arm9Cpu) + sizeof(Soc) + (u64)SOC_RAM_SIZE + SYSFLASH_SIZE +
           ge_state_size();
}

bool soc_state_save(Soc *s, u8 *buf, u64 size) {
    if (!buf || size < soc_state_size(s))
        return false;
    StateHeader h;
    header_words(h.words);
    u8 *p = buf;
    std::memcpy(p, &h, sizeof h);
    p += sizeof h;
    std::memcpy(p, s->cpu, sizeof(Arm9Cpu));
    p += sizeof(Arm9Cpu);
    std::memcpy(p, s, sizeof(Soc));
    p += sizeof(Soc);
    std::memcpy(p, s->ram, SOC_RAM_SIZE);
    p += SOC_RAM_SIZE;
    std::memcpy(p, s->flash.image, SYSFLASH_SIZE);
    p += SYSFLASH_SIZE;
    ge_save_state(p);
    return true;
}

bool soc_state_load(Soc *s, const u8 *buf, u64 size) {
    if (!buf || size < soc_state_size(s))
        return false;
    u32 want[8], got[8];
    header_words(want);
    std::memcpy(got, buf, sizeof got);
    for (int i = 0; i < 7; i++)
        if (got[i] != want[i])
            return false;
    Soc *keep = (Soc *)std::malloc(sizeof(Soc));
    if (!keep)
        return false;
    std::memcpy(keep, s, sizeof(Soc));

    const u8 *p = buf + sizeof(StateHeader);
    Arm9Cpu *cpu = s->cpu;
    Arm9Bus bus = cpu->bus;
    std::memcpy(cpu, p, sizeof(Arm9Cpu));
    cpu->bus = bus;
    cpu->fetch_page = nullptr;
    p += sizeof(Arm9Cpu);

    std::memcpy(s, p, sizeof(Soc));
    keep_running_fields(s, keep);
    std::free(keep);
    p += sizeof(Soc);

    std::memcpy(s->ram, p, SOC_RAM_SIZE);
    p += SOC_RAM_SIZE;
    std::memcpy(s->flash.image, p, SYSFLASH_SIZE);
    p += SYSFLASH_SIZE;
    ge_load_state(p);

    // Start with an empty TLB and no page-table marks.
    s->mark_ttb = ~cpu->cp15.ttb;
    soc_tlb_flush(s);
    jit_flush();
    jit_set_irq_flags(&s->ic.irq_output);
    return true;
}
