// The graphics engine's per-machine part of a save state: GeState's field
// table, its RAM pointer, the diagnostic flags a load keeps and its check.
#include <initializer_list>

#include "ge/ge.h"

namespace {

constexpr StateSpan kSpans[] = {
    STATE_SPAN(GeState, ram),
    STATE_SPAN(GeState, ram_size),
    STATE_SPAN(GeState, surface_base),
    STATE_SPAN(GeState, first_valid_row),
    STATE_SPAN(GeState, regs),
    STATE_SPAN(GeState, clip_x0),
    STATE_SPAN(GeState, clip_y0),
    STATE_SPAN(GeState, clip_x1),
    STATE_SPAN(GeState, clip_y1),
    STATE_SPAN(GeState, offset_x),
    STATE_SPAN(GeState, offset_y),
    STATE_SPAN(GeState, tex_x),
    STATE_SPAN(GeState, tex_y),
    STATE_SPAN(GeState, tex_bpp),
    STATE_SPAN(GeState, pal_x),
    STATE_SPAN(GeState, pal_y),
    STATE_SPAN(GeState, pending_bpp),
    STATE_SPAN(GeState, tex_format),
    STATE_SPAN(GeState, op_counts),
    STATE_SPAN(GeState, log_flag),
    STATE_SPAN(GeState, trace_flag),
    STATE_SPAN(GeState, stat_sprites),
    STATE_SPAN(GeState, stat_pixels),
    STATE_SPAN(GeState, stat_lists),
    STATE_SPAN(GeState, stat_fills),
    STATE_SPAN(GeState, stat_model_calls),
    STATE_SPAN(GeState, stat_triangles),
    STATE_SPAN(GeState, vertex_base),
    STATE_SPAN(GeState, no_depth),
    STATE_SPAN(GeState, no_3d),
};
constexpr u32 kHostPtrs[] = {STATE_HOST_PTR(GeState, ram)};
// Diagnostic settings of the running machine.
constexpr StateSpan kKept[] = {
    STATE_KEEP(GeState, log_flag),
    STATE_KEEP(GeState, trace_flag),
    STATE_KEEP(GeState, no_depth),
    STATE_KEEP(GeState, no_3d),
};

// RAM size 0 (no list yet) or 16 MB, first valid row 0-4095 (a 12-bit
// register field), texture depth 0/4/8/16, pending depth 0/4/8.
bool valid(const void *stored) {
    const GeState *ge = (const GeState *)stored;
    if (ge->ram_size != 0 && ge->ram_size != GE_RAM_SIZE)
        return false;
    if (ge->first_valid_row < 0 || ge->first_valid_row > 4095)
        return false;
    // Positions come from 12-bit register fields.
    for (s32 v : {ge->clip_x0, ge->clip_y0, ge->clip_x1, ge->clip_y1, ge->offset_x, ge->offset_y, ge->tex_x, ge->tex_y,
                  ge->pal_x, ge->pal_y})
        if (v < 0 || v > 4095)
            return false;
    s32 t = ge->tex_bpp, p = ge->pending_bpp;
    return (t == 0 || t == 4 || t == 8 || t == 16) && (p == 0 || p == 4 || p == 8);
}

} // namespace

const StateBlock ge_state_block = {
    "graphics engine",      sizeof(GeState), alignof(GeState),   kSpans, STATE_COUNT(kSpans), kHostPtrs,
    STATE_COUNT(kHostPtrs), kKept,           STATE_COUNT(kKept), valid,
};
