// libFuzzer target over the JPEG decoder (built by the fuzzing build, see
// tests/fuzz). By hand:
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
//       zdsp/jpeg.cpp tests/zdsp/jpeg_fuzz.cpp -o jpeg_fuzz
//   ./jpeg_fuzz -max_total_time=60 -max_len=65536
//
// Byte 0 chooses the form of the rest of the input:
// - even: a little-endian u16 header length, the header (marker segments
//   from SOI up to the SOS; a length beyond the input takes all of it), then
//   the scan (SOS segment and entropy-coded data). A seed: any cjpeg output
//   with its stuffed zeros dropped, split before its SOS.
// - odd: a built-in header whose DC codes are the 4-bit categories and whose
//   AC codes are the 8-bit symbols themselves, so that the entropy data
//   reaches every block path from the first inputs on. Bytes 1-5: width / 16
//   - 1 and height / 16 - 1 (taken modulo 8 and 6, small pictures keep the
//   runs fast), the luma and the chroma sampling byte (factors up to 7), the
//   quantiser of every entry (16-bit when byte 0 has bit 1 set); the rest
//   is the entropy-coded data.
// The planes are exactly the movie player's 640 x 480 and 320 x 240, so
// that ASan sees any write past them.
#include <cstring>
#include <vector>

#include "zdsp/jpeg.h"

namespace {

void put_segment(std::vector<u8> *out, u8 marker, const std::vector<u8> &payload) {
    out->insert(out->end(), {0xFF, marker, (u8)((payload.size() + 2) >> 8), (u8)(payload.size() + 2)});
    out->insert(out->end(), payload.begin(), payload.end());
}

void built_in(const u8 *data, size_t size, std::vector<u8> *header, std::vector<u8> *scan) {
    u8 p[6] = {};
    std::memcpy(p, data, size < 6 ? size : 6);
    int w = (p[1] % 8 + 1) * 16, h = (p[2] % 6 + 1) * 16;
    *header = {0xFF, 0xD8};
    std::vector<u8> dqt = {(u8)((p[0] & 2) << 3)};
    for (int i = 0; i < 64; ++i) {
        if (p[0] & 2)
            dqt.push_back(p[5]); // 16-bit entries p5 p5
        dqt.push_back(p[5]);
    }
    put_segment(header, 0xDB, dqt);
    u8 luma = p[3] & 0x77, chroma = p[4] & 0x77;
    put_segment(header, 0xC0, {8, (u8)(h >> 8), (u8)h, (u8)(w >> 8), (u8)w, 3, 1, luma, 0, 2, chroma, 0, 3, chroma, 0});
    std::vector<u8> dht = {0x00, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int v = 0; v < 16; ++v)
        dht.push_back((u8)v);
    // Symbols 0-254 have the 8-bit codes 0-254, symbol 255 the 9-bit code
    // 510 (a count is one byte).
    std::vector<u8> ac = {0x10, 0, 0, 0, 0, 0, 0, 0, 255, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int v = 0; v < 256; ++v)
        ac.push_back((u8)v);
    dht.insert(dht.end(), ac.begin(), ac.end());
    put_segment(header, 0xC4, dht);
    scan->clear();
    put_segment(scan, 0xDA, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});
    if (size > 6)
        scan->insert(scan->end(), data + 6, data + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    static std::vector<u8> y(640 * 480), cb(320 * 240), cr(320 * 240);
    if (size < 1)
        return 0;
    // Copies of exactly the given lengths, so that reads past them show.
    std::vector<u8> header, scan;
    if (data[0] & 1) {
        built_in(data, size, &header, &scan);
    } else {
        size_t header_length = size >= 3 ? (size_t)data[1] | (size_t)data[2] << 8 : 0;
        size_t rest = size >= 3 ? size - 3 : 0;
        if (header_length > rest)
            header_length = rest;
        header.assign(data + 3, data + 3 + header_length);
        scan.assign(data + 3 + header_length, data + 3 + rest);
    }
    s32 w = -1, h = -1;
    int rc = jpeg_decode_frame(header.data(), (u32)header.size(), scan.data(), (u32)scan.size(), y.data(), cb.data(),
                               cr.data(), &w, &h, 640, 480);
    if (rc == 0 && (w <= 0 || h <= 0 || w > 640 || h > 480 || w % 16 || h % 16))
        __builtin_trap();
    if (rc != 0 && (w != -1 || h != -1))
        __builtin_trap();
    return 0;
}
