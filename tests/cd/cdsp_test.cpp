// CD servo model: geometry, play, sled, speed, auto sequences, traverse,
// SENS, the status read, the readable signal and subcode Q.
#include "cd_support.h"

using namespace cd_test;

namespace {

// A disc that is only a track table: the servo never reads sectors.
struct FakeDisc {
    CdImage img{};
    FakeDisc(u32 sectors, std::vector<CdTrack> tracks) {
        img.is_open = 1;
        img.sector_count = sectors;
        img.track_count = (s32)tracks.size();
        for (size_t i = 0; i < tracks.size(); i++)
            img.tracks[i] = tracks[i];
    }
};

struct Servo {
    Cdsp sp{};
    u64 t = 0;
    explicit Servo(CdImage *disc = nullptr) { cdsp_init(&sp, disc); }
    void cmd(u32 bits, u64 word) { cdsp_command(&sp, t, bits, word); }
    void at(u64 us) {
        t = us;
        cdsp_advance(&sp, t);
    }
    int sens() { return cdsp_sens(&sp, t); }
};

double position_at(double r) { return (r * r - 625) / CDSP_K - 150; }

std::string q_text(const SubcodeQ &q) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", q.b[0], q.b[1], q.b[2], q.b[3],
                  q.b[4], q.b[5], q.b[6], q.b[7], q.b[8], q.b[9]);
    return buf;
}

} // namespace

TEST(Cdsp, ResetGeometryAndPlay) {
    FakeDisc d(300000, {{1, 4, 0, 0}});
    Servo s(&d.img);
    EXPECT_EQ(s.sp.disc, &d.img);
    EXPECT_DOUBLE_EQ(s.sp.radius, 28.5);
    EXPECT_NEAR(s.sp.position, position_at(28.5), 1e-6);
    EXPECT_EQ(cdsp_lba(&s.sp), 21061);
    EXPECT_NEAR(position_at(25.0), -150.0, 1e-9);
    EXPECT_DOUBLE_EQ(cdsp_speed(&s.sp), 1.0);
    EXPECT_EQ(cdsp_gfs(&s.sp), 0); // focus off

    // Without tracking the head stays; focus and tracking on make it play.
    s.at(500000);
    EXPECT_EQ(cdsp_lba(&s.sp), 21061);
    s.cmd(8, 0x08);
    s.cmd(8, 0x24);
    EXPECT_EQ(cdsp_gfs(&s.sp), 1);
    EXPECT_EQ(cdsp_playing(&s.sp), 1);
    double p0 = s.sp.position;
    s.at(1500000);
    EXPECT_NEAR(s.sp.position - p0, 75.0, 1e-6);
    EXPECT_NEAR(s.sp.radius, std::sqrt((s.sp.position + 150) * CDSP_K + 625), 1e-9);
    // Time that goes backwards moves nothing.
    s.at(1000000);
    EXPECT_NEAR(s.sp.position - p0, 75.0, 1e-6);

    // A closed image is no disc.
    CdImage closed{};
    Servo none(&closed);
    EXPECT_EQ(none.sp.disc, nullptr);
}

TEST(Cdsp, SledAndInnerStop) {
    FakeDisc d(300000, {{1, 4, 0, 0}});
    Servo s(&d.img);
    u32 jumps = s.sp.jumps;
    s.cmd(8, 0x22); // sled outward
    s.at(100000);
    EXPECT_NEAR(s.sp.radius, 30.5, 1e-9);
    EXPECT_NEAR(s.sp.position, position_at(30.5), 1e-6);
    EXPECT_GT(s.sp.jumps, jumps);
    s.cmd(8, 0x23); // inward, for longer than it takes to reach the stop
    s.at(600000);
    EXPECT_DOUBLE_EQ(s.sp.radius, 22.5);
    EXPECT_NEAR(s.sp.position, -13601.83, 0.01);
    s.cmd(8, 0x30);
    EXPECT_EQ(s.sens(), 1); // the inner limit switch
    s.cmd(8, 0x22);
    s.at(700000);
    s.cmd(8, 0x30);
    EXPECT_EQ(s.sens(), 0);
    s.cmd(8, 0x38);
    EXPECT_EQ(s.sens(), 1);
    EXPECT_EQ(cdsp_playing(&s.sp), 0); // a moving sled is no play
}

// The sled has no outer stop: far out the position passes the 32-bit range
// and the sector number saturates.
TEST(Cdsp, SectorNumberSaturates) {
    Servo s;
    s.cmd(8, 0x22);
    s.at(2000000000ull); // 2,000 s at 20 mm/s
    EXPECT_GT(s.sp.position, 2147483647.0);
    EXPECT_EQ(cdsp_lba(&s.sp), INT32_MAX);
    s.sp.position = -1e12;
    EXPECT_EQ(cdsp_lba(&s.sp), INT32_MIN);
    FakeDisc d(1000, {{1, 4, 0, 0}});
    s.sp.disc = &d.img;
    SubcodeQ q;
    cdsp_subcode_q(&s.sp, INT32_MAX, &q);
    EXPECT_EQ(q.b[1], 0xAA);
    cdsp_subcode_q(&s.sp, INT32_MIN, &q);
    EXPECT_EQ(q.b[1], 0x00);
}

TEST(Cdsp, SpeedTable) {
    struct Case {
        const char *name;
        std::vector<std::pair<u32, u64>> cmds;
        double speed;
    } cases[] = {
        {"reset", {}, 1},
        {"double", {{8, 0x94}}, 2},
        {"double off", {{8, 0x94}, {8, 0x90}}, 1},
        {"fine 0xE0, field 0", {{16, 0xE065}, {20, 0xD0E00}}, 1},
        {"fine 0xE0, field 0, A 0x40", {{16, 0xE065}, {20, 0xD0E00}, {32, 0xAE001140}}, 2},
        {"fine 0xE0, field 3, A 0x40, double", {{16, 0xE065}, {20, 0xD0E0C}, {32, 0xAE001140}, {8, 0x94}}, 16},
        {"fine 0xC0, field 1", {{16, 0xE067}, {20, 0xD0C04}}, 4},
        {"E byte 0x64 does not select", {{16, 0xE064}, {20, 0xD0C04}}, 1},
        {"A with another prefix", {{16, 0xE065}, {20, 0xD0E00}, {32, 0xAF001140}}, 1},
        {"short D word", {{16, 0xE065}, {16, 0xD0C0}}, 256.0 / 32},
        {"short E word", {{8, 0xE0}}, 1},
        {"fine 0xFF, field 0", {{16, 0xE065}, {20, 0xD0FF0}}, 1.0 / 32},
    };
    for (const Case &c : cases) {
        Servo s;
        for (auto [bits, word] : c.cmds)
            s.cmd(bits, word);
        EXPECT_DOUBLE_EQ(cdsp_speed(&s.sp), c.speed) << c.name;
    }
    // Play at the selected speed.
    FakeDisc d(300000, {{1, 4, 0, 0}});
    Servo s(&d.img);
    s.cmd(8, 0x08);
    s.cmd(8, 0x24);
    s.cmd(8, 0x94);
    double p0 = s.sp.position;
    s.at(100000);
    EXPECT_NEAR(s.sp.position - p0, 15.0, 1e-6);
}

TEST(Cdsp, AutoSequences) {
    struct Case {
        u32 cmd;
        double tracks; // head movement in tracks (outward positive)
        u64 busy_us;
        u32 focus, tracking_after;
    } cases[] = {
        {0x42, 0, 1000, 0, 0x4},             // 1
        {0x44, 100, 100 / 4 + 2000, 0, 0x4}, // 2: N tracks out
        {0x45, -100, 2025, 0, 0x4},          // 2 inward
        {0x46, 0, 1000, 1, 0x4},             // 3: focus on
        {0x48, 1, 1000, 0, 0x4},             // 4: one track
        {0x4B, -10, 2000, 0, 0x4},           // 5 inward: ten tracks
        {0x4C, 200, 100 / 2 + 2000, 0, 0x4}, // 6: 2 N
        {0x4E, 100, 2025, 0, 0x0},           // 7: tracking off
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        Servo s;
        s.cmd(8, 0x24);
        s.cmd(20, 0x70064); // N = 100
        EXPECT_EQ(s.sp.track_count, 100u);
        s.cmd(16, 0x7FFF); // too short: N stays
        EXPECT_EQ(s.sp.track_count, 100u);
        s.at(1000);
        double r0 = s.sp.radius;
        s.cmd(8, c.cmd);
        EXPECT_NEAR(s.sp.radius - r0, c.tracks * 0.0016, 1e-9);
        EXPECT_NEAR(s.sp.position, position_at(s.sp.radius), 1e-6);
        EXPECT_EQ(s.sp.busy, 1u);
        EXPECT_EQ(s.sp.busy_until, 1000 + c.busy_us);
        EXPECT_EQ(s.sp.focus, c.focus);
        EXPECT_EQ(s.sp.tracking_mode, c.tracking_after);
        EXPECT_EQ(s.sens(), 0); // SENS after nibble 4: not busy
        s.at(1000 + c.busy_us - 1);
        EXPECT_EQ(s.sens(), 0);
        s.at(1000 + c.busy_us);
        EXPECT_EQ(s.sens(), 1);
    }
    // Sequence 0 cancels a running one.
    Servo s;
    s.cmd(8, 0x42);
    EXPECT_EQ(s.sp.busy, 1u);
    s.cmd(8, 0x40);
    EXPECT_EQ(s.sp.busy, 0u);
    EXPECT_EQ(s.sens(), 1);
}

TEST(Cdsp, Traverse) {
    // A counted jump: complete 1 + target x busy / tracks after it.
    Servo s;
    s.at(5000);
    s.cmd(20, 0xB000A); // ten tracks to count
    s.cmd(8, 0x4A);     // sequence 5: ten tracks out, 2,000 us
    EXPECT_EQ(s.sp.traverse_done, 5000u + 1 + 10 * 2000 / 10);
    s.cmd(8, 0xB0); // SENS after nibble B: traverse still running
    EXPECT_EQ(s.sens(), 1);
    s.at(7001);
    EXPECT_EQ(s.sens(), 0);

    // Sled moves count tracks crossed: 100 tracks are 0.16 mm, 8 ms at 20 mm/s.
    Servo t;
    t.at(1000);
    t.cmd(20, 0xB0064);
    t.cmd(8, 0x22);
    t.at(8999);
    EXPECT_EQ(t.sp.traverse_done, 0u);
    t.cmd(8, 0xB0);
    EXPECT_EQ(t.sens(), 1);
    t.at(9001);
    EXPECT_EQ(t.sp.traverse_done, 9001u);
    EXPECT_EQ(t.sens(), 0);
}

TEST(Cdsp, SensTable) {
    FakeDisc d(100000, {{1, 4, 0, 0}});
    struct Case {
        std::vector<u64> cmds; // 8-bit words
        bool disc;
        std::vector<int> reads;
    } cases[] = {
        {{0x00}, true, {1, 0, 1, 0}}, // toggles, the first read gives 1
        {{0x20}, true, {1, 0}},       {{0xC0}, true, {1, 0}}, {{0xF0}, true, {0, 0}},
        {{0x08, 0x50}, true, {1}},                                                       // focus and disc
        {{0x08, 0x50}, false, {0}},   {{0x50}, true, {0}},    {{0x08, 0xA0}, true, {1}}, // the readable signal
        {{0xA0}, true, {0}},          {{0xE0}, false, {1}},   {{0x10}, true, {0}},
        {{0x60}, true, {0}},          {{0x70}, true, {0}},    {{0x80}, true, {0}},
        {{0x90}, true, {0}},          {{0xD0}, true, {0}},
    };
    for (const Case &c : cases) {
        Servo s(c.disc ? &d.img : nullptr);
        for (u64 w : c.cmds)
            s.cmd(8, w);
        for (size_t i = 0; i < c.reads.size(); i++)
            EXPECT_EQ(s.sens(), c.reads[i]) << std::hex << c.cmds.back() << " read " << i;
    }
    // Words outside 8 to 64 bits are not commands.
    Servo s;
    s.cmd(8, 0x38);
    s.cmd(7, 0x08);
    s.cmd(65, 0x08);
    EXPECT_EQ(s.sp.command_count, 1);
    EXPECT_EQ(s.sp.last_cmd, 0x38);
    s.cmd(64, 0x0800000000000000ull);
    EXPECT_EQ(s.sp.focus, 1u);
}

TEST(Cdsp, StatusRead) {
    FakeDisc d(1000, {{1, 4, 0, 0}});
    Servo with(&d.img), without;
    struct Case {
        u32 bits;
        u64 word;
        u32 disc, none;
    } cases[] = {
        {16, 0x391F, 0xA0, 0}, {16, 0x399F, 0xA0, 0}, {24, 0x391F00, 0xA0, 0}, {15, 0x391F, 0, 0},
        {16, 0x3A1F, 0, 0},    {16, 0x391E, 0, 0},    {8, 0x39, 0, 0},         {65, 0x391F, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cdsp_read_status(&with.sp, 0, c.bits, c.word, 8), c.disc) << c.bits << " " << c.word;
        EXPECT_EQ(cdsp_read_status(&without.sp, 0, c.bits, c.word, 8), c.none);
    }
}

TEST(Cdsp, ReadableSignal) {
    FakeDisc d(100000, {{1, 4, 0, 0}});
    Servo s(&d.img);
    s.cmd(8, 0x08);
    struct Case {
        double radius;
        int gfs;
    } cases[] = {{22.99, 0}, {23.0, 1}, {28.5, 1}};
    for (const Case &c : cases) {
        s.sp.radius = c.radius;
        s.sp.position = position_at(c.radius);
        EXPECT_EQ(cdsp_gfs(&s.sp), c.gfs) << c.radius;
    }
    EXPECT_NEAR(position_at(23.0), -11024.74, 0.01);
    s.sp.radius = 30;
    s.sp.position = 100000 + 6749.5;
    EXPECT_EQ(cdsp_gfs(&s.sp), 1);
    s.sp.position = 100000 + 6750; // past the lead-out
    EXPECT_EQ(cdsp_gfs(&s.sp), 0);
}

TEST(Cdsp, SubcodeQTable) {
    FakeDisc one(1000, {{1, 4, 0, 0}});
    FakeDisc two(20000, {{1, 4, 0, 0}, {2, 0, 1000, 150}});
    // Index 0 as long as the sheet makes it: none before track 2, 32 sectors
    // before track 3, and a 75-sector gap before track 1 itself.
    FakeDisc three(20000, {{1, 4, 75, 75}, {2, 0, 1000, 0}, {3, 0, 2000, 32}});
    struct Case {
        const FakeDisc *disc;
        s64 lba;
        const char *q;
    } cases[] = {
        {&one, 0, "41 01 01 00 00 00 00 00 02 00"},
        {&one, -150, "41 01 00 00 02 00 00 00 00 00"},
        {&one, -1, "41 01 00 00 00 01 00 00 01 74"},
        {&one, 999, "41 01 01 00 13 24 00 00 15 24"},
        {&one, 1000, "41 AA 01 00 00 00 00 00 15 25"}, // lead-out
        {&one, 1075, "41 AA 01 00 01 00 00 00 16 25"},
        {&two, 849, "41 01 01 00 11 24 00 00 13 24"},
        {&two, 850, "01 02 00 00 02 00 00 00 13 25"}, // the pregap of track 2 counts down
        {&two, 999, "01 02 00 00 00 01 00 00 15 24"},
        {&two, 1000, "01 02 01 00 00 00 00 00 15 25"},
        {&two, 20000, "01 AA 01 00 00 00 00 04 28 50"},
        // Lead-in: running time from the start of the readable area; the
        // points cycle through the tracks, then A0, A1, A2, three sectors each.
        {&two, -11025, "41 00 01 00 00 00 00 00 02 00"},
        {&two, -11022, "01 00 02 00 00 03 00 00 15 25"},
        {&two, -11019, "41 00 A0 00 00 06 00 01 00 00"},
        {&two, -11016, "01 00 A1 00 00 09 00 02 00 00"},
        {&two, -11013, "01 00 A2 00 00 12 00 04 28 50"},
        {&two, -11010, "41 00 01 00 00 15 00 00 02 00"},
        {&two, -151, "01 00 A2 02 24 74 00 04 28 50"},
        {&three, -150, "41 01 00 00 03 00 00 00 00 00"}, // the lead pregap runs on into the gap
        {&three, 0, "41 01 00 00 01 00 00 00 02 00"},
        {&three, 74, "41 01 00 00 00 01 00 00 02 74"},
        {&three, 75, "41 01 01 00 00 00 00 00 03 00"},
        {&three, 999, "41 01 01 00 12 24 00 00 15 24"}, // no index 0 before track 2
        {&three, 1000, "01 02 01 00 00 00 00 00 15 25"},
        {&three, 1967, "01 02 01 00 12 67 00 00 28 17"},
        {&three, 1968, "01 03 00 00 00 32 00 00 28 18"},
        {&three, 1999, "01 03 00 00 00 01 00 00 28 49"},
        {&three, 2000, "01 03 01 00 00 00 00 00 28 50"},
    };
    for (const Case &c : cases) {
        Servo s(const_cast<CdImage *>(&c.disc->img));
        SubcodeQ q;
        cdsp_subcode_q(&s.sp, c.lba, &q);
        EXPECT_EQ(q_text(q), c.q) << "lba " << c.lba;
    }
    Servo none;
    SubcodeQ q;
    cdsp_subcode_q(&none.sp, 0, &q);
    EXPECT_EQ(q_text(q), "00 00 00 00 00 00 00 00 00 00");
}

TEST(Cdsp, BcdMsfTable) {
    struct Case {
        s64 n;
        u8 m, s, f;
    } cases[] = {
        {0, 0x00, 0x00, 0x00},       {150, 0x00, 0x02, 0x00},       {56606, 0x12, 0x34, 0x56},
        {-1, 0x99, 0x59, 0x74},      {449999, 0x99, 0x59, 0x74},    {450000, 0x00, 0x00, 0x00},
        {-450001, 0x99, 0x59, 0x74}, {INT64_MIN, 0x27, 0x35, 0x67}, {INT64_MAX, 0x72, 0x24, 0x07},
    };
    for (const Case &c : cases) {
        u8 out[3];
        cd_lba_to_bcd_msf(out, c.n);
        EXPECT_EQ(out[0], c.m) << c.n;
        EXPECT_EQ(out[1], c.s) << c.n;
        EXPECT_EQ(out[2], c.f) << c.n;
    }
    EXPECT_EQ(cd_bcd(7), 0x07);
    EXPECT_EQ(cd_bcd(99), 0x99);
    EXPECT_EQ(cd_bcd(100), 0x00);
    EXPECT_EQ(cd_bcd(255), 0x55);
}

TEST(Cdsp, LogLines) {
    LogCapture log;
    FakeDisc d(1000, {{1, 4, 0, 0}});
    Servo s(&d.img);
    cd_set_log_flag(true);
    s.cmd(8, 0x24);
    s.cmd(8, 0x24); // no change, no line
    s.cmd(8, 0x94);
    s.cmd(20, 0xB000A);
    s.at(1234);
    s.cmd(20, 0x70064);
    s.cmd(8, 0x44);
    s.cmd(8, 0x50);
    s.sens();
    s.sens(); // same command and result: no line
    // A word of absurd length prints no more than 16 digits.
    cdsp_read_status(&s.sp, 0, 0x7FFFFFFF, 0x391F, 8);
    cd_set_log_flag(false);
    s.cmd(8, 0x20);
    EXPECT_EQ(count(log.out, "[CDSP] tracking mode 0 -> 4 (r=28.500 mm, lba 21061)\n"), 1u);
    EXPECT_EQ(count(log.out, "[CDSP] tracking mode"), 1u);
    EXPECT_EQ(count(log.out, "[CDSP] function 0 -> 4\n"), 1u);
    EXPECT_EQ(count(log.out, "[CDSP] traverse count 10 (20 bits B000A)\n"), 1u);
    EXPECT_NE(log.out.find("[CDSP] 1234 us auto sequence 4 N=100 -> r=28.660 mm, lba"), std::string::npos);
    EXPECT_EQ(count(log.out, "[CDSP] SENS 50 -> 0\n"), 1u);
    EXPECT_EQ(count(log.out, "[CDSP] read 8 bits after 000000000000391F -> 0\n"), 1u);
    EXPECT_LT(log.out.size(), 1000u);
}
