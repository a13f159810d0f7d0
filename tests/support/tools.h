// The host programs some tests build their references with (disc tools,
// audio and image converters). scripts/install-deps.sh installs every one of
// them, so a missing program is a broken set-up, not a reason to skip: the
// test fails and says which Debian package to install.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Whether an executable file of that name lies in one of PATH's folders (an
// empty entry is the working folder, as for the shell).
inline bool tool_on_path(const char *program) {
    const char *path = std::getenv("PATH");
    if (!program || !*program || !path)
        return false;
    for (const char *p = path;; p++) {
        const char *end = p;
        while (*end && *end != ':')
            end++;
        std::string file = end > p ? std::string(p, end) + "/" + program : std::string(program);
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        if (!*end)
            return false;
        p = end;
    }
}

// Success when the program is on PATH, else a failure naming the Debian
// package that provides it:
//     ASSERT_TRUE(require_tool("cuebreakpoints", "cuetools"));
inline ::testing::AssertionResult require_tool(const char *program, const char *package) {
    if (tool_on_path(program))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << program << " is not installed: install the Debian package " << package
                                         << " (scripts/install-deps.sh installs every tool the tests use)";
}
