// The CD drive in save states: a read in progress goes on after a load as it
// would have without one, and damaged CD fields are refused.
#include <limits>

#include "cd_support.h"
#include "hw/savestate.h"

using namespace cd_test;

namespace {

// Guest RAM addresses for the sector ring and the slot area; slot headers are read at SLOTS plus
// 0x400 per slot.
constexpr u32 RING = 0x10100000, SLOTS = 0x10200000;

void start_read(CdMachine &m) {
    m.wr(CD_RING_START, RING);
    // The ring holds eight 2,048-byte sectors, and the end register takes the last word, 4 bytes
    // short of RING + 16,384.
    m.wr(CD_RING_END, RING + 8 * 2048 - 4);
    m.wr(CD_WRITE_ADDR, RING);
    m.wr(CD_SLOT_BASE, SLOTS);
    m.wr(CD_ENABLE, CD_ST_SECTOR);
    m.wr(CD_TIMERS, 3u << 20 | 36750);
    m.spin_up();
    m.serial(8, 0x94);
    m.place_head(-20.5);
    m.wr(CD_TARGET, 0x000200);
    m.wr(CD_REMAINING, 0x01000000);
    m.wr(CD_CONTROL, 2 << 3 | 4);
}

// The slot headers taken by a handler that releases each slot at once.
std::vector<u32> run_reading(CdMachine &m, u64 until_us) {
    std::vector<u32> headers;
    m.run_slices(until_us, [&] {
        // While bits 2 to 4 of CD_SLOTS are nonzero, the word at 0x14 of the slot picked by bits 0
        // and 1 is taken and that slot released, so each slice ends with those bits zero.
        while ((m.reg(CD_SLOTS) >> 2) & 7) {
            headers.push_back(m.ram32(SLOTS + 0x400 * (m.reg(CD_SLOTS) & 3) + 0x14));
            m.wr(CD_RELEASE, 1);
        }
    });
    return headers;
}

} // namespace

TEST(CdState, ReadGoesOnAfterALoad) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "disc.bin", raw_image(200)));
    CdMachine a(dir / "disc.bin"), b(dir / "disc.bin");
    start_read(a);
    // The read runs to 300,000 us and is saved, then goes on to 600,000 us, and those later
    // headers are what the loaded copy must reproduce.
    std::vector<u32> first = run_reading(a, 300000);
    ASSERT_GT(first.size(), 10u);
    std::vector<u8> state(soc_state_size(a.s));
    ASSERT_TRUE(soc_state_save(a.s, state.data(), state.size()));
    std::vector<u32> went_on = run_reading(a, 600000);
    ASSERT_GT(went_on.size(), 10u);
    // b was built on the same disc file, so its host disc is open before the load replaces its
    // state.
    ASSERT_TRUE(soc_state_load(b.s, state.data(), state.size()));
    EXPECT_EQ(b.s->cdsp.disc, b.h->disc); // the running machine's disc
    EXPECT_EQ(run_reading(b, 600000), went_on);
    EXPECT_EQ(std::memcmp(a.ram(RING), b.ram(RING), 8 * 2048), 0);
    // Compares s->cd byte for byte over sizeof(CdHost), so any byte the load leaves unrestored
    // shows.
    EXPECT_EQ(std::memcmp(&a.s->cd, &b.s->cd, sizeof(CdHost)), 0);
    EXPECT_EQ(a.s->cdsp.position, b.s->cdsp.position);
}

TEST(CdState, DamagedFieldsAreRefused) {
    CdMachine m;
    std::vector<u8> good(soc_state_size(m.s));
    ASSERT_TRUE(soc_state_save(m.s, good.data(), good.size()));
    // Soc fields sit after a 32-byte lead and the saved CPU, so soc plus a field's offset is its
    // place in the buffer.
    const u64 soc = 32 + sizeof(Arm9Cpu);
    auto put = [](std::vector<u8> &b, u64 off, const void *v, size_t n) { std::memcpy(b.data() + off, v, n); };
    const u32 two = 2, big = 0x10000;
    const u8 nibble = 0x10, field = 4;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        u64 off;
        const void *value;
        size_t size;
    } cases[] = {
        {"delivery flag", offsetof(Soc, cd.delivering), &two, 4},
        {"tick flag", offsetof(Soc, cd.tick_valid), &two, 4},
        {"reserved word", offsetof(Soc, cd.reserved), &two, 4},
        {"tracking mode", offsetof(Soc, cdsp.tracking_mode), &nibble, 1},
        {"function", offsetof(Soc, cdsp.function), &nibble, 1},
        {"speed field", offsetof(Soc, cdsp.d_field), &field, 1},
        {"focus flag", offsetof(Soc, cdsp.focus), &two, 4},
        {"track count", offsetof(Soc, cdsp.track_count), &big, 4},
        {"position", offsetof(Soc, cdsp.position), &inf, 8},
    };
    for (const Case &c : cases) {
        // Each case damages a fresh copy of the good state, so a failure points at that field
        // alone.
        std::vector<u8> bad = good;
        put(bad, soc + c.off, c.value, c.size);
        EXPECT_FALSE(soc_state_load(m.s, bad.data(), bad.size())) << c.name;
    }
    // The unchanged state still loads, so the refusals come from the damaged bytes.
    EXPECT_TRUE(soc_state_load(m.s, good.data(), good.size()));
}

// A sector deadline no speed can give (from a damaged state) is taken as due
// instead of stopping the drive for good.
TEST(CdState, FarSectorDeadlineIsDue) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "disc.iso", cooked_image(16)));
    CdMachine m(dir / "disc.iso");
    m.spin_up();
    m.place_head(3.5);
    // A deadline 2^50 us ahead; after 100 us of slices the tick bit must be set and the deadline
    // brought back under 20,000 us.
    m.s->cd.sector_tick_us = 1ull << 50;
    m.run_slices(100);
    EXPECT_TRUE(m.reg(CD_STATUS) & CD_ST_TICK);
    EXPECT_LT(m.s->cd.sector_tick_us, 20000u);
}
