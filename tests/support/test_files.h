// Whole-file reads and writes for the tests.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "common/types.h"

// The bytes of a file, empty when it cannot be read.
inline std::vector<u8> read_file(const std::string &path) {
    std::vector<u8> bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        u8 buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

// Writes the file whole; false when it could not be written.
inline bool write_file(const std::string &path, const std::vector<u8> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}
