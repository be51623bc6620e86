// The 32-bit CRCs: the reflected IEEE 802.3 CRC-32, the reflected
// Castagnoli CRC-32C and the non-reflected IEEE CRC-32.
//
// The functions are pure: the running value goes in and the new value comes
// back, with no initial or final inversion; callers apply their own (the
// usual CRC-32 check value is ~crc32_le(~0, ...)).
#pragma once

#include <kavro/types.h>

u32 crc32_le_base(u32 crc, const void *p, size_t len);
u32 __crc32c_le_base(u32 crc, const void *p, size_t len);
u32 crc32_be_base(u32 crc, const void *p, size_t len);

inline u32 crc32_le(u32 crc, const void *p, size_t len) { return crc32_le_base(crc, p, len); }
inline u32 __crc32c_le(u32 crc, const void *p, size_t len) { return __crc32c_le_base(crc, p, len); }
inline u32 crc32_be(u32 crc, const void *p, size_t len) { return crc32_be_base(crc, p, len); }

// The value after len more zero bytes. For raw values the CRC of A then B is
// crc32_le_shift(CRC of A, length of B) ^ (CRC of B from 0).
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
