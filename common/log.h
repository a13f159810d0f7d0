// One sink for the hardware's log lines.
//
// The emulated hardware reports on standard output ("[HW] ...") and standard
// error ("[DBG] ..."). Every such line goes through log_out / log_err so that
// tests can capture them: log_set_sink redirects both streams to a function
// until it is called again with null. Without a sink the text goes to the
// process's stdout / stderr unchanged.
#pragma once
#include "common/types.h"

enum LogStream : int { LOG_STDOUT = 1, LOG_STDERR = 2 };

typedef void (*LogSinkFn)(void *user, int stream, const char *text);

void log_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text as is (no formatting) on the given stream.
void log_write(int stream, const char *text);
// Flush the process's standard output (and error).
void log_flush();

void log_set_sink(LogSinkFn fn, void *user);
