// JPEG decoder of the movie player: baseline, Huffman coded, three
// components sampled 4:2:0, dimensions multiples of 16; the tables come from
// a header saved from the first frame, each frame brings only its scan.
#pragma once
#include "common/types.h"

// Decodes the scan (from its SOS marker segment on) with the tables of the
// header (SOI up to before SOS) into Y (rows of width bytes) and Cb, Cr (rows
// of width / 2). Returns 0 with the size written to *width, *height, or -1
// (header), -2 (size), -3 (scan); the planes are untouched on failure.
int jpeg_decode_frame(const u8 *header, u32 header_len, const u8 *scan, u32 scan_len, u8 *y, u8 *cb, u8 *cr,
                      s32 *width, s32 *height, s32 max_width, s32 max_height);
