// The console object: everything one loaded game owns, from the CPU record
// and framebuffer to the machine state, plus the boot ROM search, the save
// files and the debug calls built on top of it.
#pragma once
#include <cstdio>
#include <libretro.h>
#include "common/types.h"
#include "cpu/arm9.h"

struct CdImage;
struct AudioRing;
struct Soc;

enum : u32 {
    CONSOLE_FB_WIDTH = 512,
    CONSOLE_FB_HEIGHT = 288,
    CONSOLE_FB_PIXELS = CONSOLE_FB_WIDTH * CONSOLE_FB_HEIGHT,
    CONSOLE_BIOS_MAX = 2 * 1024 * 1024,
    CONSOLE_BIOS_PAGE = 4096,
    CONSOLE_NO_ADDRESS = 0xFFFFFFFFu,
};

struct Console {
    Arm9Cpu cpu;
    CdImage *disc;
    AudioRing *ring;
    Soc *soc;
    // The boot ROM image, allocated zero-padded to a whole number of 4 KB
    // pages (soc_alloc_rom_image) so that reads at its end stay inside the
    // block; bios_size is the file's true size.
    u8 *bios;
    u32 bios_size;
    u32 framebuffer[CONSOLE_FB_PIXELS];
    // The system flash and the memory card as last read from or written to
    // their files (null: none taken; the image is then written whenever it
    // may have changed).
    u8 *sysflash_shadow;
    u8 *memcard_shadow;
};

// Log function of the front end: console_log_noop until retro_init installs
// the frontend's.
void console_log_noop(enum retro_log_level level, const char *fmt, ...);
extern retro_log_printf_t console_log;

// The console of the loaded game, or null (for tests and debuggers that
// reach the library from outside).
extern "C" Console *console_current();

// Creation and destruction.
Console *console_create(const char *disc_path);
// What the last console_create stopped at (CONSOLE_CREATED when it did not
// fail), and for a disc the reason the disc code gave, on one line without
// its log tags ("Cannot open: x.cue - line 3: ..."), or null.
enum ConsoleFailure {
    CONSOLE_CREATED,
    CONSOLE_NO_MEMORY,
    CONSOLE_BOOT_ROM_FAILED,
    CONSOLE_DISC_FAILED,
    CONSOLE_NO_MACHINE,
};
ConsoleFailure console_create_failure();
const char *console_disc_problem();
void console_destroy(Console *c);

// Boot ROM search settings and search.
void console_set_system_dir(const char *dir);
void console_set_bios_name(const char *name);
// The CPU choice for the next console: the JIT (default) or the interpreter.
void console_set_use_jit(bool use_jit);
const char *console_bios_rejected_path();
// After a failed search: what is wrong with the first candidate file that
// exists but cannot be used ("<path> is empty", "... is not a regular file",
// "... cannot be read", "... is too large ..."), or null when none exists.
const char *console_bios_problem();
bool console_bios_find(Console *c);
bool console_bios_try_file(Console *c, const char *path);
// Accepts a boot ROM image by its size and first word (the identification
// console_bios_try_file applies to the file's contents).
bool console_bios_identify(const u8 *bytes, u64 size);
// Joins a directory and a name with '/' into out (malloc'ed, freed by the
// caller). Fails, leaving *out null, when the result would be longer than
// the longest path the host accepts or cannot be allocated.
bool console_path_join(char **out, const char *dir, const char *name);

// Per-frame calls.
void console_run_frame(Console *c);
u32 *console_framebuffer(Console *c);
void console_video_size(Console *c, u32 *width, u32 *height);
AudioRing *console_audio_ring(Console *c);
void console_audio_sink(void *ring, const s16 *samples, u32 count);
void console_set_input(Console *c, u32 input);
u32 console_led_state(Console *c);
bool console_fastboot_active(Console *c);

// Save files (system flash and memory card) and the console language.
bool console_load_sysflash(Console *c, const char *path);
bool console_save_sysflash(Console *c, const char *path);
bool console_load_memcard(Console *c, const char *path);
bool console_save_memcard(Console *c, const char *path);
bool console_set_language(Console *c, const char *code);
// Writes bytes to path through path.tmp, fsync and rename: on any failure
// the old file is left as it was.
bool console_write_file_atomic(const char *path, const u8 *bytes, u64 size);

// Save states.
u64 console_state_size(Console *c);
bool console_save_state(Console *c, void *buffer, u64 size);
bool console_load_state(Console *c, const void *buffer, u64 size);
// The CPU that saved a state of this build's size: the JIT or the
// interpreter; unknown for a state saved before the JIT's block was added
// (or of another size).
enum ConsoleStateCpu { CONSOLE_STATE_CPU_UNKNOWN, CONSOLE_STATE_INTERPRETER, CONSOLE_STATE_JIT };
ConsoleStateCpu console_state_cpu(Console *c, const void *buffer, u64 size);

// Program loader and debug calls (no libretro entry point uses them).
bool console_load_program(Console *c, const char *path, u32 load_address, u32 entry);
u32 console_get_pc(Console *c);
u32 console_get_reg(Console *c, u32 index);
void console_set_reg(Console *c, u32 index, u32 value);
u32 console_get_cpsr(Console *c);
bool console_in_thumb(Console *c);
u32 console_read32(Console *c, u32 address);
u32 console_read8(Console *c, u32 address);
void console_write32(Console *c, u32 address, u32 value);
u32 console_step(Console *c);
void console_add_breakpoint(Console *c, u32 pc);
void console_remove_breakpoint(Console *c, u32 pc);
void console_clear_breakpoints(Console *c);
bool console_breakpoint_hit(Console *c);
u32 console_list_breakpoints(Console *c, u32 *out, u32 max);
int console_audio_query_stub(Console *c);
void console_set_uart_log(FILE *stream);
FILE *console_uart_log();
