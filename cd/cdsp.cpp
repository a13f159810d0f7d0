// Not built yet: the servo model only remembers an open disc.
#include "cd/cdsp.h"

#include <cstring>

#include "cd/cd_image.h"

void cdsp_init(Cdsp *sp, CdImage *disc) {
    std::memset(sp, 0, sizeof *sp);
    sp->disc = disc && disc->is_open ? disc : nullptr;
}
void cdsp_advance(Cdsp *, u64) {}
