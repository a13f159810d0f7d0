// The cross-check (VFLASH_JITCHECK): the JIT runs one instruction at a time
// with its data accesses recorded; the interpreter then executes the same
// instruction on a copy of the CPU record taken before, whose bus answers
// reads with the values the JIT read and takes writes without touching
// memory. Registers or accesses that differ are reported. The real record
// keeps the JIT's result either way, so the guest runs as under the JIT.
#include <cstdlib>
#include <cstring>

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

u32 jitcheck_replay_read(JitCheckReplay *c, u32 a, u32 size) {
    if (!c->fetch_passed && a == (size == 4 ? c->insn_address & ~3u : c->insn_address & ~1u)) {
        c->fetch_passed = 1;
        return size == 4 ? c->insn_word : c->insn_word & 0xFFFF;
    }
    const std::vector<JitAccess> &acc = c->bridge->accesses;
    const char *what = "missing";
    if (c->next_access < acc.size()) {
        const JitAccess &r = acc[c->next_access++];
        if (!r.is_write && r.address == a && r.size == size)
            return r.value;
        what = "differs";
        if (!c->mismatch_reported)
            log_out("[JITCHECK]   interpreter reads %u at %08X, dynarmic's access #%zu %s\n", size, a,
                    (size_t)(c->next_access - 1), what);
        c->mismatch_reported = 1;
        return r.value;
    }
    if (!c->mismatch_reported)
        log_out("[JITCHECK]   interpreter reads %u at %08X, dynarmic's access #%zu %s\n", size, a,
                (size_t)c->next_access, what);
    c->mismatch_reported = 1;
    return 0;
}

void jitcheck_replay_write(JitCheckReplay *c, u32 a, u32 v, u32 size) {
    const std::vector<JitAccess> &acc = c->bridge->accesses;
    const u64 i = c->next_access++;
    if (i < acc.size()) {
        const JitAccess &r = acc[i];
        if (r.is_write && r.address == a && r.size == size && r.value == v)
            return;
    }
    if (!c->mismatch_reported)
        log_out("[JITCHECK]   interpreter writes %u at %08X = %08X, dynarmic's access #%zu %s\n", size, a, v, (size_t)i,
                i < acc.size() ? "differs" : "missing");
    c->mismatch_reported = 1;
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
