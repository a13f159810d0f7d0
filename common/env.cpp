#include "common/env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct CachedVar {
    std::string name;
    bool set;
    std::string value;
};

// A handful of names at most; a plain list is enough. The list only grows
// until it is reset, so the pointers handed out stay valid until then.
std::vector<CachedVar *> g_cache;
std::mutex g_lock;
u32 g_epoch;

} // namespace

const char *env_get(const char *name) { return std::getenv(name); }

bool env_is_set(const char *name) { return std::getenv(name) != nullptr; }

const char *env_get_once(const char *name) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (CachedVar *v : g_cache)
        if (v->name == name)
            return v->set ? v->value.c_str() : nullptr;
    const char *now = std::getenv(name);
    CachedVar *v = new CachedVar{name, now != nullptr, now ? now : ""};
    g_cache.push_back(v);
    return v->set ? v->value.c_str() : nullptr;
}

bool env_is_set_once(const char *name) { return env_get_once(name) != nullptr; }

void env_reset_cache() {
    std::lock_guard<std::mutex> guard(g_lock);
    for (CachedVar *v : g_cache)
        delete v;
    g_cache.clear();
    g_epoch++;
}

u32 env_cache_epoch() { return g_epoch; }
