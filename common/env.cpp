#include "common/env.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

struct CachedVar {
    std::string name;
    bool set;
    std::string value;
};

// A handful of names at most; a plain list is enough. A deque never moves
// its elements, so the values handed out stay valid until the next reset.
// It is never destroyed: values handed out must outlive static destructors
// of other modules that may still read them at exit.
std::deque<CachedVar> &g_cache = *new std::deque<CachedVar>;
std::mutex g_lock;
u32 g_epoch;

} // namespace

const char *env_get(const char *name) { return std::getenv(name); }

bool env_is_set(const char *name) { return std::getenv(name) != nullptr; }

const char *env_get_once(const char *name) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const CachedVar &v : g_cache)
        if (v.name == name)
            return v.set ? v.value.c_str() : nullptr;
    const char *now = std::getenv(name);
    g_cache.push_back(CachedVar{name, now != nullptr, now ? now : ""});
    const CachedVar &v = g_cache.back();
    return v.set ? v.value.c_str() : nullptr;
}

bool env_is_set_once(const char *name) { return env_get_once(name) != nullptr; }

void env_reset_cache() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_cache.clear();
    g_epoch++;
}

u32 env_cache_epoch() { return g_epoch; }
