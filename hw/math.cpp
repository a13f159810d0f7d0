// MATH unit.
//
// A small conversion block at 0xA400xxxx: the guest writes a number into one
// of sixteen words and reads it back converted between IEEE single floats,
// 20.12 fixed point and the graphics engine's GeFloat16 format. With
// VFLASH_HALF the unit instead produces IEEE half floats at offset 0x00 (the
// engine then reads half floats as well).
#include <cmath>
#include <cstring>

#include "common/env.h"
#include "common/log.h"
#include "ge/ge.h"
#include "hw/dma.h"
#include "hw/soc.h"
#include "hw/soc_env.h"

namespace {

// MATH writes counted while VFLASH_MATHLOG is set, per machine: every write
// counts, the writes to offset 0 among the first 3,000 print.
LOG_CAP(g_write_cap, "[MATH]", 3000);

inline float float_from_bits(u32 bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline u32 bits_from_float(float f) {
    u32 bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

} // namespace

u16 math_single_to_half(u32 w) {
    const u32 sign = (w >> 16) & 0x8000;
    const u32 e = (w >> 23) & 0xFF;
    const u32 m = w & 0x7FFFFF;
    if (e == 255) // infinity, or a quiet NaN
        return (u16)(sign | 0x7C00 | (m ? 0x200 : 0));
    if (e > 142) // too large: infinity
        return (u16)(sign | 0x7C00);
    if (e >= 113) // normal; a carry out of the mantissa moves up an exponent (or to infinity)
        return (u16)((sign | ((e - 112) << 10) | (m >> 13)) + ((w >> 12) & 1));
    if (e >= 102) { // subnormal
        const u32 full = m | 0x800000;
        return (u16)(sign | ((full >> (126 - e)) + ((full >> (125 - e)) & 1)));
    }
    return (u16)sign; // signed zero
}

u32 math_float16_to_fixed12(u16 bits) {
    // The product is exact (a GeFloat16 has ten significant bits) and below
    // 2^46, so it rounds exactly and fits 64 bits; the register keeps the low
    // 32 bits of the result.
    const double v = ge_float16_to_double(bits) * 4096.0;
    const double mag = std::trunc(std::fabs(v) + 0.5);
    const u64 r = (u64)mag;
    return (u32)(v < 0 ? 0 - r : r);
}

u32 math_read(Soc *s, u32 addr) {
    const u32 *w = s->dma.math;
    const u32 o = addr & 0x3C;
    if (soc_env().half)
        return o == 0x00 ? math_single_to_half(w[0]) : w[o >> 2];
    switch (o) {
    case 0x00: return ge_float16_from_double((double)float_from_bits(w[0]));
    case 0x04: return bits_from_float((float)ge_float16_to_double((u16)w[1]));
    case 0x18: return ge_float16_from_double((double)(s32)w[6] / 4096.0);
    case 0x1C: return math_float16_to_fixed12((u16)w[7]);
    default: return w[o >> 2];
    }
}

void math_write(Soc *s, u32 addr, u32 value) {
    s->dma.math[(addr >> 2) & 15] = value;
    if (!env_is_set("VFLASH_MATHLOG"))
        return;
    if (log_cap_take(&g_write_cap, LOG_STDOUT) && (addr & 0x3F) == 0)
        log_out("[MATH] +%02X <- %08X PC=%08X LR=%08X\n", 0u, value, s->cpu->r[15], s->cpu->r[14]);
}
