// Disc images as dumps come: the file's contents decide its sector size
// whatever the sheet calls it, Mode 2 sectors read as bchunk extracts them,
// and PREGAP and POSTGAP lines insert silent sectors so later tracks keep
// their disc positions (checked against cuetools' breakpoints, sox-made
// audio and the subcode Q of every index boundary).
#include "cd_dumps.h"

using namespace cd_test;

namespace {

// The lines that tell a sheet's label from a file's contents.
size_t notes(const std::string &err) { return count(err, " sectors that line "); }

} // namespace

// Item: a 2,048-byte image named by a raw sheet, and the other way round.
// The file decides; a label that says otherwise is noted once, on one line.
TEST(CdDump, ContentDecidesOverTheSheetsLabel) {
    ASSERT_TRUE(require_disc_tool("xorriso"));
    TempDir dir;
    LogCapture log;
    std::vector<u8> iso = xorriso_iso(dir);
    ASSERT_FALSE(iso.empty());
    ASSERT_NE(iso.size() % CD_RAW_SECTOR, 0u); // the size rule must not call it raw
    const u32 n = (u32)(iso.size() / CD_DATA_SECTOR);
    ASSERT_TRUE(write_file(dir / "game.iso", iso));
    ASSERT_TRUE(write_file(dir / "game.bin", raw_from(iso, 1)));
    // 128 raw sectors are exactly 147 2,048-byte ones: only the sync pattern
    // tells this raw image from a 2,048-byte one.
    ASSERT_GE(n, 128u);
    std::vector<u8> both = raw_from(std::vector<u8>(iso.begin(), iso.begin() + 128 * CD_DATA_SECTOR), 1);
    ASSERT_EQ(both.size() % CD_DATA_SECTOR, 0u);
    ASSERT_TRUE(write_file(dir / "both.bin", both));

    struct Case {
        const char *file, *mode;
        u32 size, sectors;
        bool note;
    } cases[] = {
        {"game.iso", "MODE1/2352", 2048, n, true},  {"game.iso", "MODE2/2352", 2048, n, true},
        {"game.iso", "MODE1/2048", 2048, n, false}, {"game.bin", "MODE1/2048", 2352, n, true},
        {"game.bin", "MODE1/2352", 2352, n, false}, {"both.bin", "MODE1/2048", 2352, 128, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.mode);
        const std::string cue = dir / "game.cue";
        ASSERT_TRUE(write_text(cue, std::string("FILE \"") + c.file + "\" BINARY\n  TRACK 01 " + c.mode +
                                        "\n    INDEX 01 00:00:00\n"));
        log.clear();
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_image_open(img, cue.c_str()), 1) << log.err;
        EXPECT_EQ(img->sector_size, c.size);
        ASSERT_EQ(img->sector_count, c.sectors);
        u8 buf[CD_DATA_SECTOR];
        for (u32 l = 0; l < c.sectors; l++) {
            ASSERT_EQ(cd_image_read_sector(img, l, buf), 1);
            ASSERT_EQ(std::memcmp(buf, &iso[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << "lba " << l;
        }
        EXPECT_EQ(notes(log.err), c.note ? 1u : 0u) << log.err;
        if (c.note) {
            char line[1200];
            std::snprintf(line, sizeof line,
                          "[CDROM] %s holds %u-byte sectors, not the %u-byte sectors that line 2 of the sheet "
                          "names: read as %u-byte sectors\n",
                          (dir / c.file).c_str(), c.size, 4400 - c.size, c.size);
            EXPECT_EQ(log.err, line);
        }
        // The file system reads through whatever the label said.
        IsoEntry e;
        if (c.sectors == n) {
            ASSERT_EQ(cd_image_find_path(img, "DATA/MOVIE.BIN", &e), 1);
            EXPECT_EQ(e.size, 300000u);
        }
        cd_image_free(img);
    }
}

// Audio needs raw sectors: an AUDIO track in a file of 2,048-byte sectors is
// refused with its reason on one line. Track modes whose sectors the drive
// cannot deliver are refused as before.
TEST(CdDump, FormsTheDriveCannotDeliverAreRefused) {
    TempDir dir;
    LogCapture log;
    ASSERT_TRUE(write_file(dir / "cooked.bin", cooked_image(5))); // 10,240 bytes: not raw sectors
    ASSERT_TRUE(write_file(dir / "raw.bin", raw_image(5)));
    struct Case {
        std::string sheet, reason;
    } cases[] = {
        {"FILE \"cooked.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "line 2: an AUDIO track in a file of 2,048-byte sectors (audio needs raw 2,352-byte sectors) (track 01)"},
        {"FILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nFILE \"cooked.bin\" BINARY\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "line 5: an AUDIO track in a file of 2,048-byte sectors (audio needs raw 2,352-byte sectors) (track 02)"},
        {"FILE \"raw.bin\" BINARY\n  TRACK 01 MODE2/2336\n",
         "line 2: a track mode whose sectors are neither 2,048 nor 2,352 bytes"},
        {"FILE \"raw.bin\" BINARY\n  TRACK 01 MODE2/2324\n",
         "line 2: a track mode whose sectors are neither 2,048 nor 2,352 bytes"},
        {"FILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2336\n",
         "line 2: a track mode whose sectors are neither 2,048 nor 2,352 bytes"},
        {"FILE \"raw.bin\" BINARY\n  TRACK 01 CDG\n",
         "line 2: a track mode whose sectors are neither 2,048 nor 2,352 bytes"},
    };
    const std::string cue = dir / "game.cue";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sheet);
        ASSERT_TRUE(write_text(cue, c.sheet));
        log.clear();
        CdImage *img = cd_image_create();
        EXPECT_EQ(cd_image_open(img, cue.c_str()), 0);
        EXPECT_EQ(img->is_open, 0u);
        const std::string first = "[CDROM] Cannot open: " + cue + "\n";
        ASSERT_EQ(log.err.substr(0, first.size()), first);
        EXPECT_EQ(log.err.substr(first.size()), "[CDROM]   " + c.reason + "\n");
        cd_image_free(img);
    }
}

// Item: Mode 2 tracks. The 2,048 bytes of every sector equal what bchunk
// extracts from the MODE2/2352 track (offset 24, behind the subheader), both
// through the image and through a delivery into RAM; mode 1 sectors in the
// same file keep offset 16, sector by sector.
TEST(CdDump, Mode2SectorsAgainstBchunk) {
    ASSERT_TRUE(require_disc_tool("xorriso"));
    ASSERT_TRUE(require_disc_tool("bchunk"));
    TempDir dir;
    LogCapture log;
    std::vector<u8> iso = xorriso_iso(dir);
    ASSERT_FALSE(iso.empty());
    const u32 n = (u32)(iso.size() / CD_DATA_SECTOR);
    const std::vector<u8> raw = raw_from(iso, 2);
    ASSERT_TRUE(write_file(dir / "m2.bin", raw));
    ASSERT_TRUE(write_text(dir / "m2.cue", "FILE \"m2.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"));
    int st;
    run("cd " + quote(dir.path) + " && bchunk m2.bin m2.cue out >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    const std::vector<u8> extracted = read_file(dir / "out01.iso");
    ASSERT_EQ(extracted.size(), iso.size());

    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, (dir / "m2.cue").c_str()), 1);
    ASSERT_EQ(img->sector_count, n);
    ASSERT_NO_FATAL_FAILURE(expect_sectors(img, n, extracted.data(), raw.data()));
    IsoEntry e;
    ASSERT_EQ(cd_image_find_path(img, "DATA/MOVIE.BIN", &e), 1);
    std::vector<u8> movie(e.size);
    EXPECT_EQ(cd_image_read_file(img, &e, movie.data(), 0, e.size), 300000u);
    EXPECT_EQ(movie[299999], (u8)(299999 * 11 + (299999 >> 10)));
    cd_image_free(img);
    EXPECT_TRUE(log.err.empty()) << log.err;

    // The guest's read: 12 sectors from LBA 16 land in the ring as bchunk
    // has them; the slot header is the sector's own (mode 2).
    {
        Reader m(dir / "m2.cue");
        m.read(16, 12);
        EXPECT_EQ(std::memcmp(m.ram(RING), &extracted[16 * CD_DATA_SECTOR], 12 * CD_DATA_SECTOR), 0);
        EXPECT_EQ(m.ram32(SLOTS + 0x14) >> 24, 2u);
    }

    // Mode 1 and mode 2 sectors mixed in one file: each by its own header.
    std::vector<u8> mixed, want;
    for (u32 l = 0; l < 8; l++) {
        std::vector<u8> d = cooked_sector(l);
        append(mixed, l % 3 == 1 ? mode2_sector(l, d.data()) : raw_sector(l, d));
        append(want, d);
    }
    // An audio sector whose byte 15 happens to be 2 has no sync: offset 16.
    std::vector<u8> audio(CD_RAW_SECTOR, 0x02);
    append(mixed, audio);
    append(want, std::vector<u8>(audio.begin() + 16, audio.begin() + 16 + CD_DATA_SECTOR));
    ASSERT_TRUE(write_file(dir / "mixed.bin", mixed));
    img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, (dir / "mixed.bin").c_str()), 1);
    u8 buf[CD_DATA_SECTOR];
    for (u32 l = 0; l < 9; l++) {
        ASSERT_EQ(cd_image_read_sector(img, l, buf), 1);
        EXPECT_EQ(std::memcmp(buf, &want[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << "lba " << l;
    }
    cd_image_free(img);
}

// Item: PREGAP lines. One file holds a data track and four audio tracks made
// by sox; the sheet gives two of them a PREGAP, one an INDEX 00 inside the
// file, and a data track follows the audio after a PREGAP of its own. The gap
// rule: a track starts at its INDEX 01 in the file (cuebreakpoints) plus
// every PREGAP up to its own; its index 0 begins at its INDEX 00 (or INDEX 01,
// cuebreakpoints --prepend-gaps) plus the earlier PREGAPs.
TEST(CdDump, PregapKeepsDiscPositions) {
    ASSERT_TRUE(require_disc_tool("sox"));
    ASSERT_TRUE(require_disc_tool("cuebreakpoints"));
    TempDir dir;
    LogCapture log;
    const u32 D = 40; // data sectors of track 1
    const std::vector<u8> a1 = sox_audio(dir, "a1.raw", "0.5 sine 440 vol 0.7");
    const std::vector<u8> a2 = sox_audio(dir, "a2.raw", "0.8 sine 1000 sine 555 vol 0.5");
    const std::vector<u8> a3 = sox_audio(dir, "a3.raw", "0.3 square 300 vol 0.4");
    ASSERT_FALSE(a1.empty() || a2.empty() || a3.empty());
    const u32 A1 = (u32)(a1.size() / CD_RAW_SECTOR), A2 = (u32)(a2.size() / CD_RAW_SECTOR),
              A3 = (u32)(a3.size() / CD_RAW_SECTOR);
    const u32 G2 = 150, G4 = 30, G5 = 150, I3 = 40, D5 = 20;
    // Disc positions the gap rule gives.
    const u32 s2 = D + G2, x3 = D + A1 + G2, s3 = x3 + I3, s4 = D + A1 + A2 + G2 + G4,
              s5 = D + A1 + A2 + A3 + G2 + G4 + G5, count = s5 + D5;

    // The data tracks' sectors carry the headers of their disc positions.
    std::vector<u8> bin = image(D, true);
    append(bin, a1);
    append(bin, a2);
    append(bin, a3);
    append(bin, image(D5, true, s5));
    ASSERT_TRUE(write_file(dir / "disc.bin", bin));
    const std::string sheet = "FILE \"disc.bin\" BINARY\n"
                              "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n    PREGAP " +
                              msf(G2) + "\n    INDEX 01 " + msf(D) +
                              "\n"
                              "  TRACK 03 AUDIO\n    INDEX 00 " +
                              msf(D + A1) + "\n    INDEX 01 " + msf(D + A1 + I3) +
                              "\n"
                              "  TRACK 04 AUDIO\n    PREGAP " +
                              msf(G4) + "\n    INDEX 01 " + msf(D + A1 + A2) +
                              "\n"
                              "  TRACK 05 MODE1/2352\n    PREGAP " +
                              msf(G5) + "\n    INDEX 01 " + msf(D + A1 + A2 + A3) + "\n";
    const std::string cue = dir / "disc.cue";
    ASSERT_TRUE(write_text(cue, sheet));

    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, cue.c_str()), 1) << log.err;
    ASSERT_EQ(img->sector_count, count);
    const u32 starts[] = {0, s2, s3, s4, s5};
    const u32 pregaps[] = {0, G2, I3, G4, G5};
    const u32 gaps[] = {0, G2, 0, G4, G5}; // PREGAP lines
    ASSERT_EQ(img->track_count, 5);
    for (int t = 0; t < 5; t++) {
        EXPECT_EQ(img->tracks[t].number, t + 1);
        EXPECT_EQ(img->tracks[t].control, t == 0 || t == 4 ? 4 : 0);
        EXPECT_EQ(img->tracks[t].start, (s32)starts[t]) << "track " << t + 1;
        EXPECT_EQ(img->tracks[t].pregap, pregaps[t]) << "track " << t + 1;
    }
    // cuebreakpoints' times, each with the PREGAPs up to its track.
    {
        const std::vector<u32> bp = breakpoints(cue, false), pre = breakpoints(cue, true);
        ASSERT_EQ(bp.size(), 4u);
        ASSERT_EQ(pre.size(), 4u);
        u32 before = 0;
        for (int t = 1; t < 5; t++) {
            EXPECT_EQ(img->tracks[t].start, (s32)(bp[t - 1] + before + gaps[t])) << "track " << t + 1;
            EXPECT_EQ(img->tracks[t].start - (s32)img->tracks[t].pregap, (s32)(pre[t - 1] + before))
                << "track " << t + 1;
            before += gaps[t];
        }
    }

    // Every sector of the disc: gaps read as zeros (audio silence, data
    // sectors of zeros with their own header), the files' sectors where the
    // gaps put them.
    std::vector<u8> zeros(CD_RAW_SECTOR, 0);
    u8 raw[CD_RAW_SECTOR], data[CD_DATA_SECTOR];
    auto file_sector = [&](u32 lba) -> s64 {
        if (lba < D)
            return lba;
        if (lba < s2)
            return -1;
        if (lba < s2 + A1 + A2)
            return lba - G2;
        if (lba < s4 - G4)
            return lba - G2;
        if (lba < s4)
            return -1;
        if (lba < s5 - G5)
            return lba - G2 - G4;
        if (lba < s5)
            return -1;
        return lba - G2 - G4 - G5;
    };
    for (u32 lba = 0; lba < count; lba++) {
        SCOPED_TRACE(lba);
        ASSERT_EQ(cd_image_read_raw(img, lba, raw), 1);
        ASSERT_EQ(cd_image_read_sector(img, lba, data), 1);
        const s64 f = file_sector(lba);
        if (f >= 0) {
            ASSERT_EQ(std::memcmp(raw, &bin[(size_t)f * CD_RAW_SECTOR], CD_RAW_SECTOR), 0);
        } else if (lba >= s5 - G5) { // the data track's gap: mode 1 sectors of zeros
            ASSERT_EQ(std::memcmp(raw, kSync, 12), 0);
            u8 h[3];
            cd_lba_to_bcd_msf(h, (s64)lba + 150);
            ASSERT_EQ(std::memcmp(raw + 12, h, 3), 0);
            ASSERT_EQ(raw[15], 1);
            ASSERT_EQ(std::memcmp(raw + 16, zeros.data(), CD_RAW_SECTOR - 16), 0);
        } else {
            ASSERT_EQ(std::memcmp(raw, zeros.data(), CD_RAW_SECTOR), 0);
        }
        if (f < 0) {
            ASSERT_EQ(std::memcmp(data, zeros.data(), CD_DATA_SECTOR), 0);
        }
    }
    // The audio after the gaps is sox's, sample for sample; the data track
    // after them has the headers of its disc positions.
    for (u32 k = 0; k < A2; k++) {
        ASSERT_EQ(cd_image_read_raw(img, s2 + A1 + k, raw), 1);
        ASSERT_EQ(std::memcmp(raw, &a2[(size_t)k * CD_RAW_SECTOR], CD_RAW_SECTOR), 0) << k;
    }
    for (u32 k = 0; k < A3; k++) {
        ASSERT_EQ(cd_image_read_raw(img, s4 + k, raw), 1);
        ASSERT_EQ(std::memcmp(raw, &a3[(size_t)k * CD_RAW_SECTOR], CD_RAW_SECTOR), 0) << k;
    }
    for (u32 k = 0; k < D5; k++) {
        ASSERT_EQ(cd_image_read_sector(img, s5 + k, data), 1);
        ASSERT_EQ(std::memcmp(data, cooked_sector(s5 + k).data(), CD_DATA_SECTOR), 0) << k;
    }

    // Subcode Q around every index boundary: "track index relative-time".
    struct QCase {
        u32 lba;
        const char *where;
    } qs[] = {
        {s2 - G2 - 1, "01 01 00:00:39"}, // the last data sector
        {s2 - G2, "02 00 00:02:00"},     // PREGAP: index 0 counts down
        {s2 - 1, "02 00 00:00:01"},      {s2, "02 01 00:00:00"},
        {x3 - 1, "02 01 00:00:37"}, // A1 is 38 sectors
        {x3, "03 00 00:00:40"},     // INDEX 00 in the file
        {s3, "03 01 00:00:00"},          {s4 - G4 - 1, "03 01 00:00:19"},
        {s4 - G4, "04 00 00:00:30"},     {s4, "04 01 00:00:00"},
        {s5 - G5, "05 00 00:02:00"},     {s5 + D5 - 1, "05 01 00:00:19"},
    };
    ASSERT_EQ(A1, 38u);
    ASSERT_EQ(A2, 60u);
    for (const QCase &q : qs)
        EXPECT_EQ(q_where(img, q.lba), q.where) << "lba " << q.lba;
    EXPECT_EQ(q_text(img, s5).substr(0, 2), "41");
    EXPECT_EQ(q_text(img, s5 - 1).substr(0, 2), "41"); // the gap is the data track's
    EXPECT_EQ(q_text(img, s4 - 1).substr(0, 2), "01");
    cd_image_free(img);
    EXPECT_TRUE(log.err.empty()) << log.err;
}

// Sheets without PREGAP keep the positions cuebreakpoints gives; their index
// 0 runs from INDEX 00 (cuebreakpoints --prepend-gaps) to INDEX 01, and a
// track without INDEX 00 has none.
TEST(CdDump, IndexZeroFromTheSheet) {
    ASSERT_TRUE(require_disc_tool("cuebreakpoints"));
    TempDir dir;
    LogCapture log;
    ASSERT_TRUE(write_file(dir / "disc.bin", raw_image(400)));
    const std::string cue = dir / "disc.cue";
    ASSERT_TRUE(write_text(cue, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n"
                                "  TRACK 03 AUDIO\n    INDEX 00 00:02:00\n    INDEX 01 00:02:10\n"
                                "  TRACK 04 AUDIO\n    INDEX 00 00:03:00\n    INDEX 01 00:04:00\n"));
    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, cue.c_str()), 1);
    EXPECT_EQ(img->sector_count, 400u);
    const s32 starts[] = {0, 75, 160, 300};
    const u32 pregaps[] = {0, 0, 10, 75};
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(img->tracks[t].start, starts[t]);
        EXPECT_EQ(img->tracks[t].pregap, pregaps[t]);
    }
    // cuebreakpoints reads the sheet alike.
    {
        const std::vector<u32> bp = breakpoints(cue, false), pre = breakpoints(cue, true);
        ASSERT_EQ(bp, (std::vector<u32>{75, 160, 300}));
        ASSERT_EQ(pre, (std::vector<u32>{75, 150, 225}));
    }
    EXPECT_EQ(q_where(img, 74), "01 01 00:00:74");
    EXPECT_EQ(q_where(img, 75), "02 01 00:00:00");
    EXPECT_EQ(q_where(img, 149), "02 01 00:00:74");
    EXPECT_EQ(q_where(img, 150), "03 00 00:00:10");
    EXPECT_EQ(q_where(img, 224), "03 01 00:00:64");
    EXPECT_EQ(q_where(img, 225), "04 00 00:01:00");
    EXPECT_EQ(q_where(img, 299), "04 00 00:00:01");
    EXPECT_EQ(q_where(img, 300), "04 01 00:00:00");
    EXPECT_EQ(q_where(img, -150), "01 00 00:02:00");
    cd_image_free(img);
}

// Gaps across several files and POSTGAP: the silent sectors sit between the
// files' sectors, in sheet order.
TEST(CdDump, GapsAcrossFilesAndPostgap) {
    TempDir dir;
    LogCapture log;
    std::vector<u8> audio(50 * CD_RAW_SECTOR), audio2(30 * CD_RAW_SECTOR);
    for (size_t i = 0; i < audio.size(); i++)
        audio[i] = (u8)(i * 29 + 1);
    for (size_t i = 0; i < audio2.size(); i++)
        audio2[i] = (u8)(i * 13 + 5);
    ASSERT_TRUE(write_file(dir / "Track 01.bin", raw_image(20)));
    ASSERT_TRUE(write_file(dir / "Track 02.bin", audio));
    ASSERT_TRUE(write_file(dir / "Track 03.bin", audio2));
    ASSERT_TRUE(write_text(dir / "game.cue", "FILE \"Track 01.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                                             "    INDEX 01 00:00:00\n    POSTGAP 00:00:10\n"
                                             "FILE \"Track 02.bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n"
                                             "    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n    PREGAP 00:00:05\n"
                                             "    INDEX 01 00:00:30\n"
                                             "FILE \"Track 03.bin\" BINARY\n  TRACK 04 AUDIO\n    INDEX 00 00:00:00\n"
                                             "    INDEX 01 00:00:04\n    POSTGAP 00:00:07\n"));
    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, (dir / "game.cue").c_str()), 1) << log.err;
    // Disc: data 0-19, postgap 20-29, pregap 30-179, track 2 180-209, gap
    // 210-214, track 3 215-234, track 4's file 235-264, postgap 265-271.
    EXPECT_EQ(img->sector_count, 272u);
    const s32 starts[] = {0, 180, 215, 239};
    const u32 pregaps[] = {0, 150, 5, 4};
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(img->tracks[t].start, starts[t]) << t;
        EXPECT_EQ(img->tracks[t].pregap, pregaps[t]) << t;
    }
    u8 raw[CD_RAW_SECTOR];
    std::vector<u8> zeros(CD_RAW_SECTOR, 0);
    struct Where {
        u32 lba;
        const u8 *want; // null: a gap
    } cases[] = {
        {19, nullptr},
        {20, nullptr},
        {29, nullptr},
        {30, nullptr},
        {179, nullptr},
        {180, &audio[0]},
        {209, &audio[29 * 2352]},
        {210, nullptr},
        {214, nullptr},
        {215, &audio[30 * 2352]},
        {234, &audio[49 * 2352]},
        {235, &audio2[0]},
        {264, &audio2[29 * 2352]},
        {265, nullptr},
        {271, nullptr},
    };
    std::vector<u8> last = raw_sector(19);
    cases[0].want = last.data();
    for (const Where &w : cases) {
        ASSERT_EQ(cd_image_read_raw(img, w.lba, raw), 1) << w.lba;
        if (w.want)
            EXPECT_EQ(std::memcmp(raw, w.want, CD_RAW_SECTOR), 0) << w.lba;
        else if (w.lba >= 20 && w.lba < 30) // the data track's postgap
            EXPECT_TRUE(std::memcmp(raw, kSync, 12) == 0 && raw[15] == 1) << w.lba;
        else
            EXPECT_EQ(std::memcmp(raw, zeros.data(), CD_RAW_SECTOR), 0) << w.lba;
    }
    EXPECT_EQ(cd_image_read_raw(img, 272, raw), 0);
    EXPECT_EQ(q_where(img, 29), "01 01 00:00:29"); // a postgap is the end of its track
    EXPECT_EQ(q_where(img, 30), "02 00 00:02:00");
    EXPECT_EQ(q_where(img, 270), "04 01 00:00:31");
    cd_image_free(img);
}

// The layout on its own, from a parsed sheet and file sizes: segments in
// order, gaps at the sheet's places even when its times run backwards or
// past the files, and a disc that gaps would make too long is refused.
TEST(CdDump, LayoutTable) {
    struct Case {
        const char *name, *sheet;
        std::vector<u32> files;
        int error;
        const char *segments; // "lba:file@sector" or "lba:gapMODE"
        std::vector<CdTrack> tracks;
    } cases[] = {
        {"no gaps",
         "FILE a BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:10\n",
         {20},
         CD_CUE_OK,
         "0:0@0",
         {{1, 4, 0, 0}, {2, 0, 10, 0}}},
        {"a PREGAP in the middle of a file",
         "FILE a BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 00:00:05\nINDEX 01 00:00:10\n",
         {20},
         CD_CUE_OK,
         "0:0@0 10:gap0 15:0@10",
         {{1, 4, 0, 0}, {2, 0, 15, 5}}},
        {"a PREGAP before track 1",
         "FILE a BINARY\nTRACK 01 MODE2/2352\nPREGAP 00:00:03\nINDEX 01 00:00:00\n",
         {20},
         CD_CUE_OK,
         "0:gap2 3:0@0",
         {{1, 4, 3, 3}}},
        {"gaps at a file boundary, POSTGAP first",
         "FILE a BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nPOSTGAP 00:00:02\nFILE b BINARY\nTRACK 02 AUDIO\n"
         "PREGAP 00:00:03\nINDEX 01 00:00:00\n",
         {10, 5},
         CD_CUE_OK,
         "0:0@0 10:gap1 12:gap0 15:1@0",
         {{1, 4, 0, 0}, {2, 0, 15, 3}}},
        {"INDEX 00 and PREGAP together",
         "FILE a BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 00:00:02\nINDEX 00 00:00:10\n"
         "INDEX 01 00:00:12\n",
         {20},
         CD_CUE_OK,
         "0:0@0 10:gap0 12:0@10",
         {{1, 4, 0, 0}, {2, 0, 14, 4}}},
        {"the gap at the end of the previous file",
         "FILE a BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:00:15\nFILE b BINARY\n"
         "INDEX 01 00:00:00\nTRACK 03 AUDIO\nINDEX 00 00:00:08\nFILE c BINARY\nINDEX 01 00:00:00\n",
         {20, 10, 5},
         CD_CUE_OK,
         "0:0@0 20:1@0 30:2@0",
         {{1, 4, 0, 0}, {2, 0, 20, 5}, {3, 0, 30, 2}}},
        // A sheet the files cannot hold: tracks in one another or past the
        // disc's end.
        {"times running backwards",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:10\nPREGAP 00:00:01\nTRACK 02 AUDIO\nPREGAP 00:00:02\n"
         "INDEX 01 00:00:05\n",
         {20},
         CD_CUE_TRACK_ORDER,
         "",
         {}},
        {"two tracks at one sector",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         {20},
         CD_CUE_TRACK_ORDER,
         "",
         {}},
        {"an INDEX 00 behind its INDEX 01",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:05\nINDEX 00 00:00:07\n",
         {20},
         CD_CUE_TRACK_ORDER,
         "",
         {}},
        {"an INDEX 00 inside the previous track",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:05\nTRACK 02 AUDIO\nINDEX 00 00:00:05\nINDEX 01 00:00:07\n",
         {20},
         CD_CUE_TRACK_ORDER,
         "",
         {}},
        {"an INDEX past the files",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 00:00:02\nINDEX 01 00:01:00\n",
         {20},
         CD_CUE_INDEX_PAST_END,
         "",
         {}},
        {"an INDEX at the end of its file",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:20\n",
         {20},
         CD_CUE_INDEX_PAST_END,
         "",
         {}},
        {"an INDEX 00 past the end of the previous file",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:00:25\nFILE b BINARY\n"
         "INDEX 01 00:00:00\n",
         {20, 10},
         CD_CUE_INDEX_PAST_END,
         "",
         {}},
        {"a per-track file shorter than its INDEX 01",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE b BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\n"
         "INDEX 01 00:02:00\nFILE c BINARY\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n",
         {20, 100, 30},
         CD_CUE_INDEX_PAST_END,
         "",
         {}},
        {"too long",
         "FILE a BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nPREGAP 99:00:00\nTRACK 02 AUDIO\nPREGAP 99:00:00\n"
         "INDEX 01 00:00:10\n",
         {20},
         CD_CUE_TOO_LONG,
         "",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CdCue cue;
        ASSERT_EQ(cd_cue_parse(c.sheet, std::strlen(c.sheet), &cue), CD_CUE_OK);
        ASSERT_EQ(cue.file_count, c.files.size());
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_cue_layout(&cue, c.files.data(), img), c.error);
        if (c.error == CD_CUE_OK) {
            std::string segs;
            for (u32 i = 0; i < img->segment_count; i++) {
                const CdSegment &sg = img->segments[i];
                char buf[48];
                if (sg.file == CD_GAP)
                    std::snprintf(buf, sizeof buf, "%s%u:gap%u", i ? " " : "", sg.first_lba, sg.gap_mode);
                else
                    std::snprintf(buf, sizeof buf, "%s%u:%u@%u", i ? " " : "", sg.first_lba, sg.file, sg.file_sector);
                segs += buf;
            }
            EXPECT_EQ(segs, c.segments);
            ASSERT_EQ(img->track_count, (s32)c.tracks.size());
            for (size_t t = 0; t < c.tracks.size(); t++) {
                EXPECT_EQ(img->tracks[t].start, c.tracks[t].start) << t;
                EXPECT_EQ(img->tracks[t].pregap, c.tracks[t].pregap) << t;
            }
        }
        cd_image_free(img);
    }
}
