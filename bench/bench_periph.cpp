// Peripheral benchmark: DMA moves within RAM and word copies through the bus,
// SPI memory-card reads and controller packets framed into a UART ring, each
// driven through the bus callbacks as guest stores would, with their rates.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "hw/host.h"
#include "hw/soc.h"
#include "hw/storage.h"
#include "hw/uart.h"

static void quiet(void *, int, const char *) {}

template <class F>
static double seconds(F &&f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    log_set_sink(quiet, nullptr);
    static u8 rom[8192];
    SocHost *h = soc_host_create(rom, sizeof rom);
    if (!h) {
        std::fprintf(stderr, "bench_periph: no machine\n");
        return 1;
    }
    Soc *s = h->soc;
    const u32 DMA = 0xBC000000, RAM = 0x10000000;

    // DMA: 4,092-byte moves inside RAM and 4,092-byte word copies from ROM.
    auto dma_rate = [&](u32 src, const char *what) {
        soc_write32(s, DMA + 0x100, 0x203FF); // 1,023 words
        soc_write32(s, DMA + 0x104, src);
        soc_write32(s, DMA + 0x108, RAM + 0x100000);
        const int n = 20000;
        double t = seconds([&] {
            for (int i = 0; i < n; i++)
                soc_write32(s, DMA + 0x10, 1);
        });
        std::printf("bench_periph: DMA %s: %d transfers of 4,092 bytes in %.3f s, %.0f MB/s, %.2f us each\n", what, n,
                    t, n * 4092.0 / t / 1e6, t / n * 1e6);
    };
    dma_rate(RAM, "RAM to RAM");
    dma_rate(0x0, "ROM to RAM (word path)");

    // SPI: 64-bit memory-card reads (four data bytes each).
    memcard_load(s, nullptr, 0);
    soc_write32(s, 0x90000000 + 0x80 + 0x14, 0); // select the card
    {
        const int n = 1000000;
        double t = seconds([&] {
            for (int i = 0; i < n; i++) {
                soc_write32(s, 0xA100001C, 0x03000000u | ((u32)i * 4 & 0x7FFFFF));
                soc_write32(s, 0xA1000004, (63u << 16) | 1);
                (void)soc_read32(s, 0xA1000020);
            }
        });
        std::printf("bench_periph: SPI card reads: %d transfers in %.3f s, %.2f M transfers/s\n", n, t, n / t / 1e6);
    }

    // UART: pad-status packets framed and drained.
    soc_write32(s, 0x90020004, 1);
    {
        const int n = 1000000;
        const u8 status[6] = {0xF1, 0x07, 0x00, 0x01, 0x04, 0x00};
        double t = seconds([&] {
            for (int i = 0; i < n; i++) {
                uart_rx_packet(s, 0, status, 6);
                s->uart[0].rx_count = 0;
            }
        });
        std::printf("bench_periph: UART framing: %d packets of 6 bytes in %.3f s, %.1f ns each\n", n, t, t / n * 1e9);
    }
    soc_host_destroy(h);
    return 0;
}
