// The sound block's part of a save state: its field table, the callbacks a
// stored copy leaves out and the check of a stored copy.
#include "sound/snd.h"

namespace {

constexpr StateSpan kSpans[] = {
    STATE_SPAN(SndBlock, regs),          STATE_SPAN(SndBlock, keyed_mask),     STATE_SPAN(SndBlock, unsupported_count),
    STATE_SPAN(SndBlock, ended_mask),    STATE_SPAN(SndBlock, dry_frames),     STATE_SPAN(SndBlock, oneshot_ends),
    STATE_SPAN(SndBlock, active_mask),   STATE_SPAN(SndBlock, master_left),    STATE_SPAN(SndBlock, master_right),
    STATE_SPAN(SndBlock, cur_addr),      STATE_SPAN(SndBlock, hold),           STATE_SPAN(SndBlock, phase),
    STATE_SPAN(SndBlock, decoded),       STATE_SPAN(SndBlock, prev_predictor), STATE_SPAN(SndBlock, prev_step),
    STATE_SPAN(SndBlock, decoded_index), STATE_SPAN(SndBlock, has_prev),       STATE_SPAN(SndBlock, reader_user),
    STATE_SPAN(SndBlock, reader),        STATE_SPAN(SndBlock, hook_user),      STATE_SPAN(SndBlock, hook),
};

// The sample reader and the key-on hook belong to the running machine.
constexpr u32 kHostPtrs[] = {
    STATE_HOST_PTR(SndBlock, reader_user),
    STATE_HOST_PTR(SndBlock, reader),
    STATE_HOST_PTR(SndBlock, hook_user),
    STATE_HOST_PTR(SndBlock, hook),
};

// Everything the mixer uses to index or to scale: per voice the 12-bit phase,
// the decoded index 0-64 (64: block used up), the ADPCM step index 0-88 and
// the 16-bit predictor, the hold count 0-3 and the previous-block flag; the
// masters 0-0x7FFF.
bool valid(const void *stored) {
    const SndBlock *b = (const SndBlock *)stored;
    if (b->master_left > 0x7FFF || b->master_right > 0x7FFF)
        return false;
    for (u32 v = 0; v < SND_VOICES; v++)
        if (b->phase[v] > 0xFFF || b->decoded_index[v] > SND_ADPCM_SAMPLES || b->prev_step[v] > SND_MAX_STEP_INDEX ||
            b->prev_predictor[v] < -32768 || b->prev_predictor[v] > 32767 || b->hold[v] > 3 || b->has_prev[v] > 1)
            return false;
    return true;
}

} // namespace

const StateBlock snd_state_block = {
    "sound",   sizeof(SndBlock),       alignof(SndBlock), kSpans, STATE_COUNT(kSpans),
    kHostPtrs, STATE_COUNT(kHostPtrs), nullptr,           0,      valid,
};
