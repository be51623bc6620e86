// BLAKE2s (RFC 7693): the hash, keyed or not, with digests of 1 to 32 bytes.
#pragma once

#include <kavro/string.h>
#include <kavro/types.h>

constexpr unsigned int BLAKE2S_BLOCK_SIZE = 64;
constexpr unsigned int BLAKE2S_HASH_SIZE = 32;
constexpr unsigned int BLAKE2S_KEY_SIZE = 32;
constexpr unsigned int BLAKE2S_128_HASH_SIZE = 16;
constexpr unsigned int BLAKE2S_160_HASH_SIZE = 20;
constexpr unsigned int BLAKE2S_224_HASH_SIZE = 28;
constexpr unsigned int BLAKE2S_256_HASH_SIZE = 32;

struct blake2s_state {
	u32 h[8];
	u32 t[2]; // bytes compressed so far, low word first
	u32 f[2]; // finalisation flags
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};

inline constexpr u32 BLAKE2S_IV[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
				      0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};

// The parameter block: digest length, key length, fan-out 1, depth 1.
// A key is padded with zeros to a whole block that counts as buffered input.
inline void __blake2s_init(struct blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
	for (int i = 0; i < 8; i++)
		state->h[i] = BLAKE2S_IV[i];
	state->h[0] ^= 0x01010000 | static_cast<u32>(keylen) << 8 | static_cast<u32>(outlen);
	state->t[0] = state->t[1] = 0;
	state->f[0] = state->f[1] = 0;
	state->buflen = 0;
	state->outlen = static_cast<unsigned int>(outlen);
	memset(state->buf, 0, sizeof(state->buf));
	if (keylen) {
		memcpy(state->buf, key, keylen);
		state->buflen = BLAKE2S_BLOCK_SIZE;
	}
}

inline void blake2s_init(struct blake2s_state *state, size_t outlen)
{
	__blake2s_init(state, outlen, nullptr, 0);
}

inline void blake2s_init_key(struct blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
	__blake2s_init(state, outlen, key, keylen);
}

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen);
// Writes outlen bytes and wipes the state.
void blake2s_final(struct blake2s_state *state, u8 *out);

// Compresses nblocks blocks, adding inc to the byte counter before each.
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);

// One-shot hash; key may be null when keylen is 0.
inline void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen)
{
	struct blake2s_state state;

	__blake2s_init(&state, outlen, key, keylen);
	blake2s_update(&state, in, inlen);
	blake2s_final(&state, out);
}
