// Audio ring: single producer, single consumer, lock-free.
#include "sound/audio_ring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "sound/ima.h"

namespace {

// Counts queued samples as the forward distance from read to write, wrapping at capacity; equal
// indices mean empty. With capacity 8, write 2 and read 6, the fill is 2 + 8 - 6 = 4.
u32 ring_fill(u32 write, u32 read, u32 capacity) { return write >= read ? write - read : write + capacity - read; }

} // namespace

// The record is zeroed with calloc and then constructed in place, so the atomics exist before they
// are stored to. If the sample buffer cannot be had, the record is destroyed and freed, and the
// result is null.
AudioRing *audio_ring_create() {
    void *mem = std::calloc(1, sizeof(AudioRing));
    if (!mem)
        return nullptr;
    AudioRing *ring = new (mem) AudioRing();
    ring->buffer = static_cast<s16 *>(std::calloc(AUDIO_RING_CAPACITY, sizeof(s16)));
    if (!ring->buffer) {
        ring->~AudioRing();
        std::free(mem);
        return nullptr;
    }
    ring->capacity = AUDIO_RING_CAPACITY;
    ring->write_index.store(0, std::memory_order_relaxed);
    ring->read_index.store(0, std::memory_order_relaxed);
    ring->started = 0;
    ring->mute.store(0, std::memory_order_relaxed);
    ring->volume.store(AUDIO_RING_DEFAULT_VOLUME, std::memory_order_relaxed);
    return ring;
}

void audio_ring_free(AudioRing *ring) {
    if (!ring)
        return;
    std::free(ring->buffer);
    ring->~AudioRing();
    std::free(ring);
}

void audio_ring_start(AudioRing *ring) {
    if (ring)
        ring->started = 1;
}

// A consumer-side operation: everything queued so far is taken as read.
void audio_ring_flush(AudioRing *ring) {
    if (!ring)
        return;
    u32 write = ring->write_index.load(std::memory_order_acquire);
    // Moving the read index up to the write index discards everything queued so far.
    ring->read_index.exchange(write, std::memory_order_acq_rel);
}

void audio_ring_set_mute(AudioRing *ring, int mute) {
    if (!ring)
        return;
    u32 want = mute != 0 ? 1 : 0;
    // Setting the state it already has returns without flushing. Any real change drops what is
    // queued.
    if (ring->mute.load(std::memory_order_relaxed) == want)
        return;
    audio_ring_flush(ring);
    ring->mute.store(want, std::memory_order_release);
}

u32 audio_ring_fill(const AudioRing *ring) {
    if (!ring || !ring->buffer || ring->capacity == 0)
        return 0;
    u32 write = ring->write_index.load(std::memory_order_acquire);
    u32 read = ring->read_index.load(std::memory_order_acquire);
    return ring_fill(write, read, ring->capacity);
}

void audio_ring_push(AudioRing *ring, const s16 *samples, u32 count) {
    if (!ring || !ring->buffer || !samples || ring->capacity < 2)
        return;
    if (ring->mute.load(std::memory_order_acquire))
        return;
    const u32 cap = ring->capacity;
    u32 write = ring->write_index.load(std::memory_order_relaxed);
    u32 read = ring->read_index.load(std::memory_order_acquire);
    // One slot always stays empty, so a full ring never looks like an empty one. With capacity
    // 65536 and nothing queued, there is room for 65535 samples.
    u32 space = cap - 1 - ring_fill(write, read, cap);
    // The count is rounded down to even so stereo pairs are never split. Samples beyond the room
    // are dropped, not kept for later; for example, room 65535 takes 65534.
    u32 n = (count < space ? count : space) & ~1u;
    if (n == 0)
        return;
    // The copy runs to the end of the buffer, then wraps to its start. With capacity 8, write 6
    // and n 4: two samples go at 6 and 7, two at 0 and 1, and next is 10 - 8 = 2.
    u32 first = cap - write < n ? cap - write : n;
    std::memcpy(ring->buffer + write, samples, first * sizeof(s16));
    if (n > first)
        std::memcpy(ring->buffer, samples + first, (n - first) * sizeof(s16));
    u32 next = write + n;
    if (next >= cap)
        next -= cap;
    // The index is published only after both copies, so the consumer sees the samples before the
    // index that hands them over.
    ring->write_index.exchange(next, std::memory_order_acq_rel);
}

u32 audio_ring_pull(AudioRing *ring, s16 *out, u32 max) {
    if (!ring || !ring->buffer || !out || ring->capacity == 0)
        return 0;
    const u32 cap = ring->capacity;
    u32 read = ring->read_index.load(std::memory_order_relaxed);
    u32 write = ring->write_index.load(std::memory_order_acquire);
    u32 fill = ring_fill(write, read, cap);
    // The pull takes an even count, and every sample is scaled by volume / 256 with truncation. At
    // the default 200, a sample of 1000 comes out as 200000 / 256 = 781.
    u32 n = (max < fill ? max : fill) & ~1u;
    const s32 volume = static_cast<s32>(ring->volume.load(std::memory_order_relaxed));
    u32 pos = read;
    for (u32 i = 0; i < n; i++) {
        out[i] = static_cast<s16>(static_cast<s32>(ring->buffer[pos]) * volume / 256);
        if (++pos == cap)
            pos = 0;
    }
    // The read index moves only when something was taken.
    if (n)
        ring->read_index.exchange(pos, std::memory_order_acq_rel);
    return n;
}

void audio_ring_set_volume(AudioRing *ring, u32 volume) {
    if (!ring)
        return;
    // Volumes above unity are cut to 256, so the ring never amplifies.
    ring->volume.exchange(volume < AUDIO_RING_UNITY ? volume : AUDIO_RING_UNITY, std::memory_order_acq_rel);
}

int audio_ring_query_stub(AudioRing *) { return 0; }

namespace {

bool raw_pcm(const u8 *bytes, u32 length, s16 **samples_out, u32 *count_out, u32 *rate_out) {
    u32 count = length / 2;
    // A trailing odd byte is ignored. At least one sample is allocated, so even an empty input
    // gives the caller a pointer to free.
    s16 *s = static_cast<s16 *>(std::malloc((count ? count : 1) * sizeof(s16)));
    if (!s)
        return false;
    for (u32 i = 0; i < count; i++)
        s[i] = static_cast<s16>(le16(bytes + 2 * i));
    *samples_out = s;
    *count_out = count;
    *rate_out = 44100;
    std::printf("[Audio] Raw PCM: %u samples\n", count);
    return true;
}

} // namespace

int audio_ring_load_wav(const u8 *bytes, u32 length, s16 **samples_out, u32 *count_out, u32 *rate_out) {
    if (!bytes || !samples_out || !count_out || !rate_out || length < 44)
        return 0;
    if (std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return raw_pcm(bytes, length, samples_out, count_out, rate_out) ? 1 : 0;

    u32 channels = 1, rate = 44100, bits = 16;
    u64 pos = 12;
    // Walks the RIFF chunks, each with an 8-byte header. The 64-bit positions keep a huge claimed
    // size from wrapping.
    while (pos + 8 <= length) {
        const u8 *chunk = bytes + pos;
        u64 size = le32(chunk + 4);
        u64 data = pos + 8;
        // A chunk that claims more than the file holds is cut at the end.
        u64 avail = data + size <= length ? size : length - data;
        // A later fmt chunk overrides an earlier one. A data chunk met before any fmt chunk is
        // read as one channel, 44,100 Hz, 16-bit.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && avail >= 16) {
            channels = le16(bytes + data + 2);
            rate = le32(bytes + data + 4);
            bits = le16(bytes + data + 14);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (bits != 8 && bits != 16)
                return 0;
            // 8-bit samples are unsigned: subtracting 128 and multiplying by 256 maps 0 to -32768
            // and 255 to 32512.
            u32 count = static_cast<u32>(avail / (bits / 8));
            s16 *s = static_cast<s16 *>(std::malloc((count ? count : 1) * sizeof(s16)));
            if (!s)
                return 0;
            for (u32 i = 0; i < count; i++) {
                if (bits == 16)
                    s[i] = static_cast<s16>(le16(bytes + data + 2 * i));
                else
                    s[i] = static_cast<s16>((static_cast<int>(bytes[data + i]) - 128) * 256);
            }
            *samples_out = s;
            *count_out = count;
            *rate_out = rate;
            std::printf("[Audio] WAV: %uHz %uch %ubit %u samples\n", rate, channels, bits, count);
            return 1;
        }
        // Chunks with an odd size are followed by one pad byte.
        pos = data + size + (size & 1);
    }
    // With no data chunk, the result is 0 and nothing is allocated.
    return 0;
}

void audio_ring_push_ima_adpcm(AudioRing *ring, const u8 *block, u32 length) {
    if (!ring || !block || length <= 4)
        return;
    // The block header gives the predictor as a signed 16-bit value in bytes 0-1 and the step
    // index in byte 2, clamped to 88. Byte 3 is skipped, and the codes start at byte 4.
    s32 predictor = static_cast<s16>(le16(block));
    s32 index = block[2] > IMA_MAX_STEP_INDEX ? (s32)IMA_MAX_STEP_INDEX : block[2];
    s16 frames[256];
    u32 n = 0;
    for (u32 i = 4; i < length; i++) {
        for (int half = 0; half < 2; half++) {
            // Each code byte gives its low nibble first, then its high nibble.
            const s16 sample = ima_nibble(&predictor, &index, half ? block[i] >> 4 : block[i] & 15);
            // Each decoded sample is written four times, so a full 256-entry batch holds 64
            // samples. A block of 36 bytes (32 code bytes) yields exactly one push.
            for (int k = 0; k < 4; k++)
                frames[n++] = sample;
            if (n == 256) {
                audio_ring_push(ring, frames, n);
                n = 0;
            }
        }
    }
    if (n)
        audio_ring_push(ring, frames, n);
}

void audio_ring_push_pcm(AudioRing *ring, const u8 *bytes, u32 length, int stereo, int sixteen_bit) {
    if (!ring || !bytes)
        return;
    const u32 width = sixteen_bit ? 2 : 1;
    const u32 count = length / width;
    s16 out[256];
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        s16 v = sixteen_bit ? static_cast<s16>(le16(bytes + 2 * i))
                            : static_cast<s16>((static_cast<int>(bytes[i]) - 128) * 256);
        out[n++] = v;
        // A mono sample is written twice, so the ring always receives interleaved stereo.
        if (!stereo)
            out[n++] = v;
        // The batch is pushed at 254 because the next step may add two more values. An odd
        // leftover value is carried to the front of the next batch, so pairs stay aligned.
        if (n >= 254) {
            audio_ring_push(ring, out, n & ~1u);
            if (n & 1) {
                out[0] = out[n - 1];
                n = 1;
            } else {
                n = 0;
            }
        }
    }
    // A final lone value is dropped.
    if (n >= 2)
        audio_ring_push(ring, out, n & ~1u);
}
