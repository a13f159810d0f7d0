// UARTs and the controller link.
//
// UART0 (0x9002xxxx, line 1) carries the link to the controller: the guest
// transmits request packets and the machine answers with the controller's
// state; the frame loop also feeds key-event and pad-status packets into its
// receive ring. UART1 (0x9003xxxx, line 2) is otherwise idle. Every byte a
// guest transmits on either UART is gathered into a text line that is
// printed, which makes the guest's debug output visible.
//
// Controller packets travel as 0xFF 0x01 n, then the n payload bytes and
// their 16-bit sum packed two bytes into three, six bits per byte with bit 6
// set, so that only the start byte has its top bit set.
#include "hw/uart.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "hw/intc.h"
#include "hw/soc.h"
#include "hw/soc_env.h"

namespace {

constexpr s32 RX_RING = 128;
constexpr s32 RX_CAP_POLLED = 16; // ring capacity while the receive interrupt is off
constexpr s32 LINE_MAX = 255;

// Transmitted bytes logged, per UART and per machine.
LOG_CAP(g_tx0_cap, "[UART0] tx bytes", 96);
LOG_CAP(g_tx1_cap, "[UART1] tx bytes", 96);
// The guest's text lines, per UART and per machine: generous, since they are
// the guest's own debug output, but a guest printing in a loop cannot fill
// the disk.
LOG_CAP(g_text0_cap, "[UART0] text", 10000);
LOG_CAP(g_text1_cap, "[UART1] text", 10000);

// Process-wide counters, never reset: empty line-status polls, per UART.
u32 g_empty_polls[2];

// Stream that takes the text lines in place of the log, or null.
FILE *g_line_stream;

void print_line(UartState *st, u32 n) {
    st->line[st->line_len] = 0;
    if (g_line_stream) {
        std::fprintf(g_line_stream, "%s\n", st->line);
        std::fflush(g_line_stream);
    } else {
        log_out_capped(n ? &g_text1_cap : &g_text0_cap, "[UART%u] %s\n", n, st->line);
    }
    st->line_len = 0;
}

void gather_text(UartState *st, u32 n, u8 c) {
    if (st->line_len < 0 || st->line_len > LINE_MAX)
        st->line_len = 0; // a state loaded from a file can hold anything
    if (c == 0xFF) {
        if (st->line_len == LINE_MAX)
            print_line(st, n);
        else
            st->line[st->line_len++] = '.';
        return;
    }
    if (c == '\n') {
        print_line(st, n);
        return;
    }
    if (st->line_len == LINE_MAX) {
        print_line(st, n); // the byte that did not fit is lost
        return;
    }
    if (c == '\r')
        return;
    st->line[st->line_len++] = (c >= 0x20 && c <= 0x7E) ? (char)c : '.';
}

// Length of a complete packet whose length byte says n: the three header
// bytes, three for every pair of the n + 2 payload and sum bytes, rounded up.
inline s32 packet_length(u32 n) { return (s32)(3 * ((n + 1) >> 1) + 6); }

void receive_request_byte(Soc *s, u32 n, u8 c) {
    UartState *st = &s->uart[n];
    if (st->req_len < 0 || st->req_len > 64)
        st->req_len = 0;
    if (c == 0xFF) {
        st->req_len = 1;
        st->req[0] = 0xFF;
        return;
    }
    if (st->req_len < 64)
        st->req[st->req_len++] = c;
    if (st->req_len > 2 && st->req[0] == 0xFF && st->req_len == packet_length(st->req[2])) {
        st->req_len = 0;
        st->pad_active = 1;
        if (soc_env().nopad)
            return;
        const u32 k = soc_input_word(s);
        const u8 x = (k & 2) ? 1 : (k & 1) ? 15 : 8;
        const u8 y = (k & 8) ? 0xF0 : (k & 4) ? 0x10 : 0x80;
        const u8 reply[4] = {0, x, y, (u8)((k >> 8) & 1)};
        uart_rx_packet(s, n, reply, 4);
    }
}

void transmit(Soc *s, u32 n, u8 c) {
    UartState *st = &s->uart[n];
    log_out_capped(n ? &g_tx1_cap : &g_tx0_cap, "[UART%u] tx %02X PC=%08X\n", n, c, s->cpu->r[15]);
    receive_request_byte(s, n, c);
    gather_text(st, n, c);
    st->iflags |= 2;
    uart_update_irq(s, n);
}

u8 receive(Soc *s, u32 n) {
    UartState *st = &s->uart[n];
    uart_update_irq(s, n);
    if (st->lcr & 0x80)
        return st->dll;
    if (st->rx_count <= 0)
        return 0;
    const u8 b = st->rx[(u32)st->rx_head % RX_RING];
    st->rx_head = (s32)(((u32)st->rx_head + 1) % RX_RING);
    st->rx_count--;
    uart_update_irq(s, n);
    return b;
}

u8 line_status(Soc *s, u32 n) {
    UartState *st = &s->uart[n];
    if (st->rx_count > 0)
        return 0x61;
    const u32 before = g_empty_polls[n]++;
    if (before % 64 == 0) {
        uart_update_irq(s, n);
        return st->rx_count > 0 ? 0x61 : 0x60;
    }
    return 0x60;
}

u8 interrupt_id(Soc *s, u32 n) {
    UartState *st = &s->uart[n];
    if ((st->ier & 1) && st->rx_count > 0)
        return 0xC4;
    if ((st->ier & 2) && (st->iflags & 2)) {
        st->iflags &= (u8)~2;
        uart_update_irq(s, n);
        return 0xC2;
    }
    return 0xC1;
}

} // namespace

void uart_set_line_stream(FILE *stream) { g_line_stream = stream; }

void uart_update_irq(Soc *s, u32 n) {
    n &= 1;
    const UartState &st = s->uart[n];
    const bool level = ((st.ier & 1) && st.rx_count > 0) || ((st.ier & 2) && (st.iflags & 2));
    ic_set_line(s, 1 + n, level ? 1 : 0);
}

void uart_rx_packet(Soc *s, u32 n, const u8 *payload, u32 len) {
    UartState *st = &s->uart[n & 1];
    const s32 capacity = (st->ier & 1) ? RX_RING : RX_CAP_POLLED;
    if (st->rx_count < 0 || st->rx_count > RX_RING)
        st->rx_count = 0;
    u32 sum = len + 1;
    for (u32 i = 0; i < len; i++)
        sum += payload[i];
    sum &= 0xFFFF;

    auto push = [&](u32 b) {
        if (st->rx_count >= capacity)
            return;
        st->rx[((u32)st->rx_head + (u32)st->rx_count) % RX_RING] = (u8)b;
        st->rx_count++;
    };
    // Byte t of the body: the payload, then the sum low byte first.
    auto body = [&](u64 t) -> u32 { return t < len ? payload[t] : t == len ? (sum & 0xFF) : (sum >> 8); };

    push(0xFF);
    push(0x01);
    push(len & 0xFF);
    const u64 total = (u64)len + 2;
    for (u64 t = 0; t < total; t += 2) {
        const u32 a = body(t);
        if (t + 1 < total) {
            const u32 b = body(t + 1);
            push(0x40 | (a & 0x0F));
            push(0x40 | (a >> 4) | ((b << 4) & 0x30));
            push(0x40 | (b >> 2));
        } else {
            push(0x40 | (a & 0x0F));
            push(0x40 | (a >> 4));
            push(0x40);
        }
        if (st->rx_count >= capacity)
            break; // the rest is dropped anyway
    }
}

u32 uart_read(Soc *s, u32 n, u32 addr) {
    n &= 1;
    UartState *st = &s->uart[n];
    switch (addr & 0x3F) {
    case 0x00: return receive(s, n);
    case 0x04: return (st->lcr & 0x80) ? st->dlh : st->ier;
    case 0x08: return interrupt_id(s, n);
    case 0x0C: return st->lcr;
    case 0x10: return 0;
    case 0x14: return line_status(s, n);
    case 0x18: return 0;
    default: soc_log_unknown_io(s, addr, 0, 32, 0); return 0;
    }
}

void uart_write(Soc *s, u32 n, u32 addr, u32 value) {
    n &= 1;
    UartState *st = &s->uart[n];
    const u8 v = (u8)value;
    switch (addr & 0x3F) {
    case 0x00:
        if (st->lcr & 0x80)
            st->dll = v;
        else
            transmit(s, n, v);
        return;
    case 0x04:
        if (st->lcr & 0x80) {
            st->dlh = v;
        } else {
            st->ier = v & 0x0F;
            uart_update_irq(s, n);
        }
        return;
    case 0x08: return;
    case 0x0C: st->lcr = v; return;
    case 0x10: return;
    case 0x20: return;
    default: soc_log_unknown_io(s, addr, 1, 32, value); return;
    }
}

// ---------------------------------------------------------------------------
// The machine's view of the input: the frontend's word with the scripted
// presses of VFLASH_INPUT.
// ---------------------------------------------------------------------------
u32 soc_input_word(Soc *s) {
    const SocEnv &env = soc_env();
    u32 w = s->input;
    for (u32 i = 0; i < env.input_count; i++)
        if (env.input[i].first <= s->frame && s->frame < env.input[i].end)
            w |= env.input[i].mask;
    return w;
}

// ---------------------------------------------------------------------------
// Save-state descriptor

static constexpr StateSpan kUartSpans[] = {
    STATE_SPAN(UartState, ier),        STATE_SPAN(UartState, lcr),    STATE_SPAN(UartState, dll),
    STATE_SPAN(UartState, dlh),        STATE_SPAN(UartState, iflags), STATE_SPAN(UartState, line),
    STATE_SPAN(UartState, line_len),   STATE_SPAN(UartState, rx),     STATE_SPAN(UartState, rx_head),
    STATE_SPAN(UartState, rx_count),   STATE_SPAN(UartState, req),    STATE_SPAN(UartState, req_len),
    STATE_SPAN(UartState, pad_active),
};

// Text length 0-255, receive head inside the 128-byte ring and count at most
// 128, request length at most 64.
static bool uart_state_valid(const void *stored) {
    const UartState *u = (const UartState *)stored;
    if (u->line_len < 0 || u->line_len > 255)
        return false;
    if (u->rx_head < 0 || u->rx_head >= (s32)sizeof u->rx || u->rx_count < 0 || u->rx_count > (s32)sizeof u->rx)
        return false;
    if (u->req_len < 0 || u->req_len > (s32)sizeof u->req)
        return false;
    return u->pad_active == 0 || u->pad_active == 1;
}

const StateBlock uart_state_block = {
    "uart", sizeof(UartState), alignof(UartState), kUartSpans, STATE_COUNT(kUartSpans), nullptr, 0, nullptr,
    0,      uart_state_valid,
};
