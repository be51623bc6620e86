// The random generator's pure computations: fast key erasure and pool
// extraction against independently computed ChaCha20 and BLAKE2s values,
// the interrupt fast mix against a plain HalfSipHash round, the entropy
// estimates, the reseed intervals and unbiased bounded values.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_bytes.h"

#include <kavro/string.h>

#include "../../../drivers/serial-char/random_mix.h"

namespace {

using host::bytes;
using host::hex;

TEST(RandomMix, FastKeyErasureIsOneChaCha20Block)
{
	u8 key[32];
	u32 state[16];
	u8 data[33];

	for (int i = 0; i < 32; i++)
		key[i] = static_cast<u8>(i);
	memset(data, 0xee, sizeof(data));
	crng_fast_key_erasure(key, state, data, 32);
	// The block of this key with counter and nonce zero: its first half is
	// the next key, its second half the output.
	EXPECT_EQ(bytes(key, key + 32), hex("39fd2b7dd9c5196a8dbd0377b8dc4a498a35d86fbcde6accb2cc7d4cd8ea2492"));
	EXPECT_EQ(bytes(data, data + 32), hex("2b23cce7a26023ab3f0eef693ac87f64258235eab1f7a32dc22762a0485b410c"));
	EXPECT_EQ(data[32], 0xee);
	EXPECT_EQ(state[12], 1u) << "further blocks continue at counter 1";
	EXPECT_EQ(state[13], 0u);
	EXPECT_EQ(state[0], 0x61707865u);

	// A shorter request takes a prefix of the same bytes.
	u8 key2[32], short_data[5];
	for (int i = 0; i < 32; i++)
		key2[i] = static_cast<u8>(i);
	crng_fast_key_erasure(key2, state, short_data, sizeof(short_data));
	EXPECT_EQ(bytes(short_data, short_data + 5), hex("2b23cce7a2"));
}

TEST(RandomMix, ExtractionRekeysThePool)
{
	struct blake2s_state pool;
	struct extract_block block;
	u8 seed[32], out[32], digest[32];

	blake2s_init(&pool, 32);
	blake2s_update(&pool, reinterpret_cast<const u8 *>("abc"), 3);
	for (u32 i = 0; i < 8; i++)
		block.rdseed[i] = i + 1;

	random_pool_rekey(&pool, seed, &block);
	EXPECT_EQ(bytes(seed, seed + 32), hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"))
		<< "the seed is the pool's digest";

	// The pool is now keyed with BLAKE2s(key = seed, block with counter 0).
	blake2s_update(&pool, reinterpret_cast<const u8 *>("x"), 1);
	blake2s_final(&pool, digest);
	EXPECT_EQ(bytes(digest, digest + 32), hex("315a86c3fa247bbf592281ff6abbb11fffd857bd28f9b26c8395570df7ffa796"));

	random_pool_output(seed, &block, out);
	EXPECT_EQ(bytes(out, out + 32), hex("465d2ad347bc4967f964bb7a55621349ccaa4917e357c6746289607921fae5b4"));
}

TEST(RandomMix, FastMixIsTwoHalfSipHashRounds)
{
	u32 w[4] = {0, 0, 0x6c796765, 0x74656462};

	random_fast_mix(w, 0x12345678, 0x9abcdef0);
	EXPECT_EQ(w[0], 0x7088315eu);
	EXPECT_EQ(w[1], 0x346aa2b4u);
	EXPECT_EQ(w[2], 0xe50cbc49u);
	EXPECT_EQ(w[3], 0x40716413u);
}

TEST(RandomMix, TimingBitsFromTheSmallestDifference)
{
	struct timing_state st = {RANDOM_INITIAL_JIFFIES, 0, 0};

	// First event 1000 ticks after boot: all three differences are 1000.
	EXPECT_EQ(random_timing_bits(&st, RANDOM_INITIAL_JIFFIES + 1000), 9u); // fls(500)
	struct timing_state ten = {RANDOM_INITIAL_JIFFIES, 0, 0};
	EXPECT_EQ(random_timing_bits(&ten, RANDOM_INITIAL_JIFFIES + 1500), 10u); // fls(750)
	EXPECT_EQ(st.prev_jiffies, RANDOM_INITIAL_JIFFIES + 1000);
	EXPECT_EQ(st.prev_delta, 1000);
	EXPECT_EQ(st.prev_delta2, 1000);

	// Regular events: the second difference vanishes, nothing is credited.
	unsigned long t = RANDOM_INITIAL_JIFFIES + 1000;
	random_timing_bits(&st, t += 10);
	EXPECT_EQ(random_timing_bits(&st, t += 10), 0u);
	EXPECT_EQ(random_timing_bits(&st, t += 10), 0u);

	// Across the jiffies wrap, with a long gap: capped at 11 bits.
	struct timing_state gap = {0xfffffff0UL, 0, 0};
	EXPECT_EQ(random_timing_bits(&gap, 0x00100000UL), 11u);
	EXPECT_EQ(gap.prev_delta, 0x00100010L);

	// A negative difference counts by its magnitude: 100, -30, -30.
	struct timing_state neg = {100, 130, 0};
	EXPECT_EQ(random_timing_bits(&neg, 200), 4u); // fls(30 >> 1)
	EXPECT_EQ(neg.prev_delta2, -30L);
}

TEST(RandomMix, FlushCredit)
{
	const struct {
		u32 count;
		unsigned int bits;
	} cases[] = {
		{0, 1},     {1, 1},           {63, 1},   {64, 1},    {128, 2},
		{1024, 16}, {4096, 64},       {5000, 64}, {0x80000000u | 1024, 16},
		{65536 + 64, 1}, {65536 + 640, 10}, {4095, 63}, {4159, 64}, {4160, 64}, {4224, 64},
	};
	for (auto &c : cases)
		EXPECT_EQ(random_flush_credit(c.count), c.bits) << c.count;
}

TEST(RandomMix, ReseedIntervals)
{
	bool early = true;
	const struct {
		long long uptime;
		unsigned long interval;
	} early_cases[] = {{0, 100}, {1, 100}, {3, 100}, {4, 200}, {20, 1000}, {119, 5900}};
	for (auto &c : early_cases) {
		EXPECT_EQ(random_reseed_interval(&early, c.uptime), c.interval) << c.uptime;
		EXPECT_TRUE(early);
	}
	EXPECT_EQ(random_reseed_interval(&early, 120), 6000u);
	EXPECT_FALSE(early);
	// The early phase never comes back.
	EXPECT_EQ(random_reseed_interval(&early, 2), 6000u);
}

struct draws {
	std::vector<u32> values;
	size_t next = 0;
	u32 operator()() { return values.at(next++); }
};

TEST(RandomMix, BoundedValues)
{
	// Bound 1 is always 0; bound 0 passes the draw through.
	for (u32 r : {0u, 1u, 0x80000000u, 0xffffffffu}) {
		draws d{{r}};
		EXPECT_EQ(random_u32_below(1, std::ref(d)), 0u);
		draws d0{{r}};
		EXPECT_EQ(random_u32_below(0, std::ref(d0)), r);
	}

	// Bound 3: the threshold is 2^32 mod 3 = 1, so only a low half of 0
	// (a draw of 0) is rejected.
	draws d{{0, 0x80000000u}};
	EXPECT_EQ(random_u32_below(3, std::ref(d)), 1u);
	EXPECT_EQ(d.next, 2u);

	// Bound 2^31 + 1: the threshold is 2^31 - 1. Even draws give low halves
	// of r alone, below it, and are drawn again; 3 gives 2^31 + 3.
	const u32 b = 0x80000001u;
	draws big{{2, 4, 3}};
	EXPECT_EQ(random_u32_below(b, std::ref(big)), 1u);
	EXPECT_EQ(big.next, 3u);

	// Exhaustive over a small space: every draw maps uniformly once the
	// rejected ones are left out.
	std::vector<int> hits(6);
	for (u32 hi = 0; hi < 6; hi++)
		for (u32 k = 0; k < 64; k++) {
			draws one{{hi * 0x2aaaaaabu + k * 0x01000000u, 0x55555555u}};
			hits.at(random_u32_below(6, std::ref(one)))++;
		}
	for (int h : hits)
		EXPECT_GT(h, 0);
}

} // namespace
