// CD interface: serial transfers, registers and line 14, sector delivery into
// the data ring and the header slots (raw and 2,048-byte images), the stop
// conditions, slot release and overrun, the timers, addresses at the edges of
// RAM, CD-DA against sox, and continuous reads at 1x to 8x.
#include <fcntl.h>

#include "cd_support.h"
#include "hw/intc.h"

using namespace cd_test;

namespace {

constexpr u32 RING = 0x10100000;
constexpr u32 SLOTS = 0x10200000;
constexpr u32 ANY = 0x01000000;

u32 msf_word(s64 lba_plus_150) {
    u8 m[3];
    cd_lba_to_bcd_msf(m, lba_plus_150);
    return (u32)m[0] << 16 | (u32)m[1] << 8 | m[2];
}
// The slot header of a computed sector: bytes MM SS FF 01.
u32 header_word(s32 lba) {
    u32 h = msf_word((s64)lba + 150);
    return (h >> 16) | (h & 0xFF00) | (h & 0xFF) << 16 | 0x01000000u;
}

// A machine with a 2,048-byte (or raw) image of generated sectors, the
// data ring at RING and the slots at SLOTS.
struct Reader : CdMachine {
    explicit Reader(const std::string &image) : CdMachine(image) {
        wr(CD_RING_START, RING);
        wr(CD_RING_END, RING + 16 * 2048 - 4);
        wr(CD_WRITE_ADDR, RING);
        wr(CD_SLOT_BASE, SLOTS);
        wr(CD_ENABLE, 0xFFFFFFFF);
    }
    void arm(u32 target, u32 remaining, u32 mode) {
        wr(CD_TARGET, target);
        wr(CD_REMAINING, remaining);
        wr(CD_CONTROL, mode << 3 | 4);
    }
    // Runs slices until `n` more sectors were delivered (or the time is up).
    void deliver(u32 n, u64 max_us = 2000000) {
        u32 want = s->cd.sectors + n;
        u64 end = now() + max_us;
        while (s->cd.sectors < want && now() < end)
            run_slices(now() + 1);
    }
    u32 slot_count() { return (reg(CD_SLOTS) >> 2) & 7; }
};

struct ImageDir {
    TempDir dir;
    std::string cooked, raw;
    explicit ImageDir(u32 sectors = 64) {
        cooked = dir / "disc.iso";
        raw = dir / "disc.bin";
        EXPECT_TRUE(write_file(cooked, cooked_image(sectors)));
        EXPECT_TRUE(write_file(raw, raw_image(sectors)));
    }
};

} // namespace

TEST(CdHost, SerialTransfersAndRegisters) {
    ImageDir img;
    for (bool disc : {true, false}) {
        CdMachine m(disc ? img.cooked : "");
        EXPECT_EQ(m.serial(16, 0x391F, true), disc ? 0xA0u : 0u);
        EXPECT_EQ(m.rd(CD_STATUS) & 3, 3u);
        EXPECT_EQ(m.rd(CD_SER_CTRL), 0u);
        m.wr(CD_STATUS, 3);
        m.serial(8, 0x08); // a write transfer: bit 0 only
        EXPECT_EQ(m.rd(CD_STATUS) & 3, 1u);
        EXPECT_EQ(m.s->cdsp.focus, 1u);
    }
    CdMachine m(img.cooked);
    m.serial(8, 0x00); // SENS after nibble 0 toggles, first 1
    EXPECT_EQ(soc_read8(m.s, 0xC4000018), 2u);
    EXPECT_EQ(soc_read32(m.s, 0xC4000018), 0u);
    // Bits 2-7 select the register: the block repeats every 256 bytes.
    soc_write32(m.s, 0xC4001244, 0x1234);
    EXPECT_EQ(soc_read32(m.s, 0xC4000044), 0x1234u);
    EXPECT_EQ(soc_read32(m.s, 0xC400FF44), 0x1234u);
    // The release register is not stored; plain registers are.
    m.wr(CD_RELEASE, 7);
    EXPECT_EQ(m.rd(CD_RELEASE), 0u);
    m.wr(0xFC, 0xCAFE);
    EXPECT_EQ(m.rd(0xFC), 0xCAFEu);
    m.wr(CD_SER_CTRL, 0x100); // no transfer: stored as written
    EXPECT_EQ(m.rd(CD_SER_CTRL), 0x100u);
}

// Line 14 follows status & enable, without the two serial bits.
TEST(CdHost, Line14) {
    ImageDir img;
    CdMachine m(img.cooked);
    m.wr(CD_ENABLE, 0x3);
    m.serial(16, 0x391F, true);
    EXPECT_FALSE(m.s->ic.raw >> IC_LINE_CD & 1);
    m.wr(CD_ENABLE, CD_ST_TICK);
    m.spin_up();
    m.place_head(10.5);
    m.run_slices(20000);
    EXPECT_TRUE(m.rd(CD_STATUS) & CD_ST_TICK);
    EXPECT_TRUE(m.s->ic.raw >> IC_LINE_CD & 1);
    m.wr(CD_STATUS, CD_ST_TICK);
    EXPECT_FALSE(m.s->ic.raw >> IC_LINE_CD & 1);
    m.run_slices(m.now() + 20000);
    EXPECT_TRUE(m.s->ic.raw >> IC_LINE_CD & 1);
    m.wr(CD_ENABLE, 0);
    EXPECT_FALSE(m.s->ic.raw >> IC_LINE_CD & 1);
}

// Position and Q registers at sector ticks with signal.
TEST(CdHost, PositionAndSubcodeRegisters) {
    ImageDir img(64);
    CdMachine m(img.cooked);
    m.spin_up();
    m.place_head(10.5);
    m.run_slices(100);
    EXPECT_EQ(m.rd(CD_POSITION), 0x80000000u | msf_word(160));
    EXPECT_EQ(m.rd(CD_Q0), 0x10000u + 0x41 * 256 + 0x01);
    EXPECT_EQ(m.rd(CD_Q1), 0x01000010u); // index 1, relative 00:00:10
    EXPECT_EQ(m.rd(CD_Q2), 0x00000210u); // absolute 00:02:10
    // Lead-out: Q changes, the position register keeps its last value.
    m.place_head(70.2);
    m.run_slices(m.now() + 14000);
    EXPECT_EQ(m.rd(CD_POSITION), 0x80000000u | msf_word(160));
    EXPECT_EQ(m.rd(CD_Q0), 0x10000u + 0x41 * 256 + 0xAA);
}

// Bit 24 of the target: the next sector with signal; a remaining count of 1
// stops after it.
TEST(CdHost, AnySectorReadStops) {
    ImageDir img;
    Reader m(img.cooked);
    m.spin_up();
    m.place_head(5.5);
    m.arm(ANY, 1, 2);
    m.deliver(1);
    EXPECT_EQ(m.s->cd.sectors, 1u);
    EXPECT_EQ(m.rd(CD_STATUS) & ~3u, 0x1034u);
    EXPECT_EQ(m.rd(CD_CONTROL) & 4, 0u);
    EXPECT_EQ(m.s->cd.delivering, 0u);
    EXPECT_EQ(m.rd(CD_REMAINING) & 0xFFFFFF, 0u);
    const s32 lba = (s32)m.s->cd.last_lba;
    EXPECT_EQ(lba, 5);
    EXPECT_EQ(m.rd(CD_TARGET), ANY | msf_word(lba + 151));
    EXPECT_EQ(std::memcmp(m.ram(RING), cooked_sector(5).data(), 2048), 0);
    EXPECT_EQ(m.rd(CD_WRITE_ADDR), RING + 2048);
    EXPECT_EQ(m.slot_count(), 1u);
    m.run_slices(m.now() + 100000);
    EXPECT_EQ(m.s->cd.sectors, 1u); // stopped
}

// A target sector is waited for; the target then follows the head.
TEST(CdHost, TargetMatchAndAdvance) {
    ImageDir img;
    Reader m(img.cooked);
    m.spin_up();
    m.place_head(-3.5);
    m.arm(0x000200, ANY, 2); // 00:02:00 = LBA 0
    m.deliver(1);
    EXPECT_EQ(m.s->cd.last_lba, 0u);
    EXPECT_EQ(m.rd(CD_TARGET), 0x000201u);
    EXPECT_TRUE(m.rd(CD_STATUS) & CD_ST_MATCH);
    m.wr(CD_STATUS, CD_ST_MATCH);
    m.deliver(2);
    EXPECT_EQ(m.s->cd.last_lba, 2u);
    EXPECT_FALSE(m.rd(CD_STATUS) & CD_ST_MATCH); // only the first match reports
    EXPECT_EQ(m.rd(CD_TARGET), 0x000203u);
    // A new target clears the delivery flag: the next match reports again.
    m.wr(CD_TARGET, 0x000204); // LBA 3 passes by
    EXPECT_EQ(m.s->cd.delivering, 0u);
    m.deliver(1);
    EXPECT_EQ(m.s->cd.last_lba, 4u);
    EXPECT_TRUE(m.rd(CD_STATUS) & CD_ST_MATCH);
    for (u32 k = 0; k < 4; k++)
        EXPECT_EQ(m.ram32(SLOTS + 0x400 * k + 0x14), header_word((s32)k + (k == 3 ? 1 : 0))) << k;
}

// Ring of exactly two sectors; a threshold at ring start + 2,048 with the
// stop bit ends the read after the first sector.
TEST(CdHost, RingWrapAndThreshold) {
    ImageDir img;
    {
        Reader m(img.cooked);
        m.wr(CD_RING_END, RING + 4092);
        m.spin_up();
        m.place_head(0.5);
        m.arm(ANY, ANY, 3);
        const u32 want[] = {RING, RING + 2048, RING, RING + 2048};
        for (u32 i = 0; i < 4; i++) {
            m.deliver(1);
            EXPECT_EQ(m.ram32(SLOTS + 0x400 * i + 4), want[i]) << i;
            EXPECT_EQ(std::memcmp(m.ram(want[i]), cooked_sector(m.s->cd.last_lba).data(), 2048), 0) << i;
        }
        EXPECT_EQ(m.rd(CD_WRITE_ADDR), RING);
    }
    {
        Reader m(img.cooked);
        m.wr(CD_THRESHOLD, RING + 2048);
        m.wr(CD_THRESHOLD_STOP, 1);
        m.spin_up();
        m.place_head(0.5);
        m.arm(ANY, ANY, 2);
        m.deliver(1);
        EXPECT_EQ(m.s->cd.sectors, 1u);
        EXPECT_EQ(m.rd(CD_STATUS) & (CD_ST_THRESHOLD | CD_ST_STOP), CD_ST_THRESHOLD | CD_ST_STOP);
        EXPECT_EQ(m.rd(CD_CONTROL) & 4, 0u);
        EXPECT_EQ(m.slot_count(), 1u);
        EXPECT_EQ(std::memcmp(m.ram(RING), cooked_sector(m.s->cd.last_lba).data(), 2048), 0);
    }
    {
        // Without the stop bit the status bit alone, when the write address
        // comes to the threshold.
        Reader m(img.cooked);
        m.wr(CD_THRESHOLD, RING + 4096);
        m.spin_up();
        m.place_head(0.5);
        m.arm(ANY, ANY, 2);
        m.deliver(1);
        EXPECT_FALSE(m.rd(CD_STATUS) & CD_ST_THRESHOLD);
        m.deliver(1);
        EXPECT_TRUE(m.rd(CD_STATUS) & CD_ST_THRESHOLD);
        EXPECT_TRUE(m.rd(CD_CONTROL) & 4);
    }
}

// Slot layout: the first 606 bytes are rewritten, the rest kept; raw images
// give the sector's own header and its 288-byte tail.
TEST(CdHost, SlotLayoutRawAndCooked) {
    ImageDir img;
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "2,048");
        Reader m(raw ? img.raw : img.cooked);
        std::memset(m.ram(SLOTS), 0xEE, 0x1000);
        m.spin_up();
        m.place_head(7.5);
        m.arm(ANY, 1, 2);
        m.deliver(1);
        ASSERT_EQ(m.s->cd.last_lba, 7u);
        const u8 *slot = m.ram(SLOTS);
        EXPECT_EQ(m.ram32(SLOTS), 1u);
        EXPECT_EQ(m.ram32(SLOTS + 4), RING);
        for (u32 i = 8; i < 0x14; i++)
            EXPECT_EQ(slot[i], 0) << i;
        std::vector<u8> rs = raw_sector(7);
        if (raw) {
            EXPECT_EQ(std::memcmp(slot + 0x14, &rs[12], 4), 0);
            EXPECT_EQ(std::memcmp(slot + 0x18, &rs[2064], 288), 0);
        } else {
            EXPECT_EQ(m.ram32(SLOTS + 0x14), header_word(7));
            for (u32 i = 0x18; i < 0x138; i++)
                ASSERT_EQ(slot[i], 0) << i;
        }
        for (u32 i = 0x138; i < 0x25E; i++)
            ASSERT_EQ(slot[i], 0) << i;
        for (u32 i = 0x25E; i < 0x1000; i++)
            ASSERT_EQ(slot[i], 0xEE) << i;
        EXPECT_EQ(std::memcmp(m.ram(RING), rs.data() + 16, 2048), 0);
    }
}

// Header only (mode 1): the header word at the write address, which stays,
// and the read stops whatever the count.
TEST(CdHost, HeaderOnlySector) {
    ImageDir img;
    Reader m(img.cooked);
    m.spin_up();
    m.place_head(3.5);
    m.arm(ANY, 5, 1);
    m.deliver(1);
    EXPECT_EQ(m.ram32(RING), header_word(3));
    EXPECT_EQ(m.rd(CD_WRITE_ADDR), RING);
    EXPECT_EQ(m.ram32(SLOTS + 4), RING);
    EXPECT_EQ(m.rd(CD_REMAINING), 0u);
    EXPECT_EQ(m.rd(CD_STATUS) & 0x1010, 0x1010u);
    EXPECT_EQ(m.rd(CD_CONTROL) & 4, 0u);
}

// Four filled slots (or any larger count a guest stores) drop the next
// sector and set the overrun bit; releases free slots.
TEST(CdHost, OverrunAndRelease) {
    ImageDir img;
    Reader m(img.cooked);
    LogCapture log; // after the machine, whose creation logs on its own
    cd_set_log_flag(true);
    m.spin_up();
    m.place_head(0.5);
    m.arm(ANY, ANY, 2);
    m.deliver(4);
    EXPECT_EQ(m.reg(CD_SLOTS), 4u << 2);
    u32 sectors = m.s->cd.sectors;
    u32 target = m.rd(CD_TARGET);
    m.run_slices(m.now() + 30000);
    EXPECT_EQ(m.s->cd.sectors, sectors);
    EXPECT_EQ(m.rd(CD_TARGET), target); // the lost sectors do not advance it
    EXPECT_TRUE(m.reg(CD_SLOTS) & 0x20);
    EXPECT_EQ(count(log.out, "slot overrun"), 1u);
    m.wr(CD_RELEASE, 0); // only the overrun bit goes
    EXPECT_EQ(m.reg(CD_SLOTS), 4u << 2);
    EXPECT_TRUE(m.rd(CD_STATUS) & CD_ST_SECTOR);
    m.run_slices(m.now() + 30000);
    EXPECT_EQ(count(log.out, "slot overrun"), 2u);
    cd_set_log_flag(false);

    struct Case {
        u32 slots, value, after;
        bool sector_bit;
    } cases[] = {
        {3 | 2 << 2, 1, 0 | 1 << 2, true}, // oldest 3, two filled
        {1 | 1 << 2, 1, 2, false},         // the last one
        {2 | 3 << 2 | 0x20, 2, 2, false},  // all released
        {1, 1, 1, false},                  // nothing filled
        {0xFFFFFF00 | 0 | 4 << 2 | 0x20, 0, 0xFFFFFF00 | 4 << 2, true},
    };
    for (const Case &c : cases) {
        m.reg(CD_SLOTS) = c.slots;
        m.reg(CD_STATUS) = 0;
        m.wr(CD_RELEASE, c.value);
        EXPECT_EQ(m.reg(CD_SLOTS), c.after) << std::hex << c.slots;
        EXPECT_EQ((m.reg(CD_STATUS) & CD_ST_SECTOR) != 0, c.sector_bit) << std::hex << c.slots;
    }
    for (u32 count : {4u, 5u, 7u}) {
        Reader r(img.cooked);
        r.wr(CD_SLOTS, count << 2);
        r.spin_up();
        r.place_head(0.5);
        r.arm(ANY, ANY, 2);
        r.run_slices(40000);
        EXPECT_EQ(r.s->cd.sectors, 0u) << count;
        EXPECT_EQ(r.reg(CD_SLOTS), count << 2 | 0x20);
    }
}

// Addresses from the guest at the edges of RAM and past 32 bits: nothing is
// written outside RAM.
TEST(CdHost, AddressesAtTheEdgesOfRam) {
    ImageDir img;
    struct Case {
        const char *name;
        u32 slot_base, ring_start, ring_end, write, mode;
        bool delivered, data_written;
    } cases[] = {
        {"slot past the end", 0x10FFFC00 + 0x200, RING, RING + 4092, RING, 2, false, false},
        {"slot base wrapping 32 bits", 0xFFFFFE00, RING, RING + 4092, RING, 2, false, false},
        {"last slot of RAM", 0x10FFFC00, RING, RING + 4092, RING, 2, true, true},
        {"data leaving RAM", SLOTS, 0x10FFF900, 0x10FFFFFC, 0x10FFF900, 2, true, false},
        {"ring at the end of RAM", SLOTS, 0x10FFF000, 0x10FFFFFC, 0x10FFF800, 2, true, true},
        {"ring wrapping 32 bits", SLOTS, 0xFFFFF800, 0xFFFFFFFC, 0xFFFFF800, 2, true, false},
        {"header word at the end", SLOTS, 0x10FFFFFC, 0x10FFFFFC, 0x10FFFFFE, 1, true, false},
        {"header word wrapping", SLOTS, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader m(img.cooked);
        m.wr(CD_SLOT_BASE, c.slot_base);
        m.wr(CD_RING_START, c.ring_start);
        m.wr(CD_RING_END, c.ring_end);
        m.wr(CD_WRITE_ADDR, c.write);
        std::vector<u8> before;
        if (!c.delivered)
            before.assign(m.s->ram, m.s->ram + SOC_RAM_SIZE);
        m.spin_up();
        m.place_head(2.5);
        m.arm(ANY, 1, c.mode);
        m.run_slices(30000);
        EXPECT_EQ(m.s->cd.sectors, c.delivered ? 1u : 0u);
        if (!c.delivered) {
            EXPECT_EQ(std::memcmp(m.s->ram, before.data(), SOC_RAM_SIZE), 0);
        }
        if (c.data_written) {
            u32 a = m.ram32((u32)std::min<u64>((u64)c.slot_base + 4, 0x10FFFFFC));
            EXPECT_EQ(std::memcmp(m.ram(a), cooked_sector(2).data(), 2048), 0);
        }
    }
}

// A sector that cannot be read arrives as zeros, with one warning.
TEST(CdHost, FailedReadDeliversZeros) {
    ImageDir img;
    Reader m(img.cooked);
    LogCapture log;
    ASSERT_EQ(truncate(img.cooked.c_str(), 2048 * 4), 0);
    std::memset(m.ram(RING), 0xEE, 3 * 2048);
    m.spin_up();
    m.place_head(5.5);
    m.arm(ANY, 3, 2);
    m.deliver(3);
    ASSERT_EQ(m.s->cd.sectors, 3u);
    for (u32 i = 0; i < 3 * 2048; i++)
        ASSERT_EQ(m.ram(RING)[i], 0) << i;
    EXPECT_EQ(count(log.err, "[CDROM] Read failed"), 1u);
}

// Timer A (count 2, period 100 us) repeats every 200 us while a read
// delivers or the signal is missing, and is held otherwise; timer B fires
// once.
TEST(CdHost, Timers) {
    ImageDir img;
    const u32 period = 3675; // CD clock ticks in 100 us at 36.75 MHz
    auto fires = [](Reader &m, u64 span_us, u32 bit) {
        std::vector<u64> at;
        m.run_slices(m.now() + span_us, [&] {
            if (m.reg(CD_STATUS) & bit) {
                at.push_back(m.now());
                m.reg(CD_STATUS) &= ~bit;
            }
        });
        return at;
    };
    {
        Reader m(img.cooked); // focus off: no signal
        m.wr(CD_TIMERS, 2u << 20 | period);
        std::vector<u64> at = fires(m, 2000, CD_ST_TIMER_A);
        ASSERT_GE(at.size(), 8u);
        for (size_t i = 1; i < at.size(); i++)
            EXPECT_NEAR((double)(at[i] - at[i - 1]), 200.0, 8.0);
        m.spin_up(); // signal, no read: held
        m.place_head(1.5);
        EXPECT_TRUE(fires(m, 5000, CD_ST_TIMER_A).empty());
        m.arm(ANY, ANY, 2); // delivering: it runs again
        m.deliver(1);
        EXPECT_GE(fires(m, 2000, CD_ST_TIMER_A).size(), 8u);
    }
    {
        Reader m(img.cooked);
        m.wr(CD_TIMERS, 3u << 24 | period);
        std::vector<u64> at = fires(m, 3000, CD_ST_TIMER_B);
        ASSERT_EQ(at.size(), 1u);
        EXPECT_NEAR((double)at[0], 300.0, 8.0);
        m.wr(CD_TIMERS, 3u << 24 | period); // the same value does not re-arm
        EXPECT_TRUE(fires(m, 3000, CD_ST_TIMER_B).empty());
        m.wr(CD_TIMERS, 0);
        m.wr(CD_TIMERS, 1u << 24 | period);
        EXPECT_EQ(fires(m, 3000, CD_ST_TIMER_B).size(), 1u);
    }
}

// CD-DA: the audio track of a raw image, a stereo signal made by sox, read
// into the two sample rings; each ring equals the channel sox extracts.
TEST(CdHost, CdDaRingsEqualSoxChannels) {
    ASSERT_TRUE(require_disc_tool("sox"));
    TempDir dir;
    const std::string pcm = dir / "stereo.raw";
    int st;
    run("sox -n -r 44100 -c 2 -b 16 -e signed -t raw " + quote(pcm) + " synth 0.1 sine 440 sine 1234 vol 0.8 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    std::vector<u8> audio = read_file(pcm);
    ASSERT_GT(audio.size(), 2352u * 5);
    audio.resize((audio.size() + 2351) / 2352 * 2352, 0);
    const u32 audio_sectors = (u32)(audio.size() / 2352);
    ASSERT_TRUE(write_file(pcm, audio));
    std::vector<u8> bin = raw_image(4);
    bin.insert(bin.end(), audio.begin(), audio.end());
    ASSERT_TRUE(write_file(dir / "cdda.bin", bin));
    ASSERT_TRUE(write_text(dir / "cdda.cue", "FILE \"cdda.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                                             "  TRACK 02 AUDIO\n    INDEX 01 00:00:04\n"));
    std::vector<u8> left, right;
    for (const char *ch : {"1", "2"}) {
        std::string out = dir / (std::string("ch") + ch + ".raw");
        run("sox -r 44100 -c 2 -b 16 -e signed -t raw " + quote(pcm) + " -t raw " + quote(out) + " remix " + ch +
                " 2>&1",
            &st);
        ASSERT_EQ(st, 0);
        (ch[0] == '1' ? left : right) = read_file(out);
    }
    ASSERT_EQ(left.size(), audio.size() / 2);

    Reader m(dir / "cdda.cue");
    const u32 L = 0x10300000, R = 0x10400000, size = 0x10000;
    m.wr(CD_WRITE_ADDR, L);
    m.wr(CD_RING_START, L);
    m.wr(CD_RING_END, L + size - 4);
    m.wr(CD_RIGHT_PTR, R + 1); // odd: starts again at the ring's start
    m.wr(CD_RIGHT_START, R);
    m.wr(CD_RIGHT_END, R + size - 4);
    m.wr(CD_THRESHOLD, L + 3 * 1176 + 100);
    m.spin_up();
    m.place_head(-2.5);
    m.wr(CD_TARGET, msf_word(4 + 150));
    m.wr(CD_REMAINING, audio_sectors);
    m.wr(CD_CONTROL, 0x60 | 4);
    m.deliver(3);
    EXPECT_FALSE(m.rd(CD_STATUS) & CD_ST_THRESHOLD);
    m.deliver(1);
    EXPECT_TRUE(m.rd(CD_STATUS) & CD_ST_THRESHOLD);
    // Slots: word 1 is the left pointer before each sector, the header the
    // computed one.
    for (u32 k = 0; k < 4; k++) {
        EXPECT_EQ(m.ram32(SLOTS + 0x400 * k + 4), L + 1176 * k) << k;
        EXPECT_EQ(m.ram32(SLOTS + 0x400 * k + 0x14), header_word(4 + (s32)k)) << k;
    }
    while (m.s->cd.sectors < audio_sectors && (m.rd(CD_CONTROL) & 4)) {
        m.wr(CD_RELEASE, 2);
        m.deliver(1);
    }
    ASSERT_EQ(m.s->cd.sectors, audio_sectors);
    EXPECT_EQ(m.rd(CD_CONTROL) & 4, 0u); // the count ran out
    EXPECT_EQ(std::memcmp(m.ram(L), left.data(), left.size()), 0);
    EXPECT_EQ(std::memcmp(m.ram(R), right.data(), right.size()), 0);
    EXPECT_EQ(m.rd(CD_WRITE_ADDR), L + left.size());
    EXPECT_EQ(m.rd(CD_RIGHT_PTR), R + right.size());

    // Invalid rings (an end below the start, past RAM): nothing written,
    // nothing delivered.
    u32 regs[64] = {};
    regs[CD_CONTROL >> 2] = 0x64;
    regs[CD_RING_START >> 2] = 0x10000000;
    regs[CD_RING_END >> 2] = 0x10000FFC;
    regs[CD_RIGHT_START >> 2] = 0x10FFF000;
    regs[CD_RIGHT_END >> 2] = 0x10FFFFFC;
    std::vector<u8> ram(SOC_RAM_SIZE, 0);
    const u8 *sector = &bin[4 * 2352];
    EXPECT_EQ(cd_audio_sector_to_rings(regs, sector, ram.data(), SOC_RAM_SIZE, SOC_RAM_BASE), 1u);
    regs[CD_RIGHT_END >> 2] = 0x11000000;
    EXPECT_EQ(cd_audio_sector_to_rings(regs, sector, ram.data(), SOC_RAM_SIZE, SOC_RAM_BASE), 0u);
    regs[CD_RIGHT_END >> 2] = 0xFFFFFFFC;
    EXPECT_EQ(cd_audio_sector_to_rings(regs, sector, ram.data(), SOC_RAM_SIZE, SOC_RAM_BASE), 0u);
    regs[CD_RIGHT_END >> 2] = 0x10FFEFFC;
    EXPECT_EQ(cd_audio_sector_to_rings(regs, sector, ram.data(), SOC_RAM_SIZE, SOC_RAM_BASE), 0u);
    regs[CD_RIGHT_END >> 2] = 0x10FFFFFC;
    regs[CD_CONTROL >> 2] = 0x54;
    EXPECT_EQ(cd_audio_sector_to_rings(regs, sector, ram.data(), SOC_RAM_SIZE, SOC_RAM_BASE), 0u);
}

// A continuous read for 60 emulated seconds at 1x, 2x, 4x and 8x, with the
// sector ticks at the ends of 256-cycle slices as the frame loop gives them:
// every LBA arrives once, in order, with its own data.
TEST(CdHost, ContinuousReadDeliversEverySectorOnce) {
    TempDir dir;
    const u32 sectors = 37000;
    const std::string path = dir / "long.iso";
    {
        // Sparse but for a stamp at the start of every 97th sector.
        ASSERT_TRUE(write_file(path, std::vector<u8>()));
        ASSERT_EQ(truncate(path.c_str(), (off_t)sectors * 2048), 0);
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (u32 l = 0; l < sectors; l += 97)
            ASSERT_EQ(pwrite(fd, &l, 4, (off_t)l * 2048), 4);
        close(fd);
    }
    struct Speed {
        double x;
        std::vector<std::pair<u32, u64>> cmds;
    } speeds[] = {
        {1, {}},
        {2, {{8, 0x94}}},
        {4, {{16, 0xE065}, {20, 0xD0E04}, {8, 0x94}}},
        {8, {{16, 0xE065}, {20, 0xD0E0C}, {8, 0x94}}},
    };
    for (const Speed &sp : speeds) {
        SCOPED_TRACE(sp.x);
        Reader m(path);
        for (auto [bits, word] : sp.cmds)
            m.serial(bits, word);
        ASSERT_DOUBLE_EQ(cdsp_speed(&m.s->cdsp), sp.x);
        m.spin_up();
        m.place_head(-0.5);
        m.arm(0x000200, ANY, 2);
        s64 expect = 0;
        u32 bad = 0;
        // The guest's handler: take every filled slot in order, release it.
        m.run_due(60000000, [&] {
            while (((m.reg(CD_SLOTS) >> 2) & 7) != 0) {
                u32 slot = SLOTS + 0x400 * (m.reg(CD_SLOTS) & 3);
                u32 data = m.ram32(slot + 4);
                if (m.ram32(slot + 0x14) != header_word((s32)expect))
                    bad++;
                if (expect % 97 == 0 && m.ram32(data) != (u32)expect)
                    bad++;
                expect++;
                m.wr(CD_RELEASE, 1);
            }
        });
        EXPECT_EQ(bad, 0u);
        EXPECT_FALSE(m.reg(CD_SLOTS) & 0x20);
        EXPECT_EQ((s64)m.s->cd.sectors, expect);
        EXPECT_NEAR((double)expect, 60 * 75 * sp.x, 2 * sp.x + 2);
    }
}

// The guest's soft reset restarts the cycle counter: the CD deadlines move
// with it and still fall due after the time they had left; the interface's
// registers stay, the servo starts again from its reset.
TEST(CdHost, SoftResetKeepsTheDeadlinesDue) {
    ImageDir img;
    Reader m(img.cooked);
    m.wr(CD_TIMERS, 2u << 24 | 1u << 20 | 36750); // 1 ms periods: A every 1 ms, B once after 2 ms
    m.run_slices(5000000 + 500);
    m.wr(CD_TIMERS, 3u << 24 | 1u << 20 | 36750); // B armed again: due 3 ms from now
    const CdHost before = m.s->cd;
    const u64 now = m.now();
    ASSERT_NE(before.sector_tick_us, 0u);
    ASSERT_NE(before.timer_a_us, 0u);
    ASSERT_NE(before.timer_b_us, 0u);
    soc_request_soft_reset(m.s);
    ASSERT_TRUE(soc_service_soft_reset(m.s));
    const u64 after = m.now();
    EXPECT_LT(after, 10u);
    EXPECT_EQ(m.s->cd.sector_tick_us - after, before.sector_tick_us - now);
    EXPECT_EQ(m.s->cd.timer_a_us - after, before.timer_a_us - now);
    EXPECT_EQ(m.s->cd.timer_b_us - after, before.timer_b_us - now);
    EXPECT_EQ(std::memcmp(m.s->cd.regs, before.regs, sizeof before.regs), 0);
    EXPECT_EQ(m.s->cdsp.position, 21061.414340794065);
    // Timer B fires 3 ms after it was armed, not 5 s later.
    m.reg(CD_STATUS) = 0;
    m.run_slices(after + (before.timer_b_us - now) - 20);
    EXPECT_FALSE(m.reg(CD_STATUS) & CD_ST_TIMER_B);
    m.run_slices(m.now() + 40);
    EXPECT_TRUE(m.reg(CD_STATUS) & CD_ST_TIMER_B);
}

// A CD-DA sector brings 1,176 bytes of samples to each ring. The machine
// learns of every byte written, in as many pieces as the pointer made: one
// when it did not wrap, two when it did, and the whole ring when the ring is
// no larger than what the sector brought (its pointer then went round more
// than once). The write watch over the left ring shows the pieces.
TEST(CdHost, CdDaRingWritesAreReportedPieceByPiece) {
    ImageDir images(8);
    struct Case {
        u32 size, offset;
        std::vector<std::pair<u32, u32>> pieces; // offset in the ring, bytes
    };
    const Case cases[] = {
        {512, 0, {{0, 512}}},       // round twice and 152 bytes more
        {512, 200, {{0, 512}}},     // the same from inside the ring
        {1176, 0, {{0, 1176}}},     // exactly once round
        {2048, 0, {{0, 1176}}},     // no wrap
        {2048, 872, {{872, 1176}}}, // up to the ring's end, pointer back at its start
        {2048, 1536, {{1536, 512}, {0, 664}}},
        {1200, 1196, {{1196, 4}, {0, 1172}}},
    };
    const u32 L = 0x10300000, R = 0x10400000;
    for (const Case &c : cases) {
        Reader m(images.raw);
        m.s->watch_addr = L;
        m.s->watch_len = 0x10000;
        m.wr(CD_WRITE_ADDR, L + c.offset);
        m.wr(CD_RING_START, L);
        m.wr(CD_RING_END, L + c.size - 4);
        m.wr(CD_RIGHT_PTR, R);
        m.wr(CD_RIGHT_START, R);
        m.wr(CD_RIGHT_END, R + 0x1000 - 4);
        m.spin_up();
        m.place_head(2.5);
        LogCapture log;
        m.wr(CD_TARGET, ANY);
        m.wr(CD_REMAINING, 1);
        m.wr(CD_CONTROL, 0x60 | 4);
        m.deliver(1);
        ASSERT_EQ(m.s->cd.sectors, 1u) << c.size << " " << c.offset;
        std::vector<std::pair<u32, u32>> seen;
        for (size_t p = log.text.find("[WATCH] CD wrote "); p != std::string::npos;
             p = log.text.find("[WATCH] CD wrote ", p + 1)) {
            unsigned addr = 0;
            unsigned long long len = 0;
            ASSERT_EQ(std::sscanf(log.text.c_str() + p, "[WATCH] CD wrote %x, %llu bytes", &addr, &len), 2);
            seen.push_back({addr - L, (u32)len});
        }
        EXPECT_EQ(seen, c.pieces) << "ring of " << c.size << " from " << c.offset << ":\n" << log.text;
    }
}

// A sector delivered over a page the table walk has read flushes the
// software TLB, as a CPU store there does; one beside it leaves the TLB be.
TEST(CdHost, SectorOverAMarkedPageFlushesTheTlb) {
    ImageDir images(8);
    for (bool over : {true, false}) {
        Reader m(images.cooked);
        const u32 page = ((RING - SOC_RAM_BASE) >> 12) + (over ? 0 : 1);
        m.s->pt_marks[page] = 1;
        m.spin_up();
        m.place_head(2.5);
        const u32 gen = m.cpu.cp15.generation;
        m.arm(ANY, 1, 2);
        m.deliver(1);
        ASSERT_EQ(m.s->cd.sectors, 1u);
        // The sector fills [RING, RING + 2,048); the slot lies elsewhere.
        if (over)
            EXPECT_NE(m.cpu.cp15.generation, gen);
        else
            EXPECT_EQ(m.cpu.cp15.generation, gen);
    }
}
