// Disc images: raw 2,352-byte sector images, 2,048-byte sector images and CUE
// sheets naming one or more of them. A sheet with several FILE lines is one
// disc made of its files laid end to end: each track's INDEX 01 time counts
// from the start of its own file, and every read goes to the file holding
// the sector. PREGAP and POSTGAP lines add silent sectors that no file holds,
// so the disc is a list of segments: runs of file sectors and gaps.
#pragma once
#include <cstddef>

#include "common/types.h"

constexpr u32 CD_RAW_SECTOR = 2352;
constexpr u32 CD_DATA_SECTOR = 2048;
constexpr u32 CD_MAX_TRACKS = 99;
constexpr u32 CD_MAX_FILES = 99;
// Addresses are minutes:seconds:frames of LBA + 150 below 100 minutes, so a
// disc holds at most this many sectors.
constexpr u32 CD_MSF_FRAMES = 450000;
constexpr u32 CD_MAX_SECTORS = CD_MSF_FRAMES - 150;
// A cue sheet is a few lines of text; anything larger is not one.
constexpr u32 CD_CUE_MAX_BYTES = 1u << 20;

struct CdTrack {
    u8 number;  // low 8 bits of the number on the TRACK line
    u8 control; // 0 audio, 4 data
    s32 start;  // LBA of INDEX 01 on the disc
    // Sectors of index 0 right before start: the track's INDEX 00 or PREGAP
    // part. Subcode Q counts down to the track there.
    u32 pregap;
};

// One image file of the disc.
struct CdFile {
    int fd;          // -1 when closed
    u32 sectors;     // whole sectors in the file
    u32 sector_size; // 2,352 (raw) or 2,048
    u32 data_offset; // 16 for raw sectors (sync and header first), else 0
};

// A run of the disc's sectors, up to the next segment's first LBA (or the end
// of the disc): sectors of one file, or a gap.
constexpr u32 CD_GAP = 0xFFFFFFFFu;
struct CdSegment {
    u32 first_lba;   // the disc's LBA of the run's first sector
    u32 file;        // index into files, CD_GAP for silent sectors
    u32 file_sector; // the file's sector at first_lba
    u32 gap_mode;    // gaps: 0 audio (all zero), 1 or 2 data sectors of that mode
};
// Every gap splits at most one run of a file in two; a track has a pregap and
// a postgap.
constexpr u32 CD_MAX_SEGMENTS = CD_MAX_FILES + 4 * CD_MAX_TRACKS;

struct CdImage {
    char path[512];   // the (first) image file, at most 511 characters
    u32 sector_count; // whole sectors on the disc
    u32 sector_size;  // of the first file
    u32 data_offset;  // of the first file
    u32 is_open;
    s32 track_count; // 0-99
    CdTrack tracks[CD_MAX_TRACKS];
    u32 file_count;
    CdFile files[CD_MAX_FILES];
    u32 segment_count;
    CdSegment segments[CD_MAX_SEGMENTS];
    u32 read_warned; // a failed read has been reported for this image
};

CdImage *cd_image_create();
// 1 when the image opened; 0 with a "[CDROM] Cannot open" line otherwise.
int cd_image_open(CdImage *img, const char *path);
void cd_image_free(CdImage *img);
void cd_image_close(CdImage *img);
// The 2,048 user-data bytes of a sector; 0 when the image is not open, the
// LBA is past the end or the file could not be read.
int cd_image_read_sector(CdImage *img, u32 lba, u8 *buf2048);
// The whole 2,352-byte sector; 0 also for a sector of a 2,048-byte file.
// Gap sectors read as silence (audio) or as data sectors of zeros.
int cd_image_read_raw(CdImage *img, u32 lba, u8 *buf2352);
// Where the 2,048 user-data bytes of a raw sector begin: 24 in a mode 2
// sector (behind its 8-byte subheader), else 16.
u32 cd_raw_data_offset(const u8 *raw2352);

// ---------------------------------------------------------------------------
// Cue sheet parsing and image detection, on memory only.
// ---------------------------------------------------------------------------
enum CdCueError : int {
    CD_CUE_OK = 0,
    CD_CUE_NO_FILE,        // no FILE line
    CD_CUE_TOO_MANY_FILES, // more than 99 FILE lines
    CD_CUE_FILE_TYPE,      // a file type other than BINARY (WAVE, MP3 ...)
    CD_CUE_SECTOR_SIZE,    // a track mode whose sectors are neither 2,048 nor 2,352 bytes
    CD_CUE_BAD_NAME,       // an empty or unterminated file name
    CD_CUE_TOO_LONG,       // files and gaps make more sectors than a disc can address
    CD_CUE_AUDIO_COOKED,   // an AUDIO track in a file of 2,048-byte sectors
    CD_CUE_INDEX_PAST_END, // an INDEX at or past the last sector of its file
    CD_CUE_TRACK_ORDER,    // a track (or INDEX 00) that does not come after the one before it
};

struct CdCueFile {
    u32 name_off, name_len; // the name inside the sheet's text
};

struct CdCueTrack {
    u8 number;
    u8 control;
    u8 mode;          // 0 audio, 1 or 2 the data mode the track type names
    u16 size_hint;    // sector size the track mode names: 2,048, 2,352 or 0
    u32 file;         // file of the TRACK line
    u32 index_file;   // file of the INDEX 01 line
    s32 index01;      // sectors from the start of index_file, -1 when none
    u32 index00_file; // file of the INDEX 00 line
    s32 index00;      // sectors from the start of index00_file, -1 when none
    u32 pregap;       // silent sectors before the track (PREGAP)
    u32 postgap;      // silent sectors after it (POSTGAP)
    u32 line;         // 1-based line of the TRACK line
    u32 index01_line; // ... of its INDEX 01 and INDEX 00 lines (0 when none)
    u32 index00_line;
};

struct CdCue {
    s32 track_count;
    CdCueTrack tracks[CD_MAX_TRACKS];
    u32 file_count;
    CdCueFile files[CD_MAX_FILES];
    u32 error_line; // 1-based line of the error
};

// Parses a sheet. Keywords are matched case-sensitively; lines end at CR, LF
// or CRLF and may be of any length.
int cd_cue_parse(const char *text, size_t len, CdCue *cue);
const char *cd_cue_error_text(int err);
// Sector size of an image file, whatever a sheet calls it. Its content comes
// first (content: 2,352 when a sync pattern opens a sector and cd_sync_at
// finds it borne out, or when cd_weigh_evidence finds raw sectors; 2,048
// when it finds 2,048-byte ones; 0 when the bytes tell nothing), then its
// size (cd_size_rule), then the size the sheet names (hint), else 2,048.
// 0 when the file does not hold one whole sector of that size.
u32 cd_image_sector_size(u32 content, u64 size, u32 hint);
// The size alone: 2,352 for a multiple of 2,352 but not of 2,048, 2,048 the
// other way round, 0 for a multiple of both or of neither.
u32 cd_size_rule(u64 size);
// What an image file's bytes from a sector boundary say of raw sectors. A
// 2,048-byte image may open with a system area of any content, the 12 bytes
// of a sync pattern included, so the pattern counts only when the bytes where
// the next raw sector would start bear it out: a sync pattern of their own,
// or a header whose address follows this sector's.
enum CdSync : int {
    CD_SYNC_NONE, // no sync pattern
    CD_SYNC_LONE, // a sync pattern that the next raw sector does not bear out
    CD_SYNC_RAW,  // a sync pattern borne out, or with no room after it for another
};
// The bytes cd_sync_at looks at: a raw sector and the next one's sync and header.
constexpr u32 CD_SYNC_PROBE = CD_RAW_SECTOR + 16;
// bytes: len of the file's bytes from a sector boundary (all of them up to
// CD_SYNC_PROBE); left: how many the file holds from there.
CdSync cd_sync_at(const u8 *bytes, size_t len, u64 left);
// The same as cd_image_sector_size for a file known only by its first bytes
// (a sync pattern there that they bear out makes it raw) and its size.
u32 cd_image_detect(const u8 *head, size_t head_len, u64 size, u32 hint);
// What a data track's bytes say when its first sector is no borne-out raw
// sector: a dump may have lost that sector's sync pattern (zeros where it was
// read badly) and still hold raw sectors after it, and a 2,048-byte image
// holds no sync patterns where raw sectors would begin but an ISO 9660
// volume descriptor 16 sectors in. So the raw sector starts of the track are
// probed (its first 17 sectors and a few spread over the rest), and the
// volume descriptor is looked for where each sector size puts sector 16.
struct CdEvidence {
    u32 probed;    // raw sector starts looked at (16 bytes of each in the file)
    u32 synced;    // ... holding a sync pattern
    u32 other;     // ... holding neither a sync pattern nor zeros
    s64 unsynced;  // the first of them without a sync pattern, -1 when none
    u32 raw_vd;    // a volume descriptor in raw sector first + 16 (Mode 1 or 2)
    u32 cooked_vd; // ... in 2,048-byte sector first + 16
};
enum CdVerdict : int {
    CD_SAYS_NOTHING,
    CD_SAYS_RAW,    // sync patterns in most sectors probed, or the raw volume descriptor
    CD_SAYS_COOKED, // the 2,048-byte volume descriptor, or a named data track without one sync pattern
    CD_SAYS_BOTH,   // each of the above: the bytes contradict themselves
};
// Reads len bytes at off into buf: the count read, short at the end, or -1.
using CdReadAt = long (*)(void *ctx, u8 *buf, size_t len, u64 off);
// Probes a file of size bytes whose data track starts at sector first and
// ends before sector end (in sectors of either size; UINT64_MAX: the file's
// end).
void cd_gather_evidence(CdReadAt read, void *ctx, u64 size, u64 first, u64 end, CdEvidence *ev);
// named: a sheet calls the bytes a data track, whose raw sectors all bear a
// sync pattern, so a track without one among the sectors probed is no raw
// one; a bare file may be audio, which bears none, so there only the volume
// descriptor tells 2,048-byte sectors.
CdVerdict cd_weigh_evidence(const CdEvidence *ev, bool named);
// The sector size that a verdict, the size and the sheet's hint settle on
// (cd_image_sector_size); when the bytes contradict themselves, the size and
// the sheet decide only where one of them speaks and the other does not
// disagree, else CD_UNSETTLED.
constexpr u32 CD_UNSETTLED = 1;
u32 cd_settle_sector_size(CdVerdict verdict, u64 size, u32 hint);

// The files that hold a track from its first index (INDEX 00, else INDEX 01)
// to the next track's first sector: a track may open in one file and run on
// into later ones, its gap may stand in a file of its own or end the previous
// track's file, and a next track whose gap ends this file's block starts in
// the next one. Its own sectors, from INDEX 01, begin in *own.
void cd_cue_track_files(const CdCue *cue, s32 track, u32 *first, u32 *last, u32 *own);
// What the files of a sheet, holding the given numbers of sectors, make of
// its indexes: CD_CUE_INDEX_PAST_END for an INDEX that lies past the last
// sector of its file, CD_CUE_TRACK_ORDER for a track whose first sector does
// not come after the previous track's INDEX 01 (or an INDEX 00 after its
// INDEX 01); *track gets the track at fault.
int cd_cue_check(const CdCue *cue, const u32 *file_sectors, s32 *track);
// Lays out the disc of a parsed sheet whose files hold the given numbers of
// sectors: the segments (files in order, gaps where the sheet puts them), the
// track table and the sector count. The errors of cd_cue_check, and
// CD_CUE_TOO_LONG when the disc would pass 99:59:74.
int cd_cue_layout(const CdCue *cue, const u32 *file_sectors, CdImage *img);

// ---------------------------------------------------------------------------
// ISO 9660 lookup (tools and tests; the emulated hardware reads sectors only).
// ---------------------------------------------------------------------------
struct IsoEntry {
    char name[256];
    u32 lba;
    u32 size;
    u32 is_dir;
};
// Length of the directory record at offset (0 when none starts there or it
// does not fit in the sector).
u32 cd_iso_parse_record(const u8 *sector, u32 offset, IsoEntry *entry);
int cd_iso_search(CdImage *img, u32 dir_lba, u32 dir_size, const char *name, IsoEntry *entry, int depth);
int cd_image_find_path(CdImage *img, const char *path, IsoEntry *entry);
int cd_image_find_any(CdImage *img, const char *name, IsoEntry *entry);
u32 cd_image_list_dir(CdImage *img, u32 dir_lba, u32 dir_size, IsoEntry *entries, u32 max);
// Bytes of the file from offset, at most len and never past the file's size.
u32 cd_image_read_file(CdImage *img, const IsoEntry *entry, u8 *buf, u32 offset, u32 len);
