// Interrupt controller: line levels, edge latches, priorities and the two
// outputs, plus the 0xDC00xxxx register block.
#include "hw/intc.h"

#include <cstring>

#include "cpu/arm9.h"
#include "hw/soc.h"
#include "jit/jit.h"

// The memset also zeroes every priority, enable, latch and saved limit, so only the limits and the
// polarity need setting afterwards.
void ic_reset(Soc *s) {
    IntCtrl *ic = &s->ic;
    std::memset(ic, 0, sizeof(*ic));
    // A limit of 8 lies above every priority value (0-7), so after reset any enabled pending line
    // can drive its output.
    ic->irq_limit = 8;
    ic->fiq_limit = 8;
    ic->polarity = 0xFFFFFFFFu;
    ic_update_outputs(s);
}

int ic_winner(const IntCtrl *ic, u32 candidates, u32 limit) {
    int best = -1;
    u32 best_prio = limit;
    while (candidates) {
        int line = __builtin_ctz(candidates);
        candidates &= candidates - 1;
        u32 p = ic->priority[line];
        if (p < best_prio) {
            best_prio = p;
            best = line;
        }
    }
    return best;
}

void ic_update_outputs(Soc *s) {
    IntCtrl *ic = &s->ic;
    u32 old_irq = ic->irq_output;
    u32 old_fiq = ic->fiq_output;
    ic->irq_output = ic_winner(ic, ic->pending & ic->irq_enable, ic->irq_limit) >= 0 ? 1 : 0;
    ic->fiq_output = ic_winner(ic, ic->pending & ic->fiq_enable, ic->fiq_limit) >= 0 ? 1 : 0;
    // Only a rise from 0 to 1 stops the JIT; an output that falls or stays up does not.
    if ((!old_irq && ic->irq_output) || (!old_fiq && ic->fiq_output))
        jit_halt_for_interrupt();
}

static void ic_recompute_pending(IntCtrl *ic) {
    ic->pending = (ic->level & ~ic->edge_mode) | (ic->edge_latch & ic->edge_mode);
}

void ic_update_lines(Soc *s) {
    IntCtrl *ic = &s->ic;
    // A bit is active when raw equals polarity: raw 0 with polarity 0 makes an active-low line
    // active.
    u32 new_level = ~(ic->raw ^ ic->polarity);
    // Latches only lines that are active now and were not before. A latch stays set until an
    // edge-acknowledge write clears it, even after the level drops.
    ic->edge_latch |= new_level & ~ic->level;
    ic->level = new_level;
    ic_recompute_pending(ic);
    ic_update_outputs(s);
}

void ic_set_line(Soc *s, u32 line, u32 level) {
    IntCtrl *ic = &s->ic;
    u32 bit = 1u << (line & 31);
    u32 raw = level ? (ic->raw | bit) : (ic->raw & ~bit);
    // An unchanged raw bit returns early, so repeating a level neither recomputes anything nor
    // produces a new edge.
    if (raw == ic->raw)
        return;
    ic->raw = raw;
    ic_update_lines(s);
}

void ic_deliver(Soc *s) {
    IntCtrl *ic = &s->ic;
    Arm9Cpu *cpu = s->cpu;
    // FIQ is tried first; when it is masked by the CPSR, a raised IRQ can still be taken in the
    // same call.
    if (ic->fiq_output && !(cpu->cpsr & ARM9_CPSR_F)) {
        arm9_fiq(cpu);
        return;
    }
    if (ic->irq_output && !(cpu->cpsr & ARM9_CPSR_I)) {
        // The winning line is found only for the per-line counters; the limits change only through
        // the acknowledge register.
        int line = ic_winner(ic, ic->pending & ic->irq_enable, ic->irq_limit);
        if (line >= 0)
            s->irq_per_line[line]++;
        arm9_irq(cpu);
        s->irq_count++;
    }
}

// Acknowledge read of one output: the limit rises to the priority of the line
// being served (line 0 when nothing is due) and the old limit is kept.
static u32 ic_acknowledge(Soc *s, u32 enable, u8 *limit, u8 *saved) {
    IntCtrl *ic = &s->ic;
    s->ic_ack_reads++;
    int line = ic_winner(ic, ic->pending & enable, *limit);
    if (line < 0)
        line = 0;
    *saved = *limit;
    *limit = ic->priority[line];
    ic_update_outputs(s);
    return (u32)line;
}

u32 ic_read(Soc *s, u32 addr) {
    IntCtrl *ic = &s->ic;
    // Bits 8-9 choose the part: 0 IRQ, 1 FIQ, 2 polarity and edge mode, 3 the per-line priority
    // words.
    u32 sub = (addr >> 8) & 3;
    u32 off = addr & 0xFF;
    if (sub < 2) {
        bool fiq = sub == 1;
        u32 enable = fiq ? ic->fiq_enable : ic->irq_enable;
        u8 *limit = fiq ? &ic->fiq_limit : &ic->irq_limit;
        u8 *saved = fiq ? &ic->saved_fiq_limit : &ic->saved_irq_limit;
        switch (off) {
        case 0x00: return ic->pending & enable;
        case 0x04: return ic->pending;
        case 0x08:
        case 0x0C: return enable;
        case 0x20: {
            // The same choice as an acknowledge, but without changing the limit or the counters.
            int line = ic_winner(ic, ic->pending & enable, *limit);
            return line < 0 ? 0 : (u32)line;
        }
        case 0x24: return ic_acknowledge(s, enable, limit, saved);
        case 0x28: return *saved;
        case 0x2C: return *limit;
        default: break;
        }
    } else if (sub == 2) {
        switch (off) {
        case 0x00: return ic->polarity;
        case 0x04: return ic->edge_mode;
        case 0x08: return 0;
        default: break;
        }
    } else if (!(off & 0x80)) {
        // One word per line, four bytes apart, at offsets below 0x80.
        return ic->priority[(off >> 2) & 31];
    }
    soc_log_unknown_io(s, addr, 0, 32, 0);
    return 0;
}

void ic_write(Soc *s, u32 addr, u32 value) {
    IntCtrl *ic = &s->ic;
    u32 sub = (addr >> 8) & 3;
    u32 off = addr & 0xFF;
    if (sub < 2) {
        bool fiq = sub == 1;
        u32 *enable = fiq ? &ic->fiq_enable : &ic->irq_enable;
        u8 *limit = fiq ? &ic->fiq_limit : &ic->irq_limit;
        switch (off) {
        case 0x04:
            // Each 1 bit clears that line's edge latch; level-mode lines are unaffected because
            // they pend from their level.
            ic->edge_latch &= ~value;
            ic_recompute_pending(ic);
            break;
        // Set and clear take bit masks, so 0 bits leave the other lines' enables as they are.
        case 0x08: *enable |= value; break;
        case 0x0C: *enable &= ~value; break;
        // Four bits keep the limit within the 0-15 range the save-state check accepts.
        case 0x2C: *limit = (u8)(value & 0xF); break;
        default: soc_log_unknown_io(s, addr, 1, 32, value); break;
        }
    } else if (sub == 2) {
        switch (off) {
        case 0x00:
            ic->polarity = value;
            ic_update_lines(s);
            break;
        case 0x04:
            ic->edge_mode = value;
            ic_update_lines(s);
            break;
        case 0x08: break;
        default: soc_log_unknown_io(s, addr, 1, 32, value); break;
        }
    } else if (!(off & 0x80)) {
        // Three bits keep each priority within the 0-7 range the save-state check accepts.
        ic->priority[(off >> 2) & 31] = (u8)(value & 7);
    } else {
        soc_log_unknown_io(s, addr, 1, 32, value);
    }
    // Runs after every write, including ones to offsets the block does not decode.
    ic_update_outputs(s);
}

// ---------------------------------------------------------------------------
// Save-state descriptor

static constexpr StateSpan kIcSpans[] = {
    STATE_SPAN(IntCtrl, raw),
    STATE_SPAN(IntCtrl, level),
    STATE_SPAN(IntCtrl, edge_latch),
    STATE_SPAN(IntCtrl, pending),
    STATE_SPAN(IntCtrl, irq_enable),
    STATE_SPAN(IntCtrl, fiq_enable),
    STATE_SPAN(IntCtrl, saved_irq_limit),
    STATE_SPAN(IntCtrl, saved_fiq_limit),
    STATE_SPAN(IntCtrl, irq_limit),
    STATE_SPAN(IntCtrl, fiq_limit),
    STATE_SPAN(IntCtrl, polarity),
    STATE_SPAN(IntCtrl, edge_mode),
    STATE_SPAN(IntCtrl, priority),
    STATE_SPAN(IntCtrl, irq_output),
    STATE_SPAN(IntCtrl, fiq_output),
};

// Priorities 0-7 (they become limits), limits 0-15, outputs 0 or 1.
static bool ic_state_valid(const void *stored) {
    const IntCtrl *ic = (const IntCtrl *)stored;
    for (u8 p : ic->priority)
        if (p > 7)
            return false;
    if (ic->irq_limit > 15 || ic->fiq_limit > 15 || ic->saved_irq_limit > 15 || ic->saved_fiq_limit > 15)
        return false;
    return ic->irq_output <= 1 && ic->fiq_output <= 1;
}

// The block lists no host pointers and no kept fields, so a load takes every field of the record
// from the state.
const StateBlock ic_state_block = {
    "interrupt controller", sizeof(IntCtrl), alignof(IntCtrl), kIcSpans, STATE_COUNT(kIcSpans), nullptr, 0, nullptr, 0,
    ic_state_valid,
};
