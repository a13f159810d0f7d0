// Disc images: opening (cue sheet, image files, detection) and sector reads.
#include "cd/cd_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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

int parse_line(const char *text, const char *p, const char *e, CdCue *cue, s32 *cur_file) {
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
        t.number = (u8)number;
        t.control = (te - tb >= 5 && strncasecmp(tb, "AUDIO", 5) == 0) ? 0 : 4;
        t.size_hint = (u16)size;
        t.file = file;
        t.index_file = file;
        t.index01 = -1;
        return CD_CUE_OK;
    }
    if (word_is(p, ke, "INDEX")) {
        const char *ib = skip_blanks(ke, e), *ie = word_end(ib, e);
        if (!word_is(ib, ie, "01") || cue->track_count == 0)
            return CD_CUE_OK;
        const char *q = skip_blanks(ie, e);
        u64 m, s, f;
        q = parse_number(q, e, &m);
        if (!q || q >= e || *q != ':' || !(q = parse_number(q + 1, e, &s)) || q >= e || *q != ':' ||
            !parse_number(q + 1, e, &f))
            return CD_CUE_OK;
        if (m > 99 || s > 59 || f > 74)
            return CD_CUE_OK;
        CdCueTrack &t = cue->tracks[cue->track_count - 1];
        t.index01 = (s32)(m * 4500 + s * 75 + f);
        t.index_file = file;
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

bool open_image_file(const char *path, u32 hint, CdFile *f) {
    u64 size = 0;
    int fd = open_regular(path, &size);
    if (fd < 0)
        return false;
    u8 head[12];
    long n = read_full(fd, head, sizeof head, 0);
    u32 ss = cd_image_detect(head, n < 0 ? 0 : (size_t)n, size, hint);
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
    return true;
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
    u64 next_lba = 0;
    for (u32 i = 0; ok && i < cue->file_count; i++) {
        const CdCueFile &cf = cue->files[i];
        if (std::memchr(text + cf.name_off, 0, cf.name_len) ||
            !join_path(path, text + cf.name_off, cf.name_len, file_path)) {
            cannot_open(path, "a FILE name that is too long or holds a NUL byte");
            ok = false;
            break;
        }
        log_out("[CDROM] CUE -> BIN: %s\n", file_path);
        // The sector size the file's tracks name helps where the file's
        // contents leave it open (audio holds no sync pattern).
        u32 hint = 0;
        for (s32 t = 0; t < cue->track_count; t++)
            if (cue->tracks[t].file == i && cue->tracks[t].size_hint) {
                if (hint && hint != cue->tracks[t].size_hint) {
                    cannot_open(path, "tracks of one file with different sector sizes");
                    ok = false;
                }
                hint = cue->tracks[t].size_hint;
            }
        if (!ok)
            break;
        CdFile &f = img->files[img->file_count];
        if (!open_image_file(file_path, hint, &f)) {
            ok = false;
            break;
        }
        img->file_count++;
        f.first_lba = (u32)next_lba;
        next_lba += f.sectors;
        if (next_lba > CD_MAX_SECTORS) {
            cannot_open(path, "more sectors than a disc can address (99:59:74)");
            ok = false;
        }
        if (i == 0)
            copy_path(img->path, sizeof img->path, file_path);
    }
    if (ok) {
        img->sector_count = (u32)next_lba;
        img->track_count = cue->track_count;
        for (s32 t = 0; t < cue->track_count; t++) {
            const CdCueTrack &ct = cue->tracks[t];
            img->tracks[t].number = ct.number;
            img->tracks[t].control = ct.control;
            img->tracks[t].start = ct.index01 >= 0 ? (s32)(img->files[ct.index_file].first_lba + (u32)ct.index01)
                                                   : (s32)img->files[ct.file].first_lba;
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

// The file holding an LBA of an open image, or null past the end.
const CdFile *file_of(const CdImage *img, u32 lba) {
    if (!img || !img->is_open || lba >= img->sector_count)
        return nullptr;
    u32 lo = 0, hi = img->file_count;
    while (hi - lo > 1) {
        u32 mid = (lo + hi) / 2;
        if (img->files[mid].first_lba <= lba)
            lo = mid;
        else
            hi = mid;
    }
    const CdFile *f = &img->files[lo];
    return lba - f->first_lba < f->sectors ? f : nullptr;
}

int read_part(CdImage *img, const CdFile *f, u32 lba, u8 *buf, u32 len, u32 offset) {
    u64 pos = (u64)(lba - f->first_lba) * f->sector_size + offset;
    long n = read_full(f->fd, buf, len, pos);
    if (n == (long)len)
        return 1;
    if (!img->read_warned) {
        img->read_warned = 1;
        log_err("[CDROM] Read failed at lba %u of %s: %s\n", lba, img->path,
                n < 0 ? std::strerror(errno) : "the file is shorter than when it was opened");
    }
    return 0;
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
        int err = parse_line(text, p, le, cue, &cur_file);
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

u32 cd_image_detect(const u8 *head, size_t head_len, u64 size, u32 hint) {
    u32 ss;
    if (head && head_len >= sizeof kSync && std::memcmp(head, kSync, sizeof kSync) == 0)
        ss = CD_RAW_SECTOR;
    else if (hint == CD_RAW_SECTOR || hint == CD_DATA_SECTOR)
        ss = hint;
    else if (size % CD_RAW_SECTOR == 0 && size % CD_DATA_SECTOR != 0)
        ss = CD_RAW_SECTOR;
    else
        ss = CD_DATA_SECTOR;
    return size >= ss ? ss : 0;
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
        ok = open_image_file(path, 0, &img->files[0]);
        if (ok) {
            img->file_count = 1;
            img->sector_count = img->files[0].sectors;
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
        img->tracks[0] = CdTrack{1, 4, 0};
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

int cd_image_read_sector(CdImage *img, u32 lba, u8 *buf2048) {
    const CdFile *f = file_of(img, lba);
    return f ? read_part(img, f, lba, buf2048, CD_DATA_SECTOR, f->data_offset) : 0;
}

int cd_image_read_raw(CdImage *img, u32 lba, u8 *buf2352) {
    const CdFile *f = file_of(img, lba);
    if (!f || f->sector_size != CD_RAW_SECTOR)
        return 0;
    return read_part(img, f, lba, buf2352, CD_RAW_SECTOR, 0);
}
