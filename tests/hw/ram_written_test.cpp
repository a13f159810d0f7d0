// RAM written by anything but the CPU: the one machine function every such
// writer reports to (page-table marks, write watch, edges of RAM and of the
// address space), and each writer reporting through it: the loader, the DMA
// controller, the DSP's DMA and the graphics engine.
#include "hw_support.h"

namespace {

constexpr u32 RAM = SOC_RAM_BASE;

// True when the software TLB was flushed while `f` ran.
// The TLB starts in step with CP15, so that only the writer can flush it.
template <class F>
bool flushes(TestMachine &m, F &&f) {
    soc_tlb_flush(m.soc());
    const u32 before = m.cpu().cp15.generation;
    f();
    return m.cpu().cp15.generation != before;
}

// The "[WATCH] <who> wrote" lines in a log.
size_t range_lines(const LogCapture &log, const char *who) {
    return log.count(std::string("[WATCH] ") + who + " wrote ");
}

} // namespace

// A range flushes the TLB exactly when one of its bytes lies in a marked RAM
// page; ranges reaching past RAM or past the top of the address space only
// look at the RAM they cover.
TEST(RamWritten, MarkedPagesFlushTheTlb) {
    TestMachine m;
    Soc *s = m.soc();
    const u32 marked = RAM + 0x5000; // RAM page 5
    s->pt_marks[5] = 1;
    s->pt_marks[0xFFF] = 1; // the last page of RAM
    struct Case {
        u32 addr;
        u64 len;
        bool flush;
    };
    const Case cases[] = {
        {marked, 1, true},
        {marked + 0xFFF, 1, true},
        {marked - 1, 1, false},
        {marked - 1, 2, true},
        {marked + 0x1000, 0x1000, false},
        {marked - 0x2000, 0x2000, false},
        {marked - 0x2000, 0x2001, true},
        {marked, 0, false},                  // nothing written
        {RAM, SOC_RAM_SIZE, true},           // all of RAM
        {RAM - 0x100, 0x200, false},         // below RAM into page 0
        {RAM + 0xFFFF00, 0x1000, true},      // past RAM's end from its last page
        {RAM + SOC_RAM_SIZE, 0x1000, false}, // just past RAM
        {0xFFFFFF00u, 0x200, false},         // past the top of the address space
        {0x0, 0x100000000ull, true},         // the whole address space
        {0xF8000000u, 0x2000, false},        // on-chip SRAM
    };
    for (const Case &c : cases)
        EXPECT_EQ(flushes(m, [&] { soc_ram_written(s, c.addr, c.len, "test"); }), c.flush)
            << std::hex << c.addr << " + " << c.len;
    // The marks stay: a later write flushes again.
    EXPECT_TRUE(flushes(m, [&] { soc_ram_written(s, marked, 4, "test"); }));
}

// A range overlapping the write watch prints one line naming its writer; one
// beside it prints nothing, and a writer that reports the watch itself (no
// name) prints nothing here.
TEST(RamWritten, WriteWatchSeesOverlappingRanges) {
    TestMachine m;
    Soc *s = m.soc();
    s->watch_addr = RAM + 0x1000;
    s->watch_len = 0x10;
    struct Case {
        u32 addr;
        u64 len;
        const char *who;
        bool line;
    };
    const Case cases[] = {
        {RAM + 0x1000, 1, "CD", true},        {RAM + 0x100F, 1, "DSP", true}, {RAM + 0x1010, 4, "CD", false},
        {RAM + 0xFFC, 4, "CD", false},        {RAM + 0xFFC, 5, "GE", true},   {RAM, 0x2000, "loader", true},
        {RAM + 0x1000, 0x10, nullptr, false}, {RAM + 0x1000, 0, "CD", false},
    };
    for (const Case &c : cases) {
        LogCapture log;
        soc_ram_written(s, c.addr, c.len, c.who);
        EXPECT_EQ(log.count("[WATCH]"), c.line ? 1u : 0u) << std::hex << c.addr << " + " << c.len << "\n" << log.text;
        if (c.line) {
            char want[64];
            std::snprintf(want, sizeof want, "[WATCH] %s wrote %08X, %llu bytes", c.who, c.addr,
                          (unsigned long long)c.len);
            EXPECT_TRUE(log.contains(want)) << log.text;
        }
    }
    // Without a watch nothing is printed.
    s->watch_len = 0;
    LogCapture log;
    soc_ram_written(s, RAM + 0x1000, 4, "CD");
    EXPECT_EQ(log.count("[WATCH]"), 0u);
}

// Every writer other than the CPU honours the page-table marks: writing over
// a marked page flushes the TLB, writing beside it does not. The graphics
// engine's list and the two DMA engines run as the guest starts them, through
// their registers (register writes here skip the bus and its TLB).
TEST(RamWritten, EveryWriterHonoursPageTableMarks) {
    struct Writer {
        const char *name;
        u32 target;                           // RAM offset of the first byte written
        void (*write)(TestMachine &, u32 at); // writes at RAM + at
    };
    static const Writer writers[] = {
        {"loader", 0x20000,
         [](TestMachine &m, u32 at) {
             const u8 bytes[16] = {1, 2, 3};
             EXPECT_TRUE(soc_load_ram(m.soc(), RAM + at, bytes, sizeof bytes));
         }},
        {"DMA controller, RAM to RAM", 0x20000,
         [](TestMachine &m, u32 at) {
             m.wr(0xBC000100, 4 | 2u << 16); // four words
             m.wr(0xBC000104, RAM + 0x80000);
             m.wr(0xBC000108, RAM + at);
             m.wr(0xBC000010, 1);
         }},
        {"DMA controller, from the boot ROM", 0x20000,
         [](TestMachine &m, u32 at) {
             m.wr(0xBC000100, 4 | 2u << 16);
             m.wr(0xBC000104, 0x100);
             m.wr(0xBC000108, RAM + at);
             m.wr(0xBC000010, 1);
         }},
        {"DSP DMA", 0x20000,
         [](TestMachine &m, u32 at) {
             const u32 desc[8] = {0x00400000, 0x1F004800, RAM + 0x80000, RAM + at, 0, 8, 2, 2};
             std::memcpy(m.soc()->ram + 0x90000, desc, sizeof desc);
             m.wr(0xC0000088, RAM + 0x90000);
             m.wr(0xC0000080, 2);
         }},
        {"graphics engine", 0x0,
         [](TestMachine &m, u32) {
             // A fill of a small rectangle on a surface at the start of RAM.
             const u32 list[] = {0x833FF3FF, 0xC8000004, 0x3E00, 2 | 3u << 16, 20 | 50u << 16, 0x03E0, 0x04000000};
             std::memcpy(m.soc()->ram + 0x800000, list, sizeof list);
             m.wr(0xA8000028, RAM + 0x800000);
             m.wr(0xA8000098, RAM);
             m.wr(0xA8000000, 1);
         }},
    };
    for (const Writer &w : writers) {
        for (bool over : {true, false}) {
            LogCapture quiet;
            TestMachine m;
            // Marks for the page written (or, the second time, a page far
            // from it); the graphics engine's fill lands in the first MB.
            const u32 page = w.target >> 12;
            if (std::strcmp(w.name, "graphics engine") == 0) {
                for (u32 p = 0; p < 256; p++)
                    m.soc()->pt_marks[over ? p : 0xE00 + p] = 1;
            } else {
                m.soc()->pt_marks[over ? page : page + 0x100] = 1;
            }
            EXPECT_EQ(flushes(m, [&] { w.write(m, w.target); }), over) << w.name << (over ? " over" : " beside");
        }
    }
}

// Each writer's watch line: a name for the writers that report through the
// machine function, the DMA controller's own line (and not a second one).
TEST(RamWritten, WritersNameThemselvesInTheWatch) {
    LogCapture log;
    TestMachine m;
    Soc *s = m.soc();
    s->watch_addr = RAM + 0x20000;
    s->watch_len = 0x100;
    const u8 bytes[8] = {};
    ASSERT_TRUE(soc_load_ram(s, RAM + 0x20004, bytes, sizeof bytes));
    EXPECT_EQ(range_lines(log, "loader"), 1u);
    const u32 desc[8] = {0x00400000, 0x1F004800, RAM + 0x80000, RAM + 0x20010, 0, 8, 2, 2};
    std::memcpy(s->ram + 0x90000, desc, sizeof desc);
    m.wr(0xC0000088, RAM + 0x90000);
    m.wr(0xC0000080, 2);
    EXPECT_EQ(range_lines(log, "DSP"), 1u) << log.text;
    EXPECT_TRUE(log.contains("[WATCH] DSP wrote 10020010, 16 bytes")) << log.text;
    m.wr(0xBC000100, 4 | 2u << 16);
    m.wr(0xBC000104, RAM + 0x80000);
    m.wr(0xBC000108, RAM + 0x20020);
    m.wr(0xBC000010, 1);
    EXPECT_EQ(log.count("[WATCH] DMAC ch0 10080000 -> 10020020, 16 bytes"), 1u) << log.text;
    EXPECT_EQ(log.count("[WATCH]"), 3u) << log.text;
}
