// The system flash and memory card files, and the console language.
//
// Both files are read whole at load and written back whole at unload, only
// when their contents changed: each has a copy of the image as last read or
// written, and a guest that rewrites the same bytes (a boot sequence that
// formats the card's header every time) costs no write. A write never loses
// the previous file: the bytes go to "<file>.tmp" in the same folder, are
// flushed to the disk and then renamed over the old file. A file reached
// through a symbolic link is replaced at the link's target, so the link
// stays. A write the host refuses (a full disk, a file-size limit) fails
// with the old file in place and no ".tmp" left behind.
#include "frontend/console.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"
#include "hw/soc.h"
#include "hw/storage.h"

namespace {

// Reads up to max bytes of an open file into buf. False on a read error.
bool read_up_to(FILE *f, u8 *buf, u32 max, u32 *got) {
    size_t n = std::fread(buf, 1, max, f);
    *got = static_cast<u32>(n);
    return !std::ferror(f);
}

std::string parent_dir(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

} // namespace

namespace {

// Follows symbolic links from path to the file they finally name (which may
// not exist yet). Saves are often kept elsewhere through a link: writing to
// the target keeps the link and gives the target the new bytes. Empty when a
// link cannot be read or the chain is too long (a loop).
std::string resolve_links(const char *path) {
    std::string p = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0)
            return errno == ENOENT ? p : std::string();
        if (!S_ISLNK(st.st_mode))
            return p;
        char target[PATH_MAX];
        ssize_t n = ::readlink(p.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
            return std::string();
        std::string t(target, static_cast<size_t>(n));
        p = t[0] == '/' ? t : parent_dir(p.c_str()) + "/" + t;
        if (p.size() >= PATH_MAX)
            return std::string();
    }
    return std::string();
}

// Holds SIGXFSZ back on this thread while a save file is written. Past the
// process's file-size limit (ulimit -f) a write would raise it, and its
// default action ends the whole frontend, unsaved work and all; held back,
// the write fails with EFBIG like any other refused write, and the signal it
// left pending is taken off the thread before the old mask returns. Other
// threads and the process's handling of the signal are left alone.
struct FileSizeSignalHold {
    sigset_t held, old;
    bool was_pending = false;
    FileSizeSignalHold() {
        sigemptyset(&held);
        sigaddset(&held, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &held, &old);
        sigset_t pending;
        was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalHold() {
        sigset_t pending;
        if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
            const timespec now = {0, 0};
            while (sigtimedwait(&held, nullptr, &now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    FileSizeSignalHold(const FileSizeSignalHold &) = delete;
    FileSizeSignalHold &operator=(const FileSizeSignalHold &) = delete;
};

// Writes all bytes to fd; false (errno set) when the host refuses any.
bool write_all(int fd, const u8 *bytes, u64 size) {
    FileSizeSignalHold hold;
    u64 done = 0;
    while (done < size) {
        size_t chunk = size - done > (1u << 20) ? (1u << 20) : static_cast<size_t>(size - done);
        ssize_t n = ::write(fd, bytes + done, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<u64>(n);
    }
    return true;
}

} // namespace

bool console_write_file_atomic(const char *link_path, const u8 *bytes, u64 size) {
    if (!link_path || !*link_path || (!bytes && size))
        return false;
    const std::string resolved = resolve_links(link_path);
    if (resolved.empty())
        return false;
    const char *path = resolved.c_str();
    std::string tmp = resolved + ".tmp";
    if (tmp.size() >= PATH_MAX)
        return false;
    // A leftover of an interrupted write (or a pipe or link placed there) is
    // removed, and the temporary file is always a new regular file.
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, bytes, size);
    int err = ok ? 0 : errno;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err; // the caller's report names the first refusal
        return false;
    }
    // Make the rename itself durable; a folder that cannot be synced does
    // not undo the write.
    int dfd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool console_load_sysflash(Console *c, const char *path) {
    if (!c || !c->soc || !path)
        return false;
    FILE *f = file_open_regular(path);
    if (f) {
        u8 *scratch = static_cast<u8 *>(std::malloc(SYSFLASH_SIZE));
        u32 got = 0;
        bool ok = scratch && read_up_to(f, scratch, SYSFLASH_SIZE, &got);
        std::fclose(f);
        if (!ok) {
            std::free(scratch);
            return false;
        }
        sysflash_load(c->soc, scratch, got);
        std::free(scratch);
    } else if (errno != ENOENT) {
        // Only a file that does not exist is a missing file: any other
        // failure must not lead to the file being replaced.
        return false;
    }
    std::free(c->sysflash_shadow);
    c->sysflash_shadow = static_cast<u8 *>(std::malloc(SYSFLASH_SIZE));
    if (c->sysflash_shadow)
        std::memcpy(c->sysflash_shadow, sysflash_data(c->soc, nullptr), SYSFLASH_SIZE);
    return true;
}

bool console_save_sysflash(Console *c, const char *path) {
    if (!c || !c->soc || !path)
        return false;
    const u8 *image = sysflash_data(c->soc, nullptr);
    if (!image)
        return false;
    if (c->sysflash_shadow && std::memcmp(c->sysflash_shadow, image, SYSFLASH_SIZE) == 0)
        return true;
    if (!console_write_file_atomic(path, image, SYSFLASH_SIZE))
        return false;
    if (!c->sysflash_shadow)
        c->sysflash_shadow = static_cast<u8 *>(std::malloc(SYSFLASH_SIZE));
    if (c->sysflash_shadow)
        std::memcpy(c->sysflash_shadow, image, SYSFLASH_SIZE);
    return true;
}

bool console_load_memcard(Console *c, const char *path) {
    if (!c || !c->soc || !path)
        return false;
    FILE *f = file_open_regular(path);
    bool ok;
    if (!f) {
        if (errno != ENOENT)
            return false;
        ok = memcard_load(c->soc, nullptr, 0);
    } else {
        u8 *scratch = static_cast<u8 *>(std::malloc(MEMCARD_SIZE));
        u32 got = 0;
        ok = scratch && read_up_to(f, scratch, MEMCARD_SIZE, &got);
        std::fclose(f);
        if (ok)
            ok = memcard_load(c->soc, scratch, got);
        std::free(scratch);
    }
    // The card as it now stands is what the file holds (or what a new file
    // would start from): a save compares against it. Without the copy every
    // changed card is written.
    std::free(c->memcard_shadow);
    c->memcard_shadow = nullptr;
    u32 size = 0;
    const u8 *image = ok ? memcard_data(c->soc, &size) : nullptr;
    if (image && size == MEMCARD_SIZE) {
        c->memcard_shadow = static_cast<u8 *>(std::malloc(MEMCARD_SIZE));
        if (c->memcard_shadow)
            std::memcpy(c->memcard_shadow, image, MEMCARD_SIZE);
    }
    return ok;
}

bool console_save_memcard(Console *c, const char *path) {
    if (!c || !c->soc || !path)
        return false;
    u32 size = 0;
    const u8 *image = memcard_data(c->soc, &size);
    if (!image || size == 0 || !memcard_dirty(c->soc, 0))
        return true;
    // Commands ran, but the bytes are those of the file: nothing to write.
    if (c->memcard_shadow && size == MEMCARD_SIZE && std::memcmp(c->memcard_shadow, image, size) == 0) {
        memcard_dirty(c->soc, 1);
        return true;
    }
    if (!console_write_file_atomic(path, image, size))
        return false; // the changed flag stays set
    memcard_dirty(c->soc, 1);
    if (size == MEMCARD_SIZE) {
        if (!c->memcard_shadow)
            c->memcard_shadow = static_cast<u8 *>(std::malloc(MEMCARD_SIZE));
        if (c->memcard_shadow)
            std::memcpy(c->memcard_shadow, image, MEMCARD_SIZE);
    }
    return true;
}

bool console_set_language(Console *c, const char *code) {
    if (!c || !c->soc)
        return false;
    static const struct {
        const char *name;
        int code;
    } table[] = {{"bios", 0}, {"en-us", 127}, {"en-uk", 126}, {"fr", 125}, {"es", 124}, {"de", 123}, {"nl", 122}};
    int value = -1;
    if (!code) {
        value = 0;
    } else {
        for (const auto &e : table) {
            if (std::strcmp(code, e.name) == 0)
                value = e.code;
        }
    }
    if (value < 0)
        return false;
    return sysflash_set_language(c->soc, value);
}
