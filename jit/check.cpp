// The cross-check (VFLASH_JITCHECK): the JIT runs one instruction at a time
// with its data accesses recorded; the interpreter then executes the same
// instruction on a copy of the CPU record taken before, whose bus answers
// reads with the values the JIT read and takes writes without touching
// memory. Registers or accesses that differ are reported. The real record
// keeps the JIT's result either way, so the guest runs as under the JIT.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "jit/bridge.h"

namespace {

// Once-per-process settings.
struct CheckSettings {
    u32 epoch = ~0u;
    s64 left; // VFLASH_JITCHECK: failed steps still to report
    u64 from; // VFLASH_JITCHECK_FROM: cycle count from which to check
};
CheckSettings g_check;
JitCheckReplay g_replay;

CheckSettings &settings() {
    if (g_check.epoch != env_cache_epoch()) {
        g_check.epoch = env_cache_epoch();
        const char *v = env_get_once("VFLASH_JITCHECK");
        g_check.left = v ? std::strtoll(v, nullptr, 10) : 0;
        v = env_get_once("VFLASH_JITCHECK_FROM");
        g_check.from = v ? std::strtoull(v, nullptr, 0) : 0;
    }
    return g_check;
}

JitCheckReplay &ctx(void *user) { return *static_cast<JitCheckReplay *>(user); }

void report(const Arm9Cpu &before, const Arm9Cpu &jit, const Arm9Cpu &interp, u32 insn, bool thumb,
            const JitCheckReplay &c, const std::vector<JitAccess> &acc) {
    log_out("[JITCHECK] %08X %0*X cpsr %08X cyc %llu: %zu accesses by dynarmic, interpreter used %zu\n", before.r[15],
            thumb ? 4 : 8, insn, before.cpsr, (unsigned long long)before.cycles, acc.size(), (size_t)c.next_access);
    for (int i = 0; i < 16; i++) {
        const bool differ = jit.r[i] != interp.r[i];
        if (!differ && jit.r[i] == before.r[i])
            continue;
        log_out("[JITCHECK]   r%-2d %08X -> dynarmic %08X interpreter %08X%s\n", i, before.r[i], jit.r[i], interp.r[i],
                differ ? "  <--" : "");
    }
    if (jit.cpsr != interp.cpsr)
        log_out("[JITCHECK]   cpsr -> dynarmic %08X interpreter %08X\n", jit.cpsr, interp.cpsr);
    for (size_t i = 0; i < acc.size(); i++)
        log_out("[JITCHECK]   #%zu %s%u %08X %08X\n", i, acc[i].is_write ? "w" : "r", (u32)acc[i].size, acc[i].address,
                acc[i].value);
    log_flush();
}

} // namespace

bool jitcheck_active(const Arm9Cpu *cpu) {
    const CheckSettings &s = settings();
    return s.left > 0 && cpu->cycles >= s.from;
}

// The library and the interpreter may make one instruction's accesses in
// different orders (a Thumb PUSH stores its lowest register first in the
// library, its highest first in the interpreter): memory ends up the same.
// Reads are matched in the order both made them (a read's value is what the
// replay gets back); writes are matched as a set, each recorded write used
// once, so a missing, extra or different write still fails the step.
// `next_access` counts the records used.
namespace {

std::vector<u8> g_used; // per record of the step: matched already

void mismatch(JitCheckReplay *c, const char *kind, u32 size, u32 a, const u32 *v, size_t index, bool missing) {
    if (c->mismatch_reported)
        return;
    c->mismatch_reported = 1;
    if (v)
        log_out("[JITCHECK]   interpreter %s %u at %08X = %08X, dynarmic's access #%zu %s\n", kind, size, a, *v, index,
                missing ? "missing" : "differs");
    else
        log_out("[JITCHECK]   interpreter %s %u at %08X, dynarmic's access #%zu %s\n", kind, size, a, index,
                missing ? "missing" : "differs");
}

// The first record not yet used that reads (or writes), or the list's size.
size_t first_unused(const std::vector<JitAccess> &acc, bool write) {
    for (size_t i = 0; i < acc.size(); i++)
        if (!g_used[i] && acc[i].is_write == write)
            return i;
    return acc.size();
}

} // namespace

u32 jitcheck_replay_read(JitCheckReplay *c, u32 a, u32 size) {
    if (!c->fetch_passed && a == (size == 4 ? c->insn_address & ~3u : c->insn_address & ~1u)) {
        c->fetch_passed = 1;
        return size == 4 ? c->insn_word : c->insn_word & 0xFFFF;
    }
    const std::vector<JitAccess> &acc = c->bridge->accesses;
    g_used.resize(acc.size(), 0);
    const size_t i = first_unused(acc, false);
    if (i == acc.size()) {
        mismatch(c, "reads", size, a, nullptr, i, true);
        return 0;
    }
    g_used[i] = 1;
    c->next_access++;
    if (acc[i].address != a || acc[i].size != size)
        mismatch(c, "reads", size, a, nullptr, i, false);
    return acc[i].value;
}

void jitcheck_replay_write(JitCheckReplay *c, u32 a, u32 v, u32 size) {
    const std::vector<JitAccess> &acc = c->bridge->accesses;
    g_used.resize(acc.size(), 0);
    for (size_t i = 0; i < acc.size(); i++) {
        const JitAccess &r = acc[i];
        if (!g_used[i] && r.is_write && r.address == a && r.size == size && r.value == v) {
            g_used[i] = 1;
            c->next_access++;
            return;
        }
    }
    // No such write: an unused one to the same place differs; without one
    // the write is missing (and the records left over fail the step).
    size_t i = 0;
    while (i < acc.size() && (g_used[i] || !acc[i].is_write || acc[i].address != a || acc[i].size != size))
        i++;
    if (i < acc.size()) {
        g_used[i] = 1;
        c->next_access++;
    }
    mismatch(c, "writes", size, a, &v, i, i == acc.size());
}

u32 jitcheck_replay_read32(void *u, u32 a) { return jitcheck_replay_read(&ctx(u), a, 4); }
u32 jitcheck_replay_read16(void *u, u32 a) { return jitcheck_replay_read(&ctx(u), a, 2); }
u32 jitcheck_replay_read8(void *u, u32 a) { return jitcheck_replay_read(&ctx(u), a, 1); }
void jitcheck_replay_write32(void *u, u32 a, u32 v) { jitcheck_replay_write(&ctx(u), a, v, 4); }
void jitcheck_replay_write16(void *u, u32 a, u32 v) { jitcheck_replay_write(&ctx(u), a, v & 0xFFFF, 2); }
void jitcheck_replay_write8(void *u, u32 a, u32 v) { jitcheck_replay_write(&ctx(u), a, v & 0xFF, 1); }

u8 jitcheck_step(Bridge *b, Arm9Cpu *cpu, u64 target) {
    const Arm9Cpu before = *cpu;
    const u32 pc = before.r[15];
    const bool thumb = before.cpsr & ARM9_CPSR_T;
    // The instruction as the JIT fetches it, read before it runs: one that
    // stores over itself (or over the second half of its Thumb BL pair) is
    // replayed and reported as it was executed, not as it is now.
    const Arm9Bus &bus = cpu->bus;
    const u32 insn = thumb ? bus.read16(bus.user, pc & ~1u) & 0xFFFF : bus.read32(bus.user, pc & ~3u);
    const bool pair = thumb && (insn & 0xF800) == 0xF000;
    const u32 second = pair ? bus.read16(bus.user, (pc + 2) & ~1u) & 0xFFFF : 0;

    b->accesses.clear();
    b->recording = 1;
    const u8 result = jit_run_slice(b, cpu, target, true);
    b->recording = 0;
    // Handed back or interpreted: the interpreter did the work, nothing to compare.
    if (result)
        return result;

    Arm9Cpu replay = before;
    replay.bus = Arm9Bus{&g_replay,
                         jitcheck_replay_read32,
                         jitcheck_replay_read16,
                         jitcheck_replay_read8,
                         jitcheck_replay_write32,
                         jitcheck_replay_write16,
                         jitcheck_replay_write8,
                         nullptr,
                         nullptr};
    replay.fetch_page = nullptr;
    g_replay = JitCheckReplay{b, cpu, 0, pc, 0, 0, insn};
    g_used.assign(b->accesses.size(), 0);
    arm9_step(&replay);
    // The library runs a Thumb BL/BLX pair as one instruction.
    if (pair && replay.r[15] == pc + 2) {
        g_replay.insn_address = pc + 2;
        g_replay.insn_word = second;
        g_replay.fetch_passed = 0;
        arm9_step(&replay);
    }

    const bool pass = !g_replay.mismatch_reported && g_replay.next_access == b->accesses.size() &&
                      std::memcmp(replay.r, cpu->r, sizeof cpu->r) == 0 && replay.cpsr == cpu->cpsr &&
                      std::memcmp(replay.vfp_s, cpu->vfp_s, sizeof cpu->vfp_s) == 0;
    if (pass)
        return 0;
    settings().left--;
    report(before, *cpu, replay, insn, thumb, g_replay, b->accesses);
    return 0;
}
