// Not built yet: an image never opens and reads nothing.
#include "cd/cd_image.h"

#include <cstdlib>

CdImage *cd_image_create() { return (CdImage *)std::calloc(1, sizeof(CdImage)); }
int cd_image_open(CdImage *, const char *) { return 0; }
void cd_image_free(CdImage *img) { std::free(img); }
void cd_image_close(CdImage *img) {
    if (img)
        img->is_open = 0;
}
int cd_image_read_sector(CdImage *, u32, u8 *) { return 0; }
int cd_image_read_raw(CdImage *, u32, u8 *) { return 0; }
