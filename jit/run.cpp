// The run driver: one run of translated code per call, the registers copied
// between the CPU record and the library around it, and the hand-back of
// what the translated code must not execute itself to the interpreter.
//
// The library holds r0-r15, the CPSR, s0-s31 and the FPSCR's compare flags;
// the CPU record holds everything (banked registers, SPSR, CP15, FPSCR's
// other fields) and is the only truth between runs.
//
// When a run stops: at the end of its budget (the block end where the
// cycles run out, which the frame loop caps at one 256-cycle slice); at a
// hand-back or an MSR request, at once (the block ends there); right after a
// store that dropped translations or raised an interrupt output (the
// library's memory-abort halt, tested after every access through the
// callbacks; the interpreter finishes the store's instruction); and at an
// I-cache invalidation (MCR p15 c7) that dropped code. Each of these points
// follows from the guest's instructions and what a save state holds. A halt
// that waited for the library's dispatcher would not: blocks linked to each
// other test only the cycle budget, and which are linked depends on what was
// translated before. So the bridge raises none from memory callbacks, and
// the library's return stack buffer, whose predicted returns skip the
// budget test, stays off (jit/env.cpp).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "jit/alu.h"
#include "jit/bridge.h"

using Dynarmic::HaltReason;

namespace {

// Once-per-process settings.
struct RunSettings {
    u32 epoch = ~0u;
    u64 budget;   // VFLASH_JITBUDGET, 0 = no cap
    u32 flush;    // VFLASH_JITFLUSH
    s64 log_left; // VFLASH_JITLOG
    bool stats;   // VFLASH_JITSTATS
};
RunSettings g_run;
u32 g_flush_generation = 0;
LOG_CAP(g_no_progress_cap, "[JIT] no progress", 10);

RunSettings &settings() {
    if (g_run.epoch != env_cache_epoch()) {
        g_run.epoch = env_cache_epoch();
        const char *v = env_get_once("VFLASH_JITBUDGET");
        g_run.budget = v ? std::strtoull(v, nullptr, 0) : 0;
        v = env_get_once("VFLASH_JITFLUSH");
        g_run.flush = v ? (u32)std::strtoul(v, nullptr, 10) : 0;
        v = env_get_once("VFLASH_JITLOG");
        g_run.log_left = v ? std::strtoll(v, nullptr, 10) : 0;
        g_run.stats = env_is_set_once("VFLASH_JITSTATS");
    }
    return g_run;
}

constexpr u32 kCpsrJitBits = 0xF80000FFu;
constexpr HaltReason kBridgeHalts = JIT_HALT_HANDBACK | JIT_HALT_INTERRUPT | JIT_HALT_ABORT | JIT_HALT_CODE;
constexpr u64 kLinesBeforeClear = 4096;

inline u32 ror32(u32 v, u32 n) { return n ? (v >> n) | (v << (32 - n)) : v; }

u64 now_ns() {
    return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Between runs the library keeps what the last run left in its registers;
// the CPSR and FPSCR are stored into it (each a conversion into the
// library's own layout) only when the record's differ from that, which
// after most runs they do not.
void copy_in(Bridge *b, const Arm9Cpu *cpu) {
    std::memcpy(b->lib_regs, cpu->r, sizeof cpu->r);
    // The library sees the bits this CPU uses: flags, Q, I, F, T and the
    // mode (no IT state, GE bits or endianness of later architectures).
    const u32 cpsr = cpu->cpsr & kCpsrJitBits;
    if (!b->lib_state_valid || cpsr != b->lib_cpsr) {
        b->jit->SetCpsr(cpsr);
        b->lib_cpsr = cpsr;
    }
    // The VFP registers rarely change between runs: stores only when they did.
    u32 *ext = b->lib_ext_regs;
    if (std::memcmp(ext, cpu->vfp_s, sizeof cpu->vfp_s) != 0)
        std::memcpy(ext, cpu->vfp_s, sizeof cpu->vfp_s);
    // The VFP of this system rounds to nearest, keeps denormals and NaN
    // payloads and runs scalar whatever the FPSCR's control fields say
    // (they are stored only); the library sees none of them, so both engines
    // compute alike. Its FPSCR carries the compare flags alone.
    const u32 fpscr = cpu->fpscr & 0xF0000000u;
    if (!b->lib_state_valid || fpscr != b->lib_fpscr) {
        b->jit->SetFpscr(fpscr);
        b->lib_fpscr = fpscr;
    }
    b->lib_state_valid = 1;
}

void handback_step(Bridge *b, Arm9Cpu *cpu) {
    RunSettings &set = settings();
    if (set.log_left <= 0) {
        arm9_step(cpu);
        return;
    }
    set.log_left--;
    const u32 pc = cpu->r[15], cpsr = cpu->cpsr;
    const u32 insn =
        cpu->thumb_mirror ? cpu->bus.read16(cpu->bus.user, pc) & 0xFFFF : cpu->bus.read32(cpu->bus.user, pc);
    arm9_step(cpu);
    log_out("[JIT] %s %08X %08X cpsr %08X -> pc %08X cpsr %08X sp %08X lr %08X cyc %llu\n",
            b->handback_svc ? "svc" : "int", pc, insn, cpsr, cpu->r[15], cpu->cpsr, cpu->r[13], cpu->r[14],
            (unsigned long long)cpu->cycles);
}

// The instruction whose store ended a run, run again on the interpreter: its
// fetch gives the word the library translated (the store may have written
// over it), the bytes it has written already (below the stop's end: an
// instruction's stores go up in address) are not written again, and a swap
// reads the word its store replaced.
struct FinishBus {
    Arm9Bus bus; // the real one
    const Bridge::StoreStop *stop;
    u32 insn_addr, insn_size, insn; // the address aligned to the size
    bool old_read;
};
FinishBus g_finish;

u32 finish_old(u32 a, u32 size, u32 *v) {
    if (size == g_finish.insn_size && (a & ~(size - 1)) == g_finish.insn_addr) {
        *v = g_finish.insn;
        return 1;
    }
    const Bridge::StoreStop &st = *g_finish.stop;
    if (!st.has_old || g_finish.old_read || (a & ~3u) != st.old_addr)
        return 0;
    g_finish.old_read = true;
    *v = st.old_value >> (8 * (a & 3));
    return 1;
}
u32 finish_read32(void *u, u32 a) {
    u32 v;
    return finish_old(a, 4, &v) ? v : g_finish.bus.read32(u, a);
}
u32 finish_read16(void *u, u32 a) {
    u32 v;
    return finish_old(a, 2, &v) ? v & 0xFFFF : g_finish.bus.read16(u, a);
}
u32 finish_read8(void *u, u32 a) {
    u32 v;
    return finish_old(a, 1, &v) ? v & 0xFF : g_finish.bus.read8(u, a);
}
void finish_write32(void *u, u32 a, u32 v) {
    if (a >= g_finish.stop->end)
        g_finish.bus.write32(u, a, v);
}
void finish_write16(void *u, u32 a, u32 v) {
    if (a >= g_finish.stop->end)
        g_finish.bus.write16(u, a, v);
}
void finish_write8(void *u, u32 a, u32 v) {
    if (a >= g_finish.stop->end)
        g_finish.bus.write8(u, a, v);
}

// Points the record's data accesses and its fetch (through the bus, not the
// page it caches) at the finishing bus; the real bus stays in g_finish.
void use_finish_bus(Arm9Cpu *c, const Bridge::StoreStop *stop, u32 insn_addr, u32 size, u32 insn) {
    g_finish = {c->bus, stop, insn_addr, size, insn, false};
    c->fetch_page = nullptr;
    c->bus.read_page = nullptr;
    c->bus.read32 = finish_read32;
    c->bus.read16 = finish_read16;
    c->bus.read8 = finish_read8;
    c->bus.write32 = finish_write32;
    c->bus.write16 = finish_write16;
    c->bus.write8 = finish_write8;
}

// The base register an ARM store moved before its store ended the run, and
// its value before: the library applies the writeback of single and
// doubleword stores and of VFP multiple stores before their first store, and
// that of STM after every register but the PC. False when it has moved
// nothing.
bool base_before_store(const Arm9Cpu *cpu, u32 w, u32 end, u32 *reg, u32 *value) {
    const u32 n = (w >> 16) & 15, rn = cpu->r[n];
    const bool up = (w >> 23) & 1, pre = (w >> 24) & 1, wb = (w >> 21) & 1;
    u32 off;
    switch ((w >> 25) & 7) {
    case 2: off = w & 0xFFF; break; // STR, STRB, immediate offset
    case 3: {                       // register offset, shifted by an immediate
        const u32 rm = cpu->r[w & 15], amount = (w >> 7) & 31;
        switch ((w >> 5) & 3) {
        case 0: off = rm << amount; break;
        case 1: off = amount ? rm >> amount : 0; break;
        case 2: off = (u32)((s32)rm >> (amount ? amount : 31)); break;
        default: off = amount ? (rm >> amount) | (rm << (32 - amount)) : ((cpu->cpsr >> 29) & 1) << 31 | rm >> 1;
        }
        break;
    }
    case 0: off = (w >> 22) & 1 ? ((w >> 4) & 0xF0) | (w & 15) : cpu->r[w & 15]; break; // STRH, STRD
    case 6: off = (w & 0xFF) * 4; break;                                                // VSTM
    case 4: {                                                                           // STM
        const u32 bytes = 4 * (u32)__builtin_popcount(w & 0xFFFF);
        if (!wb || !((w >> 15) & 1))
            return false;
        const u32 pc_word = up ? rn - 4 + (pre ? 4 : 0) : rn + bytes - (pre ? 4 : 0);
        if (end - 4 != pc_word) // the PC's word went last, after the writeback
            return false;
        *reg = n;
        *value = up ? rn - bytes : rn + bytes;
        return true;
    }
    default: return false;
    }
    const bool moved = ((w >> 25) & 7) == 6 ? wb : !pre || wb;
    if (!moved || n == 15)
        return false;
    *reg = n;
    *value = up ? rn - off : rn + off;
    return true;
}

// The run ended right after a store (write_common): the library's registers
// stand at the store's instruction, the base register possibly moved, and
// the cycles of the block up to it not yet counted (the mark the block left
// before the instruction holds them; a block that begins with a conditional
// store leaves none, and nothing came before it: D31 holds no mark of that
// address there). The interpreter then executes the instruction again
// without the stores it has finished.
void finish_stopped_store(Bridge *b, Arm9Cpu *cpu) {
    u32 *mark = b->lib_ext_regs + kJitD31Lo; // cycles before, address
    if (mark[1] == cpu->r[15])
        cpu->cycles += mark[0];
    mark[0] = mark[1] = 0;
    const u32 pc = cpu->r[15], size = cpu->thumb_mirror ? 2 : 4;
    const u32 insn = b->translated_word(pc, size);
    u32 reg, value;
    if (size == 4 && base_before_store(cpu, insn, b->stop.end, &reg, &value))
        cpu->r[reg] = value;
    b->given_back++;
    use_finish_bus(cpu, &b->stop, pc & ~(size - 1), size, insn);
    handback_step(b, cpu);
    cpu->bus = g_finish.bus;
    cpu->fetch_page = nullptr;
    b->stop = {};
}

} // namespace

void jit_copy_state_out(Bridge *b) {
    Arm9Cpu *cpu = b->cpu;
    std::memcpy(cpu->r, b->lib_regs, sizeof cpu->r);
    // The library's values as they are (bits outside the masks included):
    // when they hold more than the record gives back, the next copy-in
    // differs and stores the record's.
    b->lib_cpsr = b->jit->Cpsr();
    cpu->cpsr = (b->lib_cpsr & kCpsrJitBits) | (cpu->cpsr & ~kCpsrJitBits);
    cpu->thumb_mirror = (cpu->cpsr >> 5) & 1;
    std::memcpy(cpu->vfp_s, b->lib_ext_regs, sizeof cpu->vfp_s);
    b->lib_fpscr = b->jit->Fpscr();
    cpu->fpscr = (cpu->fpscr & 0x0FFFFFFFu) | (b->lib_fpscr & 0xF0000000u);
    b->lib_state_valid = 1;
}

void (*jit_test_after_run)(Bridge *b, Arm9Cpu *cpu) = nullptr;

bool jit_stats_enabled() { return settings().stats; }

namespace {

u8 run_slice(Bridge *b, Arm9Cpu *cpu, u64 target, bool single_step) {
    RunSettings &set = settings();
    // A new translation regime (MMU, table base, domains, FCSE PID) makes
    // every translation and mapping suspect.
    const Cp15 &cp = cpu->cp15;
    const u32 *seen = b->cp15_seen;
    if (cp.control != seen[3] || cp.ttb != seen[4] || cp.dacr != seen[5] || cp.fcse_pid != seen[11]) {
        std::memcpy(b->cp15_seen, &cpu->cp15, sizeof b->cp15_seen);
        b->clears++;
        b->forget_code();
        b->forget_misses();
    } else if (b->code.since_clear >= kLinesBeforeClear) {
        // A count the save state holds: the clear comes at the same run
        // after a load.
        b->forget_code();
    }
    b->resync_page_table();

    b->budget = target > cpu->cycles ? target - cpu->cycles : 1;
    if (set.budget && set.budget < b->budget)
        b->budget = set.budget;
    b->ticks_used = 0;
    b->ticks_credit = 0;
    b->handback = 0;
    b->handback_svc = 0;
    b->code.dropped = 0;
    b->xl.active = 0;
    copy_in(b, cpu);
    // The bridge raises its halts only during a run, and the run returns
    // them: a run that returned none leaves none to clear (each clear is an
    // atomic operation in the library).
    if (b->halt_left) {
        b->jit->ClearHalt(kBridgeHalts);
        b->halt_left = 0;
    }
    b->runs++;
    b->running = 1;
    b->abort_requested = 0;
    // An interrupt the CPU takes is already pending (raised between runs,
    // by the peripherals clocked after the last slice): the interpreter
    // takes it after one instruction, and so does the JIT.
    if (jit_interrupt_due(b, cpu))
        single_step = true;
    b->stepping = single_step;
    b->stop = {};
    const u64 t0 = set.stats ? now_ns() : 0;
    const HaltReason hr = single_step ? b->jit->Step() : b->jit->Run();
    b->running = 0;
    if ((u32)hr & (u32)kBridgeHalts)
        b->halt_left = 1;
    if (b->abort_requested) {
        // The guest's soft reset replaced the record: nothing comes back.
        cpu->cycles += b->ticks_used;
        return 1;
    }
    if (set.stats)
        b->run_ns += now_ns() - t0;
    const u64 ticks = b->ticks_used - std::min(b->ticks_credit, b->ticks_used);
    b->cycles_run += ticks;

    if (b->stop.pending) {
        jit_copy_state_out(b);
        if (jit_test_after_run)
            jit_test_after_run(b, cpu);
        cpu->cycles += ticks;
        finish_stopped_store(b, cpu);
        return 1;
    }

    if (b->ticks_used == 0 && !b->handback && !Dynarmic::Has(hr, JIT_HALT_INTERRUPT)) {
        log_out_capped(&g_no_progress_cap, "[JIT] no progress at %08X (halt %08X), interpreted\n", b->jit->Regs()[15],
                       (u32)hr);
        jit_copy_state_out(b);
        arm9_step(cpu);
        return 1;
    }
    jit_copy_state_out(b);
    if (jit_test_after_run)
        jit_test_after_run(b, cpu);
    cpu->cycles += ticks;
    if (!b->handback)
        return 0;

    b->given_back += b->handback_count;
    if (b->handback_svc)
        cpu->r[15] -= cpu->thumb_mirror ? 2 : 4;
    else
        cpu->r[15] = b->handback_pc;
    if (set.stats)
        b->handback_sites[cpu->r[15] | cpu->thumb_mirror]++;
    for (u64 i = 0; i < b->handback_count && !b->abort_requested; i++) {
        // The CPU state the interpreter works on is the record's: thumb_mirror
        // follows the record's T bit for each instruction.
        cpu->thumb_mirror = (cpu->cpsr >> 5) & 1;
        handback_step(b, cpu);
    }
    // The cross-check compares single instructions: it interprets nothing more.
    if (!single_step)
        jit_interpret_hot(b, cpu, target);
    return 1;
}

} // namespace

void jit_interpret(Bridge *b, Arm9Cpu *cpu, u64 target) {
    const u32 epoch = cpu->reset_epoch;
    do
        arm9_step(cpu);
    while (cpu->cycles < target && cpu->reset_epoch == epoch && !b->abort_requested && !jit_interrupt_due(b, cpu));
}

bool jit_interpret_hot(Bridge *b, Arm9Cpu *cpu, u64 target) {
    // A soft reset (requested by a store, serviced by the frame loop) or a
    // reset of the record ends the stretch. A request made by the
    // instruction handed back just before counts too.
    const u32 epoch = cpu->reset_epoch;
    bool stepped = false;
    u32 line = ~0u;
    u64 until = 0;
    while (cpu->cycles < target && cpu->reset_epoch == epoch && !b->abort_requested) {
        if (cpu->r[15] >> 6 != line) {
            line = cpu->r[15] >> 6;
            if (!b->line_hot(line))
                return stepped;
            until = b->code.hot.until[jit_lines_hot_slot(&b->code, line)];
        }
        // Settled (or the clock went back, a reset): translated again from
        // the next run on.
        if (cpu->cycles >= until || until - cpu->cycles > JitCodeLines::kHotSpan) {
            jit_lines_cool(&b->code, line);
            return false;
        }
        if (jit_interrupt_due(b, cpu))
            return false;
        arm9_step(cpu);
        stepped = true;
    }
    return false;
}

u8 jit_run_slice(Bridge *b, Arm9Cpu *cpu, u64 target, bool single_step) {
    const u8 result = run_slice(b, cpu, target, single_step);
    if (b->watchdog)
        jit_watchdog_publish(b->watchdog.get(), cpu->r[15], cpu->cpsr, cpu->cycles, b->runs, b->cycles_run);
    return result;
}

// ---------------------------------------------------------------------------
// Callbacks that end or steer a run.
// ---------------------------------------------------------------------------

void Bridge::ExceptionRaised(u32 pc, Dynarmic::A32::Exception e) {
    if (probe)
        return probe->ExceptionRaised(pc, e);
    resync_page_table();
    // An exception the library raised itself, for a word the rules let
    // through: it counted the word's ticks, which the interpreter charges
    // again when it executes the word.
    // A word handed back only where it begins a block (a conditional VFP
    // store or flag write, rules.cpp) was charged nothing: anywhere else the
    // library translates it and raises nothing for it, so an exception at
    // it is that hand-back, and the word alone tells.
    const bool thumb = (jit->Cpsr() >> 5) & 1;
    if (line_hot(pc >> 6)) {
        // Handed back as hot: the library did not count it.
    } else if (thumb) {
        const u32 half = translated_word(pc, 2);
        if (jit_thumb_rule(half) == JIT_TRANSLATE)
            ticks_credit += arm9_cycles_for(half, true);
    } else {
        const u32 word = translated_word(pc, 4);
        if ((env.halt_on_memory ? jit_arm_first_rule(word) : jit_arm_rule(word)) != JIT_HANDBACK)
            ticks_credit += arm9_cycles_for(word, false);
    }
    handback = 1;
    handback_pc = pc;
    handback_count = 1;
    jit->HaltExecution(JIT_HALT_HANDBACK);
}

void Bridge::InterpreterFallback(u32 pc, size_t num_instructions) {
    if (probe)
        return probe->InterpreterFallback(pc, num_instructions);
    resync_page_table();
    handback = 1;
    handback_pc = pc;
    handback_count = num_instructions;
    jit->HaltExecution(JIT_HALT_HANDBACK);
}

// A conditional instruction that writes the flags (a multiply, a saturating
// add) and began a block, whose condition passed: the interpreter executes
// it on a copy of the CPU record that holds the library's registers, and
// they go back (the library has charged its cycles).
void Bridge::run_conditional_first(u32 at, u32 word) {
    // The record is not the truth during a run (the run's copy-out
    // overwrites its registers): the interpreter works on it in place.
    const u64 cycles = cpu->cycles;
    const u32 cpsr = cpu->cpsr;
    std::memcpy(cpu->r, lib_regs, sizeof cpu->r);
    cpu->r[15] = at;
    cpu->cpsr = (jit->Cpsr() & kCpsrJitBits) | (cpsr & ~kCpsrJitBits);
    const Bridge::StoreStop none = {};
    use_finish_bus(cpu, &none, at, 4, word);
    arm9_step(cpu);
    cpu->bus = g_finish.bus;
    cpu->fetch_page = nullptr;
    std::memcpy(lib_regs, cpu->r, 15 * sizeof(u32));
    jit->SetCpsr(cpu->cpsr & kCpsrJitBits);
    cpu->cycles = cycles;
    cpu->cpsr = cpsr;
}

// A software interrupt in translated code: a real one, or a site the rules
// put for a word the bridge applies itself (rules.cpp). The word read back
// where the translation read it tells which; a site's condition has passed.
void Bridge::CallSVC(u32 swi) {
    if (probe)
        return probe->CallSVC(swi);
    resync_page_table();
    const u32 c = jit->Cpsr();
    const bool thumb = (c >> 5) & 1;
    const u32 at = lib_regs[15] - (thumb ? 2 : 4);
    const u32 w = thumb ? 0 : translated_word(at, 4);
    const JitRule rule = thumb ? JIT_TRANSLATE : jit_arm_first_rule(w);
    if (rule != JIT_MSR && rule != JIT_ICACHE) {
        // A software interrupt: the interpreter executes the SWI (the
        // library has already moved past it).
        handback = 1;
        handback_svc = 1;
        handback_pc = 0;
        handback_count = 1;
        jit->HaltExecution(JIT_HALT_HANDBACK);
        return;
    }
    // Most sites are conditional compares and flag-setting arithmetic that
    // began a block: executed here, they need neither the record nor the
    // bus. An MSR or MCR word is none.
    u32 cpsr = c & kCpsrJitBits;
    if (jit_alu_execute(w, at, lib_regs, &cpsr)) {
        if (cpsr != c)
            jit->SetCpsr(cpsr);
        return;
    }
    if (jit_arm_rule(w) == JIT_TRANSLATE) {
        run_conditional_first(at, w);
        return;
    }
    if (rule == JIT_ICACHE) {
        // The run ends when code went, so that the next instruction is
        // translated from what memory holds now.
        const JitCodeOp op = jit_c7_code_op(w & 15, (w >> 5) & 7);
        if (code_maintenance(op, jit->Regs()[(w >> 12) & 15], at + 4) || code.dropped)
            jit->HaltExecution(JIT_HALT_CODE);
        return;
    }
    // MSR request with the interpreter's field masks: flags N Z C V Q,
    // control byte without the T bit; the s and x fields write nothing on
    // this CPU.
    const u32 x = (w >> 25) & 1 ? ror32(w & 0xFF, 2 * ((w >> 8) & 15)) : jit->Regs()[w & 15];
    const u32 m = ((w >> 19) & 1 ? 0xF8000000u : 0) | ((w >> 16) & 1 ? 0xDFu : 0);
    const u32 d = (x ^ c) & m;
    if (d & 0x1F) {
        // A mode change switches banks: the interpreter executes the MSR
        // itself and charges it again.
        handback = 1;
        handback_pc = at;
        handback_count = 1;
        ticks_credit += arm9_cycles_for(w, false);
        jit->HaltExecution(JIT_HALT_HANDBACK);
        return;
    }
    jit->SetCpsr(c ^ d);
    msrs++;
    const u32 cleared = c & d;
    if (irq_outputs && (((cleared & ARM9_CPSR_I) && irq_outputs[0]) || ((cleared & ARM9_CPSR_F) && irq_outputs[1])))
        jit->HaltExecution(JIT_HALT_INTERRUPT);
}

void Bridge::AddTicks(u64 ticks) {
    if (probe)
        return probe->AddTicks(ticks);
    ticks_used += ticks;
}

u64 Bridge::GetTicksRemaining() {
    if (probe)
        return probe->GetTicksRemaining();
    return ticks_used < budget ? budget - ticks_used : 0;
}

// ---------------------------------------------------------------------------
// Entry points.
// ---------------------------------------------------------------------------

void jit_run_until(Arm9Cpu *cpu, u64 target) {
    Bridge *b = g_bridge;
    if (!b || cpu->cycles >= target)
        return;
    // The frame loop has serviced any soft reset requested before this call.
    b->abort_requested = 0;
    const RunSettings &set = settings();
    if (set.flush == 1 || (set.flush == 2 && cpu->cp15.generation != g_flush_generation)) {
        g_flush_generation = cpu->cp15.generation;
        jit_lines_forget(&b->code);
    }
    if (jitcheck_active(cpu)) {
        // One cross-checked instruction after another. The series ends
        // where a run would: at a hand-back or an abort (the frame loop
        // services the soft reset) and when an interrupt is due, which the
        // frame loop takes between two calls, as after any run.
        while (cpu->cycles < target && jitcheck_active(cpu)) {
            if (jitcheck_step(b, cpu, target) || jit_interrupt_due(b, cpu))
                break;
        }
        return;
    }
    // A frame that has translated all the new code it may runs on.
    if (jit_lines_frame_full(&b->code)) {
        jit_interpret(b, cpu, target);
        return;
    }
    // Code rewritten over and over runs on the interpreter.
    if (b->line_hot(cpu->r[15] >> 6)) {
        const u64 start = cpu->cycles;
        jit_interpret_hot(b, cpu, target);
        if (cpu->cycles != start)
            return;
    }
    jit_run_slice(b, cpu, target, false);
}

void jit_halt_for_interrupt() {
    Bridge *b = g_bridge;
    if (!b || !b->running)
        return;
    // In a run, the store that raised it ends the run (write_common); a read
    // or a fetch leaves it to the run's end, which the frame loop caps at
    // the slice's.
    if (b->stepping || !b->env.halt_on_memory)
        b->jit->HaltExecution(JIT_HALT_INTERRUPT);
    else
        b->irq_rose = 1;
}

void jit_set_irq_flags(const u32 *irq_outputs) {
    if (g_bridge)
        g_bridge->irq_outputs = irq_outputs;
}

// The run stops right after the store that reset the machine (a memory-abort
// halt is the only one the library tests after each access); its registers
// are discarded.
void jit_abort_run() {
    Bridge *b = g_bridge;
    if (!b)
        return;
    // Between runs only a hot line's interpretation looks at it.
    b->abort_requested = 1;
    if (!b->running)
        return;
    b->jit->HaltExecution(JIT_HALT_ABORT | HaltReason::MemoryAbort);
}
