// MIAV streams as the native movie player reads them, and the pictures in
// them (JPEG frames made by Debian's cjpeg), for the movie tests and the
// state fuzz target.
#pragma once
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "common/types.h"
#include "tests/zdsp/jpeg_reference.h"

// A MIAV stream: the 64-byte header, then chunks.
struct Miav {
    std::vector<u8> bytes;

    Miav(u32 fps, u32 frames, u16 width = 48, u16 height = 32) : bytes(64, 0) {
        std::memcpy(bytes.data(), "MIAV", 4);
        put32(4, 64);
        put32(0x10, frames);
        put16(0x14, (u16)fps);
        put16(0x16, 0x1234);
        put16(0x18, width);
        put16(0x1A, height);
    }
    void put16(size_t at, u16 v) {
        bytes[at] = (u8)v;
        bytes[at + 1] = (u8)(v >> 8);
    }
    void put32(size_t at, u32 v) {
        put16(at, (u16)v);
        put16(at + 2, (u16)(v >> 16));
    }
    // A chunk with the payload as it stands in the ring; returns the ring
    // offset of its header.
    u32 chunk(const char *id, u32 frame, const std::vector<u8> &payload, u32 length_field = ~0u) {
        u32 at = (u32)bytes.size();
        bytes.insert(bytes.end(), id, id + 4);
        bytes.resize(at + 12);
        put32(at + 4, frame);
        put32(at + 8, length_field == ~0u ? (u32)payload.size() : length_field);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return at;
    }
    // A video chunk: the JPEG bytes stored with every 16-bit pair swapped.
    u32 video(u32 frame, const std::vector<u8> &jpeg, const char *id = "00dc") {
        return chunk(id, frame, swapped(jpeg));
    }
    // A 15 fps stream of n two-byte video chunks (never decoded).
    static Miav short_videos(u32 frames, u32 n) {
        Miav s(15, frames);
        for (u32 i = 0; i < n; i++)
            s.video(i, {1, 2});
        return s;
    }
    static std::vector<u8> swapped(std::vector<u8> b) {
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            std::swap(b[i], b[i + 1]);
        return b;
    }
};

// A picture of w x h pixels as the movie encoder stores it: cjpeg's stream
// (4:2:0, standard tables, so every picture of one quality shares its
// header) without the stuffed zero bytes; `original` is cjpeg's own stream
// for the reference decoder. Empty when cjpeg is missing. Pictures are made
// once per process.
struct MovieJpeg {
    std::vector<u8> stream, original;
};
inline const MovieJpeg &make_jpeg(int w, int h, u32 seed) {
    static std::map<std::tuple<int, int, u32>, MovieJpeg> made;
    auto key = std::make_tuple(w, h, seed);
    if (auto it = made.find(key); it != made.end())
        return it->second;
    MovieJpeg &j = made[key];
    j.original = jref_cjpeg(jref_image(w, h, seed), w, h, "-quality 75 -sample 2x2,1x1,1x1",
                            std::filesystem::temp_directory_path().string());
    std::vector<u8> header, scan;
    if (!j.original.empty() && jref_split(j.original, &header, &scan)) {
        j.stream = header;
        j.stream.insert(j.stream.end(), scan.begin(), scan.end());
    }
    return j;
}
