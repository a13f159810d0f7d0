// Native movie player. It speaks the movie firmware's mailbox protocol in
// RAM (commands at the mailbox's start, replies at +0x40, frame messages at
// +0x80, the ARM's answers at +0xC0) with the DSP block's doorbells, and
// everything it touches outside its own state goes through the block's
// system view, so an address the guest got wrong reads 0 or is dropped.
#include "zdsp/movie.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/env.h"
#include "common/log.h"
#include "zdsp/jpeg.h"
#include "zdsp/zdsp.h"

namespace {

LOG_CAP(g_no_stream_cap, "[ZHLE] no MIAV stream", 200);
LOG_CAP(g_unknown_cap, "[ZHLE] unknown command", 200);
// The lines VFLASH_HLELOG switches on follow the guest's commands and
// frames, so a guest that rings the doorbell or plays without end would
// fill the disk with them.
LOG_CAP(g_command_cap, "[ZHLE] command", 200);
LOG_CAP(g_play_cap, "[ZHLE] play", 200);
LOG_CAP(g_end_cap, "[ZHLE] end", 200);
LOG_CAP(g_holds_cap, "[ZHLE] frame ... holds frame", 200);
LOG_CAP(g_decode_cap, "[ZHLE] frame ... decode error", 200);
LOG_CAP(g_no_chunk_cap, "[ZHLE] frame ... no chunk", 200);

// Working buffers; there is only ever one machine per process, and nothing
// in them matters from one frame to the next.
u8 g_chunk[MOVIE_CHUNK_MAX];
u8 g_y[MOVIE_MAX_WIDTH * MOVIE_MAX_HEIGHT];
u8 g_cb[MOVIE_MAX_WIDTH * MOVIE_MAX_HEIGHT / 4];
u8 g_cr[MOVIE_MAX_WIDTH * MOVIE_MAX_HEIGHT / 4];

constexpr u32 MIAV_MAGIC = 0x5641494D;
constexpr u32 DEFAULT_RING = 0x96000;
constexpr u32 RING_MAX = 0x1000000;
constexpr u32 BLOCK = 0x6000;    // 12 units of 2,048 bytes
constexpr u32 AUDIO_BUDGET = 16; // audio chunks read for one frame at most
constexpr u32 STATUS_SKIPPED = 4;

inline u32 be16(const u8 *p) { return (u32)p[0] << 8 | p[1]; }

// Mailbox words, at the window base + 0x1C000 as the window stands now.
u32 mailbox(const ZdspBlock *d) { return (d->ctrl[0x24 / 4] << 17) + MOVIE_MAILBOX; }
u32 mb_read(ZdspBlock *d, u32 off) { return zdsp_system_read32(d, mailbox(d) + off); }
void mb_write(ZdspBlock *d, u32 off, u32 value) { zdsp_system_write32(d, mailbox(d) + off, value); }

// The command is taken: the doorbell is cleared and acknowledged (line 18).
void acknowledge(ZdspBlock *d) {
    d->ctrl[0x108 / 4] &= ~1u;
    d->ctrl[0x110 / 4] |= 1;
}

// n bytes of the stream ring from ring offset `off` (below the ring size),
// wrapping at the ring's end; bytes that are not mapped read 0.
void ring_read(ZdspBlock *d, u32 off, u8 *out, u32 n) {
    const MoviePlayerState &m = d->movie;
    while (n) {
        u32 run = std::min(n, m.ring_size - off);
        u32 addr = m.ring_base + off;
        if (const u8 *p = zdsp_system_pointer(d, addr, run)) {
            std::memcpy(out, p, run);
        } else {
            for (u32 i = 0; i < run; i++) {
                const u8 *b = zdsp_system_pointer(d, addr + i, 1);
                out[i] = b ? *b : 0;
            }
        }
        out += run;
        n -= run;
        off += run;
        if (off == m.ring_size)
            off = 0;
    }
}

// Appends n bytes to an audio ring at base + *offset, the offset going back
// to 0 when it reaches the ring size. Bytes that are not mapped are dropped.
// Returns true when the offset wrapped.
bool audio_write(ZdspBlock *d, u32 base, u32 *offset, const u8 *bytes, u32 n) {
    u32 size = d->movie.audio_size;
    bool wrapped = false;
    while (n) {
        u32 off = *offset;
        // Without a size (or past it) the offset only wraps with its 32 bits.
        u64 limit = off < size ? size : u64{1} << 32;
        u32 run = (u32)std::min<u64>(n, limit - off);
        u32 addr = base + off;
        if (u8 *p = zdsp_system_pointer(d, addr, run)) {
            std::memcpy(p, bytes, run);
            zdsp_note_written(d, addr, run);
        } else {
            for (u32 i = 0; i < run; i++)
                if (u8 *b = zdsp_system_pointer(d, addr + i, 1)) {
                    *b = bytes[i];
                    zdsp_note_written(d, addr + i, 1);
                }
        }
        bytes += run;
        n -= run;
        if (off + (u64)run == limit) {
            *offset = 0;
            wrapped = true;
        } else {
            *offset = off + run;
        }
    }
    return wrapped;
}

// The position where the walk over a chunk's marker segments from offset 2
// stops: its first SOS marker, a byte that is not a marker, or fewer than 4
// bytes left. It may lie beyond the chunk when a segment length runs past it.
u32 marker_walk(const u8 *c, u32 n) {
    u32 p = 2;
    while ((u64)p + 4 <= n && c[p] == 0xFF && c[p + 1] != 0xDA)
        p += 2 + be16(c + p + 2);
    return p;
}

// A decoded plane goes to its destination only when it fits there whole.
void copy_plane(ZdspBlock *d, u32 dst, const u8 *plane, u32 len) {
    if (u8 *p = zdsp_system_pointer(d, dst, len)) {
        std::memcpy(p, plane, len);
        zdsp_note_written(d, dst, len);
    }
}

void dump_planes(u32 frame, u32 ylen) {
    const char *v = env_get("VFLASH_HLEDUMP");
    if (!v)
        return;
    char *end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end == v || *end != ',' || n != frame)
        return;
    const char *path = end + 1;
    FILE *f = std::fopen(path, "wb");
    bool ok = f && std::fwrite(g_y, 1, ylen, f) == ylen && std::fwrite(g_cb, 1, ylen / 4, f) == ylen / 4 &&
              std::fwrite(g_cr, 1, ylen / 4, f) == ylen / 4;
    if (f)
        ok = std::fclose(f) == 0 && ok;
    if (!ok)
        log_err("[ZHLE] cannot write the planes of frame %u to %s\n", frame, path);
}

// The JPEG steps of a video chunk of n bytes (already swapped) in g_chunk.
// Returns the frame message's status.
u32 decode_video(ZdspBlock *d, u32 n) {
    MoviePlayerState &m = d->movie;
    const u8 *c = g_chunk;
    bool soi = n >= 2 && c[0] == 0xFF && c[1] == 0xD8;
    u32 walk = soi && n > 5 ? marker_walk(c, n) : 2;
    if (m.header_len == 0 && n > 4 && soi) {
        // The header never takes bytes from beyond this chunk: the buffer
        // there holds whatever an earlier, longer chunk left.
        u32 len = std::min(walk, n);
        if (len > MOVIE_HEADER_MAX)
            return m.skip ? STATUS_SKIPPED : 0;
        std::memcpy(m.header, c, len);
        m.header_len = len;
    }
    if (m.skip)
        return STATUS_SKIPPED;
    if (m.header_len == 0)
        return 0;
    u32 start = n <= 2 || !soi ? 0 : walk;
    if (start >= n)
        return 0;
    u32 frame = m.frames_produced + 1;
    s32 w = 0, h = 0;
    int err = jpeg_decode_frame(m.header, m.header_len, c + start, n - start, g_y, g_cb, g_cr, &w, &h, MOVIE_MAX_WIDTH,
                                MOVIE_MAX_HEIGHT);
    if (err != 0) {
        if (zdsp_hle_log())
            log_err_capped(&g_decode_cap, "[ZHLE] frame %u: decode error %d\n", frame, err);
        return 0;
    }
    if (w <= 0 || h <= 0 || (u32)w > MOVIE_MAX_WIDTH || (u32)h > MOVIE_MAX_HEIGHT)
        return 0;
    u32 ylen = (u32)w * (u32)h;
    copy_plane(d, m.dst_y, g_y, ylen);
    copy_plane(d, m.dst_cb, g_cb, ylen / 4);
    copy_plane(d, m.dst_cr, g_cr, ylen / 4);
    dump_planes(frame, ylen);
    return 0;
}

void play(ZdspBlock *d) {
    MoviePlayerState &m = d->movie;
    m.ring_base = mb_read(d, 0x08);
    m.ring_size = mb_read(d, 0x0C) - m.ring_base;
    m.dst_y = mb_read(d, 0x18);
    m.dst_cb = mb_read(d, 0x1C);
    m.dst_cr = mb_read(d, 0x20);
    m.ring_a_base = mb_read(d, 0x24);
    m.ring_b_base = mb_read(d, 0x28);
    m.audio_size = mb_read(d, 0x2C);
    m.ring_a_offset = m.ring_b_offset = 0;
    // An empty ring, an end below the start or more than 16 MB.
    if (m.ring_size - 1 >= RING_MAX)
        m.ring_size = DEFAULT_RING;

    u8 h[64];
    ring_read(d, 0, h, sizeof h);
    u32 first = le32(h + 0x04);
    m.frame_count = le32(h + 0x10);
    // The reply and the log line give the header's rate; the pacing never
    // goes faster than a console movie can, so a header that claims
    // thousands of pictures a second costs no more than one that says 60.
    const u32 header_fps = le16(h + 0x14);
    m.fps = std::min(header_fps, MOVIE_FPS_MAX);
    m.width = le16(h + 0x18);
    m.height = le16(h + 0x1A);
    if (le32(h) == MIAV_MAGIC && m.fps != 0 && first < m.ring_size) {
        m.read_offset = first;
        m.last_block = 0;
        m.frames_produced = 0;
        m.header_len = 0;
        m.playing = 1;
        m.waiting = 0;
        m.skip = 0;
        m.next_due = m.cycle_acc;
    } else {
        log_err_capped(&g_no_stream_cap, "[ZHLE] no MIAV stream at %08x\n", m.ring_base);
        m.playing = 0;
    }
    mb_write(d, 0x40, 0x8081);
    mb_write(d, 0x44, 0);
    mb_write(d, 0x48, m.width);
    mb_write(d, 0x4C, m.height);
    mb_write(d, 0x50, header_fps);
    mb_write(d, 0x54, le16(h + 0x16));
    mb_write(d, 0x58, m.frame_count);
    if (zdsp_hle_log())
        log_err_capped(&g_play_cap, "[ZHLE] play %ux%u %u fps %u frames, ring %08x+%x, audio %08x/%08x+%x\n", m.width,
                       m.height, header_fps, m.frame_count, m.ring_base, m.ring_size, m.ring_a_base, m.ring_b_base,
                       m.audio_size);
}

} // namespace

bool zdsp_movie_command(ZdspBlock *d) {
    MoviePlayerState &m = d->movie;
    m.command_pending = 0;
    u32 cmd = mb_read(d, 0x00);
    if (zdsp_hle_log())
        log_err_capped(&g_command_cap, "[ZHLE] command %x\n", cmd);
    switch (cmd) {
    case 0x80:
        mb_write(d, 0x40, 0x8080);
        mb_write(d, 0x48, 0x7000);
        acknowledge(d);
        return true;
    case 0x81:
        play(d);
        acknowledge(d);
        return true;
    case 0x82:
        mb_write(d, 0x40, 0x8082);
        acknowledge(d);
        m.playing = 0;
        m.waiting = 0;
        return false;
    default:
        log_err_capped(&g_unknown_cap, "[ZHLE] unknown command %x: stopping\n", cmd);
        acknowledge(d);
        m.playing = 0;
        return false;
    }
}

void zdsp_movie_frame(ZdspBlock *d) {
    MoviePlayerState &m = d->movie;
    bool more = true;
    u32 video_len = 0, status = 0, a_bytes = 0, a_wrapped = 0;
    for (u32 budget = AUDIO_BUDGET;;) {
        u8 h[12];
        ring_read(d, m.read_offset, h, sizeof h);
        u32 len = le32(h + 8);
        bool video = h[2] == 'd' && (h[3] == 'c' || h[3] == 'b');
        bool audio = h[2] == 'w' && h[3] == 'b';
        if (len > MOVIE_CHUNK_MAX || (!video && !audio)) {
            if (zdsp_hle_log())
                log_err_capped(&g_no_chunk_cap, "[ZHLE] frame %u: no chunk at ring +%x\n", m.frames_produced + 1,
                               m.read_offset);
            more = false;
            break;
        }
        u32 at = m.read_offset;
        ring_read(d, (u32)(((u64)at + 12) % m.ring_size), g_chunk, len);
        m.read_offset = (u32)(((u64)at + 12 + len) % m.ring_size);
        if (audio) {
            if (h[1] == '1') {
                a_wrapped |= audio_write(d, m.ring_a_base, &m.ring_a_offset, g_chunk, len);
                a_bytes += len;
            } else {
                audio_write(d, m.ring_b_base, &m.ring_b_offset, g_chunk, len);
            }
            if (--budget == 0) {
                more = false;
                break;
            }
            continue;
        }
        if (zdsp_hle_log() && le32(h + 4) != m.frames_produced)
            log_err_capped(&g_holds_cap, "[ZHLE] frame %u: ring +%x holds frame %u\n", m.frames_produced, at,
                           le32(h + 4));
        for (u32 i = 0; i + 1 < len; i += 2)
            std::swap(g_chunk[i], g_chunk[i + 1]);
        video_len = len;
        status = decode_video(d, len);
        break;
    }

    m.frames_produced++;
    m.skip = 0;
    u32 block = m.read_offset / BLOCK;
    mb_write(d, 0x80, 0x92);
    mb_write(d, 0x88, 0);
    mb_write(d, 0x8C, status);
    mb_write(d, 0x90, m.ring_a_base + m.ring_a_offset);
    mb_write(d, 0x94, a_bytes);
    mb_write(d, 0x98, a_wrapped);
    mb_write(d, 0x9C, m.frames_produced);
    mb_write(d, 0xA0, block != m.last_block ? 12 : 0);
    mb_write(d, 0xA4, video_len);
    mb_write(d, 0xA8, 0);
    mb_write(d, 0xAC, m.ring_base + block * BLOCK);
    mb_write(d, 0xB0, 333);
    mb_write(d, 0xB4, 128);
    mb_write(d, 0xB8, 0);
    m.last_block = block;
    if (!more || m.frames_produced >= m.frame_count) {
        if (zdsp_hle_log())
            log_err_capped(&g_end_cap, "[ZHLE] end after %u frames\n", m.frames_produced);
        m.playing = 0;
    }
    m.waiting = 1;
    d->ctrl[0x104 / 4] |= 1;

    // A player more than two periods behind starts its schedule again from
    // now; otherwise due times stay a period apart.
    u64 period = m.fps ? d->clock_hz / m.fps : 0;
    if (m.next_due + 2 * period < m.cycle_acc)
        m.next_due = m.cycle_acc;
    else
        m.next_due += period;
}

void zdsp_movie_answer(ZdspBlock *d) {
    MoviePlayerState &m = d->movie;
    m.waiting = 0;
    if (mb_read(d, 0xC0) != 0x8092)
        return;
    m.dst_y = mb_read(d, 0xCC);
    m.dst_cb = mb_read(d, 0xD0);
    m.dst_cr = mb_read(d, 0xD4);
    m.skip = mb_read(d, 0xDC) != 0;
}

void zdsp_movie_run(ZdspBlock *d, u64 cycles) {
    MoviePlayerState &m = d->movie;
    m.cycle_acc += cycles;
    if (m.command_pending && !zdsp_movie_command(d))
        return;
    if (m.playing && !m.waiting && m.cycle_acc >= m.next_due)
        zdsp_movie_frame(d);
}

bool zdsp_movie_state_valid(const MoviePlayerState *m) {
    for (u32 flag : {m->engaged, m->playing, m->waiting, m->skip, m->command_pending})
        if (flag > 1)
            return false;
    if (m->header_len > MOVIE_HEADER_MAX || m->ring_size > RING_MAX)
        return false;
    // Only a play that found a stream starts playing, with a ring of at
    // least a byte, the next chunk inside it and a rate to divide by.
    if (m->playing && (m->ring_size == 0 || m->read_offset >= m->ring_size || m->fps == 0))
        return false;
    // A play stores the rate its pacing uses, never above a console movie's.
    if (m->fps > MOVIE_FPS_MAX)
        return false;
    if (m->audio_size != 0 && (m->ring_a_offset >= m->audio_size || m->ring_b_offset >= m->audio_size))
        return false;
    // The accumulator is added to and compared with: far below the top of
    // its range, like the cycle counter it follows.
    if (m->cycle_acc >= MOVIE_CYCLES_MAX)
        return false;
    // A frame goes out once the accumulator reaches the due time, which then
    // lies at most one period ahead of it (a play starts it at the
    // accumulator). The period is the ARM clock over the rate; the clock may
    // have changed since that frame, so the bound is the period of the
    // fastest clock the block's 32-bit copy can hold. A due time beyond it
    // would hold the player back for good.
    if (m->playing && m->next_due > m->cycle_acc + movie_period_max(m->fps))
        return false;
    return true;
}
