// Hostile guests against the DSP block, under the interpreter and the JIT:
// a DMA chain restarted without end (by the CPU or by the DSP's program) and
// a movie whose header claims 65,535 pictures a second. Each frame must
// return after a bounded amount of work, counted in units copied and
// pictures sent rather than in host time.
#include <cstring>
#include <vector>

#include "../hw/hw_support.h"
#include "ge/ge.h"
#include "tests/zdsp/movie_fixture.h"

namespace {

struct Engine {
    const char *name;
    bool jit;
};
const Engine kEngines[] = {{"interpreter", false}, {"JIT", true}};

// A machine on a guest program, with RAM words set before its first frame.
struct Hostile {
    SocHost *h;
    Soc *s;
    Hostile(const char *program, bool jit) {
        std::vector<u8> rom = read_guest(program);
        LogCapture quiet;
        h = soc_host_create(rom.data(), (u32)rom.size(), jit);
        s = h ? h->soc : nullptr;
    }
    ~Hostile() {
        soc_host_destroy(h);
        ge_reset_process_state();
    }
    void put32(u32 addr, u32 v) { std::memcpy(s->ram + (addr - SOC_RAM_BASE), &v, 4); }
    void run(u64 frames) {
        LogCapture quiet;
        soc_host_run_frames(h, frames);
    }
};

} // namespace

TEST(ZdspHostile, DmaChainRestartedWithoutEndIsBoundedPerFrame) {
    const u64 frames = 10;
    for (const Engine &e : kEngines) {
        for (u32 by_dsp : {0u, 1u}) {
            SCOPED_TRACE(std::string(e.name) + (by_dsp ? ", started by the DSP" : ", started by the CPU"));
            Hostile x("hostile_dspdma", e.jit);
            ASSERT_NE(x.s, nullptr);
            x.put32(0x10000010, by_dsp);
            x.run(frames);
            EXPECT_EQ(x.s->frame, frames);
            const ZdspBlock &d = x.s->dsp;
            EXPECT_GE(d.descriptors_done, 2u);
            // A frame holds its free share and a frame's cycles of work;
            // beyond them the stall ends the frame, after at most the chain
            // that caused it and those started before the CPU stopped.
            const u64 per_frame = ZDSP_DMA_FREE_UNITS + x.s->cpu_hz / 60 + 3 * ZDSP_DMA_CHAIN_WORK;
            EXPECT_LE(d.units_moved, frames * per_frame);
            EXPECT_EQ(d.dma[0x40 / 4] & 1, 1u); // chains are cut at the work bound
        }
    }
}

TEST(ZdspHostile, MovieClaimingThousandsOfPicturesASecondIsPaced) {
    const u64 frames = 20;
    // More pictures than an unpaced player would send in the first frame.
    Miav st(65535, 1000, 16, 16);
    const MovieJpeg &j = make_jpeg(16, 16, 7);
    const std::vector<u8> picture = j.stream.empty() ? std::vector<u8>{1, 2} : j.stream;
    for (u32 i = 0; i < 400; i++)
        st.video(i, picture);
    for (const Engine &e : kEngines) {
        SCOPED_TRACE(e.name);
        Hostile x("hostile_movie", e.jit);
        ASSERT_NE(x.s, nullptr);
        std::memcpy(x.s->ram + 0x100000, st.bytes.data(), st.bytes.size());
        x.put32(0x10000014, 0x10100000 + (u32)st.bytes.size());
        x.run(frames);
        EXPECT_EQ(x.s->frame, frames);
        const MoviePlayerState &m = x.s->dsp.movie;
        ASSERT_EQ(m.engaged, 1u);
        EXPECT_EQ(m.fps, MOVIE_FPS_MAX);
        EXPECT_EQ(m.playing, 1u);
        // One picture a frame at most, and the guest answers in time.
        EXPECT_LE(m.frames_produced, frames + 1);
        EXPECT_GE(m.frames_produced, frames - 2);
    }
}
