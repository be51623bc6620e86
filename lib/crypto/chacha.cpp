// The ChaCha permutation, block function and HChaCha.
#include <crypto/chacha.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/string.h>
#include <kavro/unaligned.h>

namespace {

inline void quarter_round(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 7);
}

// Only 20 and 12 rounds are meant; any other count is a caller's error,
// reported once, and still gets one double round per two rounds asked for.
void chacha_permute(u32 *x, int nrounds)
{
	WARN_ON_ONCE(nrounds != 20 && nrounds != 12);

	for (int i = 0; i < nrounds; i += 2) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);

		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
}

} // namespace

void chacha_block_generic(u32 *state, u8 *stream, int nrounds)
{
	u32 x[CHACHA_STATE_WORDS];

	memcpy(x, state, sizeof(x));
	chacha_permute(x, nrounds);
	for (unsigned int i = 0; i < CHACHA_STATE_WORDS; i++)
		put_unaligned_le32(x[i] + state[i], stream + 4 * i);
	state[12]++;
	memzero_explicit(x, sizeof(x));
}

void hchacha_block_generic(const u32 *state, u32 *out, int nrounds)
{
	u32 x[CHACHA_STATE_WORDS];

	memcpy(x, state, sizeof(x));
	chacha_permute(x, nrounds);
	memcpy(&out[0], &x[0], 16);
	memcpy(&out[4], &x[12], 16);
	memzero_explicit(x, sizeof(x));
}

void chacha_init(u32 *state, const u32 *key, const u8 *iv)
{
	chacha_init_consts(state);
	for (unsigned int i = 0; i < CHACHA_KEY_WORDS; i++)
		state[4 + i] = key[i];
	for (unsigned int i = 0; i < 4; i++)
		state[12 + i] = get_unaligned_le32(iv + 4 * i);
}
