// Run-ahead through the libretro entry points, the way RetroArch runs it with
// one instance of the core, on the JIT. For each frame it presents, RetroArch
// runs the frame the input belongs to (hidden), saves the state, runs the
// frames ahead (hidden but for the last, whose picture and sound it
// presents), then loads the saved state back. Every one of those runs must
// make exactly the frame the run without run-ahead makes at the same point:
// the same picture, the same samples and the same state bytes after it.
//
// The guest (tests/guest/jit_state_disc.S) keeps everything a state holds in
// motion: a timer interrupting every 400 cycles, the vblank interrupt, two
// sound voices, a disc read sector after sector, and a routine that runs
// unchanged, is left alone for a few frames and is then rewritten before
// every call.
#include <gtest/gtest.h>

#include <functional>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libretro.h>
#include "frontend_support.h"
#include "hw/soc.h"
#include "libretro_frontend.h"

using namespace fe_test;

namespace {

// What one retro_run leaves: hashes of the picture it gave, its samples and
// the state bytes after it.
struct RunRecord {
    size_t picture = 0, audio = 0, state = 0;
};

size_t hash_bytes(const void *p, size_t n) {
    return std::hash<std::string_view>()(std::string_view(static_cast<const char *>(p), n));
}

// Runs one frame; `state` (its size kept from one call to the next) then
// holds the state bytes after it.
RunRecord run_once(Core &core, Frontend &fe, std::vector<u8> &state) {
    const size_t audio_start = fe.audio.size();
    const int video_before = fe.video_frames;
    core.run(1);
    RunRecord r;
    EXPECT_EQ(fe.video_frames, video_before + 1);
    std::string picture;
    for (unsigned y = 0; y < fe.height && fe.last_frame; y++)
        picture.append(static_cast<const char *>(fe.last_frame) + y * fe.pitch, fe.width * 4);
    r.picture = hash_bytes(picture.data(), picture.size());
    r.audio = hash_bytes(fe.audio.data() + audio_start, (fe.audio.size() - audio_start) * 2);
    state.resize(core.retro_serialize_size());
    EXPECT_TRUE(core.retro_serialize(state.data(), state.size()));
    r.state = hash_bytes(state.data(), state.size());
    return r;
}

class RunAhead : public Libretro {
  protected:
    void SetUp() override {
        Libretro::SetUp();
        // One frame a run, sound from the first frame (the quick start with
        // a disc in runs several frames a run, muted).
        setenv("VFLASH_FASTBOOT", "0", 1);
        // The real-time clock starts from a fixed time, not the host's.
        setenv("VFLASH_RTC", "1000000", 1);
        std::vector<u8> rom = read_file(std::string(KESTRUM_GUEST_DIR) + "/jit_state_disc.bin");
        ASSERT_FALSE(rom.empty());
        ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", rom));
        disc = write_disc(sys, kDiscSectors, true);
        fe.variables = {{"kestrum_cpu", "JIT"}};
    }
    void TearDown() override {
        unsetenv("VFLASH_RTC");
        Libretro::TearDown();
    }

    // A copy of the core of its own with the guest and the disc loaded.
    std::unique_ptr<Core> start_core(const TempDir &dir) {
        auto c = std::make_unique<Core>(dir.path);
        EXPECT_NE(c->handle, nullptr);
        if (!c->handle)
            return nullptr;
        c->start();
        const int jit_lines = count_containing(fe.log, "CPU: dynarmic");
        retro_game_info info = {disc.c_str(), nullptr, 0, nullptr};
        EXPECT_TRUE(c->retro_load_game(&info));
        EXPECT_TRUE(c->current && c->current());
        EXPECT_EQ(count_containing(fe.log, "CPU: dynarmic"), jit_lines + 1) << "the JIT runs";
        return c;
    }

    // The guest reads 900 sectors from LBA 16 on, more than the frames
    // tested bring.
    static constexpr u32 kDiscSectors = 1000;
    std::string disc;
};

// Frames presented: the drive reaches the disc's lead-in in frame 9, the
// routine's unchanged calls end in frame 12, it is left alone up to frame 15
// and rewritten from frame 16 on; sectors come from frame 15 on.
constexpr u32 kShownFrames = 18;

// What a frame leaves that the runs compare: hashes of its parts.
using Parts = std::vector<size_t>;
using FrameFn = std::function<Parts(Core &, std::vector<u8> &)>;

// Presents `shown` frames with run-ahead of `ahead`, as a frontend does it
// (the frame shown, a state saved, the frames ahead, the state loaded back),
// and names for each part the first frame that differs from the run without
// run-ahead (`straight`, frame by frame); empty when every frame agrees.
std::string run_ahead_differences(Core &c, u32 shown, u32 ahead, const std::vector<Parts> &straight,
                                  const std::vector<std::string> &names, const FrameFn &frame) {
    std::vector<std::string> found(names.size());
    auto compare = [&](u32 presented, u32 j, const Parts &r) {
        for (size_t p = 0; p < names.size(); p++)
            if (r[p] != straight[j][p] && found[p].empty())
                found[p] = names[p] + " first differ at presented frame " + std::to_string(presented) + ", frame " +
                           std::to_string(j) + "\n";
    };
    std::vector<u8> state, saved;
    for (u32 k = 0; k < shown; k++) {
        compare(k, k, frame(c, state));
        saved = state;
        for (u32 i = 1; i <= ahead; i++)
            compare(k, k + i, frame(c, state));
        if (!c.retro_unserialize(saved.data(), saved.size()))
            return "a state the core saved was refused at presented frame " + std::to_string(k) + "\n";
    }
    std::string out;
    for (const std::string &f : found)
        out += f;
    return out;
}

} // namespace

TEST_F(RunAhead, EveryRunMakesTheFrameOfTheRunWithoutRunAhead) {
    // The run without run-ahead: frame j, for every frame any run-ahead
    // below makes.
    constexpr u32 kMostAhead = 2;
    const FrameFn frame = [&](Core &c, std::vector<u8> &state) {
        const RunRecord r = run_once(c, fe, state);
        return Parts{r.picture, r.audio, r.state};
    };
    std::vector<Parts> straight;
    {
        TempDir dir;
        std::unique_ptr<Core> c = start_core(dir);
        ASSERT_NE(c, nullptr);
        std::vector<u8> state;
        for (u32 j = 0; j < kShownFrames + kMostAhead; j++)
            straight.push_back(frame(*c, state));
        Soc *s = c->current()->soc;
        u32 words[8];
        std::memcpy(words, s->ram, sizeof words);
        // The guest ran as meant: frames counted, the timer interrupting,
        // sectors taken from the disc, sound playing.
        EXPECT_EQ(words[5], kShownFrames + kMostAhead - 1);
        EXPECT_GT(words[3], 1000 * kShownFrames);
        EXPECT_GT(words[7], 100u);
        bool sound = false;
        for (s16 v : fe.audio)
            sound |= v != 0;
        EXPECT_TRUE(sound);
        c->retro_deinit();
    }

    for (u32 ahead : {1u, 2u}) {
        SCOPED_TRACE("run-ahead of " + std::to_string(ahead));
        TempDir dir;
        std::unique_ptr<Core> c = start_core(dir);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(
            run_ahead_differences(*c, kShownFrames, ahead, straight, {"picture", "samples", "state bytes"}, frame), "");
        c->retro_deinit();
    }
}

// The overlay manager of tests/guest/jit_state_mmu.S as the boot ROM, with
// the MMU and the I-cache on (case 0): four overlays copied into one buffer
// in turn, the I-cache invalidated after each copy, a timer interrupting
// every 300 cycles. The same guest with the MMU off (case 5) tells a guest
// that is not deterministic from a core that is not. RAM is compared on its
// own too, to tell a run that went elsewhere from state bytes that differ.
TEST_F(RunAhead, OverlayManagerWithTheMmuOnMakesTheFramesOfTheRunWithoutRunAhead) {
    ASSERT_TRUE(
        write_file(sys / "kestrum/70004.bin", read_file(std::string(KESTRUM_GUEST_DIR) + "/jit_state_mmu.bin")));
    constexpr u32 kFrames = 12, kMostAhead = 2;
    const FrameFn frame = [&](Core &c, std::vector<u8> &state) {
        const RunRecord r = run_once(c, fe, state);
        return Parts{r.picture, r.audio, r.state, hash_bytes(c.current()->soc->ram, SOC_RAM_SIZE)};
    };
    for (u32 mode : {0u, 5u}) {
        SCOPED_TRACE(mode ? "MMU off" : "MMU on");
        // A core with the guest loaded and its case set before the first
        // frame.
        auto start = [&](const TempDir &dir) {
            std::unique_ptr<Core> c = start_core(dir);
            if (c)
                std::memcpy(c->current()->soc->ram + 8, &mode, 4);
            return c;
        };
        std::vector<Parts> straight;
        {
            TempDir dir;
            std::unique_ptr<Core> c = start(dir);
            ASSERT_NE(c, nullptr);
            std::vector<u8> state;
            for (u32 j = 0; j < kFrames + kMostAhead; j++)
                straight.push_back(frame(*c, state));
            u32 words[6];
            std::memcpy(words, c->current()->soc->ram, sizeof words);
            EXPECT_EQ(words[2], mode);
            EXPECT_EQ(words[5], kFrames + kMostAhead - 1);
            EXPECT_GT(words[0], 50 * kFrames);
            c->retro_deinit();
        }
        for (u32 ahead : {1u, 2u}) {
            SCOPED_TRACE("run-ahead of " + std::to_string(ahead));
            TempDir dir;
            std::unique_ptr<Core> c = start(dir);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(run_ahead_differences(*c, kFrames, ahead, straight, {"picture", "samples", "state bytes", "RAM"},
                                            frame),
                      "");
            c->retro_deinit();
        }
    }
}
