// CRC-16 with the polynomial 0x8005 in its reflected form 0xa001.
#pragma once

#include <kavro/types.h>

extern const u16 crc16_table[256];

// The running value in, the new value out; no inversion.
u16 crc16(u16 crc, const u8 *buffer, size_t len);
