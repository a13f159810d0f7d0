// The DSP block's part of a save state: its field table and its window onto
// ARM RAM, which a load keeps from the running machine.
#include "zdsp/zdsp.h"

namespace {

constexpr StateSpan kSpans[] = {
    STATE_SPAN(ZdspBlock, ram), STATE_SPAN(ZdspBlock, ram_base), STATE_SPAN(ZdspBlock, ram_size),
    STATE_SPAN(ZdspBlock, clock_hz), STATE_SPAN(ZdspBlock, dma), STATE_SPAN(ZdspBlock, ctrl),
};
constexpr u32 kHostPtrs[] = {STATE_HOST_PTR(ZdspBlock, ram)};
constexpr StateSpan kKept[] = {STATE_KEEP(ZdspBlock, ram_base), STATE_KEEP(ZdspBlock, ram_size)};

} // namespace

// Nothing stored indexes yet: no check.
const StateBlock zdsp_state_block = {
    "dsp", sizeof(ZdspBlock), alignof(ZdspBlock), kSpans, STATE_COUNT(kSpans),
    kHostPtrs, STATE_COUNT(kHostPtrs), kKept, STATE_COUNT(kKept), nullptr,
};
