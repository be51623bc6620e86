// The ARC4 stream cipher.
#pragma once

#include <kavro/types.h>

constexpr unsigned int ARC4_MIN_KEY_SIZE = 1;
constexpr unsigned int ARC4_MAX_KEY_SIZE = 256;
constexpr unsigned int ARC4_BLOCK_SIZE = 1;

struct arc4_ctx {
	u32 S[256];
	u32 x, y;
};

// Always 0.
int arc4_setkey(struct arc4_ctx *ctx, const u8 *in_key, unsigned int key_len);
// out = in XOR keystream; consecutive calls continue the stream.
void arc4_crypt(struct arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len);
