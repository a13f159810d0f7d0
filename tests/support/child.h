// A stretch of a test run in a child process (a fork of the test's): for what
// a process cannot take back once done, a file-size limit or a signal's
// handling. The body returns 0 when it saw what it should, or a code of its
// own that names the check that failed.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

template <typename Body>
::testing::AssertionResult run_in_child(Body body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return ::testing::AssertionFailure() << "waitpid failed";
    if (WIFSIGNALED(status))
        return ::testing::AssertionFailure() << "the child died of signal " << WTERMSIG(status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status);
    return ::testing::AssertionSuccess();
}
