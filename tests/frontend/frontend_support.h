// Helpers shared by the front end's tests: temporary folders and files, the
// test boot ROM and capture of the front end's log lines.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/types.h"
#include "tests/support/test_files.h"

namespace fe_test {

// A folder under TMPDIR, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrum-fe-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        char *p = mkdtemp(buf.data());
        EXPECT_NE(p, nullptr);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty())
            nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }

  private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
        ::remove(p);
        return 0;
    }
};

using ::read_file;
using ::write_file;

inline bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline ino_t inode(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A boot ROM image of `size` bytes whose first word is `first`.
inline std::vector<u8> rom_image(size_t size, u32 first) {
    std::vector<u8> v(size, 0x5A);
    for (size_t i = 0; i < 4 && i < size; i++)
        v[i] = static_cast<u8>(first >> (8 * i));
    return v;
}

inline std::string testrom_path() { return std::string(KESTRUM_GUEST_DIR) + "/testrom.bin"; }

// printf-style log lines captured from a retro_log_printf_t.
struct LogLine {
    int level;
    std::string text;
};

inline std::string vformat(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

inline bool has_line(const std::vector<LogLine> &lines, int level, const std::string &text) {
    for (const auto &l : lines) {
        if (l.level == level && l.text == text)
            return true;
    }
    return false;
}

inline int count_containing(const std::vector<LogLine> &lines, const std::string &part) {
    int n = 0;
    for (const auto &l : lines) {
        if (l.text.find(part) != std::string::npos)
            n++;
    }
    return n;
}

} // namespace fe_test
