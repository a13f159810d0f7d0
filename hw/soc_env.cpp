// The console hardware's once-per-process settings (see soc_env.h).
#include "hw/soc_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "hw/dbg.h"

namespace {

SocEnv g_env;
u32 g_epoch = ~0u;

// The VFLASH_INPUT entries. The list grows with the entries (it is parsed
// once, off the hot path); when memory for it cannot be had, the entries
// parsed so far are kept and the rest are ignored with a warning.
SocInputEntry *g_input;
u32 g_input_count;
u32 g_input_room;

bool add_input_entry(const SocInputEntry &e) {
    if (g_input_count == g_input_room) {
        const u32 room = g_input_room ? g_input_room * 2 : 16;
        void *p = room > g_input_room ? std::realloc(g_input, (size_t)room * sizeof(SocInputEntry)) : nullptr;
        if (!p)
            return false;
        g_input = (SocInputEntry *)p;
        g_input_room = room;
    }
    g_input[g_input_count++] = e;
    return true;
}

// Entries "mask@first-end" joined by ';'.
void parse_input_entries() {
    g_input_count = 0;
    const char *v = env_get_once("VFLASH_INPUT");
    if (!v)
        return;
    // A private copy, cut into pieces at every ';'.
    char *text = strdup(v);
    if (!text) {
        log_err("[HW] VFLASH_INPUT: out of memory, the variable is ignored\n");
        return;
    }
    char *p = text;
    for (;;) {
        char *semi = std::strchr(p, ';');
        if (semi)
            *semi = 0;
        unsigned long mask, first, end;
        if (std::sscanf(p, "%lx@%lu-%lu", &mask, &first, &end) == 3 &&
            !add_input_entry({(u32)mask, (u64)first, (u64)end})) {
            log_err("[HW] VFLASH_INPUT: out of memory after %u entries, the rest are ignored\n", g_input_count);
            break;
        }
        if (!semi)
            break;
        p = semi + 1;
    }
    std::free(text);
}

void load(SocEnv &e) {
    e = SocEnv{};

    e.noidle = env_is_set_once("VFLASH_NOIDLE");
    const char *v = env_get_once("VFLASH_PADBITS");
    e.padbits_ok = v && std::sscanf(v, "%lx@%lu-%lu", &e.padbits, &e.padbits_from, &e.padbits_to) == 3;
    v = env_get_once("VFLASH_STICK");
    e.stick_ok = v && std::sscanf(v, "%lx,%lx@%lu-%lu", &e.stick_a, &e.stick_b, &e.stick_from, &e.stick_to) == 4;

    e.gpio_or = env_is_set_once("VFLASH_GPIOOR");
    if ((v = env_get_once("VFLASH_LID"))) {
        unsigned long first, end;
        if (std::sscanf(v, "%lu-%lu", &first, &end) == 2) {
            e.lid = true;
            e.lid_first = first;
            e.lid_end = end;
        }
    }
    // Numbers in C notation (decimal, 0x hexadecimal, 0 octal).
    if ((v = env_get_once("VFLASH_B0SET"))) {
        e.b0set = true;
        e.b0set_frame = std::strtoull(v, nullptr, 0);
    }
    if ((v = env_get_once("VFLASH_PWRHOLD"))) {
        e.pwrhold = true;
        e.pwrhold_frame = std::strtoull(v, nullptr, 0);
    }
    e.gpiob = env_is_set_once("VFLASH_GPIOB");

    v = env_get_once("VFLASH_HALF");
    e.half = v && std::strtol(v, nullptr, 10) != 0;

    e.nopad = env_is_set_once("VFLASH_NOPAD");
    parse_input_entries();
    e.input = g_input;
    e.input_count = g_input_count;

    e.gecap_count = 1;
    if ((v = env_get_once("VFLASH_GECAP"))) {
        const size_t len = std::strcspn(v, ",");
        e.gecap_bad_path = len == 0 || len > 511;
        e.gecap =
            !e.gecap_bad_path && std::sscanf(v, "%511[^,],%lu,%lu", e.gecap_path, &e.gecap_first, &e.gecap_count) >= 2;
    }
}

} // namespace

const SocEnv &soc_env() {
    if (g_epoch != env_cache_epoch()) {
        g_epoch = env_cache_epoch();
        load(g_env);
        dbg_settings_reloaded();
    }
    return g_env;
}
