// JPEG decoder of the movie player's video frames.
//
// The console's movies carry baseline sequential JPEG pictures (Huffman
// coded, 8-bit samples, three components sampled 4:2:0, sizes that are
// multiples of 16 up to 640 x 480). The player keeps the marker segments of
// the first frame (SOI up to the SOS) as a header and hands every later
// frame's scan with it. The entropy-coded data is read as a plain bit
// stream: the movie encoder writes no stuffed zero after a 0xFF byte and no
// restart markers, so neither is looked for.
//
// The output is three byte planes: Y in rows of width bytes, Cb and Cr in
// rows of width / 2 bytes.
#pragma once
#include "common/types.h"

// Codes of up to this many bits are resolved by one table look-up.
constexpr int JPEG_LOOKUP_BITS = 9;

struct JpegHuffmanTable {
    u8 counts[17];       // codes of each length 1-16; counts[0] is 0
    u8 values[256];      // symbols in code order
    s32 first_code[17];  // first code of each length
    s32 last_code[17];   // last code of each length, -1 when there is none
    s32 value_index[17]; // index in values of the first code of each length
    // For every JPEG_LOOKUP_BITS-bit prefix of the stream: (length << 8) |
    // symbol of the code it starts with, or 0 when that code is longer.
    u16 lookup[1 << JPEG_LOOKUP_BITS];
};

// Reads the entropy-coded bytes most significant bit first; past the end
// of the data it reads zero bits.
struct JpegBitReader {
    const u8 *pos; // next byte to enter the buffer
    const u8 *end;
    u64 buffer; // unread bits from bit 63 down
    u32 bits;   // number of unread bits
};

// The decoder's tables; one per process, cleared at every frame.
struct JpegDecoderState {
    u16 quant[4][64]; // natural (row-major) coefficient order
    JpegHuffmanTable dc[4];
    JpegHuffmanTable ac[4];
    s32 ac_fast[4][1 << JPEG_LOOKUP_BITS]; // AC symbol and extra bits in one look-up
    s32 width, height;
    s32 component_id[3];
    s32 h_factor[3], v_factor[3];
    s32 quant_table[3];
    s32 component_count;
};

// Decodes one picture. `header` holds the marker segments from SOI up to
// the SOS; `scan` starts with the SOS segment, followed by the entropy-coded
// data. Returns 0 with the size in *out_width and *out_height, or
//   -1  a malformed or unsupported header (no SOF0/SOF1, fewer than three
//       components, bad segment lengths, bad Huffman tables),
//   -2  a width or height above the limits or not a multiple of 16,
//   -3  a malformed scan header.
// The planes are written only on success. They must hold width x height
// (Y) and width x height / 4 (Cb, Cr) bytes for the largest size the limits
// allow.
int jpeg_decode_frame(const u8 *header, u32 header_length, const u8 *scan, u32 scan_length, u8 *y_plane, u8 *cb_plane,
                      u8 *cr_plane, s32 *out_width, s32 *out_height, s32 max_width, s32 max_height);

void jpeg_bit_reader_init(JpegBitReader *br, const u8 *data, u32 length);
// One symbol; a stream that matches no code within 16 bits gives 0.
int jpeg_huffman_decode(JpegBitReader *br, const JpegHuffmanTable *table);
// Builds the code ranges and the look-up of a table whose counts and values
// are set.
void jpeg_huffman_build(JpegHuffmanTable *table);
// Inverse DCT of 64 dequantised coefficients (natural order) into an 8 x 8
// block of samples at dst, rows `stride` bytes apart.
void jpeg_idct_block(const s32 *coefficients, u8 *dst, u32 stride);
