// SHA-224 and SHA-256 (FIPS 180-4) on linear buffers.
#pragma once

#include <kavro/types.h>

constexpr unsigned int SHA224_DIGEST_SIZE = 28;
constexpr unsigned int SHA256_DIGEST_SIZE = 32;
constexpr unsigned int SHA256_BLOCK_SIZE = 64;

struct sha256_state {
	u32 state[SHA256_DIGEST_SIZE / 4];
	u64 count; // bytes hashed
	u8 buf[SHA256_BLOCK_SIZE];
};

inline constexpr u32 SHA256_H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
				    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
inline constexpr u32 SHA224_H[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
				    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

inline void sha256_init(struct sha256_state *sctx)
{
	for (int i = 0; i < 8; i++)
		sctx->state[i] = SHA256_H[i];
	sctx->count = 0;
}

inline void sha224_init(struct sha256_state *sctx)
{
	for (int i = 0; i < 8; i++)
		sctx->state[i] = SHA224_H[i];
	sctx->count = 0;
}

void sha256_update(struct sha256_state *sctx, const u8 *data, size_t len);
// Write 32 or 28 bytes and wipe the state.
void sha256_final(struct sha256_state *sctx, u8 *out);
void sha224_final(struct sha256_state *sctx, u8 *out);
void sha256(const u8 *data, size_t len, u8 *out);
