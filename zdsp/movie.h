// Native movie player: takes the place of the DSP's movie firmware. It
// answers the ARM's mailbox commands, walks the MIAV chunks of the stream
// ring, copies audio chunks into two audio rings and decodes one JPEG frame
// per period into the YCbCr planes the ARM names.
#pragma once
#include "common/types.h"

struct ZdspBlock;

constexpr u32 MOVIE_HEADER_MAX = 2048;
constexpr u32 MOVIE_CHUNK_MAX = 0x40000;
constexpr u32 MOVIE_MAX_WIDTH = 640;
constexpr u32 MOVIE_MAX_HEIGHT = 480;
// The fastest pacing a stream gets: a header may claim up to 65,535 pictures
// a second, a console movie never has more than one per video frame.
constexpr u32 MOVIE_FPS_MAX = 60;
// The player's cycle accumulator stays far below the top of its range (2^62
// cycles are centuries of emulated time), as the ARM's cycle counter does.
constexpr u64 MOVIE_CYCLES_MAX = u64{1} << 62;
// The longest frame period at `fps` pictures a second (at least 1): the
// block's clock is a 32-bit copy of the ARM's.
constexpr u64 movie_period_max(u32 fps) { return 0xFFFFFFFFull / (fps ? fps : 1); }
// Byte offset of the mailbox from the DSP block's window base.
constexpr u32 MOVIE_MAILBOX = 0x1C000;

// The player's part of the DSP block, zeroed at every start of the DSP.
struct MoviePlayerState {
    u32 engaged; // the movie firmware was recognised at the DSP's start
    u32 playing;
    u32 waiting;         // a frame message is out and not yet answered
    u32 skip;            // the next video chunk is not decoded
    u32 command_pending; // the ARM rang the command doorbell
    u32 ring_base;       // system address of the stream ring
    u32 ring_size;       // bytes
    u32 read_offset;     // next chunk header in the ring
    u32 last_block;      // read offset / 0x6000 at the previous frame message
    u32 dst_y, dst_cb, dst_cr;
    u32 ring_a_base, ring_b_base;
    u32 audio_size; // bytes, the same for both audio rings
    u32 ring_a_offset, ring_b_offset;
    u32 frame_count;     // from the stream header
    u32 frames_produced; // frame messages since play
    u32 fps;             // pictures per second the pacing uses: the header's, at most MOVIE_FPS_MAX
    u32 width, height;   // from the stream header, only reported
    u64 cycle_acc;       // ARM cycles given to the DSP since it started
    u64 next_due;        // accumulator value at which the next frame is due
    u32 header_len;      // 0 while no JPEG header is saved
    u8 header[MOVIE_HEADER_MAX];
};

// The ARM rang the command doorbell and it is taken now. Returns false when
// the command leaves nothing more to do in this run (stop, unknown command).
bool zdsp_movie_command(ZdspBlock *d);
// One frame: chunks up to the next video chunk, the frame message, pacing.
void zdsp_movie_frame(ZdspBlock *d);
// The ARM cleared the frame doorbell: its answer is read from the mailbox.
void zdsp_movie_answer(ZdspBlock *d);
// One slice of ARM cycles while the player is engaged and the DSP runs.
void zdsp_movie_run(ZdspBlock *d, u64 cycles);
// True when a saved player state can be resumed: its sizes and offsets index
// buffers and rings, its rate divides.
bool zdsp_movie_state_valid(const MoviePlayerState *m);
