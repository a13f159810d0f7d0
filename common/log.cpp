/*
 * Sends formatted log text to a sink the host installs, or to stdout or stderr when no sink is
 * set. Each message is first formatted into a 512-byte stack buffer; longer ones are formatted
 * again into a heap string sized from the first pass. A cap joins a global list at its first use,
 * so log_caps_reset and log_caps_suppressed reach every cap that has been used.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
LogSinkFn g_sink;
void *g_sink_user;
LogCap *g_caps;

void emit(int stream, const char *fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    // The first pass formats from a copy, because vsnprintf consumes the va_list and the original
    // is needed for a second pass.
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    if ((size_t)n < sizeof small) {
        log_write(stream, small);
        return;
    }
    // The extra byte holds the terminator; a 700-character message gets a 701-byte buffer.
    std::string big((size_t)n + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    log_write(stream, big.c_str());
}
} // namespace

void log_write(int stream, const char *text) {
    if (g_sink) {
        g_sink(g_sink_user, stream, text);
        return;
    }
    std::fputs(text, stream == LOG_STDERR ? stderr : stdout);
}

void log_out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_STDOUT, fmt, ap);
    va_end(ap);
}

void log_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_STDERR, fmt, ap);
    va_end(ap);
}

void log_flush() {
    std::fflush(stdout);
    std::fflush(stderr);
}

void log_set_sink(LogSinkFn fn, void *user) {
    g_sink = fn;
    g_sink_user = user;
}

void log_get_sink(LogSinkFn *fn, void **user) {
    *fn = g_sink;
    *user = g_sink_user;
}

bool log_cap_take(LogCap *cap, int stream) {
    if (!cap->listed) {
        cap->listed = true;
        cap->next = g_caps;
        g_caps = cap;
    }
    // Up to limit lines pass; after that each line is counted as suppressed.
    if (cap->printed < cap->limit) {
        cap->printed++;
        return true;
    }
    // The notice prints only on the first suppressed line of a cap, and prints again only after
    // log_caps_reset clears the count.
    if (cap->suppressed++ == 0) {
        char line[160];
        std::snprintf(line, sizeof line, "%s: further lines suppressed\n", cap->what);
        log_write(stream, line);
    }
    return false;
}

void log_out_capped(LogCap *cap, const char *fmt, ...) {
    if (!log_cap_take(cap, LOG_STDOUT))
        return;
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_STDOUT, fmt, ap);
    va_end(ap);
}

void log_err_capped(LogCap *cap, const char *fmt, ...) {
    if (!log_cap_take(cap, LOG_STDERR))
        return;
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_STDERR, fmt, ap);
    va_end(ap);
}

void log_caps_reset() {
    for (LogCap *c = g_caps; c; c = c->next) {
        c->printed = 0;
        c->suppressed = 0;
    }
}

u64 log_caps_suppressed() {
    u64 n = 0;
    for (LogCap *c = g_caps; c; c = c->next)
        n += c->suppressed;
    return n;
}
