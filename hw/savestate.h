// Save states: the whole emulated machine in one byte buffer.
//
// Layout, each part right behind the previous one:
//   StateHeader (32 bytes, eight little-endian u32 words)
//   the CPU record (Arm9Cpu) as it lies in memory
//   the machine state (Soc) as it lies in memory
//   RAM (16 MB), the system flash image (64 KB)
//   the graphics engine's block (GeSaveBlock)
// The front end appends the framebuffer behind these parts.
//
// The two records are stored as their in-memory images, so a state only loads
// into a build with the same record layout: header word 7 carries a
// fingerprint of the layouts, and a state with another one is refused. Host
// pointers are written as zero (a load keeps the running machine's), so two
// saves of the same machine are byte for byte the same. A load checks every
// stored field that indexes an array or divides before it changes anything,
// and refuses the state with the machine untouched when one is out of range.
#pragma once
#include "common/types.h"

struct Soc;
struct Arm9Cpu;
struct UartState;
struct IntCtrl;
struct SndBlock;
struct Cdsp;
struct ZdspBlock;
struct GeState;
struct SysFlash;
struct TimerBlock;

struct StateHeader {
    u32 words[8];   // "KSVS", version 1, part sizes, layout fingerprint
};

constexpr u32 STATE_HEADER_SIZE = 32;
constexpr u32 STATE_MAGIC = 0x5356534Bu;   // the bytes "KSVS" read as a little-endian word
constexpr u32 STATE_VERSION = 1;

// Fingerprint of the layouts of Arm9Cpu, Soc (every field and the blocks
// embedded in it) and GeSaveBlock; header word 7.
u32 soc_state_fingerprint();
// True when the layout tables behind the fingerprint and the padding list
// still cover every field of their records (a test checks it).
bool soc_state_tables_complete();
// The header a state of the running build carries.
StateHeader soc_state_header();

u64 soc_state_size(Soc *s);
// Fails without writing when the buffer is too small.
bool soc_state_save(Soc *s, u8 *buf, u64 size);
// Fails with the machine unchanged when the buffer is too small, the header
// differs from the running build's, a stored field is out of range or the
// scratch copy cannot be allocated.
bool soc_state_load(Soc *s, const u8 *buf, u64 size);

// ---------------------------------------------------------------------------
// Per-block checks of a stored machine, one per block (savestate.cpp). Each
// returns false when a field the block uses as an index, a length or a
// divisor is out of range. The owner of a block extends its check when the
// block gains such fields.
// ---------------------------------------------------------------------------
bool cpu_state_valid(const Arm9Cpu *cpu);
bool clock_state_valid(const Soc *s);          // cpu_hz, timer_hz, audio and timer remainders
bool ve_state_valid(const Soc *s);             // video size
bool timer_state_valid(const TimerBlock *t);
bool ic_state_valid(const IntCtrl *ic);
bool uart_state_valid(const UartState *u);
bool sysflash_state_valid(const SysFlash *f);
bool cdsp_state_valid(const Cdsp *sp);
bool zdsp_state_valid(const ZdspBlock *d);
bool snd_state_valid(const SndBlock *b);
bool ge_state_valid(const GeState *ge);
bool ge_block_valid(const u8 *block);          // the GeSaveBlock bytes
bool sched_state_valid(const Soc *s);
// Every check above over a whole stored machine.
bool soc_stored_state_valid(const Soc *s, const Arm9Cpu *cpu, const u8 *ge_block);
