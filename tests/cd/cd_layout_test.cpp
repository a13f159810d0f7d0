// One disc in the layouts dumps come in, made at test time: xorriso data,
// three sox audio tracks (with and without INDEX 00) and a Mode 2 track of
// Form 1 and Form 2 sectors, written as one BIN behind a CRLF sheet, as one
// BIN per track with each gap at the end of the previous file, at the start
// of its own or in a file of its own, as two files with long names, as
// bchunk's extraction behind PREGAP lines, as an ISO with audio files and
// through cueconvert. Every layout is the same disc: the track table
// (cuebreakpoints), every sector (bchunk), subcode Q from LBA -150 to the end
// and the guest's reads. Files that do not match their sheet are read by
// their contents (an ISO whose system area begins like a raw sector too), and
// sheets whose files cannot hold their indexes are refused with the track and
// the file named.
#include <algorithm>
#include <functional>
#include <unistd.h>

#include "cd_dumps.h"

using namespace cd_test;

namespace {

constexpr int kTracks = 5;

// Where a layout's sheet and files go, each layout in a folder of its own.
std::string folder(const TempDir &dir, const char *name) {
    const std::string d = dir / name;
    mkdir(d.c_str(), 0755);
    return d;
}

struct Disc {
    TempDir dir;
    std::vector<u8> raw; // every sector of the disc, gaps included
    u32 count = 0;
    u32 index0[kTracks], start[kTracks]; // first sector of index 0, INDEX 01
    u8 control[kTracks];
    // bchunk's extraction of the one-BIN sheet: the data tracks' user data,
    // the audio tracks' raw sectors, each without the gaps.
    std::vector<u8> track[kTracks];
    std::string ref_cue; // the one-BIN sheet, LF line ends

    u32 end(int t) const { return t + 1 < kTracks ? index0[t + 1] : count; }
    bool gap(int t) const { return index0[t] < start[t]; }
    std::vector<u8> sectors(u32 a, u32 b) const {
        return std::vector<u8>(raw.begin() + (size_t)a * CD_RAW_SECTOR, raw.begin() + (size_t)b * CD_RAW_SECTOR);
    }
    const u8 *at(u32 lba) const { return &raw[(size_t)lba * CD_RAW_SECTOR]; }
    int track_of(u32 lba) const {
        int t = 0;
        while (t + 1 < kTracks && index0[t + 1] <= lba)
            t++;
        return t;
    }
    // The 2,048 user-data bytes the guest must get: bchunk's for the data
    // tracks' own sectors, those behind the header elsewhere (audio and gaps).
    const u8 *user(u32 lba) const {
        const int t = track_of(lba);
        if (control[t] == 4 && lba >= start[t])
            return &track[t][(size_t)(lba - start[t]) * CD_DATA_SECTOR];
        return at(lba) + cd_raw_data_offset(at(lba));
    }
    // The raw sector: bchunk's for audio tracks' own sectors.
    const u8 *raw_at(u32 lba) const {
        const int t = track_of(lba);
        if (control[t] == 0 && lba >= start[t])
            return &track[t][(size_t)(lba - start[t]) * CD_RAW_SECTOR];
        return at(lba);
    }
};

std::string with_crlf(std::string s) {
    for (size_t p = 0; (p = s.find('\n', p)) != std::string::npos; p += 2)
        s.replace(p, 1, "\r\n");
    return s;
}

std::string track_line(const Disc &d, int t, const char *data_mode) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  TRACK %02d %s\n", t + 1, d.control[t] ? data_mode : "AUDIO");
    return buf;
}
const char *mode_of(int t) { return t == 0 ? "MODE1/2352" : "MODE2/2352"; }

// The gaps before each track of the disc: sectors of index 0.
using Gaps = u32[kTracks];
const Gaps kGaps = {0, 150, 0, 30, 150};

// Builds the disc with the given gaps, the one-BIN reference sheet and
// bchunk's extraction.
void make_disc(Disc &d, const Gaps &gaps = kGaps) {
    for (const char *tool : {"xorriso", "sox", "bchunk", "cuebreakpoints", "cueconvert"})
        ASSERT_TRUE(require_disc_tool(tool));
    const std::vector<u8> iso = xorriso_iso(d.dir);
    const std::vector<u8> audio[3] = {sox_audio(d.dir, "a1.raw", "0.5 sine 440 vol 0.7"),
                                      sox_audio(d.dir, "a2.raw", "0.8 sine 1000 sine 555 vol 0.5"),
                                      sox_audio(d.dir, "a3.raw", "0.3 square 300 vol 0.4")};
    ASSERT_FALSE(iso.empty() || audio[0].empty() || audio[1].empty() || audio[2].empty()) << "xorriso or sox failed";
    d.raw = raw_from(iso, 1);
    d.index0[0] = d.start[0] = 0;
    d.control[0] = 4;
    for (int t = 1; t < kTracks; t++) {
        const u32 lba = (u32)(d.raw.size() / CD_RAW_SECTOR);
        d.index0[t] = lba;
        d.start[t] = lba + gaps[t];
        d.control[t] = t == 4 ? 4 : 0;
        for (u32 g = 0; g < gaps[t]; g++) {
            std::vector<u8> s(CD_RAW_SECTOR, 0);
            if (d.control[t]) { // a data track's gap: Mode 2 sectors of zeros
                std::memcpy(s.data(), kSync, 12);
                cd_lba_to_bcd_msf(&s[12], (s64)lba + g + 150);
                s[15] = 2;
            }
            append(d.raw, s);
        }
        if (t < 4) {
            append(d.raw, audio[t - 1]);
        } else {
            for (u32 k = 0; k < 24; k++) // Form 2 every third sector
                append(d.raw, mode2_sector(d.start[t] + k, cooked_sector(d.start[t] + k).data(), k % 3 == 2));
        }
    }
    d.count = (u32)(d.raw.size() / CD_RAW_SECTOR);

    std::string sheet = "FILE \"ref.bin\" BINARY\n";
    for (int t = 0; t < kTracks; t++) {
        sheet += track_line(d, t, mode_of(t));
        if (d.gap(t))
            sheet += "    INDEX 00 " + msf(d.index0[t]) + "\n";
        sheet += "    INDEX 01 " + msf(d.start[t]) + "\n";
    }
    d.ref_cue = sheet;
    const std::string ref = folder(d.dir, "ref");
    int st;
    ASSERT_TRUE(write_file(ref + "/ref.bin", d.raw) && write_text(ref + "/ref.cue", sheet));
    run("cd " + quote(ref) + " && bchunk ref.bin ref.cue out >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0) << "bchunk failed";
    for (int t = 0; t < kTracks; t++) {
        char name[32];
        std::snprintf(name, sizeof name, "/out%02d.%s", t + 1, d.control[t] ? "iso" : "cdr");
        d.track[t] = read_file(ref + name);
        const u32 own = d.end(t) - d.start[t];
        ASSERT_EQ(d.track[t].size(), (size_t)own * (d.control[t] ? CD_DATA_SECTOR : CD_RAW_SECTOR))
            << "bchunk's " << name << " is not the track";
    }
}

// A layout: its sheet (returned) and files, in a folder of its own.
using Layout = std::string (*)(const Disc &d, const std::string &dir);

// One BIN, a CRLF sheet with quoted names holding blanks and the lines a
// dumping tool adds.
std::string one_bin(const Disc &d, const std::string &dir) {
    std::string sheet = "REM GENRE \"Game\"\nREM COMMENT \"made by a dumping tool\"\nCATALOG 0000000000000\n"
                        "FILE \"My Disc (Complete).bin\" BINARY\n";
    for (int t = 0; t < kTracks; t++) {
        sheet += track_line(d, t, mode_of(t));
        sheet += d.control[t] ? "    FLAGS DCP\n" : "    FLAGS DCP PRE\n    ISRC USRC17607839\n";
        if (d.gap(t))
            sheet += "    INDEX 00 " + msf(d.index0[t]) + "\n";
        sheet += "    INDEX 01 " + msf(d.start[t]) + "\n";
    }
    write_file(dir + "/My Disc (Complete).bin", d.raw);
    const std::string cue = dir + "/My Disc.cue";
    write_text(cue, with_crlf(sheet));
    return cue;
}

std::string track_file(int t, const char *ext = "bin") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "My Disc (Track %d).%s", t + 1, ext);
    return buf;
}

// One BIN per track, each gap at the end of the previous file: a gapped
// track's TRACK and INDEX 00 lines sit in the previous file's block and its
// INDEX 01 opens its own file. With iso, track 1 is the 2,048-byte ISO that
// bchunk extracts, ending in track 2's gap.
std::string gaps_before(const Disc &d, const std::string &dir, bool iso) {
    std::string sheet;
    for (int t = 0; t < kTracks; t++) {
        const u32 to = t + 1 < kTracks ? d.start[t + 1] : d.count;
        const std::string name = track_file(t, iso && t == 0 ? "iso" : "bin");
        std::vector<u8> bytes = d.sectors(d.start[t], to);
        if (iso && t == 0) {
            bytes = d.track[0];
            bytes.resize(bytes.size() + (size_t)(to - d.end(0)) * CD_DATA_SECTOR, 0);
        }
        write_file(dir + "/" + name, bytes);
        sheet += "FILE \"" + name + "\" BINARY\n";
        if (!d.gap(t))
            sheet += track_line(d, t, iso && t == 0 ? "MODE1/2048" : mode_of(t));
        sheet += "    INDEX 01 00:00:00\n";
        if (t + 1 < kTracks && d.gap(t + 1))
            sheet += track_line(d, t + 1, mode_of(t + 1)) + "    INDEX 00 " + msf(d.index0[t + 1] - d.start[t]) + "\n";
    }
    const std::string cue = dir + "/My Disc.cue";
    write_text(cue, sheet);
    return cue;
}
std::string gaps_in_previous_file(const Disc &d, const std::string &dir) { return gaps_before(d, dir, false); }
std::string iso_and_audio(const Disc &d, const std::string &dir) { return gaps_before(d, dir, true); }

// One BIN per track, each gap at the start of its own file.
std::string gaps_in_own_file(const Disc &d, const std::string &dir) {
    std::string sheet;
    for (int t = 0; t < kTracks; t++) {
        const std::string name = track_file(t);
        write_file(dir + "/" + name, d.sectors(d.index0[t], d.end(t)));
        sheet += "FILE \"" + name + "\" BINARY\n" + track_line(d, t, mode_of(t));
        if (d.gap(t))
            sheet += "    INDEX 00 00:00:00\n";
        sheet += "    INDEX 01 " + msf(d.start[t] - d.index0[t]) + "\n";
    }
    const std::string cue = dir + "/My Disc.cue";
    write_text(cue, sheet);
    return cue;
}

// One BIN per gapped track's gap and one per track: a gapped track's TRACK
// and INDEX 00 00:00:00 lines stand alone in the gap's file, its INDEX 01
// 00:00:00 opens the next.
std::string gaps_in_files_of_their_own(const Disc &d, const std::string &dir) {
    std::string sheet;
    for (int t = 0; t < kTracks; t++) {
        const std::string name = track_file(t);
        sheet +=
            "FILE \"" + (d.gap(t) ? track_file(t, "gap.bin") : name) + "\" BINARY\n" + track_line(d, t, mode_of(t));
        if (d.gap(t)) {
            write_file(dir + "/" + track_file(t, "gap.bin"), d.sectors(d.index0[t], d.start[t]));
            sheet += "    INDEX 00 00:00:00\nFILE \"" + name + "\" BINARY\n";
        }
        write_file(dir + "/" + name, d.sectors(d.start[t], d.end(t)));
        sheet += "    INDEX 01 00:00:00\n";
    }
    const std::string cue = dir + "/My Disc.cue";
    write_text(cue, sheet);
    return cue;
}

// Two files whose names, folder and all, are longer than most buffers: the
// first holds track 1 and track 2's gap, the second the rest.
std::string long_name(char c) { return std::string(240, c) + "/" + std::string(240, c) + ".bin"; }
std::string two_long_names(const Disc &d, const std::string &dir) {
    const u32 split = d.start[1];
    std::string sheet = "FILE \"" + long_name('A') + "\" BINARY\n" + track_line(d, 0, mode_of(0)) +
                        "    INDEX 01 00:00:00\n" + track_line(d, 1, mode_of(1)) + "    INDEX 00 " + msf(d.index0[1]) +
                        "\nFILE \"" + long_name('B') + "\" BINARY\n";
    for (int t = 1; t < kTracks; t++) {
        if (t > 1)
            sheet += track_line(d, t, mode_of(t));
        if (t > 1 && d.gap(t))
            sheet += "    INDEX 00 " + msf(d.index0[t] - split) + "\n";
        sheet += "    INDEX 01 " + msf(d.start[t] - split) + "\n";
    }
    for (char c : {'A', 'B'})
        mkdir((dir + "/" + std::string(240, c)).c_str(), 0755);
    write_file(dir + "/" + long_name('A'), d.sectors(0, split));
    write_file(dir + "/" + long_name('B'), d.sectors(split, d.count));
    const std::string cue = dir + "/My Disc.cue";
    write_text(cue, sheet);
    return cue;
}

// bchunk's tracks (data as 2,048-byte sectors), the gaps as PREGAP lines.
std::string bchunk_pregap(const Disc &d, const std::string &dir) {
    std::string sheet;
    for (int t = 0; t < kTracks; t++) {
        const std::string name = track_file(t, d.control[t] ? "iso" : "cdr");
        write_file(dir + "/" + name, d.track[t]);
        sheet += "FILE \"" + name + "\" BINARY\n" + track_line(d, t, t == 0 ? "MODE1/2048" : "MODE2/2048");
        if (d.gap(t))
            sheet += "    PREGAP " + msf(d.start[t] - d.index0[t]) + "\n";
        sheet += "    INDEX 01 00:00:00\n";
    }
    const std::string cue = dir + "/My Disc.cue";
    write_text(cue, sheet);
    return cue;
}

// The one-BIN sheet through cuetools' cueconvert.
std::string cueconvert(const Disc &d, const std::string &dir) {
    const std::string first = one_bin(d, dir), cue = dir + "/converted.cue";
    int st;
    run("cueconvert " + quote(first) + " " + quote(cue) + " 2>&1", &st);
    EXPECT_EQ(st, 0);
    return cue;
}

// Subcode Q of every sector from LBA -150 to the end.
void q_all(CdImage *img, u32 count, std::vector<std::string> *q) {
    q->clear();
    for (s64 lba = -150; lba < (s64)count; lba++)
        q->push_back(q_text(img, lba));
}

} // namespace

// Item: the layouts. Each opens as the same disc with no note, and every
// sector of it is bchunk's (user data of the data tracks, raw audio) or the
// gap's, through the image and through the guest's reads. The second disc's
// gaps of 128 and 256 sectors are whole numbers of 2,048-byte sectors too:
// in a file of its own, such a gap takes its track's sector size.
TEST(CdLayout, EveryLayoutIsTheSameDisc) {
    const Gaps discs[] = {{0, 150, 0, 30, 150}, {0, 128, 0, 256, 150}};
    for (const Gaps &gaps : discs) {
        SCOPED_TRACE("gaps of " + std::to_string(gaps[1]) + " and " + std::to_string(gaps[3]) + " sectors");
        Disc d;
        ASSERT_NO_FATAL_FAILURE(make_disc(d, gaps));
        // cuebreakpoints reads the one-BIN sheet as the disc is built.
        {
            std::vector<u32> want, want0;
            for (int t = 1; t < kTracks; t++) {
                want.push_back(d.start[t]);
                want0.push_back(d.index0[t]);
            }
            EXPECT_EQ(breakpoints(d.dir / "ref/ref.cue", false), want);
            EXPECT_EQ(breakpoints(d.dir / "ref/ref.cue", true), want0);
        }
        struct Case {
            const char *name;
            Layout make;
            bool iso1, iso5; // track 1 / track 5 in files of 2,048-byte sectors
        } cases[] = {
            {"one BIN, CRLF", one_bin, false, false},
            {"per track, gaps in the previous file", gaps_in_previous_file, false, false},
            {"per track, gaps in their own file", gaps_in_own_file, false, false},
            {"per track, gaps in files of their own", gaps_in_files_of_their_own, false, false},
            {"two files with long names", two_long_names, false, false},
            {"bchunk's tracks and PREGAP lines", bchunk_pregap, true, true},
            {"cueconvert", cueconvert, false, false},
            {"an ISO and audio, gaps in the previous file", iso_and_audio, true, false},
        };
        std::vector<std::string> q_ref, q;
        LogCapture log;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            log.clear();
            const std::string cue = c.make(d, folder(d.dir, c.name));
            CdImage *img = cd_image_create();
            ASSERT_EQ(cd_image_open(img, cue.c_str()), 1) << log.err;
            EXPECT_TRUE(log.err.empty()) << log.err;
            ASSERT_EQ(img->sector_count, d.count);
            ASSERT_EQ(img->track_count, kTracks);
            for (int t = 0; t < kTracks; t++) {
                EXPECT_EQ(img->tracks[t].number, t + 1);
                EXPECT_EQ(img->tracks[t].control, d.control[t]) << "track " << t + 1;
                EXPECT_EQ(img->tracks[t].start, (s32)d.start[t]) << "track " << t + 1;
                EXPECT_EQ(img->tracks[t].pregap, d.start[t] - d.index0[t]) << "track " << t + 1;
            }
            u8 raw[CD_RAW_SECTOR], data[CD_DATA_SECTOR];
            for (u32 lba = 0; lba < d.count; lba++) {
                SCOPED_TRACE(lba);
                ASSERT_EQ(cd_image_read_sector(img, lba, data), 1);
                ASSERT_EQ(std::memcmp(data, d.user(lba), CD_DATA_SECTOR), 0);
                const int t = d.track_of(lba);
                const bool cooked = lba >= d.start[t] && ((t == 0 && c.iso1) || (t == 4 && c.iso5));
                ASSERT_EQ(cd_image_read_raw(img, lba, raw), cooked ? 0 : 1);
                if (!cooked) {
                    ASSERT_EQ(std::memcmp(raw, d.raw_at(lba), CD_RAW_SECTOR), 0);
                }
            }
            q_all(img, d.count, &q);
            if (q_ref.empty())
                q_ref = q;
            for (size_t i = 0; i < q.size(); i++)
                ASSERT_EQ(q[i], q_ref[i]) << "lba " << (s64)i - 150;
            cd_image_free(img);

            // The guest: the volume descriptor, Mode 2 sectors of both forms,
            // and CD-DA across the gaps into tracks 2 and 4.
            Reader m(cue);
            m.read(16, 4);
            for (u32 k = 0; k < 4; k++)
                EXPECT_EQ(std::memcmp(m.ram(RING + k * CD_DATA_SECTOR), d.user(16 + k), CD_DATA_SECTOR), 0) << k;
            EXPECT_EQ(std::memcmp(m.ram(RING + 1), "CD001", 5), 0);
            m.read((s32)d.start[4], 6);
            for (u32 k = 0; k < 6; k++)
                EXPECT_EQ(std::memcmp(m.ram(RING + k * CD_DATA_SECTOR), d.user(d.start[4] + k), CD_DATA_SECTOR), 0)
                    << k;
            for (u32 from : {d.start[1] - 4, d.start[3] - 3}) {
                m.play((s32)from, 10);
                std::vector<u8> want;
                for (u32 k = 0; k < 10; k++)
                    append(want, std::vector<u8>(d.raw_at(from + k), d.raw_at(from + k) + CD_RAW_SECTOR));
                EXPECT_EQ(std::memcmp(m.ram(Reader::LEFT), channel(want.data(), 10, 0).data(), 10 * CD_RAW_SECTOR / 2),
                          0)
                    << from;
                EXPECT_EQ(std::memcmp(m.ram(Reader::RIGHT), channel(want.data(), 10, 1).data(), 10 * CD_RAW_SECTOR / 2),
                          0)
                    << from;
            }
        }
    }
}

namespace {

// An ISO made by xorriso, padded with zero sectors to `bytes` (0: as made).
std::vector<u8> padded_iso(const TempDir &dir, size_t bytes) {
    std::vector<u8> iso = xorriso_iso(dir, false);
    if (bytes && iso.size() <= bytes)
        iso.resize(bytes, 0);
    return iso;
}

// The 1-based number of the first line of a file that holds the text.
u32 line_of(const std::string &path, const std::string &text) {
    const std::vector<u8> bytes = read_file(path);
    const std::string s(bytes.begin(), bytes.end());
    const size_t at = s.find(text);
    return at == std::string::npos ? 0 : (u32)(1 + std::count(s.begin(), s.begin() + (long)at, '\n'));
}

// Every sector of an open image holds the 2,048-byte sectors of an ISO
// (zeros past its end).
void expect_iso_sectors(CdImage *img, const std::vector<u8> &iso) {
    std::vector<u8> want = iso;
    want.resize((size_t)img->sector_count * CD_DATA_SECTOR, 0);
    u8 buf[CD_DATA_SECTOR];
    for (u32 l = 0; l < img->sector_count; l++) {
        ASSERT_EQ(cd_image_read_sector(img, l, buf), 1) << "lba " << l;
        ASSERT_EQ(std::memcmp(buf, &want[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << "lba " << l;
    }
}

// The line on a file read with other sectors than its size or its sheet
// said (`said`).
std::string sector_size_note(const std::string &file, u32 size, const char *said) {
    const std::string is = std::to_string(size), other = std::to_string(CD_RAW_SECTOR + CD_DATA_SECTOR - size);
    return "[CDROM] " + file + " holds " + is + "-byte sectors, not the " + other + "-byte sectors " + said +
           ": read as " + is + "-byte sectors\n";
}

// Replaces the first occurrence of a text in a file.
void edit(const std::string &path, const std::string &from, const std::string &to) {
    const std::vector<u8> bytes = read_file(path);
    std::string s(bytes.begin(), bytes.end());
    const size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    ASSERT_TRUE(write_text(path, s));
}

} // namespace

// Item: an ISO whose size is a whole number of raw sectors too (294 or 441
// sectors of 2,048 bytes are 256 or 384 of 2,352) under a raw sheet is read
// by its contents: its data track has no sync pattern. So is one that its
// size alone would call raw. One line says what the size or the sheet said.
TEST(CdLayout, ADataTrackWithoutSyncIsReadAs2048ByteSectors) {
    ASSERT_TRUE(require_disc_tool("xorriso"));
    struct Case {
        size_t bytes;
        const char *mode;
        const char *said; // what the note says disagreed, or null
    } cases[] = {
        {294 * CD_DATA_SECTOR, "MODE1/2352", "that line 2 of the sheet names"},
        {441 * CD_DATA_SECTOR, "MODE1/2352", "that line 2 of the sheet names"},
        {294 * CD_DATA_SECTOR, "MODE1/2048", nullptr},
        // Whole raw sectors, not whole 2,048-byte ones (0: the first such
        // size above the ISO's own).
        {0, "MODE1/2352", "that its size and line 2 of the sheet suggest"},
        {0, "MODE1/2048", "that its size suggests"},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + c.mode);
        TempDir dir;
        size_t bytes = c.bytes;
        if (!bytes) {
            TempDir probe;
            const size_t made = xorriso_iso(probe, false).size();
            bytes = (made / CD_RAW_SECTOR + 1) * CD_RAW_SECTOR;
            if (bytes % CD_DATA_SECTOR == 0)
                bytes += CD_RAW_SECTOR;
        }
        const std::vector<u8> iso = padded_iso(dir, bytes);
        ASSERT_EQ(iso.size(), bytes) << "xorriso made a larger image";
        ASSERT_TRUE(write_file(dir / "game.iso", iso));
        const std::string cue = dir / "game.cue";
        ASSERT_TRUE(write_text(cue, std::string("FILE \"game.iso\" BINARY\n  TRACK 01 ") + c.mode +
                                        "\n    INDEX 01 00:00:00\n"));
        log.clear();
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_image_open(img, cue.c_str()), 1) << log.err;
        EXPECT_EQ(img->sector_size, CD_DATA_SECTOR);
        ASSERT_EQ(img->sector_count, (u32)(bytes / CD_DATA_SECTOR));
        ASSERT_NO_FATAL_FAILURE(expect_iso_sectors(img, iso));
        IsoEntry e;
        EXPECT_EQ(cd_image_find_path(img, "DATA/MOVIE.BIN", &e), 1);
        cd_image_free(img);
        EXPECT_EQ(log.err, c.said ? sector_size_note(dir / "game.iso", CD_DATA_SECTOR, c.said) : "");

        // The guest reads the volume descriptors at LBA 16-19.
        Reader m(cue);
        m.read(16, 4);
        EXPECT_EQ(std::memcmp(m.ram(RING), &iso[16 * CD_DATA_SECTOR], 4 * CD_DATA_SECTOR), 0);
        EXPECT_EQ(std::memcmp(m.ram(RING),
                              "\x01"
                              "CD001",
                              6),
                  0);
    }
}

// Item: an ISO whose system area (mkisofs -G) begins like a raw sector, with
// the sync pattern and a header, made by xorriso and by genisoimage: nothing
// bears the pattern out where the next raw sector would start, so the size
// and the sheet decide and the ISO is read as 2,048-byte sectors, bare or
// behind a sheet, as made or padded to a whole number of raw sectors too.
// The same sectors in raw form stay raw where the next sector bears the
// pattern out, by its own or by its header alone, though their size is a
// whole number of 2,048-byte sectors.
TEST(CdLayout, AnIsoWhoseSystemAreaBeginsWithASyncPatternIsAnIso) {
    for (const char *tool : {"xorriso", "genisoimage", "isoinfo"})
        ASSERT_TRUE(require_disc_tool(tool));
    TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/DATA").c_str(), 0755), 0);
    std::vector<u8> movie(300000);
    for (size_t i = 0; i < movie.size(); i++)
        movie[i] = (u8)(i * 11 + (i >> 10));
    ASSERT_TRUE(write_file(tree + "/DATA/MOVIE.BIN", movie));
    std::vector<u8> area = raw_sector(0);
    area.resize(600);
    ASSERT_TRUE(write_file(dir / "area.bin", area));

    enum Form { BARE, MODE1_2048, MODE1_2352 };
    const char *const form_name[] = {"bare", "MODE1/2048", "MODE1/2352"};
    enum Bytes { AS_MADE, PADDED, RAW, RAW_HEADER_ONLY };
    const char *const bytes_name[] = {"as made", "padded", "raw", "raw, sector 1 without sync"};
    struct Case {
        Bytes bytes;
        Form form;
        u32 sector_size;
        const char *said; // what the note says disagreed, or null
    } cases[] = {
        {AS_MADE, BARE, 2048, nullptr},
        {AS_MADE, MODE1_2048, 2048, nullptr},
        {AS_MADE, MODE1_2352, 2048, "that line 2 of the sheet names"},
        // 441 sectors: 384 raw ones too.
        {PADDED, BARE, 2048, nullptr},
        {PADDED, MODE1_2048, 2048, nullptr},
        // Raw sectors and a part of one, a whole number of 2,048-byte
        // sectors; in the second, sector 1 has lost its sync pattern.
        {RAW, BARE, 2352, "that its size suggests"},
        {RAW, MODE1_2048, 2352, "that its size and line 2 of the sheet suggest"},
        {RAW_HEADER_ONLY, BARE, 2352, "that its size suggests"},
    };
    LogCapture log;
    for (const char *maker : {"xorriso -as mkisofs", "genisoimage"}) {
        const std::string made = dir / "made.iso";
        int st;
        run(std::string(maker) + " -quiet -V DUMPS -G " + quote(dir / "area.bin") + " -o " + quote(made) + " " +
                quote(tree) + " 2>&1",
            &st);
        ASSERT_EQ(st, 0) << maker;
        const std::vector<u8> iso = read_file(made);
        ASSERT_EQ(std::memcmp(iso.data(), area.data(), area.size()), 0) << maker << " left out the system area";
        ASSERT_NE(iso.size() % CD_RAW_SECTOR, 0u);
        ASSERT_LT(iso.size(), 441u * CD_DATA_SECTOR);
        // The file as isoinfo extracts it.
        const std::string x = run("isoinfo -i " + quote(made) + " -x '/DATA/MOVIE.BIN;1' 2>/dev/null", &st);
        ASSERT_EQ(st, 0);
        const std::vector<u8> want_movie(x.begin(), x.end());
        ASSERT_EQ(want_movie, movie) << "isoinfo does not find the file";
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(maker) + ", " + bytes_name[c.bytes] + ", " + form_name[c.form]);
            std::vector<u8> bytes = iso;
            if (c.bytes == PADDED)
                bytes.resize(441 * CD_DATA_SECTOR, 0);
            if (c.bytes >= RAW) {
                bytes = raw_from(iso, 1);
                bytes.resize((bytes.size() / CD_DATA_SECTOR + 1) * CD_DATA_SECTOR, 0);
                ASSERT_NE(bytes.size() % CD_RAW_SECTOR, 0u);
            }
            if (c.bytes == RAW_HEADER_ONLY)
                std::memset(&bytes[CD_RAW_SECTOR], 0, 12);
            const std::string image = dir / "game.img", cue = dir / "game.cue";
            ASSERT_TRUE(write_file(image, bytes));
            if (c.form != BARE) {
                ASSERT_TRUE(write_text(cue, std::string("FILE \"game.img\" BINARY\n  TRACK 01 ") + form_name[c.form] +
                                                "\n    INDEX 01 00:00:00\n"));
            }
            const std::string open = c.form == BARE ? image : cue;
            log.clear();
            CdImage *img = cd_image_create();
            ASSERT_EQ(cd_image_open(img, open.c_str()), 1) << log.err;
            EXPECT_EQ(img->sector_size, c.sector_size);
            ASSERT_EQ(img->sector_count, (u32)(bytes.size() / c.sector_size));
            ASSERT_NO_FATAL_FAILURE(expect_iso_sectors(img, iso));
            IsoEntry e;
            ASSERT_EQ(cd_image_find_path(img, "DATA/MOVIE.BIN", &e), 1);
            std::vector<u8> got(movie.size());
            EXPECT_EQ(cd_image_read_file(img, &e, got.data(), 0, (u32)got.size()), movie.size());
            EXPECT_EQ(got, want_movie);
            cd_image_free(img);
            EXPECT_EQ(log.err, c.said ? sector_size_note(image, c.sector_size, c.said) : "");

            // The guest reads the volume descriptor at LBA 16.
            Reader m(open);
            m.read(16, 1);
            EXPECT_EQ(std::memcmp(m.ram(RING), &iso[16 * CD_DATA_SECTOR], CD_DATA_SECTOR), 0);
            EXPECT_EQ(std::memcmp(m.ram(RING + 1), "CD001", 5), 0);
        }
    }
}

// Item: one BIN per track with the gap in the previous file, where the last
// file is an audio track of 256 or 384 sectors (whole numbers of 2,048-byte
// sectors too) or 300.5 (a WAV converted without padding): the file takes the
// size its own track names, behind a raw BIN or an ISO. Its sectors are
// bchunk's, through the image and as CD-DA.
TEST(CdLayout, TheLastFileTakesTheSizeOfTheTrackItHolds) {
    for (const char *tool : {"xorriso", "sox", "bchunk"})
        ASSERT_TRUE(require_disc_tool(tool));
    TempDir dir;
    const std::vector<u8> iso = xorriso_iso(dir);
    ASSERT_FALSE(iso.empty());
    const u32 D = (u32)(iso.size() / CD_DATA_SECTOR), G = 150;
    struct Case {
        u32 samples; // stereo frames: 588 a sector
        bool iso;
    } cases[] = {
        {256 * 588, false}, {384 * 588, false}, {300 * 588 + 294, false},
        {256 * 588, true},  {384 * 588, true},  {300 * 588 + 294, true},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " frames, " + (c.iso ? "ISO" : "BIN"));
        const std::string name = std::to_string(c.samples) + (c.iso ? "i" : "b");
        const std::string at = folder(dir, name.c_str());
        const std::vector<u8> audio = sox_audio(
            dir, (name + ".raw").c_str(), (std::to_string(c.samples) + "s sine 440 sine 777 vol 0.6").c_str(), false);
        ASSERT_EQ(audio.size(), (size_t)c.samples * 4);
        const u32 A = (u32)(audio.size() / CD_RAW_SECTOR);
        // The one-BIN reference and bchunk's extraction of it.
        std::vector<u8> bin = raw_from(iso, 1);
        bin.resize(bin.size() + (size_t)G * CD_RAW_SECTOR, 0);
        append(bin, audio);
        ASSERT_TRUE(write_file(at + "/ref.bin", bin));
        ASSERT_TRUE(
            write_text(at + "/ref.cue", "FILE \"ref.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                                        "  TRACK 02 AUDIO\n    INDEX 00 " +
                                            msf(D) + "\n    INDEX 01 " + msf(D + G) + "\n"));
        int st;
        run("cd " + quote(at) + " && bchunk ref.bin ref.cue out >/dev/null 2>&1", &st);
        ASSERT_EQ(st, 0);
        const std::vector<u8> data = read_file(at + "/out01.iso"), cdr = read_file(at + "/out02.cdr");
        ASSERT_EQ(data.size(), (size_t)D * CD_DATA_SECTOR);
        ASSERT_GE(cdr.size(), (size_t)A * CD_RAW_SECTOR);

        // Track 1's file ends in track 2's gap; track 2's INDEX 01 opens the
        // last file.
        std::vector<u8> first = c.iso ? data : std::vector<u8>(bin.begin(), bin.begin() + (size_t)D * CD_RAW_SECTOR);
        first.resize(first.size() + (size_t)G * (c.iso ? CD_DATA_SECTOR : CD_RAW_SECTOR), 0);
        ASSERT_TRUE(write_file(at + "/Track 1." + (c.iso ? "iso" : "bin"), first));
        ASSERT_TRUE(write_file(at + "/Track 2.bin", audio));
        const std::string cue = at + "/game.cue";
        ASSERT_TRUE(write_text(cue, std::string("FILE \"Track 1.") + (c.iso ? "iso" : "bin") +
                                        "\" BINARY\n  TRACK 01 " + (c.iso ? "MODE1/2048" : "MODE1/2352") +
                                        "\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 " + msf(D) +
                                        "\nFILE \"Track 2.bin\" BINARY\n    INDEX 01 00:00:00\n"));
        log.clear();
        CdImage *img = cd_image_create();
        ASSERT_EQ(cd_image_open(img, cue.c_str()), 1) << log.err;
        EXPECT_EQ(log.err, "");
        ASSERT_EQ(img->file_count, 2u);
        EXPECT_EQ(img->files[1].sector_size, CD_RAW_SECTOR);
        ASSERT_EQ(img->sector_count, D + G + A);
        ASSERT_EQ(img->track_count, 2);
        EXPECT_EQ(img->tracks[1].start, (s32)(D + G));
        EXPECT_EQ(img->tracks[1].pregap, G);
        u8 raw[CD_RAW_SECTOR], user[CD_DATA_SECTOR];
        for (u32 l = 0; l < D; l++) {
            ASSERT_EQ(cd_image_read_sector(img, l, user), 1);
            ASSERT_EQ(std::memcmp(user, &data[(size_t)l * CD_DATA_SECTOR], CD_DATA_SECTOR), 0) << l;
        }
        for (u32 k = 0; k < A; k++) {
            ASSERT_EQ(cd_image_read_raw(img, D + G + k, raw), 1) << k;
            ASSERT_EQ(std::memcmp(raw, &cdr[(size_t)k * CD_RAW_SECTOR], CD_RAW_SECTOR), 0) << k;
        }
        EXPECT_EQ(cd_image_read_raw(img, D + G + A, raw), 0);
        cd_image_free(img);

        // CD-DA from the gap into the track, and the track's last sectors.
        Reader m(cue);
        for (u32 from : {D + G - 2, D + G + A - 6}) {
            m.play((s32)from, 6);
            std::vector<u8> want(2 * CD_RAW_SECTOR, 0); // the gap's silence
            want.insert(want.end(), cdr.begin(), cdr.begin() + 4 * CD_RAW_SECTOR);
            if (from != D + G - 2)
                want.assign(cdr.begin() + (size_t)(A - 6) * CD_RAW_SECTOR, cdr.begin() + (size_t)A * CD_RAW_SECTOR);
            EXPECT_EQ(std::memcmp(m.ram(Reader::LEFT), channel(want.data(), 6, 0).data(), 6 * CD_RAW_SECTOR / 2), 0);
            EXPECT_EQ(std::memcmp(m.ram(Reader::RIGHT), channel(want.data(), 6, 1).data(), 6 * CD_RAW_SECTOR / 2), 0);
        }
    }
}

// Item: a sheet whose files cannot hold its indexes: a cut BIN, a per-track
// file shorter than its INDEX 01, a file ending before its next track's gap,
// and tracks whose times run backwards. Refused with the track and the file,
// named whole however long.
TEST(CdLayout, ASheetItsFilesCannotHoldIsRefused) {
    Disc d;
    ASSERT_NO_FATAL_FAILURE(make_disc(d));
    auto cut = [](const std::string &path, u32 sectors) {
        ASSERT_EQ(truncate(path.c_str(), (off_t)sectors * CD_RAW_SECTOR), 0);
    };
    const u32 D = d.end(0);
    struct Case {
        const char *name;
        Layout make;
        std::function<void(const std::string &dir, const std::string &cue)> spoil;
        std::function<std::string(const std::string &cue)> reason;
    } cases[] = {
        {"a cut BIN", one_bin,
         [&](const std::string &dir, const std::string &) { cut(dir + "/My Disc (Complete).bin", d.start[3] + 10); },
         [&](const std::string &cue) {
             return "line " + std::to_string(line_of(cue, "INDEX 00 " + msf(d.index0[4]))) +
                    ": an INDEX beyond the end of its file (track 05: INDEX 00 at sector " +
                    std::to_string(d.index0[4]) + " of My Disc (Complete).bin, which holds " +
                    std::to_string(d.start[3] + 10) + " sectors)";
         }},
        {"a per-track file shorter than its INDEX 01", gaps_in_own_file,
         [&](const std::string &dir, const std::string &) { cut(dir + "/My Disc (Track 2).bin", 100); },
         [&](const std::string &cue) {
             return "line " + std::to_string(line_of(cue, "INDEX 01 00:02:00")) +
                    ": an INDEX beyond the end of its file (track 02: INDEX 01 at sector 150 of My Disc (Track "
                    "2).bin, which holds 100 sectors)";
         }},
        {"a file ending before the next track's gap", gaps_in_previous_file,
         [&](const std::string &dir, const std::string &) { cut(dir + "/My Disc (Track 1).bin", D - 5); },
         [&](const std::string &cue) {
             return "line " + std::to_string(line_of(cue, "INDEX 00 ")) +
                    ": an INDEX beyond the end of its file (track 02: INDEX 00 at sector " + std::to_string(D) +
                    " of My Disc (Track 1).bin, which holds " + std::to_string(D - 5) + " sectors)";
         }},
        {"times running backwards", one_bin,
         [&](const std::string &, const std::string &cue) {
             edit(cue, "INDEX 01 " + msf(d.start[2]), "INDEX 01 " + msf(d.start[1] - 10));
         },
         [&](const std::string &cue) {
             return "line " + std::to_string(line_of(cue, "INDEX 01 " + msf(d.start[1] - 10))) +
                    ": tracks out of order (track 03 starts at sector " + std::to_string(d.start[1] - 10) +
                    " of My Disc (Complete).bin, not after track 02 at sector " + std::to_string(d.start[1]) +
                    " of My Disc (Complete).bin)";
         }},
        {"an INDEX 00 behind its INDEX 01", one_bin,
         [&](const std::string &, const std::string &cue) {
             edit(cue, "INDEX 00 " + msf(d.index0[1]), "INDEX 00 " + msf(d.start[1] + 5));
         },
         [&](const std::string &cue) {
             return "line " + std::to_string(line_of(cue, "INDEX 00 " + msf(d.start[1] + 5))) +
                    ": tracks out of order (track 02: INDEX 00 at sector " + std::to_string(d.start[1] + 5) +
                    " of My Disc (Complete).bin, after its INDEX 01 at sector " + std::to_string(d.start[1]) +
                    " of My Disc (Complete).bin)";
         }},
        {"an INDEX 00 in a later file than its INDEX 01, both with long names", two_long_names,
         [&](const std::string &, const std::string &cue) {
             edit(cue, "INDEX 00 " + msf(d.index0[1]), "INDEX 01 " + msf(d.index0[1]));
             edit(cue, long_name('B') + "\" BINARY\n    INDEX 01 00:00:00",
                  long_name('B') + "\" BINARY\n    INDEX 00 00:00:00");
         },
         [&](const std::string &cue) {
             return "line " + std::to_string(line_of(cue, "INDEX 00 00:00:00")) +
                    ": tracks out of order (track 02: INDEX 00 at sector 0 of " + long_name('B') +
                    ", after its INDEX 01 at sector " + std::to_string(d.index0[1]) + " of " + long_name('A') + ")";
         }},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = folder(d.dir, c.name);
        const std::string cue = c.make(d, dir);
        c.spoil(dir, cue);
        log.clear();
        CdImage *img = cd_image_create();
        EXPECT_EQ(cd_image_open(img, cue.c_str()), 0);
        EXPECT_EQ(img->is_open, 0u);
        cd_image_free(img);
        const std::string first = "[CDROM] Cannot open: " + cue + "\n";
        ASSERT_EQ(log.err.substr(0, first.size()), first) << log.err;
        EXPECT_EQ(log.err.substr(first.size()), "[CDROM]   " + c.reason(cue) + "\n");
    }
}
