// Opening files the guest's owner hands us (boot ROMs, save files, programs).
#pragma once
#include <cstdio>

// Opens an existing regular file for reading without ever waiting (a named
// pipe would block until someone writes to it). A folder, pipe or device
// fails with errno EISDIR or EINVAL; a missing file with ENOENT.
FILE *file_open_regular(const char *path);
