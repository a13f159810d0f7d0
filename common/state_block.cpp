/*
 * Checks that a state block's spans cover its record in declaration order, with gaps only for
 * alignment padding.
 */
#include "common/state_block.h"

static u32 align_up(u32 v, u32 a) { return (v + a - 1) / a * a; }

bool state_block_covers(const StateBlock *b) {
    u32 end = 0;
    for (u32 i = 0; i < b->span_count; i++) {
        const StateSpan &f = b->spans[i];
        // A field ending at 5 followed by one with alignment 4 must start at 8.
        if (f.off != align_up(end, f.align))
            return false;
        end = f.off + f.size;
    }
    return b->size == align_up(end, b->align);
}
