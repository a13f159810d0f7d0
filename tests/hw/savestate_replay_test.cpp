// Save states of a running machine: replay, byte-identical saves, refusal of
// damaged states with the machine untouched, random damage.
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>

#include "hw/savestate.h"
#include "hw_support.h"

namespace {

// The state is laid out as the 32-byte header, the CPU record, the machine record, RAM and system
// flash, then the graphics-engine block; these offsets let the tests patch one field of a saved
// state in place.
constexpr u64 kCpuOff = STATE_HEADER_SIZE;
constexpr u64 kSocOff = kCpuOff + sizeof(Arm9Cpu);
constexpr u64 kRamOff = kSocOff + sizeof(Soc);
// Only words 7 and 8 of the block that starts here are patched below, each by its index times
// four.
constexpr u64 kGeOff = kRamOff + SOC_RAM_SIZE + SYSFLASH_SIZE;

// FNV-1a over n bytes, carried on from h so that calls can be chained; each caller starts from the
// standard 64-bit offset basis.
u64 fnv64(u64 h, const void *p, size_t n) {
    const u8 *b = (const u8 *)p;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

// Hashes of RAM, of the CPU record with its host-side fields cleared and of the visible
// framebuffer, plus the frame and cycle counters; two runs that match here reached the same
// machine.
struct Snapshot {
    u64 ram, cpu, fb, frame, cycles;
    bool operator==(const Snapshot &o) const {
        return ram == o.ram && cpu == o.cpu && fb == o.fb && frame == o.frame && cycles == o.cycles;
    }
};

// Each test gets a new machine running the same guest with the clock variable fixed. s can be
// taken from m because m is declared first and so is built first.
struct SaveStateMachine : ::testing::Test {
    ScopedEnv rtc{"VFLASH_RTC", "1000000000"};
    TestMachine m{read_guest("ve_savestate")};
    Soc *s = m.soc();

    // m has already been built from this image by now; the assert makes an empty image fail loudly
    // instead of running an empty guest.
    void SetUp() override { ASSERT_FALSE(read_guest("ve_savestate").empty()); }

    std::vector<u8> save() {
        // The 0xAA fill means any byte a save leaves unwritten shows up as 0xAA rather than zero,
        // so saves that skip bytes do not compare equal by chance.
        std::vector<u8> buf(soc_state_size(s), 0xAA);
        EXPECT_TRUE(soc_state_save(s, buf.data(), buf.size()));
        return buf;
    }
    bool load(const std::vector<u8> &buf) { return load(buf.data(), buf.size()); }
    // Captures the log so that refused loads in the damage tests keep the test output quiet.
    bool load(const u8 *p, u64 n) {
        LogCapture quiet;
        return soc_state_load(s, p, n);
    }
    // Works on a copy and zeroes what a load rebuilds or what points into the host: the bus table,
    // the fetch page with its tag and generation, and the translation generation. Without that,
    // two runs that are otherwise equal would hash differently. The framebuffer is hashed at its
    // current size, for example 80 by 64 times 4, which is 20480 bytes.
    Snapshot snap() const {
        Arm9Cpu c = m.cpu();
        std::memset(&c.bus, 0, sizeof c.bus);
        c.fetch_page = nullptr;
        c.fetch_tag = c.fetch_generation = 0;
        c.cp15.generation = 0;
        u32 w, h;
        soc_video_size(s, &w, &h);
        return {fnv64(0xCBF29CE484222325ull, s->ram, SOC_RAM_SIZE), fnv64(0xCBF29CE484222325ull, &c, sizeof c),
                fnv64(0xCBF29CE484222325ull, s->framebuffer, (size_t)w * h * 4), s->frame, c.cycles};
    }
    // sizeof(T) sets the width written at off, so patch<u32> writes 4 bytes and patch<u64> writes
    // 8.
    template <typename T>
    static void patch(std::vector<u8> &buf, u64 off, T v) {
        std::memcpy(buf.data() + off, &v, sizeof v);
    }
};

// Offset of a machine-record field inside a state; SOC_FIELD(cpu_hz) is kSocOff plus offsetof(Soc,
// cpu_hz).
#define SOC_FIELD(f) (kSocOff + offsetof(Soc, f))

} // namespace

// The header is eight 32-bit words: magic, version 1, the two record sizes, the three block sizes
// and a nonzero layout fingerprint.
TEST(SaveStateLayout, HeaderAndTables) {
    EXPECT_TRUE(soc_state_tables_complete()) << "a record gained a field the save-state tables do not list";
    StateHeader h = soc_state_header();
    EXPECT_EQ(std::memcmp(&h.words[0], "KSVS", 4), 0);
    EXPECT_EQ(h.words[1], 1u);
    EXPECT_EQ(h.words[2], sizeof(Arm9Cpu));
    EXPECT_EQ(h.words[3], sizeof(Soc));
    EXPECT_EQ(h.words[4], 0x1000000u);
    EXPECT_EQ(h.words[5], 0x10000u);
    EXPECT_EQ(h.words[6], 0x500034u);
    EXPECT_EQ(h.words[7], soc_state_fingerprint());
    EXPECT_NE(h.words[7], 0u);
}

TEST_F(SaveStateMachine, SizeAndShortBuffers) {
    // 32 is the eight header words; the three constants are the same block sizes as in header
    // words 4 to 6.
    EXPECT_EQ(soc_state_size_without_jit(s), 32 + sizeof(Arm9Cpu) + sizeof(Soc) + 0x1000000ull + 0x10000 + 0x500034);
    m.run(2);
    std::vector<u8> buf(soc_state_size(s), 0x5A);
    // A buffer one byte short fails, and its first byte still holding 0x5A shows nothing was
    // written.
    EXPECT_FALSE(soc_state_save(s, buf.data(), buf.size() - 1));
    EXPECT_EQ(buf[0], 0x5A) << "a failed save writes nothing";
    std::vector<u8> good = save();
    m.run(1);
    std::vector<u8> before = save();
    // Truncated and empty buffers are refused; the save compared with before proves the running
    // machine was not touched.
    EXPECT_FALSE(load(good.data(), good.size() - 1));
    EXPECT_FALSE(load(good.data(), 0));
    EXPECT_EQ(save(), before);
    EXPECT_TRUE(load(good));
}

// The state is saved at frame 3 and the machine runs to frame 10. It then wanders four frames
// further, loads the frame-3 state and runs 7 frames again, so both snapshots are taken at frame
// 10.
TEST_F(SaveStateMachine, ReplayAfterLoadIsIdentical) {
    m.run(3);
    std::vector<u8> state = save();
    m.run(7);
    Snapshot first = snap();
    // These make sure the replayed stretch contained interrupts, so the comparison covers them.
    EXPECT_GT(m.ram32(0x10000004), 5u) << "vblank interrupts ran";
    EXPECT_GT(m.ram32(0x10000000), 0u) << "timer interrupts ran";
    u32 w, h;
    soc_video_size(s, &w, &h);
    EXPECT_EQ(w, 80u);
    EXPECT_EQ(h, 64u);
    m.run(4); // wander off further
    ASSERT_TRUE(load(state));
    EXPECT_EQ(s->frame, 3u);
    m.run(7);
    Snapshot second = snap();
    EXPECT_TRUE(first == second);
    // After the combined check, these name which hash differs when replay breaks.
    EXPECT_EQ(first.ram, second.ram);
    EXPECT_EQ(first.cpu, second.cpu);
    EXPECT_EQ(first.fb, second.fb);
}

TEST_F(SaveStateMachine, TwoSavesInARowAreIdentical) {
    m.run(3);
    std::vector<u8> a = save();
    std::vector<u8> b = save();
    EXPECT_EQ(a, b);
    // No host pointer is stored: the bus table and the pointers of the
    // machine record are zero in the copy.
    Arm9Cpu c;
    // The CPU record is copied out of the state to read its pointer fields.
    std::memcpy(&c, a.data() + kCpuOff, sizeof c);
    EXPECT_EQ(c.bus.user, nullptr);
    EXPECT_EQ(c.bus.read32, nullptr);
    EXPECT_EQ(c.fetch_page, nullptr);
    void *p;
    // Each pointer field of the machine record is read from the state as a raw pointer and must be
    // null.
    for (u64 off : {SOC_FIELD(cpu), SOC_FIELD(rom), SOC_FIELD(ram), SOC_FIELD(disc), SOC_FIELD(framebuffer),
                    SOC_FIELD(flash.image), SOC_FIELD(sink.fn), SOC_FIELD(snd.reader), SOC_FIELD(snd.reader_user),
                    SOC_FIELD(dsp.ram)}) {
        std::memcpy(&p, a.data() + off, sizeof p);
        EXPECT_EQ(p, nullptr) << "machine offset " << off - kSocOff;
    }
    // The host read and write pointers of every TLB entry must also be null in the saved copy.
    for (u32 i = 0; i < SOC_TLB_ENTRIES; i++) {
        TlbEntry e;
        std::memcpy(&e, a.data() + SOC_FIELD(tlb) + i * sizeof e, sizeof e);
        ASSERT_EQ(e.rd, nullptr);
        ASSERT_EQ(e.wr, nullptr);
    }
}

TEST_F(SaveStateMachine, TwoMachinesGiveTheSameBytes) {
    TestMachine other(read_guest("ve_savestate"));
    m.run(4);
    other.run(4);
    std::vector<u8> a = save();
    std::vector<u8> b(soc_state_size(other.soc()));
    ASSERT_TRUE(soc_state_save(other.soc(), b.data(), b.size()));
    ASSERT_EQ(a.size(), b.size());
    // a.size() stands for no difference, and the loop stops at the first differing byte. The
    // message gives that byte as a machine-record offset, which is negative when it lies in the
    // header or the CPU record.
    size_t first_diff = a.size();
    for (size_t i = 0; i < a.size() && first_diff == a.size(); i++)
        if (a[i] != b[i])
            first_diff = i;
    EXPECT_EQ(first_diff, a.size()) << "first difference at " << first_diff << " (machine offset "
                                    << (long long)first_diff - (long long)kSocOff << ")";
}

// Debugger, card and log settings of the running machine survive the load and host pointers are
// linked back to it, while bp_hit is cleared and the frame comes from the state.
TEST_F(SaveStateMachine, LoadKeepsRunningMachineSettings) {
    m.run(2);
    std::vector<u8> state = save();
    m.run(1);
    s->bp[3] = 0x1234;
    s->bp_count = 1;
    s->bp_hit = 1;
    s->card.changed = 1;
    s->ve.log_count = 777;
    s->trace_left = 5;
    ASSERT_TRUE(load(state));
    EXPECT_EQ(s->bp[3], 0x1234u);
    EXPECT_EQ(s->bp_count, 1);
    EXPECT_EQ(s->bp_hit, 0u);
    EXPECT_EQ(s->card.changed, 1u);
    EXPECT_EQ(s->ve.log_count, 777u);
    EXPECT_EQ(s->trace_left, 5);
    EXPECT_EQ(s->cpu, &m.cpu());
    EXPECT_EQ(m.cpu().bus.user, (void *)s);
    EXPECT_EQ(m.cpu().bus.read32, soc_read32);
    EXPECT_EQ(s->ram, m.h->soc->ram);
    EXPECT_EQ(s->framebuffer, m.h->framebuffer);
    EXPECT_EQ(s->frame, 2u);
    // Clears the kept breakpoint and trace so the last frame runs plainly and the frame count can
    // be checked.
    s->bp_count = 0;
    s->bp[3] = 0;
    s->trace_left = 0;
    m.run(1);
    EXPECT_EQ(s->frame, 3u);
}

// Bits 0, 9 and 31 are flipped in each of the eight header words; for bit 9 of word 2 that is byte
// 9, mask 0x02. Two more cases set word 1 to version 2 and word 6, at byte offset 24, one past its
// size.
TEST_F(SaveStateMachine, EveryHeaderWordIsChecked) {
    m.run(2);
    std::vector<u8> good = save();
    m.run(1);
    std::vector<u8> before = save();
    for (u32 w = 0; w < 8; w++)
        for (u32 bit : {0u, 9u, 31u}) {
            std::vector<u8> bad = good;
            bad[4 * w + bit / 8] ^= (u8)(1u << (bit % 8));
            EXPECT_FALSE(load(bad)) << "word " << w << " bit " << bit;
        }
    std::vector<u8> v2 = good;
    patch<u32>(v2, 4, 2);
    EXPECT_FALSE(load(v2));
    std::vector<u8> ge = good;
    patch<u32>(ge, 24, 0x500035);
    EXPECT_FALSE(load(ge));
    EXPECT_EQ(save(), before) << "refused states leave the machine as it was";
    EXPECT_TRUE(load(good));
}

TEST_F(SaveStateMachine, OutOfRangeFieldsAreRefused) {
    m.run(2);
    std::vector<u8> good = save();
    m.run(1);
    std::vector<u8> before = save();
    struct Case {
        const char *what;
        void (*apply)(std::vector<u8> &);
    };
    // Each case breaks one rule the loader checks on a single field: zero rates, values just past
    // a range edge, a NaN, bad mode numbers and a cycle counter near its wrap.
    const Case cases[] = {
        {"cpu_hz 0", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(cpu_hz), 0); }},
        {"cpu_hz off the configuration", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(cpu_hz), 36750001); }},
        {"timer_hz 0", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(timer_hz), 0); }},
        {"timer_hz off", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(timer_hz), 18375001); }},
        {"applied configuration", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(clk.applied_config), 0x141003); }},
        {"audio accumulator", [](std::vector<u8> &b) { patch<u64>(b, SOC_FIELD(audio_acc), 36750000); }},
        {"timer remainder", [](std::vector<u8> &b) { patch<u64>(b, SOC_FIELD(timer_rem), ~0ull); }},
        {"video width 0", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(ve.width), 0); }},
        {"video width 513", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(ve.width), 513); }},
        {"video height 289", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(ve.height), 289); }},
        {"uart rx head 128", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(uart[0].rx_head), 128); }},
        {"uart rx head -1", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(uart[1].rx_head), -1); }},
        {"uart rx count 129", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(uart[0].rx_count), 129); }},
        {"uart text length 256", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(uart[1].line_len), 256); }},
        {"uart text length -1", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(uart[0].line_len), -1); }},
        {"uart request length 65", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(uart[0].req_len), 65); }},
        {"irq priority 8", [](std::vector<u8> &b) { patch<u8>(b, SOC_FIELD(ic.priority[21]), 8); }},
        {"irq output 2", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(ic.irq_output), 2); }},
        {"timer control", [](std::vector<u8> &b) { patch<u16>(b, SOC_FIELD(timers[0].ch[1].control), 0x20); }},
        {"sound phase", [](std::vector<u8> &b) { patch<u16>(b, SOC_FIELD(snd.phase[7]), 0x1000); }},
        {"sound decoded index", [](std::vector<u8> &b) { patch<u8>(b, SOC_FIELD(snd.decoded_index[0]), 65); }},
        {"sound step index", [](std::vector<u8> &b) { patch<u8>(b, SOC_FIELD(snd.prev_step[63]), 89); }},
        {"servo radius NaN", [](std::vector<u8> &b) { patch<double>(b, SOC_FIELD(cdsp.radius), std::nan("")); }},
        {"ge RAM size", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(ge.ram_size), 0x2000000); }},
        {"ge first row", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(ge.first_valid_row), 4096); }},
        {"ge texture depth", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(ge.tex_bpp), 3); }},
        {"ge clip window", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(ge.clip_x0), -1); }},
        {"ge palette position", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(ge.pal_y), 4096); }},
        {"flash AAI mode", [](std::vector<u8> &b) { patch<s32>(b, SOC_FIELD(flash.aai_mode), 2); }},
        {"soft reset flag", [](std::vector<u8> &b) { patch<u32>(b, SOC_FIELD(sched.reset_pending), 7); }},
        {"ge depth mode", [](std::vector<u8> &b) { patch<u32>(b, kGeOff + 7 * 4, 3); }},
        {"ge z-alias mode", [](std::vector<u8> &b) { patch<u32>(b, kGeOff + 8 * 4, 2); }},
        {"thumb mirror", [](std::vector<u8> &b) { patch<u32>(b, kCpuOff + offsetof(Arm9Cpu, thumb_mirror), 2); }},
        {"cycle counter near its wrap",
         [](std::vector<u8> &b) { patch<u64>(b, kCpuOff + offsetof(Arm9Cpu, cycles), ~0ull - 1000000); }},
    };
    // Each case starts from the good state, so exactly one field is bad per load.
    for (const Case &c : cases) {
        std::vector<u8> bad = good;
        c.apply(bad);
        EXPECT_FALSE(load(bad)) << c.what;
    }
    EXPECT_EQ(save(), before) << "refused states leave the machine as it was";
    EXPECT_TRUE(load(good));
}

TEST_F(SaveStateMachine, ClockChangeStatesLoad) {
    // A state of a machine running at another applied clock loads when its
    // rates match that configuration.
    m.run(1);
    // Changing the applied configuration alone is refused, as in the earlier case. Here both rates
    // are set to match it and the accumulators are zeroed, so the state loads and the machine runs
    // a frame at the new clock.
    std::vector<u8> st = save();
    const u32 cfg = 0x140001; // divider 4
    patch<u32>(st, SOC_FIELD(clk.applied_config), cfg);
    patch<u32>(st, SOC_FIELD(cpu_hz), clk_cpu_hz_for(cfg));
    patch<u32>(st, SOC_FIELD(timer_hz), clk_timer_hz_for(cfg));
    patch<u64>(st, SOC_FIELD(audio_acc), 0);
    patch<u64>(st, SOC_FIELD(timer_rem), 0);
    ASSERT_TRUE(load(st));
    EXPECT_EQ(s->cpu_hz, clk_cpu_hz_for(cfg));
    m.run(1);
}

TEST_F(SaveStateMachine, RandomDamageNeverCrashes) {
    m.run(2);
    std::vector<u8> good = save();
    // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
    std::mt19937 rng(20261214);
    const u64 machine_end = kRamOff; // header excluded: it only ever refuses
    u32 accepted = 0, ran = 0;
    for (int it = 0; it < 300; it++) {
        std::vector<u8> bad = good;
        int n = 1 + (int)(rng() % 12);
        for (int k = 0; k < n; k++) {
            // Offsets run from kCpuOff to kRamOff minus one: only the CPU and machine records are
            // damaged, never the header or RAM.
            u64 off = kCpuOff + rng() % (machine_end - kCpuOff);
            bad[off] = (u8)rng();
        }
        if (load(bad)) {
            accepted++;
            // Run a short stretch of some of the damaged machines.
            if (it % 10 == 0) {
                ran++;
                m.run(1);
            }
            LogCapture quiet;
            ve_compose(s);
        }
        // Reloading the good state each time keeps damage from piling up across iterations.
        ASSERT_TRUE(load(good));
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(ran, 0u);
}

TEST_F(SaveStateMachine, PaddingBytesAreNotCarried) {
    // Bytes between fields (here the gap behind the boot ROM size and the one
    // inside a UART record) hold nothing; a state with junk there loads, and
    // the next save writes zeros.
    m.run(1);
    std::vector<u8> st = save();
    // These are the gap after the 4-byte boot ROM size and the byte just before line_len in the
    // second UART record. The assert first confirms that a save wrote zero there.
    const u64 gaps[] = {SOC_FIELD(rom_size) + 4, SOC_FIELD(uart[1].line_len) - 1};
    for (u64 g : gaps) {
        ASSERT_EQ(st[g], 0u);
        st[g] = 0xA5;
    }
    ASSERT_TRUE(load(st));
    std::vector<u8> again = save();
    for (u64 g : gaps)
        EXPECT_EQ(again[g], 0u);
}
