// Log lines captured from every thread (the JIT's watchdog prints from its
// own), for one test. Install it before the bridge starts and let it go after
// the bridge has stopped, so no thread prints around the sink change.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/log.h"

class JitLogLines {
  public:
    JitLogLines() { log_set_sink(&JitLogLines::sink, this); }
    ~JitLogLines() { log_set_sink(nullptr, nullptr); }

    // Complete lines so far that begin with prefix (all with an empty one).
    std::vector<std::string> lines(const std::string &prefix = "") {
        std::lock_guard<std::mutex> g(lock_);
        return lines_locked(prefix);
    }
    // Waits until `count` lines begin with prefix or the time is up.
    bool wait_for(const std::string &prefix, size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(lock_);
        return changed_.wait_for(lk, limit, [&] { return lines_locked(prefix).size() >= count; });
    }

  private:
    std::vector<std::string> lines_locked(const std::string &prefix) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text_.substr(start, nl - start);
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        }
        return out;
    }
    static void sink(void *user, int, const char *t) {
        JitLogLines *c = static_cast<JitLogLines *>(user);
        {
            std::lock_guard<std::mutex> g(c->lock_);
            c->text_ += t;
        }
        c->changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
};

// Environment variables for one test; the once-per-process settings are
// read again on both sides.
class JitEnvScope {
  public:
    JitEnvScope(std::initializer_list<std::pair<const char *, const char *>> vars) {
        for (const auto &v : vars) {
            setenv(v.first, v.second, 1);
            names_.push_back(v.first);
        }
        env_reset_cache();
    }
    ~JitEnvScope() {
        for (const char *n : names_)
            unsetenv(n);
        env_reset_cache();
    }

  private:
    std::vector<const char *> names_;
};
