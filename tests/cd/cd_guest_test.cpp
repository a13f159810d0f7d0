// A guest program reads the disc through the machine: the CPU programs the
// servo and the interface, the frame loop's CD tick moves the head and
// delivers, and RAM ends up holding the image's sectors.
#include "cd_support.h"

using namespace cd_test;

TEST(CdGuest, ProgramReadsSectorsFromACueBin) {
    std::vector<u8> program = read_guest("cd_read");
    ASSERT_FALSE(program.empty()) << "missing guest program cd_read";
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "game.bin", raw_image(64)));
    ASSERT_TRUE(write_text(dir / "game.cue", "REM a generated disc\nTITLE \"Kestrum\"\nFILE \"game.bin\" BINARY\n"
                                             "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
    CdMachine m(dir / "game.cue", program);
    LogCapture log;
    Soc *s = m.s;
    const u32 OUT = 0x10100000;
    for (int frame = 0; frame < 120 && m.ram32(OUT + 20) != 1; frame++)
        soc_run_frame(s);
    ASSERT_EQ(m.ram32(OUT + 20), 1u) << "the program did not finish";
    EXPECT_EQ(m.ram32(OUT), 0xA0u);         // a disc is in
    EXPECT_EQ(m.ram32(OUT + 4) & 0xFF, 0u); // play started in the lead-in
    EXPECT_GT(m.ram32(OUT + 8), 1u);
    EXPECT_EQ(m.ram32(OUT + 12) & 0x1014, 0x1014u); // matched, delivered, stopped
    EXPECT_EQ(m.ram32(OUT + 16), 4u << 2);          // four slots filled
    EXPECT_EQ(s->cd.sectors, 4u);
    for (u32 k = 0; k < 4; k++) {
        std::vector<u8> raw = raw_sector(16 + k);
        EXPECT_EQ(std::memcmp(m.ram(0x10400000 + 2048 * k), raw.data() + 16, 2048), 0) << k;
        const u8 *slot = m.ram(0x10500000 + 0x400 * k);
        EXPECT_EQ(std::memcmp(slot + 0x14, raw.data() + 12, 4), 0) << k;
        EXPECT_EQ(std::memcmp(slot + 0x18, raw.data() + 2064, 288), 0) << k;
    }
}
