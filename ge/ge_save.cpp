// Graphics engine save block: the process-wide render settings, the upload
// rectangle and the depth and alpha buffers, little-endian.
#include "common/bytes.h"
#include "ge/ge_internal.h"

// The block's size is the struct's own size; ge_save_state fills it as thirteen little-endian
// words, then one 32-bit word per depth entry, then one alpha byte per entry.
u32 ge_state_size() { return (u32)sizeof(GeSaveBlock); }

void ge_save_state(u8 *buf) {
    // Runs before the depth buffer is read, so the saved floats are the buffer's current entries;
    // ge_load_state sets g_ge_depth_ready once it has refilled them.
    ge_depth_ensure_ready();
    const GeRenderSettings *s = ge_settings();
    // Word order is the stored layout: depth_mode sits at index 7 and zalias_mode at index 8, the
    // two words save_valid checks, and ge_load_state reads them back by the same indices.
    const u32 words[13] = {s->blend_mode, s->blend_colour, s->cull_flags,      s->render_flags,     s->fog_colour,
                           s->fog_start,  s->fog_end,      (u32)s->depth_mode, (u32)s->zalias_mode, s->upload_x,
                           s->upload_y,   s->upload_w,     s->upload_h};
    for (int i = 0; i < 13; ++i)
        put_le32(buf + 4 * i, words[i]);
    const float *d = ge_depth_buffer();
    u8 *p = buf + offsetof(GeSaveBlock, depth);
    // Each float is stored as its raw bit pattern in a little-endian word, so the block reads back
    // identically on hosts of either byte order.
    for (size_t i = 0; i < (size_t)GE_DEPTH_W * GE_DEPTH_H; ++i) {
        u32 bits;
        std::memcpy(&bits, &d[i], 4);
        put_le32(p + 4 * i, bits);
    }
    std::memcpy(buf + offsetof(GeSaveBlock, alpha), ge_alpha_buffer(), (size_t)GE_DEPTH_W * GE_DEPTH_H);
}

void ge_load_state(const u8 *buf) {
    GeRenderSettings *s = ge_settings();
    u32 w[13];
    for (int i = 0; i < 13; ++i)
        w[i] = le32(buf + 4 * i);
    s->blend_mode = w[0];
    s->blend_colour = w[1];
    s->cull_flags = w[2];
    s->render_flags = w[3];
    s->fog_colour = w[4];
    s->fog_start = w[5];
    s->fog_end = w[6];
    // The signed modes travel as two's-complement bit patterns, so the cast restores a negative
    // value exactly.
    s->depth_mode = (s32)w[7];
    s->zalias_mode = (s32)w[8];
    s->upload_x = w[9];
    s->upload_y = w[10];
    s->upload_w = w[11];
    s->upload_h = w[12];
    float *d = ge_depth_buffer();
    const u8 *p = buf + offsetof(GeSaveBlock, depth);
    for (size_t i = 0; i < (size_t)GE_DEPTH_W * GE_DEPTH_H; ++i) {
        u32 bits = le32(p + 4 * i);
        std::memcpy(&d[i], &bits, 4);
    }
    std::memcpy(ge_alpha_buffer(), buf + offsetof(GeSaveBlock, alpha), (size_t)GE_DEPTH_W * GE_DEPTH_H);
    g_ge_depth_ready = true;
}

// Save-state descriptor of the block: its field table and the check of the
// stored bytes.
static constexpr StateSpan kSaveSpans[] = {
    STATE_SPAN(GeSaveBlock, words),
    STATE_SPAN(GeSaveBlock, depth),
    STATE_SPAN(GeSaveBlock, alpha),
};

// The stored bytes (little-endian, any alignment): depth mode 0-2 (word 7),
// z-alias mode 0-1 (word 8).
static bool save_valid(const void *stored) {
    // The words are read with le32 rather than through a GeSaveBlock pointer because the stored
    // bytes may have any alignment; for example a depth mode of 3 or a z-alias mode of 2 rejects
    // the block.
    const u8 *block = (const u8 *)stored;
    u32 depth_mode = le32(block + 7 * 4), zalias_mode = le32(block + 8 * 4);
    return depth_mode <= 2 && zalias_mode <= 1;
}

const StateBlock ge_save_state_block = {
    "graphics engine buffers",
    sizeof(GeSaveBlock),
    alignof(GeSaveBlock),
    kSaveSpans,
    STATE_COUNT(kSaveSpans),
    nullptr,
    0,
    nullptr,
    0,
    save_valid,
};
