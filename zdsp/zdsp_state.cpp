// The DSP block's part of a save state: every field (those of the core and
// of the movie player one by one, so that their padding is zeroed too), the
// host references a load keeps from the running machine, and the check of a
// stored block.
#include "zdsp/zdsp.h"

namespace {

#define CORE(m) STATE_SPAN(ZdspBlock, core.m)
#define MOVIE(m) STATE_SPAN(ZdspBlock, movie.m)
// The first field of a nested record starts where the record's own
// alignment puts it.
#define FIRST(rec, m, T)                                                                                               \
    StateSpan { (u32) offsetof(ZdspBlock, rec.m), (u32)sizeof(((ZdspBlock *)nullptr)->rec.m), (u32)alignof(T) }

constexpr StateSpan kSpans[] = {
    STATE_SPAN(ZdspBlock, prog),
    STATE_SPAN(ZdspBlock, data),
    STATE_SPAN(ZdspBlock, ram),
    STATE_SPAN(ZdspBlock, ram_base),
    STATE_SPAN(ZdspBlock, ram_size),
    STATE_SPAN(ZdspBlock, dma),
    STATE_SPAN(ZdspBlock, ctrl),
    STATE_SPAN(ZdspBlock, descriptors_done),
    STATE_SPAN(ZdspBlock, units_moved),
    STATE_SPAN(ZdspBlock, trace_level),
    FIRST(core, r, ZdspCore),
    CORE(c),
    CORE(pc),
    CORE(status),
    CORE(fault_pc),
    CORE(fault_word),
    CORE(insn_count),
    CORE(fault_code),
    CORE(shadow),
    CORE(timer_reload),
    CORE(prescale),
    CORE(tick_countdown),
    CORE(deferred_ticks),
    STATE_SPAN(ZdspBlock, mem.ctx),
    STATE_SPAN(ZdspBlock, mem.read),
    STATE_SPAN(ZdspBlock, mem.write),
    STATE_SPAN(ZdspBlock, mem.prog),
    STATE_SPAN(ZdspBlock, mem.data),
    STATE_SPAN(ZdspBlock, running),
    STATE_SPAN(ZdspBlock, fault_reported),
    STATE_SPAN(ZdspBlock, clock_hz),
    FIRST(movie, engaged, MoviePlayerState),
    MOVIE(playing),
    MOVIE(waiting),
    MOVIE(skip),
    MOVIE(command_pending),
    MOVIE(ring_base),
    MOVIE(ring_size),
    MOVIE(read_offset),
    MOVIE(last_block),
    MOVIE(dst_y),
    MOVIE(dst_cb),
    MOVIE(dst_cr),
    MOVIE(ring_a_base),
    MOVIE(ring_b_base),
    MOVIE(audio_size),
    MOVIE(ring_a_offset),
    MOVIE(ring_b_offset),
    MOVIE(frame_count),
    MOVIE(frames_produced),
    MOVIE(fps),
    MOVIE(width),
    MOVIE(height),
    MOVIE(cycle_acc),
    MOVIE(next_due),
    MOVIE(header_len),
    MOVIE(header),
    STATE_SPAN(ZdspBlock, dma_frame_units),
    STATE_SPAN(ZdspBlock, dma_dsp_stall),
    STATE_SPAN(ZdspBlock, dma_latched),
    STATE_SPAN(ZdspBlock, dma_cpu_latched),
    STATE_SPAN(ZdspBlock, dma_cpu_stalled),
    STATE_SPAN(ZdspBlock, dma_reserved),
    STATE_SPAN(ZdspBlock, ram_written),
    STATE_SPAN(ZdspBlock, ram_written_user),
};

#undef CORE
#undef MOVIE
#undef FIRST

constexpr u32 kHostPtrs[] = {
    STATE_HOST_PTR(ZdspBlock, ram),         STATE_HOST_PTR(ZdspBlock, mem.ctx),
    STATE_HOST_PTR(ZdspBlock, mem.read),    STATE_HOST_PTR(ZdspBlock, mem.write),
    STATE_HOST_PTR(ZdspBlock, mem.prog),    STATE_HOST_PTR(ZdspBlock, mem.data),
    STATE_HOST_PTR(ZdspBlock, ram_written), STATE_HOST_PTR(ZdspBlock, ram_written_user),
};
// The trace level is a setting of the running machine.
constexpr StateSpan kKept[] = {STATE_KEEP(ZdspBlock, trace_level)};

bool valid(const void *stored) { return zdsp_state_valid((const ZdspBlock *)stored); }

} // namespace

// The RAM view's base and size come from the state and bound every system
// address, so they must be the machine's; the core's fault code, timer
// counts and countdown are compared and counted with; the player's sizes and
// offsets index its rings and header, its rate divides; the DMA's wait is one
// that chains can owe.
bool zdsp_state_valid(const ZdspBlock *stored) {
    if (stored->ram_base != ZDSP_RAM_BASE || stored->ram_size != ZDSP_RAM_SIZE)
        return false;
    if (stored->running > 1 || stored->fault_reported > 1)
        return false;
    if (!zdsp_core_state_valid(&stored->core))
        return false;
    // Latched starts name the two channels; the DSP's wait is what chains
    // of the largest counts can owe (a wait beyond it would stop the DSP for
    // good).
    if (stored->dma_latched > 3 || stored->dma_cpu_latched > 3 || stored->dma_cpu_stalled > 1 ||
        stored->dma_reserved != 0 || stored->dma_dsp_stall > ZDSP_DMA_STALL_MAX ||
        stored->dma_frame_units > ZDSP_DMA_FRAME_UNITS_MAX)
        return false;
    return zdsp_movie_state_valid(&stored->movie);
}

const StateBlock zdsp_state_block = {
    "dsp",
    sizeof(ZdspBlock),
    alignof(ZdspBlock),
    kSpans,
    STATE_COUNT(kSpans),
    kHostPtrs,
    STATE_COUNT(kHostPtrs),
    kKept,
    STATE_COUNT(kKept),
    valid,
};
