// DSP block: construction and reset, the system view and the DSP's windows,
// the core's memory interface, the control words with their doorbells, the
// run bit, the dump files and the diagnostic switches. The DMA engine is in
// zdsp_dma.cpp, the slice in zdsp_run.cpp.
#include "zdsp/zdsp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/env.h"
#include "common/log.h"

namespace {

// ---------------------------------------------------------------------------
// Diagnostic switches read once per process (kept until the environment
// cache is reset, which tests do after changing a variable).
// ---------------------------------------------------------------------------
struct ZdspEnv {
    bool hle_log;      // VFLASH_HLELOG
    bool hle_enabled;  // VFLASH_DSPHLE: unset or not 0
    // Decremented once per window log line in zdsp_log_window, whether read or write; 0 turns the
    // lines off.
    u64 win_allowance; // VFLASH_DSPWIN: window lines left
};
ZdspEnv g_env;
bool g_env_loaded;
u32 g_env_epoch;

// An unset variable and text that does not start with a digit both give 0.
u64 decimal_or_zero(const char *v) { return v ? std::strtoull(v, nullptr, 10) : 0; }

// Reloads whenever the environment cache epoch has moved, so a test that resets the cache sees new
// values. A reload also restores the window allowance that logging had used up. Returns a
// reference so that zdsp_log_window can count the allowance down in place.
ZdspEnv &env() {
    if (!g_env_loaded || g_env_epoch != env_cache_epoch()) {
        g_env_epoch = env_cache_epoch();
        g_env.hle_log = env_is_set_once("VFLASH_HLELOG");
        const char *hle = env_get_once("VFLASH_DSPHLE");
        // Unset or any non-zero number enables the player; "0" and text that does not parse as a
        // number disable it.
        g_env.hle_enabled = !hle || std::strtol(hle, nullptr, 10) != 0;
        g_env.win_allowance = decimal_or_zero(env_get_once("VFLASH_DSPWIN"));
        g_env_loaded = true;
    }
    return g_env;
}

// DSP half 0xFC80 + 2k is the low half of control word +0x100 + 4k. For example, 0xFC84 is the low
// half of +0x108.
constexpr u32 CTRL_BASE_WORD = 0x100 / 4; // control word +0x100, DSP 0xFC80

// Seven control words, ARM +0x100 to +0x118, seen by the DSP as fourteen 16-bit halves.
inline bool is_ctrl_half(u16 a) { return a >= 0xFC80 && a <= 0xFC8D; }
// 128 halves covering all 64 words of the DMA/status block.
inline bool is_dma_half(u16 a) { return a >= 0xFD00 && a <= 0xFD7F; }

// Merges a 16-bit half into a word.
inline u32 merge_half(u32 word, u16 value, bool high) {
    return high ? (word & 0xFFFF) | (u32)value << 16 : (word & 0xFFFF0000u) | value;
}

// Where a DSP word address goes: an internal memory word, or a window (then
// `sys` receives its system address).
struct Target {
    u8 *ptr;
    bool window;
    u32 sys;
};

// Low program addresses use internal memory unless c15 has bit 1 set and bit 10 clear; low data
// addresses use it unless c15 bit 0 is set. Every other address goes through a window based on
// control word +0x24. For example, w = 0x08000800 places both windows at 0x10000000, so data
// address 0xA000 becomes 0x10014000. The pointer is null when the system address lies outside RAM
// and both memories.
Target resolve(ZdspBlock *d, u16 addr, u32 space) {
    u16 c15 = d->core.c[15];
    u32 w = d->ctrl[0x24 / 4];
    if (space == ZDSP_SPACE_PROG) {
        if (addr < 0x4000 && (c15 & 0x402) != 0x002)
            return {(u8 *)&d->prog[addr], false, 0};
        u32 sys = ((w << 1) & 0xFFFE0000u) + 2u * addr;
        return {zdsp_system_pointer(d, sys, 2), true, sys};
    }
    if (addr < 0xA000 && !(c15 & 1))
        return {(u8 *)&d->data[addr], false, 0};
    u32 sys = (w << 17) + 2u * addr;
    return {zdsp_system_pointer(d, sys, 2), true, sys};
}

// The callers pass code 2 for a read and 3 for a write.
void record_fault(ZdspBlock *d, u32 code, u16 addr) {
    d->core.fault_code = code;
    d->core.fault_pc = d->core.pc;
    d->core.fault_word = addr;
}

// The ARM's doorbell effects of a control write, before the word is traced.
void ctrl_doorbells(ZdspBlock *d, u32 offset, u32 old, u32 value) {
    bool falling = (old & 1) && !(value & 1);
    if (d->movie.engaged) {
        if (offset == 0x108 && (value & 1))
            d->movie.command_pending = 1;
        else if (offset == 0x104 && falling)
            zdsp_movie_answer(d);
        return;
    }
    if (offset == 0x108 && (value & 1)) {
        zdsp_core_raise(&d->core, 4);
    } else if (offset == 0x104 && falling) {
        d->ctrl[0x10C / 4] |= 1;
        zdsp_core_raise(&d->core, 0);
    }
}

// Bit 0 of +0x20 written. A rising edge restarts the core and decides from
// the program memory whether the native movie player takes its place.
void run_control(ZdspBlock *d, u32 value) {
    if (!(value & 1)) {
        d->running = 0;
        return;
    }
    if (d->running)
        return;
    zdsp_core_reset(&d->core);
    d->fault_reported = 0;
    std::memset(&d->movie, 0, sizeof d->movie);
    if (env().hle_enabled && zdsp_movie_firmware(d)) {
        d->movie.engaged = 1;
        d->ctrl[0x114 / 4] = 3;
        if (env().hle_log)
            log_err("[ZHLE] movie player firmware: native decoding\n");
    }
    d->running = 1;
}

// Writes one file of the dump; false (and a message) when it fails.
bool dump_file(const char *prefix, const char *suffix, const void *bytes, size_t len) {
    char path[600];
    int n = std::snprintf(path, sizeof path, "%s%s", prefix, suffix);
    if (n < 0 || (size_t)n >= sizeof path) {
        log_err("[ZDSP] dump skipped: the path %s%s is longer than %u characters\n", prefix, suffix,
                (unsigned)sizeof path - 1);
        return false;
    }
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        log_err("[ZDSP] dump: cannot open %s\n", path);
        return false;
    }
    bool ok = std::fwrite(bytes, 1, len, f) == len;
    // The fclose result counts too, because buffered bytes can still fail to reach the file when
    // it is closed.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok)
        log_err("[ZDSP] dump: cannot write %s\n", path);
    return ok;
}

} // namespace

bool zdsp_hle_log() { return env().hle_log; }

// ---------------------------------------------------------------------------
// Construction and reset.
// ---------------------------------------------------------------------------
void zdsp_init(ZdspBlock *d, u8 *ram, u32 ram_base, u32 ram_size) {
    // This also clears ram_written, so writes are reported only after zdsp_set_ram_written.
    std::memset(d, 0, sizeof *d);
    d->ram = ram;
    d->ram_base = ram_base;
    d->ram_size = ram_size;
    const char *trace = env_get("VFLASH_DSPTRACE");
    // Unlike the switches in env(), this is read again at every init.
    d->trace_level = trace ? (s32)std::strtol(trace, nullptr, 10) : 0;
    // The block itself is the context that zdsp_bus_read and zdsp_bus_write receive.
    d->mem = ZdspMemIf{d, zdsp_bus_read, zdsp_bus_write, d->prog, d->data};
    zdsp_reset(d);
}

void zdsp_reset(ZdspBlock *d) {
    std::memset(d->dma, 0, sizeof d->dma);
    d->dma[0x84 / 4] = 0x10;
    d->dma[0xC4 / 4] = 0x10;
    std::memset(d->ctrl, 0, sizeof d->ctrl);
    d->descriptors_done = 0;
    d->units_moved = 0;
    zdsp_core_reset(&d->core);
    d->running = 0;
    d->fault_reported = 0;
}

void zdsp_set_ram_written(ZdspBlock *d, ZdspRamWrittenFn fn, void *user) {
    d->ram_written = fn;
    d->ram_written_user = user;
}

// ---------------------------------------------------------------------------
// System view.
// ---------------------------------------------------------------------------
u8 *zdsp_system_pointer(ZdspBlock *d, u32 addr, u32 len) {
    // Each test is written so that no sum can wrap around.
    if (d->ram && addr - d->ram_base < d->ram_size && d->ram_base + d->ram_size - addr >= len)
        return d->ram + (addr - d->ram_base);
    // Tested after RAM. For example, 0xDC01FFFE with len 4 has only 2 bytes of room, fails here,
    // wraps as a program offset and returns null.
    if (addr - ZDSP_DATA_SYS < ZDSP_MEM_BYTES && ZDSP_MEM_BYTES - (addr - ZDSP_DATA_SYS) >= len)
        return (u8 *)d->data + (addr - ZDSP_DATA_SYS);
    if (addr - ZDSP_PROG_SYS < ZDSP_MEM_BYTES && ZDSP_MEM_BYTES - (addr - ZDSP_PROG_SYS) >= len)
        return (u8 *)d->prog + (addr - ZDSP_PROG_SYS);
    return nullptr;
}

u32 zdsp_system_read32(ZdspBlock *d, u32 addr) {
    const u8 *p = zdsp_system_pointer(d, addr, 4);
    // Both halves are read as little-endian; an unmapped address reads as 0.
    return p ? (u32)le16(p) | (u32)le16(p + 2) << 16 : 0;
}

void zdsp_system_write32(ZdspBlock *d, u32 addr, u32 value) {
    // A write to an unmapped address is dropped and is not reported.
    if (u8 *p = zdsp_system_pointer(d, addr, 4)) {
        put_le32(p, value);
        zdsp_note_written(d, addr, 4);
    }
}

void zdsp_note_written(ZdspBlock *d, u32 addr, u32 len) {
    if (!d->ram_written || !d->ram || len == 0)
        return;
    // An address below ram_base wraps to a large offset and is rejected, as are the DSP memories
    // at 0xDC000000. With a 16 MB RAM at 0x10000000, addr 0x10FFFFFE and len 4 report only 2
    // bytes.
    u32 off = addr - d->ram_base;
    if (off >= d->ram_size)
        return;
    u32 room = d->ram_size - off;
    d->ram_written(d->ram_written_user, addr, len < room ? len : room);
}

// ---------------------------------------------------------------------------
// The core's memory interface.
// ---------------------------------------------------------------------------
u8 *zdsp_memory_pointer(ZdspBlock *d, u16 addr, u32 space) {
    // Register halves have no backing word, so the core must reach them through zdsp_bus_read and
    // zdsp_bus_write.
    if (space == ZDSP_SPACE_DATA && (is_ctrl_half(addr) || is_dma_half(addr)))
        return nullptr;
    return resolve(d, addr, space).ptr;
}

void zdsp_log_window(ZdspBlock *d, u16 addr, u32 space, bool write, u16 value) {
    ZdspEnv &e = env();
    if (e.win_allowance == 0)
        return;
    e.win_allowance--;
    u32 w = d->ctrl[0x24 / 4];
    // Uses the same window arithmetic as resolve.
    u32 sys = space == ZDSP_SPACE_PROG ? ((w << 1) & 0xFFFE0000u) + 2u * addr : (w << 17) + 2u * addr;
    log_err("[ZWIN] PC=%04x %s %c %04x (ARM %08x) %04x\n", d->core.pc, space == ZDSP_SPACE_PROG ? "P" : "D",
            write ? 'W' : 'R', addr, sys, value);
}

u16 zdsp_bus_read(void *ctx, u16 addr, u32 space) {
    ZdspBlock *d = (ZdspBlock *)ctx;
    if (space == ZDSP_SPACE_DATA) {
        if (is_dma_half(addr)) {
            // An odd address selects the high half. For example, 0xFD03 is the high half of word
            // 1.
            u32 word = d->dma[(addr - 0xFD00) >> 1];
            return (u16)(addr & 1 ? word >> 16 : word);
        }
        if (is_ctrl_half(addr)) {
            u32 word = d->ctrl[CTRL_BASE_WORD + ((addr - 0xFC80) >> 1)];
            u16 half = (u16)(addr & 1 ? word >> 16 : word);
            if (d->trace_level > 1)
                log_err("[ZDSP] DSP PC=%04x reads peripheral[%04x]=%04x\n", d->core.pc, addr, half);
            return half;
        }
    }
    Target t = resolve(d, addr, space);
    if (!t.ptr) {
        // An unmapped read records a fault and yields 0.
        record_fault(d, 2, addr);
        return 0;
    }
    u16 v = le16(t.ptr);
    if (t.window)
        zdsp_log_window(d, addr, space, false, v);
    return v;
}

void zdsp_bus_write(void *ctx, u16 addr, u16 value, u32 space) {
    ZdspBlock *d = (ZdspBlock *)ctx;
    if (space == ZDSP_SPACE_DATA) {
        if (is_dma_half(addr)) {
            u32 k = (addr - 0xFD00) >> 1;
            u32 merged = merge_half(d->dma[k], value, addr & 1);
            // A high half is only stored; the low-half write hands the merged word to
            // zdsp_dma_write at byte offset 4k, so any register effect follows the low half.
            if (addr & 1)
                d->dma[k] = merged;
            else
                zdsp_dma_write(d, 4 * k, merged);
            return;
        }
        if (is_ctrl_half(addr)) {
            u32 k = CTRL_BASE_WORD + ((addr - 0xFC80) >> 1);
            // Write-one-to-clear on the low half of +0x10C; ~value keeps all ones in the high 16
            // bits, so the high half is untouched.
            if (addr == 0xFC86) {
                d->ctrl[k] &= ~(u32)value;
                return;
            }
            u32 old = d->ctrl[k];
            d->ctrl[k] = merge_half(old, value, addr & 1);
            // A falling bit 0 in the low half of +0x108 sets +0x110 bit 0, which drives bit 1 of
            // zdsp_irq_lines. DSP writes never reach ctrl_doorbells.
            if (addr == 0xFC84 && (old & 1) && !(value & 1))
                d->ctrl[0x110 / 4] |= 1;
            if (d->trace_level >= 1)
                log_err("[ZDSP] DSP PC=%04x peripheral[%04x]=%04x (ARM +%03x)\n", d->core.pc, addr, value,
                        0x100 + 2 * (addr - 0xFC80));
            return;
        }
    }
    Target t = resolve(d, addr, space);
    if (!t.ptr) {
        record_fault(d, 3, addr);
        return;
    }
    // Only window stores are logged and reported to the RAM-written port; internal memory writes
    // are not.
    if (t.window) {
        zdsp_log_window(d, addr, space, true, value);
        put_le16(t.ptr, value);
        zdsp_note_written(d, t.sys, 2);
        return;
    }
    put_le16(t.ptr, value);
}

// ---------------------------------------------------------------------------
// Control words.
// ---------------------------------------------------------------------------
u32 zdsp_ctrl_word(const ZdspBlock *d, u32 offset) { return offset <= 0x11F ? d->ctrl[offset / 4] : 0; }

u32 zdsp_irq_lines(const ZdspBlock *d) {
    u32 enables = d->ctrl[0x118 / 4];
    // For example, enables 3 with +0x104 = 1 and +0x110 = 0 gives 1.
    return (enables & d->ctrl[0x104 / 4] & 1) | (enables & (d->ctrl[0x110 / 4] & 1) << 1);
}

u32 zdsp_ctrl_read(ZdspBlock *d, u32 offset) { return zdsp_ctrl_word(d, offset); }

void zdsp_ctrl_write(ZdspBlock *d, u32 offset, u32 value) {
    if (offset > 0x11F)
        return;
    u32 &word = d->ctrl[offset / 4];
    // Write-one-to-clear, with no doorbell or trace.
    if (offset == 0x110) {
        word &= ~value;
        return;
    }
    u32 old = word;
    word = value;
    ctrl_doorbells(d, offset, old, value);
    if (d->trace_level != 0)
        log_err("[ZDSP] control +%03x=%08x\n", offset, value);
    // Handled after the doorbells and the trace, on the stored value.
    if (offset == 0x20)
        run_control(d, value);
}

bool zdsp_movie_firmware(const ZdspBlock *d) {
    const u16 *p = d->prog;
    // Compares four words of the current program memory, one of them only in its top four bits.
    return p[0x0D00] == 0x2694 && p[0x0D32] == 0x1E03 && (p[0x0D3E] & 0xF000) == 0x1000 && p[0x0D5D] == 0x795F;
}

// ---------------------------------------------------------------------------
// Dump files.
// ---------------------------------------------------------------------------
void zdsp_regs_image(const ZdspBlock *d, u8 out[ZDSP_REGS_DUMP_SIZE]) {
    // The zero fill leaves the gaps at bytes 138-139 and 148-191 defined. The DMA block ends at
    // byte 447 and the control words fill bytes 448-735.
    std::memset(out, 0, ZDSP_REGS_DUMP_SIZE);
    const ZdspCore &c = d->core;
    for (u32 i = 0; i < 16; i++)
        put_le16(out + 2 * i, c.r[i]);
    for (u32 i = 0; i < 32; i++)
        put_le16(out + 32 + 2 * i, c.c[i]);
    put_le16(out + 96, c.pc);
    put_le16(out + 98, c.status);
    put_le16(out + 100, c.fault_pc);
    put_le16(out + 102, c.fault_word);
    // The 64-bit instruction count is stored low word first.
    put_le32(out + 104, (u32)c.insn_count);
    put_le32(out + 108, (u32)(c.insn_count >> 32));
    put_le32(out + 112, c.fault_code);
    for (u32 i = 0; i < 8; i++)
        put_le16(out + 116 + 2 * i, c.shadow[i]);
    put_le16(out + 132, c.timer_reload[0]);
    put_le16(out + 134, c.timer_reload[1]);
    out[136] = c.prescale[0];
    out[137] = c.prescale[1];
    put_le32(out + 140, c.tick_countdown);
    put_le32(out + 144, c.deferred_ticks);
    // Bytes 152-191 would hold the memory interface's host references,
    // which mean nothing outside this process: zeros.
    for (u32 i = 0; i < 64; i++)
        put_le32(out + 192 + 4 * i, d->dma[i]);
    for (u32 i = 0; i < 72; i++)
        put_le32(out + 448 + 4 * i, d->ctrl[i]);
}

bool zdsp_dump(const ZdspBlock *d, const char *prefix, u64 frame) {
    u8 regs[ZDSP_REGS_DUMP_SIZE];
    zdsp_regs_image(d, regs);
    // The memories are written as the host holds them: little-endian words.
    bool ok = dump_file(prefix, "p.bin", d->prog, sizeof d->prog);
    // Each call comes before && ok, so every file is attempted even after a failure.
    ok = dump_file(prefix, "d.bin", d->data, sizeof d->data) && ok;
    ok = dump_file(prefix, "regs.bin", regs, sizeof regs) && ok;
    if (ok)
        log_err("[ZDSP] dumped at frame %llu to %s*\n", (unsigned long long)frame, prefix);
    return ok;
}
