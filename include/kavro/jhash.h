// Bob Jenkins' lookup3 hash over bytes and over 32-bit words.
#pragma once

#include <kavro/types.h>

// Hash of length bytes at key, started from seed.
u32 jhash(const void *key, u32 length, u32 seed);
// Hash of length 32-bit words at key, started from seed.
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
