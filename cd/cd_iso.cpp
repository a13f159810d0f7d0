// ISO 9660 lookup on an open disc image: directory records, name search,
// paths and file reads. Every record is checked against its sector, and a
// search reads a bounded number of directory sectors, so a crafted file
// system (directories that contain themselves) cannot make it run away.
#include <cstring>
#include <strings.h>

#include "cd/cd_image.h"
#include "common/bytes.h"
#include "common/log.h"

namespace {

constexpr u32 kSector = CD_DATA_SECTOR;
// Search stops once depth reaches 9, so a call that starts at depth 0 looks into nine levels: the
// start directory and eight below it.
constexpr int kMaxDepth = 9;
// Only the first 64 subdirectories of one directory are kept for descent; any after them are
// skipped without error.
constexpr u32 kMaxSubdirs = 64;
// Directory sectors one lookup may read in all.
constexpr u32 kSectorBudget = 65536;

// The directory's own and parent entries (names 0x00 and 0x01).
bool is_dot_entry(const u8 *sector, u32 offset) { return sector[offset + 32] == 1 && sector[offset + 33] <= 1; }

// One Walk serves a whole lookup, so every sector read anywhere in the recursion counts against
// the same budget.
struct Walk {
    CdImage *img;
    u32 budget;
};

// Calls fn(entry) for each record of the directory but the dot entries, until
// fn returns true (then returns true) or the directory ends.
template <class F>
bool each_entry(Walk *w, u32 lba, u32 size, F &&fn) {
    u8 sector[kSector];
    // The size is rounded up to whole sectors: one sector plus one byte reads two sectors, and a
    // size of 0 reads none.
    u64 sectors = ((u64)size + kSector - 1) / kSector;
    for (u64 i = 0; i < sectors; i++) {
        // When the budget runs out, or the extent would pass the 32-bit LBA range, the walk ends
        // as not found. The budget is spent before the read, so a failed read still costs one.
        if (w->budget == 0 || (u64)lba + i > 0xFFFFFFFFu)
            return false;
        w->budget--;
        if (!cd_image_read_sector(w->img, (u32)(lba + i), sector))
            return false;
        u32 off = 0;
        while (off < kSector) {
            IsoEntry e;
            u32 len = cd_iso_parse_record(sector, off, &e);
            // A zero length also comes back for a malformed record, and the walk then goes on to
            // the next sector instead of failing.
            if (len == 0)
                break; // the rest of the sector is padding
            // Skipping the self and parent links keeps search from recursing into the same or an
            // upper directory.
            if (!is_dot_entry(sector, off) && fn(e))
                return true;
            off += len;
        }
    }
    return false;
}

// Files in this directory are matched first, then each remembered subdirectory is searched
// depth-first. A directory whose name matches is never returned, because directories only go into
// subdirs.
bool search(Walk *w, u32 dir_lba, u32 dir_size, const char *name, IsoEntry *entry, int depth) {
    if (depth >= kMaxDepth || dir_size == 0)
        return false;
    // Each recursion level holds its own array of 64 entries on the stack.
    IsoEntry subdirs[kMaxSubdirs];
    u32 nsub = 0;
    bool found = each_entry(w, dir_lba, dir_size, [&](const IsoEntry &e) {
        if (e.is_dir) {
            if (nsub < kMaxSubdirs)
                subdirs[nsub++] = e;
            return false;
        }
        // Names are compared case-insensitively, and parse_record has already cut off everything
        // from ';' on.
        if (strcasecmp(e.name, name) != 0)
            return false;
        *entry = e;
        return true;
    });
    if (found)
        return true;
    for (u32 i = 0; i < nsub; i++)
        if (search(w, subdirs[i].lba, subdirs[i].size, name, entry, depth + 1))
            return true;
    return false;
}

// The root directory's extent and size from the primary volume descriptor.
bool root_dir(CdImage *img, u32 *lba, u32 *size) {
    u8 pvd[kSector];
    // Sector 16 must exist and must carry descriptor type 1, or there is no root to start from.
    if (!img || !img->is_open || img->sector_count <= 16 || !cd_image_read_sector(img, 16, pvd) || pvd[0] != 1)
        return false;
    *lba = le32(pvd + 158);
    *size = le32(pvd + 166);
    return true;
}

} // namespace

// Returns the record's length, or 0 when no valid record starts at offset. The record must be at
// least 34 bytes, lie inside the sector and hold its name; the name is copied up to its length or
// the first ';'.
u32 cd_iso_parse_record(const u8 *sector, u32 offset, IsoEntry *entry) {
    // The 33-byte fixed part plus at least one name byte must fit before the sector ends.
    if (offset >= kSector - 33)
        return 0;
    u32 len = sector[offset];
    u32 name_len = sector[offset + 32];
    if (len < 34 || offset + len > kSector || 33 + name_len > len)
        return 0;
    u32 n = 0;
    while (n < name_len && sector[offset + 33 + n] != ';') {
        entry->name[n] = (char)sector[offset + 33 + n];
        n++;
    }
    entry->name[n] = 0;
    entry->lba = le32(sector + offset + 2);
    entry->size = le32(sector + offset + 10);
    // Bit 1 of the flag byte at offset 25 marks a directory.
    entry->is_dir = (sector[offset + 25] >> 1) & 1;
    return len;
}

int cd_iso_search(CdImage *img, u32 dir_lba, u32 dir_size, const char *name, IsoEntry *entry, int depth) {
    if (!img || !name || !entry)
        return 0;
    // Each call starts a fresh budget, so the limit applies per lookup and not per image.
    Walk w{img, kSectorBudget};
    return search(&w, dir_lba, dir_size, name, entry, depth) ? 1 : 0;
}

// Components are split on '/' or '\\', and separators that repeat collapse. Each component must
// match, case-insensitively and at its full length, an entry of the current directory. If a file
// appears before the last component, or any component is not found, the result is 0.
int cd_image_find_path(CdImage *img, const char *path, IsoEntry *entry) {
    u32 lba, size;
    if (!path || !entry || !root_dir(img, &lba, &size))
        return 0;
    Walk w{img, kSectorBudget};
    IsoEntry cur{};
    cur.lba = lba;
    cur.size = size;
    cur.is_dir = 1;
    bool any = false;
    const char *p = path;
    while (*p) {
        while (*p == '/' || *p == '\\')
            p++;
        if (!*p)
            break;
        const char *e = p;
        while (*e && *e != '/' && *e != '\\')
            e++;
        size_t n = (size_t)(e - p);
        // A component too long to fit in a name could never match, so it is rejected before any
        // sector is read.
        if (!cur.is_dir || n >= sizeof cur.name)
            return 0;
        IsoEntry next{};
        bool found = each_entry(&w, cur.lba, cur.size, [&](const IsoEntry &x) {
            // The length check stops "A" from matching "AB", since strncasecmp compares only n
            // characters.
            if (std::strlen(x.name) != n || strncasecmp(x.name, p, n) != 0)
                return false;
            next = x;
            return true;
        });
        if (!found)
            return 0;
        cur = next;
        any = true;
        p = e;
    }
    // A path that is empty or made only of separators names no component; the root itself is not
    // returned.
    if (!any)
        return 0;
    *entry = cur;
    log_out("[CDROM] Found: %s  LBA=%u size=%u\n", path, cur.lba, cur.size);
    return 1;
}

int cd_image_find_any(CdImage *img, const char *name, IsoEntry *entry) {
    u32 lba, size;
    if (!name || !entry || !root_dir(img, &lba, &size))
        return 0;
    if (!cd_iso_search(img, lba, size, name, entry, 0))
        return 0;
    log_out("[CDROM] Found (any): %s  LBA=%u size=%u\n", name, entry->lba, entry->size);
    return 1;
}

u32 cd_image_list_dir(CdImage *img, u32 dir_lba, u32 dir_size, IsoEntry *entries, u32 max) {
    if (!img || !entries)
        return 0;
    Walk w{img, kSectorBudget};
    u32 n = 0;
    // With max 0 the first record already stops the walk, so 0 is returned after a single sector.
    each_entry(&w, dir_lba, dir_size, [&](const IsoEntry &e) {
        if (n >= max)
            return true;
        entries[n++] = e;
        // Returning true once the array is full stops the walk before any further sector is read.
        return n >= max;
    });
    return n;
}

// len is clamped to the bytes left in the file. Reading starts in the extent's sector offset /
// sector size, at byte offset % sector size. For example, an offset of one sector plus 10 reads
// the extent's second sector from byte 10; later sectors copy from byte 0. A failed read ends the
// loop, and the bytes copied so far are returned.
u32 cd_image_read_file(CdImage *img, const IsoEntry *entry, u8 *buf, u32 offset, u32 len) {
    if (!img || !entry || !buf || offset >= entry->size)
        return 0;
    if (len > entry->size - offset)
        len = entry->size - offset;
    u8 sector[kSector];
    u64 lba = (u64)entry->lba + offset / kSector;
    u32 in = offset % kSector, done = 0;
    while (done < len) {
        if (lba > 0xFFFFFFFFu || !cd_image_read_sector(img, (u32)lba, sector))
            break;
        u32 n = kSector - in;
        if (n > len - done)
            n = len - done;
        std::memcpy(buf + done, sector + in, n);
        done += n;
        in = 0;
        lba++;
    }
    return done;
}
