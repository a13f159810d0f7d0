// Disc images: raw 2,352-byte sector images, 2,048-byte sector images and CUE
// sheets naming one of them.
#pragma once
#include <cstdio>
#include "common/types.h"

struct CdImage {
    FILE *file;
    u32 is_open;
    u32 sector_size;     // 2,352 or 2,048
    u32 sector_count;
    u64 data_offset;     // byte offset of sector 0 in the file
};

CdImage *cd_image_create();
int cd_image_open(CdImage *img, const char *path);
void cd_image_free(CdImage *img);
void cd_image_close(CdImage *img);
int cd_image_read_sector(CdImage *img, u32 lba, u8 *buf2048);
int cd_image_read_raw(CdImage *img, u32 lba, u8 *buf2352);
