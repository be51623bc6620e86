// BLAKE2s: buffering, finalisation and the compression function.
//
// The last block of the input, full or partial, always stays in the buffer
// so that the final compression, which carries the last-block flag, has one.
#include <crypto/blake2s.h>
#include <kavro/bitops.h>
#include <kavro/unaligned.h>

namespace {

constexpr u8 blake2s_sigma[10][16] = {
	{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
	{14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
	{11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
	{7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
	{9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
	{2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
	{12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
	{13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
	{6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
	{10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline void blake2s_increment_counter(struct blake2s_state *state, u32 inc)
{
	state->t[0] += inc;
	state->t[1] += (state->t[0] < inc);
}

inline void g(u32 *v, const u32 *m, const u8 *s, int i, int a, int b, int c, int d)
{
	v[a] += v[b] + m[s[2 * i]];
	v[d] = ror32(v[d] ^ v[a], 16);
	v[c] += v[d];
	v[b] = ror32(v[b] ^ v[c], 12);
	v[a] += v[b] + m[s[2 * i + 1]];
	v[d] = ror32(v[d] ^ v[a], 8);
	v[c] += v[d];
	v[b] = ror32(v[b] ^ v[c], 7);
}

} // namespace

void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc)
{
	u32 m[16];
	u32 v[16];

	while (nblocks--) {
		blake2s_increment_counter(state, inc);
		for (int i = 0; i < 16; i++)
			m[i] = get_unaligned_le32(block + 4 * i);
		for (int i = 0; i < 8; i++) {
			v[i] = state->h[i];
			v[i + 8] = BLAKE2S_IV[i];
		}
		v[12] ^= state->t[0];
		v[13] ^= state->t[1];
		v[14] ^= state->f[0];
		v[15] ^= state->f[1];

		for (int r = 0; r < 10; r++) {
			const u8 *s = blake2s_sigma[r];

			g(v, m, s, 0, 0, 4, 8, 12);
			g(v, m, s, 1, 1, 5, 9, 13);
			g(v, m, s, 2, 2, 6, 10, 14);
			g(v, m, s, 3, 3, 7, 11, 15);
			g(v, m, s, 4, 0, 5, 10, 15);
			g(v, m, s, 5, 1, 6, 11, 12);
			g(v, m, s, 6, 2, 7, 8, 13);
			g(v, m, s, 7, 3, 4, 9, 14);
		}
		for (int i = 0; i < 8; i++)
			state->h[i] ^= v[i] ^ v[i + 8];
		block += BLAKE2S_BLOCK_SIZE;
	}
	memzero_explicit(m, sizeof(m));
	memzero_explicit(v, sizeof(v));
}

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen)
{
	const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;

	if (unlikely(!inlen))
		return;
	if (inlen > fill) {
		memcpy(state->buf + state->buflen, in, fill);
		blake2s_compress_generic(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= fill;
	}
	if (inlen > BLAKE2S_BLOCK_SIZE) {
		const size_t nblocks = (inlen - 1) / BLAKE2S_BLOCK_SIZE;

		blake2s_compress_generic(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
		in += BLAKE2S_BLOCK_SIZE * nblocks;
		inlen -= BLAKE2S_BLOCK_SIZE * nblocks;
	}
	memcpy(state->buf + state->buflen, in, inlen);
	state->buflen += static_cast<unsigned int>(inlen);
}

void blake2s_final(struct blake2s_state *state, u8 *out)
{
	u8 digest[BLAKE2S_HASH_SIZE];

	state->f[0] = ~0U;
	memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	blake2s_compress_generic(state, state->buf, 1, state->buflen);
	for (int i = 0; i < 8; i++)
		put_unaligned_le32(state->h[i], digest + 4 * i);
	memcpy(out, digest, state->outlen);
	memzero_explicit(digest, sizeof(digest));
	memzero_explicit(state, sizeof(*state));
}

