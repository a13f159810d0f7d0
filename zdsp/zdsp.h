// DSP block: the ZDSP's program and data memories, the system view through
// which DMA, the DSP's windows and the movie player name memory, the DMA
// engine the ARM sees at 0xC0000000, the control words and doorbells of
// 0x900A0020-0x28 and 0x900A0100-0x118, and the start of the DSP by its run
// bit (where the movie firmware is replaced by the native player).
#pragma once
#include "common/state_block.h"
#include "common/types.h"
#include "zdsp/movie.h"
#include "zdsp/zdsp_core.h"

constexpr u32 ZDSP_DATA_SYS = 0xDC000000; // data memory in the system view
constexpr u32 ZDSP_PROG_SYS = 0xDC020000; // program memory in the system view
constexpr u32 ZDSP_MEM_BYTES = 0x20000;   // each memory, in bytes
constexpr u32 ZDSP_CHAIN_MAX = 4096;      // descriptors one channel start executes
// DMA work, in 16-bit units plus ZDSP_DMA_DESCRIPTOR_UNITS for each
// descriptor read. A frame's first ZDSP_DMA_FREE_UNITS cost no emulated
// time (more than any program loads in a frame: 1 MB); beyond them each unit
// stalls whoever started the chain a cycle, so a guest that restarts chains
// without end gets no more host work per frame than the bus could do. One
// chain copies at most ZDSP_DMA_CHAIN_WORK units (8 MB, a tenth of a second
// of bus time), so no single start holds the host up either.
constexpr u64 ZDSP_DMA_FREE_UNITS = 1u << 19;
constexpr u64 ZDSP_DMA_DESCRIPTOR_UNITS = 16;
constexpr u64 ZDSP_DMA_CHAIN_WORK = 1u << 22;
// The longest wait the DSP can owe: three chains (one running, two latched)
// of ZDSP_CHAIN_MAX descriptors of the largest count each.
constexpr u64 ZDSP_DMA_STALL_MAX = 3ull * ZDSP_CHAIN_MAX * (0x10000 + ZDSP_DMA_DESCRIPTOR_UNITS);
// Far more units than a frame can count (its cycles, the free share and a few
// chains); a stored count beyond it is not one a frame left.
constexpr u64 ZDSP_DMA_FRAME_UNITS_MAX = 1ull << 48;
constexpr u32 ZDSP_RAM_BASE = 0x10000000; // the RAM view the machine gives the block
constexpr u32 ZDSP_RAM_SIZE = 0x1000000;

// Told about every range of ARM RAM the block writes (DMA, window stores,
// the movie player's audio bytes and planes): addr is the ARM address.
typedef void (*ZdspRamWrittenFn)(void *user, u32 addr, u32 len);

struct ZdspBlock {
    u16 prog[65536]; // 1  program memory
    u16 data[65536]; // 2  data memory
    u8 *ram;         // 3  RAM view: ARM RAM (host pointer), base, size
    u32 ram_base;
    u32 ram_size;
    u32 dma[64];            // 4  DMA/status block, ARM 0xC0000000 + 4i
    u32 ctrl[72];           // 5  control words, ARM 0x900A0000 + 4i
    u64 descriptors_done;   // 6
    u64 units_moved;        // 7
    s32 trace_level;        // 8  VFLASH_DSPTRACE
    ZdspCore core;          // 9
    ZdspMemIf mem;          // 10 core memory interface
    u32 running;            // 11
    u32 fault_reported;     // 12
    u32 clock_hz;           // 13 cpu_hz, copied before every run
    MoviePlayerState movie; // 14
    // DMA work of the current frame and what the DSP owes for it.
    u64 dma_frame_units; // units counted since the frame started
    u64 dma_dsp_stall;   // cycles the DSP waits for chains it started
    u32 dma_latched;     // channels the DSP started while it waited
    u32 dma_cpu_latched; // channels the CPU started while stalled past the slice
    u32 dma_cpu_stalled; // a CPU start stalled the CPU in this slice
    // Always 0: the four bytes up to the 8-byte alignment of the host
    // references below, made a field so that a stored state holds a known
    // value there; a state with anything else in it is refused.
    u32 dma_reserved;
    // Host references set by the machine after zdsp_init; a loaded state
    // keeps the running machine's.
    ZdspRamWrittenFn ram_written;
    void *ram_written_user;
};

// Construction (zeroes the whole block) and reset (registers, core, flags;
// the memories and the movie player state stay).
void zdsp_init(ZdspBlock *d, u8 *ram, u32 ram_base, u32 ram_size);
void zdsp_reset(ZdspBlock *d);
void zdsp_set_ram_written(ZdspBlock *d, ZdspRamWrittenFn fn, void *user);

// ARM register access, offset = the address's low 16 bits (DMA/status
// block) or low 12 bits (control words), word-aligned.
u32 zdsp_dma_read(ZdspBlock *d, u32 offset);
// The ARM's write; returns the CPU cycles it stalls for (chain work beyond
// the frame's free share). `past_slice` tells that the CPU's cycle count is
// already past the end of the running slice: translated code runs on to the
// end of its block after a stall, and a start it makes then, after a stall
// in this slice, waits for the slice's end (zdsp_dma_slice_end).
u64 zdsp_dma_write(ZdspBlock *d, u32 offset, u32 value, bool past_slice = false);
// The DSP's write of a low half (the merged word). Work beyond the free
// share stalls the DSP; a start while it waits is run when the wait is over.
void zdsp_dma_write_dsp(ZdspBlock *d, u32 offset, u32 value);
u32 zdsp_ctrl_read(ZdspBlock *d, u32 offset);
void zdsp_ctrl_write(ZdspBlock *d, u32 offset, u32 value);
// The control word at `offset` as stored, without side effects or log lines.
u32 zdsp_ctrl_word(const ZdspBlock *d, u32 offset);
// Levels of the block's interrupt lines: bit 0 line 17, bit 1 line 18.
u32 zdsp_irq_lines(const ZdspBlock *d);

// The core's memory interface.
u16 zdsp_bus_read(void *ctx, u16 addr, u32 space);
void zdsp_bus_write(void *ctx, u16 addr, u16 value, u32 space);
// Host pointer of the 16-bit word the DSP names, or null (unmapped window,
// or a register half at the top of data space).
u8 *zdsp_memory_pointer(ZdspBlock *d, u16 addr, u32 space);
void zdsp_log_window(ZdspBlock *d, u16 addr, u32 space, bool write, u16 value);

// System view: host pointer of `len` bytes at system address `addr` when
// they lie wholly inside ARM RAM, data memory or program memory, else null.
u8 *zdsp_system_pointer(ZdspBlock *d, u32 addr, u32 len);
u32 zdsp_system_read32(ZdspBlock *d, u32 addr);
void zdsp_system_write32(ZdspBlock *d, u32 addr, u32 value);
// Reports a written system range to the RAM-written port (the part of it
// that lies in ARM RAM).
void zdsp_note_written(ZdspBlock *d, u32 addr, u32 len);

// DMA channel 0 or 1 runs its descriptor chain (the whole chain completes
// inside the call). Returns the cycles of its work beyond the frame's free
// share.
u64 zdsp_dma_start(ZdspBlock *d, u32 channel);
// Pays the DSP's wait from n cycles, running the starts it latched once the
// wait is over; returns the cycles left for the core.
u64 zdsp_dma_pay(ZdspBlock *d, u64 n);
// The end of a slice, after zdsp_run: runs the starts the CPU made while
// stalled and returns the CPU cycles they stall it for.
u64 zdsp_dma_slice_end(ZdspBlock *d);
// A new video frame: its DMA work starts free again.
void zdsp_frame_start(ZdspBlock *d);

// One slice: the native player when it is engaged, else the core.
void zdsp_run(ZdspBlock *d, u64 arm_cycles);

// Files "<prefix>p.bin", "<prefix>d.bin", "<prefix>regs.bin". Returns true
// when all three were written; each file that fails is reported.
bool zdsp_dump(const ZdspBlock *d, const char *prefix, u64 frame);
// The 736 bytes of "<prefix>regs.bin".
constexpr u32 ZDSP_REGS_DUMP_SIZE = 736;
void zdsp_regs_image(const ZdspBlock *d, u8 out[ZDSP_REGS_DUMP_SIZE]);

// The movie firmware's signature is in program memory.
bool zdsp_movie_firmware(const ZdspBlock *d);
// Whether log lines of the native player are on (VFLASH_HLELOG, once per
// process).
bool zdsp_hle_log();

// Save-state descriptor (zdsp_state.cpp). Its check accepts a stored block
// whose RAM view is the machine's 16 MB at 0x10000000 and whose movie player
// state indexes only what exists.
extern const StateBlock zdsp_state_block;
bool zdsp_state_valid(const ZdspBlock *stored);
