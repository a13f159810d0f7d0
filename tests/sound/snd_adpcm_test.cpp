// IMA ADPCM voices against an independent decoder: Debian's ffmpeg encodes a
// test signal with its QuickTime IMA codec, whose 34-byte packets are the
// sound block's blocks, and decodes them (and rearranged or altered copies of
// them) to 16-bit samples. One voice at full volume must mix exactly those
// samples into its channel: the block continuation rule, the clamping of the
// predictor and of the step index included.
#include <cmath>
#include <unistd.h>

#include "snd_support.h"
#include "sound/audio_ring.h"
#include "tests/support/tools.h"

using namespace snd_test;

namespace {

constexpr u32 B = kBase;

struct Scratch {
    std::string dir;
    Scratch() {
        std::string tmpl = testing::TempDir() + "/kestrum-adpcm-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        dir = mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~Scratch() {
        if (!dir.empty()) {
            bool ok;
            run_command("rm -rf '" + dir + "'", &ok);
        }
    }
    std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

u32 be32(const u8 *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put_be32(std::vector<u8> *v, u32 x) {
    for (int s = 24; s >= 0; s -= 8)
        v->push_back((u8)(x >> s));
}
void put_tag(std::vector<u8> *v, const char *tag) {
    for (int i = 0; i < 4; i++)
        v->push_back((u8)tag[i]);
}

// The sound data of an AIFF-C file: the bytes of its SSND chunk after the
// offset and block-size words.
std::vector<u8> aifc_sound_data(const std::vector<u8> &file) {
    for (size_t p = 12; p + 8 <= file.size();) {
        const u32 size = be32(&file[p + 4]);
        if (std::memcmp(&file[p], "SSND", 4) == 0 && p + 16 <= file.size() && p + 8 + size <= file.size())
            return std::vector<u8>(file.begin() + (long)p + 16, file.begin() + (long)(p + 8 + size));
        p += 8 + size + (size & 1);
    }
    return {};
}

// A mono 44,100 Hz AIFF-C file of QuickTime IMA packets.
std::vector<u8> aifc_ima4(const std::vector<u8> &packets) {
    std::vector<u8> comm = {0x00, 0x01}; // one channel
    put_be32(&comm, (u32)(packets.size() / SND_ADPCM_BLOCK));
    const u8 rest[] = {0x00, 0x10, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0, 'i', 'm', 'a', '4', 0x00, 0x00};
    comm.insert(comm.end(), rest, rest + sizeof rest); // 16 bits, 44,100 Hz (80-bit float), no name
    std::vector<u8> body;
    put_tag(&body, "AIFC");
    put_tag(&body, "FVER");
    put_be32(&body, 4);
    put_be32(&body, 0xA2805140);
    put_tag(&body, "COMM");
    put_be32(&body, (u32)comm.size());
    body.insert(body.end(), comm.begin(), comm.end());
    put_tag(&body, "SSND");
    put_be32(&body, (u32)(8 + packets.size()));
    put_be32(&body, 0);
    put_be32(&body, 0);
    body.insert(body.end(), packets.begin(), packets.end());
    std::vector<u8> file;
    put_tag(&file, "FORM");
    put_be32(&file, (u32)body.size());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

constexpr u32 kLoopVoiceBlocks = 40, kLoopBlock = 25, kAlteredBlocks = 60;

// The test signal: a gliding sine, full-scale square bursts (the predictor
// and the step index run into their limits), silence (the step index falls
// to 0) and a quiet sine.
std::vector<s16> test_signal() {
    std::vector<s16> pcm;
    for (int i = 0; i < 4000; i++)
        pcm.push_back((s16)std::lround(12000 * std::sin(i * (0.02 + i * 0.00002))));
    for (int i = 0; i < 1500; i++)
        pcm.push_back((i / 7) % 2 ? 32767 : -32768);
    for (int i = 0; i < 900; i++)
        pcm.push_back(0);
    for (int i = 0; i < 1500; i++)
        pcm.push_back((i / 40) % 2 ? 32767 : -32768);
    for (int i = 0; i < 2000; i++)
        pcm.push_back((s16)std::lround(300 * std::sin(i * 0.05)));
    return pcm;
}

// Blocks that break the continuation every fourth block: another step index,
// or a predictor more than 127 away from the previous block's last sample.
std::vector<u8> altered_blocks(const std::vector<u8> &blocks) {
    std::vector<u8> altered(blocks.begin(), blocks.begin() + kAlteredBlocks * SND_ADPCM_BLOCK);
    for (u32 k = 3; k < kAlteredBlocks; k += 4) {
        u8 *h = &altered[k * SND_ADPCM_BLOCK];
        if (k % 8 == 3)
            h[1] = (u8)((h[1] & 0x80) | ((h[1] & 0x7F) + 3) % 89); // another step index
        else
            h[0] ^= 0x40; // a predictor 0x4000 away
    }
    return altered;
}

// One block per starting predictor, step index and first code: the first
// code meets every step index with the predictor at 0 and at either end of
// its range, so every difference, both clamps of the predictor and both
// clamps of the step index are among them. The rest of each block climbs to
// step index 88 and leaves the predictor far from the next header's, so no
// block continues the one before it and each decodes as if on its own.
constexpr s16 kGridPredictors[] = {0, 0x7F80, -0x8000};
constexpr u32 kGridBlocks = 16 * 3 * (SND_MAX_STEP_INDEX + 1);

struct GridBlock {
    s16 predictor;
    u8 step_index;
    u8 codes[32]; // low nibble first
};

std::vector<GridBlock> grid_blocks() {
    std::vector<GridBlock> grid;
    for (u32 code = 0; code < 16; code++)
        for (s16 p : kGridPredictors)
            for (u32 i = 0; i <= SND_MAX_STEP_INDEX; i++) {
                GridBlock g;
                g.predictor = p;
                g.step_index = (u8)i;
                // The second code takes an eighth of the new step back the
                // other way; then +7s drive the index to 88 and the predictor
                // to +32767.
                g.codes[0] = (u8)(code | ((code & 8) ? 0x00 : 0x80));
                std::memset(g.codes + 1, 0x77, sizeof g.codes - 1);
                grid.push_back(g);
            }
    // The last code of each block: +7 stays at +32767, far from a negative
    // header; -7 at index 88 falls to -28,669, far from the others.
    for (size_t k = 0; k + 1 < grid.size(); k++)
        if (grid[k + 1].predictor >= 0)
            grid[k].codes[31] = 0xF7;
    return grid;
}

// As the sound block reads them: a big-endian header of the predictor's top
// nine bits and the step index.
std::vector<u8> grid_as_voice(const std::vector<GridBlock> &grid) {
    std::vector<u8> out;
    for (const GridBlock &g : grid) {
        const u16 h = (u16)((u16)g.predictor & 0xFF80) | g.step_index;
        out.push_back((u8)(h >> 8));
        out.push_back((u8)h);
        out.insert(out.end(), g.codes, g.codes + sizeof g.codes);
    }
    return out;
}

// What ffmpeg made of it all: run once for the suite (two ffmpeg runs: one
// encodes, one decodes every sequence the tests need).
struct Reference {
    std::string error;        // empty when everything is there
    std::vector<u8> blocks;   // ffmpeg's encoding of the signal
    std::vector<s16> all;     // ... decoded
    std::vector<s16> looped;  // blocks 0-39, then 25-39 twice
    std::vector<s16> altered; // altered_blocks, decoded
    std::vector<s16> grid;    // grid_blocks, decoded
};

std::vector<s16> as_samples(const std::vector<u8> &raw) {
    std::vector<s16> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

Reference make_reference() {
    Reference r;
    Scratch tmp;
    if (tmp.dir.empty())
        return r.error = "no scratch folder", r;
    const std::vector<s16> pcm = test_signal();
    if (!write_bytes(tmp / "in.raw", pcm.data(), pcm.size() * 2))
        return r.error = "cannot write the signal", r;
    const std::string quiet = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    bool ok;
    std::string out = run_command(quiet + "-f s16le -ar 44100 -ac 1 -i '" + tmp / "in.raw" + "' -c:a adpcm_ima_qt '" +
                                      tmp / "enc.aiff" + "' 2>&1",
                                  &ok);
    if (!ok)
        return r.error = "ffmpeg could not encode: " + out, r;
    r.blocks = aifc_sound_data(read_bytes(tmp / "enc.aiff"));
    if (r.blocks.size() < 100 * SND_ADPCM_BLOCK || r.blocks.size() % SND_ADPCM_BLOCK)
        return r.error = "unexpected packets from ffmpeg", r;

    std::vector<u8> looped(r.blocks.begin(), r.blocks.begin() + kLoopVoiceBlocks * SND_ADPCM_BLOCK);
    for (int pass = 0; pass < 2; pass++)
        looped.insert(looped.end(), r.blocks.begin() + kLoopBlock * SND_ADPCM_BLOCK,
                      r.blocks.begin() + kLoopVoiceBlocks * SND_ADPCM_BLOCK);
    const std::vector<u8> files[] = {aifc_ima4(r.blocks), aifc_ima4(looped), aifc_ima4(altered_blocks(r.blocks)),
                                     aifc_ima4(grid_as_voice(grid_blocks()))};
    const char *names[] = {"all", "looped", "altered", "grid"};
    std::string cmd = quiet;
    for (const char *n : names)
        cmd += "-i '" + tmp / n + ".aiff' ";
    for (int i = 0; i < 4; i++) {
        if (!write_bytes(tmp / names[i] + ".aiff", files[i].data(), files[i].size()))
            return r.error = "cannot write a packet file", r;
        cmd += "-map " + std::to_string(i) + " -f s16le -c:a pcm_s16le '" + tmp / names[i] + ".raw' ";
    }
    out = run_command(cmd + "2>&1", &ok);
    if (!ok)
        return r.error = "ffmpeg could not decode: " + out, r;
    r.all = as_samples(read_bytes(tmp / "all.raw"));
    r.looped = as_samples(read_bytes(tmp / "looped.raw"));
    r.altered = as_samples(read_bytes(tmp / "altered.raw"));
    r.grid = as_samples(read_bytes(tmp / "grid.raw"));
    return r;
}

class SndAdpcm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (tool_on_path("ffmpeg"))
            ref = new Reference(make_reference());
    }
    static void TearDownTestSuite() {
        delete ref;
        ref = nullptr;
    }
    void SetUp() override {
        // The install script brings ffmpeg: without it the set-up is broken,
        // and the tests say so rather than pass unchecked.
        ASSERT_TRUE(require_tool("ffmpeg", "ffmpeg"));
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ(ref->error, "");
    }
    static Reference *ref;
};
Reference *SndAdpcm::ref;

} // namespace

// A fixed-rate voice (format 18) over every block, mixed in odd batch sizes.
TEST_F(SndAdpcm, FixedRateVoiceMatchesFfmpeg) {
    const std::vector<u8> &blocks = ref->blocks;
    const std::vector<s16> &want = ref->all;
    ASSERT_EQ(want.size(), blocks.size() / SND_ADPCM_BLOCK * 64);
    Block t(blocks.size() + 0x100);
    t.ram.put(B, blocks);
    t.play(0, fixed_adpcm(18, B, B + (u32)blocks.size() - 1, B, 0xFF));
    const std::vector<s16> out = t.mix((u32)want.size(), 77);
    EXPECT_EQ(Block::channel(out, 0), want);
    EXPECT_EQ(Block::channel(out, 1), std::vector<s16>(want.size(), 0));
    // The signal did reach both ends of the sample range.
    bool top = false, bottom = false;
    for (s16 v : want)
        top |= v == 32767, bottom |= v == -32768;
    EXPECT_TRUE(top && bottom);
}

// A looping voice continues at its loop block with the state the end of the
// last block left, as ffmpeg does for the blocks played in that order.
TEST_F(SndAdpcm, LoopContinuesLikeTheBlocksInSequence) {
    const std::vector<u8> voice(ref->blocks.begin(), ref->blocks.begin() + kLoopVoiceBlocks * SND_ADPCM_BLOCK);
    const std::vector<s16> &want = ref->looped;
    ASSERT_EQ(want.size(), (size_t)(kLoopVoiceBlocks + 2 * (kLoopVoiceBlocks - kLoopBlock)) * 64);
    Block t(voice.size() + 0x100);
    t.ram.put(B, voice);
    // Format 22 may end one byte short of its last block; at half rate each
    // sample lasts two frames.
    t.play(40, fixed_adpcm(22, B, B + (u32)voice.size() - 2, B + kLoopBlock * SND_ADPCM_BLOCK));
    const std::vector<s16> out = t.mix_left((u32)want.size() * 2);
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(out[2 * i], want[i]) << "sample " << i;
        ASSERT_EQ(out[2 * i + 1], want[i]) << "sample " << i;
    }
}

// Headers that break the continuation: the header's own 9-bit predictor
// counts then.
TEST_F(SndAdpcm, HeadersThatDoNotContinue) {
    const std::vector<u8> altered = altered_blocks(ref->blocks);
    std::vector<s16> want = ref->altered;
    ASSERT_EQ(want.size(), (size_t)kAlteredBlocks * 64);
    Block t(altered.size() + 0x100);
    t.ram.put(B, altered);
    // A pitched voice at pitch 4096 and level 255 plays each sample once at
    // full scale and stops after its last block.
    t.play(7, pitched(2, 4096, B, B + (u32)altered.size() - 2, B, 0x00FF));
    want.resize(want.size() + 10, 0);
    EXPECT_EQ(t.mix_left((u32)want.size()), want);
    EXPECT_FALSE(t.active(7));
}

// Every code at every step index, from the middle and both ends of the range.
TEST_F(SndAdpcm, EveryCodeAtEveryStepIndex) {
    const std::vector<u8> voice = grid_as_voice(grid_blocks());
    const std::vector<s16> &want = ref->grid;
    ASSERT_EQ(want.size(), (size_t)kGridBlocks * 64);
    Block t(voice.size() + 0x100);
    t.ram.put(B, voice);
    t.play(3, fixed_adpcm(18, B, B + (u32)voice.size() - 1, B, 0xFF));
    const std::vector<s16> out = t.mix_left((u32)want.size());
    for (u32 k = 0; k < kGridBlocks; k++)
        for (u32 n = 0; n < 64; n++)
            ASSERT_EQ(out[64 * k + n], want[64 * k + n])
                << "code " << k / (3 * (SND_MAX_STEP_INDEX + 1)) << " predictor "
                << kGridPredictors[k / (SND_MAX_STEP_INDEX + 1) % 3] << " step index " << k % (SND_MAX_STEP_INDEX + 1)
                << " sample " << n;
}

// The audio ring's ADPCM input decodes the same nibbles: a little-endian
// predictor, the step index, a spare byte, then the codes; each sample comes
// out as two identical stereo frames.
TEST_F(SndAdpcm, AudioRingInputDecodesTheSameCodes) {
    const std::vector<GridBlock> grid = grid_blocks();
    const std::vector<s16> &want = ref->grid;
    ASSERT_EQ(want.size(), grid.size() * 64);
    AudioRing *ring = audio_ring_create();
    ASSERT_NE(ring, nullptr);
    audio_ring_set_volume(ring, 256);
    for (size_t k = 0; k < grid.size(); k++) {
        const GridBlock &g = grid[k];
        u8 in[4 + sizeof g.codes] = {(u8)g.predictor, (u8)((u16)g.predictor >> 8), g.step_index, 0};
        std::memcpy(in + 4, g.codes, sizeof g.codes);
        audio_ring_push_ima_adpcm(ring, in, sizeof in);
        s16 out[4 * 64];
        ASSERT_EQ(audio_ring_pull(ring, out, 4 * 64), 4u * 64) << "block " << k;
        for (u32 n = 0; n < 4 * 64; n++)
            ASSERT_EQ(out[n], want[64 * k + n / 4]) << "block " << k << " sample " << n / 4;
    }
    audio_ring_free(ring);
}
