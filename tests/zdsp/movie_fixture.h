// Drives the native movie player through its mailbox and doorbells, with
// MIAV streams built in the test (JPEG frames made by Debian's cjpeg).
#pragma once
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "tests/zdsp/miav_stream.h"
#include "tests/zdsp/zdsp_fixture.h"
#include "zdsp/jpeg.h"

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
