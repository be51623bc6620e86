// The random generator's pure computations.
#include "random_mix.h"

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/string.h>

void random_fast_mix(u32 w[4], u32 c, u32 v)
{
	u32 a = w[0], b = w[1], cc = w[2], d = w[3];

	auto round = [&]() {
		a += b;
		b = rol32(b, 5);
		b ^= a;
		a = rol32(a, 16);
		cc += d;
		d = rol32(d, 8);
		d ^= cc;
		a += d;
		d = rol32(d, 7);
		d ^= a;
		cc += b;
		b = rol32(b, 13);
		b ^= cc;
		cc = rol32(cc, 16);
	};

	d ^= c;
	round();
	a ^= c;
	d ^= v;
	round();
	a ^= v;
	w[0] = a;
	w[1] = b;
	w[2] = cc;
	w[3] = d;
}

unsigned int random_timing_bits(struct timing_state *state, unsigned long now)
{
	const long delta = static_cast<long>(now - state->prev_jiffies);
	const long delta2 = delta - state->prev_delta;
	const long delta3 = delta2 - state->prev_delta2;

	state->prev_jiffies = now;
	state->prev_delta = delta;
	state->prev_delta2 = delta2;

	auto magnitude = [](long x) { return x < 0 ? -static_cast<unsigned long>(x) : static_cast<unsigned long>(x); };
	unsigned long d = magnitude(delta);
	if (magnitude(delta2) < d)
		d = magnitude(delta2);
	if (magnitude(delta3) < d)
		d = magnitude(delta3);
	// The differences are signed; the shift of the smallest is arithmetic
	// on a non-negative value here.
	const unsigned int bits = fls(static_cast<unsigned int>(d >> 1));
	return bits < 11 ? bits : 11;
}

unsigned int random_flush_credit(u32 count)
{
	const unsigned int bits = (count & 0xffff) / 64;

	return bits < 1 ? 1 : bits > 64 ? 64 : bits;
}

unsigned long random_reseed_interval(bool *early_phase, long long uptime)
{
	constexpr unsigned long HZ_TICKS = 100;
	constexpr unsigned long MAX_INTERVAL = 60 * HZ_TICKS;

	if (*early_phase) {
		if (uptime > 119) {
			*early_phase = false;
			return MAX_INTERVAL;
		}
		const unsigned long half = static_cast<unsigned long>(uptime / 2) * HZ_TICKS;
		return half > HZ_TICKS ? half : HZ_TICKS;
	}
	return MAX_INTERVAL;
}

void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data,
			   size_t random_data_len)
{
	u8 first_block[CHACHA_BLOCK_SIZE];

	BUG_ON(random_data_len > 32);

	chacha_init_consts(chacha_state);
	for (unsigned int i = 0; i < CHACHA_KEY_WORDS; i++)
		chacha_state[4 + i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 |
				      static_cast<u32>(key[4 * i + 3]) << 24;
	for (unsigned int i = 12; i < 16; i++)
		chacha_state[i] = 0;
	chacha_block_generic(chacha_state, first_block, 20);

	memcpy(key, first_block, CHACHA_KEY_SIZE);
	memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
	memzero_explicit(first_block, sizeof(first_block));
}

void random_pool_rekey(struct blake2s_state *pool, u8 seed[BLAKE2S_HASH_SIZE], struct extract_block *block)
{
	u8 next_key[BLAKE2S_HASH_SIZE];

	blake2s_final(pool, seed);
	block->counter = 0;
	blake2s(next_key, reinterpret_cast<const u8 *>(block), seed, sizeof(next_key), sizeof(*block), BLAKE2S_HASH_SIZE);
	blake2s_init_key(pool, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
	memzero_explicit(next_key, sizeof(next_key));
}

void random_pool_output(const u8 seed[BLAKE2S_HASH_SIZE], struct extract_block *block, u8 out[32])
{
	block->counter = 1;
	blake2s(out, reinterpret_cast<const u8 *>(block), seed, 32, sizeof(*block), BLAKE2S_HASH_SIZE);
}
