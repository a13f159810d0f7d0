// SPI controller, system flash and memory card commands.
//
// One controller at 0xA100xxxx talks to two serial memories: the 64 KB system
// flash (chip select high) and the 8 MB memory card (chip select low); the
// select is GPIO controller 0, port 2, output bit 3. Every start of the
// controller is one whole transaction of 1 to 64 bits: command, address and
// data go out in one transfer and the device's answer comes back in the same
// one. The card can also be read through a window at 0xA000xxxx.
#include "hw/spi.h"

#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "hw/soc.h"

namespace {

// Lines of VFLASH_MCLOG, per machine.
LOG_CAP(g_card_cmd_cap, "[MC] cmd", 4000);
LOG_CAP(g_window_cap, "[MC] window read", 200);

enum : u32 {
    FLASH_SIZE = 0x10000,
    FLASH_MASK = 0xFFFF,
    CARD_SIZE = 0x800000,
    CARD_MASK = 0x7FFFFF,
    CARD_PAGE = 1024,
    FLASH_WEL = 0x02,
};

void flash_command(Soc *s, const u8 *tx, u8 *rx, u32 k) {
    u8 *flash = s->flash.image;
    if (!flash)
        return;
    for (u32 j = 0; j < k; j++)
        rx[j] = 0x00;
    const u32 a = (u32(tx[2]) << 8) | tx[3];
    const bool wel = (s->flash.status & FLASH_WEL) != 0;
    switch (tx[0]) {
    case 0x01:
        if (k >= 2)
            s->flash.status = u8((s->flash.status & FLASH_WEL) | (tx[1] & 0x0C));
        break;
    case 0x03:
        for (u32 j = 4; j < k; j++)
            rx[j] = flash[(a + j - 4) & FLASH_MASK];
        break;
    case 0x0B:
        for (u32 j = 5; j < k; j++)
            rx[j] = flash[(a + j - 5) & FLASH_MASK];
        break;
    case 0x04:
        s->flash.status &= u8(~FLASH_WEL);
        s->flash.aai_mode = 0;
        break;
    case 0x05:
        for (u32 j = 1; j < k; j++)
            rx[j] = s->flash.status;
        break;
    case 0x06: s->flash.status |= FLASH_WEL; break;
    case 0x90:
    case 0xAB:
        for (u32 j = 4; j < k; j++)
            rx[j] = ((a + j) & 1) ? 0x48 : 0xBF;
        break;
    case 0x02:
        if (!wel)
            break;
        if (k >= 5)
            flash[a] &= tx[4];
        s->flash.status &= u8(~FLASH_WEL);
        break;
    case 0x20:
        if (!wel)
            break;
        memset(flash + (a & 0xF000), 0xFF, 0x1000);
        s->flash.status &= u8(~FLASH_WEL);
        break;
    case 0x52:
        if (!wel)
            break;
        memset(flash + (a & 0x8000), 0xFF, 0x8000);
        s->flash.status &= u8(~FLASH_WEL);
        break;
    case 0x60:
    case 0xC7:
        if (!wel)
            break;
        memset(flash, 0xFF, FLASH_SIZE);
        s->flash.status &= u8(~FLASH_WEL);
        break;
    case 0xAF:
        if (!wel)
            break;
        if (!s->flash.aai_mode) {
            if (k >= 5)
                flash[a] &= tx[4];
            s->flash.aai_mode = 1;
            s->flash.aai_addr = (a + 1) & FLASH_MASK;
        } else if (k >= 2) {
            flash[s->flash.aai_addr & FLASH_MASK] &= tx[1];
            s->flash.aai_addr = (s->flash.aai_addr + 1) & FLASH_MASK;
        }
        break;
    default: // 0x00, 0x50 and unknown commands
        break;
    }
}

// Erase [start, start + len) to 0xFF. A whole-card erase of a card that is
// still erased has nothing to do: skipping the 8 MB fill keeps a guest that
// repeats chip erases (by CPU or DMA stores) from costing the host a
// millisecond per store.
void card_fill(Soc *s, u32 start, u32 len) {
    const bool whole = start == 0 && len == CARD_SIZE;
    if (!(whole && s->card.erased))
        memset(s->card.image + start, 0xFF, len);
    if (whole)
        s->card.erased = 1;
    s->card.changed = 1;
}

// The card image is about to be programmed.
static void card_programmed(Soc *s) {
    s->card.erased = 0;
    s->card.changed = 1;
}

void card_command(Soc *s, const u8 *tx, u8 *rx, u32 k) {
    u8 *card = s->card.image;
    const u32 x = (u32(tx[1]) << 16) | (u32(tx[2]) << 8) | tx[3];
    const u32 b = x & 0x3FF;
    const u32 page = x & 0x7FFC00;
    const u8 cmd = tx[0];
    // The commands come in pairs: the first of each pair uses buffer 1, the
    // second buffer 2.
    auto buffer = [&](bool second) { return second ? s->card.buf[1] : s->card.buf[0]; };
    switch (cmd) {
    case 0x03:
        for (u32 j = 4; j < k; j++)
            rx[j] = card[(x + j - 4) & CARD_MASK];
        break;
    case 0x0B:
        for (u32 j = 5; j < k; j++)
            rx[j] = card[(x + j - 5) & CARD_MASK];
        break;
    case 0x68:
    case 0xE8:
        for (u32 j = 8; j < k; j++)
            rx[j] = card[(x + j - 8) & CARD_MASK];
        break;
    case 0x52:
    case 0xD2:
        for (u32 j = 8; j < k; j++)
            rx[j] = card[page | ((b + j - 8) & 0x3FF)];
        break;
    case 0x53:
    case 0x55: memcpy(buffer(cmd == 0x55), card + page, CARD_PAGE); break;
    case 0x54:
    case 0x56: {
        const u8 *buf = buffer(cmd == 0x56);
        for (u32 j = 4; j < k; j++)
            rx[j] = buf[(b + j - 4) & 0x3FF];
        break;
    }
    case 0xD4:
    case 0xD6: {
        const u8 *buf = buffer(cmd == 0xD6);
        for (u32 j = 5; j < k; j++)
            rx[j] = buf[(b + j - 5) & 0x3FF];
        break;
    }
    case 0x57:
    case 0xD7:
        for (u32 j = 1; j < k; j++)
            rx[j] = 0xBD;
        break;
    case 0x84:
    case 0x87:
    case 0x82:
    case 0x85: {
        u8 *buf = buffer(cmd == 0x87 || cmd == 0x85);
        for (u32 j = 0; 4 + j < k; j++)
            buf[(b + j) & 0x3FF] = tx[4 + j];
        if (cmd == 0x82 || cmd == 0x85) {
            memcpy(card + page, buf, CARD_PAGE);
            card_programmed(s);
        }
        break;
    }
    case 0x83:
    case 0x86:
        memcpy(card + page, buffer(cmd == 0x86), CARD_PAGE);
        card_programmed(s);
        break;
    case 0x88:
    case 0x89: {
        const u8 *buf = buffer(cmd == 0x89);
        for (u32 i = 0; i < CARD_PAGE; i++)
            card[page + i] &= buf[i];
        card_programmed(s);
        break;
    }
    case 0x81: card_fill(s, page, CARD_PAGE); break;
    case 0x50: card_fill(s, x & 0x7FE000, 0x2000); break;
    case 0x7C: card_fill(s, x & 0x7C0000, 0x40000); break;
    case 0xC7:
        if (k >= 4 && tx[1] == 0x94 && tx[2] == 0x80 && tx[3] == 0x9A)
            card_fill(s, 0, CARD_SIZE);
        break;
    case 0x9F: {
        static const u8 id[7] = {0x1F, 0x28, 0x00, 0x01, 0x00, 0x00, 0x00};
        for (u32 j = 1; j < k && j < 8; j++)
            rx[j] = id[j - 1];
        break;
    }
    default: break;
    }
}

// One transaction of n = 1 to 64 bits, started by a control write V.
void transfer(Soc *s, u32 v) {
    u32 *regs = s->spi.regs;
    const s32 before = s->spi.log_count;
    if (s->spi.log_count < 0x7FFFFFFF)
        s->spi.log_count++;
    if (before < 40 && !s->card.image)
        log_out("[SPI] tx %08X len=%u PC=%08X\n", regs[7], v >> 16, s->cpu->r[15]);
    const u32 n = ((v >> 16) & 0x3F) + 1;
    const u32 k = n / 8; // whole bytes
    const u32 r = n & 7; // leftover bits
    // The first byte sent is the top byte of the data word.
    const u64 t = ((u64)regs[7] << 32) | (n > 32 ? regs[8] : 0);
    u8 tx[8], rx[8];
    for (u32 j = 0; j < 8; j++) {
        tx[j] = (u8)(t >> (56 - 8 * j));
        rx[j] = 0xFF;
    }
    if (k == 0) {
        // Not even one byte: no device sees it, ones shift in.
        regs[7] = (regs[7] << n) | ((1u << n) - 1);
        return;
    }
    if (s->gpio[0].output[2] & 0x08) {
        flash_command(s, tx, rx, k);
    } else if (s->card.image) {
        if (env_is_set("VFLASH_MCLOG"))
            log_out_capped(&g_card_cmd_cap, "[MC] cmd %02X addr %06X len %d PC=%08X\n", tx[0],
                           ((u32)tx[1] << 16) | ((u32)tx[2] << 8) | tx[3], (int)k, s->cpu->r[15]);
        card_command(s, tx, rx, k);
    }
    // Without a card the data line floats high: the answer is all ones.
    u64 rv = 0;
    for (u32 j = 0; j < k; j++)
        rv = (rv << 8) | rx[j];
    if (r > 0)
        rv = (rv << r) | ((1u << r) - 1);
    if (n < 32) {
        regs[7] = (regs[7] << n) | (u32)rv;
    } else if (n == 32) {
        regs[7] = (u32)rv;
    } else {
        regs[7] = (u32)(rv >> (n - 32)); // the first 32 bits received
        regs[8] = (u32)rv;               // the last 32 bits received
    }
}

} // namespace

u32 spi_read(Soc *s, u32 addr) {
    if ((addr & 0xFF) == 0x10)
        return 1; // always ready
    return s->spi.regs[(addr >> 2) & 15];
}

void spi_write(Soc *s, u32 addr, u32 value) {
    s->spi.regs[(addr >> 2) & 15] = value;
    if ((addr & 0xFF) == 0x04 && (value & 1))
        transfer(s, value);
}

u32 memcard_window_read(Soc *s, u32 addr) {
    if (env_is_set("VFLASH_MCLOG"))
        log_out_capped(&g_window_cap, "[MC] window read %08X PC=%08X\n", addr, s->cpu->r[15]);
    const u8 *card = s->card.image;
    if (!card)
        return 0xFFFFFFFF;
    const u32 o = addr & 0xFFFC;
    return ((u32)card[o] << 24) | ((u32)card[o + 1] << 16) | ((u32)card[o + 2] << 8) | card[o + 3];
}
