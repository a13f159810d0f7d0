// Disc images: cue sheets (checked against cuetools' cuebreakpoints), the
// raw/2,048-byte detection, what opens and what is refused, sector reads
// against dd, xorriso and bchunk, sheets of several files, and the ISO 9660
// lookup.
#include <fcntl.h>
#include <sys/stat.h>

#include "cd_support.h"

using namespace cd_test;

namespace {

struct Trk {
    u8 number, control;
    s32 index01;
    u32 file;
};
struct CueCase {
    const char *name;
    std::string text;
    int error;
    std::vector<std::string> files;
    std::vector<Trk> tracks;
    bool crosscheck; // cuebreakpoints reads the sheet the same way
};

// cuebreakpoints prints the INDEX 01 time of every track after the first as
// m:ss.ff; each as a sector count (relative to the track's own file).
std::vector<s32> breakpoints(const std::string &cue, int *status) {
    std::string out = run("cuebreakpoints " + quote(cue) + " 2>/dev/null", status);
    std::vector<s32> v;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        unsigned m, s, f;
        if (std::sscanf(line.c_str(), "%u:%u.%u", &m, &s, &f) == 3)
            v.push_back((s32)(m * 4500 + s * 75 + f));
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return v;
}

std::string file_name(const std::string &text, const CdCueFile &f) { return text.substr(f.name_off, f.name_len); }

} // namespace

TEST(CdCue, ParseTable) {
    ASSERT_TRUE(require_disc_tool("cuebreakpoints"));
    const std::string two_tracks = "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                                   "  TRACK 02 AUDIO\n    INDEX 01 12:34:56\n";
    std::string crlf = two_tracks;
    for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2)
        crlf.replace(p, 1, "\r\n");
    // A reader that cuts lines into pieces of 1,023 characters would find a
    // TRACK line inside each of these comments.
    const std::string long_lines = "REM " + std::string(3000, 'x') + " TRACK 05 AUDIO\n" + "REM " +
                                   std::string(1019, 'y') + "TRACK 07 AUDIO\n" + "REM " + std::string(1019, 'z') +
                                   "INDEX 01 00:09:00\n" + two_tracks + "REM " + std::string(1019, 'w') +
                                   "INDEX 01 00:09:00\n";
    std::string hundred = "FILE \"a.bin\" BINARY\n";
    std::vector<Trk> ninety_nine;
    for (int i = 1; i <= 100; i++) {
        char line[80];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 %02d:00:00\n", i, i - 1);
        hundred += line;
        if (i <= 99)
            ninety_nine.push_back({(u8)i, 0, (i - 1) * 4500, 0});
    }
    ninety_nine.back().index01 = 99 * 4500; // the 100th track's INDEX moves the 99th

    const CueCase cases[] = {
        {"two tracks", two_tracks, CD_CUE_OK, {"game.bin"}, {{1, 4, 0, 0}, {2, 0, 56606, 0}}, true},
        {"CRLF", crlf, CD_CUE_OK, {"game.bin"}, {{1, 4, 0, 0}, {2, 0, 56606, 0}}, true},
        {"CR only",
         "FILE \"a.bin\" BINARY\rTRACK 01 MODE1/2048\rINDEX 01 00:00:00\rTRACK 02 AUDIO\rINDEX 01 00:01:00\r",
         CD_CUE_OK,
         {"a.bin"},
         {{1, 4, 0, 0}, {2, 0, 75, 0}},
         false},
        {"byte order mark",
         "\xEF\xBB\xBF" + two_tracks,
         CD_CUE_OK,
         {"game.bin"},
         {{1, 4, 0, 0}, {2, 0, 56606, 0}},
         true},
        {"INDEX before TRACK",
         "FILE \"a.bin\" BINARY\nINDEX 01 00:10:00\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
         "INDEX 00 00:58:00\nINDEX 01 01:00:00\n",
         CD_CUE_OK,
         {"a.bin"},
         {{1, 4, 0, 0}, {2, 0, 4500, 0}},
         true},
        {"long lines", long_lines, CD_CUE_OK, {"game.bin"}, {{1, 4, 0, 0}, {2, 0, 56606, 0}}, true},
        {"TITLE, PERFORMER and REM before FILE",
         "REM DATE \"1999\"\nTITLE \"Some title\"\nPERFORMER \"Someone\"\nFILE \"track.bin\" BINARY\n"
         "  TRACK 01 MODE1/2352\n    TITLE \"x\"\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:05:10\n",
         CD_CUE_OK,
         {"track.bin"},
         {{1, 4, 0, 0}, {2, 0, 385, 0}},
         true},
        {"bare name",
         "FILE game.bin BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
         CD_CUE_OK,
         {"game.bin"},
         {{1, 4, 0, 0}},
         true},
        {"bare name with blanks",
         "FILE my game.bin  BINARY  \n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
         CD_CUE_OK,
         {"my game.bin"},
         {{1, 4, 0, 0}},
         false},
        {"name without a type",
         "FILE \"a b.iso\"\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
         CD_CUE_OK,
         {"a b.iso"},
         {{1, 4, 0, 0}},
         false},
        {"several files",
         "FILE \"Track 01.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
         "FILE \"Track 02.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"
         "  TRACK 03 AUDIO\n    INDEX 01 00:30:00\n"
         "FILE \"Track 04.bin\" BINARY\n  TRACK 04 AUDIO\n    INDEX 01 00:00:00\n",
         CD_CUE_OK,
         {"Track 01.bin", "Track 02.bin", "Track 04.bin"},
         {{1, 4, 0, 0}, {2, 0, 150, 1}, {3, 0, 2250, 1}, {4, 0, 0, 2}},
         true},
        {"INDEX 01 in the next file (gap at the end of the previous one)",
         "FILE \"1.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 03:00:00\n"
         "FILE \"2.bin\" BINARY\nINDEX 01 00:00:00\n",
         CD_CUE_OK,
         {"1.bin", "2.bin"},
         {{1, 0, 0, 0}, {2, 0, 0, 1}},
         false},
        {"fields out of range",
         "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 100:00:00\n"
         "INDEX 01 01:60:00\nINDEX 01 01:00:75\nINDEX 01 99999999999999999999:00:00\nTRACK 03 AUDIO\n"
         "INDEX 01 99:59:74\n",
         CD_CUE_OK,
         {"a.bin"},
         {{1, 4, 0, 0}, {2, 0, -1, 0}, {3, 0, 449999, 0}},
         false},
        {"malformed lines ignored",
         "FILE \"a.bin\" BINARY\nTRACK 01\nTRACK x1 AUDIO\ntrack 02 AUDIO\nTRACK 300 MODE1/2352\nINDEX 1 00:01:00\n"
         "INDEX 01 00:01\nINDEX 01 00:01:02\n",
         CD_CUE_OK,
         {"a.bin"},
         {{44, 4, 77, 0}},
         false},
        {"a 100th track", hundred, CD_CUE_OK, {"a.bin"}, ninety_nine, false},
        {"no FILE", "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", CD_CUE_NO_FILE, {}, {}, false},
        {"empty", "", CD_CUE_NO_FILE, {}, {}, false},
        {"WAVE file", "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", CD_CUE_FILE_TYPE, {}, {}, false},
        {"2,336-byte sectors", "FILE \"a.bin\" BINARY\nTRACK 01 MODE2/2336\n", CD_CUE_SECTOR_SIZE, {}, {}, false},
        {"unterminated name", "FILE \"a.bin BINARY\n", CD_CUE_BAD_NAME, {}, {}, false},
        {"empty name", "FILE \"\" BINARY\n", CD_CUE_BAD_NAME, {}, {}, false},
    };
    TempDir dir;
    for (const CueCase &c : cases) {
        SCOPED_TRACE(c.name);
        CdCue cue;
        ASSERT_EQ(cd_cue_parse(c.text.data(), c.text.size(), &cue), c.error) << cd_cue_error_text(c.error);
        if (c.error != CD_CUE_OK)
            continue;
        ASSERT_EQ(cue.file_count, c.files.size());
        for (size_t i = 0; i < c.files.size(); i++)
            EXPECT_EQ(file_name(c.text, cue.files[i]), c.files[i]);
        ASSERT_EQ(cue.track_count, (s32)c.tracks.size());
        for (size_t i = 0; i < c.tracks.size(); i++) {
            EXPECT_EQ(cue.tracks[i].number, c.tracks[i].number) << "track " << i;
            EXPECT_EQ(cue.tracks[i].control, c.tracks[i].control) << "track " << i;
            EXPECT_EQ(cue.tracks[i].index01, c.tracks[i].index01) << "track " << i;
            EXPECT_EQ(cue.tracks[i].index_file, c.tracks[i].file) << "track " << i;
        }
        if (c.crosscheck) {
            std::string path = dir / "sheet.cue";
            ASSERT_TRUE(write_text(path, c.text));
            int st;
            std::vector<s32> bp = breakpoints(path, &st);
            ASSERT_EQ(st, 0);
            // It prints no break where a track starts its file.
            std::vector<s32> want;
            for (s32 i = 1; i < cue.track_count; i++)
                if (cue.tracks[i].index01 != 0)
                    want.push_back(cue.tracks[i].index01);
            EXPECT_EQ(bp, want);
        }
    }
}

TEST(CdImage, DetectionTable) {
    // The file's first bytes: zeros; a sync pattern alone (a 2,048-byte
    // image's system area may begin so); one that the next raw sector bears
    // out with its own sync pattern, or with a header one address on.
    enum Head { NONE, LONE, SYNC2, HEADER };
    std::vector<u8> heads[4];
    for (auto &h : heads)
        h.assign(CD_SYNC_PROBE, 0);
    for (int k : {LONE, SYNC2, HEADER}) {
        std::memcpy(heads[k].data(), raw_sector(0).data(), 16);
        heads[k][2352 + 12] = heads[k][12]; // 00:02:00 ...
        heads[k][2352 + 13] = heads[k][13];
        heads[k][2352 + 14] = 0x01; // ... then 00:02:01
    }
    std::memcpy(&heads[SYNC2][2352], raw_sector(1).data(), 12);
    heads[LONE][2352 + 14] = 0x02; // not the next address
    struct Case {
        Head head;
        u64 size;
        u32 hint, want;
    } cases[] = {
        {NONE, 2048, 0, 2048},
        {NONE, 2352, 0, 2352},
        {NONE, 2352 * 7, 0, 2352},
        {NONE, 2352ull * 2048, 0, 2048},   // a multiple of both, no sync
        {SYNC2, 2352ull * 2048, 0, 2352},  // ... with the sync pattern
        {HEADER, 2352ull * 2048, 0, 2352}, // ... whose next sector lost its own
        {LONE, 2352ull * 2048, 0, 2048},   // ... borne out by nothing: the size and the sheet decide
        {LONE, 2352ull * 2048, 2352, 2352},
        {SYNC2, 2352 * 10 + 100, 0, 2352}, // a partial last sector
        {NONE, 2352 * 128, 2352, 2352},    // audio whose size is a multiple of 2,048
        {NONE, 2352 * 128, 0, 2048},       // ... as the size alone would have it
        {LONE, 2352 * 7, 2048, 2352},
        {NONE, 2048 * 3, 2048, 2048},
        {SYNC2, 2048 * 3, 2048, 2352},  // the sync pattern wins
        {HEADER, 2048 * 3, 2048, 2352}, // ... borne out by a header
        {LONE, 2048 * 3, 2048, 2048},   // a system area that begins like a raw sector
        {LONE, 2048 * 3, 0, 2048},
        {LONE, 2048 * 3, 2352, 2048},
        {NONE, 2047, 0, 0},
        {LONE, 2351, 0, 0}, // no room for a next sector: the pattern stands
        {NONE, 0, 0, 0},
        {NONE, 3ull << 31, 0, 2048}, // sizes past 32 bits
    };
    for (const Case &c : cases)
        EXPECT_EQ(cd_image_detect(heads[c.head].data(), CD_SYNC_PROBE, c.size, c.hint), c.want)
            << c.size << " bytes, head " << c.head << ", hint " << c.hint;
    EXPECT_EQ(cd_image_detect(heads[SYNC2].data(), 11, 2352 * 3, 0), 2352u); // the size alone
    EXPECT_EQ(cd_image_detect(heads[SYNC2].data(), 11, 2048 * 3, 0), 2048u); // too short to hold the pattern
    EXPECT_EQ(cd_image_detect(heads[SYNC2].data(), 12, 2048 * 3, 0), 2048u); // nothing to bear it out
    EXPECT_EQ(cd_image_detect(nullptr, 0, 2352, 0), 2352u);
}

// Files on disk: what opens, with which geometry, and the lines printed.
TEST(CdImage, OpenTable) {
    TempDir dir;
    LogCapture log;
    std::vector<u8> raw = raw_image(3);
    raw.resize(raw.size() + 100, 0x11); // a partial fourth sector
    ASSERT_TRUE(write_file(dir / "raw.bin", raw));
    ASSERT_TRUE(write_file(dir / "data.iso", cooked_image(5)));
    // Audio alone (a 16-bit stereo tone, no sync pattern anywhere) in 7 raw
    // sectors, 8.04 of 2,048 bytes: with no sheet to call it data, its size
    // decides.
    std::vector<u8> tone(7 * CD_RAW_SECTOR);
    for (size_t i = 0; i + 1 < tone.size(); i += 2) {
        const s16 v = (s16)std::lround(12000 * std::sin((double)(i / 4) * 0.0627));
        tone[i] = (u8)v;
        tone[i + 1] = (u8)((u16)v >> 8);
    }
    ASSERT_TRUE(write_file(dir / "tone.bin", tone));
    ASSERT_TRUE(write_file(dir / "both.img", std::vector<u8>()));
    ASSERT_EQ(truncate((dir / "both.img").c_str(), 2352 * 2048), 0);
    ASSERT_TRUE(write_file(dir / "empty.iso", std::vector<u8>()));
    ASSERT_TRUE(write_file(dir / "short.iso", std::vector<u8>(2047, 1)));
    ASSERT_EQ(mkdir((dir / "folder.iso").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.iso").c_str(), 0644), 0);
    ASSERT_TRUE(write_text(dir / "text.bin", "TRACK 05 AUDIO\nINDEX 01 00:10:00\n" + std::string(5000, ' ')));
    ASSERT_TRUE(write_text(dir / "good.CUE", "TITLE \"x\"\nFILE \"raw.bin\" BINARY\nTRACK 01 MODE1/2352\n"
                                             "INDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:02\n"));
    ASSERT_TRUE(write_text(dir / "missing.cue", "FILE \"nothing.bin\" BINARY\nTRACK 01 MODE1/2352\n"));
    ASSERT_TRUE(write_text(dir / "nofile.cue", "TITLE \"raw.bin\"\nTRACK 01 MODE1/2352\n"));
    ASSERT_TRUE(write_text(dir / "folder.cue", "FILE \"folder.iso\" BINARY\n"));
    ASSERT_TRUE(write_text(dir / "wave.cue", "FILE \"raw.bin\" WAVE\n"));

    struct Case {
        std::string path, bin; // the sheet (or image) and the image file
        int ok;
        u32 sectors, size, offset;
        std::vector<CdTrack> tracks;
    } cases[] = {
        {dir / "raw.bin", dir / "raw.bin", 1, 3, 2352, 16, {{1, 4, 0, 0}}},
        {dir / "data.iso", dir / "data.iso", 1, 5, 2048, 0, {{1, 4, 0, 0}}},
        {dir / "tone.bin", dir / "tone.bin", 1, 7, 2352, 16, {{1, 4, 0, 0}}},
        {dir / "both.img", dir / "both.img", 1, 2352, 2048, 0, {{1, 4, 0, 0}}},
        // Only sheets are read as sheets: TRACK lines in an image are data.
        {dir / "text.bin", dir / "text.bin", 1, 2, 2048, 0, {{1, 4, 0, 0}}},
        {dir / "good.CUE", dir / "raw.bin", 1, 3, 2352, 16, {{1, 4, 0, 0}, {2, 0, 2, 0}}},
        {dir / "empty.iso", dir / "empty.iso", 0, 0, 0, 0, {}},
        {dir / "short.iso", dir / "short.iso", 0, 0, 0, 0, {}},
        {dir / "folder.iso", dir / "folder.iso", 0, 0, 0, 0, {}},
        {dir / "fifo.iso", dir / "fifo.iso", 0, 0, 0, 0, {}},
        {dir / "absent.iso", dir / "absent.iso", 0, 0, 0, 0, {}},
        {dir / "missing.cue", dir / "nothing.bin", 0, 0, 0, 0, {}},
        {dir / "nofile.cue", dir / "nofile.cue", 0, 0, 0, 0, {}},
        {dir / "folder.cue", dir / "folder.iso", 0, 0, 0, 0, {}},
        {dir / "wave.cue", dir / "wave.cue", 0, 0, 0, 0, {}},
        {dir / "absent.cue", dir / "absent.cue", 0, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        log.out.clear();
        log.err.clear();
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_image_open(img, c.path.c_str()), c.ok);
        EXPECT_EQ(img->is_open, (u32)c.ok);
        if (c.ok) {
            EXPECT_EQ(img->sector_count, c.sectors);
            EXPECT_EQ(img->sector_size, c.size);
            EXPECT_EQ(img->data_offset, c.offset);
            EXPECT_STREQ(img->path, c.bin.c_str());
            ASSERT_EQ(img->track_count, (s32)c.tracks.size());
            for (size_t i = 0; i < c.tracks.size(); i++) {
                EXPECT_EQ(img->tracks[i].number, c.tracks[i].number);
                EXPECT_EQ(img->tracks[i].control, c.tracks[i].control);
                EXPECT_EQ(img->tracks[i].start, c.tracks[i].start);
            }
            char line[1200];
            std::snprintf(line, sizeof line,
                          c.size == 2352 ? "[CDROM] Opened BIN (raw 2352): %s (%u sectors)\n"
                                         : "[CDROM] Opened ISO (2048): %s (%u sectors)\n",
                          c.bin.c_str(), c.sectors);
            EXPECT_NE(log.out.find(line), std::string::npos) << log.out;
            EXPECT_TRUE(log.err.empty()) << log.err;
        } else {
            EXPECT_NE(log.err.find("[CDROM] Cannot open: " + c.bin + "\n"), std::string::npos) << log.err;
            EXPECT_EQ(img->track_count, 0);
            u8 buf[CD_RAW_SECTOR];
            EXPECT_EQ(cd_image_read_sector(img, 0, buf), 0);
        }
        if (c.path != c.bin && c.ok) {
            EXPECT_NE(log.out.find("[CDROM] CUE -> BIN: " + c.bin + "\n"), std::string::npos);
        }
        cd_image_free(img);
    }
}

// The image file lies beside the sheet: the later of '/' and '\' ends the
// sheet's directory, and a sheet without a directory names files in the
// working directory.
TEST(CdImage, SheetDirectory) {
    TempDir dir;
    LogCapture log;
    std::string sub = dir / "dir\\sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(sub + "/track.bin", raw_image(2)));
    ASSERT_TRUE(write_text(sub + "/game.cue", "FILE \"track.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, (sub + "/game.cue").c_str()), 1);
    EXPECT_STREQ(img->path, (sub + "/track.bin").c_str());

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    int ok = cd_image_open(img, "game.cue");
    EXPECT_EQ(chdir(cwd), 0);
    ASSERT_EQ(ok, 1);
    EXPECT_STREQ(img->path, "track.bin");
    EXPECT_EQ(img->sector_count, 2u);

    // An absolute name stands as it is.
    ASSERT_TRUE(write_text(dir / "abs.cue", "FILE \"" + sub + "/track.bin\" BINARY\n"));
    ASSERT_EQ(cd_image_open(img, (dir / "abs.cue").c_str()), 1);
    EXPECT_STREQ(img->path, (sub + "/track.bin").c_str());
    cd_image_free(img);
}

// A sheet of several files is one disc: the files follow each other, each
// track's INDEX 01 counts in its own file, and reads go to the right file.
TEST(CdImage, SeveralFilesMakeOneDisc) {
    ASSERT_TRUE(require_disc_tool("cuebreakpoints"));
    TempDir dir;
    LogCapture log;
    // Audio holds no sync pattern; 128 sectors make a size that is also a
    // multiple of 2,048, where only the track mode tells the sector size.
    std::vector<u8> audio(128 * CD_RAW_SECTOR), audio2(10 * CD_RAW_SECTOR);
    for (size_t i = 0; i < audio.size(); i++)
        audio[i] = (u8)(i * 31 + 7);
    for (size_t i = 0; i < audio2.size(); i++)
        audio2[i] = (u8)(i * 17 + 3);
    std::vector<u8> data = raw_image(30);
    ASSERT_TRUE(write_file(dir / "Track 01.bin", data));
    ASSERT_TRUE(write_file(dir / "Track 02.bin", audio));
    ASSERT_TRUE(write_file(dir / "Track 03.bin", audio2));
    const std::string sheet = "FILE \"Track 01.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                              "FILE \"Track 02.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
                              "    INDEX 01 00:00:20\n  TRACK 03 AUDIO\n    INDEX 01 00:01:00\n"
                              "FILE \"Track 03.bin\" BINARY\n  TRACK 04 AUDIO\n    INDEX 01 00:00:05\n";
    ASSERT_TRUE(write_text(dir / "game.cue", sheet));
    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, (dir / "game.cue").c_str()), 1) << log.err;
    EXPECT_EQ(img->sector_count, 30u + 128 + 10);
    EXPECT_EQ(img->file_count, 3u);
    const s32 starts[] = {0, 30 + 20, 30 + 75, 30 + 128 + 5};
    ASSERT_EQ(img->track_count, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(img->tracks[i].number, i + 1);
        EXPECT_EQ(img->tracks[i].control, i == 0 ? 4 : 0);
        EXPECT_EQ(img->tracks[i].start, starts[i]);
    }
    // cuebreakpoints counts each time in its own file.
    {
        int st;
        std::vector<s32> bp = breakpoints(dir / "game.cue", &st);
        ASSERT_EQ(bp.size(), 3u);
        const s32 file_base[] = {30, 30, 158};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(file_base[i] + bp[i], starts[i + 1]);
    }
    EXPECT_EQ(count(log.out, "[CDROM] CUE -> BIN: "), 3u);
    u8 buf[CD_RAW_SECTOR];
    for (u32 lba : {0u, 29u, 30u, 100u, 157u, 158u, 167u}) {
        SCOPED_TRACE(lba);
        ASSERT_EQ(cd_image_read_raw(img, lba, buf), 1);
        const u8 *want = lba < 30    ? &data[lba * CD_RAW_SECTOR]
                         : lba < 158 ? &audio[(lba - 30) * CD_RAW_SECTOR]
                                     : &audio2[(lba - 158) * CD_RAW_SECTOR];
        EXPECT_EQ(std::memcmp(buf, want, CD_RAW_SECTOR), 0);
        ASSERT_EQ(cd_image_read_sector(img, lba, buf), 1);
        EXPECT_EQ(std::memcmp(buf, want + 16, CD_DATA_SECTOR), 0);
    }
    EXPECT_EQ(cd_image_read_raw(img, 168, buf), 0);

    // One file missing: the sheet does not open.
    ASSERT_EQ(unlink((dir / "Track 03.bin").c_str()), 0);
    log.err.clear();
    EXPECT_EQ(cd_image_open(img, (dir / "game.cue").c_str()), 0);
    EXPECT_NE(log.err.find("[CDROM] Cannot open: " + dir / "Track 03.bin"), std::string::npos);
    EXPECT_EQ(img->is_open, 0u);
    cd_image_free(img);
}

// Sizes: a disc addresses 449,850 sectors (LBA + 150 below 100 minutes);
// larger files, also past 2 GiB, are refused; positions are 64-bit.
TEST(CdImage, SectorRangeAndLargeFiles) {
    TempDir dir;
    LogCapture log;
    const std::string most = dir / "most.bin", over = dir / "over.iso", huge = dir / "huge.iso";
    {
        std::vector<u8> last = raw_sector(CD_MAX_SECTORS - 1);
        std::vector<u8> first = raw_sector(0);
        ASSERT_TRUE(write_file(most, first));
        int fd = open(most.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, last.data(), last.size(), (off_t)(CD_MAX_SECTORS - 1) * CD_RAW_SECTOR),
                  (ssize_t)last.size());
        close(fd);
    }
    ASSERT_TRUE(write_file(over, std::vector<u8>()));
    ASSERT_EQ(truncate(over.c_str(), (off_t)(CD_MAX_SECTORS + 1) * CD_DATA_SECTOR), 0);
    ASSERT_TRUE(write_file(huge, std::vector<u8>()));
    ASSERT_EQ(truncate(huge.c_str(), (off_t)5 << 30), 0);

    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, most.c_str()), 1);
    EXPECT_EQ(img->sector_count, CD_MAX_SECTORS);
    u8 buf[CD_RAW_SECTOR];
    ASSERT_EQ(cd_image_read_raw(img, CD_MAX_SECTORS - 1, buf), 1);
    EXPECT_EQ(std::memcmp(buf, raw_sector(CD_MAX_SECTORS - 1).data(), CD_RAW_SECTOR), 0);
    EXPECT_EQ(cd_image_read_raw(img, CD_MAX_SECTORS, buf), 0);
    for (const std::string &p : {over, huge}) {
        log.err.clear();
        EXPECT_EQ(cd_image_open(img, p.c_str()), 0) << p;
        EXPECT_NE(log.err.find("[CDROM] Cannot open: " + p + "\n"), std::string::npos);
        EXPECT_NE(log.err.find("more sectors than a disc can address"), std::string::npos);
    }
    cd_image_free(img);
}

// A read that fails (the file shrank) returns 0 and is reported once per
// image on standard error.
TEST(CdImage, FailedReadsAndClosedImages) {
    TempDir dir;
    LogCapture log;
    const std::string path = dir / "shrinks.iso";
    ASSERT_TRUE(write_file(path, cooked_image(10)));
    CdImage *img = cd_image_create();
    u8 buf[CD_RAW_SECTOR];
    std::memset(buf, 0x77, sizeof buf);
    EXPECT_EQ(cd_image_read_sector(img, 0, buf), 0); // not open: nothing read
    EXPECT_EQ(buf[0], 0x77);
    ASSERT_EQ(cd_image_open(img, path.c_str()), 1);
    EXPECT_EQ(cd_image_read_raw(img, 0, buf), 0); // a 2,048-byte image has no raw sectors
    EXPECT_EQ(buf[0], 0x77);
    ASSERT_EQ(cd_image_read_sector(img, 9, buf), 1);
    EXPECT_EQ(std::memcmp(buf, cooked_sector(9).data(), CD_DATA_SECTOR), 0);
    EXPECT_EQ(cd_image_read_sector(img, 10, buf), 0); // past the end: no warning
    EXPECT_TRUE(log.err.empty());
    ASSERT_EQ(truncate(path.c_str(), 5 * CD_DATA_SECTOR), 0);
    EXPECT_EQ(cd_image_read_sector(img, 7, buf), 0);
    EXPECT_EQ(cd_image_read_sector(img, 8, buf), 0);
    EXPECT_EQ(count(log.err, "[CDROM] Read failed at lba 7 of " + path), 1u);
    EXPECT_EQ(count(log.err, "[CDROM] Read failed"), 1u);
    cd_image_close(img);
    EXPECT_EQ(img->is_open, 0u);
    EXPECT_EQ(cd_image_read_sector(img, 0, buf), 0);
    cd_image_free(img);
    cd_image_free(nullptr);
}

// An ISO built by xorriso: every sector equals the file's bytes, a handful
// read again with dd; files found through the ISO 9660 lookup hold what was
// put in. The same data in raw 2,352-byte sectors reads back as the ISO that
// bchunk extracts from it.
TEST(CdImage, XorrisoIsoAgainstDdAndBchunk) {
    ASSERT_TRUE(require_disc_tool("xorriso"));
    ASSERT_TRUE(require_disc_tool("bchunk"));
    TempDir dir;
    LogCapture log;
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/SUB").c_str(), 0755), 0);
    std::vector<u8> big(150000), small(3000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (u8)(i * 7 + (i >> 9));
    for (size_t i = 0; i < small.size(); i++)
        small[i] = (u8)(i ^ 0x5A);
    ASSERT_TRUE(write_file(tree + "/BIG.DAT", big));
    ASSERT_TRUE(write_file(tree + "/SUB/SMALL.TXT", small));
    const std::string iso = dir / "disc.iso";
    int st;
    run("xorriso -as mkisofs -quiet -V KESTRUM -o " + quote(iso) + " " + quote(tree) + " 2>&1", &st);
    ASSERT_EQ(st, 0);
    std::vector<u8> bytes = read_file(iso);
    ASSERT_EQ(bytes.size() % CD_DATA_SECTOR, 0u);
    const u32 sectors = (u32)(bytes.size() / CD_DATA_SECTOR);

    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, iso.c_str()), 1);
    ASSERT_EQ(img->sector_count, sectors);
    u8 buf[CD_DATA_SECTOR];
    for (u32 l = 0; l < sectors; l++) {
        ASSERT_EQ(cd_image_read_sector(img, l, buf), 1);
        ASSERT_EQ(std::memcmp(buf, &bytes[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << "lba " << l;
    }
    for (u32 l : {0u, 16u, 17u, sectors / 2, sectors - 1}) {
        std::string out = run("dd if=" + quote(iso) + " bs=2048 skip=" + std::to_string(l) + " count=1 2>/dev/null");
        ASSERT_EQ(out.size(), CD_DATA_SECTOR);
        ASSERT_EQ(cd_image_read_sector(img, l, buf), 1);
        EXPECT_EQ(std::memcmp(buf, out.data(), CD_DATA_SECTOR), 0) << "dd lba " << l;
    }

    IsoEntry e;
    ASSERT_EQ(cd_image_find_path(img, "/SUB\\SMALL.TXT", &e), 1);
    EXPECT_EQ(e.size, small.size());
    std::vector<u8> got(small.size() + 100, 0xEE);
    EXPECT_EQ(cd_image_read_file(img, &e, got.data(), 0, (u32)got.size()), small.size()); // never past the file
    EXPECT_EQ(std::memcmp(got.data(), small.data(), small.size()), 0);
    EXPECT_EQ(got[small.size()], 0xEE);
    ASSERT_EQ(cd_image_find_any(img, "big.dat", &e), 1);
    got.assign(big.size(), 0);
    EXPECT_EQ(cd_image_read_file(img, &e, got.data(), 5000, 100000), 100000u);
    EXPECT_EQ(std::memcmp(got.data(), &big[5000], 100000), 0);
    EXPECT_EQ(cd_image_find_path(img, "SUB/BIG.DAT", &e), 0);
    EXPECT_EQ(cd_image_find_path(img, "BIG.DAT/X", &e), 0);
    EXPECT_NE(log.out.find("[CDROM] Found: /SUB\\SMALL.TXT  LBA="), std::string::npos);
    EXPECT_NE(log.out.find("[CDROM] Found (any): big.dat  LBA="), std::string::npos);
    cd_image_free(img);

    std::vector<u8> raw;
    for (u32 l = 0; l < sectors; l++) {
        std::vector<u8> s = raw_sector(
            l, std::vector<u8>(&bytes[(size_t)l * CD_DATA_SECTOR], &bytes[(size_t)(l + 1) * CD_DATA_SECTOR]));
        raw.insert(raw.end(), s.begin(), s.end());
    }
    ASSERT_TRUE(write_file(dir / "disc.bin", raw));
    ASSERT_TRUE(
        write_text(dir / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
    run("cd " + quote(dir.path) + " && bchunk disc.bin disc.cue out >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    std::vector<u8> extracted = read_file(dir / "out01.iso");
    ASSERT_EQ(extracted.size(), bytes.size());
    img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, (dir / "disc.cue").c_str()), 1);
    EXPECT_EQ(img->sector_size, CD_RAW_SECTOR);
    u8 rbuf[CD_RAW_SECTOR];
    for (u32 l = 0; l < sectors; l++) {
        ASSERT_EQ(cd_image_read_sector(img, l, buf), 1);
        ASSERT_EQ(std::memcmp(buf, &extracted[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << "lba " << l;
        ASSERT_EQ(cd_image_read_raw(img, l, rbuf), 1);
        ASSERT_EQ(std::memcmp(rbuf, &raw[(size_t)l * CD_RAW_SECTOR], CD_RAW_SECTOR), 0) << "lba " << l;
    }
    ASSERT_EQ(cd_image_find_path(img, "SUB/SMALL.TXT", &e), 1);
    cd_image_free(img);
}

// Directory records are checked against their sector, and a file system
// whose directories contain themselves ends its search.
TEST(CdImage, IsoRecordsAndLoops) {
    u8 sector[CD_DATA_SECTOR] = {};
    IsoEntry e;
    auto record = [&](u32 off, u8 len, u8 name_len, const char *name, u32 lba, u32 size, bool dir) {
        sector[off] = len;
        std::memcpy(&sector[off + 2], &lba, 4);
        std::memcpy(&sector[off + 10], &size, 4);
        sector[off + 25] = dir ? 2 : 0;
        sector[off + 32] = name_len;
        std::memcpy(&sector[off + 33], name, std::strlen(name));
    };
    record(0, 40, 6, "AB.C;1", 20, 1234, false);
    EXPECT_EQ(cd_iso_parse_record(sector, 0, &e), 40u);
    EXPECT_STREQ(e.name, "AB.C");
    EXPECT_EQ(e.lba, 20u);
    EXPECT_EQ(e.size, 1234u);
    EXPECT_EQ(e.is_dir, 0u);
    EXPECT_EQ(cd_iso_parse_record(sector, 40, &e), 0u); // none there
    record(100, 40, 200, "X", 1, 1, false);             // the name would leave the record
    EXPECT_EQ(cd_iso_parse_record(sector, 100, &e), 0u);
    record(2000, 60, 1, "Y", 1, 1, false); // the record would leave the sector
    EXPECT_EQ(cd_iso_parse_record(sector, 2000, &e), 0u);
    EXPECT_EQ(cd_iso_parse_record(sector, 2047, &e), 0u);
    EXPECT_EQ(cd_iso_parse_record(sector, 5000, &e), 0u);

    // Sector 16: the volume descriptor; sector 20: a root holding 60
    // subdirectories that are all the root itself.
    TempDir dir;
    LogCapture log;
    std::vector<u8> image(24 * CD_DATA_SECTOR, 0);
    u8 *pvd = &image[16 * CD_DATA_SECTOR];
    pvd[0] = 1;
    u32 root = 20, size = 2048;
    std::memcpy(pvd + 158, &root, 4);
    std::memcpy(pvd + 166, &size, 4);
    std::memset(sector, 0, sizeof sector);
    for (u32 i = 0; i < 60; i++) {
        char name[8];
        std::snprintf(name, sizeof name, "D%02u", i);
        record(i * 34, 34, 1, name, root, size, true);
    }
    std::memcpy(&image[20 * CD_DATA_SECTOR], sector, CD_DATA_SECTOR);
    ASSERT_TRUE(write_file(dir / "loop.iso", image));
    CdImage *img = cd_image_create();
    ASSERT_EQ(cd_image_open(img, (dir / "loop.iso").c_str()), 1);
    EXPECT_EQ(cd_image_find_any(img, "NOPE", &e), 0);
    EXPECT_EQ(cd_image_find_path(img, "D/D/D/D/NOPE", &e), 0);
    IsoEntry list[8];
    EXPECT_EQ(cd_image_list_dir(img, root, size, list, 8), 8u);
    cd_image_free(img);
}
