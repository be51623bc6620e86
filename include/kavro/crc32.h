// CRC-32 as the crypto library computes it.
#pragma once

#include <kavro/types.h>

// Reflected IEEE CRC-32 without the final inversion: callers start from
// all ones and invert the result for the usual check value.
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
