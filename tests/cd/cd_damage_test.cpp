// Raw dumps with damaged sectors: a data track whose first sector was dumped
// as zeros, or whose second sector lost its sync pattern, still reads as the
// raw sectors its size and sheet say, sector by sector as bchunk extracts the
// undamaged dump; bytes that bear out both sector sizes, and a sheet whose
// audio cannot be read because the data track lost every sync pattern, are
// refused with the damage named.
#include "cd_dumps.h"

using namespace cd_test;

namespace {

// Sectors the detection probes in a data track: its first 17 and 8 spread
// over the rest (every test track here is longer than 25 sectors).
constexpr u32 kProbed = 25;

// An xorriso ISO padded with zero sectors to `sectors`, as dumps are.
std::vector<u8> iso_of(const TempDir &dir, u32 sectors) {
    std::vector<u8> iso = xorriso_iso(dir, false);
    if (iso.empty() || iso.size() > (size_t)sectors * CD_DATA_SECTOR)
        return {};
    iso.resize((size_t)sectors * CD_DATA_SECTOR, 0);
    return iso;
}

// bchunk's extraction of a sheet's track (out01.iso, out02.cdr ...).
std::vector<u8> bchunk(const std::string &dir, const std::string &bin, const std::string &sheet, const char *track) {
    if (!write_text(dir + "/ref.cue", sheet))
        return {};
    int st;
    run("cd " + quote(dir) + " && bchunk " + quote(bin) + " ref.cue out >/dev/null 2>&1", &st);
    return st == 0 ? read_file(dir + "/" + track) : std::vector<u8>();
}

std::string one_track(const char *file, const char *mode) {
    return std::string("FILE \"") + file + "\" BINARY\n  TRACK 01 " + mode + "\n    INDEX 01 00:00:00\n";
}

} // namespace

// A raw dump one of whose first sectors holds zeros, under its own sheet
// and bare: the size (a whole number of raw sectors only, or of both sizes)
// and the sheet agree, the sectors after the damage bear sync patterns and
// the volume descriptor lies in raw sector 16. Read as raw sectors, each
// user sector bchunk's from the undamaged dump; one line names the damage.
TEST(CdDamage, ARawDumpWithAZeroedSectorReadsAsRaw) {
    for (const char *tool : {"xorriso", "bchunk"})
        ASSERT_TRUE(require_disc_tool(tool));
    struct Case {
        u32 sectors; // 476 x 2,352 bytes are 546.6 2,048-byte sectors, 428 are 491.5, 256 are 294
        int mode;
        u32 zeroed;
        bool sheet;
    } cases[] = {
        {476, 1, 0, true},  {476, 1, 0, false}, {428, 2, 0, true},
        {428, 2, 0, false}, {256, 1, 1, false}, {256, 1, 1, true},
    };
    LogCapture log;
    // Each case on its own: a fatal failure ends only that case.
    auto check = [&](const Case &c) {
        SCOPED_TRACE(std::to_string(c.sectors) + " Mode " + std::to_string(c.mode) + " sectors, sector " +
                     std::to_string(c.zeroed) + " zeroed, " + (c.sheet ? "under its sheet" : "bare"));
        TempDir dir;
        const std::vector<u8> iso = iso_of(dir, c.sectors);
        ASSERT_FALSE(iso.empty());
        std::vector<u8> bin = raw_from(iso, c.mode);
        const char *mode = c.mode == 2 ? "MODE2/2352" : "MODE1/2352";
        ASSERT_TRUE(write_file(dir / "ref.bin", bin));
        const std::vector<u8> ref = bchunk(dir.path, "ref.bin", one_track("ref.bin", mode), "out01.iso");
        ASSERT_EQ(ref.size(), iso.size()) << "bchunk failed";
        std::memset(&bin[(size_t)c.zeroed * CD_RAW_SECTOR], 0, CD_RAW_SECTOR);
        const std::string image = dir / "game.bin", cue = dir / "game.cue";
        ASSERT_TRUE(write_file(image, bin));
        ASSERT_TRUE(write_text(cue, one_track("game.bin", mode)));

        log.clear();
        const std::string open = c.sheet ? cue : image;
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_image_open(img, open.c_str()), 1) << log.err;
        EXPECT_EQ(img->sector_size, CD_RAW_SECTOR);
        ASSERT_EQ(img->sector_count, c.sectors);
        ASSERT_NO_FATAL_FAILURE(expect_sectors(img, c.sectors, ref.data(), bin.data()));
        IsoEntry e;
        EXPECT_EQ(cd_image_find_path(img, "DATA/MOVIE.BIN", &e), 1);
        cd_image_free(img);
        const std::string where = c.sheet && c.zeroed == 0 ? ", where track 01's data begins," : "";
        EXPECT_EQ(log.err, "[CDROM] " + image + ": sector " + std::to_string(c.zeroed) + where +
                               " has no sync pattern; " + std::to_string(kProbed - 1) + " of the " +
                               std::to_string(kProbed) +
                               " raw sectors probed have one, with a volume descriptor in raw sector 16: read as "
                               "2,352-byte sectors\n");

        // The guest reads the volume descriptor at LBA 16.
        Reader m(open);
        m.read(16, 2);
        EXPECT_EQ(std::memcmp(m.ram(RING), &ref[16 * CD_DATA_SECTOR], 2 * CD_DATA_SECTOR), 0);
        EXPECT_EQ(std::memcmp(m.ram(RING + 1), "CD001", 5), 0);
    };
    for (const Case &c : cases)
        check(c);
}

// Audio first, then a data track whose first sector was dumped as zeros:
// the sheet opens (the track's later sectors bear their sync patterns, the
// audio needs raw sectors), the audio is sox's and the data bchunk's, both
// from the undamaged dump, whether the size is a whole number of raw sectors
// only or of both sizes.
TEST(CdDamage, AudioFirstWithTheDataTracksFirstSectorZeroed) {
    for (const char *tool : {"xorriso", "sox", "bchunk"})
        ASSERT_TRUE(require_disc_tool(tool));
    LogCapture log;
    for (u32 total : {300u, 384u}) { // 384 raw sectors are 441 2,048-byte ones
        SCOPED_TRACE(std::to_string(total) + " sectors");
        TempDir dir;
        const std::vector<u8> audio = sox_audio(dir, "a.raw", "0.5 sine 440 vol 0.7");
        ASSERT_FALSE(audio.empty());
        const u32 A = (u32)(audio.size() / CD_RAW_SECTOR), D = total - A;
        const std::vector<u8> iso = iso_of(dir, D);
        ASSERT_FALSE(iso.empty());
        // The data track's headers carry its disc positions.
        std::vector<u8> bin = audio;
        for (u32 l = 0; l < D; l++) {
            const u8 *d = &iso[(size_t)l * CD_DATA_SECTOR];
            append(bin, raw_sector(A + l, std::vector<u8>(d, d + CD_DATA_SECTOR)));
        }
        const std::string sheet = "FILE \"game.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                  "  TRACK 02 MODE1/2352\n    INDEX 01 " +
                                  msf(A) + "\n";
        ASSERT_TRUE(write_file(dir / "game.bin", bin));
        const std::vector<u8> cdr = bchunk(dir.path, "game.bin", sheet, "out01.cdr");
        const std::vector<u8> data = read_file(dir / "out02.iso");
        ASSERT_EQ(cdr.size(), audio.size()) << "bchunk failed";
        ASSERT_EQ(data.size(), iso.size());
        std::memset(&bin[(size_t)A * CD_RAW_SECTOR], 0, CD_RAW_SECTOR);
        ASSERT_TRUE(write_file(dir / "game.bin", bin));
        ASSERT_TRUE(write_text(dir / "game.cue", sheet));

        log.clear();
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_image_open(img, (dir / "game.cue").c_str()), 1) << log.err;
        EXPECT_EQ(img->sector_size, CD_RAW_SECTOR);
        ASSERT_EQ(img->sector_count, total);
        ASSERT_EQ(img->track_count, 2);
        EXPECT_EQ(img->tracks[0].control, 0);
        EXPECT_EQ(img->tracks[1].start, (s32)A);
        u8 raw[CD_RAW_SECTOR], user[CD_DATA_SECTOR];
        for (u32 k = 0; k < A; k++) {
            ASSERT_EQ(cd_image_read_raw(img, k, raw), 1);
            ASSERT_EQ(std::memcmp(raw, &cdr[(size_t)k * CD_RAW_SECTOR], CD_RAW_SECTOR), 0) << "lba " << k;
        }
        for (u32 l = 0; l < D; l++) {
            ASSERT_EQ(cd_image_read_sector(img, A + l, user), 1);
            ASSERT_EQ(std::memcmp(user, &data[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << "lba " << A + l;
        }
        cd_image_free(img);
        EXPECT_EQ(log.err, "[CDROM] " + dir / "game.bin" + ": sector " + std::to_string(A) +
                               ", where track 02's data begins, has no sync pattern; " + std::to_string(kProbed - 1) +
                               " of the " + std::to_string(kProbed) +
                               " raw sectors probed have one, with a volume descriptor in raw sector " +
                               std::to_string(A + 16) + ": read as 2,352-byte sectors\n");
    }
}

// A raw dump whose first 17 sectors' worth of bytes were overwritten by the
// start of the 2,048-byte image (its system area and volume descriptor): raw
// sectors 0-14 lost their sync patterns, 15 on bear theirs and the raw
// volume descriptor, yet a volume descriptor also lies where 2,048-byte
// sectors put it. Where the size and the sheet settle it the file is read so;
// where they disagree or say nothing it is refused with the damage named. So
// is a sheet whose audio cannot be read because its data track lost every
// sync pattern and the file's size is a whole number of 2,048-byte sectors.
TEST(CdDamage, BytesThatBearOutBothSizesAreRefusedWithTheDamageNamed) {
    ASSERT_TRUE(require_disc_tool("xorriso"));
    // Synced probes: raw sectors 15 and 16 of the first 17, and all 8 spread.
    const std::string overwritten_counts = "10 of the " + std::to_string(kProbed) + " raw sectors probed have one";
    struct Case {
        const char *name;
        u32 sectors;
        const char *mode; // null: bare
        bool opens;
        std::string reason; // the lines after "Cannot open", with FILE and SHEET for the paths
    } cases[] = {
        {"bare, a whole number of both sizes", 256, nullptr, false,
         "[CDROM]   it reads as neither 2,048-byte nor 2,352-byte sectors\n"
         "[CDROM]   FILE: sector 0 has no sync pattern; " +
             overwritten_counts +
             ", with a volume descriptor in raw sector 16, yet a volume descriptor lies where 2,048-byte sectors "
             "put sector 16: its size is a whole number of both sector sizes and no sheet names one\n"},
        {"a 2,048-byte sheet against a raw size", 476, "MODE1/2048", false,
         "[CDROM]   line 2: track 01: its file reads as neither 2,048-byte nor 2,352-byte sectors\n"
         "[CDROM]   FILE: sector 0, where track 01's data begins, has no sync pattern; " +
             overwritten_counts +
             ", with a volume descriptor in raw sector 16, yet a volume descriptor lies where 2,048-byte sectors "
             "put sector 16: its size suggests 2,352-byte sectors and line 2 of the sheet 2,048-byte ones\n"},
        {"a raw sheet and a raw size", 476, "MODE1/2352", true, ""},
        {"a raw sheet and a size of both", 256, "MODE1/2352", true, ""},
    };
    LogCapture log;
    // Each case on its own: a fatal failure ends only that case.
    auto check = [&](const Case &c) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<u8> iso = iso_of(dir, c.sectors);
        ASSERT_FALSE(iso.empty());
        std::vector<u8> bin = raw_from(iso, 1);
        std::memcpy(bin.data(), iso.data(), 17 * CD_DATA_SECTOR);
        const std::string image = dir / "game.bin", cue = dir / "game.cue";
        ASSERT_TRUE(write_file(image, bin));
        if (c.mode) {
            ASSERT_TRUE(write_text(cue, one_track("game.bin", c.mode)));
        }
        const std::string open = c.mode ? cue : image;
        log.clear();
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_image_open(img, open.c_str()), c.opens ? 1 : 0) << log.err;
        if (c.opens) {
            EXPECT_EQ(img->sector_size, CD_RAW_SECTOR);
            ASSERT_EQ(img->sector_count, c.sectors);
            u8 user[CD_DATA_SECTOR];
            for (u32 l = 15; l < c.sectors; l++) { // those past the damage
                ASSERT_EQ(cd_image_read_sector(img, l, user), 1);
                ASSERT_EQ(std::memcmp(user, &iso[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << "lba " << l;
            }
            EXPECT_EQ(log.err, "[CDROM] " + image + ": sector 0, where track 01's data begins, has no sync pattern; " +
                                   overwritten_counts +
                                   ", with a volume descriptor in raw sector 16, yet a volume descriptor lies where "
                                   "2,048-byte sectors put sector 16: read as 2,352-byte sectors\n");
        } else {
            EXPECT_EQ(img->is_open, 0u);
            std::string want = c.reason;
            want.replace(want.find("FILE"), 4, image);
            EXPECT_EQ(log.err, "[CDROM] Cannot open: " + open + "\n" + want);
        }
        cd_image_free(img);
    };
    for (const Case &c : cases)
        check(c);

    // Audio, then a data track of zeros, cut to a whole number of 2,048-byte
    // sectors: the size decides, and the audio cannot be read.
    TempDir dir;
    const u32 A = 40, D = 100;
    std::vector<u8> bin((size_t)A * CD_RAW_SECTOR);
    for (size_t i = 0; i < bin.size(); i++)
        bin[i] = (u8)(i * 29 + 1);
    bin.resize(((A + D) * CD_RAW_SECTOR / CD_DATA_SECTOR + 1) * CD_DATA_SECTOR, 0);
    ASSERT_NE(bin.size() % CD_RAW_SECTOR, 0u);
    ASSERT_TRUE(write_file(dir / "game.bin", bin));
    const std::string cue = dir / "game.cue";
    ASSERT_TRUE(write_text(cue, "FILE \"game.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 MODE1/2352\n    INDEX 01 " +
                                    msf(A) + "\n"));
    log.clear();
    CdImage *img = cd_image_create();
    EXPECT_EQ(cd_image_open(img, cue.c_str()), 0);
    cd_image_free(img);
    EXPECT_EQ(log.err, "[CDROM] Cannot open: " + cue +
                           "\n[CDROM]   line 2: an AUDIO track in a file of 2,048-byte sectors (audio needs raw "
                           "2,352-byte sectors) (track 01)\n[CDROM]   " +
                           dir / "game.bin" +
                           ": sector 40, where track 02's data begins, has no sync pattern; 0 of the " +
                           std::to_string(kProbed) + " raw sectors probed have one\n");
}
