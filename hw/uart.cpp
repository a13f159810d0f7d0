// Not built yet: the UART registers read 0 and ignore writes, no packet
// reaches a receive ring and the lines stay low. soc_input_word is complete.
#include "hw/uart.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/env.h"
#include "hw/soc.h"

u32 uart_read(Soc *, u32, u32) { return 0; }
void uart_write(Soc *, u32, u32, u32) {}
void uart_update_irq(Soc *, u32) {}
void uart_rx_packet(Soc *, u32, const u8 *, u32) {}

namespace {
struct InputEntry {
    u32 mask;
    u64 first, end;
};
std::vector<InputEntry> g_input;
u32 g_input_epoch = ~0u;

void parse_input_entries() {
    g_input.clear();
    const char *v = env_get_once("VFLASH_INPUT");
    if (!v)
        return;
    const char *p = v;
    while (*p) {
        const char *semi = std::strchr(p, ';');
        size_t len = semi ? (size_t)(semi - p) : std::strlen(p);
        char piece[128];
        if (len < sizeof piece) {
            std::memcpy(piece, p, len);
            piece[len] = 0;
            unsigned long mask, first, end;
            if (std::sscanf(piece, "%lx@%lu-%lu", &mask, &first, &end) == 3)
                g_input.push_back({(u32)mask, (u64)first, (u64)end});
        }
        if (!semi)
            break;
        p = semi + 1;
    }
}
} // namespace

u32 soc_input_word(Soc *s) {
    if (g_input_epoch != env_cache_epoch()) {
        g_input_epoch = env_cache_epoch();
        parse_input_entries();
    }
    u32 w = s->input;
    for (const InputEntry &e : g_input)
        if (e.first <= s->frame && s->frame < e.end)
            w |= e.mask;
    return w;
}
