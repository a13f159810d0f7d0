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
    if (code != 0 && (code < 122 || code > 127))
        return false;
    u8 *f = s->flash.image;
    std::memset(f + 0xE000, 0xFF, 0x2000);
    if (code == 0)
        return true;
    const u8 rec[13] = {0x22, 0x03, (u8)((code & 0x0F) << 4), 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(f + 0xE000, rec, sizeof rec);
    u32 c = 0;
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
    for (u32 i = 0; i < 0x8000 && blank; i++)
        blank = c[i] == 0xFF;
    if (blank) {
        std::memcpy(c, "VFLASH_EXT_FLAG", 15);
        std::memcpy(c + 0x4000, "VFLASH_EXT_FLAG", 15);
    }
    s->card.changed = 0;
    s->card.erased = 0;
    return true;
}

u8 *memcard_data(Soc *s, u32 *size) {
    if (size)
        *size = s->card.image ? MEMCARD_SIZE : 0;
    return s->card.image;
}

u32 memcard_dirty(Soc *s, int clear) {
    u32 was = s->card.changed;
    if (clear)
        s->card.changed = 0;
    return was;
}
