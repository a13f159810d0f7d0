// libFuzzer target over the JPEG decoder. Not part of the test binary; build
// and run it with clang, for example:
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
//       zdsp/jpeg.cpp tests/zdsp/jpeg_fuzz.cpp -o jpeg_fuzz
//   ./jpeg_fuzz -max_total_time=60 -max_len=65536
//
// Input: a little-endian u16 header length, the header (marker segments from
// SOI up to the SOS), then the scan (SOS segment and entropy-coded data).
// A header length beyond the input takes all of it. The planes are exactly
// the movie player's 640 x 480 and 320 x 240, so that ASan sees any write
// past them. A seed: any cjpeg output with its stuffed zeros dropped, split
// before its SOS, with the header length in front.
#include <cstring>
#include <vector>

#include "zdsp/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    static std::vector<u8> y(640 * 480), cb(320 * 240), cr(320 * 240);
    if (size < 2)
        return 0;
    size_t header_length = (size_t)data[0] | (size_t)data[1] << 8;
    if (header_length > size - 2)
        header_length = size - 2;
    // Copies of exactly the given lengths, so that reads past them show.
    std::vector<u8> header(data + 2, data + 2 + header_length);
    std::vector<u8> scan(data + 2 + header_length, data + size);
    s32 w = -1, h = -1;
    int rc = jpeg_decode_frame(header.data(), (u32)header.size(), scan.data(), (u32)scan.size(), y.data(),
                               cb.data(), cr.data(), &w, &h, 640, 480);
    if (rc == 0 && (w <= 0 || h <= 0 || w > 640 || h > 480 || w % 16 || h % 16))
        __builtin_trap();
    if (rc != 0 && (w != -1 || h != -1))
        __builtin_trap();
    return 0;
}
