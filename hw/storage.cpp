/*
 * Loads, exports and edits the system flash and memory card images that the SPI commands work on,
 * and describes both blocks for save states. Each load fills its store with 0xFF before copying
 * the given bytes, so a short or absent image leaves the rest erased. The card image is allocated
 * at its first load and reused by later loads. The data accessors hand out the live buffers, and
 * memcard_dirty reports the changed flag that card commands set.
 */
#include "hw/storage.h"

#include <cstdlib>
#include <cstring>

#include "hw/soc.h"

int sysflash_load(Soc *s, const u8 *image, u32 length) {
    std::memset(s->flash.image, 0xFF, SYSFLASH_SIZE);
    if (image)
        std::memcpy(s->flash.image, image, length < SYSFLASH_SIZE ? length : SYSFLASH_SIZE);
    return 1;
}

u8 *sysflash_data(Soc *s, u32 *size) {
    if (size)
        *size = SYSFLASH_SIZE;
    return s->flash.image;
}

// CRC-16 (polynomial 0x1021, MSB first, initial 0) of the single byte `b`.
static u16 crc16_byte(u32 b) {
    u32 t = 0, d = (b & 0xFF) << 8;
    for (int i = 0; i < 8; i++) {
        if ((t ^ d) & 0x8000)
            t = ((t << 1) ^ 0x1021) & 0xFFFF;
        else
            t = (t << 1) & 0xFFFF;
        d = (d << 1) & 0xFFFF;
    }
    return (u16)t;
}

bool sysflash_set_language(Soc *s, int code) {
    // Accepted codes are 0 and 122 to 127; any other code returns false with the flash untouched.
    if (code != 0 && (code < 122 || code > 127))
        return false;
    u8 *f = s->flash.image;
    std::memset(f + 0xE000, 0xFF, 0x2000);
    if (code == 0)
        return true;
    // Byte 2 holds the code's low four bits in its high nibble: code 122 (0x7A) gives 0xA0.
    const u8 rec[13] = {0x22, 0x03, (u8)((code & 0x0F) << 4), 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(f + 0xE000, rec, sizeof rec);
    u32 c = 0;
    // The CRC runs over the 12 bytes after the first, one byte at a time through crc16_byte of the
    // running value's high byte. The result is stored low byte first at 0xE00D-0xE00E.
    for (u32 a = 0xE001; a <= 0xE00C; a++)
        c = ((c << 8) ^ crc16_byte(c >> 8) ^ f[a]) & 0xFFFF;
    f[0xE00D] = (u8)c;
    f[0xE00E] = (u8)(c >> 8);
    return true;
}

bool memcard_load(Soc *s, const u8 *image, u32 length) {
    if (!s->card.image) {
        s->card.image = (u8 *)std::malloc(MEMCARD_SIZE);
        if (!s->card.image)
            return false;
    }
    u8 *c = s->card.image;
    std::memset(c, 0xFF, MEMCARD_SIZE);
    if (image)
        std::memcpy(c, image, length < MEMCARD_SIZE ? length : MEMCARD_SIZE);
    bool blank = true;
    // When the first 32 KB are all 0xFF, including when no image is given, the marker string is
    // written at offsets 0 and 0x4000.
    for (u32 i = 0; i < 0x8000 && blank; i++)
        blank = c[i] == 0xFF;
    if (blank) {
        std::memcpy(c, "VFLASH_EXT_FLAG", 15);
        std::memcpy(c + 0x4000, "VFLASH_EXT_FLAG", 15);
    }
    s->card.changed = 0;
    // The erased mark stays 0 even for a blank image, so a later whole-card erase still does the
    // fill.
    s->card.erased = 0;
    return true;
}

u8 *memcard_data(Soc *s, u32 *size) {
    if (size)
        *size = s->card.image ? MEMCARD_SIZE : 0;
    return s->card.image;
}

u32 memcard_dirty(Soc *s, int clear) {
    // The flag is read before it is cleared, so a clearing caller learns whether the card changed
    // since the last clear.
    u32 was = s->card.changed;
    if (clear)
        s->card.changed = 0;
    return was;
}

// ---------------------------------------------------------------------------
// Save-state descriptors. The memory card belongs to the running machine: a
// load keeps its image, its changed flag and its erased mark.

static constexpr StateSpan kCardSpans[] = {
    STATE_SPAN(MemCard, image),
    STATE_SPAN(MemCard, buf),
    STATE_SPAN(MemCard, changed),
    STATE_SPAN(MemCard, erased),
};
static constexpr u32 kCardHostPtrs[] = {STATE_HOST_PTR(MemCard, image)};
static constexpr StateSpan kCardKept[] = {STATE_KEEP(MemCard, changed), STATE_KEEP(MemCard, erased)};

const StateBlock memcard_state_block = {
    "memory card",           sizeof(MemCard), alignof(MemCard),           kCardSpans,
    STATE_COUNT(kCardSpans), kCardHostPtrs,   STATE_COUNT(kCardHostPtrs), kCardKept,
    STATE_COUNT(kCardKept),  nullptr,
};

static constexpr StateSpan kFlashSpans[] = {
    STATE_SPAN(SysFlash, image),
    STATE_SPAN(SysFlash, status),
    STATE_SPAN(SysFlash, aai_mode),
    STATE_SPAN(SysFlash, aai_addr),
};
static constexpr u32 kFlashHostPtrs[] = {STATE_HOST_PTR(SysFlash, image)};

// The auto-address-increment mode is 0 or 1.
static bool sysflash_state_valid(const void *stored) {
    const SysFlash *f = (const SysFlash *)stored;
    return f->aai_mode == 0 || f->aai_mode == 1;
}

const StateBlock sysflash_state_block = {
    "system flash",
    sizeof(SysFlash),
    alignof(SysFlash),
    kFlashSpans,
    STATE_COUNT(kFlashSpans),
    kFlashHostPtrs,
    STATE_COUNT(kFlashHostPtrs),
    nullptr,
    0,
    sysflash_state_valid,
};
