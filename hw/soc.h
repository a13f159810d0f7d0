// The machine state: one record holding the whole emulated console except
// the CPU record, which lives in the console object. Every peripheral block is
// a struct embedded here; creation, resets and destruction are in soc.cpp,
// the bus and its register dispatch in bus.cpp, the software TLB in tlb.cpp,
// the frame loop in sched.cpp (its diagnostics in dbg_frame.cpp), the timed
// deadlines in deadline.h and the once-per-process settings in soc_env.h. The
// large blocks (graphics engine, sound, DSP) meet the machine through one
// glue file each (ge_port, snd_port, dsp_port), which turns this record into
// the small port the block works on.
#pragma once
#include "common/state_block.h"
#include "common/types.h"
#include "cpu/arm9.h"

#include "cd/cdsp.h"
#include "ge/ge.h"
#include "hw/cd_port.h"
#include "hw/clock.h"
#include "hw/dma.h"
#include "hw/dsp_port.h"
#include "hw/ge_port.h"
#include "hw/gpio.h"
#include "hw/intc.h"
#include "hw/lcd.h"
#include "hw/snd_port.h"
#include "hw/spi.h"
#include "hw/storage.h"
#include "hw/timer.h"
#include "hw/uart.h"
#include "hw/ve.h"
#include "sound/snd.h"
#include "zdsp/zdsp.h"

struct CdImage;

// Guest memory map.
constexpr u32 SOC_ROM_MAX = 0x200000;
constexpr u32 SOC_RAM_BASE = 0x10000000;
constexpr u32 SOC_RAM_SIZE = 0x1000000;
constexpr u32 SOC_PALETTE_BASE = 0xB8000800;
constexpr u32 SOC_PALETTE_SIZE = 0x800;
constexpr u32 SOC_SRAM_BASE = 0xF8000000;
constexpr u32 SOC_SRAM_SIZE = 0x2000;
constexpr u32 SOC_FB_WIDTH = 512;
constexpr u32 SOC_FB_HEIGHT = 288;
constexpr u32 SOC_SLICE_CYCLES = 256;

// The machine's audio output: interleaved signed 16-bit stereo samples; the
// count is even (two per stereo frame) and at most 512.
typedef void (*SampleSinkFn)(void *user, const s16 *samples, u32 count);
struct SampleSink {
    void *user;
    SampleSinkFn fn;
};

// One entry of the software TLB (indexed by virtual address bits 12-23).
struct TlbEntry {
    u32 tag;  // virtual page | 1 when valid, 0 when empty
    u32 phys; // physical page (bits 0-11 clear)
    u8 *rd;   // host page serving reads directly, or null
    u8 *wr;   // host page serving writes directly, or null
};
constexpr u32 SOC_TLB_ENTRIES = 4096;
// Save-state descriptor of one entry (tlb.cpp).
extern const StateBlock tlb_state_block;

struct ProfileEntry {
    u32 pc;
    u32 count;
};

struct IoHistEntry {
    u32 key; // address with bits 0-1 clear, bit 0 set for writes
    u32 pc;
    u32 count; // 0 = empty entry
};

// Bookkeeping of the frame loop (what the guest's soft reset must rebase when
// the cycle counter restarts at 0) and of the unknown-access log, kept at the
// end of the record, after the hardware's own state.
struct SocSched {
    u64 frame_end;       // cycle at which the running frame ends
    u64 slice_start;     // cycle at which the running slice began
    u64 slice_end;       // cycle at which the running slice ends
    u32 reset_pending;   // a soft reset waits for the next instruction boundary
    u32 stepped;         // the frame has stepped an instruction in stepwise mode
    u32 iohist_parsed;   // VFLASH_IOHIST has been parsed for this machine
    u32 soft_resets;     // soft resets carried out (statistics)
    u64 unknown_io_used; // filled slots of the unhandled-access set
};
// Save states copy the record as it is: no padding bytes inside.
static_assert(sizeof(SocSched) == 3 * 8 + 4 * 4 + 8, "SocSched holds no padding");

struct Soc {
    Arm9Cpu *cpu;                 // 1  CPU record (inside the console)
    const u8 *rom;                // 2  boot ROM image (zero-padded to 4 KB pages)
    u32 rom_size;                 //    its true size in bytes
    u8 *ram;                      // 3  16 MB RAM, guest 0x10000000
    CdImage *disc;                // 4  never null
    u32 *framebuffer;             // 5  512x288 XRGB8888 pixels
    u32 input;                    // 6  InputWord of the frame
    u32 input_last_feed;          // 7  input word at the last controller feed
    u64 frame;                    // 8  frames completed
    u8 palette[SOC_PALETTE_SIZE]; // 9  palette SRAM, guest 0xB8000800
    u8 sram[SOC_SRAM_SIZE];       // 10 on-chip SRAM, guest 0xF8000000
    VideoEngine ve;               // 11-13 registers, log/frame counts, video size
    TimerBlock timers[3];         // 14 (the third is never clocked)
    ClockUnit clk;                // 15
    SysCtrl sysctrl;              // 16 reset status, 40 system-control words
    Rtc rtc;                      // 17
    IntCtrl ic;                   // 18
    UartState uart[2];            // 19
    GpioCtrl gpio[2];             // 20
    u32 scratch[16];              // 21 plain words of 0x9008xxxx
    CdHost cd;                    // 22, 29, 35, 39 CD registers, deadlines, statistics, serial log count
    Cdsp cdsp;                    // 23
    ZdspBlock dsp;                // 24
    SndBlock snd;                 // 25
    u64 audio_acc;                // 26 in units of CPU cycles x 44,100
    SampleSink sink;              // 27
    u32 keyon_trace_count;        // 28
    SpiCtrl spi;                  // 30, 39 SPI registers and log count
    MemCard card;                 // 31
    SysFlash flash;               // 32
    DmaCtrl dma;                  // 33
    LcdCtrl lcd;                  // 34
    u32 ge_busy;                  // 36 graphics-engine completion
    u64 ge_done_us;
    u64 snd_timer_next_us; // 37 sound timer
    u64 snd_timer_period_us;
    GeState ge; // 38
    u32 cpu_hz; // 41 clocks
    u32 timer_hz;
    u64 timer_rem;    // 42
    u64 irq_count;    // 43 interrupt statistics
    u64 timer_acks;   //    writes to 0x900A0030
    u64 ic_ack_reads; //    reads of the acknowledge register
    u32 irq_per_line[32];
    u32 unknown_io[8192];  // 44 unhandled-access set
    s32 xlate_fault_count; //    translation-fault log count
    u32 iohist_active;     //    IO-history recording flag
    u32 trace_pcs[16];     // 45 trace settings
    s32 trace_pc_count;
    u32 puts_pc;
    u32 puts_reg;
    u64 trace_from;
    u32 watch_addr; // 46 write watch
    u32 watch_len;
    u32 profile_on; // 47 profile
    ProfileEntry profile[4096];
    u32 bp[16]; // 48 breakpoints (0 = free slot)
    s32 bp_count;
    u32 bp_hit;
    s32 trace_left;   // 49
    u64 iohist_first; // 50 IO history
    u64 iohist_end;
    u32 iohist_filter;
    IoHistEntry iohist[4096];
    TlbEntry tlb[SOC_TLB_ENTRIES]; // 51 software TLB
    u32 tlb_gen;
    u8 pt_marks[4096];
    u32 mark_ttb;
    u32 lists_started; // 52
    u32 idle_slices;   // 53
    SocSched sched;
};

// ---------------------------------------------------------------------------
// Time. Every conversion of CPU cycles to time goes through these, in a form
// that cannot overflow 64 bits: (c / hz) x 1e6 + (c % hz) x 1e6 / hz, which
// equals c x 1e6 / hz whenever that product fits. hz 0 counts as 1.
// ---------------------------------------------------------------------------
static inline u64 soc_cycles_to_units(u64 cycles, u32 hz, u64 units_per_second) {
    u64 h = hz ? hz : 1;
    return (cycles / h) * units_per_second + (cycles % h) * units_per_second / h;
}
static inline u64 soc_cycles_to_us(u64 cycles, u32 hz) { return soc_cycles_to_units(cycles, hz, 1000000); }
// Emulated microseconds since the cycle counter last started: the time
// reached at the last change of cpu_hz plus the cycles since at the current
// rate, so a new clock never moves "now" (a count below the change, which
// only a test that sets the counter makes, counts as no cycles since).
static inline u64 soc_now_us(const Soc *s) {
    const u64 c = s->cpu->cycles, from = s->clk.since_cycles;
    return s->clk.since_us + soc_cycles_to_us(c > from ? c - from : 0, s->cpu_hz);
}

// ---------------------------------------------------------------------------
// Machine lifetime (soc.cpp).
// ---------------------------------------------------------------------------
// Allocates a boot ROM buffer of `size` bytes rounded up to whole 4 KB pages,
// zero-filled, so word reads at the end of an odd-sized image stay inside it.
// Free with soc_free_rom_image.
u8 *soc_alloc_rom_image(u32 size);
void soc_free_rom_image(u8 *rom);

// `rom` holds rom_size bytes (1 to 2 MB) and should come from
// soc_alloc_rom_image. `use_jit` asks for the JIT (the front end's CPU option).
Soc *soc_create(Arm9Cpu *cpu, const u8 *rom, u32 rom_size, CdImage *disc, u32 *framebuffer, bool use_jit = false);
void soc_destroy(Soc *s);
void soc_reset_peripherals(Soc *s);
// The guest wrote the soft-reset register: the reset runs at the next
// instruction boundary; a JIT run in progress is asked to stop.
void soc_request_soft_reset(Soc *s);
// Runs a pending soft reset now (the frame loop calls it at instruction
// boundaries). Returns true when one ran.
bool soc_service_soft_reset(Soc *s);

void soc_set_input(Soc *s, u32 input);
void soc_video_size(Soc *s, u32 *width, u32 *height);
u32 soc_led_state(Soc *s);
bool soc_load_ram(Soc *s, u32 addr, const u8 *bytes, u32 len);
// Everything but the CPU that writes guest memory (CD delivery, the DSP
// block, the DMA controller, the graphics engine, the loader) reports each
// physical range it wrote here, once per contiguous piece: translated code of
// exactly that range is dropped, a range touching a RAM page the table walk
// has read flushes the software TLB as a CPU store there does, and a range
// overlapping the write watch prints a watch line naming `who`. A null `who`
// leaves the watch to the caller (the DMA controller prints its own line).
void soc_ram_written(Soc *s, u32 addr, u64 len, const char *who);

// ---------------------------------------------------------------------------
// Bus (bus.cpp): the CPU's callbacks; addresses are virtual.
// ---------------------------------------------------------------------------
u32 soc_read32(void *user, u32 addr);
u32 soc_read16(void *user, u32 addr);
u32 soc_read8(void *user, u32 addr);
void soc_write32(void *user, u32 addr, u32 value);
void soc_write16(void *user, u32 addr, u32 value);
void soc_write8(void *user, u32 addr, u32 value);
u8 *soc_read_page(void *user, u32 addr);
u8 *soc_rw_page(void *user, u32 addr);

// Register dispatch by physical address (word-aligned for writes; sub-word
// write values arrive replicated). The width (8, 16, 32) only serves the log.
u32 soc_io_read(Soc *s, u32 addr, u32 width);
void soc_io_write(Soc *s, u32 addr, u32 value, u32 width);
// Logs an access no block claims, once per address and direction.
void soc_log_unknown_io(Soc *s, u32 addr, u32 is_write, u32 width, u32 value);

// ---------------------------------------------------------------------------
// Software TLB and MMU walk (tlb.cpp).
// ---------------------------------------------------------------------------
int soc_mmu_translate(Soc *s, u32 vaddr, u32 *paddr);
u32 soc_walk_read32(Soc *s, u32 paddr);
void soc_tlb_flush(Soc *s);
// The 64 bytes of the line at a virtual address, as a fetch would read them
// now, found without a trace: no TLB fill, no page-table mark, no log, no
// register read. False where no plain memory (RAM, SRAM, the boot ROM) lies
// there. The JIT compares code with what it translated through it.
bool soc_code_peek(void *user, u32 vaddr, u8 out[64]);

// ---------------------------------------------------------------------------
// Frame scheduler (sched.cpp).
// ---------------------------------------------------------------------------
void soc_run_frame(Soc *s);
void soc_clock_peripherals(Soc *s, u64 cycles);
void soc_set_sample_sink(Soc *s, void *user, SampleSinkFn fn);
bool soc_fastboot_active(Soc *s);
// The controller's 6-byte status packet from the current input word.
void soc_pad_status_packet(Soc *s, u8 pkt[6]);
// True when the CPU sits inside one of the known busy-wait loops.
bool soc_in_idle_loop(Soc *s);
