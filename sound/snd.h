// Sound block (0xB000xxxx, line 9): 64 voices of PCM and IMA ADPCM samples
// mixed to 44,100 Hz stereo.
//
// The guest's sound driver programs only a handful of register patterns;
// four recognisers name them, and a voice plays only while one of them
// accepts its registers. Sample data is read from guest memory through the
// reader the machine installs, one 16-bit word at a time.
#pragma once
#include "common/state_block.h"
#include "common/types.h"
#include "sound/ima.h"

// Reads the little-endian 16-bit word at a guest address; 0 when it cannot.
typedef int (*SndSampleReader)(void *user, u32 addr, u16 *out);
// Key-on / key-off trace: voice, its 16 register words, address of the
// writing instruction, 1 for key-on or 0 for key-off.
typedef void (*SndKeyOnHook)(void *user, u32 voice, const u32 *regs, u32 pc, int on);

constexpr u32 SND_VOICES = 64;
constexpr u32 SND_VOICE_WORDS = 16;       // 64 bytes of registers per voice
constexpr u32 SND_REG_WORDS = 0x1300 / 4; // voices 0x000-0xFFF, globals 0x1000-0x12FF
constexpr u32 SND_ADPCM_BLOCK = 34;       // bytes: 2 of header, 32 of codes
constexpr u32 SND_ADPCM_SAMPLES = 64;     // codes per block
constexpr u32 SND_MAX_STEP_INDEX = IMA_MAX_STEP_INDEX;

// Voice register words (index into a voice's 16 words).
enum : u32 {
    SND_V_START = 0,  // 0x00 first sample (first ADPCM block)
    SND_V_END = 1,    // 0x04 last sample
    SND_V_LOOP = 2,   // 0x08 where a looping voice continues
    SND_V_FORMAT = 3, // 0x0C format code
    SND_V_PITCH = 4,  // 0x10 4096 = the format's base rate
    SND_V_PAT1 = 5,   // 0x14 pattern words: only the recognisers look
    SND_V_PAT2 = 6,   // 0x18
    SND_V_PAT3 = 7,   // 0x1C
    SND_V_VOLUME = 8, // 0x20 byte 0 left, byte 1 right
    SND_V_PAT4 = 9,   // 0x24
    SND_V_CUR = 10,   // 0x28 reads the current address
    SND_V_STATE = 13, // 0x34 bit 16 reads "voice active"
};

// Global register offsets.
enum : u32 {
    SND_STATUS = 0x1004,    // bits 0-5 status (write 1 to clear), 8 watch on, 9 timer on, 16-31 period
    SND_KEY_ON_LO = 0x1010, // voices 0-31
    SND_KEY_ON_HI = 0x1014, // voices 32-63
    SND_KEY_OFF_LO = 0x1018,
    SND_KEY_OFF_HI = 0x101C,
    SND_WATCH = 0x1020, // address compared with the voices' current addresses
    SND_MASTER_MASK = 0x1184,
    SND_MASTER = 0x1188,
    SND_MASTER_READ = 0x1248,
};
constexpr u32 SND_STATUS_BITS = 0x3F;
constexpr u32 SND_STATUS_WATCH = 1u << 0; // a voice reached the watch address
constexpr u32 SND_STATUS_TIMER = 1u << 1; // the sound timer expired
constexpr u32 SND_CTRL_WATCH_ON = 1u << 8;
constexpr u32 SND_CTRL_TIMER_ON = 1u << 9;

struct SndBlock {
    u32 regs[SND_REG_WORDS];
    u64 keyed_mask;                // set by key-on, cleared by key-off
    u64 unsupported_count;         // key-ons and mixed frames no recogniser accepted
    u64 ended_mask;                // one-shot free-pitch voices that ran out
    u64 dry_frames;                // frames mixed while ended_mask was not 0
    u64 oneshot_ends;              // free-pitch voices that ran out
    u64 active_mask;               // voices playing
    u16 master_left, master_right; // 0-0x7FFF
    // Per voice decode state.
    u32 cur_addr[SND_VOICES];                   // guest address of the sample being played
    u8 hold[SND_VOICES];                        // frames since the last step of a fixed-rate voice (mod 2 or 4)
    u16 phase[SND_VOICES];                      // 12-bit fractional sample position
    s16 decoded[SND_VOICES][SND_ADPCM_SAMPLES]; // the current ADPCM block
    s32 prev_predictor[SND_VOICES];             // last sample of the previous block
    u8 prev_step[SND_VOICES];                   // step index after the previous block
    u8 decoded_index[SND_VOICES];               // next sample of the block, 64 = none left
    u8 has_prev[SND_VOICES];                    // a block was decoded since key-on
    void *reader_user;
    SndSampleReader reader;
    void *hook_user;
    SndKeyOnHook hook;
};

// Clears everything and sets both masters to 0x7FFF; the callbacks go too.
void snd_init(SndBlock *b);
void snd_set_sample_reader(SndBlock *b, void *user, SndSampleReader reader);
void snd_set_keyon_hook(SndBlock *b, void *user, SndKeyOnHook hook);
// Register access with the low 16 address bits; offsets that are not word
// aligned or lie above 0x12FF read 0 and ignore writes. pc is the address of
// the writing instruction (for the key-on hook).
u32 snd_read(const SndBlock *b, u32 offset);
void snd_write(SndBlock *b, u32 offset, u32 value, u32 pc);
// Writes `frames` stereo pairs (left first) into out. Allocation-free.
void snd_mix(SndBlock *b, s16 *out, u32 frames);

// The recognisers, over one voice's 16 register words.
bool snd_voice_is_fixed_pcm(const u32 *r);
bool snd_voice_is_pitched(const u32 *r);
bool snd_voice_is_adpcm(const u32 *r); // format 2 is decided by snd_voice_is_pitched
bool snd_voice_is_free_pcm(const u32 *r);

// Settings of the sound block, read from the environment once per process
// (again after env_reset_cache).
struct SndEnv {
    bool log;                 // VFLASH_SNDLOG: log global register writes
    double timer_us_per_unit; // VFLASH_SNDTIMER_US: finite, in (0, 1e9]
};
constexpr double SND_TIMER_US_PER_UNIT = 90.70294784580499; // four samples at 44,100 Hz
const SndEnv &snd_env();
// The sound timer's period in whole microseconds for a status/control word
// (at least 1), or 0 when the word leaves the timer off.
u64 snd_timer_period_us(u32 status, double us_per_unit);

// Save-state descriptor (snd_state.cpp). Its check refuses a stored block
// holding a per-voice position or index the mixer could not use: a phase
// above 12 bits, a decoded index above 64, a step index above 88, a
// predictor outside 16 bits, a hold count above 3, a flag other than 0/1 or a
// master volume above 0x7FFF.
extern const StateBlock snd_state_block;
