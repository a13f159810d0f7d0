// A guest program reads the disc through the machine: the CPU programs the
// servo and the interface, the frame loop's CD tick moves the head and
// delivers, and RAM ends up holding the image's sectors.
#include <fstream>
#include <iterator>

#include "cd_support.h"

using namespace cd_test;

TEST(CdGuest, ProgramReadsSectorsFromACueBin) {
    std::ifstream f(std::string(KESTRUM_GUEST_DIR) + "/cd_read.bin", std::ios::binary);
    std::vector<u8> program((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(program.empty()) << "missing guest program cd_read";
    TempDir dir;
    ASSERT_TRUE(write_bytes(dir / "game.bin", raw_image(64)));
    ASSERT_TRUE(write_text(dir / "game.cue", "REM a generated disc\nTITLE \"Kestrum\"\nFILE \"game.bin\" BINARY\n"
                                             "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
    Log log;
    Arm9Cpu cpu{};
    CdImage *disc = cd_image_create();
    ASSERT_EQ(cd_image_open(disc, (dir / "game.cue").c_str()), 1);
    u8 *rom = soc_alloc_rom_image((u32)program.size());
    std::memcpy(rom, program.data(), program.size());
    std::vector<u32> fb(SOC_FB_WIDTH * SOC_FB_HEIGHT);
    Soc *s = soc_create(&cpu, rom, (u32)program.size(), disc, fb.data());
    ASSERT_NE(s, nullptr);
    auto out = [&](u32 i) {
        u32 v;
        std::memcpy(&v, s->ram + 0x100000 + 4 * i, 4);
        return v;
    };
    for (int frame = 0; frame < 120 && out(5) != 1; frame++)
        soc_run_frame(s);
    ASSERT_EQ(out(5), 1u) << "the program did not finish";
    EXPECT_EQ(out(0), 0xA0u);                 // a disc is in
    EXPECT_EQ(out(1) & 0xFF, 0u);             // play started in the lead-in
    EXPECT_GT(out(2), 1u);
    EXPECT_EQ(out(3) & 0x1014, 0x1014u);      // matched, delivered, stopped
    EXPECT_EQ(out(4), 4u << 2);               // four slots filled
    EXPECT_EQ(s->cd.sectors, 4u);
    for (u32 k = 0; k < 4; k++) {
        std::vector<u8> raw = raw_sector(16 + k);
        EXPECT_EQ(std::memcmp(s->ram + 0x400000 + 2048 * k, raw.data() + 16, 2048), 0) << k;
        const u8 *slot = s->ram + 0x500000 + 0x400 * k;
        EXPECT_EQ(std::memcmp(slot + 0x14, raw.data() + 12, 4), 0) << k;
        EXPECT_EQ(std::memcmp(slot + 0x18, raw.data() + 2064, 288), 0) << k;
    }
    soc_destroy(s);
    soc_free_rom_image(rom);
    cd_image_free(disc);
}
