// The ChaCha block function and HChaCha.
#pragma once

#include <kavro/types.h>

constexpr unsigned int CHACHA_IV_SIZE = 16;
constexpr unsigned int CHACHA_KEY_SIZE = 32;
constexpr unsigned int CHACHA_BLOCK_SIZE = 64;
constexpr unsigned int CHACHA_STATE_WORDS = 16;
constexpr unsigned int CHACHA_KEY_WORDS = 8;
constexpr unsigned int HCHACHA_OUT_WORDS = 8;

// The four words "expand 32-byte k" that start every state.
enum chacha_constants : u32 {
	CHACHA_CONSTANT_EXPA = 0x61707865U,
	CHACHA_CONSTANT_ND_3 = 0x3320646eU,
	CHACHA_CONSTANT_2_BY = 0x79622d32U,
	CHACHA_CONSTANT_TE_K = 0x6b206574U,
};

// One 64-byte keystream block of state (rounds 20 or 12); word 12, the
// 32-bit block counter, is incremented without carry into word 13.
void chacha_block_generic(u32 *state, u8 *stream, int nrounds);

// HChaCha: words 0-3 and 12-15 of the permuted state, no feed-forward.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds);

inline void chacha_init_consts(u32 *state)
{
	state[0] = CHACHA_CONSTANT_EXPA;
	state[1] = CHACHA_CONSTANT_ND_3;
	state[2] = CHACHA_CONSTANT_2_BY;
	state[3] = CHACHA_CONSTANT_TE_K;
}

// Constants, eight key words and the 16-byte counter-and-nonce block (read
// as four little-endian words).
void chacha_init(u32 *state, const u32 *key, const u8 *iv);
