// The random generator's computations that need no kernel state: the
// interrupt fast mix, entropy estimates, reseed intervals, fast key
// erasure, pool extraction and bounded values.
#pragma once

#include <crypto/blake2s.h>
#include <crypto/chacha.h>
#include <kavro/types.h>

// Timing of one event source: the jiffies of its last event and the last
// first and second differences.
struct timing_state {
	unsigned long prev_jiffies;
	long prev_delta;
	long prev_delta2;
};

// The first jiffies value: 30000 ticks before the 32-bit counter wraps.
constexpr unsigned long RANDOM_INITIAL_JIFFIES = 0xffff8ad0UL;

// Two HalfSipHash rounds mixing c and v into the four words.
void random_fast_mix(u32 w[4], u32 c, u32 v);

// Entropy bits of an event at jiffies now: the smallest of the first three
// differences of the event times, as its bit length less one, at most 11.
// Updates the timing state.
unsigned int random_timing_bits(struct timing_state *state, unsigned long now);

// Bits credited for count interrupts mixed in one flush: count / 64 within 1..64.
unsigned int random_flush_credit(u32 count);

// The reseed interval in jiffies at uptime seconds: half the uptime (at
// least one second) while *early_phase holds, which ends once uptime passes
// 119 seconds; 60 seconds after that.
unsigned long random_reseed_interval(bool *early_phase, long long uptime);

// One ChaCha20 block from key (counter and nonce 0): its first 32 bytes
// replace key, the next len (at most 32) go to random_data; chacha_state
// is left at counter 1 for the caller's further blocks.
void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data,
			   size_t random_data_len);

// The block extraction hashes: eight words of processor randomness or
// cycle counts, then a counter.
struct extract_block {
	u32 rdseed[8];
	u32 counter;
};
static_assert(sizeof(struct extract_block) == 36);

// With the pool's lock held: finishes the pool hash into seed, then keys
// the pool afresh with BLAKE2s(key = seed, block with counter 0).
void random_pool_rekey(struct blake2s_state *pool, u8 seed[BLAKE2S_HASH_SIZE], struct extract_block *block);
// The extracted 32 bytes: BLAKE2s(key = seed, block with counter 1).
void random_pool_output(const u8 seed[BLAKE2S_HASH_SIZE], struct extract_block *block, u8 out[32]);

// Lemire's unbiased bounded value from 32-bit draws: draw() until the low
// half of draw * bound clears the threshold; the high half is the value.
template <typename Draw>
inline u32 random_u32_below(u32 bound, Draw draw)
{
	u32 r = draw();

	if (!bound)
		return r;
	u64 m = static_cast<u64>(r) * bound;
	if (static_cast<u32>(m) < bound) {
		const u32 threshold = -bound % bound;

		while (static_cast<u32>(m) < threshold) {
			r = draw();
			m = static_cast<u64>(r) * bound;
		}
	}
	return static_cast<u32>(m >> 32);
}
