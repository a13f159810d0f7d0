// Pitch against sox: a 1 kHz sine that sox makes, played by one voice at
// several pitches, measures at the expected frequency in sox's statistics.
#include <cstdlib>
#include <unistd.h>
#include "tests/support/tools.h"

#include "snd_support.h"

using namespace snd_test;

namespace {

constexpr u32 B = kBase;

// sox's rough frequency of a mono 44,100 Hz 16-bit file; negative on failure.
double sox_frequency(const std::string &path) {
    bool ok;
    // sinc -4000 low-passes the file before stat measures it, and stat prints its report on
    // standard error, so 2>&1 brings that report into the returned text.
    const std::string out =
        run_command("sox -t raw -r 44100 -e signed -b 16 -c 1 '" + path + "' -n sinc -4000 stat 2>&1", &ok);
    const size_t p = out.find("Rough   frequency:");
    if (!ok || p == std::string::npos)
        return -1;
    // The label "Rough   frequency:" is 18 characters long, so strtod starts reading at the number
    // just after it.
    return std::strtod(out.c_str() + p + 18, nullptr);
}

} // namespace

TEST(SndPitch, OneKilohertzSineAtSeveralPitches) {
    ASSERT_TRUE(require_tool("sox", "sox"));
    const std::string dir = testing::TempDir();
    const std::string sine = dir + "/kestrum_snd_sine_" + std::to_string(getpid()) + ".raw";
    const std::string mixed = dir + "/kestrum_snd_mixed_" + std::to_string(getpid()) + ".raw";
    bool ok;
    const std::string out =
        run_command("sox -n -r 44100 -b 16 -e signed -c 1 -t raw '" + sine + "' synth 1 sine 1000 vol 0.5 2>&1", &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<u8> pcm = read_bytes(sine);
    std::remove(sine.c_str());
    // One second of mono 16-bit samples at 44,100 Hz is 44,100 × 2 = 88,200 bytes.
    ASSERT_EQ(pcm.size(), 88200u);
    // The end is the address of the last sample, which begins 2 bytes before the end of the data.
    const u32 end = B + (u32)pcm.size() - 2;

    struct Row {
        const char *what;
        Voice v;
        double hz;
    };
    // Pitch 4096 plays the sine at its own 1000 Hz, and 2048 and 1024 halve and quarter it, as the
    // expected frequencies show.
    const Row rows[] = {
        {"pitched at 2048", pitched(0, 2048, B, end, B), 500},
        {"pitched at 4096", pitched(0, 4096, B, end, B), 1000},
        {"pitched at 1024", pitched(16, 1024, B, end, B), 250},
        {"free-pitch 11,025 Hz at 8191", free_pcm(0x1E8, 8191, B, end, 0), 500},
    };
    for (const Row &r : rows) {
        // A fresh block for each row, with memory exactly the sine's size, keeps one row's voice
        // state out of the next.
        Block t(pcm.size());
        t.ram.put(B, pcm);
        t.play(12, r.v);
        const std::vector<s16> left = t.mix_left(40000);
        ASSERT_TRUE(write_bytes(mixed, left.data(), left.size() * 2));
        // The tolerance is 1% of the expected frequency, for example 5 Hz at 500.
        EXPECT_NEAR(sox_frequency(mixed), r.hz, r.hz * 0.01) << r.what;
    }
    std::remove(mixed.c_str());
}
