// IMA ADPCM voices against an independent decoder: Debian's ffmpeg encodes a
// test signal with its QuickTime IMA codec, whose 34-byte packets are the
// sound block's blocks, and decodes them (and rearranged or altered copies of
// them) to 16-bit samples. One voice at full volume must mix exactly those
// samples into its channel: the block continuation rule, the clamping of the
// predictor and of the step index included.
#include <cmath>
#include <unistd.h>

#include "snd_support.h"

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

// What ffmpeg made of it all: run once for the suite (two ffmpeg runs: one
// encodes, one decodes every sequence the tests need).
struct Reference {
    std::string error;        // empty when everything is there
    std::vector<u8> blocks;   // ffmpeg's encoding of the signal
    std::vector<s16> all;     // ... decoded
    std::vector<s16> looped;  // blocks 0-39, then 25-39 twice
    std::vector<s16> altered; // altered_blocks, decoded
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
    const std::vector<u8> files[] = {aifc_ima4(r.blocks), aifc_ima4(looped), aifc_ima4(altered_blocks(r.blocks))};
    const char *names[] = {"all", "looped", "altered"};
    std::string cmd = quiet;
    for (const char *n : names)
        cmd += "-i '" + tmp / n + ".aiff' ";
    for (int i = 0; i < 3; i++) {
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
    return r;
}

class SndAdpcm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (have_tool("ffmpeg"))
            ref = new Reference(make_reference());
    }
    static void TearDownTestSuite() {
        delete ref;
        ref = nullptr;
    }
    void SetUp() override {
        if (!ref)
            GTEST_SKIP() << "ffmpeg is not installed";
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
