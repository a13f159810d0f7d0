// Disc images: opening (cue sheet, image files, detection) and sector reads.
#include "cd/cd_image.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cd/cdsp.h"
#include "common/log.h"

namespace {

const u8 kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kPathMax = 4096;

// ---------------------------------------------------------------------------
// Cue sheet text.
// ---------------------------------------------------------------------------
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline const char *skip_blanks(const char *p, const char *e) {
    while (p < e && is_blank(*p))
        p++;
    return p;
}
inline const char *word_end(const char *p, const char *e) {
    while (p < e && !is_blank(*p))
        p++;
    return p;
}
inline bool word_is(const char *b, const char *e, const char *w) {
    size_t n = std::strlen(w);
    return (size_t)(e - b) == n && std::memcmp(b, w, n) == 0;
}
inline bool word_is_nocase(const char *b, const char *e, const char *w) {
    size_t n = std::strlen(w);
    return (size_t)(e - b) == n && strncasecmp(b, w, n) == 0;
}

// Decimal digits at p (at least one), saturating far above any valid field.
const char *parse_number(const char *p, const char *e, u64 *out) {
    const char *start = p;
    u64 v = 0;
    while (p < e && *p >= '0' && *p <= '9') {
        if (v < (u64{1} << 40))
            v = v * 10 + (u64)(*p - '0');
        p++;
    }
    *out = v;
    return p == start ? nullptr : p;
}

// Sector size that a TRACK line's mode names: AUDIO and x/2352 give 2,352,
// x/2048 gives 2,048, other sizes (2336, CD+G) 1, a mode naming none 0.
u32 mode_sector_size(const char *b, const char *e) {
    if (e - b >= 5 && strncasecmp(b, "AUDIO", 5) == 0)
        return CD_RAW_SECTOR;
    if (word_is_nocase(b, e, "CDG"))
        return 1;
    const char *slash = (const char *)std::memchr(b, '/', (size_t)(e - b));
    if (!slash)
        return 0;
    u64 n;
    if (!parse_number(slash + 1, e, &n))
        return 1;
    return n == CD_RAW_SECTOR || n == CD_DATA_SECTOR ? (u32)n : 1;
}

bool known_file_type(const char *b, const char *e) {
    for (const char *t : {"BINARY", "MOTOROLA", "AIFF", "WAVE", "MP3", "FLAC", "OGG"})
        if (word_is_nocase(b, e, t))
            return true;
    return false;
}

int parse_file_line(const char *text, const char *p, const char *e, CdCue *cue, s32 *cur_file) {
    if (cue->file_count >= CD_MAX_FILES)
        return CD_CUE_TOO_MANY_FILES;
    p = skip_blanks(p, e);
    const char *nb, *ne, *rest;
    if (p < e && *p == '"') {
        nb = p + 1;
        ne = (const char *)std::memchr(nb, '"', (size_t)(e - nb));
        if (!ne)
            return CD_CUE_BAD_NAME;
        rest = ne + 1;
    } else {
        // A bare name runs to the end of the line, less a trailing type word,
        // so names with blanks written without quotes still resolve.
        nb = p;
        ne = e;
        while (ne > nb && is_blank(ne[-1]))
            ne--;
        const char *last = ne;
        while (last > nb && !is_blank(last[-1]))
            last--;
        rest = ne;
        if (last > nb && known_file_type(last, ne)) {
            rest = last;
            ne = last;
            while (ne > nb && is_blank(ne[-1]))
                ne--;
        }
    }
    if (ne == nb)
        return CD_CUE_BAD_NAME;
    const char *tb = skip_blanks(rest, e), *te = word_end(tb, e);
    if (tb != te && !word_is_nocase(tb, te, "BINARY"))
        return CD_CUE_FILE_TYPE;
    CdCueFile &f = cue->files[cue->file_count];
    f.name_off = (u32)(nb - text);
    f.name_len = (u32)(ne - nb);
    *cur_file = (s32)cue->file_count++;
    return CD_CUE_OK;
}

// "mm:ss:ff" at p (anything may follow) as a sector count, -1 when the field
// is malformed or out of range.
s32 parse_msf(const char *q, const char *e) {
    u64 m, s, f;
    q = parse_number(q, e, &m);
    if (!q || q >= e || *q != ':' || !(q = parse_number(q + 1, e, &s)) || q >= e || *q != ':' ||
        !parse_number(q + 1, e, &f))
        return -1;
    if (m > 99 || s > 59 || f > 74)
        return -1;
    return (s32)(m * 4500 + s * 75 + f);
}

int parse_line(const char *text, const char *p, const char *e, CdCue *cue, s32 *cur_file, u32 line) {
    p = skip_blanks(p, e);
    const char *ke = word_end(p, e);
    if (word_is(p, ke, "FILE"))
        return parse_file_line(text, ke, e, cue, cur_file);
    u32 file = *cur_file < 0 ? 0 : (u32)*cur_file;
    if (word_is(p, ke, "TRACK")) {
        if (cue->track_count >= (s32)CD_MAX_TRACKS)
            return CD_CUE_OK;
        const char *nb = skip_blanks(ke, e), *ne = word_end(nb, e);
        const char *tb = skip_blanks(ne, e), *te = word_end(tb, e);
        u64 number;
        if (parse_number(nb, ne, &number) != ne || tb == te)
            return CD_CUE_OK;
        u32 size = mode_sector_size(tb, te);
        if (size == 1)
            return CD_CUE_SECTOR_SIZE;
        CdCueTrack &t = cue->tracks[cue->track_count++];
        const bool audio = te - tb >= 5 && strncasecmp(tb, "AUDIO", 5) == 0;
        t.number = (u8)number;
        t.control = audio ? 0 : 4;
        t.mode =
            audio ? 0
            : (te - tb >= 5 && strncasecmp(tb, "MODE2", 5) == 0) || (te - tb >= 3 && strncasecmp(tb, "CDI", 3) == 0)
                ? 2
                : 1;
        t.size_hint = (u16)size;
        t.file = file;
        t.index_file = file;
        t.index01 = -1;
        t.index00_file = file;
        t.index00 = -1;
        t.line = line;
        return CD_CUE_OK;
    }
    if (cue->track_count == 0)
        return CD_CUE_OK;
    CdCueTrack &t = cue->tracks[cue->track_count - 1];
    if (word_is(p, ke, "INDEX")) {
        const char *ib = skip_blanks(ke, e), *ie = word_end(ib, e);
        const bool i01 = word_is(ib, ie, "01");
        if (!i01 && !word_is(ib, ie, "00"))
            return CD_CUE_OK;
        s32 at = parse_msf(skip_blanks(ie, e), e);
        if (at < 0)
            return CD_CUE_OK;
        if (i01) {
            t.index01 = at;
            t.index_file = file;
            t.index01_line = line;
        } else {
            t.index00 = at;
            t.index00_file = file;
            t.index00_line = line;
        }
    } else if (word_is(p, ke, "PREGAP")) {
        s32 len = parse_msf(skip_blanks(ke, e), e);
        if (len >= 0)
            t.pregap = (u32)len;
    } else if (word_is(p, ke, "POSTGAP")) {
        s32 len = parse_msf(skip_blanks(ke, e), e);
        if (len >= 0)
            t.postgap = (u32)len;
    }
    return CD_CUE_OK;
}

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------
void cannot_open(const char *path, const char *why) {
    log_err("[CDROM] Cannot open: %s\n", path);
    if (why)
        log_err("[CDROM]   %s\n", why);
}

// Opens a regular file for reading without blocking on a FIFO or a device;
// -1 with the "Cannot open" lines otherwise.
int open_regular(const char *path, u64 *size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        cannot_open(path, std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        cannot_open(path, "not a regular file");
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    *size = (u64)st.st_size;
    return fd;
}

// Reads len bytes at off; the count read (short at the end of the file), or
// -1 on an error.
long read_full(int fd, u8 *buf, size_t len, u64 off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, buf + done, len - done, (off_t)(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (long)done;
}

void copy_path(char *dst, size_t cap, const char *src) {
    size_t n = std::strlen(src);
    if (n >= cap)
        n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// What the file's bytes at off say of raw sectors (cd_sync_at).
CdSync sync_in_file(int fd, u64 size, u64 off) {
    if (off >= size)
        return CD_SYNC_NONE;
    u8 bytes[CD_SYNC_PROBE];
    const u64 left = size - off;
    const long n = read_full(fd, bytes, left < sizeof bytes ? (size_t)left : sizeof bytes, off);
    return n < 0 ? CD_SYNC_NONE : cd_sync_at(bytes, (size_t)n, left);
}

long read_fd(void *ctx, u8 *buf, size_t len, u64 off) { return read_full(*(const int *)ctx, buf, len, off); }

// Where the first data track's own sectors lie in an image file: from sector
// first to before sector end (UINT64_MAX: the file's end). A bare file is one
// data track that no sheet names (track null).
struct DataTrack {
    bool held; // the file holds a data track's own sectors
    const CdCueTrack *track;
    u64 first, end;
};

// What opening an image file found, for the lines that tell of it.
struct FileFacts {
    u32 size_rule;     // what the size alone says
    CdVerdict verdict; // what the data track's bytes say when its first sector's sync is not borne out
    CdEvidence ev;
    bool unsettled; // the bytes contradict themselves and neither the size nor the sheet settles them
};

const char *size_text(u32 ss) { return ss == CD_RAW_SECTOR ? "2,352" : "2,048"; }

// The damage in a file's data track and what the sectors around it show of
// either sector size; for bytes left unsettled, also what the size and the
// sheet's hint say.
void describe_damage(char *out, size_t cap, const char *name, const DataTrack &data, u32 hint, const FileFacts &ff) {
    const CdEvidence &ev = ff.ev;
    int n = 0;
    auto add = [&](const char *fmt, auto... args) {
        if (n >= 0 && (size_t)n < cap)
            n += std::snprintf(out + n, cap - (size_t)n, fmt, args...);
    };
    add("%s: ", name);
    if (ev.unsynced >= 0) {
        add("sector %lld", (long long)ev.unsynced);
        if (data.track && (u64)ev.unsynced == data.first)
            add(", where track %02u's data begins,", data.track->number);
        add(" has no sync pattern; ");
    }
    add("%u of the %u raw sectors probed have one", ev.synced, ev.probed);
    if (ev.raw_vd)
        add(", with a volume descriptor in raw sector %llu", (unsigned long long)data.first + 16);
    if (ev.cooked_vd)
        add(", yet a volume descriptor lies where 2,048-byte sectors put sector %llu",
            (unsigned long long)data.first + 16);
    if (!ff.unsettled)
        return;
    if (ff.size_rule && hint) {
        add(": its size suggests %s-byte sectors and ", size_text(ff.size_rule));
        if (data.track && data.track->size_hint == hint)
            add("line %u of the sheet %s-byte ones", data.track->line, size_text(hint));
        else
            add("the sheet %s-byte ones", size_text(hint));
    } else {
        add(": its size is a whole number of both sector sizes and %s",
            data.track ? "the sheet names neither" : "no sheet names one");
    }
}

// The damage, on the line under the one that says the file cannot open.
void note_damage(const char *name, const DataTrack &data, u32 hint, const FileFacts &ff) {
    char damage[kPathMax + 512];
    describe_damage(damage, sizeof damage, name, data, hint, ff);
    log_err("[CDROM]   %s\n", damage);
}

// Opens an image file and decides its sector size: a raw file has a sync
// pattern where the data track begins, borne out by the next raw sector;
// without one, the track's other sectors and its volume descriptor are
// weighed (cd_weigh_evidence), and a damaged first sector is noted. A file
// the verdict leaves unsettled is closed again, with facts->unsettled and no
// line: the caller says why.
bool open_image_file(const char *path, u32 hint, const DataTrack &data, CdFile *f, FileFacts *facts) {
    *facts = FileFacts{};
    facts->ev.unsynced = -1;
    u64 size = 0;
    int fd = open_regular(path, &size);
    if (fd < 0)
        return false;
    const u64 probe = data.held ? data.first * CD_RAW_SECTOR : 0;
    const CdSync at0 = sync_in_file(fd, size, 0), at_data = probe ? sync_in_file(fd, size, probe) : at0;
    u32 ss;
    if (at0 == CD_SYNC_RAW || at_data == CD_SYNC_RAW) {
        ss = cd_image_sector_size(CD_RAW_SECTOR, size, hint);
    } else {
        if (data.held) {
            cd_gather_evidence(read_fd, &fd, size, data.first, data.end, &facts->ev);
            facts->verdict = cd_weigh_evidence(&facts->ev, data.track != nullptr);
        }
        ss = cd_settle_sector_size(facts->verdict, size, hint);
    }
    facts->size_rule = cd_size_rule(size);
    if (ss == CD_UNSETTLED) {
        ::close(fd);
        facts->unsettled = true;
        return false;
    }
    if (ss == 0) {
        ::close(fd);
        cannot_open(path, "shorter than one sector");
        return false;
    }
    u64 sectors = size / ss;
    if (sectors > CD_MAX_SECTORS) {
        ::close(fd);
        cannot_open(path, "more sectors than a disc can address (99:59:74)");
        return false;
    }
    f->fd = fd;
    f->sectors = (u32)sectors;
    f->sector_size = ss;
    f->data_offset = ss == CD_RAW_SECTOR ? 16 : 0;
    if (ss == CD_RAW_SECTOR)
        log_out("[CDROM] Opened BIN (raw 2352): %s (%u sectors)\n", path, f->sectors);
    else
        log_out("[CDROM] Opened ISO (2048): %s (%u sectors)\n", path, f->sectors);
    if ((facts->verdict == CD_SAYS_RAW || facts->verdict == CD_SAYS_BOTH) && facts->ev.unsynced >= 0) {
        char damage[kPathMax + 512];
        describe_damage(damage, sizeof damage, path, data, hint, *facts);
        log_err("[CDROM] %s: read as %s-byte sectors\n", damage, size_text(ss));
    }
    return true;
}

// One line when the size or the sheet (its line sheet_line naming sheet_size)
// says otherwise than the sector size the file is read with.
void note_sector_size(const char *file_path, u32 ss, u32 size_rule, u32 sheet_size, u32 sheet_line) {
    const bool by_size = size_rule && size_rule != ss, by_sheet = sheet_size && sheet_size != ss;
    const u32 other = CD_RAW_SECTOR + CD_DATA_SECTOR - ss;
    if (by_size && by_sheet)
        log_err("[CDROM] %s holds %u-byte sectors, not the %u-byte sectors that its size and line %u of the sheet "
                "suggest: read as %u-byte sectors\n",
                file_path, ss, other, sheet_line, ss);
    else if (by_sheet)
        log_err("[CDROM] %s holds %u-byte sectors, not the %u-byte sectors that line %u of the sheet names: "
                "read as %u-byte sectors\n",
                file_path, ss, other, sheet_line, ss);
    else if (by_size)
        log_err("[CDROM] %s holds %u-byte sectors, not the %u-byte sectors that its size suggests: read as %u-byte "
                "sectors\n",
                file_path, ss, other, ss);
}

bool has_cue_suffix(const char *path) {
    size_t n = std::strlen(path);
    return n > 3 && strcasecmp(path + n - 4, ".cue") == 0;
}

// Reads the sheet into a zero-terminated buffer (freed by the caller).
char *read_sheet(const char *path, size_t *len) {
    u64 size = 0;
    int fd = open_regular(path, &size);
    if (fd < 0)
        return nullptr;
    if (size > CD_CUE_MAX_BYTES) {
        ::close(fd);
        cannot_open(path, "too large for a cue sheet");
        return nullptr;
    }
    char *text = (char *)std::malloc((size_t)size + 1);
    long n = text ? read_full(fd, (u8 *)text, (size_t)size, 0) : -1;
    ::close(fd);
    if (n < 0) {
        std::free(text);
        cannot_open(path, "read error");
        return nullptr;
    }
    text[n] = 0;
    *len = (size_t)n;
    return text;
}

// The cue sheet's directory joined with a file name it gives; absolute names
// stand as they are.
bool join_path(const char *cue_path, const char *name, size_t name_len, char *out) {
    size_t dir = 0;
    if (name_len == 0 || name[0] != '/') {
        const char *s1 = std::strrchr(cue_path, '/'), *s2 = std::strrchr(cue_path, '\\');
        const char *sep = s1 > s2 ? s1 : s2;
        dir = sep ? (size_t)(sep - cue_path) + 1 : 0;
    }
    if (dir + name_len >= kPathMax)
        return false;
    std::memcpy(out, cue_path, dir);
    std::memcpy(out + dir, name, name_len);
    out[dir + name_len] = 0;
    return true;
}

// Whether file i holds sectors of track t: any of them, or only its own
// (from INDEX 01 on, its gap left out).
bool track_in_file(const CdCue *cue, s32 t, u32 i, bool own_only) {
    u32 first, last, own;
    cd_cue_track_files(cue, t, &first, &last, &own);
    return (own_only ? own : first) <= i && i <= last;
}

// The sector size that the tracks whose own sectors file i holds name, when
// they agree; a file that holds nothing but a track's gap takes the size of
// that track. 0 when they disagree or name none.
u32 file_hint(const CdCue *cue, u32 i) {
    for (bool own_only : {true, false}) {
        bool held = false;
        u32 hint = 0;
        for (s32 t = 0; t < cue->track_count; t++) {
            const CdCueTrack &ct = cue->tracks[t];
            if (!track_in_file(cue, t, i, own_only))
                continue;
            held = true;
            if (!ct.size_hint)
                continue;
            if (hint && hint != ct.size_hint)
                return 0;
            hint = ct.size_hint;
        }
        if (held)
            return hint;
    }
    return 0;
}

// The first data track whose own sectors file i holds: from its INDEX 01
// (or the file's start for a track running on from an earlier file) to the
// next track's first sector when that lies further on in the same file.
DataTrack file_data_track(const CdCue *cue, u32 i) {
    for (s32 t = 0; t < cue->track_count; t++) {
        const CdCueTrack &ct = cue->tracks[t];
        if (ct.control == 0 || !track_in_file(cue, t, i, true))
            continue;
        DataTrack d{true, &ct, ct.index01 >= 0 && ct.index_file == i ? (u64)ct.index01 : 0, UINT64_MAX};
        if (t + 1 < cue->track_count) {
            const CdCueTrack &nt = cue->tracks[t + 1];
            const bool i00 = nt.index00 >= 0, i01 = nt.index01 >= 0;
            const u32 file = i00 ? nt.index00_file : i01 ? nt.index_file : nt.file;
            const u64 sector = i00 ? (u64)nt.index00 : i01 ? (u64)nt.index01 : 0;
            if (file == i && sector > d.first)
                d.end = sector;
        }
        return d;
    }
    return DataTrack{false, nullptr, 0, UINT64_MAX};
}

// The file's contents decide its sector size; a track line that names
// another size is noted once per file. Audio needs whole raw sectors, so an
// AUDIO track in a file of 2,048-byte sectors cannot be played (its gap may
// lie in one: the pregap before INDEX 01 is silence).
bool check_file_tracks(const CdCue *cue, u32 i, const CdFile &f, const FileFacts &ff, const DataTrack &data,
                       const char *sheet, const char *file_path) {
    u32 sheet_size = 0, sheet_line = 0;
    for (s32 t = 0; t < cue->track_count; t++) {
        const CdCueTrack &ct = cue->tracks[t];
        if (!track_in_file(cue, t, i, true))
            continue;
        if (ct.control == 0 && f.sector_size != CD_RAW_SECTOR) {
            char why[160];
            std::snprintf(why, sizeof why, "line %u: %s (track %02u)", ct.line, cd_cue_error_text(CD_CUE_AUDIO_COOKED),
                          ct.number);
            cannot_open(sheet, why);
            // A data track that lost its sync patterns left the size to
            // decide: the damage is the reason.
            if (data.held && !ff.ev.cooked_vd && ff.ev.unsynced >= 0)
                note_damage(file_path, data, 0, ff);
            return false;
        }
        if (!sheet_size && ct.size_hint && ct.size_hint != f.sector_size) {
            sheet_size = ct.size_hint;
            sheet_line = ct.line;
        }
    }
    note_sector_size(file_path, f.sector_size, ff.size_rule, sheet_size, sheet_line);
    return true;
}

// The reason for a sheet whose indexes the files cannot hold, naming the
// track and the files: their names are printed whole, however long.
void refuse_indexes(const char *sheet, const char *text, const CdCue *cue, const u32 *sectors, int err, s32 t) {
    const CdCueTrack &ct = cue->tracks[t];
    struct Name {
        int len;
        const char *text;
    };
    auto name = [&](u32 file) { return Name{(int)cue->files[file].name_len, text + cue->files[file].name_off}; };
    cannot_open(sheet, nullptr);
    if (err == CD_CUE_INDEX_PAST_END) {
        const bool i00 = ct.index00 >= 0 && (u32)ct.index00 >= sectors[ct.index00_file];
        const u32 file = i00 ? ct.index00_file : ct.index_file;
        const Name n = name(file);
        log_err("[CDROM]   line %u: %s (track %02u: INDEX %s at sector %d of %.*s, which holds %u sectors)\n",
                i00 ? ct.index00_line : ct.index01_line, cd_cue_error_text(err), ct.number, i00 ? "00" : "01",
                i00 ? ct.index00 : ct.index01, n.len, n.text, sectors[file]);
        return;
    }
    // A track starts at its INDEX 00 (else INDEX 01); without INDEX 01 its
    // file's first sector stands for it.
    struct At {
        u32 file;
        s32 sector;
    };
    auto at01 = [&](const CdCueTrack &k) { return k.index01 >= 0 ? At{k.index_file, k.index01} : At{k.file, 0}; };
    const At own01 = at01(ct), first = ct.index00 >= 0 ? At{ct.index00_file, ct.index00} : own01;
    const bool inside = ct.index00 >= 0 &&
                        (ct.index00_file > own01.file || (ct.index00_file == own01.file && ct.index00 > own01.sector));
    const At other = inside || t == 0 ? own01 : at01(cue->tracks[t - 1]);
    const Name a = name(first.file), b = name(other.file);
    const u32 line = ct.index00 >= 0 ? ct.index00_line : ct.index01 >= 0 ? ct.index01_line : ct.line;
    if (inside || t == 0)
        log_err("[CDROM]   line %u: %s (track %02u: INDEX 00 at sector %d of %.*s, after its INDEX 01 at sector %d "
                "of %.*s)\n",
                line, cd_cue_error_text(err), ct.number, first.sector, a.len, a.text, other.sector, b.len, b.text);
    else
        log_err("[CDROM]   line %u: %s (track %02u starts at sector %d of %.*s, not after track %02u at sector %d of "
                "%.*s)\n",
                line, cd_cue_error_text(err), ct.number, first.sector, a.len, a.text, cue->tracks[t - 1].number,
                other.sector, b.len, b.text);
}

bool open_cue(CdImage *img, const char *path) {
    size_t len = 0;
    char *text = read_sheet(path, &len);
    if (!text)
        return false;
    CdCue *cue = (CdCue *)std::calloc(1, sizeof(CdCue));
    char *file_path = (char *)std::malloc(kPathMax);
    bool ok = cue && file_path;
    if (ok) {
        int err = cd_cue_parse(text, len, cue);
        if (err) {
            char why[160];
            std::snprintf(why, sizeof why, "line %u: %s", cue->error_line, cd_cue_error_text(err));
            cannot_open(path, why);
            ok = false;
        }
    }
    u32 sectors[CD_MAX_FILES];
    u64 total = 0;
    for (u32 i = 0; ok && i < cue->file_count; i++) {
        const CdCueFile &cf = cue->files[i];
        if (std::memchr(text + cf.name_off, 0, cf.name_len) ||
            !join_path(path, text + cf.name_off, cf.name_len, file_path)) {
            cannot_open(path, "a FILE name that is too long or holds a NUL byte");
            ok = false;
            break;
        }
        log_out("[CDROM] CUE -> BIN: %s\n", file_path);
        CdFile &f = img->files[img->file_count];
        FileFacts ff;
        const u32 hint = file_hint(cue, i);
        const DataTrack data = file_data_track(cue, i);
        if (!open_image_file(file_path, hint, data, &f, &ff)) {
            if (ff.unsettled) {
                char why[160];
                const CdCueTrack &ct = *data.track;
                std::snprintf(why, sizeof why,
                              "line %u: track %02u: its file reads as neither 2,048-byte nor 2,352-byte sectors",
                              ct.line, ct.number);
                cannot_open(path, why);
                note_damage(file_path, data, hint, ff);
            }
            ok = false;
            break;
        }
        img->file_count++;
        sectors[i] = f.sectors;
        total += f.sectors;
        if (total > CD_MAX_SECTORS) {
            cannot_open(path, "more sectors than a disc can address (99:59:74)");
            ok = false;
        }
        if (ok && !check_file_tracks(cue, i, f, ff, data, path, file_path))
            ok = false;
        if (i == 0)
            copy_path(img->path, sizeof img->path, file_path);
    }
    if (ok) {
        s32 t = 0;
        int err = cd_cue_check(cue, sectors, &t);
        if (err) {
            refuse_indexes(path, text, cue, sectors, err, t);
            ok = false;
        }
    }
    if (ok) {
        int err = cd_cue_layout(cue, sectors, img);
        if (err) {
            cannot_open(path, cd_cue_error_text(err));
            ok = false;
        }
    }
    std::free(file_path);
    std::free(cue);
    std::free(text);
    return ok;
}

void close_files(CdImage *img) {
    for (u32 i = 0; i < img->file_count && i < CD_MAX_FILES; i++)
        if (img->files[i].fd >= 0)
            ::close(img->files[i].fd);
    std::memset(img, 0, sizeof *img);
}

// The segment holding an LBA of an open image, or null past the end.
const CdSegment *segment_of(const CdImage *img, u32 lba) {
    if (!img || !img->is_open || lba >= img->sector_count || img->segment_count == 0)
        return nullptr;
    u32 lo = 0, hi = img->segment_count;
    while (hi - lo > 1) {
        u32 mid = (lo + hi) / 2;
        if (img->segments[mid].first_lba <= lba)
            lo = mid;
        else
            hi = mid;
    }
    return &img->segments[lo];
}

int read_part(CdImage *img, const CdSegment *sg, u32 lba, u8 *buf, u32 len, u32 offset) {
    const CdFile &f = img->files[sg->file];
    const u64 sector = (u64)sg->file_sector + (lba - sg->first_lba);
    long n = sector < f.sectors ? read_full(f.fd, buf, len, sector * f.sector_size + offset) : 0;
    if (n == (long)len)
        return 1;
    if (!img->read_warned) {
        img->read_warned = 1;
        log_err("[CDROM] Read failed at lba %u of %s: %s\n", lba, img->path,
                n < 0 ? std::strerror(errno) : "the file is shorter than when it was opened");
    }
    return 0;
}

// Whether an LBA lies in an audio track, its index 0 included.
bool in_audio_track(const CdImage *img, u32 lba) {
    s32 t = 0;
    while (t < img->track_count && (s64)img->tracks[t].start - img->tracks[t].pregap <= (s64)lba)
        t++;
    return t > 0 && img->tracks[t - 1].control == 0;
}

// A sector of a gap: silence in audio, a data sector of zeros otherwise.
void gap_sector(const CdSegment *sg, u32 lba, u8 *raw) {
    std::memset(raw, 0, CD_RAW_SECTOR);
    if (sg->gap_mode == 0)
        return;
    std::memcpy(raw, kSync, sizeof kSync);
    cd_lba_to_bcd_msf(raw + 12, (s64)lba + 150);
    raw[15] = (u8)sg->gap_mode;
}

} // namespace

const char *cd_cue_error_text(int err) {
    switch (err) {
    case CD_CUE_OK: return "no error";
    case CD_CUE_NO_FILE: return "the sheet names no FILE";
    case CD_CUE_TOO_MANY_FILES: return "more than 99 FILE lines";
    case CD_CUE_FILE_TYPE: return "a FILE type other than BINARY (convert audio files to raw sectors first)";
    case CD_CUE_SECTOR_SIZE: return "a track mode whose sectors are neither 2,048 nor 2,352 bytes";
    case CD_CUE_BAD_NAME: return "an empty or unterminated FILE name";
    case CD_CUE_TOO_LONG: return "files and gaps make more sectors than a disc can address (99:59:74)";
    case CD_CUE_AUDIO_COOKED:
        return "an AUDIO track in a file of 2,048-byte sectors (audio needs raw 2,352-byte sectors)";
    case CD_CUE_INDEX_PAST_END: return "an INDEX beyond the end of its file";
    case CD_CUE_TRACK_ORDER: return "tracks out of order";
    default: return "unknown error";
    }
}

int cd_cue_parse(const char *text, size_t len, CdCue *cue) {
    std::memset(cue, 0, sizeof *cue);
    const char *p = text, *end = text + len;
    if (len >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    s32 cur_file = -1;
    u32 line = 0;
    while (p < end) {
        const char *le = p;
        while (le < end && *le != '\n' && *le != '\r')
            le++;
        line++;
        int err = parse_line(text, p, le, cue, &cur_file, line);
        if (err) {
            cue->error_line = line;
            return err;
        }
        p = le;
        if (p < end && *p++ == '\r' && p < end && *p == '\n')
            p++;
    }
    if (cue->file_count == 0) {
        cue->error_line = line;
        return CD_CUE_NO_FILE;
    }
    return CD_CUE_OK;
}

u32 cd_size_rule(u64 size) {
    const bool raw_size = size % CD_RAW_SECTOR == 0, data_size = size % CD_DATA_SECTOR == 0;
    return raw_size == data_size ? 0 : raw_size ? CD_RAW_SECTOR : CD_DATA_SECTOR;
}

u32 cd_image_sector_size(u32 content, u64 size, u32 hint) {
    u32 ss = content;
    if (ss != CD_RAW_SECTOR && ss != CD_DATA_SECTOR)
        ss = cd_size_rule(size);
    if (!ss)
        ss = hint == CD_RAW_SECTOR ? CD_RAW_SECTOR : CD_DATA_SECTOR;
    return size >= ss ? ss : 0;
}

namespace {

// Whether next holds the address that follows a raw sector's header address
// (minutes, seconds and frames in BCD).
bool header_follows(const u8 *header, const u8 *next) {
    for (int i = 0; i < 3; i++)
        if ((header[i] >> 4) > 9 || (header[i] & 15) > 9)
            return false;
    auto bin = [](u8 b) { return (b >> 4) * 10 + (b & 15); };
    if (bin(header[1]) > 59 || bin(header[2]) > 74)
        return false;
    u8 want[3];
    cd_lba_to_bcd_msf(want, (s64)bin(header[0]) * 4500 + bin(header[1]) * 75 + bin(header[2]) + 1);
    return std::memcmp(want, next, sizeof want) == 0;
}

} // namespace

CdSync cd_sync_at(const u8 *bytes, size_t len, u64 left) {
    if (!bytes || len < sizeof kSync || std::memcmp(bytes, kSync, sizeof kSync) != 0)
        return CD_SYNC_NONE;
    // A file too short for a next raw sector has nothing to say against it.
    if (left < CD_RAW_SECTOR + sizeof kSync)
        return CD_SYNC_RAW;
    const u8 *next = bytes + CD_RAW_SECTOR;
    if (len >= CD_RAW_SECTOR + sizeof kSync && std::memcmp(next, kSync, sizeof kSync) == 0)
        return CD_SYNC_RAW;
    if (len >= CD_SYNC_PROBE && header_follows(bytes + 12, next + 12))
        return CD_SYNC_RAW;
    return CD_SYNC_LONE;
}

u32 cd_image_detect(const u8 *head, size_t head_len, u64 size, u32 hint) {
    const CdSync sync = cd_sync_at(head, head_len < size ? head_len : (size_t)size, size);
    return cd_image_sector_size(sync == CD_SYNC_RAW ? CD_RAW_SECTOR : 0, size, hint);
}

namespace {

// A primary volume descriptor: type 1, "CD001", version 1.
bool is_volume_descriptor(const u8 *p) { return p[0] == 1 && std::memcmp(p + 1, "CD001", 5) == 0 && p[6] == 1; }

} // namespace

void cd_gather_evidence(CdReadAt read, void *ctx, u64 size, u64 first, u64 end, CdEvidence *ev) {
    *ev = CdEvidence{};
    ev->unsynced = -1;
    // Raw sector starts whose sync pattern and header the file holds.
    const u64 starts = size >= 16 ? (size - 16) / CD_RAW_SECTOR + 1 : 0;
    const u64 raw_end = end < starts ? end : starts;
    auto probe = [&](u64 s) {
        u8 h[16];
        if (read(ctx, h, sizeof h, s * CD_RAW_SECTOR) != (long)sizeof h)
            return;
        ev->probed++;
        if (std::memcmp(h, kSync, sizeof kSync) == 0) {
            ev->synced++;
            return;
        }
        if (ev->unsynced < 0)
            ev->unsynced = (s64)s;
        for (u8 b : h)
            if (b) {
                ev->other++;
                break;
            }
    };
    // The first 17 sectors, then the middles of 8 equal parts of the rest: a
    // run of damaged sectors at the start does not hide the track.
    constexpr u64 kHead = 17, kSpread = 8;
    u64 s = first;
    for (; s < raw_end && s < first + kHead; s++)
        probe(s);
    for (u64 k = 0, last = s; s < raw_end && k < kSpread; k++) {
        const u64 at = s + (raw_end - s) * (2 * k + 1) / (2 * kSpread);
        if (at >= last)
            probe(at);
        last = at + 1;
    }
    const u64 vd = first + 16;
    u8 b[32];
    if (vd < raw_end && read(ctx, b, sizeof b, vd * CD_RAW_SECTOR) == (long)sizeof b &&
        std::memcmp(b, kSync, sizeof kSync) == 0 &&
        ((b[15] == 1 && is_volume_descriptor(b + 16)) || (b[15] == 2 && is_volume_descriptor(b + 24))))
        ev->raw_vd = 1;
    if (vd < end && read(ctx, b, 7, vd * CD_DATA_SECTOR) == 7 && is_volume_descriptor(b))
        ev->cooked_vd = 1;
}

CdVerdict cd_weigh_evidence(const CdEvidence *ev, bool named) {
    const bool raw = ev->raw_vd || (ev->synced >= 2 && ev->synced > ev->other);
    const bool cooked = ev->cooked_vd || (named && ev->synced == 0 && ev->probed >= 2);
    return raw && cooked ? CD_SAYS_BOTH : raw ? CD_SAYS_RAW : cooked ? CD_SAYS_COOKED : CD_SAYS_NOTHING;
}

u32 cd_settle_sector_size(CdVerdict verdict, u64 size, u32 hint) {
    switch (verdict) {
    case CD_SAYS_RAW: return cd_image_sector_size(CD_RAW_SECTOR, size, hint);
    case CD_SAYS_COOKED: return cd_image_sector_size(CD_DATA_SECTOR, size, hint);
    case CD_SAYS_BOTH: {
        const u32 by_size = cd_size_rule(size), by_sheet = hint == CD_RAW_SECTOR || hint == CD_DATA_SECTOR ? hint : 0;
        if ((!by_size && !by_sheet) || (by_size && by_sheet && by_size != by_sheet))
            return CD_UNSETTLED;
        return cd_image_sector_size(0, size, hint);
    }
    default: return cd_image_sector_size(0, size, hint);
    }
}

void cd_cue_track_files(const CdCue *cue, s32 t, u32 *first, u32 *last, u32 *own) {
    const CdCueTrack &ct = cue->tracks[t];
    const u32 own_from = ct.index01 >= 0 ? ct.index_file : ct.file;
    const u32 from = ct.index00 >= 0 && ct.index00_file < own_from ? ct.index00_file : own_from;
    u32 to = cue->file_count ? cue->file_count - 1 : 0;
    if (t + 1 < cue->track_count) {
        // The next track's first sector: its INDEX 00, else its INDEX 01.
        const CdCueTrack &nt = cue->tracks[t + 1];
        const bool i00 = nt.index00 >= 0;
        const u32 file = i00 ? nt.index00_file : nt.index01 >= 0 ? nt.index_file : nt.file;
        const s32 sector = i00 ? nt.index00 : nt.index01 >= 0 ? nt.index01 : 0;
        to = sector == 0 && file > from ? file - 1 : file;
    }
    *first = from;
    *last = to < from ? from : to;
    *own = own_from < *last ? own_from : *last;
}

int cd_cue_check(const CdCue *cue, const u32 *file_sectors, s32 *track) {
    const u32 fc = cue->file_count > CD_MAX_FILES ? CD_MAX_FILES : cue->file_count;
    const s32 tc = cue->track_count < 0 ? 0 : cue->track_count > (s32)CD_MAX_TRACKS ? CD_MAX_TRACKS : cue->track_count;
    u64 base[CD_MAX_FILES + 1];
    base[0] = 0;
    for (u32 i = 0; i < fc; i++)
        base[i + 1] = base[i] + file_sectors[i];
    auto in_file = [&](u32 file, s32 sector) { return file < fc && (u32)sector < file_sectors[file]; };
    u64 prev01 = 0;
    for (s32 t = 0; t < tc; t++) {
        const CdCueTrack &ct = cue->tracks[t];
        *track = t;
        if ((ct.index00 >= 0 && !in_file(ct.index00_file, ct.index00)) ||
            (ct.index01 >= 0 && !in_file(ct.index_file, ct.index01)))
            return CD_CUE_INDEX_PAST_END;
        const u64 p01 = ct.index01 >= 0 ? base[ct.index_file] + (u64)ct.index01 : base[ct.file < fc ? ct.file : fc];
        const u64 first = ct.index00 >= 0 ? base[ct.index00_file] + (u64)ct.index00 : p01;
        if (first > p01 || (t > 0 && first <= prev01))
            return CD_CUE_TRACK_ORDER;
        prev01 = p01;
    }
    return CD_CUE_OK;
}

namespace {

// A run of silent sectors the sheet adds: at a position in the files laid end
// to end, in sheet order (a track's pregap, then its postgap).
struct Gap {
    u64 at;
    u32 len;
    u32 mode;
    u32 order; // 2 x track for a pregap, 2 x track + 1 for a postgap
};

struct Layout {
    u32 file_count;
    u64 file_base[CD_MAX_FILES + 1]; // position of each file's first sector
    Gap gaps[2 * CD_MAX_TRACKS];
    u32 gap_count;
};

u64 position(const Layout &l, u32 file, s32 sector) { return l.file_base[file] + (u64)sector; }

// The first sector of a track's own data: its INDEX 00, else its INDEX 01,
// else the start of the file of its TRACK line.
u64 first_position(const Layout &l, const CdCueTrack &t) {
    if (t.index00 >= 0)
        return position(l, t.index00_file, t.index00);
    if (t.index01 >= 0)
        return position(l, t.index_file, t.index01);
    return l.file_base[t.file];
}

// The disc's LBA of a position as seen from a track: every gap before it,
// and those at it that the sheet puts no later than the track's pregap.
u64 disc_lba(const Layout &l, u64 pos, u32 track) {
    u64 lba = pos;
    for (u32 g = 0; g < l.gap_count; g++)
        if (l.gaps[g].at < pos || (l.gaps[g].at == pos && l.gaps[g].order <= 2 * track))
            lba += l.gaps[g].len;
    return lba;
}

bool add_segment(CdImage *img, u64 first_lba, u32 file, u64 file_sector, u32 mode) {
    if (first_lba > CD_MAX_SECTORS || img->segment_count >= CD_MAX_SEGMENTS)
        return false;
    img->segments[img->segment_count++] = CdSegment{(u32)first_lba, file, (u32)file_sector, mode};
    return true;
}

// The files' sectors from position a to b, starting at the disc's LBA lba.
bool add_files(const Layout &l, CdImage *img, u64 a, u64 b, u64 lba) {
    for (u32 i = 0; i < l.file_count && a < b; i++) {
        const u64 end = l.file_base[i + 1];
        if (a >= end)
            continue;
        if (!add_segment(img, lba, i, a - l.file_base[i], 0))
            return false;
        const u64 n = (end < b ? end : b) - a;
        lba += n;
        a += n;
    }
    return true;
}

} // namespace

int cd_cue_layout(const CdCue *cue, const u32 *file_sectors, CdImage *img) {
    s32 fault;
    if (int err = cd_cue_check(cue, file_sectors, &fault))
        return err;
    Layout layout{};
    Layout *l = &layout;
    l->file_count = cue->file_count > CD_MAX_FILES ? CD_MAX_FILES : cue->file_count;
    for (u32 i = 0; i < l->file_count; i++)
        l->file_base[i + 1] = l->file_base[i] + file_sectors[i];
    const u64 total = l->file_base[l->file_count];
    const s32 tc = cue->track_count < 0 ? 0 : cue->track_count > (s32)CD_MAX_TRACKS ? CD_MAX_TRACKS : cue->track_count;

    // Gaps in sheet order, which the check above makes ascending inside the
    // files.
    u64 sectors = total;
    for (s32 t = 0; t < tc; t++) {
        const CdCueTrack &ct = cue->tracks[t];
        const u64 next = t + 1 < tc ? first_position(*l, cue->tracks[t + 1]) : total;
        const struct {
            u32 len;
            u64 at;
            u32 order;
        } adds[2] = {{ct.pregap, first_position(*l, ct), 2 * (u32)t}, {ct.postgap, next, 2 * (u32)t + 1}};
        for (const auto &a : adds) {
            if (a.len == 0)
                continue;
            l->gaps[l->gap_count++] = Gap{a.at, a.len, ct.mode, a.order};
            sectors += a.len;
        }
    }
    int err = sectors > CD_MAX_SECTORS ? CD_CUE_TOO_LONG : CD_CUE_OK;

    img->segment_count = 0;
    u64 pos = 0, lba = 0;
    for (u32 g = 0; !err && g < l->gap_count; g++) {
        const Gap &gp = l->gaps[g];
        if (!add_files(*l, img, pos, gp.at, lba) || !add_segment(img, lba + (gp.at - pos), CD_GAP, 0, gp.mode))
            err = CD_CUE_TOO_LONG;
        lba += gp.at - pos + gp.len;
        pos = gp.at;
    }
    if (!err && !add_files(*l, img, pos, total, lba))
        err = CD_CUE_TOO_LONG;

    if (!err) {
        img->sector_count = (u32)sectors;
        img->track_count = tc;
        for (s32 t = 0; t < tc; t++) {
            const CdCueTrack &ct = cue->tracks[t];
            const u64 p01 = ct.index01 >= 0 ? position(*l, ct.index_file, ct.index01) : l->file_base[ct.file];
            const u64 start = disc_lba(*l, p01, (u32)t);
            // Index 0 runs from the pregap (or INDEX 00) to INDEX 01.
            u64 index0 = ct.index00 >= 0 ? disc_lba(*l, position(*l, ct.index00_file, ct.index00), (u32)t) : start;
            index0 -= ct.pregap < index0 ? ct.pregap : index0;
            img->tracks[t].number = ct.number;
            img->tracks[t].control = ct.control;
            img->tracks[t].start = (s32)start;
            img->tracks[t].pregap = index0 < start ? (u32)(start - index0) : 0;
        }
    }
    return err;
}

CdImage *cd_image_create() { return (CdImage *)std::calloc(1, sizeof(CdImage)); }

int cd_image_open(CdImage *img, const char *path) {
    if (!img)
        return 0;
    close_files(img);
    if (!path || !*path) {
        cannot_open("", "no path");
        return 0;
    }
    bool ok;
    if (has_cue_suffix(path)) {
        ok = open_cue(img, path);
    } else {
        FileFacts ff;
        const DataTrack data{true, nullptr, 0, UINT64_MAX};
        ok = open_image_file(path, 0, data, &img->files[0], &ff);
        if (!ok && ff.unsettled) {
            cannot_open(path, "it reads as neither 2,048-byte nor 2,352-byte sectors");
            note_damage(path, data, 0, ff);
        }
        if (ok) {
            note_sector_size(path, img->files[0].sector_size, ff.size_rule, 0, 0);
            img->file_count = 1;
            img->sector_count = img->files[0].sectors;
            img->segment_count = 1;
            img->segments[0] = CdSegment{0, 0, 0, 0};
            copy_path(img->path, sizeof img->path, path);
        }
    }
    if (!ok) {
        close_files(img);
        return 0;
    }
    img->sector_size = img->files[0].sector_size;
    img->data_offset = img->files[0].data_offset;
    if (img->track_count == 0) {
        img->track_count = 1;
        img->tracks[0] = CdTrack{1, 4, 0, 0};
    }
    img->is_open = 1;
    return 1;
}

void cd_image_close(CdImage *img) {
    if (img)
        close_files(img);
}

void cd_image_free(CdImage *img) {
    if (!img)
        return;
    close_files(img);
    std::free(img);
}

u32 cd_raw_data_offset(const u8 *raw) { return std::memcmp(raw, kSync, sizeof kSync) == 0 && raw[15] == 2 ? 24 : 16; }

int cd_image_read_sector(CdImage *img, u32 lba, u8 *buf2048) {
    const CdSegment *sg = segment_of(img, lba);
    if (!sg)
        return 0;
    if (sg->file == CD_GAP) {
        std::memset(buf2048, 0, CD_DATA_SECTOR);
        return 1;
    }
    if (img->files[sg->file].sector_size != CD_RAW_SECTOR)
        return read_part(img, sg, lba, buf2048, CD_DATA_SECTOR, 0);
    // The header says where the data begins: one read of the sector up to
    // the end of a mode 2 sector's data.
    u8 raw[24 + CD_DATA_SECTOR];
    if (!read_part(img, sg, lba, raw, sizeof raw, 0))
        return 0;
    std::memcpy(buf2048, raw + cd_raw_data_offset(raw), CD_DATA_SECTOR);
    return 1;
}

int cd_image_read_raw(CdImage *img, u32 lba, u8 *buf2352) {
    const CdSegment *sg = segment_of(img, lba);
    if (!sg)
        return 0;
    if (sg->file == CD_GAP) {
        gap_sector(sg, lba, buf2352);
        return 1;
    }
    if (img->files[sg->file].sector_size != CD_RAW_SECTOR) {
        // Only an audio track's gap can lie in a file of 2,048-byte sectors
        // (dumps that end a data track's file with the next track's pregap):
        // its samples are not there, and a gap is silence.
        if (!in_audio_track(img, lba))
            return 0;
        std::memset(buf2352, 0, CD_RAW_SECTOR);
        return 1;
    }
    return read_part(img, sg, lba, buf2352, CD_RAW_SECTOR, 0);
}
