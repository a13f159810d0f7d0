// A whole machine with its host-side parts (CPU record, padded boot ROM
// image, disc, framebuffer) for command-line tools, tests and benchmarks: the
// same pieces the console object holds, without the front end.
#pragma once
#include <cstdio>

#include "common/types.h"
#include "cpu/arm9.h"

struct Soc;
struct CdImage;

// What a machine is built on: the host-side parts its owner keeps (the
// console object, or a SocHost below) and where its samples go.
struct SocParts {
    Arm9Cpu *cpu;
    const u8 *rom;        // zero-padded to whole 4 KB pages (soc_alloc_rom_image)
    u32 rom_size;         // true size, 1 byte to 2 MB
    CdImage *disc;        // never null; an image that is open or not
    u32 *framebuffer;     // 512 x 288 pixels
    bool use_jit = false; // the front end's CPU option
    void *sink_user = nullptr;
    void (*sink)(void *user, const s16 *samples, u32 count) = nullptr; // null: samples are dropped
};

// Builds the machine on its parts: the one way the core makes a machine, for
// the console as for the tools, tests and benchmarks. Null on failure.
Soc *soc_host_build(const SocParts &parts);

struct SocHost {
    Arm9Cpu cpu;
    u8 *rom;          // zero-padded to whole 4 KB pages
    u32 rom_size;     // true size
    CdImage *disc;    // an image that is not open
    u32 *framebuffer; // 512 x 288 pixels
    Soc *soc;
};

// A machine booting the given ROM bytes (1 byte to 2 MB); null on failure.
SocHost *soc_host_create(const u8 *rom, u32 size, bool use_jit = false);
// The same from a ROM file; on failure null and a message in err.
SocHost *soc_host_load(const char *path, char *err, size_t errlen, bool use_jit = false);
void soc_host_destroy(SocHost *h);
void soc_host_run_frames(SocHost *h, u64 frames);
// Writes len bytes of guest RAM from addr (inside RAM) to a file.
bool soc_host_dump_ram(SocHost *h, u32 addr, u32 len, const char *path);
// Writes a short text summary of the machine (frame, cycles, registers,
// interrupt statistics) to f.
void soc_host_summary(SocHost *h, FILE *f);
