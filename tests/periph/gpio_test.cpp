// GPIO controllers: data reads by direction, the disc and frame rules of
// controller 1 port 0, plain register bytes and the LED outputs.
#include "periph_machine.h"

#include <unistd.h>

using namespace periph_test;

namespace {

// Controller 0 and controller 1 bases, and the direction, output and data offsets inside one port;
// port(p) adds the port's own step.
constexpr u32 GPIO_A = 0x90000000;
constexpr u32 GPIO_B = 0x900D0000;
constexpr u32 DIR = 0x10, OUT = 0x14, DATA = 0x18;

// Ports are address bits 6-7, so port 3 is at offset 0xC0 from its controller.
u32 port(u32 p) { return p << 6; }

// A direction bit of 1 reads the output latch and 0 reads the input pin, so data is (input &
// ~direction) | (output & direction).
struct DataCase {
    u8 input, output, direction;
    u8 data;    // pins where input, latch where output
    u8 or_data; // with VFLASH_GPIOOR: input | output
};

// Example row: input 0xA5, output 0x5A, direction 0xF0 gives 0x05 from the pins and 0x50 from the
// latch, so 0x55 together; with the override it reads 0xA5 | 0x5A = 0xFF.
const DataCase kDataCases[] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00, 0xFF, 0xFF}, {0x00, 0xFF, 0x00, 0x00, 0xFF},
    {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0x00, 0xFF, 0x00, 0xFF}, {0xA5, 0x5A, 0xF0, 0x55, 0xFF},
    {0x0F, 0x3C, 0x0F, 0x0C, 0x3F}, {0x81, 0x42, 0xC3, 0x42, 0xC3}, {0x12, 0x34, 0x00, 0x12, 0x36},
};

// One machine serves every row: each row rewrites the input, direction and output of all four
// ports before reading, and direction and output must read back as written.
void check_data_table(bool or_mode) {
    EnvScope env;
    env.set("VFLASH_GPIOOR", or_mode ? "1" : nullptr);
    Machine m;
    for (const DataCase &c : kDataCases) {
        for (u32 p = 0; p < 4; p++) {
            m.s->gpio[0].input[p] = c.input;
            m.w32(GPIO_A + port(p) + DIR, c.direction);
            m.w32(GPIO_A + port(p) + OUT, c.output);
            EXPECT_EQ(m.r32(GPIO_A + port(p) + DATA), or_mode ? c.or_data : c.data)
                << "port " << p << " in " << +c.input << " out " << +c.output << " dir " << +c.direction;
            EXPECT_EQ(m.r32(GPIO_A + port(p) + DIR), c.direction);
            EXPECT_EQ(m.r32(GPIO_A + port(p) + OUT), c.output);
        }
    }
}

} // namespace

TEST(Gpio, DataReadFollowsDirection) {
    LogCapture log;
    check_data_table(false);
}

TEST(Gpio, DataReadWithOrOverride) {
    LogCapture log;
    check_data_table(true);
}

// Without the variables, controller 1's data reads 0x01 and controller 0's reads 0; VFLASH_GPIOA
// gives one byte per port from the lowest up, so 44332211 puts 0x11 on port 0 and 0x44 on port 3.
TEST(Gpio, ResetInputsAndVariables) {
    LogCapture log;
    {
        EnvScope env{{"VFLASH_GPIOA", nullptr}, {"VFLASH_GPIOB", nullptr}};
        Machine m;
        EXPECT_EQ(m.r32(GPIO_B + DATA), 0x01u);
        EXPECT_EQ(m.r32(GPIO_A + DATA), 0x00u);
    }
    {
        EnvScope env{{"VFLASH_GPIOA", "44332211"}, {"VFLASH_GPIOB", "0"}};
        Machine m;
        for (u32 p = 0; p < 4; p++)
            EXPECT_EQ(m.r32(GPIO_A + port(p) + DATA), 0x11u * (p + 1));
        EXPECT_EQ(m.r32(GPIO_B + DATA), 0x00u);
    }
}

// Controller 1 port 0 over the frames, by disc and variables.
TEST(Gpio, DiscAndFrameRules) {
    LogCapture log;
    struct Step {
        u64 frame;
        u8 data;
    };
    struct Case {
        const char *name;
        bool disc;
        const char *gpiob, *b0set, *pwrhold;
        std::vector<Step> steps;
    };
    // A disc reads 0x04 through frame 119 and 0 from 120, and given pins replace both. B0SET sets
    // bit 0 from its frame, but with a disc not before 120. From the PWRHOLD frame on, bits 0 and
    // 2 read clear, so 7 becomes 2. Frame values take C prefixes: 0x80 is frame 128 and 010 is
    // frame 8.
    const Case cases[] = {
        {"no disc", false, nullptr, nullptr, nullptr, {{0, 0x01}, {119, 0x01}, {120, 0x01}, {5000, 0x01}}},
        {"disc", true, nullptr, nullptr, nullptr, {{0, 0x04}, {119, 0x04}, {120, 0x00}, {5000, 0x00}}},
        {"disc, pins given", true, "0", nullptr, nullptr, {{0, 0x00}, {119, 0x00}, {120, 0x00}}},
        {"disc, pins 5 given", true, "5", nullptr, nullptr, {{0, 0x05}, {200, 0x05}}},
        {"disc, B0SET 0x80", true, nullptr, "0x80", nullptr, {{0, 0x04}, {119, 0x04}, {127, 0x00}, {128, 0x01}}},
        {"disc, B0SET 0x10", true, nullptr, "0x10", nullptr, {{0, 0x04}, {16, 0x04}, {119, 0x04}, {120, 0x01}}},
        {"no disc, PWRHOLD 100", false, "7", nullptr, "100", {{0, 0x07}, {99, 0x07}, {100, 0x02}, {900, 0x02}}},
        {"disc, PWRHOLD 010", true, nullptr, nullptr, "010", {{0, 0x04}, {7, 0x04}, {8, 0x00}}},
        {"B0SET then PWRHOLD", false, "0", "20", "30", {{19, 0x00}, {20, 0x01}, {29, 0x01}, {30, 0x00}}},
    };
    // A generated one-sector 2,048-byte image, opened like a loaded disc.
    char iso[] = "/tmp/kestrum-gpio-XXXXXX.iso";
    // The last 4 characters, .iso, stay while the X's are replaced; the file is unlinked after the
    // loop.
    int fd = mkstemps(iso, 4);
    ASSERT_GE(fd, 0);
    std::vector<u8> sector(2048, 0x20);
    ASSERT_EQ(write(fd, sector.data(), sector.size()), 2048);
    close(fd);
    for (const Case &c : cases) {
        EnvScope env{{"VFLASH_GPIOB", c.gpiob}, {"VFLASH_B0SET", c.b0set}, {"VFLASH_PWRHOLD", c.pwrhold}};
        Machine m;
        if (c.disc) {
            ASSERT_EQ(cd_image_open(m.disc, iso), 1);
        }
        for (const Step &st : c.steps) {
            m.s->frame = st.frame;
            EXPECT_EQ(m.r32(GPIO_B + DATA), st.data) << c.name << " frame " << st.frame;
        }
    }
    unlink(iso);
}

TEST(Gpio, LidRange) {
    LogCapture log;
    // A range of 10-20 sets bit 6 of controller 0 port 1 from frame 10 through 19 and clears it at
    // 20, while port 0 stays 0.
    EnvScope env{{"VFLASH_LID", "10-20"}};
    Machine m;
    const std::pair<u64, u32> steps[] = {{9, 0x00}, {10, 0x40}, {19, 0x40}, {20, 0x00}};
    for (auto [frame, data] : steps) {
        m.s->frame = frame;
        EXPECT_EQ(m.r32(GPIO_A + port(1) + DATA), data) << frame;
        EXPECT_EQ(m.r32(GPIO_A + port(0) + DATA), 0x00u) << frame;
    }
}

TEST(Gpio, PlainRegisterBytesAndDecode) {
    LogCapture log;
    Machine m;
    // Writing the data register stores a byte but changes no pin.
    m.w32(GPIO_B + DATA, 0xFF);
    EXPECT_EQ(m.r32(GPIO_B + DATA), 0x01u);
    m.w32(GPIO_A + 0x1C, 0x20);
    EXPECT_EQ(m.r32(GPIO_A + 0x1C), 0x20u);
    // Values are bytes; ports are address bits 6-7.
    m.w32(GPIO_A + port(3) + 0x00, 0x12345678);
    EXPECT_EQ(m.r32(GPIO_A + port(3) + 0x00), 0x78u);
    EXPECT_EQ(m.r32(GPIO_A + port(2) + 0x00), 0x00u);
    // Direction, output and data ignore address bits 8-15 ...
    m.w32(GPIO_A + 0x10, 0x0F);
    EXPECT_EQ(m.r32(GPIO_A + 0x110), 0x0Fu);
    EXPECT_EQ(m.r32(GPIO_A + 0xF010), 0x0Fu);
    // ... other registers with bits 8-11 set are unknown accesses, bits
    // 12-15 are ignored.
    log.clear();
    // 0x104 sets bit 8 and is not direction, output or data, so it reads 0 and logs an unknown
    // read; 0x1004 sets only bit 12 and so lands on offset 0x04.
    EXPECT_EQ(m.r32(GPIO_A + 0x104), 0u);
    EXPECT_TRUE(log.contains("[HW?] read32  90000104")) << log.text;
    m.w32(GPIO_A + 0x1004, 0x33);
    EXPECT_EQ(m.r32(GPIO_A + 0x04), 0x33u);
}

TEST(Gpio, LedBits) {
    LogCapture log;
    Machine m;
    // Power LED: controller 1 port 1 output bit 2 low; play LED: controller
    // 0 port 1 output bit 1 high.
    struct Case {
        u8 b_out, a_out;
        u32 leds;
    };
    // The LED state has power as bit 0 and play as bit 1: 0xFB clears B's bit 2 and 0xFF sets A's
    // bit 1, giving 3.
    const Case cases[] = {{0x00, 0x00, 1}, {0x04, 0x00, 0}, {0x04, 0x02, 2}, {0xFB, 0xFF, 3}, {0xFF, 0xFD, 0}};
    for (const Case &c : cases) {
        m.w8(GPIO_B + port(1) + OUT, c.b_out);
        m.w8(GPIO_A + port(1) + OUT, c.a_out);
        EXPECT_EQ(soc_led_state(m.s), c.leds) << +c.b_out << " " << +c.a_out;
    }
}

TEST(Gpio, ReadLogLine) {
    LogCapture log;
    Machine m;
    m.cpu.r[15] = 0x1234;
    m.w32(GPIO_A + port(2) + DIR, 0xF0);
    m.w32(GPIO_A + port(2) + OUT, 0xAB);
    log.clear();
    m.r32(GPIO_A + port(2) + DATA);
    // The process-wide count may be past its first lines already; the line
    // format is checked when it prints.
    if (!log.text.empty()) {
        // Direction 0xF0 takes the high nibble from the latch (0xA0) and the low nibble from the
        // pins (0), so port A2 reads A0; the PC is the r15 set above.
        EXPECT_EQ(log.text, "[GPIO] read A2 in -> A0 (in 00 out AB dir F0) PC=00001234\n");
    }
}
