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
// into that part (taken modulo its size) and the byte. The parts are those
// the header gives the sizes of (header, CPU record, machine record, RAM,
// system flash, graphics engine's block), the framebuffer behind them, the
// machine record's tail behind the DSP's program and data memories, and the
// RAM the guest's blocks work from (its counters and DMA descriptors, the
// movie player's mailbox, the head of the movie ring, the disc's sector
// slots, the display list), so that every block of the state is one choice
// away, however large the blocks before it.
#pragma once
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
#include "sound/audio_ring.h"
#include "tests/zdsp/miav_stream.h"

namespace state_fuzz {

struct Part {
    size_t begin, size;
};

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
    add(st.size() - at); // the framebuffer
    const size_t soc = parts[2].begin;
    const size_t tail = offsetof(Soc, dsp) + offsetof(ZdspBlock, ram);
    parts.push_back({soc + tail, sizeof(Soc) - tail});
    const size_t ram = parts[3].begin;
    for (const Part &p : kGuestRam)
        parts.push_back({ram + p.begin, p.size});
    return parts;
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
};

inline void remove_disc(const Disc &d) {
    std::remove(d.bin.c_str());
    std::remove(d.cue.c_str());
    ::rmdir(d.dir.c_str());
}

inline Machine &machine(bool jit) {
    static Machine *made = [jit] {
        log_set_sink(quiet, nullptr);
        Machine *m = new Machine;
        m->disc = write_disc();
        console_set_bios_name(KESTRUM_GUEST_DIR "/state_busy.bin");
        console_set_use_jit(jit);
        m->c = console_create(m->disc.cue.c_str());
        if (!m->c)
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
        m->good.resize(console_state_size(m->c));
        if (!console_save_state(m->c, m->good.data(), m->good.size()))
            fail("the base state cannot be saved");
        m->parts = state_parts(m->good);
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
    for (size_t i = 0; i + 5 <= size; i += 5) {
        const Part &p = m.parts[data[i] % m.parts.size()];
        const u32 off = (u32)data[i + 1] | (u32)data[i + 2] << 8 | (u32)data[i + 3] << 16;
        const size_t at = p.begin + off % p.size;
        state[at] = data[i + 4];
        touched.push_back(at);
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
    // Start every input from the same machine.
    if (!console_load_state(m.c, m.good.data(), m.good.size()))
        std::abort();
    return 0;
}

} // namespace state_fuzz
