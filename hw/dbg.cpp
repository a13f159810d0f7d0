// Diagnostic hooks: breakpoints, the I/O history, the read and write
// watches, the graphics capture and the key-on trace of the sound block.
#include "hw/dbg.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/env.h"
#include "common/log.h"
#include "hw/soc.h"
#include "hw/soc_env.h"

// ---------------------------------------------------------------------------
// Breakpoints (dbg_step lives with the frame loop).
// ---------------------------------------------------------------------------
void dbg_add_breakpoint(Soc *s, u32 pc) {
    for (u32 i = 0; i < 16; i++)
        if (s->bp[i] == pc)
            return;
    for (u32 i = 0; i < 16; i++)
        if (s->bp[i] == 0) {
            s->bp[i] = pc;
            s->bp_count++;
            return;
        }
    log_err("[DBG] No free breakpoint slots\n");
}

void dbg_remove_breakpoint(Soc *s, u32 pc) {
    if (pc == 0)
        return;
    for (u32 i = 0; i < 16; i++)
        if (s->bp[i] == pc) {
            s->bp[i] = 0;
            s->bp_count--;
        }
}

void dbg_clear_breakpoints(Soc *s) {
    std::memset(s->bp, 0, sizeof s->bp);
    s->bp_count = 0;
}

u32 dbg_breakpoint_hit(Soc *s) { return s->bp_hit; }

u32 dbg_list_breakpoints(Soc *s, u32 *out, u32 max) {
    u32 n = 0;
    for (u32 i = 0; i < 16 && n < max; i++)
        if (s->bp[i])
            out[n++] = s->bp[i];
    return n;
}

// ---------------------------------------------------------------------------
// I/O history.
// ---------------------------------------------------------------------------
void dbg_iohist_record(Soc *s, u32 addr, u32 is_write) {
    u32 key = (addr & ~3u) | (is_write ? 1u : 0u);
    u32 pc = s->cpu->r[15];
    u32 slot = ((key * 0x9E3779B1u) ^ (pc * 0x9E37u)) & 0xFFF;
    for (u32 i = 0; i < 4096; i++) {
        IoHistEntry &e = s->iohist[slot];
        if (e.count == 0) {
            e = {key, pc, 1};
            return;
        }
        if (e.key == key && e.pc == pc) {
            e.count++;
            return;
        }
        slot = (slot + 1) & 0xFFF;
    }
}

int dbg_iohist_compare(const void *a, const void *b) {
    u32 ca = ((const IoHistEntry *)a)->count, cb = ((const IoHistEntry *)b)->count;
    return ca < cb ? 1 : ca > cb ? -1 : 0;
}

int dbg_profile_compare(const void *a, const void *b) {
    u32 ca = ((const ProfileEntry *)a)->count, cb = ((const ProfileEntry *)b)->count;
    return ca < cb ? 1 : ca > cb ? -1 : 0;
}

void dbg_iohist_frame_end(Soc *s) {
    const char *v = env_get("VFLASH_IOHIST");
    if (!v)
        return;
    if (!s->sched.iohist_parsed) {
        s->sched.iohist_parsed = 1;
        unsigned long first = 0, end = 0, filter = 0;
        if (std::sscanf(v, "%lu,%lu,%lx", &first, &end, &filter) < 1)
            return;
        s->iohist_first = first;
        s->iohist_end = end ? (u64)end : (u64)first + 60;
        s->iohist_filter = (u32)filter;
    }
    if (!s->iohist_end)
        return;
    s->iohist_active = s->frame >= s->iohist_first && s->frame < s->iohist_end;
    if (s->frame != s->iohist_end)
        return;
    IoHistEntry *sorted = (IoHistEntry *)std::malloc(sizeof s->iohist);
    if (!sorted)
        return;
    std::memcpy(sorted, s->iohist, sizeof s->iohist);
    std::qsort(sorted, 4096, sizeof *sorted, dbg_iohist_compare);
    log_out("[IOHIST] frames %lu-%lu:\n", (unsigned long)s->iohist_first, (unsigned long)s->iohist_end);
    for (u32 i = 0; i < 4096 && sorted[i].count; i++)
        log_out("[IOHIST] %8u %s %08X PC=%08X\n", sorted[i].count, (sorted[i].key & 1) ? "write" : "read ",
                sorted[i].key & ~1u, sorted[i].pc);
    std::free(sorted);
}

// ---------------------------------------------------------------------------
// Watches.
// ---------------------------------------------------------------------------
namespace {
u32 g_rwatch_start, g_rwatch_len;
u64 g_rwatch_from;
// The instructions already reported and the count of write-watch lines are
// kept for the whole process, across machines: a new machine does not repeat
// the lines an earlier one printed. A fresh look at the environment (tests
// reset it) starts them over (dbg_settings_reloaded).
//
// Both are capped because a watched word is usually a hot one: a polling
// loop reads it millions of times a second and a ring pointer is written on
// every sample. A read watch names each instruction once, and 64 of them
// cover the handful of routines that touch a variable (the list is searched
// on every hit, so it stays short); 200 write lines show who writes and in
// what order over a few frames, past which the log itself would slow the
// machine down and bury the lines that matter.
u32 g_rwatch_pcs[64];
u32 g_rwatch_npcs;
u32 g_wwatch_lines;
} // namespace

void dbg_rwatch_configure(const char *value) {
    soc_env();
    g_rwatch_start = g_rwatch_len = 0;
    g_rwatch_from = 0;
    if (!value)
        return;
    unsigned long a = 0, b = 0, c = 0;
    std::sscanf(value, "%lx,%lx,%lu", &a, &b, &c);
    g_rwatch_start = (u32)a;
    g_rwatch_len = (u32)b;
    g_rwatch_from = c;
}

bool dbg_rwatch_active() { return g_rwatch_len != 0; }
bool dbg_rwatch_hit(u32 paddr) { return paddr - g_rwatch_start < g_rwatch_len; }

void dbg_rwatch_log(Soc *s, u32 paddr, u32 width) {
    soc_env();
    if (s->frame < g_rwatch_from || g_rwatch_npcs >= 64)
        return;
    u32 pc = s->cpu->r[15];
    for (u32 i = 0; i < g_rwatch_npcs; i++)
        if (g_rwatch_pcs[i] == pc)
            return;
    g_rwatch_pcs[g_rwatch_npcs++] = pc;
    log_out("[RWATCH] read%u %08X PC=%08X LR=%08X frame %lu\n", width, paddr, pc, s->cpu->r[14],
            (unsigned long)s->frame);
}

void dbg_wwatch_log(Soc *s, u32 paddr, u32 width, u32 value) {
    soc_env();
    if (g_wwatch_lines >= 200)
        return;
    g_wwatch_lines++;
    u32 v = width == 32 ? value : width == 16 ? (value & 0xFFFF) : (value & 0xFF);
    log_out("[WATCH] write%u %08X = %08X PC=%08X LR=%08X frame %lu\n", width, paddr, v, s->cpu->r[15], s->cpu->r[14],
            (unsigned long)s->frame);
}

void dbg_wwatch_range_log(Soc *s, const char *who, u32 paddr, u64 len) {
    soc_env();
    if (g_wwatch_lines >= 200)
        return;
    g_wwatch_lines++;
    log_out("[WATCH] %s wrote %08X, %llu bytes PC=%08X frame %lu\n", who, paddr, (unsigned long long)len, s->cpu->r[15],
            (unsigned long)s->frame);
}

// ---------------------------------------------------------------------------
// Graphics capture: the engine's state, then for every display list the RAM
// pages changed since the previous list ended and a list record.
// ---------------------------------------------------------------------------
namespace {

enum GecapState { GECAP_UNCONFIGURED, GECAP_ARMED, GECAP_CAPTURING, GECAP_OFF };

struct Gecap {
    GecapState state = GECAP_UNCONFIGURED;
    FILE *file = nullptr;
    u8 *shadow = nullptr;
    u64 first = 0;
    u32 end = 0;
    bool capturing = false;
};
Gecap g_cap;

// Closes the file and frees the shadow; false when the file was not written
// whole (a write or the final flush failed).
bool gecap_close() {
    bool ok = true;
    if (g_cap.file) {
        ok = !std::ferror(g_cap.file);
        ok = std::fclose(g_cap.file) == 0 && ok;
    }
    std::free(g_cap.shadow);
    g_cap.file = nullptr;
    g_cap.shadow = nullptr;
    g_cap.capturing = false;
    return ok;
}

// A capture file cut short is of no use to a replay: the capture stops at the
// first write that fails (a full disk) and says so, instead of writing on.
bool gecap_write(const void *data, size_t size) {
    if (std::fwrite(data, 1, size, g_cap.file) == size)
        return true;
    gecap_close();
    g_cap.state = GECAP_OFF;
    log_err("[GECAP] write failed, capture stopped\n");
    return false;
}

// Creates (or empties) the capture file without following a symbolic link
// left at the path, and without emptying a file that has other names (a
// hard link): the capture writes only a file of its own. Opening does not
// wait for a reader of a named pipe.
FILE *gecap_create(const char *path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && !(S_ISREG(st.st_mode) && st.st_nlink > 1);
    if (ok && S_ISREG(st.st_mode))
        ok = ftruncate(fd, 0) == 0;
    ok = ok && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    FILE *f = ok ? fdopen(fd, "wb") : nullptr;
    if (!f)
        ::close(fd);
    return f;
}

void gecap_configure(const SocEnv &env) {
    g_cap.state = GECAP_OFF;
    if (env.gecap_bad_path)
        log_err("[GECAP] VFLASH_GECAP needs a file name of 1 to 511 characters, capture off\n");
    if (!env.gecap)
        return;
    const char *path = env.gecap_path;
    g_cap.shadow = (u8 *)std::malloc(SOC_RAM_SIZE);
    if (g_cap.shadow)
        g_cap.file = gecap_create(path);
    if (!g_cap.file || !g_cap.shadow) {
        if (g_cap.shadow && !g_cap.file)
            log_err("[GECAP] cannot create %s, capture off\n", path);
        gecap_close();
        return;
    }
    g_cap.first = env.gecap_first;
    g_cap.end = (u32)env.gecap_first + (u32)env.gecap_count;
    g_cap.state = GECAP_ARMED;
}

// The header with the state record as the file holds it: the host's RAM
// pointer (GeState's one host pointer, its first field) and any padding as
// zeros, so that no host address leaves the process and two captures of one
// run compare equal.
static_assert(offsetof(GeState, ram) == 0 && offsetof(GeState, ram_size) == sizeof(u8 *),
              "the capture zeroes the RAM pointer, GeState's first field");
struct GecapHeader {
    u8 bytes[10 + sizeof(GeState)];
    explicit GecapHeader(const GeState &ge) {
        std::memset(bytes, 0, sizeof bytes);
        std::memcpy(bytes, "GECAP2", 6);
        put_le32(bytes + 6, (u32)sizeof(GeState));
        std::memcpy(bytes + 10 + offsetof(GeState, ram_size), &ge.ram_size,
                    offsetof(GeState, no_3d) + sizeof ge.no_3d - offsetof(GeState, ram_size));
    }
};

} // namespace

void dbg_gecap_list_start(Soc *s, u32 list_addr) {
    const SocEnv &env = soc_env();
    if (g_cap.state == GECAP_UNCONFIGURED)
        gecap_configure(env);
    if (g_cap.state == GECAP_ARMED) {
        if (s->frame < g_cap.first)
            return;
        const GecapHeader header(s->ge);
        if (!gecap_write(header.bytes, sizeof header.bytes))
            return;
        std::memset(g_cap.shadow, 0xA5, SOC_RAM_SIZE);
        g_cap.state = GECAP_CAPTURING;
        g_cap.capturing = true;
    }
    if (g_cap.state != GECAP_CAPTURING)
        return;
    if (s->frame >= g_cap.end) {
        if (!gecap_write("E", 1))
            return;
        bool ok = gecap_close();
        g_cap.state = GECAP_OFF;
        if (ok)
            log_out("[GECAP] done\n");
        else
            log_err("[GECAP] write failed, capture stopped\n");
        return;
    }
    for (u32 off = 0; off < SOC_RAM_SIZE; off += 4096) {
        if (std::memcmp(s->ram + off, g_cap.shadow + off, 4096) == 0)
            continue;
        std::memcpy(g_cap.shadow + off, s->ram + off, 4096);
        u8 tag[5] = {'P'};
        put_le32(tag + 1, SOC_RAM_BASE + off);
        if (!gecap_write(tag, sizeof tag) || !gecap_write(s->ram + off, 4096))
            return;
    }
    u8 rec[17] = {'L'};
    put_le32(rec + 1, list_addr);
    put_le32(rec + 5, s->ge.surface_base);
    put_le32(rec + 9, (u32)s->ge.first_valid_row);
    put_le32(rec + 13, (u32)s->frame);
    gecap_write(rec, sizeof rec);
}

// A fresh look at the environment (tests reset it) starts the process-wide
// watch logs and the capture over.
void dbg_settings_reloaded() {
    g_rwatch_npcs = 0;
    g_wwatch_lines = 0;
    gecap_close();
    g_cap.state = GECAP_UNCONFIGURED;
}

bool dbg_gecap_capturing() { return g_cap.capturing; }

void dbg_gecap_after_list(Soc *s) {
    if (g_cap.capturing && g_cap.shadow)
        std::memcpy(g_cap.shadow, s->ram, SOC_RAM_SIZE);
}

// ---------------------------------------------------------------------------
// Key-on / key-off trace of the sound block.
// ---------------------------------------------------------------------------
void dbg_midi_trace(void *user, u32 voice, const u32 *regs, u32 pc, int on) {
    Soc *s = (Soc *)user;
    if (regs[0] == 0 && regs[1] == 0)
        return;
    // The count stops at its top rather than wrapping round into a second
    // run of printed events.
    u32 seen = s->keyon_trace_count;
    if (seen != ~0u)
        s->keyon_trace_count = seen + 1;
    if (seen >= 256)
        return;
    char line[512];
    int pos = std::snprintf(line, sizeof line, "[MIDI] %s voice=%u PC=%08x active=%d regs", on ? "on" : "off", voice,
                            pc, (int)((s->snd.active_mask >> (voice & 63)) & 1));
    for (int i = 0; i < 16; i++)
        pos += std::snprintf(line + pos, sizeof line - pos, " %08x", regs[i]);
    pos += std::snprintf(line + pos, sizeof line - pos, " samples");
    for (u32 i = 0; i <= 14; i += 2) {
        u32 off = regs[0] + i - SOC_RAM_BASE;
        if (off > SOC_RAM_SIZE - 2)
            break;
        pos += std::snprintf(line + pos, sizeof line - pos, " %04x", s->ram[off] | s->ram[off + 1] << 8);
    }
    log_err("%s\n", line);
}
