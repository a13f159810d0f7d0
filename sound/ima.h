// The IMA ADPCM step and index tables and the nibble step, shared by the sound
// block's voices and the audio ring's ADPCM input: both decode the same
// standard nibble format.
#pragma once
#include "common/types.h"

constexpr u32 IMA_MAX_STEP_INDEX = 88;

inline constexpr s32 ima_step[IMA_MAX_STEP_INDEX + 1] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};
// Step index change by the nibble's magnitude bits.
inline constexpr s32 ima_index_change[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Applies one 4-bit code to the predictor and the step index (0-88) and
// returns the new sample. The difference is a sum of shifted steps, each
// shift truncating, as the standard has it; (2 x magnitude + 1) x step / 8
// would round differently and drift from what encoders expect.
inline s16 ima_nibble(s32 *predictor, s32 *index, u32 code) {
    const s32 step = ima_step[*index];
    s32 diff = step >> 3;
    if (code & 1)
        diff += step >> 2;
    if (code & 2)
        diff += step >> 1;
    if (code & 4)
        diff += step;
    s32 p = *predictor + ((code & 8) ? -diff : diff);
    p = p < -32768 ? -32768 : p > 32767 ? 32767 : p;
    *predictor = p;
    const s32 i = *index + ima_index_change[code & 7];
    *index = i < 0 ? 0 : i > (s32)IMA_MAX_STEP_INDEX ? (s32)IMA_MAX_STEP_INDEX : i;
    return (s16)p;
}
