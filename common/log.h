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
// The sink in place (null fn: the process's streams), so a caller can put a
// sink of its own in front of it for a while and give it back.
void log_get_sink(LogSinkFn *fn, void **user);

// Caps on the log lines a guest can make repeat without end (a soft reset in
// a loop, a register storm). A cap lets its first `limit` lines through, then
// prints one "<what>: further lines suppressed" line on the same stream, and
// from then on only counts; the machine's statistics report the count. Caps
// are process-wide objects that count per machine: creating a machine resets
// every cap (there is never more than one machine), and so can tests, which
// then pass in any order in one process.
struct LogCap {
    const char *what; // names the lines, with their tag: "[HW] soft reset"
    u32 limit;
    u32 printed;
    u64 suppressed;
    LogCap *next; // every cap used since the process started
    bool listed;
};
#define LOG_CAP(name, what, limit) static LogCap name = {what, limit, 0, 0, nullptr, false}

void log_out_capped(LogCap *cap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_err_capped(LogCap *cap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// True when the cap lets one more line through (for lines built in pieces);
// prints the suppression line on `stream` when the cap is reached.
bool log_cap_take(LogCap *cap, int stream);
void log_caps_reset();
// Lines suppressed by every cap since the last reset.
u64 log_caps_suppressed();
