// Console object: creation, boot ROM search, per-frame forwards, the debug
// program loader and the debug calls.
#include "frontend/console.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cd/cd_image.h"
#include "common/bytes.h"
#include "common/env.h"
#include "common/file.h"
#include "common/log.h"
#include "hw/dbg.h"
#include "hw/host.h"
#include "hw/savestate.h"
#include "hw/soc.h"
#include "hw/uart.h"
#include "jit/jit.h"
#include "sound/audio_ring.h"

void console_log_noop(enum retro_log_level, const char *, ...) {}

retro_log_printf_t console_log = console_log_noop;

namespace {

// Search settings: they outlive any one console.
std::string g_system_dir;
// Empty means no name was set, so console_bios_find tries both default names; a name containing
// '/' or '\\' is taken as a path and tried on its own.
std::string g_bios_name;
// Set when a readable file fails identification and cleared by a later success or by a new search,
// so after a failed search it names the last file rejected for its contents.
std::string g_rejected_path;
// What is wrong with the first candidate that exists but cannot be used
// ("<path> is empty"), so a failed search names it instead of claiming that
// no boot ROM is there.
std::string g_problem;
// console_create reads this only when it builds the machine, so a change affects consoles created
// afterwards, not the running one.
bool g_use_jit = true;
// Kept only so that console_uart_log can hand the stream back; nothing in this file closes it.
FILE *g_uart_log;
// What made the last console_create fail, and for a disc the reason the disc
// code gave, so the front end tells the user instead of guessing.
ConsoleFailure g_failure = CONSOLE_CREATED;
// Cleared at the start of every console_create and filled only when the disc fails to open.
std::string g_disc_problem;

// Puts itself in front of the log sink while a disc opens and keeps the
// error lines the disc code writes (every line still goes where it went).
struct ErrorTap {
    // The sink that was installed before this tap, restored by the destructor; null means text
    // went straight to stdout or stderr, which pass then does itself.
    LogSinkFn fn = nullptr;
    void *user = nullptr;
    std::string errors;
    // The current sink is saved before pass is installed, so taps nest: an inner tap forwards to
    // the outer one, and scoped destruction restores them in reverse order.
    ErrorTap() {
        log_get_sink(&fn, &user);
        log_set_sink(pass, this);
    }
    ~ErrorTap() { log_set_sink(fn, user); }
    // The installed sink holds this object's address, so a copy would restore the saved sink a
    // second time.
    ErrorTap(const ErrorTap &) = delete;
    ErrorTap &operator=(const ErrorTap &) = delete;
    // Stderr text is captured while the buffer is under 65536 bytes; the check comes before
    // appending, so one long write can carry it somewhat past that. Every text, captured or not,
    // is forwarded unchanged.
    static void pass(void *self, int stream, const char *text) {
        ErrorTap *t = static_cast<ErrorTap *>(self);
        // A reason is a line or two and a warning one line per file; a
        // flood is cut, not kept.
        if (stream == LOG_STDERR && t->errors.size() < 65536)
            t->errors += text;
        if (t->fn)
            t->fn(t->user, stream, text);
        else
            std::fputs(text, stream == LOG_STDERR ? stderr : stdout);
    }
};

// "[CDROM] Cannot open: x.cue\n[CDROM]   line 3: ...\n" -> "Cannot open:
// x.cue - line 3: ...": the lines without their tags, on one line.
std::string one_line_reason(const std::string &errors) {
    std::string out;
    size_t pos = 0;
    // One line per turn; a last line without '\n' still counts, and pos = end + 1 then steps past
    // the end, which stops the loop.
    while (pos < errors.size()) {
        size_t end = errors.find('\n', pos);
        if (end == std::string::npos)
            end = errors.size();
        std::string line = errors.substr(pos, end - pos);
        pos = end + 1;
        // Only a leading "[...]" tag is dropped; a line that starts with '[' but has no ']' is
        // kept whole.
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            if (close != std::string::npos)
                line.erase(0, close + 1);
        }
        // Lines that are empty after the tag (only spaces, tabs or '\r') add nothing, so no empty
        // " - " pieces appear.
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        line.erase(0, first);
        // Only trailing spaces and '\r' (from CRLF text) are stripped; trailing tabs stay.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        out += out.empty() ? line : " - " + line;
        // Once the joined text passes 1000 characters it is cut to exactly 1000 plus "...", 1003
        // in all, and any later lines are dropped.
        if (out.size() > 1000) {
            out.resize(1000);
            out += "...";
            break;
        }
    }
    return out;
}

// The RAM window the program loader accepts: 0x10000000 up to 0x11000000.
const u32 kRamBase = 0x10000000;
const u64 kRamSize = 0x1000000;
// Upper bound on PT_LOAD segments, checked at the start of load_elf's second pass.
const u32 kMaxSegments = 64;

} // namespace

// ---------------------------------------------------------------------------
// Paths

bool console_path_join(char **out, const char *dir, const char *name) {
    *out = nullptr;
    if (!dir || !name)
        return false;
    // Checking a and b on their own first keeps a + 1 + b from overflowing size_t. With PATH_MAX
    // at 4096, a 4000-byte dir and a 94-byte name give 4095 and pass (4096 with the terminator); a
    // 95-byte name gives 4096 and fails.
    size_t a = std::strlen(dir), b = std::strlen(name);
    // The host refuses paths of PATH_MAX bytes or more (terminator included).
    if (a > PATH_MAX || b > PATH_MAX || a + 1 + b >= PATH_MAX)
        return false;
    // Room for dir, the '/', name and the terminator.
    char *p = static_cast<char *>(std::malloc(a + 1 + b + 1));
    if (!p)
        return false;
    std::memcpy(p, dir, a);
    p[a] = '/';
    std::memcpy(p + a + 1, name, b);
    p[a + 1 + b] = 0;
    *out = p;
    return true;
}

// ---------------------------------------------------------------------------
// Boot ROM

void console_set_system_dir(const char *dir) { g_system_dir = dir ? dir : ""; }

void console_set_use_jit(bool use_jit) { g_use_jit = use_jit; }

// Null or empty restores the search for the two default names.
void console_set_bios_name(const char *name) { g_bios_name = name ? name : ""; }

// Empty strings come back as null so callers can test for "nothing to report".
const char *console_bios_rejected_path() { return g_rejected_path.empty() ? nullptr : g_rejected_path.c_str(); }

const char *console_bios_problem() { return g_problem.empty() ? nullptr : g_problem.c_str(); }

ConsoleFailure console_create_failure() { return g_failure; }

const char *console_disc_problem() { return g_disc_problem.empty() ? nullptr : g_disc_problem.c_str(); }

namespace {

// Only the first problem of a search is kept, so the search order decides which candidate is
// named; console_bios_find clears it at the start.
void note_problem(const char *path, const char *what) {
    if (g_problem.empty())
        g_problem = std::string(path) + " " + what;
}

} // namespace

bool console_bios_identify(const u8 *bytes, u64 size) {
    if (!bytes || size < 32 || size > CONSOLE_BIOS_MAX)
        return false;
    // The word is assembled little-endian whatever the host's byte order: bytes 12 34 56 EA give
    // 0xEA563412, whose top byte 0xEA is an unconditional B.
    u32 w = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
            static_cast<u32>(bytes[3]) << 24;
    // A branch (B) or a load of the PC from a PC-relative word (LDR PC, [PC, #+/-n]).
    return (w >> 24) == 0xEA || (w & 0xFF7FF000u) == 0xE51FF000u;
}

bool console_bios_try_file(Console *c, const char *path) {
    if (!c || !path || !*path)
        return false;
    // Failure is sorted by errno: absent paths (ENOENT, ENOTDIR) stay silent because most
    // candidates of a search are expected to be missing; other errors are recorded as a problem.
    FILE *f = file_open_regular(path);
    if (!f) {
        if (errno == EISDIR || errno == EINVAL)
            note_problem(path, "is not a regular file");
        else if (errno != ENOENT && errno != ENOTDIR)
            note_problem(path, "cannot be read");
        return false;
    }
    struct stat st;
    const char *wrong = nullptr;
    // Size is taken from the open file with fstat, so it describes the same file that is then
    // read.
    if (fstat(fileno(f), &st) != 0)
        wrong = "cannot be read";
    else if (st.st_size < 1)
        wrong = "is empty";
    else if (static_cast<u64>(st.st_size) > CONSOLE_BIOS_MAX)
        wrong = "is too large (a boot ROM has at most 2 MB)";
    if (wrong) {
        note_problem(path, wrong);
        std::fclose(f);
        return false;
    }
    // The cast is exact because the size was just bounded by CONSOLE_BIOS_MAX.
    const u32 size = static_cast<u32>(st.st_size);
    // Zero-padded to whole 4 KB pages: the bus maps the ROM a page at a time.
    u8 *image = soc_alloc_rom_image(size);
    if (!image) {
        std::fclose(f);
        return false;
    }
    // A short read, such as a file shrinking after fstat, counts as unreadable.
    size_t got = std::fread(image, 1, size, f);
    bool read_ok = got == size && !std::ferror(f);
    std::fclose(f);
    if (!read_ok) {
        note_problem(path, "cannot be read");
        soc_free_rom_image(image);
        return false;
    }
    // A wrong file goes to g_rejected_path rather than g_problem, so the front end can tell a
    // wrong ROM apart from a missing or unreadable one.
    if (!console_bios_identify(image, size)) {
        log_err("[VFlash] %s is not a V.Flash boot ROM\n", path);
        g_rejected_path = path;
        soc_free_rom_image(image);
        return false;
    }
    // The previous image is released only now, so every failed attempt above leaves c->bios and
    // bios_size as they were.
    soc_free_rom_image(c->bios);
    c->bios = image;
    c->bios_size = size;
    g_rejected_path.clear();
    log_out("[VFlash] Boot ROM: %s (%ld bytes)\n", path, static_cast<long>(size));
    return true;
}

namespace {

// Tries dir/name; a path too long to form is skipped with a warning.
bool try_in_dir(Console *c, const std::string &dir, const char *name) {
    char *path = nullptr;
    if (!console_path_join(&path, dir.c_str(), name)) {
        console_log(RETRO_LOG_WARN, "Kestrum: boot ROM candidate '%s/%s' skipped: the path cannot be formed\n",
                    dir.c_str(), name);
        return false;
    }
    bool ok = console_bios_try_file(c, path);
    std::free(path);
    return ok;
}

} // namespace

bool console_bios_find(Console *c) {
    g_rejected_path.clear();
    g_problem.clear();
    // A name with a slash or backslash is a path: tried alone, with no directory, environment
    // variable or working-directory fallback.
    if (!g_bios_name.empty() && g_bios_name.find_first_of("/\\") != std::string::npos)
        return console_bios_try_file(c, g_bios_name.c_str());

    const char *defaults[] = {"70004.bin", "vflash_us.bin"};
    const char *candidates[2];
    int count = 0;
    if (!g_bios_name.empty()) {
        candidates[count++] = g_bios_name.c_str();
    } else {
        candidates[count++] = defaults[0];
        candidates[count++] = defaults[1];
    }
    // For each name, system_dir/kestrum comes before system_dir. With no name set the order is
    // <sys>/kestrum/70004.bin, <sys>/70004.bin, <sys>/kestrum/vflash_us.bin, <sys>/vflash_us.bin,
    // then $KESTRUM_BIOS, then both names relative to the working directory.
    if (!g_system_dir.empty()) {
        std::string sub = g_system_dir + "/kestrum";
        for (int i = 0; i < count; i++) {
            if (try_in_dir(c, sub, candidates[i]))
                return true;
            if (try_in_dir(c, g_system_dir, candidates[i]))
                return true;
        }
    }
    // The variable holds a full path and is tried as it stands.
    if (const char *env = env_get("KESTRUM_BIOS")) {
        if (console_bios_try_file(c, env))
            return true;
    }
    for (int i = 0; i < count; i++) {
        if (console_bios_try_file(c, candidates[i]))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Creation

void console_destroy(Console *c) {
    // console_create calls this at each failure point, so fields it had not yet filled are still
    // the zeros calloc left.
    if (!c)
        return;
    soc_destroy(c->soc);
    cd_image_free(c->disc);
    audio_ring_free(c->ring);
    soc_free_rom_image(c->bios);
    std::free(c->sysflash_shadow);
    std::free(c->memcard_shadow);
    std::free(c);
}

Console *console_create(const char *disc_path) {
    // Before each step g_failure is set to that step's reason, so whichever step returns null
    // leaves the matching value; only the last assignment reports success.
    g_failure = CONSOLE_NO_MEMORY;
    g_disc_problem.clear();
    Console *c = static_cast<Console *>(std::calloc(1, sizeof(Console)));
    if (!c)
        return nullptr;
    c->disc = cd_image_create();
    c->ring = audio_ring_create();
    if (!c->disc || !c->ring) {
        console_destroy(c);
        return nullptr;
    }
    g_failure = CONSOLE_BOOT_ROM_FAILED;
    // A named problem wins over "not found", because a candidate that exists but is empty or
    // unreadable is the likelier cause.
    if (!console_bios_find(c)) {
        if (const char *problem = console_bios_problem())
            log_err("[VFlash] Boot ROM %s\n", problem);
        else
            log_err("[VFlash] Boot ROM %s not found (system directory, $KESTRUM_BIOS or the working directory)\n",
                    g_bios_name.empty() ? "70004.bin or vflash_us.bin" : g_bios_name.c_str());
        console_destroy(c);
        return nullptr;
    }
    g_failure = CONSOLE_DISC_FAILED;
    // A null disc_path creates a console with no disc opened.
    if (disc_path) {
        bool opened;
        std::string errors;
        {
            // The tap is scoped to this block so its destructor restores the previous sink right
            // after the open, before anything below logs.
            ErrorTap tap;
            opened = cd_image_open(c->disc, disc_path);
            errors = tap.errors;
        }
        // What the disc code warns about on a disc it opens (a file read
        // otherwise than its sheet says) reaches the frontend's log too,
        // where the user reads the reasons for a refused disc.
        for (size_t pos = 0; opened && pos < errors.size();) {
            size_t end = errors.find('\n', pos);
            if (end == std::string::npos)
                end = errors.size();
            const std::string line = one_line_reason(errors.substr(pos, end - pos));
            if (!line.empty())
                console_log(RETRO_LOG_WARN, "Kestrum: %s\n", line.c_str());
            pos = end + 1;
        }
        if (!opened) {
            g_disc_problem = one_line_reason(errors);
            // Fallback for a disc code that failed without writing anything to stderr.
            if (g_disc_problem.empty())
                g_disc_problem = std::string("Cannot open: ") + disc_path;
            log_err("[VFlash] Failed to open disc: %s\n", disc_path);
            console_destroy(c);
            return nullptr;
        }
    }
    g_failure = CONSOLE_NO_MACHINE;
    // The machine receives addresses of the CPU record and framebuffer embedded in this Console,
    // and the ring as the sink's user pointer, which console_audio_sink casts back.
    c->soc = soc_host_build(SocParts{.cpu = &c->cpu,
                                     .rom = c->bios,
                                     .rom_size = c->bios_size,
                                     .disc = c->disc,
                                     .framebuffer = c->framebuffer,
                                     .use_jit = g_use_jit,
                                     .sink_user = c->ring,
                                     .sink = console_audio_sink});
    if (!c->soc) {
        console_destroy(c);
        return nullptr;
    }
    g_failure = CONSOLE_CREATED;
    return c;
}

// ---------------------------------------------------------------------------
// Per-frame forwards

void console_run_frame(Console *c) {
    // Does nothing before the machine exists.
    if (c && c->soc)
        soc_run_frame(c->soc);
}

u32 *console_framebuffer(Console *c) { return c ? c->framebuffer : nullptr; }

void console_video_size(Console *c, u32 *width, u32 *height) {
    // 320x240 is the size reported when there is no machine. For example, a machine reporting
    // 640x480 exceeds 512x288 and is also reported as 320x240.
    u32 w = 320, h = 240;
    if (c && c->soc)
        soc_video_size(c->soc, &w, &h);
    // The frontend is never handed more than the framebuffer holds.
    if (w == 0 || h == 0 || w > CONSOLE_FB_WIDTH || h > CONSOLE_FB_HEIGHT) {
        w = 320;
        h = 240;
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
}

AudioRing *console_audio_ring(Console *c) { return c ? c->ring : nullptr; }

// ring is the sink_user given to soc_host_build, this console's AudioRing.
void console_audio_sink(void *ring, const s16 *samples, u32 count) {
    audio_ring_push(static_cast<AudioRing *>(ring), samples, count);
}

void console_set_input(Console *c, u32 input) {
    if (c && c->soc)
        soc_set_input(c->soc, input);
}

u32 console_led_state(Console *c) { return c && c->soc ? soc_led_state(c->soc) : 0; }

bool console_fastboot_active(Console *c) {
    // VFLASH_FASTBOOT is read once per process: unset means on, otherwise
    // its decimal value decides.
    const char *v = env_get_once("VFLASH_FASTBOOT");
    // Unset enables; "0" disables, and so does any text strtol reads as 0, such as "" or "off".
    const bool enabled = !v || std::strtol(v, nullptr, 10) != 0;
    return enabled && c && c->soc && soc_fastboot_active(c->soc);
}

// ---------------------------------------------------------------------------
// Save states: the machine's part, then the framebuffer.

u64 console_state_size(Console *c) {
    if (!c || !c->soc)
        return 0;
    // Layout: the machine's bytes, then the whole framebuffer array (512 * 288 pixels * 4 bytes =
    // 589824).
    return soc_state_size(c->soc) + sizeof(c->framebuffer);
}

bool console_save_state(Console *c, void *buffer, u64 size) {
    // A larger buffer is accepted; bytes past the state are left untouched.
    if (!c || !c->soc || !buffer || size < console_state_size(c))
        return false;
    u64 machine = soc_state_size(c->soc);
    if (!soc_state_save(c->soc, static_cast<u8 *>(buffer), machine))
        return false;
    std::memcpy(static_cast<u8 *>(buffer) + machine, c->framebuffer, sizeof(c->framebuffer));
    return true;
}

bool console_load_state(Console *c, const void *buffer, u64 size) {
    if (!c || !c->soc || !buffer)
        return false;
    // A state saved before the machine's JIT block was added is smaller by
    // that block, and loads.
    u64 machine = soc_state_size(c->soc);
    // An exact match with the older size is tested first and loads without the JIT block.
    // Otherwise any size of at least the current size loads the full machine part, with extra
    // bytes ignored, and anything smaller is refused.
    if (size == soc_state_size_without_jit(c->soc) + sizeof(c->framebuffer))
        machine = soc_state_size_without_jit(c->soc);
    else if (size < machine + sizeof(c->framebuffer))
        return false;
    if (!soc_state_load(c->soc, static_cast<const u8 *>(buffer), machine))
        return false;
    std::memcpy(c->framebuffer, static_cast<const u8 *>(buffer) + machine, sizeof(c->framebuffer));
    // Queued samples from before the load are dropped so they do not play after the restored
    // moment.
    audio_ring_flush(c->ring);
    return true;
}

ConsoleStateCpu console_state_cpu(Console *c, const void *buffer, u64 size) {
    if (!c || !c->soc || !buffer || size < console_state_size(c))
        return CONSOLE_STATE_CPU_UNKNOWN;
    // The JIT block is read at offset soc_state_size_without_jit, where the machine part without
    // it ends; the size check above guarantees that this offset lies inside a full-size buffer.
    const u8 *block = static_cast<const u8 *>(buffer) + soc_state_size_without_jit(c->soc);
    return jit_state_saved_on_jit(block) ? CONSOLE_STATE_JIT : CONSOLE_STATE_INTERPRETER;
}

// ---------------------------------------------------------------------------
// Program loader (debugging)

namespace {

bool in_ram(u64 address, u64 length) {
    // In u64 so the sums cannot wrap. 0x10FFF000 with 0x1000 bytes ends exactly at 0x11000000 and
    // passes; with 0x1001 bytes it fails.
    return address >= kRamBase && address <= kRamBase + kRamSize && length <= kRamBase + kRamSize - address;
}

// Reads a whole file; programs larger than RAM can still be ELF files with
// debug information, so the cap is generous but finite.
bool read_whole(const char *path, u8 **out, u64 *size) {
    *out = nullptr;
    *size = 0;
    FILE *f = file_open_regular(path);
    if (!f) {
        log_err("[VFlash] Cannot open program: %s\n", path);
        return false;
    }
    struct stat st;
    // The 1 GB cap bounds the allocation; S_ISREG is checked again on the open descriptor.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<u64>(st.st_size) > (u64{1} << 30)) {
        std::fclose(f);
        log_err("[VFlash] Cannot read program: %s\n", path);
        return false;
    }
    u64 n = static_cast<u64>(st.st_size);
    // An empty file still gets a one-byte buffer, so a null return always means allocation
    // failure.
    u8 *buf = static_cast<u8 *>(std::malloc(n ? n : 1));
    if (!buf || std::fread(buf, 1, n, f) != n || std::ferror(f)) {
        std::free(buf);
        std::fclose(f);
        log_err("[VFlash] Cannot read program: %s\n", path);
        return false;
    }
    std::fclose(f);
    *out = buf;
    *size = n;
    return true;
}

bool load_zeros(Soc *soc, u32 address, u64 length) {
    // One static page of zeros covers any zero fill without allocating: 10000 bytes go as 4096,
    // 4096 and 1808.
    static const u8 zeros[4096] = {};
    while (length) {
        u32 n = length > sizeof(zeros) ? static_cast<u32>(sizeof(zeros)) : static_cast<u32>(length);
        if (!soc_load_ram(soc, address, zeros, n))
            return false;
        address += n;
        length -= n;
    }
    return true;
}

// Every size and offset of the program headers is checked against the file
// and RAM before anything is loaded.
bool load_elf(Console *c, const char *path, const u8 *data, u64 size, u32 *entry) {
    // The caller has checked the magic and at least 52 bytes. Byte 4 = 1 is 32-bit, byte 5 = 1 is
    // little-endian, and machine 40 is ARM.
    if (data[4] != 1 || data[5] != 1 || le16(data + 18) != 40) {
        log_err("[VFlash] %s is not a 32-bit little-endian ARM ELF\n", path);
        return false;
    }
    // An entry given by the caller wins over e_entry.
    if (*entry == CONSOLE_NO_ADDRESS)
        *entry = le32(data + 24);
    const u64 phoff = le32(data + 28);
    const u64 phentsize = le16(data + 42);
    const u64 phnum = le16(data + 44);
    // Each program header must hold at least the 32 bytes of the Elf32 fields read below.
    if (phnum && phentsize < 32) {
        log_err("[VFlash] %s is not a 32-bit little-endian ARM ELF\n", path);
        return false;
    }
    // A file cut short or with a header table past its end is refused rather
    // than "loaded" with nothing in RAM.
    if (phoff > size || phnum * phentsize > size - phoff) {
        log_err("[VFlash] %s is truncated: its program headers lie outside the file\n", path);
        return false;
    }
    u64 segments = 0, total = 0;
    // The first pass checks and counts every PT_LOAD; the second writes. A bad later header
    // therefore leaves RAM untouched.
    for (int pass = 0; pass < 2; pass++) {
        // The loaded segments together fit in RAM; more of them than a
        // program needs would only cost time and log lines.
        if (pass == 1 && (segments == 0 || segments > kMaxSegments || total > kRamSize)) {
            log_err("[VFlash] %s has %llu loadable segments of %llu bytes in all (1 to %u, at most 16 MB)\n", path,
                    static_cast<unsigned long long>(segments), static_cast<unsigned long long>(total), kMaxSegments);
            return false;
        }
        for (u64 i = 0; i < phnum; i++) {
            const u8 *ph = data + phoff + i * phentsize;
            // Type 1 is PT_LOAD; all other headers are skipped in both passes.
            if (le32(ph) != 1)
                continue;
            const u64 p_offset = le32(ph + 4);
            // Segments load at p_paddr; p_vaddr is not read.
            const u64 p_paddr = le32(ph + 12);
            const u64 p_filesz = le32(ph + 16);
            const u64 p_memsz = le32(ph + 20);
            if (pass == 0) {
                // p_memsz < p_filesz is refused so that p_memsz - p_filesz, the zero-filled tail,
                // cannot underflow.
                if (p_offset > size || p_filesz > size - p_offset || p_memsz < p_filesz) {
                    log_err("[VFlash] %s does not fit in RAM (0x10000000, 16 MB)\n", path);
                    return false;
                }
                if (!in_ram(p_paddr, p_memsz)) {
                    log_err("[VFlash] ELF segment 0x%08X+0x%X is outside RAM\n", static_cast<u32>(p_paddr),
                            static_cast<u32>(p_memsz));
                    log_err("[VFlash] %s does not fit in RAM (0x10000000, 16 MB)\n", path);
                    return false;
                }
                segments++;
                // Each p_memsz is at most 16 MB after in_ram, so total cannot overflow for any
                // header count.
                total += p_memsz;
                continue;
            }
            const u32 addr = static_cast<u32>(p_paddr);
            // addr + p_filesz fits in u32 because in_ram bounded the whole segment within the RAM
            // window.
            if ((p_filesz && !soc_load_ram(c->soc, addr, data + p_offset, static_cast<u32>(p_filesz))) ||
                !load_zeros(c->soc, addr + static_cast<u32>(p_filesz), p_memsz - p_filesz)) {
                log_err("[VFlash] %s does not fit in RAM (0x10000000, 16 MB)\n", path);
                return false;
            }
            log_err("[VFlash] Loaded segment 0x%08X (%u bytes, %u in file)\n", addr, static_cast<u32>(p_memsz),
                    static_cast<u32>(p_filesz));
        }
    }
    return true;
}

} // namespace

bool console_load_program(Console *c, const char *path, u32 load_address, u32 entry) {
    if (!c || !c->soc || !path)
        return false;
    u8 *data = nullptr;
    u64 size = 0;
    if (!read_whole(path, &data, &size))
        return false;

    bool ok = false;
    // The format follows the first bytes: an ELF needs its 52-byte header, "BOOT" needs 20 bytes,
    // and anything else is a raw image that needs an explicit load address.
    if (size >= 52 && std::memcmp(data,
                                  "\x7F"
                                  "ELF",
                                  4) == 0) {
        ok = load_elf(c, path, data, size, &entry);
    } else if (size >= 20 && std::memcmp(data, "BOOT", 4) == 0) {
        // The whole file, header included, is copied to the address stored at offset 8 unless one
        // is given. A stored 0x10000000 loads there, and by default execution starts at
        // 0x10000010.
        u32 addr = load_address != CONSOLE_NO_ADDRESS ? load_address : le32(data + 8);
        // The u32 cast is exact because in_ram, evaluated first, limits size to 16 MB.
        if (!in_ram(addr, size) || !soc_load_ram(c->soc, addr, data, static_cast<u32>(size))) {
            log_err("[VFlash] %s does not fit in RAM (0x10000000, 16 MB)\n", path);
        } else {
            log_err("[VFlash] Loaded BOOT.BIN at 0x%08X (%ld bytes)\n", addr, static_cast<long>(size));
            if (entry == CONSOLE_NO_ADDRESS)
                entry = addr + 16;
            ok = true;
        }
    } else if (load_address == CONSOLE_NO_ADDRESS) {
        log_err("[VFlash] %s is a raw binary: give it a load address\n", path);
    } else if (!in_ram(load_address, size) || !soc_load_ram(c->soc, load_address, data, static_cast<u32>(size))) {
        log_err("[VFlash] %s does not fit in RAM (0x10000000, 16 MB)\n", path);
    } else {
        log_err("[VFlash] Loaded %s at 0x%08X (%ld bytes)\n", path, load_address, static_cast<long>(size));
        if (entry == CONSOLE_NO_ADDRESS)
            entry = load_address;
        ok = true;
    }
    // The buffer is freed on every path, and on failure no CPU register has been touched yet.
    std::free(data);
    if (!ok)
        return false;

    Arm9Cpu *cpu = &c->cpu;
    // Each banked stack pointer sits 4 KB above the previous one, from 0x107FA000 up to the
    // current mode's 0x10800000.
    cpu->r13_usr = 0x107FA000;
    cpu->r13_irq = 0x107FB000;
    cpu->r13_fiq = 0x107FC000;
    cpu->r13_und = 0x107FD000;
    cpu->r13_abt = 0x107FE000;
    cpu->r[13] = 0x10800000;
    // Bit 0 of the entry selects Thumb and is cleared from the PC: 0x10000101 starts at 0x10000100
    // in Thumb.
    cpu->r[15] = entry & ~1u;
    const bool thumb = entry & 1;
    // 0xD3 is supervisor mode (0x13) with IRQ and FIQ masked; 0xF3 also sets the T bit (0x20).
    cpu->cpsr = thumb ? 0xF3 : 0xD3;
    cpu->thumb_mirror = thumb ? 1 : 0;
    log_err("[VFlash] Starting at 0x%08X%s\n", cpu->r[15], thumb ? " (Thumb)" : "");
    return true;
}

// ---------------------------------------------------------------------------
// Debug calls

u32 console_get_pc(Console *c) { return c ? c->cpu.r[15] : 0; }
// Only r[0..15] of the current bank; an index past 15 reads 0 and writes nothing, and banked
// registers are not reached.
u32 console_get_reg(Console *c, u32 index) { return c && index < 16 ? c->cpu.r[index] : 0; }
void console_set_reg(Console *c, u32 index, u32 value) {
    if (c && index < 16)
        c->cpu.r[index] = value;
}
u32 console_get_cpsr(Console *c) { return c ? c->cpu.cpsr : 0; }
// Tested on the saved CPSR's T bit, not on the Thumb flag the loader also sets.
bool console_in_thumb(Console *c) { return c && (c->cpu.cpsr & ARM9_CPSR_T); }
// Reads go through the machine's bus; without a machine the result is 0, which looks the same as a
// stored zero.
u32 console_read32(Console *c, u32 address) { return c && c->soc ? soc_read32(c->soc, address) : 0; }
u32 console_read8(Console *c, u32 address) { return c && c->soc ? soc_read8(c->soc, address) : 0; }
void console_write32(Console *c, u32 address, u32 value) {
    if (c && c->soc)
        soc_write32(c->soc, address, value);
}
u32 console_step(Console *c) { return c && c->soc ? dbg_step(c->soc) : 0; }
void console_add_breakpoint(Console *c, u32 pc) {
    if (c && c->soc)
        dbg_add_breakpoint(c->soc, pc);
}
void console_remove_breakpoint(Console *c, u32 pc) {
    if (c && c->soc)
        dbg_remove_breakpoint(c->soc, pc);
}
void console_clear_breakpoints(Console *c) {
    if (c && c->soc)
        dbg_clear_breakpoints(c->soc);
}
bool console_breakpoint_hit(Console *c) { return c && c->soc && dbg_breakpoint_hit(c->soc); }
u32 console_list_breakpoints(Console *c, u32 *out, u32 max) {
    // A null output array lists nothing and returns 0; max is passed to the debugger unchanged.
    return c && c->soc && out ? static_cast<u32>(dbg_list_breakpoints(c->soc, out, max)) : 0;
}
int console_audio_query_stub(Console *) { return 0; }
// The UARTs' text lines go to this stream instead of their log lines.
void console_set_uart_log(FILE *stream) {
    g_uart_log = stream;
    // The same stream is handed to the UART code, which writes lines to it from then on.
    uart_set_line_stream(stream);
}
FILE *console_uart_log() { return g_uart_log; }
