// UART0 (0x9002xxxx, controller link, line 1) and UART1 (0x9003xxxx, line 2),
// with a 16550-like register set.
#pragma once
#include <cstdio>

#include "common/state_block.h"
#include "common/types.h"

struct Soc;

struct UartState {
    u8 ier;         // interrupt enable: bit 0 received data, bit 1 transmitter empty
    u8 lcr;         // line control; bit 7 selects the divisor latch
    u8 dll;         // divisor latch low (stored only)
    u8 dlh;         // divisor latch high (stored only)
    u8 iflags;      // bit 1: transmitter-empty interrupt pending
    char line[256]; // transmitted text line being gathered (at most 255 characters)
    s32 line_len;
    u8 rx[128];   // receive ring
    s32 rx_head;  // index of the oldest byte
    s32 rx_count; // bytes waiting
    u8 req[64];   // controller request being received
    s32 req_len;
    s32 pad_active; // 1 once a complete request has been received
};

// Register block of UART `n` (0 or 1); physical address (word-aligned).
u32 uart_read(Soc *s, u32 n, u32 addr);
void uart_write(Soc *s, u32 n, u32 addr, u32 value);
// Drives line 1 + n: receive interrupt enabled with bytes waiting, or
// transmitter-empty interrupt enabled and pending.
void uart_update_irq(Soc *s, u32 n);
// Frames a controller packet (payload of `len` bytes) into the receive ring
// of UART `n`; bytes beyond the ring's capacity (128 with the receive
// interrupt enabled, else 16) are dropped. The line is not updated.
void uart_rx_packet(Soc *s, u32 n, const u8 *payload, u32 len);

// Process-wide stream that receives the transmitted text lines ("%s\n",
// flushed after each) in place of the "[UARTn] ..." log lines; null restores
// the log.
void uart_set_line_stream(FILE *stream);

// The machine's view of the input: the frontend's input word ORed with the
// VFLASH_INPUT presses of the current frame.
u32 soc_input_word(Soc *s);

// Save-state descriptor of one UART.
extern const StateBlock uart_state_block;
