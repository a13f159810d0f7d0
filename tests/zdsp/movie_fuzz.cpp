// libFuzzer target over one frame of the native movie player (built by the
// fuzzing build, see tests/fuzz).
//
// Input: a 24-byte parameter block, then the stream ring's bytes, placed
// from the read offset on (wrapping when the ring is smaller):
//   0  u32 ring size (modulo 1 MB, plus 1)       4  u32 read offset (modulo the ring size)
//   8  u16 audio ring size                       10 u8 flags: bit 0 skip, bit 1 a saved header,
//                                                   bit 2 the bytes are one video chunk's JPEG
//  11  u8 destination choice (RAM, RAM's end, data memory, unmapped)
//  12  u16 saved header length (modulo 2,049)    14 u16 audio write offsets (modulo the size)
//  16  u32 ring A base offset                    20 u32 frames produced
// The saved header, when asked for, is the input's first bytes after the
// block. With flag bit 2 the target puts a video chunk header in front of
// the bytes and stores them swapped as the movie encoder does, so that the
// decoder sees them as they are. The RAM view is 2 MB at 0x10000000, the
// ring at its start.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "zdsp/zdsp.h"

static void quiet(void *, int, const char *) {}

static u32 le(const u8 *p, int n) {
    u32 v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    constexpr u32 RAM_BASE = 0x10000000, RAM_SIZE = 0x200000;
    static std::vector<u8> ram(RAM_SIZE);
    static ZdspBlock *d = new ZdspBlock;
    if (size < 24)
        return 0;
    log_set_sink(quiet, nullptr);
    std::memset(ram.data(), 0, ram.size());
    zdsp_init(d, ram.data(), RAM_BASE, RAM_SIZE);
    d->clock_hz = 36750000;

    const u8 *ring = data + 24;
    u32 ring_len = (u32)(size - 24);
    MoviePlayerState &m = d->movie;
    m.engaged = m.playing = 1;
    m.ring_base = RAM_BASE;
    m.ring_size = 1 + le(data, 4) % 0x100000;
    m.read_offset = le(data + 4, 4) % m.ring_size;
    m.audio_size = le(data + 8, 2);
    m.skip = data[10] & 1;
    const u32 dests[4] = {RAM_BASE + 0x100000, RAM_BASE + RAM_SIZE - 0x100, ZDSP_DATA_SYS + 0x1000, 0x30000000};
    u32 dst = dests[data[11] & 3];
    m.dst_y = dst;
    m.dst_cb = dst + 0x4B000;
    m.dst_cr = dst + 0x5DC00;
    if (data[10] & 2) {
        m.header_len = std::min<u32>(le(data + 12, 2) % (MOVIE_HEADER_MAX + 1), ring_len);
        std::memcpy(m.header, ring, m.header_len);
    }
    u32 off = m.audio_size ? le(data + 14, 2) % m.audio_size : le(data + 14, 2);
    m.ring_a_offset = m.ring_b_offset = off;
    m.ring_a_base = RAM_BASE + le(data + 16, 4) % RAM_SIZE;
    m.ring_b_base = ZDSP_PROG_SYS + 0x100;
    m.frames_produced = le(data + 20, 4);
    m.frame_count = m.frames_produced + 2;
    m.fps = 15;
    std::vector<u8> bytes(ring, ring + ring_len);
    if (data[10] & 4) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
        const u8 head[12] = {'0',
                             '0',
                             'd',
                             'c',
                             0,
                             0,
                             0,
                             0,
                             (u8)ring_len,
                             (u8)(ring_len >> 8),
                             (u8)(ring_len >> 16),
                             (u8)(ring_len >> 24)};
        bytes.insert(bytes.begin(), head, head + 12);
    }
    for (u32 i = 0; i < bytes.size() && i < RAM_SIZE; i++)
        ram[(m.read_offset + i) % m.ring_size] = bytes[i];
    zdsp_ctrl_write(d, 0x24, 0x0800); // mailbox in RAM

    zdsp_movie_frame(d);
    if (!zdsp_movie_state_valid(&d->movie))
        __builtin_trap();
    return 0;
}
