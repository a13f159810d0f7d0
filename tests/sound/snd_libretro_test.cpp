// End to end: a guest program (tests/guest/snd_play.S) plays two voices, and
// the samples the core hands to a libretro frontend through its audio batch
// callback are that mix scaled by the audio ring's volume; a save state taken
// while the notes play gives, once loaded, the same following samples.
#include "tests/frontend/libretro_frontend.h"
#include "tests/hw/hw_support.h"

using namespace fe_test;

namespace {

// The guest's table: v(0) = 0, v(k+1) = (v(k) + 149) mod 4001, sample v - 2000.
std::vector<s32> guest_samples() {
    std::vector<s32> s;
    for (s32 k = 0, v = 0; k < 441; k++, v = (v + 149) % 4001)
        s.push_back(v - 2000);
    return s;
}

// The audio ring hands samples on at 200/256 of the mixer's level.
s16 ring(s32 x) { return (s16)(x * 200 / 256); }

// Frame i after the key-on: voice 0 on the left at full scale, one sample per
// frame; voice 1 on the right at level 0xC0, one sample per two frames.
std::pair<s16, s16> expected_frame(const std::vector<s32> &s, size_t i) {
    return {ring(s[i % s.size()]), ring(s[(i / 2) % s.size()] * 0xC0 / 255)};
}

class SndLibretro : public Libretro {};

} // namespace

TEST_F(SndLibretro, GuestVoicesReachTheFrontendAndSurviveASaveState) {
    const std::vector<u8> prog = read_guest("snd_play");
    ASSERT_FALSE(prog.empty());
    ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", prog));
    core->start();
    ASSERT_TRUE(load());
    core->run(4);
    const std::vector<s32> s = guest_samples();

    // Silence until the key-on, then the mix frame for frame.
    const std::vector<s16> &a = fe.audio;
    size_t k0 = 0;
    while (2 * k0 < a.size() && a[2 * k0] == 0 && a[2 * k0 + 1] == 0)
        k0++;
    ASSERT_LT(k0, 735u) << "no sound in the first frame";
    const size_t frames = a.size() / 2;
    ASSERT_GT(frames, k0 + 2000);
    for (size_t f = k0; f < frames; f++) {
        const auto [l, r] = expected_frame(s, f - k0);
        ASSERT_EQ(a[2 * f], l) << "frame " << f - k0 << " after the key-on";
        ASSERT_EQ(a[2 * f + 1], r) << "frame " << f - k0 << " after the key-on";
    }

    // Mid-note: save, play on, load, play the same frames again.
    std::vector<u8> state(core->retro_serialize_size());
    ASSERT_FALSE(state.empty());
    ASSERT_TRUE(core->retro_serialize(state.data(), state.size()));
    fe.audio.clear();
    core->run(3);
    const std::vector<s16> after_save = fe.audio;
    ASSERT_GT(after_save.size(), 2 * 2000u);
    for (size_t f = 0; f < after_save.size() / 2; f++) {
        const auto [l, r] = expected_frame(s, frames - k0 + f);
        ASSERT_EQ(after_save[2 * f], l) << "frame " << f << " after the save";
        ASSERT_EQ(after_save[2 * f + 1], r) << "frame " << f << " after the save";
    }
    ASSERT_TRUE(core->retro_unserialize(state.data(), state.size()));
    fe.audio.clear();
    core->run(3);
    EXPECT_EQ(fe.audio, after_save);
}
