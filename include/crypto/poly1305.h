// The Poly1305 one-time authenticator (RFC 8439).
#pragma once

#include <kavro/types.h>

constexpr unsigned int POLY1305_BLOCK_SIZE = 16;
constexpr unsigned int POLY1305_KEY_SIZE = 32;
constexpr unsigned int POLY1305_DIGEST_SIZE = 16;

struct poly1305_desc_ctx {
	u32 r[5]; // the clamped multiplier, 26-bit limbs
	u32 h[5]; // the accumulator, 26-bit limbs
	u32 s[4]; // the key's second half, added at the end
	u8 buf[POLY1305_BLOCK_SIZE];
	unsigned int buflen;
};

void poly1305_init(struct poly1305_desc_ctx *desc, const u8 key[POLY1305_KEY_SIZE]);
void poly1305_update(struct poly1305_desc_ctx *desc, const u8 *src, size_t nbytes);
// Writes the 16-byte tag and wipes the context.
void poly1305_final(struct poly1305_desc_ctx *desc, u8 *digest);
