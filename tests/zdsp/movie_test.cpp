// Native movie player: mailbox commands, chunk walking, audio rings,
// pacing, the answer's skip flag and destinations, the saved JPEG header,
// decoded frames and the resumption of a copied state.
#include "tests/support/tools.h"
#include "tests/zdsp/movie_fixture.h"

namespace {

using MF = MovieFixture;

std::vector<u8> seq(u32 n, u8 first) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++)
        v[i] = (u8)(first + i);
    return v;
}

TEST(ZdspMovie, InitStopAndUnknownCommands) {
    MF f;
    f.set_env("VFLASH_HLELOG", "1");
    f.command(0x80);
    EXPECT_EQ(f.mb(0x40), 0x8080u);
    EXPECT_EQ(f.mb(0x48), 0x7000u);
    EXPECT_EQ(zdsp_ctrl_word(f.d.get(), 0x108) & 1, 0u);
    EXPECT_EQ(zdsp_ctrl_word(f.d.get(), 0x110) & 1, 1u);
    EXPECT_EQ(zdsp_irq_lines(f.d.get()), 2u); // line 18
    zdsp_ctrl_write(f.d.get(), 0x110, 1);
    EXPECT_EQ(zdsp_irq_lines(f.d.get()), 0u);

    f.command(0x83);
    EXPECT_EQ(f.log_count("[ZHLE] unknown command 83: stopping\n"), 1);
    EXPECT_EQ(f.mb(0x40), 0x8080u); // no reply code
    EXPECT_EQ(zdsp_ctrl_word(f.d.get(), 0x110) & 1, 1u);
    f.command(0x82);
    EXPECT_EQ(f.mb(0x40), 0x8082u);
    EXPECT_EQ(f.log_count("[ZHLE] command 80\n") + f.log_count("[ZHLE] command 83\n") +
                  f.log_count("[ZHLE] command 82\n"),
              3);
    // A command waits for the DSP's next run.
    f.put32(MF::MB, 0x80);
    f.put32(MF::MB + 0x40, 0);
    zdsp_ctrl_write(f.d.get(), 0x108, 1);
    EXPECT_EQ(f.mb(0x40), 0u);
    f.run();
    EXPECT_EQ(f.mb(0x40), 0x8080u);
}

struct NoStreamCase {
    const char *name;
    u32 magic, first, fps;
};

TEST(ZdspMovie, PlayWithoutStreamStillReplies) {
    const NoStreamCase cases[] = {
        {"no magic", 0x5641494E, 64, 15},
        {"0 fps", 0x5641494D, 64, 0},
        {"first chunk at the ring size", 0x5641494D, 0x1000, 15},
    };
    for (const NoStreamCase &c : cases) {
        MF f;
        Miav s(c.fps, 7, 320, 240);
        s.put32(0, c.magic);
        s.put32(4, c.first);
        s.video(0, {1, 2});
        f.play(s, 0x1000);
        EXPECT_EQ(f.log_count("[ZHLE] no MIAV stream at 10100000\n"), 1) << c.name;
        const u32 reply[] = {0x8081, 0, 320, 240, c.fps, 0x1234, 7};
        for (u32 i = 0; i < 7; i++)
            EXPECT_EQ(f.mb(0x40 + 4 * i), reply[i]) << c.name << " word " << i;
        EXPECT_EQ(f.d->movie.playing, 0u) << c.name;
        EXPECT_FALSE(f.message_out()) << c.name;
    }
    // One byte less and it is a stream.
    MF f;
    Miav s(15, 7);
    s.put32(4, 0xFFF);
    f.play(s, 0x1000);
    EXPECT_EQ(f.log_count("no MIAV stream"), 0);
    EXPECT_TRUE(f.message_out());
}

TEST(ZdspMovie, RingSizeFromTheMailbox) {
    const std::pair<u32, u32> cases[] = {
        {0, 0x96000},          // end equal to start
        {0xFFFFFFF0, 0x96000}, // end below start
        {0x1000001, 0x96000},  // more than 16 MB
        {0x1000000, 0x1000000}, {1, 1},
    };
    for (auto [size, expected] : cases) {
        MF f;
        f.put32(MF::MB + 0x08, MF::RING);
        f.put32(MF::MB + 0x0C, MF::RING + size);
        f.command(0x81);
        EXPECT_EQ(f.d->movie.ring_size, expected) << std::hex << size;
    }
}

TEST(ZdspMovie, ChunkWalkingAndFrameMessages) {
    MF f;
    f.set_env("VFLASH_HLELOG", "1");
    Miav s(15, 2);
    s.chunk("01wb", 0, seq(5, 1));
    s.chunk("00wb", 0, seq(3, 6));
    s.chunk("02wb", 0, seq(0x6000, 9));
    s.video(0, seq(10, 0x40));
    s.chunk("51wb", 1, seq(2, 13)); // byte 0 is not examined
    u32 second = s.video(5, seq(6, 0x50), "xxdb");
    f.put32(MF::MB + 0x84, 0xDEADBEEF);
    f.play(s, 0x100000, 0x10000);
    ASSERT_TRUE(f.message_out()); // the first frame goes out with the play
    EXPECT_EQ(zdsp_irq_lines(f.d.get()) & 1, 1u);
    EXPECT_EQ(f.bytes(MF::RING_A, 5), seq(5, 1));
    std::vector<u8> b = seq(3, 6), b2 = seq(0x6000, 9);
    b.insert(b.end(), b2.begin(), b2.end());
    EXPECT_EQ(f.bytes(MF::RING_B, (u32)b.size()), b);
    u32 read = 64 + 12 * 4 + 5 + 3 + 0x6000 + 10;
    const u32 msg1[] = {0x92, 0xDEADBEEF, 0, 0, MF::RING_A + 5, 5, 0, 1, 12, 10, 0, MF::RING + 0x6000, 333, 128, 0};
    for (u32 i = 0; i < 15; i++)
        EXPECT_EQ(f.mb(0x80 + 4 * i), msg1[i]) << "word " << std::hex << 0x80 + 4 * i;
    EXPECT_EQ(f.d->movie.read_offset, read);

    f.answer();
    f.run_to_message();
    ASSERT_TRUE(f.message_out());
    const u32 msg2[] = {0x92, 0xDEADBEEF, 0, 0, MF::RING_A + 7, 2, 0, 2, 0, 6, 0, MF::RING + 0x6000, 333, 128, 0};
    for (u32 i = 0; i < 15; i++)
        EXPECT_EQ(f.mb(0x80 + 4 * i), msg2[i]) << "word " << std::hex << 0x80 + 4 * i;
    char line[64];
    std::snprintf(line, sizeof line, "[ZHLE] frame 1: ring +%x holds frame 5\n", second);
    EXPECT_EQ(f.log_count(line), 1);
    EXPECT_EQ(f.log_count("[ZHLE] end after 2 frames\n"), 1);
    EXPECT_EQ(f.d->movie.playing, 0u);
    EXPECT_EQ(f.log_count("[ZHLE] play 48x32 15 fps 2 frames, ring 10100000+100000, audio 10300000/10310000+10000\n"),
              1);
    // Audio bytes and mailbox words are reported as written RAM.
    auto reported = [&](u32 addr, u32 len) {
        return std::find(f.written.begin(), f.written.end(), std::pair<u32, u32>{addr, len}) != f.written.end();
    };
    EXPECT_TRUE(reported(MF::RING_A, 5));
    EXPECT_TRUE(reported(MF::RING_B, 3));
    EXPECT_TRUE(reported(MF::MB + 0x9C, 4));
}

struct BadChunkCase {
    const char *id;
    u32 length;
    bool accepted;
};

TEST(ZdspMovie, ChunkHeadersThatEndPlayback) {
    const BadChunkCase cases[] = {
        {"00xx", 4, false}, {"00dd", 4, false}, {"00dc", 0x40000, true}, {"00dc", 0x40001, false}, {"01wc", 4, false},
    };
    for (const BadChunkCase &c : cases) {
        MF f;
        f.set_env("VFLASH_HLELOG", "1");
        Miav s(15, 3);
        s.chunk(c.id, 0, std::vector<u8>(std::min<u32>(c.length, 0x40000), 0x11), c.length);
        s.video(1, {1, 2});
        f.play(s, 0x100000);
        ASSERT_TRUE(f.message_out()) << c.id;
        EXPECT_EQ(f.mb(0xA4), c.accepted ? c.length : 0u) << c.id;
        EXPECT_EQ(f.d->movie.playing, c.accepted ? 1u : 0u) << c.id;
        EXPECT_EQ(f.d->movie.read_offset, c.accepted ? 64 + 12 + c.length : 64u) << c.id;
        EXPECT_EQ(f.log_count("[ZHLE] frame 1: no chunk at ring +40\n"), c.accepted ? 0 : 1) << c.id;
    }
}

TEST(ZdspMovie, SixteenAudioChunksWithoutVideoEndPlayback) {
    MF f;
    Miav s(15, 5);
    for (int i = 0; i < 17; i++)
        s.chunk("01wb", 0, seq(4, (u8)(4 * i)));
    s.video(0, {1, 2});
    f.play(s);
    ASSERT_TRUE(f.message_out());
    EXPECT_EQ(f.mb(0xA4), 0u);
    EXPECT_EQ(f.mb(0x94), 64u);
    EXPECT_EQ(f.d->movie.playing, 0u);
    EXPECT_EQ(f.d->movie.read_offset, 64u + 16 * 16); // the seventeenth is not read
    EXPECT_EQ(f.bytes(MF::RING_A, 64), seq(64, 0));
}

TEST(ZdspMovie, AudioRingWraps) {
    MF f;
    Miav s(15, 3);
    s.chunk("01wb", 0, seq(90, 0));
    s.video(0, {1, 2});
    s.chunk("01wb", 1, seq(20, 100));
    s.video(1, {1, 2});
    f.play(s, 0x100000, 100);
    EXPECT_EQ(f.mb(0x90), MF::RING_A + 90);
    EXPECT_EQ(f.mb(0x98), 0u);
    f.answer();
    f.run_to_message();
    EXPECT_EQ(f.mb(0x90), MF::RING_A + 10);
    EXPECT_EQ(f.mb(0x94), 20u);
    EXPECT_EQ(f.mb(0x98), 1u);
    std::vector<u8> ring = seq(10, 110);
    std::vector<u8> mid = seq(80, 10), top = seq(10, 100);
    ring.insert(ring.end(), mid.begin(), mid.end());
    ring.insert(ring.end(), top.begin(), top.end());
    EXPECT_EQ(f.bytes(MF::RING_A, 100), ring);
    EXPECT_EQ(f.bytes(MF::RING_A + 100, 4), std::vector<u8>(4, 0));
}

TEST(ZdspMovie, ChunksWrapAtTheStreamRingEnd) {
    MF f;
    Miav s(15, 3);
    s.video(0, {1, 2});
    f.play(s, 0x100);
    ASSERT_EQ(f.d->movie.read_offset, 78u);
    // The ARM refills the ring behind the player: an audio chunk that runs
    // over the ring's end, then a video chunk at its start.
    Miav more(15, 3);
    more.bytes.clear();
    more.chunk("01wb", 1, seq(200, 0));
    more.video(1, {1, 2});
    for (size_t i = 0; i < more.bytes.size(); i++)
        f.ram[MF::RING - MF::RAM_BASE + (78 + i) % 0x100] = more.bytes[i];
    f.answer();
    f.run_to_message();
    EXPECT_EQ(f.bytes(MF::RING_A, 200), seq(200, 0));
    EXPECT_EQ(f.mb(0x94), 200u);
    EXPECT_EQ(f.mb(0xA4), 2u);
    EXPECT_EQ(f.d->movie.read_offset, (78u + 12 + 200 + 14) % 0x100);
}

// At 15 fps and 36,750,000 Hz a period is 2,450,000 cycles; due times stay a
// period apart while the player is at most two periods behind.
TEST(ZdspMovie, PacingAtFifteenFramesPerSecond) {
    MF f;
    const u64 P = 2450000;
    Miav s = Miav::short_videos(50, 10);
    f.play(s);
    ASSERT_TRUE(f.message_out());
    const u64 D = f.d->movie.cycle_acc;
    EXPECT_EQ(f.d->movie.next_due, D + P);
    // Answered at once: each frame goes out in the first slice at or after its due time.
    for (u64 k = 1; k <= 2; k++) {
        f.answer();
        u64 at = f.run_to_message();
        EXPECT_GE(at, D + k * P);
        EXPECT_LT(at, D + k * P + MF::SLICE);
        EXPECT_EQ(f.d->movie.next_due, D + (k + 1) * P);
    }
    // Frame 4 is due at D + 3P; answered at D + 4.5P, it goes out at once and
    // the due times are kept, so frame 5 (due at D + 4P) follows its answer.
    while (f.d->movie.cycle_acc < D + 4 * P + P / 2)
        f.run();
    EXPECT_EQ(f.mb(0x9C), 3u);
    f.answer();
    f.run();
    EXPECT_EQ(f.mb(0x9C), 4u);
    EXPECT_EQ(f.d->movie.next_due, D + 4 * P);
    f.answer();
    f.run();
    EXPECT_EQ(f.mb(0x9C), 5u); // already due
    EXPECT_EQ(f.d->movie.next_due, D + 5 * P);
    // Frame 6 is due at D + 5P; answered after D + 7P, the schedule restarts.
    while (f.d->movie.cycle_acc <= D + 7 * P + 1000)
        f.run();
    f.answer();
    f.run();
    EXPECT_EQ(f.mb(0x9C), 6u);
    EXPECT_EQ(f.d->movie.next_due, f.d->movie.cycle_acc);
    f.answer();
    f.run();
    EXPECT_EQ(f.mb(0x9C), 7u);
    EXPECT_EQ(f.d->movie.next_due, f.d->movie.cycle_acc - MF::SLICE + P);
}

TEST(ZdspMovie, AnswerSkipAndDestinations) {
    MF f;
    Miav s = Miav::short_videos(6, 6);
    f.play(s);
    f.answer(0x8092, 0x10500000, 0x10510000, 0x10520000, 1);
    EXPECT_EQ(f.d->movie.dst_y, 0x10500000u);
    EXPECT_EQ(f.d->movie.dst_cb, 0x10510000u);
    EXPECT_EQ(f.d->movie.dst_cr, 0x10520000u);
    EXPECT_EQ(f.d->movie.skip, 1u);
    f.run_to_message();
    EXPECT_EQ(f.mb(0x8C), 4u);
    EXPECT_EQ(f.d->movie.skip, 0u);
    // Another answer code only clears waiting.
    f.d->movie.skip = 1;
    f.answer(0x8093, 1, 2, 3, 0);
    EXPECT_EQ(f.d->movie.waiting, 0u);
    EXPECT_EQ(f.d->movie.dst_y, 0x10500000u);
    EXPECT_EQ(f.d->movie.skip, 1u);
    f.run_to_message();
    EXPECT_EQ(f.mb(0x8C), 4u);
    f.answer();
    f.run_to_message();
    EXPECT_EQ(f.mb(0x8C), 0u);
    // Writing 1 to the frame doorbell while it is set is no answer.
    zdsp_ctrl_write(f.d.get(), 0x104, 1);
    EXPECT_EQ(f.d->movie.waiting, 1u);
}

TEST(ZdspMovie, FrameCountZeroSendsOneMessage) {
    MF f;
    Miav s = Miav::short_videos(0, 3);
    f.play(s);
    EXPECT_EQ(f.mb(0x9C), 1u);
    EXPECT_EQ(f.d->movie.playing, 0u);
    f.answer();
    f.run(10000000);
    f.run();
    EXPECT_FALSE(f.message_out());
    EXPECT_EQ(f.mb(0x9C), 1u);
}

TEST(ZdspMovie, StopAndPlayAgain) {
    MF f;
    Miav s = Miav::short_videos(9, 4);
    f.play(s);
    f.answer();
    f.command(0x82);
    EXPECT_EQ(f.d->movie.playing, 0u);
    f.run(10000000);
    f.run();
    EXPECT_FALSE(f.message_out());
    // A play during playback restarts from the new stream.
    f.play(s);
    ASSERT_TRUE(f.message_out());
    f.answer();
    f.play(s);
    EXPECT_EQ(f.mb(0x9C), 1u);
    EXPECT_EQ(f.d->movie.read_offset, 64u + 14);
}

struct HeaderCase {
    const char *name;
    std::vector<u8> first, second; // video payloads of frames 1 and 2, unswapped
    std::vector<u8> header;        // saved after frame 2
};

std::vector<u8> cat(std::vector<u8> a, const std::vector<u8> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ZdspMovie, SavedHeader) {
    std::vector<u8> com = cat({0xFF, 0xD8, 0xFF, 0xFE, 0x09, 0x00}, std::vector<u8>(0x8FE, 0x33));
    const HeaderCase cases[] = {
        // The last byte of an odd length stands unswapped.
        {"odd length", {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x03, 0x77}, {}, {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x03, 0x77}},
        // A segment running past the chunk: the header stops at the chunk's end
        // (the longer chunk before it left other bytes in the buffer).
        {"walk past the chunk",
         cat(std::vector<u8>(40, 0x99), {}),
         {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x40, 1, 2, 3, 4},
         {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x40, 1, 2, 3, 4}},
        {"up to SOS",
         {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x03, 0x01, 0xFF, 0xDA, 0x00, 0x02},
         {},
         {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x03, 0x01}},
        {"five bytes", {0xFF, 0xD8, 0xFF, 0xDA, 0x00}, {}, {0xFF, 0xD8}},
        {"four bytes", {0xFF, 0xD8, 0xFF, 0xDA}, {}, {}},
        {"no SOI", {0xD8, 0xFF, 0xFF, 0xDA, 0x00, 0x02}, {}, {}},
        // Longer than 2,048 bytes: not saved; the next chunk's header is.
        {"too long",
         cat(com, {0xFF, 0xDA, 0x00, 0x02, 0x00}),
         {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x00},
         {0xFF, 0xD8}},
    };
    for (const HeaderCase &c : cases) {
        MF f;
        Miav s(15, 3);
        s.video(0, c.first);
        s.video(1, c.second.empty() ? std::vector<u8>{1, 2} : c.second);
        f.play(s);
        f.answer();
        f.run_to_message();
        ASSERT_EQ(f.mb(0x9C), 2u) << c.name;
        EXPECT_EQ(std::vector<u8>(f.d->movie.header, f.d->movie.header + f.d->movie.header_len), c.header) << c.name;
    }
}

// The decoded planes land at the destinations the ARM names, within 1 of
// what libjpeg-turbo's raw-data decode gives for the same pictures; a
// skipped frame leaves them as they are. Every frame is decoded with the
// header of the first.
TEST(ZdspMovie, DecodedFramesReachTheDestinations) {
    ASSERT_TRUE(require_tool("cjpeg", "libjpeg-turbo-progs"));
    const MovieJpeg *j[3];
    for (u32 i = 0; i < 3; i++)
        j[i] = &make_jpeg(48, 32, i + 1);
    ASSERT_FALSE(j[0]->stream.empty()) << "cjpeg made no picture";
    const u32 ylen = 48 * 32, clen = ylen / 4;
    std::vector<u8> ref[3];
    JrefDecoder dec;
    jref_init(&dec);
    for (u32 i = 0; i < 3; i++) {
        std::vector<u8> y(ylen), cb(clen), cr(clen);
        int w = 0, h = 0;
        ASSERT_TRUE(jref_decode_raw(&dec, j[i]->original.data(), j[i]->original.size(), y.data(), cb.data(), cr.data(),
                                    &w, &h, 48, 32));
        ref[i] = cat(cat(y, cb), cr);
    }
    jref_free(&dec);
    ASSERT_NE(ref[0], ref[1]);

    MF f;
    f.set_env("VFLASH_HLELOG", "1");
    namespace fs = std::filesystem;
    std::string dump = (fs::temp_directory_path() / ("kestrum_hledump_" + std::to_string(getpid()))).string();
    f.set_env("VFLASH_HLEDUMP", ("2," + dump).c_str());
    Miav s(15, 3);
    for (u32 i = 0; i < 3; i++)
        s.video(i, j[i]->stream);
    auto shown = [&](u32 y, u32 cb, u32 cr) {
        return cat(cat(f.bytes(y, ylen), f.bytes(cb, clen)), f.bytes(cr, clen));
    };
    auto near = [](const std::vector<u8> &a, const std::vector<u8> &b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++)
            if (std::abs(a[i] - b[i]) > 1)
                return false;
        return true;
    };

    f.play(s);
    std::vector<u8> first = shown(MF::DST_Y, MF::DST_CB, MF::DST_CR);
    EXPECT_TRUE(near(first, ref[0]));
    const u32 Y2 = 0x10600000, CB2 = 0x10610000, CR2 = 0x10620000;
    f.answer(0x8092, Y2, CB2, CR2, 0);
    f.run_to_message();
    std::vector<u8> second = shown(Y2, CB2, CR2);
    EXPECT_TRUE(near(second, ref[1]));
    EXPECT_EQ(shown(MF::DST_Y, MF::DST_CB, MF::DST_CR), first);
    f.answer(0x8092, Y2, CB2, CR2, 1);
    f.run_to_message();
    EXPECT_EQ(f.mb(0x8C), 4u);
    EXPECT_EQ(shown(Y2, CB2, CR2), second);
    EXPECT_EQ(f.log_count("decode error"), 0);

    std::ifstream in(dump, std::ios::binary);
    std::vector<u8> dumped((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(dumped, second);
    fs::remove(dump);
    auto reported = [&](u32 addr, u32 len) {
        return std::find(f.written.begin(), f.written.end(), std::pair<u32, u32>{addr, len}) != f.written.end();
    };
    EXPECT_TRUE(reported(Y2, ylen));
    EXPECT_TRUE(reported(CB2, clen));
    EXPECT_TRUE(reported(CR2, clen));
}

// A plane that does not fit in one region of the system view is not copied;
// the others are.
TEST(ZdspMovie, PlanesThatDoNotFitAreSkipped) {
    ASSERT_TRUE(require_tool("cjpeg", "libjpeg-turbo-progs"));
    const MovieJpeg &j = make_jpeg(48, 32, 9);
    ASSERT_FALSE(j.stream.empty()) << "cjpeg made no picture";
    MF f;
    Miav s(15, 2);
    s.video(0, j.stream);
    s.video(1, j.stream);
    f.play(s);
    const u32 ylen = 48 * 32, clen = ylen / 4, y2 = 0x11000001 - ylen;
    f.answer(0x8092, y2, 0xDC01FF00, 0xDC000000, 0);
    f.run_to_message();
    EXPECT_EQ(f.bytes(y2, ylen - 1), std::vector<u8>(ylen - 1, 0));   // one byte past the RAM
    EXPECT_EQ(f.bytes(0xDC01FF00, 0x100), std::vector<u8>(0x100, 0)); // runs into program memory
    EXPECT_EQ(f.bytes(0xDC020000, clen - 0x100), std::vector<u8>(clen - 0x100, 0));
    EXPECT_EQ(f.bytes(0xDC000000, clen), f.bytes(MF::DST_CR, clen)); // the same picture's Cr
    EXPECT_NE(f.bytes(MF::DST_CR, clen), std::vector<u8>(clen, 0));
}

// A copy of the block taken mid-playback (as a save state holds it) goes on
// exactly as the original: same messages, planes and audio.
TEST(ZdspMovie, CopiedStateResumesIdentically) {
    const MovieJpeg *j[4];
    for (u32 i = 0; i < 4; i++)
        j[i] = &make_jpeg(48, 32, i + 5);
    MF a;
    Miav s(15, 6);
    for (int i = 0; i < 4; i++) {
        s.chunk("01wb", i, seq(30 + i, (u8)i));
        s.chunk("00wb", i, seq(7, (u8)(50 + i)));
        s.video(i, j[i]->stream.empty() ? std::vector<u8>{1, 2, 3} : j[i]->stream);
    }
    a.play(s, 0x100000, 64);
    a.answer();
    a.run_to_message();
    a.answer(0x8092, 0x10600000, 0x10610000, 0x10620000, 0);
    a.run(1000);

    MF b;
    b.ram = a.ram;
    ZdspBlock *keep = b.d.get();
    ZdspRamWrittenFn fn = keep->ram_written;
    void *user = keep->ram_written_user;
    std::memcpy(keep, a.d.get(), sizeof *keep);
    keep->ram = b.ram.data();
    keep->mem = ZdspMemIf{keep, zdsp_bus_read, zdsp_bus_write, keep->prog, keep->data};
    zdsp_set_ram_written(keep, fn, user);

    for (int frame = 0; frame < 3; frame++) {
        u64 at_a = a.run_to_message(), at_b = b.run_to_message();
        EXPECT_EQ(at_a, at_b);
        EXPECT_TRUE(a.ram == b.ram) << "frame " << frame;
        a.answer();
        b.answer();
    }
    EXPECT_EQ(std::memcmp(&a.d->movie, &b.d->movie, sizeof a.d->movie), 0);
}

TEST(ZdspMovie, StateValidation) {
    MF f;
    Miav s = Miav::short_videos(6, 2);
    f.play(s, 0x1000, 64);
    const ZdspBlock *run = f.d.get();
    ASSERT_TRUE(zdsp_state_valid(run));
    struct Case {
        const char *name;
        void (*spoil)(ZdspBlock *);
    };
    const Case cases[] = {
        {"header length", [](ZdspBlock *d) { d->movie.header_len = 2049; }},
        {"fps 0 while playing", [](ZdspBlock *d) { d->movie.fps = 0; }},
        {"fps above 60", [](ZdspBlock *d) { d->movie.fps = 61; }},
        {"fps 65535 while stopped",
         [](ZdspBlock *d) {
             d->movie.playing = 0;
             d->movie.fps = 65535;
         }},
        {"ring size 0 while playing", [](ZdspBlock *d) { d->movie.ring_size = 0; }},
        {"ring size above 16 MB", [](ZdspBlock *d) { d->movie.ring_size = 0x1000001; }},
        {"read offset at the ring size", [](ZdspBlock *d) { d->movie.read_offset = d->movie.ring_size; }},
        {"ring A offset", [](ZdspBlock *d) { d->movie.ring_a_offset = 64; }},
        {"ring B offset", [](ZdspBlock *d) { d->movie.ring_b_offset = 100; }},
        {"playing flag", [](ZdspBlock *d) { d->movie.playing = 2; }},
        {"RAM base", [](ZdspBlock *d) { d->ram_base = 0x20000000; }},
        {"RAM size", [](ZdspBlock *d) { d->ram_size = 0x2000000; }},
        {"running flag", [](ZdspBlock *d) { d->running = 7; }},
        {"DSP DMA wait", [](ZdspBlock *d) { d->dma_dsp_stall = ZDSP_DMA_STALL_MAX + 1; }},
        {"DSP DMA latched", [](ZdspBlock *d) { d->dma_latched = 4; }},
        {"CPU DMA latched", [](ZdspBlock *d) { d->dma_cpu_latched = 4; }},
        {"CPU DMA stalled flag", [](ZdspBlock *d) { d->dma_cpu_stalled = 2; }},
        {"DMA units of the frame", [](ZdspBlock *d) { d->dma_frame_units = ZDSP_DMA_FRAME_UNITS_MAX + 1; }},
        {"DMA reserved word", [](ZdspBlock *d) { d->dma_reserved = 1; }},
        {"due time at the top of its range", [](ZdspBlock *d) { d->movie.next_due = ~0ull; }},
        {"due time past the longest period",
         [](ZdspBlock *d) { d->movie.next_due = d->movie.cycle_acc + movie_period_max(d->movie.fps) + 1; }},
        {"cycle accumulator near its wrap", [](ZdspBlock *d) { d->movie.cycle_acc = ~0ull - 100; }},
        {"cycle accumulator at 2^62", [](ZdspBlock *d) { d->movie.cycle_acc = MOVIE_CYCLES_MAX; }},
    };
    std::unique_ptr<ZdspBlock> copy(new ZdspBlock);
    for (const Case &c : cases) {
        std::memcpy(copy.get(), run, sizeof *run);
        c.spoil(copy.get());
        EXPECT_FALSE(zdsp_state_valid(copy.get())) << c.name;
    }
    // Due times up to the longest period ahead are ones a frame can leave
    // (the clock may have been faster then); not playing, the due time is
    // not used (a play sets it).
    for (u64 ahead : {u64{0}, movie_period_max(run->movie.fps)}) {
        std::memcpy(copy.get(), run, sizeof *run);
        copy->movie.next_due = copy->movie.cycle_acc + ahead;
        EXPECT_TRUE(zdsp_state_valid(copy.get())) << ahead;
    }
    copy->movie.playing = 0;
    copy->movie.next_due = ~0ull;
    EXPECT_TRUE(zdsp_state_valid(copy.get()));
    // Not playing, a stored rate of 0 is what a failed play leaves.
    std::memcpy(copy.get(), run, sizeof *run);
    copy->movie.playing = 0;
    copy->movie.fps = 0;
    EXPECT_TRUE(zdsp_state_valid(copy.get()));
    // A DSP waiting for its DMA, with both channels latched, is a state a
    // frame can leave.
    copy->dma_dsp_stall = ZDSP_DMA_STALL_MAX;
    copy->dma_latched = 3;
    copy->dma_cpu_latched = 3;
    copy->dma_cpu_stalled = 1;
    EXPECT_TRUE(zdsp_state_valid(copy.get()));
}

// However many pictures a second the header claims, the player sends at most
// 60 in a second of cycles; the reply and the log line still give the
// header's rate. A rate of 0 is still no stream.
TEST(ZdspMovie, RateIsClampedToSixtyPicturesASecond) {
    struct Case {
        u32 fps;
        u32 paced; // the rate the pacing uses
    };
    const Case cases[] = {{1, 1}, {15, 15}, {60, 60}, {61, 60}, {1000, 60}, {65535, 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        MF f;
        f.set_env("VFLASH_HLELOG", "1");
        Miav s(c.fps, 1000);
        for (u32 i = 0; i < 200; i++)
            s.video(i, {1, 2});
        f.play(s);
        EXPECT_EQ(f.mb(0x50), c.fps);
        EXPECT_EQ(f.d->movie.fps, c.paced);
        char line[96];
        std::snprintf(line, sizeof line, "[ZHLE] play 48x32 %u fps 1000 frames", c.fps);
        EXPECT_NE(f.log.find(line), std::string::npos) << f.log;
        // One second of cycles, every message answered at once.
        u32 messages = 0;
        for (u64 t = 0; t < MF::CLOCK; t += MF::SLICE) {
            if (f.message_out()) {
                messages++;
                f.answer();
            }
            f.run();
        }
        EXPECT_GE(messages, c.paced);
        EXPECT_LE(messages, c.paced + 1);
        EXPECT_TRUE(zdsp_state_valid(f.d.get()));
    }
    MF f;
    Miav s(0, 10);
    f.play(s);
    EXPECT_EQ(f.d->movie.playing, 0u);
    EXPECT_EQ(f.log_count("[ZHLE] no MIAV stream at 10100000\n"), 1);
}

// A guest ringing the command doorbell without end, or playing stream after
// stream, gets 200 of each logged line and then one suppression line.
TEST(ZdspMovie, LogLinesAreCapped) {
    MF f;
    f.set_env("VFLASH_HLELOG", "1");
    log_caps_reset();
    Miav s(15, 0); // frame count 0: one message, then the end line
    s.video(0, {1, 2});
    for (int i = 0; i < 1000; i++) {
        f.play(s);
        f.answer();
    }
    EXPECT_EQ(f.d->movie.frames_produced, 1u);
    EXPECT_EQ(f.log_count("[ZHLE] command 81\n"), 200);
    EXPECT_EQ(f.log_count("[ZHLE] end after 1 frames\n"), 200);
    EXPECT_EQ(f.log_count("[ZHLE] play 48x32 15 fps 0 frames"), 200);
    EXPECT_EQ(f.log_count("further lines suppressed"), 3) << f.log.substr(f.log.size() - 400);
    EXPECT_LT(f.log.size(), 200u * 200);
    log_caps_reset();
}

} // namespace
