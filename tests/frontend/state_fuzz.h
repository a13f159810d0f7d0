// The state fuzz targets (unserialize_fuzz on the interpreter,
// unserialize_jit_fuzz on the JIT: the JIT's bridge serves one console of the
// process, and starting it anew for each input would cost more than the
// input). Raw bytes would almost never get past a state's header, so an
// input is a list of patches applied to a valid state of a busy console; a
// state that loads then runs two whole frames, so that everything a frame
// does (the CPU's slices, the peripherals, the graphics engine's lists, the
// compositor, the sound mix, the disc's sectors, the movie player's pacing)
// meets the patched state.
//
// The base state comes from the guest program state_busy (every block at
// work at once) booted on a generated disc, with a display list and a MIAV
// stream put into RAM before its first frame, after a second of running.
//
// A patch is five bytes: the part of the state it lands in, a 3-byte offset
// into that part (taken modulo its size) and the byte; an input whose length
// is not a multiple of five ends in a patch whose missing bytes are zero, so
// that the short inputs a run begins with patch too. The parts are those
// the header gives the sizes of (header, CPU record, machine record, RAM,
// system flash, graphics engine's block), the JIT's block and the
// framebuffer behind them, the machine record's tail behind the DSP's
// program and data memories, and the RAM the guest's blocks work from (its
// counters and DMA descriptors, the movie player's mailbox, the head of the
// movie ring, the disc's sector slots, the display list), so that every
// block of the state is one choice away, however large the blocks before it.
//
// The JIT's block is a list of code lines, two tables of rewritten lines
// and a few counts: a byte patched at random almost always makes it one that
// a load refuses, and its 64 K words of lines would swallow the patches
// meant for the tables. A patch that lands in it edits the block as a
// machine could have saved it instead (see patch_jit): a line added,
// removed or marked stale, the list kept ascending; a heat or hot slot
// filled with a line and a cycle count near the machine's clock; the flags
// and the drop count set; or, one patch in eight, a raw byte of its
// meaningful part. Its base is busy: the lines the busy guest ran on the
// JIT, with the lines, tables and drop count of a guest that rewrites code
// all the time (jit_state_smc, run on the JIT first), whose clock is moved
// to the busy machine's; a hot patch takes a line the busy guest runs, so
// that the guest runs it on the interpreter. The interpreter only checks
// the block of a state it loads (a malformed one is refused), so its
// target's base holds the rewriting guest's block alone.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cd/cdsp.h"
#include "common/bytes.h"
#include "common/log.h"
#include "frontend/console.h"
#include "ge/ge.h"
#include "hw/savestate.h"
#include "hw/soc.h"
#include "jit/code_lines.h"
#include "jit/jit.h"
#include "sound/audio_ring.h"
#include "tests/zdsp/miav_stream.h"

namespace state_fuzz {

struct Part {
    size_t begin, size;
};

// Places in state_parts.
enum : size_t { kCpuPart = 1, kJitPart = 6 };

// RAM the guest's blocks work from: offsets from the start of RAM and sizes.
const Part kGuestRam[] = {
    {0x000000, 0x3000}, // counters, the movie firmware's DMA descriptors and words
    {0x01C000, 0x100},  // the movie player's mailbox
    {0x100000, 0x1000}, // the head of the movie ring
    {0x510000, 0x1000}, // the disc's sector slots
    {0x800000, 0x400},  // the display list
};

inline std::vector<Part> state_parts(const std::vector<u8> &st) {
    std::vector<Part> parts;
    size_t at = 0;
    auto add = [&](size_t size) {
        parts.push_back({at, size});
        at += size;
    };
    add(STATE_HEADER_SIZE);
    for (u32 word = 2; word <= 6; word++)
        add(le32(st.data() + 4 * word));
    add(jit_state_size());
    add(st.size() - at); // the framebuffer
    const size_t soc = parts[2].begin;
    const size_t tail = offsetof(Soc, dsp) + offsetof(ZdspBlock, ram);
    parts.push_back({soc + tail, sizeof(Soc) - tail});
    const size_t ram = parts[3].begin;
    for (const Part &p : kGuestRam)
        parts.push_back({ram + p.begin, p.size});
    return parts;
}

// The JIT's block as a state holds it, little-endian: flags, the count of
// lines, the drops since the JIT last cleared all its code (u64), the heat
// table (line + 1, drops, since: 16 bytes a slot), the hot table (line + 1,
// 0, until), then the lines in ascending order, bit 31 set on those whose
// kept bytes are stale, and zeros after the last.
constexpr u32 kIcacheCurrent = 1, kOverCapacity = 2;
constexpr u32 kKnownFlags = kIcacheCurrent | kOverCapacity | JIT_STATE_FLAG_REGIME;
constexpr u32 kStale = 1u << 31, kLineLimit = 1u << 26;
constexpr u32 kHeatSlots = JitCodeLines::kHeatSlots, kHotSlots = JitHotTable::kSlots;
constexpr size_t kHeatAt = 16, kHotAt = kHeatAt + 16 * kHeatSlots, kLinesAt = kHotAt + 16 * kHotSlots;
// The drop count at which a run begins by clearing all translated code.
constexpr u64 kClearAfter = 4096;

struct JitView {
    u32 flags = 0;
    u64 drops = 0;
    JitLineHeat heat[kHeatSlots] = {};
    u32 hot_line_plus1[kHotSlots] = {};
    u64 hot_until[kHotSlots] = {};
    std::vector<u32> lines; // with their stale bits
};

inline u64 le64(const u8 *p) { return le32(p) | (u64)le32(p + 4) << 32; }
inline void put_le64(u8 *p, u64 v) {
    put_le32(p, (u32)v);
    put_le32(p + 4, (u32)(v >> 32));
}

inline JitView jit_decode(const u8 *b) {
    JitView v;
    v.flags = le32(b);
    v.drops = le64(b + 8);
    for (u32 i = 0; i < kHeatSlots; i++) {
        const u8 *e = b + kHeatAt + 16 * i;
        v.heat[i] = {le32(e), le32(e + 4), le64(e + 8)};
    }
    for (u32 i = 0; i < kHotSlots; i++) {
        v.hot_line_plus1[i] = le32(b + kHotAt + 16 * i);
        v.hot_until[i] = le64(b + kHotAt + 16 * i + 8);
    }
    const u32 n = std::min(le32(b + 4), JIT_STATE_LINES);
    for (u32 i = 0; i < n; i++)
        v.lines.push_back(le32(b + kLinesAt + 4 * i));
    return v;
}

inline void jit_encode(const JitView &v, u8 *b) {
    std::memset(b, 0, jit_state_size());
    put_le32(b, v.flags);
    put_le32(b + 4, (u32)v.lines.size());
    put_le64(b + 8, v.drops);
    for (u32 i = 0; i < kHeatSlots; i++) {
        u8 *e = b + kHeatAt + 16 * i;
        put_le32(e, v.heat[i].line_plus1);
        put_le32(e + 4, v.heat[i].drops);
        put_le64(e + 8, v.heat[i].since);
    }
    for (u32 i = 0; i < kHotSlots; i++) {
        put_le32(b + kHotAt + 16 * i, v.hot_line_plus1[i]);
        put_le64(b + kHotAt + 16 * i + 8, v.hot_until[i]);
    }
    for (size_t i = 0; i < v.lines.size(); i++)
        put_le32(b + kLinesAt + 4 * i, v.lines[i]);
}

inline bool line_less(u32 a, u32 b) { return (a & ~kStale) < (b & ~kStale); }

// Where the line stands in the ascending list, or would stand.
inline size_t line_at(const JitView &v, u32 line) {
    return std::lower_bound(v.lines.begin(), v.lines.end(), line, line_less) - v.lines.begin();
}
inline bool has_line(const JitView &v, u32 line) {
    const size_t i = line_at(v, line);
    return i < v.lines.size() && (v.lines[i] & ~kStale) == line;
}
inline void remove_line(JitView *v, u32 line) {
    if (has_line(*v, line))
        v->lines.erase(v->lines.begin() + (long)line_at(*v, line));
}
inline bool is_hot(const JitView &v, u32 line) {
    return std::find(std::begin(v.hot_line_plus1), std::end(v.hot_line_plus1), line + 1) != std::end(v.hot_line_plus1);
}

// A cycle count `ago` cycles before `now` on a clock that ran `from` cycles
// when the count was taken, moved to a clock that runs `to` cycles: the same
// distance from now, either way.
inline u64 rebase(u64 t, u64 from, u64 to) {
    if (!t)
        return 0;
    return t >= from ? to + (t - from) : to - std::min(to - 1, from - t);
}

// The busy machine's own lines and flags with another machine's rewritten
// lines, drop count and lines (less those now hot), that machine's clock
// moved to this one's: what a machine that had run both would save.
inline JitView jit_merge(const JitView &own, u64 own_cycles, const JitView &other, u64 other_cycles) {
    JitView v;
    v.flags = own.flags;
    v.drops = other.drops;
    for (u32 i = 0; i < kHeatSlots; i++) {
        v.heat[i] = other.heat[i];
        v.heat[i].since = rebase(other.heat[i].since, other_cycles, own_cycles);
    }
    for (u32 i = 0; i < kHotSlots; i++) {
        v.hot_line_plus1[i] = other.hot_line_plus1[i];
        v.hot_until[i] = rebase(other.hot_until[i], other_cycles, own_cycles);
    }
    std::vector<u32> all = own.lines;
    all.insert(all.end(), other.lines.begin(), other.lines.end());
    std::stable_sort(all.begin(), all.end(), line_less);
    for (u32 l : all) {
        const u32 line = l & ~kStale;
        if (v.lines.size() < JIT_STATE_LINES && !is_hot(v, line) && (v.lines.empty() || line_less(v.lines.back(), l)))
            v.lines.push_back(l);
    }
    return v;
}

// What a fuzz patch may pick a line from: `code`, the lines the busy guest
// runs (those of the merged block when the interpreter ran it).
struct JitBase {
    JitView view;
    std::vector<u32> code;
    u64 cycles;
};

// A line: one the guest runs, one next to it, or any.
inline u32 pick_line(const JitBase &b, u32 r, u8 v) {
    switch (v >> 6) {
    case 0:
    case 1: return b.code.empty() ? r % kLineLimit : b.code[r % b.code.size()];
    case 2: {
        u32 line = (b.code.empty() ? r : b.code[r % b.code.size()]) + (v & 15);
        if (r & 1)
            line -= std::min(line, 16u);
        return std::min(line, kLineLimit - 1);
    }
    default: return (r * 0x9E3779B1u) >> 6;
    }
}

// One patch in the JIT's block: the kind in the offset's low three bits, its
// slot or index and its line in the rest and the byte. A raw byte is
// returned in `raw` (its place in the block and the byte), to go into the
// block once it is encoded.
inline void patch_jit(const JitBase &b, JitView *v, u32 off, u8 byte, std::vector<std::pair<size_t, u8>> *raw) {
    const u32 r = off >> 3, n = (u32)v->lines.size();
    switch (off & 7) {
    case 0:
        v->flags = byte & kKnownFlags;
        if (v->flags & kOverCapacity)
            v->lines.clear(); // a machine over capacity saves no line
        break;
    case 1: v->drops = byte < 128 ? kClearAfter + byte - 64 : r | (u64)(byte & 0x7F) << 21; break;
    case 2: {
        JitLineHeat &h = v->heat[r % kHeatSlots];
        const u32 rr = r / kHeatSlots;
        // Since: within the window of a frame or so, or past it (a free slot).
        const u64 ago = (u64)rr * 512 % (2 * JitCodeLines::kHeatWindow);
        h = byte ? JitLineHeat{pick_line(b, rr, byte) + 1, byte % JitCodeLines::kHotDrops,
                               b.cycles - std::min(b.cycles - 1, ago)}
                 : JitLineHeat{};
        break;
    }
    case 3: {
        const u32 slot = r % kHotSlots, rr = r / kHotSlots;
        v->hot_line_plus1[slot] = 0;
        v->hot_until[slot] = 0;
        if (!byte)
            break;
        // A line holds one slot and is not code while hot.
        const u32 line = pick_line(b, rr, byte);
        for (u32 i = 0; i < kHotSlots; i++)
            if (v->hot_line_plus1[i] == line + 1)
                v->hot_line_plus1[i] = 0, v->hot_until[i] = 0;
        remove_line(v, line);
        v->hot_line_plus1[slot] = line + 1;
        // Until: up to a little past the span, which a clock gone back shows.
        v->hot_until[slot] = b.cycles + 1 + (u64)rr * 1024 % (JitCodeLines::kHotSpan + JitCodeLines::kHotSpan / 4);
        break;
    }
    case 4:
        if (n)
            v->lines.erase(v->lines.begin() + r % n);
        break;
    case 5: {
        const u32 line = pick_line(b, r, byte);
        if (n < JIT_STATE_LINES && !has_line(*v, line) && !is_hot(*v, line))
            v->lines.insert(v->lines.begin() + (long)line_at(*v, line), line | (byte & 1 ? kStale : 0));
        break;
    }
    case 6:
        if (n)
            v->lines[r % n] ^= kStale;
        break;
    default: raw->push_back({r % (kLinesAt + 4 * (n + 2)), byte}); break;
    }
}

inline void quiet(void *, int, const char *) {}

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "state fuzz target: %s\n", what);
    std::abort();
}

inline void write_or_fail(const std::string &path, const std::vector<u8> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        fail(("cannot write " + path).c_str());
}

// A disc of 300 Mode 1 sectors (sync pattern, BCD header, user data that
// tells the sectors apart) and 150 sectors of audio, in one BIN behind a cue
// sheet.
struct Disc {
    std::string dir, bin, cue;
};

inline Disc write_disc() {
    char dir[] = "/tmp/kestrum-state-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        fail("cannot make a temporary folder");
    Disc d{dir, std::string(dir) + "/disc.bin", std::string(dir) + "/disc.cue"};
    const u32 data = 300, audio = 150;
    std::vector<u8> bin((size_t)(data + audio) * 2352);
    for (u32 l = 0; l < data + audio; l++) {
        u8 *p = &bin[(size_t)l * 2352];
        if (l >= data) {
            for (u32 i = 0; i < 2352; i++)
                p[i] = (u8)(l * 3 + i * (i >> 5));
            continue;
        }
        std::memset(p + 1, 0xFF, 10);
        cd_lba_to_bcd_msf(p + 12, l + 150);
        p[15] = 1;
        for (u32 i = 0; i < 2048; i++)
            p[16 + i] = (u8)(l * 7 + i);
    }
    write_or_fail(d.bin, bin);
    const std::string sheet = "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n    INDEX 01 00:04:00\n";
    write_or_fail(d.cue, std::vector<u8>(sheet.begin(), sheet.end()));
    return d;
}

// The display list at 0x10800000: a clip window, the transform registers at
// one, a triangle, a sprite and a fill, then the end.
inline std::vector<u32> display_list() {
    auto half2 = [](double lo, double hi) {
        return (u32)ge_float16_from_double(lo) | (u32)ge_float16_from_double(hi) << 16;
    };
    const u32 one = ge_float16_from_double(1.0);
    std::vector<u32> list = {0x830EF13F, 0x1E000000, 0x1C006F60};
    // Registers 0x3C-0x79: the ones the transform reads as 1, the rest 0.
    std::vector<u16> regs(0x79 - 0x3C + 1, 0);
    for (u32 r : {0x3C, 0x3D, 0x3E, 0x40, 0x44, 0x48, 0x50, 0x54, 0x58, 0x78, 0x79})
        regs[r - 0x3C] = (u16)one;
    list.push_back(0x203C0000u | (u32)regs.size());
    for (size_t i = 0; i < regs.size(); i += 2)
        list.push_back(regs[i] | (u32)(i + 1 < regs.size() ? regs[i + 1] : 0) << 16);
    const u32 triangle[] = {0x44080003, half2(10, 10),  one, 0x001F, half2(200, 30), one,
                            0x03E0,     half2(90, 200), one, 0x7C00};
    list.insert(list.end(), std::begin(triangle), std::end(triangle));
    const u32 rest[] = {0xC8000004, 0x3E00,         2 | 3u << 16,  20 | 50u << 16, 0x03E0, // a 20 x 50 sprite
                        0xD3000000, 40 | 60u << 16, 16 | 8u << 16, 0x1234,                 // a 16 x 8 fill
                        0x04000000};
    list.insert(list.end(), std::begin(rest), std::end(rest));
    return list;
}

// A 15-picture-a-second MIAV stream of 30 frames, each with sound in both
// audio rings and a 32 x 32 picture.
inline std::vector<u8> movie_stream() {
    const MovieJpeg &picture = make_jpeg(32, 32, 3);
    if (picture.stream.empty())
        fail("cjpeg made no picture: install Debian's package libjpeg-turbo-progs (scripts/install-deps.sh)");
    Miav s(15, 30, 32, 32);
    std::vector<u8> sound(0x200);
    for (u32 f = 0; f < 30; f++) {
        for (size_t i = 0; i < sound.size(); i++)
            sound[i] = (u8)(f * 11 + i);
        s.chunk("01wb", f, sound);
        s.chunk("00wb", f, sound);
        s.video(f, picture.stream);
    }
    return s.bytes;
}

// The console of the process and its base state.
struct Machine {
    Disc disc;
    Console *c = nullptr;
    std::vector<u8> good;
    std::vector<Part> parts;
    JitBase jit;
};

inline void remove_disc(const Disc &d) {
    std::remove(d.bin.c_str());
    std::remove(d.cue.c_str());
    ::rmdir(d.dir.c_str());
}

inline u64 state_cycles(const Machine &m, const std::vector<u8> &st) {
    u64 cycles;
    std::memcpy(&cycles, st.data() + m.parts[kCpuPart].begin + offsetof(Arm9Cpu, cycles), sizeof cycles);
    return cycles;
}

inline std::vector<u8> save(Console *c) {
    std::vector<u8> st(console_state_size(c));
    if (!console_save_state(c, st.data(), st.size()))
        fail("a state cannot be saved");
    return st;
}

inline void print_block(const char *what, const JitView &v) {
    u32 stale = 0, heat = 0, hot = 0;
    for (u32 l : v.lines)
        stale += (l & kStale) != 0;
    for (const JitLineHeat &h : v.heat)
        heat += h.line_plus1 != 0;
    for (u32 l : v.hot_line_plus1)
        hot += l != 0;
    std::fprintf(stderr,
                 "state fuzz target: %s: %zu lines (%u stale), %u heat and %u hot slots in use, %llu drops, flags %u\n",
                 what, v.lines.size(), stale, heat, hot, (unsigned long long)v.drops, v.flags);
}

// The JIT's block of a guest that rewrites its code all the time (many
// routines, each line dropped four times a frame: the heat table fills and
// lines turn hot), run on the JIT for a few frames, and its clock.
inline std::pair<JitView, u64> rewriting_block() {
    console_set_bios_name(KESTRUM_GUEST_DIR "/jit_state_smc.bin");
    console_set_use_jit(true);
    Console *c = console_create(nullptr);
    if (!c || !jit_active())
        fail("the rewriting guest does not start on the JIT");
    const u32 many_routines = 5;
    put_le32(c->soc->ram + 8, many_routines);
    for (int i = 0; i < 3; i++)
        console_run_frame(c);
    const std::vector<u8> st = save(c);
    const u64 cycles = c->cpu.cycles;
    console_destroy(c);
    const size_t at = st.size() - CONSOLE_FB_PIXELS * 4 - jit_state_size();
    return {jit_decode(st.data() + at), cycles};
}

inline Machine &machine(bool jit) {
    static Machine *made = [jit] {
        log_set_sink(quiet, nullptr);
        Machine *m = new Machine;
        const auto [rewriting, rewriting_cycles] = rewriting_block();
        print_block("the rewriting guest's JIT block", rewriting);
        m->disc = write_disc();
        console_set_bios_name(KESTRUM_GUEST_DIR "/state_busy.bin");
        console_set_use_jit(jit);
        m->c = console_create(m->disc.cue.c_str());
        if (!m->c || jit_active() != jit)
            fail("the console does not start on the busy guest");
        Soc *s = m->c->soc;
        const std::vector<u8> movie = movie_stream();
        std::memcpy(s->ram + 0x100000, movie.data(), movie.size());
        put_le32(s->ram + 0x14, 0x10100000 + (u32)movie.size());
        const std::vector<u32> list = display_list();
        for (size_t i = 0; i < list.size(); i++)
            put_le32(s->ram + 0x800000 + 4 * i, list[i]);
        for (int i = 0; i < 60; i++)
            console_run_frame(m->c);
        // Every block is at work: vblanks, timer interrupts, lists drawn,
        // movie frames answered, disc reads done.
        const u8 *ram = s->ram;
        std::fprintf(stderr,
                     "state fuzz target: base state after 60 frames: %u timer and %u vblank interrupts, %u lists, %u "
                     "movie messages, %u disc reads\n",
                     le32(ram), le32(ram + 4), le32(ram + 16), le32(ram + 24), le32(ram + 28));
        if (!le32(ram) || !le32(ram + 4) || !le32(ram + 16) || !le32(ram + 24) || !le32(ram + 28))
            fail("a block of the busy guest is not at work");
        m->good = save(m->c);
        m->parts = state_parts(m->good);

        // The busy block: the busy guest's own lines with the rewriting
        // guest's tables and lines.
        u8 *block = m->good.data() + m->parts[kJitPart].begin;
        const JitView own = jit_decode(block);
        if (jit && own.lines.empty())
            fail("the busy guest translated nothing");
        m->jit.cycles = state_cycles(*m, m->good);
        m->jit.view = jit_merge(own, m->jit.cycles, rewriting, rewriting_cycles);
        for (u32 l : (own.lines.empty() ? m->jit.view.lines : own.lines))
            m->jit.code.push_back(l & ~kStale);
        jit_encode(m->jit.view, block);
        print_block("the base state's JIT block", m->jit.view);
        if (!jit_state_valid(block) || !console_load_state(m->c, m->good.data(), m->good.size()))
            fail("the base state with the busy JIT block does not load");

        static Disc *disc = &m->disc;
        std::atexit([] { remove_disc(*disc); });
        return m;
    }();
    return *made;
}

// One input on the console of the process, which runs on the JIT or the
// interpreter as the first call says.
inline int one_input(const u8 *data, size_t size, bool jit) {
    Machine &m = machine(jit);
    static std::vector<u8> state = m.good;
    std::vector<size_t> touched;
    JitView view;
    bool jit_patched = false;
    std::vector<std::pair<size_t, u8>> raw;
    for (size_t i = 0; i < size; i += 5) {
        u8 p[5] = {};
        std::memcpy(p, data + i, std::min<size_t>(5, size - i));
        const size_t which = p[0] % m.parts.size();
        const u32 off = (u32)p[1] | (u32)p[2] << 8 | (u32)p[3] << 16;
        if (which == kJitPart) {
            if (!jit_patched)
                view = m.jit.view;
            jit_patched = true;
            patch_jit(m.jit, &view, off, p[4], &raw);
            continue;
        }
        const Part &part = m.parts[which];
        const size_t at = part.begin + off % part.size;
        state[at] = p[4];
        touched.push_back(at);
    }
    const Part &block = m.parts[kJitPart];
    if (jit_patched) {
        jit_encode(view, &state[block.begin]);
        for (const auto &[at, byte] : raw)
            state[block.begin + at] = byte;
    }
    if (console_load_state(m.c, state.data(), state.size())) {
        static s16 samples[AUDIO_RING_CAPACITY];
        for (int frame = 0; frame < 2; frame++) {
            console_run_frame(m.c);
            audio_ring_pull(console_audio_ring(m.c), samples, AUDIO_RING_CAPACITY);
        }
    }
    for (size_t at : touched)
        state[at] = m.good[at];
    if (jit_patched)
        std::memcpy(&state[block.begin], &m.good[block.begin], block.size);
    // Start every input from the same machine.
    if (!console_load_state(m.c, m.good.data(), m.good.size()))
        std::abort();
    return 0;
}

} // namespace state_fuzz
