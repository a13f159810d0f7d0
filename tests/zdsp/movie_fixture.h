// Drives the native movie player through its mailbox and doorbells, with
// MIAV streams built in the test (JPEG frames made by Debian's cjpeg).
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <unistd.h>

#include "tests/zdsp/jpeg_reference.h"
#include "tests/zdsp/zdsp_fixture.h"
#include "zdsp/jpeg.h"

// A MIAV stream: the 64-byte header, then chunks.
struct Miav {
    std::vector<u8> bytes;

    Miav(u32 fps, u32 frames, u16 width = 48, u16 height = 32) : bytes(64, 0) {
        std::memcpy(bytes.data(), "MIAV", 4);
        put32(4, 64);
        put32(0x10, frames);
        put16(0x14, (u16)fps);
        put16(0x16, 0x1234);
        put16(0x18, width);
        put16(0x1A, height);
    }
    void put16(size_t at, u16 v) {
        bytes[at] = (u8)v;
        bytes[at + 1] = (u8)(v >> 8);
    }
    void put32(size_t at, u32 v) {
        put16(at, (u16)v);
        put16(at + 2, (u16)(v >> 16));
    }
    // A chunk with the payload as it stands in the ring; returns the ring
    // offset of its header.
    u32 chunk(const char *id, u32 frame, const std::vector<u8> &payload, u32 length_field = ~0u) {
        u32 at = (u32)bytes.size();
        bytes.insert(bytes.end(), id, id + 4);
        bytes.resize(at + 12);
        put32(at + 4, frame);
        put32(at + 8, length_field == ~0u ? (u32)payload.size() : length_field);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return at;
    }
    // A video chunk: the JPEG bytes stored with every 16-bit pair swapped.
    u32 video(u32 frame, const std::vector<u8> &jpeg, const char *id = "00dc") {
        return chunk(id, frame, swapped(jpeg));
    }
    // A 15 fps stream of n two-byte video chunks (never decoded).
    static Miav short_videos(u32 frames, u32 n) {
        Miav s(15, frames);
        for (u32 i = 0; i < n; i++)
            s.video(i, {1, 2});
        return s;
    }
    static std::vector<u8> swapped(std::vector<u8> b) {
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            std::swap(b[i], b[i + 1]);
        return b;
    }
};

// A picture of w x h pixels as the movie encoder stores it: cjpeg's stream
// (4:2:0, standard tables, so every picture of one quality shares its
// header) without the stuffed zero bytes; `original` is cjpeg's own stream
// for the reference decoder. Empty when cjpeg is missing. Pictures are made
// once per process.
struct MovieJpeg {
    std::vector<u8> stream, original;
};
inline const MovieJpeg &make_jpeg(int w, int h, u32 seed) {
    static std::map<std::tuple<int, int, u32>, MovieJpeg> made;
    auto key = std::make_tuple(w, h, seed);
    if (auto it = made.find(key); it != made.end())
        return it->second;
    MovieJpeg &j = made[key];
    j.original = jref_cjpeg(jref_image(w, h, seed), w, h, "-quality 75 -sample 2x2,1x1,1x1",
                            std::filesystem::temp_directory_path().string());
    std::vector<u8> header, scan;
    if (!j.original.empty() && jref_split(j.original, &header, &scan)) {
        j.stream = header;
        j.stream.insert(j.stream.end(), scan.begin(), scan.end());
    }
    return j;
}

struct MovieFixture : ZdspFixture {
    static constexpr u32 MB = 0x1001C000; // mailbox with both windows on RAM
    static constexpr u32 RING = 0x10100000;
    static constexpr u32 RING_A = 0x10300000, RING_B = 0x10310000;
    static constexpr u32 DST_Y = 0x10400000, DST_CB = 0x10480000, DST_CR = 0x104A0000;
    static constexpr u32 CLOCK = 36750000;
    static constexpr u32 SLICE = 256;

    MovieFixture() {
        load_movie_signature();
        zdsp_ctrl_write(d.get(), 0x24, 0x08000800);
        zdsp_ctrl_write(d.get(), 0x118, 3);
        zdsp_ctrl_write(d.get(), 0x20, 1);
        d->clock_hz = CLOCK;
        EXPECT_EQ(d->movie.engaged, 1u);
    }
    u32 mb(u32 off) { return get32(MB + off); }
    void run(u64 cycles = SLICE) { zdsp_run(d.get(), cycles); }
    void command(u32 cmd) {
        put32(MB, cmd);
        zdsp_ctrl_write(d.get(), 0x108, 1);
        run();
    }
    // Puts the stream into a ring of `size` bytes at RING (wrapping) and
    // plays it with audio rings of `audio_size` bytes.
    void play(const Miav &s, u32 size = 0x100000, u32 audio_size = 0x1000) {
        for (size_t i = 0; i < s.bytes.size(); i++)
            ram[RING - RAM_BASE + i % size] = s.bytes[i];
        put32(MB + 0x08, RING);
        put32(MB + 0x0C, RING + size);
        put32(MB + 0x18, DST_Y);
        put32(MB + 0x1C, DST_CB);
        put32(MB + 0x20, DST_CR);
        put32(MB + 0x24, RING_A);
        put32(MB + 0x28, RING_B);
        put32(MB + 0x2C, audio_size);
        command(0x81);
    }
    // The ARM's answer to a frame message.
    void answer(u32 code = 0x8092, u32 y = DST_Y, u32 cb = DST_CB, u32 cr = DST_CR, u32 skip = 0) {
        put32(MB + 0xC0, code);
        put32(MB + 0xCC, y);
        put32(MB + 0xD0, cb);
        put32(MB + 0xD4, cr);
        put32(MB + 0xDC, skip);
        zdsp_ctrl_write(d.get(), 0x104, 0);
    }
    // Runs slices until the frame doorbell rings (or `limit` cycles pass);
    // returns the accumulator then.
    u64 run_to_message(u64 limit = 100000000) {
        for (u64 c = 0; c < limit && !(zdsp_ctrl_word(d.get(), 0x104) & 1); c += SLICE)
            run();
        return d->movie.cycle_acc;
    }
    bool message_out() { return zdsp_ctrl_word(d.get(), 0x104) & 1; }
};
