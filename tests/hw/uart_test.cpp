// UARTs and the controller link: packet framing, the receive ring, request
// recognition, text lines and the interrupt identification.
#include "hw_support.h"

#include "hw/uart.h"

namespace {

constexpr u32 UART0 = 0x90020000;
constexpr u32 UART1 = 0x90030000;
constexpr u32 RBR = 0x00, IER = 0x04, IIR = 0x08, LCR = 0x0C, LSR = 0x14;

std::vector<u8> drain(TestMachine &m, u32 base) {
    std::vector<u8> out;
    while (m.soc()->uart[base == UART1].rx_count > 0)
        out.push_back((u8)m.r32(base + RBR));
    return out;
}

std::vector<u8> frame_of(TestMachine &m, u32 n, std::vector<u8> payload) {
    uart_rx_packet(m.soc(), n, payload.data(), (u32)payload.size());
    return drain(m, n ? UART1 : UART0);
}

// Unpacks a frame independently of the packer: returns the payload and
// checks the header, the six-bit packing and the sum.
std::vector<u8> unpack(const std::vector<u8> &f) {
    EXPECT_GE(f.size(), 3u);
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], 0x01);
    const u32 n = f[2];
    std::vector<u8> bytes;
    for (size_t i = 3; i + 2 < f.size(); i += 3) {
        for (size_t j = 0; j < 3; j++)
            EXPECT_EQ(f[i + j] & 0xC0, 0x40) << "byte " << i + j;
        bytes.push_back((u8)((f[i] & 0x0F) | ((f[i + 1] & 0x0F) << 4)));
        bytes.push_back((u8)(((f[i + 1] >> 4) & 0x03) | ((f[i + 2] & 0x3F) << 2)));
    }
    if ((n + 2) % 2)
        bytes.pop_back(); // the odd byte's missing partner
    EXPECT_EQ(bytes.size(), n + 2);
    if (bytes.size() != n + 2)
        return {};
    u32 sum = n + 1;
    for (u32 i = 0; i < n; i++)
        sum += bytes[i];
    EXPECT_EQ(bytes[n] | (bytes[n + 1] << 8), sum & 0xFFFF);
    bytes.resize(n);
    return bytes;
}

} // namespace

TEST(Uart, PacketFramingVectors) {
    LogCapture log;
    TestMachine m;
    m.w32(UART0 + IER, 1); // room for 128 bytes
    EXPECT_EQ(frame_of(m, 0, {0x01, 0x00}), (std::vector<u8>{0xFF, 0x01, 0x02, 0x41, 0x40, 0x40, 0x44, 0x40, 0x40}));
    EXPECT_EQ(frame_of(m, 0, {0x00, 0x08, 0x80, 0x00}),
              (std::vector<u8>{0xFF, 0x01, 0x04, 0x40, 0x40, 0x42, 0x40, 0x48, 0x40, 0x4D, 0x48, 0x40}));
    // Odd payload lengths end with a byte that has no partner.
    EXPECT_EQ(frame_of(m, 0, {0xAB}), (std::vector<u8>{0xFF, 0x01, 0x01, 0x4B, 0x5A, 0x6B, 0x40, 0x40, 0x40}));
}

TEST(Uart, PacketRoundTripAllLengths) {
    LogCapture log;
    TestMachine m;
    m.w32(UART1 + IER, 1);
    for (u32 n = 0; n <= 38; n++) {
        std::vector<u8> payload(n);
        for (u32 i = 0; i < n; i++)
            payload[i] = (u8)(0xF7 * i + 13 * n + 0x80);
        std::vector<u8> f = frame_of(m, 1, payload);
        EXPECT_EQ(f.size(), 3 * ((n + 1) / 2) + 6) << n;
        EXPECT_EQ(unpack(f), payload) << n;
    }
    // A checksum whose sum carries into the high byte.
    std::vector<u8> ff(6, 0xFF);
    std::vector<u8> f = frame_of(m, 1, ff);
    EXPECT_EQ(unpack(f), ff);
}

TEST(Uart, ReceiveRingCapacityAndWrap) {
    LogCapture log;
    TestMachine m;
    const u8 reply[4] = {0x00, 0x08, 0x80, 0x00};
    // Receive interrupt off: 16 bytes.
    uart_rx_packet(m.soc(), 0, reply, 4);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 12);
    uart_rx_packet(m.soc(), 0, reply, 4);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 16);
    std::vector<u8> got = drain(m, UART0);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(std::vector<u8>(got.begin() + 12, got.end()), (std::vector<u8>{0xFF, 0x01, 0x04, 0x40}));

    // Receive interrupt on: 128 bytes, and the ring wraps round its end.
    m.w32(UART0 + IER, 1);
    std::vector<u8> expected;
    for (int i = 0; i < 20; i++) {
        const u8 key[2] = {(u8)i, 0};
        uart_rx_packet(m.soc(), 0, key, 2);
        std::vector<u8> f = {0xFF, 0x01, 0x02, (u8)(0x40 | (i & 15)), (u8)(0x40 | (i >> 4)), 0x40};
        const u32 sum = 3 + i;
        f.push_back((u8)(0x40 | (sum & 15)));
        f.push_back((u8)(0x40 | (sum >> 4)));
        f.push_back(0x40);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    EXPECT_EQ(m.soc()->uart[0].rx_count, 128);
    expected.resize(128);
    EXPECT_EQ(drain(m, UART0), expected);
    EXPECT_EQ(m.soc()->uart[0].rx_head, 16); // 16 + 128 read, modulo 128

    // Interleaved pushes and pops across the end of the ring keep the order.
    std::vector<u8> sent, received;
    for (int i = 0; i < 40; i++) {
        const u8 key[2] = {(u8)(i * 7), (u8)i};
        uart_rx_packet(m.soc(), 0, key, 2);
        for (int j = 0; j < 6; j++)
            received.push_back((u8)m.r32(UART0 + RBR));
    }
    std::vector<u8> rest = drain(m, UART0);
    received.insert(received.end(), rest.begin(), rest.end());
    ASSERT_EQ(received.size(), 40u * 9);
    for (int i = 0; i < 40; i++) {
        std::vector<u8> f(received.begin() + 9 * i, received.begin() + 9 * i + 9);
        EXPECT_EQ(unpack(f), (std::vector<u8>{(u8)(i * 7), (u8)i})) << i;
    }
}

TEST(Uart, ReceiveRegister) {
    LogCapture log;
    TestMachine m;
    EXPECT_EQ(m.r32(UART0 + RBR), 0u); // nothing waiting
    EXPECT_EQ(m.soc()->uart[0].rx_head, 0);
    const u8 key[2] = {1, 0};
    uart_rx_packet(m.soc(), 0, key, 2);
    m.w32(UART0 + LCR, 0x80);
    m.w32(UART0 + RBR, 0x5A); // divisor latch low
    m.w32(UART0 + IER, 0x07); // divisor latch high
    EXPECT_EQ(m.r32(UART0 + RBR), 0x5Au);
    EXPECT_EQ(m.r32(UART0 + IER), 0x07u);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 9);
    EXPECT_EQ(m.soc()->uart[0].ier, 0); // the latch took the writes
    m.w32(UART0 + LCR, 0x03);
    // A byte read of any lane of the receive register pops a byte (the
    // popped byte sits in lane 0, so the other lanes read 0).
    EXPECT_EQ(m.r8(UART0 + 0), 0xFFu);
    EXPECT_EQ(m.r8(UART0 + 1), 0x00u);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 7);
    EXPECT_EQ(m.r8(UART0 + 0), 0x02u);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 6);
    EXPECT_EQ(m.r32(UART0 + LSR), 0x61u);
    drain(m, UART0);
    EXPECT_EQ(m.r32(UART0 + LSR), 0x60u);
    // Unlisted offsets are unknown accesses; a few are silent.
    log.clear();
    m.w32(UART0 + 0x08, 1);
    m.w32(UART0 + 0x10, 1);
    m.w32(UART0 + 0x20, 1);
    EXPECT_EQ(m.r32(UART0 + 0x10), 0u);
    EXPECT_EQ(m.r32(UART0 + 0x18), 0u);
    EXPECT_EQ(log.text, "");
    m.w32(UART0 + 0x14, 1);
    m.r32(UART0 + 0x20);
    EXPECT_TRUE(log.contains("[HW?] write32 90020014")) << log.text;
    EXPECT_TRUE(log.contains("[HW?] read32  90020020")) << log.text;
}

TEST(Uart, RequestRecognitionAndReply) {
    LogCapture log;
    struct Case {
        u32 input;
        u8 x, y, ok;
    };
    const Case cases[] = {
        {0x000, 8, 0x80, 0}, {0x001, 15, 0x80, 0}, {0x002, 1, 0x80, 0}, {0x003, 1, 0x80, 0}, {0x004, 8, 0x10, 0},
        {0x008, 8, 0xF0, 0}, {0x00C, 8, 0xF0, 0},  {0x100, 8, 0x80, 1}, {0x10A, 1, 0xF0, 1}, {0xFEF0, 8, 0x80, 0},
    };
    TestMachine m;
    m.w32(UART0 + IER, 1);
    for (const Case &c : cases) {
        soc_set_input(m.soc(), c.input);
        // 0xFF 0x01 0x04 and nine more bytes: complete on the twelfth.
        const u8 req[12] = {0xFF, 0x01, 0x04, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
        for (int i = 0; i < 11; i++)
            m.w32(UART0 + RBR, req[i]);
        EXPECT_EQ(m.soc()->uart[0].rx_count, 0);
        m.w32(UART0 + RBR, req[11]);
        EXPECT_EQ(m.soc()->uart[0].pad_active, 1);
        EXPECT_EQ(unpack(drain(m, UART0)), (std::vector<u8>{0, c.x, c.y, c.ok})) << std::hex << c.input;
    }
    // Another 0xFF restarts the request: the second one, of length 6,
    // completes although the first (length 12) has not seen 12 bytes.
    soc_set_input(m.soc(), 0);
    const u8 restart[] = {0xFF, 0x01, 0x04, 0x40, 0x41, 0xFF, 0x01, 0x00, 0x40, 0x40};
    for (u8 b : restart)
        m.w32(UART0 + RBR, b);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 0);
    m.w32(UART0 + RBR, 0x40);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 12);
    drain(m, UART0);
    // A request that does not start with 0xFF is never recognised.
    const u8 stray[] = {0x01, 0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    for (u8 b : stray)
        m.w32(UART0 + RBR, b);
    EXPECT_EQ(m.soc()->uart[0].rx_count, 0);
    // The pad protocol stays active until the next peripheral reset.
    soc_reset_peripherals(m.soc());
    EXPECT_EQ(m.soc()->uart[0].pad_active, 0);
}

TEST(Uart, NoPadReply) {
    LogCapture log;
    ScopedEnv env{{"VFLASH_NOPAD", "1"}};
    TestMachine m;
    const u8 req[] = {0xFF, 0x01, 0x00, 0x40, 0x40, 0x40};
    for (u8 b : req)
        m.w32(UART1 + RBR, b);
    EXPECT_EQ(m.soc()->uart[1].pad_active, 1);
    EXPECT_EQ(m.soc()->uart[1].rx_count, 0);
}

TEST(Uart, TextLines) {
    LogCapture log;
    TestMachine m;
    auto send = [&](const std::string &t) {
        for (unsigned char c : t)
            m.w32(UART1 + RBR, c);
    };
    auto lines = [&]() {
        std::vector<std::string> out;
        size_t p = 0;
        while ((p = log.text.find("[UART1] ", p)) != std::string::npos) {
            size_t e = log.text.find('\n', p);
            std::string body = log.text.substr(p + 8, e - p - 8);
            if (body.rfind("tx ", 0) != 0)
                out.push_back(body);
            p = e;
        }
        return out;
    };
    log.clear();
    send("hello\r\n");
    send(std::string("a\tb\x01\x7F~") + "\n");
    send("\xFF\xFFx\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"hello", "a.b..~", "..x"}));

    // 300 characters: the first 255 print when the 256th arrives, which is
    // lost; the rest prints at the line feed.
    log.clear();
    std::string longline;
    for (int i = 0; i < 300; i++)
        longline += (char)('A' + i % 26);
    send(longline);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], longline.substr(0, 255));
    send("\n");
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1], longline.substr(256));

    // 0xFF on a full line prints it and is not stored.
    log.clear();
    send(std::string(255, 'z') + "\xFF" + "q\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string(255, 'z'), "q"}));

    // A stream can take the lines in place of the log.
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    uart_set_line_stream(f);
    log.clear();
    send("to the stream\n");
    uart_set_line_stream(nullptr);
    EXPECT_TRUE(lines().empty());
    std::rewind(f);
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "to the stream\n");
    std::fclose(f);
}

TEST(Uart, InterruptIdentificationAndLine) {
    LogCapture log;
    TestMachine m;
    EXPECT_EQ(m.r32(UART0 + IIR), 0xC1u);
    m.w32(UART0 + IER, 0x02);
    EXPECT_FALSE(m.line(1));
    m.w32(UART0 + RBR, 'a'); // transmit: transmitter empty
    EXPECT_TRUE(m.line(1));
    EXPECT_EQ(m.r32(UART0 + IIR), 0xC2u);
    EXPECT_FALSE(m.line(1));
    EXPECT_EQ(m.r32(UART0 + IIR), 0xC1u);

    // Received data outranks the transmitter and holds the line up.
    m.w32(UART0 + RBR, 'b');
    m.w32(UART0 + IER, 0x03);
    const u8 key[2] = {2, 0};
    uart_rx_packet(m.soc(), 0, key, 2);
    uart_update_irq(m.soc(), 0);
    EXPECT_TRUE(m.line(1));
    EXPECT_EQ(m.r32(UART0 + IIR), 0xC4u);
    EXPECT_EQ(m.r32(UART0 + IIR), 0xC4u);
    while (m.soc()->uart[0].rx_count > 1)
        m.r32(UART0 + RBR);
    EXPECT_TRUE(m.line(1));
    m.r32(UART0 + RBR);
    EXPECT_TRUE(m.line(1)); // the transmitter-empty flag is still pending
    EXPECT_EQ(m.r32(UART0 + IIR), 0xC2u);
    EXPECT_FALSE(m.line(1));
    // Masking the interrupts lowers the line.
    m.w32(UART0 + RBR, 'c');
    EXPECT_TRUE(m.line(1));
    m.w32(UART0 + IER, 0x00);
    EXPECT_FALSE(m.line(1));
    EXPECT_FALSE(m.line(2));
    // UART1 drives line 2.
    m.w32(UART1 + IER, 0x02);
    m.w32(UART1 + RBR, 'd');
    EXPECT_TRUE(m.line(2));
    EXPECT_FALSE(m.line(1));
}

TEST(Uart, InputScript) {
    LogCapture log;
    ScopedEnv env{{"VFLASH_INPUT", "100@5-10;junk;2@8-9;;40@0-1"}};
    TestMachine m;
    soc_set_input(m.soc(), 0x1);
    const std::pair<u64, u32> steps[] = {{0, 0x41}, {4, 0x1}, {5, 0x101}, {8, 0x103}, {9, 0x101}, {10, 0x1}};
    for (auto [frame, word] : steps) {
        m.soc()->frame = frame;
        EXPECT_EQ(soc_input_word(m.soc()), word) << frame;
    }
}

// A loaded save state can hold anything in the UART records: the registers
// keep every access inside the buffers.
TEST(Uart, AnyRecordContentsStayInBounds) {
    LogCapture log;
    TestMachine m;
    for (u8 fill : {0xFF, 0x80, 0x7F}) {
        for (u32 n = 0; n < 2; n++) {
            std::memset(&m.soc()->uart[n], fill, sizeof(UartState));
            m.soc()->uart[n].lcr = 0;
            const u32 base = n ? UART1 : UART0;
            for (int i = 0; i < 300; i++)
                m.w32(base + RBR, (u32)(i * 37));
            for (int i = 0; i < 300; i++)
                m.r32(base + RBR);
            const u8 key[2] = {1, 0};
            uart_rx_packet(m.soc(), n, key, 2);
            m.r32(base + IIR);
            m.r32(base + LSR);
            EXPECT_GE(m.soc()->uart[n].line_len, 0);
            EXPECT_LE(m.soc()->uart[n].line_len, 255);
        }
    }
}

// The script's list grows with its entries: a long script keeps its last
// presses, and a long piece (here padded with zeros) still parses.
TEST(Uart, LongInputScript) {
    LogCapture log;
    std::string script;
    char piece[64];
    for (int i = 0; i < 400; i++) {
        std::snprintf(piece, sizeof piece, "%x@%d-%d;", 1u << (i % 12), i, i + 1);
        script += piece;
    }
    script += std::string(200, '0') + "8000@1000-1001";
    ScopedEnv env{{"VFLASH_INPUT", script.c_str()}};
    TestMachine m;
    for (u64 frame : {0, 1, 255, 256, 300, 399}) {
        m.soc()->frame = frame;
        EXPECT_EQ(soc_input_word(m.soc()), 1u << (frame % 12)) << frame;
    }
    m.soc()->frame = 400;
    EXPECT_EQ(soc_input_word(m.soc()), 0u);
    m.soc()->frame = 1000;
    EXPECT_EQ(soc_input_word(m.soc()), 0x8000u);
    EXPECT_FALSE(log.contains("VFLASH_INPUT")) << log.text;
}
