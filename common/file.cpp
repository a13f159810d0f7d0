/*
 * Opens a path as a read-only stdio stream only when it names a regular file. O_NONBLOCK keeps a
 * named pipe from blocking the open; fstat on the descriptor then rejects anything else.
 */
#include "common/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *file_open_regular(const char *path) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    const bool stat_ok = fstat(fd, &st) == 0;
    if (!stat_ok || !S_ISREG(st.st_mode)) {
        const int err = stat_ok && S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        // close may overwrite errno, so fdopen's error is saved and restored.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}
