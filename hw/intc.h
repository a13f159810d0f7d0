// Interrupt controller: 32 lines gathered into the CPU's IRQ and FIQ inputs.
//
// Each line has a polarity, a level or edge mode, a 3-bit priority and one
// enable bit per output. Each output has a priority limit: a line drives the
// output only while its priority value is strictly below the limit. Reading
// the acknowledge register raises the limit to the priority of the line being
// served, so that only more urgent lines can interrupt its handler.
//
// Line sources: 1 UART0, 2 UART1, 5 and 6 timer units, 8 LCD controller
// (graphics engine done), 9 sound block, 12 DMA, 14 CD interface, 15 clock and
// power unit, 17 and 18 DSP doorbells, 19 third timer unit (never clocked),
// 21 video-engine vblank.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

struct Soc;

struct IntCtrl {
    u32 raw;            // bit n: the level line n's source drives
    u32 level;          // active lines: ~(raw ^ polarity)
    u32 edge_latch;     // lines whose active level rose since their last edge acknowledge
    u32 pending;        // (level & ~edge_mode) | (edge_latch & edge_mode)
    u32 irq_enable;     // lines allowed to drive the IRQ output
    u32 fiq_enable;     // lines allowed to drive the FIQ output
    u8 saved_irq_limit; // IRQ limit before the last IRQ acknowledge
    u8 saved_fiq_limit; // FIQ limit before the last FIQ acknowledge
    u8 irq_limit;       // a line drives IRQ only if its priority is below this
    u8 fiq_limit;       // the same for FIQ
    u32 polarity;       // bit set: active when raw is 1; clear: active when 0
    u32 edge_mode;      // bit set: line pends from the edge latch, else from its level
    u8 priority[32];    // per line, 0 (most urgent) to 7
    // The two output words stay adjacent: the JIT bridge is handed the address
    // of irq_output and reads fiq_output in the word after it.
    u32 irq_output; // 1 while the IRQ output is up
    u32 fiq_output; // 1 while the FIQ output is up
};
static_assert(sizeof(IntCtrl) == 76, "IntCtrl is part of the saved machine state");

enum : u32 {
    IC_LINE_UART0 = 1,
    IC_LINE_UART1 = 2,
    IC_LINE_TIMER0 = 5,
    IC_LINE_TIMER1 = 6,
    IC_LINE_LCD = 8,
    IC_LINE_SOUND = 9,
    IC_LINE_DMA = 12,
    IC_LINE_CD = 14,
    IC_LINE_PMU = 15,
    IC_LINE_DSP0 = 17,
    IC_LINE_DSP1 = 18,
    IC_LINE_TIMER2 = 19,
    IC_LINE_VBLANK = 21,
};

// Reset state: everything 0 except both limits 8 and polarity 0xFFFFFFFF (all
// lines active high, level mode, priority 0, nothing enabled); the outputs are
// then recomputed (both 0).
void ic_reset(Soc *s);

// Sets or clears line `line` (0-31) of the raw levels; when the bit changes,
// recomputes levels, edge latch, pending lines and both outputs.
void ic_set_line(Soc *s, u32 line, u32 level);

// Recomputes level, edge latch and pending from raw, polarity and edge mode,
// then the outputs (used after the polarity or edge mode change).
void ic_update_lines(Soc *s);

// Recomputes both outputs from the pending lines, enables, priorities and
// limits. An output going from 0 to 1 asks a running JIT run to stop.
void ic_update_outputs(Soc *s);

// The winning line among `candidates`: the smallest priority value strictly
// below `limit`, the lowest-numbered line among equals; -1 when none.
int ic_winner(const IntCtrl *ic, u32 candidates, u32 limit);

// Takes an FIQ (first) or an IRQ on the CPU when its output is up and the
// CPSR does not mask it. Changes nothing in the controller.
void ic_deliver(Soc *s);

// Register block 0xDC00xxxx (physical address, word-aligned; the value of a
// sub-word write arrives replicated). Offsets the block does not decode are
// reported through the unknown-access log.
u32 ic_read(Soc *s, u32 addr);
void ic_write(Soc *s, u32 addr, u32 value);

// Save-state descriptor.
extern const StateBlock ic_state_block;
