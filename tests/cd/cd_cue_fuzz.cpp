// libFuzzer target over cue sheets and image detection. Each input is parsed
// as a sheet in memory, its bytes feed the detection, a sheet that
// parses is checked and laid out over file sizes taken from the input, and
// opened on disk beside two small images ("a.bin", raw, and "b.iso", 2,048-
// byte sectors), whose sectors and subcode Q are read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cd/cd_image.h"
#include "cd/cdsp.h"
#include "common/log.h"

namespace {

void quiet(void *, int, const char *) {}

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool write_file(const std::string &path, const void *data, size_t n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

const std::string &work_dir() {
    static std::string dir;
    if (dir.empty()) {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrum-cuefuzz-XXXXXX";
        char buf[4096];
        std::snprintf(buf, sizeof buf, "%s", tmpl.c_str());
        check(mkdtemp(buf) != nullptr);
        dir = buf;
        static u8 raw[3 * CD_RAW_SECTOR];
        static u8 cooked[2 * CD_DATA_SECTOR];
        for (u32 s = 0; s < 3; s++) {
            u8 *p = raw + s * CD_RAW_SECTOR;
            p[0] = p[11] = 0;
            std::memset(p + 1, 0xFF, 10);
            for (u32 i = 12; i < CD_RAW_SECTOR; i++)
                p[i] = (u8)(s * 31 + i);
        }
        for (u32 i = 0; i < sizeof cooked; i++)
            cooked[i] = (u8)(i * 7);
        check(write_file(dir + "/a.bin", raw, sizeof raw));
        check(write_file(dir + "/b.iso", cooked, sizeof cooked));
    }
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    log_set_sink(quiet, nullptr);
    const char *text = (const char *)data;

    static CdCue cue;
    int err = cd_cue_parse(text, size, &cue);
    check(cd_cue_error_text(err) != nullptr);
    if (err == CD_CUE_OK) {
        check(cue.file_count >= 1 && cue.file_count <= CD_MAX_FILES);
        check(cue.track_count >= 0 && cue.track_count <= (s32)CD_MAX_TRACKS);
        for (u32 i = 0; i < cue.file_count; i++)
            check(cue.files[i].name_len > 0 && (u64)cue.files[i].name_off + cue.files[i].name_len <= size);
        for (s32 t = 0; t < cue.track_count; t++) {
            const CdCueTrack &ct = cue.tracks[t];
            check(ct.file < cue.file_count && ct.index_file < cue.file_count);
            check(ct.index01 >= -1 && ct.index01 < (s32)CD_MSF_FRAMES);
            check(ct.size_hint == 0 || ct.size_hint == CD_RAW_SECTOR || ct.size_hint == CD_DATA_SECTOR);
            u32 first, last, own;
            cd_cue_track_files(&cue, t, &first, &last, &own);
            check(first <= own && own <= last && last < cue.file_count);
        }
    }

    // The layout over files of 1 to 5,000 sectors: runs in ascending order
    // from LBA 0 that stay inside their files and cover the disc, tracks in
    // ascending order; or the check's refusal.
    if (err == CD_CUE_OK) {
        static u32 sizes[CD_MAX_FILES];
        u64 total = 0;
        for (u32 i = 0; i < cue.file_count; i++)
            total += sizes[i] = 1 + (u32)(data[(i * 7) % size] * 977u + i) % 5000;
        static CdImage *lay = cd_image_create();
        s32 fault = -1;
        const int ce = cd_cue_check(&cue, sizes, &fault);
        check(ce == CD_CUE_OK || ce == CD_CUE_INDEX_PAST_END || ce == CD_CUE_TRACK_ORDER);
        check(ce == CD_CUE_OK || (fault >= 0 && fault < cue.track_count));
        int le = cd_cue_layout(&cue, sizes, lay);
        check(ce ? le == ce : le == CD_CUE_OK || le == CD_CUE_TOO_LONG);
        if (le == CD_CUE_OK) {
            check(lay->sector_count >= total && lay->sector_count <= CD_MAX_SECTORS);
            check(lay->segment_count >= 1 && lay->segment_count <= CD_MAX_SEGMENTS);
            check(lay->segments[0].first_lba == 0);
            u64 file_sectors = 0;
            for (u32 i = 0; i < lay->segment_count; i++) {
                const CdSegment &sg = lay->segments[i];
                const u32 end = i + 1 < lay->segment_count ? lay->segments[i + 1].first_lba : lay->sector_count;
                check(sg.first_lba < end);
                if (sg.file != CD_GAP) {
                    check(sg.file < cue.file_count && (u64)sg.file_sector + (end - sg.first_lba) <= sizes[sg.file]);
                    file_sectors += end - sg.first_lba;
                } else {
                    check(sg.gap_mode <= 2);
                }
            }
            check(file_sectors == total);
            check(lay->track_count == cue.track_count);
            for (s32 t = 0; t < lay->track_count; t++) {
                check(lay->tracks[t].start >= 0 && lay->tracks[t].pregap <= (u32)lay->tracks[t].start);
                check((u32)lay->tracks[t].start < lay->sector_count);
                check(t == 0 || lay->tracks[t].start - (s32)lay->tracks[t].pregap > lay->tracks[t - 1].start);
            }
        }
    }

    // Detection: the input as the file's head, its bytes 12-19 as its size.
    u64 fsize = 0;
    if (size >= 20)
        std::memcpy(&fsize, data + 12, 8);
    u32 hint = size > 20 ? (data[20] & 1 ? CD_RAW_SECTOR : data[20] & 2 ? CD_DATA_SECTOR : data[20]) : 0;
    u32 ss = cd_image_detect(data, size, fsize, hint);
    check(ss == 0 || ss == CD_RAW_SECTOR || ss == CD_DATA_SECTOR);
    check(ss == 0 || fsize >= ss);
    const u32 content = size > 21 ? (data[21] & 1 ? CD_RAW_SECTOR : data[21] & 2 ? CD_DATA_SECTOR : data[21]) : 0;
    ss = cd_image_sector_size(content, fsize, hint);
    check(ss == 0 || ss == CD_RAW_SECTOR || ss == CD_DATA_SECTOR);
    check(ss == 0 || fsize >= ss);
    check((content != CD_RAW_SECTOR && content != CD_DATA_SECTOR) || ss == 0 || ss == content);

    // The evidence of the input read as a file whose data track starts at
    // one of its first sectors: every count within the probes, the first
    // unsynced probe inside the track and the file, a sector size or the
    // unsettled mark from every verdict.
    struct Mem {
        const u8 *p;
        size_t n;
    } mem{data, size};
    auto read_mem = [](void *ctx, u8 *buf, size_t len, u64 off) -> long {
        const Mem *m = (const Mem *)ctx;
        if (off >= m->n)
            return 0;
        const size_t n = len < m->n - off ? len : (size_t)(m->n - off);
        std::memcpy(buf, m->p + off, n);
        return (long)n;
    };
    const u64 first = size > 22 ? data[22] % 4 : 0, end = size > 23 && data[23] ? data[23] : UINT64_MAX;
    CdEvidence ev;
    cd_gather_evidence(read_mem, &mem, size, first, end, &ev);
    check(ev.synced + ev.other <= ev.probed && ev.probed <= 25 && ev.raw_vd <= 1 && ev.cooked_vd <= 1);
    check(ev.unsynced < 0
              ? ev.synced == ev.probed
              : (u64)ev.unsynced >= first && (u64)ev.unsynced < end && (u64)ev.unsynced * CD_RAW_SECTOR + 16 <= size);
    check(!ev.raw_vd || ev.synced >= 1);
    for (bool named : {false, true}) {
        const CdVerdict v = cd_weigh_evidence(&ev, named);
        check(v >= CD_SAYS_NOTHING && v <= CD_SAYS_BOTH);
        ss = cd_settle_sector_size(v, fsize, hint);
        check(ss == 0 || ss == CD_UNSETTLED || ss == CD_RAW_SECTOR || ss == CD_DATA_SECTOR);
        check(ss != CD_UNSETTLED || v == CD_SAYS_BOTH);
        check(ss == 0 || ss == CD_UNSETTLED || fsize >= ss);
    }

    // The whole opening path, for the sheets that parse (the others are
    // refused before any image file is looked at).
    if (err != CD_CUE_OK) {
        log_set_sink(nullptr, nullptr);
        return 0;
    }
    const std::string sheet = work_dir() + "/f.cue";
    check(write_file(sheet, data, size));
    static CdImage *img = cd_image_create();
    if (cd_image_open(img, sheet.c_str())) {
        check(img->sector_count >= 1 && img->sector_count <= CD_MAX_SECTORS);
        check(img->track_count >= 1 && img->track_count <= (s32)CD_MAX_TRACKS);
        u8 buf[CD_RAW_SECTOR];
        for (u32 l = 0; l < img->sector_count && l < 8; l++) {
            check(cd_image_read_sector(img, l, buf) == 1);
            cd_image_read_raw(img, l, buf);
        }
        check(cd_image_read_sector(img, img->sector_count, buf) == 0);
        for (u32 i = 0; i < img->segment_count; i++) {
            check(cd_image_read_sector(img, img->segments[i].first_lba, buf) == 1);
            check(img->segments[i].file != CD_GAP || cd_image_read_raw(img, img->segments[i].first_lba, buf) == 1);
        }
        static Cdsp sp;
        cdsp_init(&sp, img);
        SubcodeQ q;
        for (s64 l : {(s64)-11025, (s64)-11000, (s64)-151, (s64)-150, (s64)-1, (s64)0, (s64)img->sector_count - 1,
                      (s64)img->sector_count, (s64)img->sector_count + 6749})
            cdsp_subcode_q(&sp, l, &q);
        for (s32 t = 0; t < img->track_count; t++) {
            cdsp_subcode_q(&sp, img->tracks[t].start, &q);
            cdsp_subcode_q(&sp, (s64)img->tracks[t].start - 150, &q);
            cdsp_subcode_q(&sp, (s64)img->tracks[t].start - img->tracks[t].pregap - 1, &q);
        }
    }
    cd_image_close(img);
    log_set_sink(nullptr, nullptr);
    return 0;
}
