// Sound block (0xB000xxxx, line 9): 64 voices of PCM and IMA ADPCM samples
// mixed to 44,100 Hz stereo.
#pragma once
#include "common/state_block.h"
#include "common/types.h"

// Reads the little-endian 16-bit word at a guest address; 0 when it cannot.
typedef int (*SndSampleReader)(void *user, u32 addr, u16 *out);
// Key-on / key-off trace: voice, its 16 register words, address of the
// writing instruction, 1 for key-on or 0 for key-off.
typedef void (*SndKeyOnHook)(void *user, u32 voice, const u32 *regs, u32 pc, int on);

struct SndBlock {
    u32 regs[1216];          // 0x000-0xFFF voices, 0x1000-0x12FF global
    u64 keyed_mask;
    u64 unsupported_count;
    u64 ended_mask;
    u64 dry_frames;
    u64 oneshot_ends;
    u64 active_mask;
    u16 master_left, master_right;
    u32 cur_addr[64];
    u8 hold[64];
    u16 phase[64];
    s16 decoded[64][64];
    s32 prev_predictor[64];
    u8 prev_step[64];
    u8 decoded_index[64];
    u8 has_prev[64];
    void *reader_user;
    SndSampleReader reader;
    void *hook_user;
    SndKeyOnHook hook;
};

void snd_init(SndBlock *b);
void snd_set_sample_reader(SndBlock *b, void *user, SndSampleReader reader);
void snd_set_keyon_hook(SndBlock *b, void *user, SndKeyOnHook hook);
u32 snd_read(SndBlock *b, u32 offset);
void snd_write(SndBlock *b, u32 offset, u32 value, u32 pc);
// Writes `frames` stereo pairs (left first) into out.
void snd_mix(SndBlock *b, s16 *out, u32 frames);

// Save-state descriptor (snd_state.cpp).
extern const StateBlock snd_state_block;
