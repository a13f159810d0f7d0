// The library's internals the bridge binds by name, and the probe that
// checks them at start (see lib_internals.h).
#include "jit/lib_internals.h"

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/log.h"
#include "jit/bridge.h"

void (*jit_probe_test_tamper)(JitProbeSeen *seen) = nullptr;

void jit_ir_mark(Dynarmic::A32::IREmitter &ir, u32 hi, u32 lo) {
    jit_ir_set_ext_reg(&ir, kJitIrD31, jit_ir_imm64(&ir, (u64)hi << 32 | lo));
}

const char *const jit_binding_names[kJitBindings] = {
    JIT_LIB_CYCLES,  JIT_LIB_FAIL_CYCLES, JIT_LIB_IMM64,        JIT_LIB_SET_EXT_REG, JIT_LIB_GET_REG,
    JIT_LIB_SET_REG, JIT_LIB_GET_CPSR,    JIT_LIB_SET_NZCV_RAW, JIT_LIB_SELECT32,
};

void jit_binding_addresses(const void *out[kJitBindings]) {
    out[0] = (const void *)&jit_block_cycles;
    out[1] = (const void *)&jit_block_fail_cycles;
    out[2] = (const void *)&jit_ir_imm64;
    out[3] = (const void *)&jit_ir_set_ext_reg;
    out[4] = (const void *)&jit_ir_get_register;
    out[5] = (const void *)&jit_ir_set_register;
    out[6] = (const void *)&jit_ir_get_cpsr;
    out[7] = (const void *)&jit_ir_set_nzcv_raw;
    out[8] = (const void *)&jit_ir_select32;
}

bool jit_bindings_present(const void *const addresses[kJitBindings], char *why, size_t n) {
    for (u32 i = 0; i < kJitBindings; i++) {
        if (!addresses[i]) {
            std::snprintf(why, n, "it has no %s", jit_binding_names[i]);
            return false;
        }
    }
    return true;
}

namespace {

// The two counts lie inside the block object; a reference anywhere else
// means the names bind to something else, and nothing is read through it.
constexpr s64 kBlockBytes = 1024;

// What the library's rules give for the probe: an instruction adds its
// ticks to the block's count after it is translated; a block that begins
// with a conditional instruction sets the failed-condition count to the
// count so far plus one, and each further instruction under the same
// condition adds one; an unconditional instruction ends that run. The block
// after the skipped run begins at the first unconditional instruction.
void probe_expected(JitProbeSeen *e) {
    std::memset(e, 0, sizeof *e);
    const u32 *t = kJitProbeTicks;
    e->hooks = kJitProbeHooks;
    const u32 at[kJitProbeHooks] = {0, 1, 2, 3, 2, 3};
    u64 cycles = 0, fail = 0;
    for (u32 h = 0; h < kJitProbeHooks; h++) {
        if (h == 4)
            cycles = fail = 0; // the second block
        e->hook_pc[h] = kJitProbeBase + 4 * at[h];
        e->cycles[h] = cycles;
        e->fail[h] = fail;
        if (h == 0)
            fail = cycles + 1; // the first EQ
        else if (h == 1)
            fail++; // the second
        cycles += t[at[h]];
    }
    e->ticks[0] = t[0] + t[1] + t[2] + t[3] + kJitProbeAddPass;
    e->ticks[1] = 2 + kJitProbeAddFail + t[2] + t[3];
    e->svcs[0] = e->svcs[1] = 1;
    e->regs[0][0] = 1;
    e->regs[0][1] = 2;
    e->regs[0][2] = e->regs[1][2] = 3;
    e->mark_lo = t[0] + t[1];
    e->mark_hi = kJitProbeBase + 4 * kJitProbeMarkAt;
    e->started = 1;
}

u64 ns_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

bool offset_plausible(s64 off) { return off >= 0 && off + (s64)sizeof(size_t) <= kBlockBytes && (off & 7) == 0; }

// The callbacks of the probe's own Jit: the probe block in memory, the ticks
// of kJitProbeTicks, and the hook that reads (and, while everything read so
// far is as expected, writes) through the bindings.
struct ProbeCallbacks final : Dynarmic::A32::UserCallbacks {
    JitProbeSeen *seen = nullptr;
    JitProbeSeen expect = {};
    Dynarmic::A32::Jit *jit = nullptr;
    u32 run = 0;
    u64 used = 0;
    bool intact = true; // nothing read differed: writes through the bindings are safe

    std::optional<u32> MemoryReadCode(u32 a) override { return MemoryRead32(a); }
    u32 MemoryRead32(u32 a) override {
        const u32 i = (a - kJitProbeBase) / 4;
        return i < kJitProbeWords ? kJitProbeCode[i] : 0;
    }
    u8 MemoryRead8(u32) override { return 0; }
    u16 MemoryRead16(u32) override { return 0; }
    u64 MemoryRead64(u32) override { return 0; }
    void MemoryWrite8(u32, u8) override {}
    void MemoryWrite16(u32, u16) override {}
    void MemoryWrite32(u32, u32) override {}
    void MemoryWrite64(u32, u64) override {}
    void InterpreterFallback(u32, size_t) override { jit->HaltExecution(); }
    void CallSVC(u32) override {
        seen->svcs[run]++;
        jit->HaltExecution();
    }
    void ExceptionRaised(u32, Dynarmic::A32::Exception) override { jit->HaltExecution(); }
    void AddTicks(u64 ticks) override { used += ticks; }
    u64 GetTicksRemaining() override { return used < 100000 ? 100000 - used : 0; }
    u64 GetTicksForCode(bool, u32 a, u32) override {
        const u32 i = (a - kJitProbeBase) / 4;
        return i < kJitProbeWords ? kJitProbeTicks[i] : 1;
    }

    void PreCodeTranslationHook(bool, u32 pc, Dynarmic::A32::IREmitter &ir) override {
        const u32 h = seen->hooks++;
        if (h >= kJitProbeHooks)
            return void(intact = false);
        seen->hook_pc[h] = pc;
        void *block = jit_block_of(ir);
        if (!intact || pc != expect.hook_pc[h])
            return void(intact = false);
        size_t &count = jit_block_cycles(block);
        size_t &fail = jit_block_fail_cycles(block);
        if (h == 0) {
            seen->count_offset = (char *)&count - (char *)block;
            seen->fail_offset = (char *)&fail - (char *)block;
        }
        if ((char *)&count - (char *)block != seen->count_offset ||
            (char *)&fail - (char *)block != seen->fail_offset || !offset_plausible(seen->count_offset) ||
            !offset_plausible(seen->fail_offset) || seen->count_offset == seen->fail_offset)
            return void(intact = false);
        seen->cycles[h] = count;
        seen->fail[h] = fail;
        if (seen->cycles[h] != expect.cycles[h] || seen->fail[h] != expect.fail[h])
            return void(intact = false);
        if (pc - kJitProbeBase == 4 * kJitProbeMarkAt && h < 4)
            jit_ir_mark(ir, pc, (u32)count);
        if (h == 3) {
            count += kJitProbeAddPass;
            fail += kJitProbeAddFail;
        }
    }
};

// Runs the probe block twice: with Z set (the block at the base runs whole)
// and with Z clear (its conditional run is skipped).
void probe_runs(ProbeCallbacks *cb, Dynarmic::A32::Jit *jit) {
    cb->jit = jit;
    for (u32 r = 0; r < 2; r++) {
        cb->run = r;
        cb->used = 0;
        jit->Regs().fill(0);
        jit->Regs()[15] = kJitProbeBase;
        if (r == 0)
            jit->ExtRegs().fill(0);
        jit->SetCpsr((r == 0 ? 0x40000000u : 0) | ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F);
        jit->Run();
        cb->seen->ticks[r] = cb->used;
        for (u32 i = 0; i < 3; i++)
            cb->seen->regs[r][i] = jit->Regs()[i];
        if (r == 0) {
            // Where the run driver reads the mark of a stopped store.
            cb->seen->mark_lo = jit->ExtRegs()[kJitD31Lo];
            cb->seen->mark_hi = jit->ExtRegs()[kJitD31Hi];
        }
    }
}

} // namespace

bool jit_probe_check(const JitProbeSeen *s, char *why, size_t n) {
    JitProbeSeen e;
    probe_expected(&e);
    if (!s->started) {
        std::snprintf(why, n, "its Jit did not start");
        return false;
    }
    if (s->hooks != e.hooks) {
        std::snprintf(why, n, "it translated %u instructions of the probe, %u expected", s->hooks, e.hooks);
        return false;
    }
    for (u32 h = 0; h < e.hooks; h++) {
        if (s->hook_pc[h] != e.hook_pc[h]) {
            std::snprintf(why, n, "translation %u was of %08X, %08X expected", h, s->hook_pc[h], e.hook_pc[h]);
            return false;
        }
    }
    if (!offset_plausible(s->count_offset) || !offset_plausible(s->fail_offset) || s->count_offset == s->fail_offset) {
        std::snprintf(why, n, "the block's counts lie at %" PRId64 " and %" PRId64 " bytes from the block",
                      s->count_offset, s->fail_offset);
        return false;
    }
    for (u32 h = 0; h < e.hooks; h++) {
        if (s->cycles[h] != e.cycles[h] || s->fail[h] != e.fail[h]) {
            std::snprintf(
                why, n, "before %08X the block's counts read %" PRIu64 "/%" PRIu64 ", %" PRIu64 "/%" PRIu64 " expected",
                s->hook_pc[h], s->cycles[h], s->fail[h], e.cycles[h], e.fail[h]);
            return false;
        }
    }
    for (u32 r = 0; r < 2; r++) {
        if (s->svcs[r] != e.svcs[r] || std::memcmp(s->regs[r], e.regs[r], sizeof e.regs[r]) != 0) {
            std::snprintf(why, n, "run %u ended after %u software interrupts with r0-r2 %X %X %X", r, s->svcs[r],
                          s->regs[r][0], s->regs[r][1], s->regs[r][2]);
            return false;
        }
        if (s->ticks[r] != e.ticks[r]) {
            std::snprintf(why, n, "run %u (condition %s) was charged %" PRIu64 " ticks, %" PRIu64 " expected", r,
                          r == 0 ? "passed" : "failed", s->ticks[r], e.ticks[r]);
            return false;
        }
    }
    if (s->mark_lo != e.mark_lo || s->mark_hi != e.mark_hi) {
        std::snprintf(why, n, "D31 held %08X:%08X after the run, %08X:%08X expected", s->mark_hi, s->mark_lo, e.mark_hi,
                      e.mark_lo);
        return false;
    }
    return true;
}

namespace {

// Fills *seen; false (with the reason) when a binding is missing.
bool probe_begin(ProbeCallbacks *cb, JitProbeSeen *seen, char *why, size_t n) {
    std::memset(seen, 0, sizeof *seen);
    const void *addresses[kJitBindings];
    jit_binding_addresses(addresses);
    if (!jit_bindings_present(addresses, why, n))
        return false;
    cb->seen = seen;
    probe_expected(&cb->expect);
    return true;
}

// On a Jit of the probe's own; false (with the reason) when a binding is
// missing or the Jit stopped.
bool probe_observe(u32 optimizations, JitProbeSeen *seen, char *why, size_t n) {
    ProbeCallbacks cb;
    if (!probe_begin(&cb, seen, why, n))
        return false;
    Dynarmic::A32::UserConfig cfg;
    cfg.callbacks = &cb;
    cfg.arch_version = Dynarmic::A32::ArchVersion::v5TE;
    cfg.optimizations = static_cast<Dynarmic::OptimizationFlag>(optimizations);
    cfg.enable_cycle_counting = true;
    cfg.always_little_endian = true;
    cfg.code_cache_size = 4u * 1024 * 1024;
    try {
        const auto t0 = std::chrono::steady_clock::now();
        Dynarmic::A32::Jit jit(cfg);
        const auto t1 = std::chrono::steady_clock::now();
        seen->started = 1;
        probe_runs(&cb, &jit);
        seen->construct_ns = ns_between(t0, t1);
        seen->probe_ns = ns_between(t1, std::chrono::steady_clock::now());
    } catch (const std::exception &e) {
        std::snprintf(why, n, "its probe stopped (%s)", e.what());
        return false;
    } catch (...) {
        std::snprintf(why, n, "its probe stopped");
        return false;
    }
    return true;
}

// On the bridge's Jit, whose callbacks hand everything to the probe's
// meanwhile; the Jit is then cleared of the probe's code and state.
bool probe_observe_on(Dynarmic::A32::Jit *jit, Dynarmic::A32::UserCallbacks **delegate, JitProbeSeen *seen, char *why,
                      size_t n) {
    ProbeCallbacks cb;
    if (!probe_begin(&cb, seen, why, n))
        return false;
    seen->started = 1;
    *delegate = &cb;
    const auto t0 = std::chrono::steady_clock::now();
    probe_runs(&cb, jit);
    seen->probe_ns = ns_between(t0, std::chrono::steady_clock::now());
    *delegate = nullptr;
    jit->ClearCache();
    jit->Reset();
    jit->ClearHalt(static_cast<Dynarmic::HaltReason>(~0u));
    jit->ExtRegs().fill(0);
    return true;
}

bool probe_judge(JitProbeSeen *seen, char *why, size_t n) {
    if (jit_probe_test_tamper)
        jit_probe_test_tamper(seen);
    return jit_probe_check(seen, why, n);
}

// The library cannot change while the process runs: what the probe saw is
// kept for the next machines (for the last set of optimisations).
struct ProbeMemo {
    u8 valid;
    u8 observed;
    u32 optimizations;
    JitProbeSeen seen;
    char why[256];
};
ProbeMemo g_memo;

} // namespace

void jit_probe_forget() { g_memo = {}; }

bool jit_probe_run(u32 optimizations, JitProbeSeen *seen, char *why, size_t n) {
    return probe_observe(optimizations, seen, why, n) && probe_judge(seen, why, n);
}

bool jit_probe_library(Dynarmic::A32::Jit *jit, Dynarmic::A32::UserCallbacks **delegate, u32 optimizations) {
    ProbeMemo &m = g_memo;
    if (!m.valid || m.optimizations != optimizations) {
        m.observed = probe_observe_on(jit, delegate, &m.seen, m.why, sizeof m.why);
        m.optimizations = optimizations;
        m.valid = 1;
    }
    JitProbeSeen seen = m.seen;
    char why[256];
    std::snprintf(why, sizeof why, "%s", m.why);
    if (m.observed && probe_judge(&seen, why, sizeof why))
        return true;
    jit_start_failed("dynarmic does not behave as the " KESTRUM_DYNARMIC_VERSION " the bridge was written for (%s)",
                     why);
    return false;
}

namespace {
char g_start_problem[320];
} // namespace

void jit_start_failed(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_start_problem, sizeof g_start_problem, fmt, ap);
    va_end(ap);
    log_out("[JIT] %s: the interpreter runs\n", g_start_problem);
}

void jit_start_problem_clear() { g_start_problem[0] = 0; }

const char *jit_start_problem() { return g_start_problem[0] ? g_start_problem : nullptr; }
