// What every test may capture or set for its own duration: the log lines
// written while a capture lives, and environment variables restored at the
// end of a scope.
#pragma once
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/log.h"

// Collects the log lines written while it lives: `out` and `err` by stream,
// `text` both in order. Captures nest: the latest one takes the lines and
// hides them from those made before it (so a capture named `quiet` silences
// a stretch of a test), except for a LogTap, which passes them on; when it
// ends, the one before it takes over again.
class LogCapture {
  public:
    std::string out, err, text;

    LogCapture() : LogCapture(false) {}
    ~LogCapture() {
        LogCapture **p = &top();
        while (*p && *p != this)
            p = &(*p)->below_;
        if (*p)
            *p = below_;
        if (top())
            log_set_sink(&LogCapture::sink, top());
        else
            log_set_sink(nullptr, nullptr);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear() { out.clear(), err.clear(), text.clear(); }
    size_t count(const std::string &needle) const {
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            n++;
        return n;
    }
    bool contains(const std::string &needle) const { return text.find(needle) != std::string::npos; }

  protected:
    explicit LogCapture(bool pass_down) : pass_down_(pass_down), below_(top()) {
        top() = this;
        log_set_sink(&LogCapture::sink, this);
    }

  private:
    bool pass_down_;
    LogCapture *below_;

    static LogCapture *&top() {
        static LogCapture *t = nullptr;
        return t;
    }
    static void sink(void *user, int stream, const char *t) {
        for (LogCapture *c = (LogCapture *)user; c; c = c->pass_down_ ? c->below_ : nullptr) {
            (stream == LOG_STDERR ? c->err : c->out) += t;
            c->text += t;
        }
    }
};

// A capture that also passes every line on to the capture before it.
struct LogTap : LogCapture {
    LogTap() : LogCapture(true) {}
};

// Sets environment variables for the life of the object and makes the values
// kept once per process be read again; restores everything afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const char *name, const char *value) { set(name, value); }
    ScopedEnv(std::initializer_list<std::pair<const char *, const char *>> vars) {
        for (auto &v : vars)
            set(v.first, v.second);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    // A null value unsets the variable.
    void set(const char *name, const char *value) {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        env_reset_cache();
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
        env_reset_cache();
    }

  private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};
