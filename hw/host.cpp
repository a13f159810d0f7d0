/*
 * Wraps a machine in a host record that owns its CPU, a copy of the boot ROM, an empty disc image
 * and the framebuffer, and offers load, run, RAM dump and summary calls on it. soc_host_load reads
 * the file into a scratch buffer and hands it to soc_host_create, which allocates the parts,
 * copies the ROM and builds the machine through soc_host_build. Every failure after the record is
 * allocated goes through soc_host_destroy, which releases whatever parts were made.
 */
#include "hw/host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cd/cd_image.h"
#include "common/file.h"
#include "hw/soc.h"

Soc *soc_host_build(const SocParts &p) {
    // Rejects missing parts and ROM sizes outside 1..SOC_ROM_MAX before anything is created; the
    // sample sink is installed only once a machine exists.
    if (!p.cpu || !p.rom || p.rom_size == 0 || p.rom_size > SOC_ROM_MAX || !p.disc)
        return nullptr;
    Soc *s = soc_create(p.cpu, p.rom, p.rom_size, p.disc, p.framebuffer, p.use_jit);
    if (s && p.sink)
        soc_set_sample_sink(s, p.sink_user, p.sink);
    return s;
}

SocHost *soc_host_create(const u8 *rom, u32 size, bool use_jit) {
    if (size == 0 || size > SOC_ROM_MAX)
        return nullptr;
    // calloc leaves every pointer null, so a failed allocation below hands soc_host_destroy a
    // record whose later parts are still null.
    SocHost *h = (SocHost *)std::calloc(1, sizeof(SocHost));
    if (!h)
        return nullptr;
    h->rom = soc_alloc_rom_image(size);
    h->disc = cd_image_create();
    h->framebuffer = (u32 *)std::calloc((size_t)SOC_FB_WIDTH * SOC_FB_HEIGHT, 4);
    if (!h->rom || !h->disc || !h->framebuffer) {
        soc_host_destroy(h);
        return nullptr;
    }
    // The machine gets the host's own ROM image, so the caller may free its buffer afterwards, as
    // soc_host_load does.
    std::memcpy(h->rom, rom, size);
    h->rom_size = size;
    h->soc = soc_host_build(SocParts{.cpu = &h->cpu,
                                     .rom = h->rom,
                                     .rom_size = size,
                                     .disc = h->disc,
                                     .framebuffer = h->framebuffer,
                                     .use_jit = use_jit});
    if (!h->soc) {
        soc_host_destroy(h);
        return nullptr;
    }
    return h;
}

SocHost *soc_host_load(const char *path, char *err, size_t errlen, bool use_jit) {
    // Regular files only, opened without waiting: a named pipe handed over
    // as the ROM must not block the runner.
    FILE *f = file_open_regular(path);
    if (!f) {
        if (errno == EISDIR || errno == EINVAL)
            std::snprintf(err, errlen, "%s is not a regular file", path);
        else
            std::snprintf(err, errlen, "cannot open %s", path);
        return nullptr;
    }
    u8 *buf = (u8 *)std::malloc(SOC_ROM_MAX + 1);
    // Reading one byte past the limit catches oversized files: a file of SOC_ROM_MAX + 5 bytes
    // yields n = SOC_ROM_MAX + 1, which the size check then rejects.
    size_t n = buf ? std::fread(buf, 1, SOC_ROM_MAX + 1, f) : 0;
    std::fclose(f);
    if (!buf || n == 0 || n > SOC_ROM_MAX) {
        std::snprintf(err, errlen, "%s: a boot ROM holds 1 byte to 2 MB", path);
        std::free(buf);
        return nullptr;
    }
    SocHost *h = soc_host_create(buf, (u32)n, use_jit);
    std::free(buf);
    if (!h)
        std::snprintf(err, errlen, "cannot create the machine");
    return h;
}

void soc_host_destroy(SocHost *h) {
    if (!h)
        return;
    soc_destroy(h->soc);
    cd_image_free(h->disc);
    std::free(h->framebuffer);
    soc_free_rom_image(h->rom);
    std::free(h);
}

void soc_host_run_frames(SocHost *h, u64 frames) {
    for (u64 i = 0; i < frames; i++)
        soc_run_frame(h->soc);
}

bool soc_host_dump_ram(SocHost *h, u32 addr, u32 len, const char *path) {
    // Unsigned arithmetic: an address below the RAM base wraps to a huge offset and fails the
    // first test, and comparing len with the bytes left avoids overflowing off + len.
    u32 off = addr - SOC_RAM_BASE;
    if (off >= SOC_RAM_SIZE || len > SOC_RAM_SIZE - off)
        return false;
    FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(h->soc->ram + off, 1, len, f) == len;
    // fclose is checked as well, since a buffered write error may only show up when the file
    // closes.
    return std::fclose(f) == 0 && ok;
}

void soc_host_summary(SocHost *h, FILE *f) {
    const Soc *s = h->soc;
    const Arm9Cpu &c = h->cpu;
    std::fprintf(f, "frames %llu\ncycles %llu\ncpu_hz %u\ntimer_hz %u\n", (unsigned long long)s->frame,
                 (unsigned long long)c.cycles, s->cpu_hz, s->timer_hz);
    for (int i = 0; i < 16; i++)
        std::fprintf(f, "r%d %08X\n", i, c.r[i]);
    std::fprintf(f, "cpsr %08X\nirqs %llu\nreset_status %u\nsoft_resets %u\n", c.cpsr, (unsigned long long)s->irq_count,
                 s->sysctrl.reset_status, s->sched.soft_resets);
}
