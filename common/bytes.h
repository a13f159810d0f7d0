// Little-endian loads and stores in byte buffers (file headers, stream chunks, stored
// states), which may sit at any alignment.
#pragma once
#include "common/types.h"

inline u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
inline u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
inline void put_le16(u8 *p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
inline void put_le32(u8 *p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}
