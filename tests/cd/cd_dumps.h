// Discs as dumps come, made at test time by the Debian disc tools: xorriso
// data, sox audio, raw Mode 1 and Mode 2 sectors around them, cuebreakpoints'
// track starts, subcode Q as text and a machine reading sectors into RAM.
#pragma once
#include <sys/stat.h>

#include "cd_support.h"

namespace cd_test {

constexpr u32 RING = 0x10100000;
constexpr u32 SLOTS = 0x10200000;

const u8 kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

inline std::string msf(u32 sectors) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", sectors / 4500, sectors / 75 % 60, sectors % 75);
    return buf;
}

// A raw Mode 2 sector: sync, header with mode byte 2, the subheader (twice:
// file 0, channel 0, submode 0x08 = Form 1 data or 0x20 = Form 2, coding 0),
// the user data and a tail standing for the error codes (Form 2: the rest of
// its 2,324 bytes and its EDC).
inline std::vector<u8> mode2_sector(u32 lba, const u8 *data, bool form2 = false) {
    std::vector<u8> s(CD_RAW_SECTOR, 0);
    std::memcpy(s.data(), kSync, 12);
    cd_lba_to_bcd_msf(&s[12], (s64)lba + 150);
    s[15] = 2;
    s[18] = s[22] = form2 ? 0x20 : 0x08;
    std::memcpy(&s[24], data, CD_DATA_SECTOR);
    for (u32 i = 24 + CD_DATA_SECTOR; i < CD_RAW_SECTOR; i++)
        s[i] = (u8)(0x3C ^ lba ^ i);
    return s;
}

// Every sector of an opened raw image reads back as `user` (its 2,048-byte
// data) and `raw` (its whole sectors).
inline void expect_sectors(CdImage *img, u32 n, const u8 *user, const u8 *raw) {
    u8 buf[CD_RAW_SECTOR];
    for (u32 l = 0; l < n; l++) {
        ASSERT_EQ(cd_image_read_sector(img, l, buf), 1) << "lba " << l;
        ASSERT_EQ(std::memcmp(buf, user + (size_t)l * CD_DATA_SECTOR, CD_DATA_SECTOR), 0) << "lba " << l;
        ASSERT_EQ(cd_image_read_raw(img, l, buf), 1) << "lba " << l;
        ASSERT_EQ(std::memcmp(buf, raw + (size_t)l * CD_RAW_SECTOR, CD_RAW_SECTOR), 0) << "lba " << l;
    }
}

inline void append(std::vector<u8> &to, const std::vector<u8> &v) { to.insert(to.end(), v.begin(), v.end()); }

// An ISO 9660 image made by xorriso from a small tree (padded with 150 zero
// sectors as mkisofs does, unless asked otherwise); empty when it fails.
inline std::vector<u8> xorriso_iso(const TempDir &dir, bool pad = true) {
    const std::string tree = dir / "tree";
    if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/DATA").c_str(), 0755) != 0)
        return {};
    std::vector<u8> big(300000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (u8)(i * 11 + (i >> 10));
    if (!write_file(tree + "/DATA/MOVIE.BIN", big) || !write_text(tree + "/README.TXT", "kestrum\n"))
        return {};
    int st;
    run(std::string("xorriso -as mkisofs -quiet ") + (pad ? "" : "-no-pad ") + "-V DUMPS -o " +
            quote(dir / "made.iso") + " " + quote(tree) + " 2>&1",
        &st);
    return st == 0 ? read_file(dir / "made.iso") : std::vector<u8>();
}

// Raw sectors (mode 1 or 2) holding the sectors of a 2,048-byte image.
inline std::vector<u8> raw_from(const std::vector<u8> &iso, int mode) {
    std::vector<u8> raw;
    for (u32 l = 0; l < iso.size() / CD_DATA_SECTOR; l++) {
        const u8 *d = &iso[(size_t)l * CD_DATA_SECTOR];
        append(raw, mode == 2 ? mode2_sector(l, d) : raw_sector(l, std::vector<u8>(d, d + CD_DATA_SECTOR)));
    }
    return raw;
}

// Stereo 16-bit samples made by sox, padded with silence to whole sectors
// unless asked otherwise.
inline std::vector<u8> sox_audio(const TempDir &dir, const char *name, const char *synth, bool pad = true) {
    const std::string pcm = dir / name;
    int st;
    // The null input at the output's rate: a length in samples is exact.
    run(std::string("sox -r 44100 -c 2 -n -r 44100 -c 2 -b 16 -e signed -t raw ") + quote(pcm) + " synth " + synth +
            " 2>&1",
        &st);
    if (st != 0)
        return {};
    std::vector<u8> a = read_file(pcm);
    if (pad)
        a.resize((a.size() + CD_RAW_SECTOR - 1) / CD_RAW_SECTOR * CD_RAW_SECTOR, 0);
    return a;
}

// cuebreakpoints' times (m:ss.ff) as sector counts; with --prepend-gaps a
// track breaks at its INDEX 00.
inline std::vector<u32> breakpoints(const std::string &cue, bool prepend) {
    int st;
    std::string out =
        run(std::string("cuebreakpoints ") + (prepend ? "--prepend-gaps " : "") + quote(cue) + " 2>/dev/null", &st);
    std::vector<u32> v;
    unsigned m, s, f;
    int n = 0;
    for (const char *p = out.c_str(); std::sscanf(p, "%u:%u.%u%n", &m, &s, &f, &n) == 3; p += n)
        v.push_back(m * 4500 + s * 75 + f);
    return v;
}

inline std::string q_text(CdImage *img, s64 lba) {
    Cdsp sp;
    cdsp_init(&sp, img);
    SubcodeQ q;
    cdsp_subcode_q(&sp, lba, &q);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", q.b[0], q.b[1], q.b[2], q.b[3],
                  q.b[4], q.b[5], q.b[6], q.b[7], q.b[8], q.b[9]);
    return buf;
}

// Track, index and the relative time of subcode Q: "TT II MM:SS:FF".
inline std::string q_where(CdImage *img, s64 lba) {
    std::string q = q_text(img, lba);
    return q.substr(3, 6) + q.substr(9, 2) + ":" + q.substr(12, 2) + ":" + q.substr(15, 2);
}

// A machine reading data sectors (mode 2 of the interface) into a ring, or
// CD-DA into two.
struct Reader : CdMachine {
    explicit Reader(const std::string &image) : CdMachine(image) {
        wr(CD_SLOT_BASE, SLOTS);
        spin_up();
    }
    // Delivers `n` sectors from lba on; the ring then holds them in order.
    void read(s32 lba, u32 n) {
        wr(CD_RING_START, RING);
        wr(CD_RING_END, RING + 16 * CD_DATA_SECTOR - 4);
        wr(CD_WRITE_ADDR, RING);
        deliver(lba, n, 2 << 3 | 4);
    }
    // Plays `n` CD-DA sectors from lba on into a left and a right ring of
    // 64 KB each, which then hold each channel's samples in order.
    static constexpr u32 LEFT = 0x10300000, RIGHT = 0x10400000;
    void play(s32 lba, u32 n) {
        wr(CD_RING_START, LEFT);
        wr(CD_RING_END, LEFT + 0x10000 - 4);
        wr(CD_WRITE_ADDR, LEFT);
        wr(CD_RIGHT_START, RIGHT);
        wr(CD_RIGHT_END, RIGHT + 0x10000 - 4);
        wr(CD_RIGHT_PTR, RIGHT);
        deliver(lba, n, 0x60 | 4);
    }

  private:
    void deliver(s32 lba, u32 n, u32 control) {
        place_head(lba - 2.5);
        u8 m[3];
        cd_lba_to_bcd_msf(m, (s64)lba + 150);
        wr(CD_TARGET, (u32)m[0] << 16 | (u32)m[1] << 8 | m[2]);
        wr(CD_REMAINING, n);
        wr(CD_CONTROL, control);
        const u32 want = s->cd.sectors + n;
        const u64 end = now() + 2000000;
        while (s->cd.sectors < want && now() < end) {
            run_slices(now() + 1);
            if (((reg(CD_SLOTS) >> 2) & 7) == 4)
                wr(CD_RELEASE, 2);
        }
        EXPECT_EQ(s->cd.sectors, want);
    }
};

// One channel (0 left, 1 right) of raw CD-DA sectors, as the rings hold it.
inline std::vector<u8> channel(const u8 *raw, u32 sectors, int ch) {
    std::vector<u8> v;
    for (size_t i = 0; i < (size_t)sectors * CD_RAW_SECTOR; i += 4)
        v.insert(v.end(), raw + i + 2 * ch, raw + i + 2 * ch + 2);
    return v;
}

} // namespace cd_test
