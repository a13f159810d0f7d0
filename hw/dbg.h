// Diagnostic hooks of the console hardware: breakpoints and single steps, the
// I/O history, the read and write watches, the graphics capture and the
// sound block's key-on trace. All are off unless asked for.
#pragma once
#include "common/types.h"

struct Soc;

// Breakpoint debugger (reached only through the console's debug calls).
void dbg_add_breakpoint(Soc *s, u32 pc);
void dbg_remove_breakpoint(Soc *s, u32 pc);
void dbg_clear_breakpoints(Soc *s);
u32 dbg_breakpoint_hit(Soc *s);
u32 dbg_list_breakpoints(Soc *s, u32 *out, u32 max);
u32 dbg_step(Soc *s);

// Diagnostics of the frame loop (dbg_frame.cpp). At the frame's start: the
// DSP dump, the CD log flag, the exit frame and the profile window.
void dbg_frame_begin(Soc *s);
// Before each instruction a stepwise slice runs: the string hook and the
// trace lines.
void dbg_before_step(Soc *s, u32 pc);
// After each slice while the profile window is open.
void dbg_profile_sample(Soc *s);
// After the frame has been counted: the I/O history, the RAM dump and, every
// 60th frame, the statistics.
void dbg_frame_end(Soc *s);

// I/O history: counts a register access (called by the dispatchers).
void dbg_iohist_record(Soc *s, u32 addr, u32 is_write);
// Sort orders of the I/O-history and profile reports: by count, descending.
int dbg_iohist_compare(const void *a, const void *b);
int dbg_profile_compare(const void *a, const void *b);
// Frame-end handling of VFLASH_IOHIST: parsing, recording window and report.
void dbg_iohist_frame_end(Soc *s);

// Read watch (process-wide settings read at machine creation).
void dbg_rwatch_configure(const char *value);
bool dbg_rwatch_active();
bool dbg_rwatch_hit(u32 paddr);
void dbg_rwatch_log(Soc *s, u32 paddr, u32 width);
// Write watch line for a CPU write inside the watched range.
void dbg_wwatch_log(Soc *s, u32 paddr, u32 width, u32 value);
// Watch line for a range written by something other than the CPU (`who`
// names it); it shares the CPU lines' count.
void dbg_wwatch_range_log(Soc *s, const char *who, u32 paddr, u64 len);

// Graphics capture and key-on trace.
void dbg_gecap_list_start(Soc *s, u32 list_addr);
// While a capture runs, the list start copies RAM into the capture's shadow
// after the list has run (so the next list's page records hold exactly the
// pages changed in between).
bool dbg_gecap_capturing();
void dbg_gecap_after_list(Soc *s);
// The once-per-process settings were read afresh (soc_env): the watch logs
// and the capture start over.
void dbg_settings_reloaded();
void dbg_midi_trace(void *user, u32 voice, const u32 *regs, u32 pc, int on);
