// Atomic counters, exchange operations and atomic bit operations.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include "host_layer.h"

namespace {

TEST(Atomic, CounterOperations)
{
	atomic_t v = ATOMIC_INIT(5);
	EXPECT_EQ(atomic_read(&v), 5);
	EXPECT_EQ(atomic_add_return(3, &v), 8);
	EXPECT_EQ(atomic_fetch_sub(8, &v), 8);
	EXPECT_TRUE(atomic_inc_and_test((atomic_inc(&v), atomic_set(&v, -1), &v)));
	EXPECT_FALSE(atomic_inc_not_zero(&v));
	EXPECT_EQ(atomic_read(&v), 0);
	EXPECT_TRUE(atomic_add_unless(&v, 2, 7));
	EXPECT_EQ(atomic_fetch_add_unless(&v, 5, 2), 2);
	EXPECT_EQ(atomic_read(&v), 2);
	EXPECT_TRUE(atomic_add_negative(-3, &v));
	EXPECT_TRUE(atomic_sub_and_test(-1, &v));

	EXPECT_EQ(atomic_cmpxchg(&v, 1, 9), 0) << "no store when the old value differs";
	EXPECT_EQ(atomic_read(&v), 0);
	int old = 0;
	EXPECT_TRUE(atomic_try_cmpxchg(&v, &old, 9));
	old = 3;
	EXPECT_FALSE(atomic_try_cmpxchg(&v, &old, 4));
	EXPECT_EQ(old, 9) << "a failed try gives back the value found";
	EXPECT_EQ(atomic_xchg(&v, 1), 9);

	atomic_long_t l = ATOMIC_LONG_INIT(0x10);
	atomic_long_or(0x3, &l);
	atomic_long_andnot(0x1, &l);
	EXPECT_EQ(atomic_long_read(&l), 0x12);
	EXPECT_EQ(atomic_long_fetch_xor(0x2, &l), 0x12);
	EXPECT_EQ(atomic_long_read(&l), 0x10);

	long word = 7;
	EXPECT_EQ(cmpxchg(&word, 7L, 8L), 7);
	EXPECT_EQ(cmpxchg(&word, 7L, 9L), 8);
	EXPECT_EQ(xchg(&word, 1L), 8);
	EXPECT_EQ(word, 1);
}

// Several threads changing bits of the same words: a plain
// read-modify-write would lose updates.
TEST(Atomic, ConcurrentUpdatesAreNotLost)
{
	constexpr int threads = 4, rounds = 32000;
	atomic_t counter = ATOMIC_INIT(0);
	unsigned long bits[2] = {0, 0};
	atomic_t winners[64] = {};
	std::vector<std::thread> t;

	for (int id = 0; id < threads; id++) {
		t.emplace_back([&, id] {
			// Each thread flips its own 16 bits an even number of times.
			for (int i = 0; i < rounds; i++) {
				atomic_inc(&counter);
				change_bit(id + threads * (i % 16), bits);
			}
		});
	}
	for (auto &th : t)
		th.join();
	EXPECT_EQ(atomic_read(&counter), threads * rounds);
	EXPECT_EQ(bits[0], 0u);
	EXPECT_EQ(bits[1], 0u);

	t.clear();
	for (int id = 0; id < threads; id++) {
		t.emplace_back([&] {
			for (int b = 0; b < 64; b++)
				if (!test_and_set_bit(b, bits))
					atomic_inc(&winners[b]);
		});
	}
	for (auto &th : t)
		th.join();
	for (int b = 0; b < 64; b++)
		EXPECT_EQ(atomic_read(&winners[b]), 1) << "bit " << b;
	EXPECT_EQ(bits[0], ~0UL);
	EXPECT_EQ(bits[1], ~0UL);
}

TEST(Bitops, SingleBitsAndScans)
{
	unsigned long map[2] = {0, 0};
	set_bit(33, map);
	EXPECT_EQ(map[1], 2u);
	EXPECT_TRUE(test_bit(33, map));
	EXPECT_TRUE(test_and_clear_bit(33, map));
	EXPECT_FALSE(test_and_clear_bit(33, map));
	__set_bit(0, map);
	__assign_bit(31, map, true);
	EXPECT_EQ(map[0], 0x80000001u);
	EXPECT_TRUE(__test_and_clear_bit(31, map));
	EXPECT_TRUE(test_and_change_bit(0, map));
	EXPECT_EQ(map[0], 0u);

	EXPECT_EQ(__ffs(0x80u), 7u);
	EXPECT_EQ(__fls(0x80000001u), 31u);
	EXPECT_EQ(ffz(0x7u), 3u);
	EXPECT_EQ(ffs(0), 0);
	EXPECT_EQ(ffs(0x10), 5);
	EXPECT_EQ(fls(0), 0);
	EXPECT_EQ(fls(0x80000000u), 32);
	EXPECT_EQ(fls64(1ULL << 40), 41);
	EXPECT_EQ(__ffs64(1ULL << 40), 40u);
	EXPECT_EQ(GENMASK(7, 4), 0xf0u);
	EXPECT_EQ(GENMASK(31, 0), 0xffffffffu);
	EXPECT_EQ(GENMASK_ULL(63, 62), 0xc000000000000000ULL);
	EXPECT_EQ(BITS_TO_LONGS(0xffffffffu), 0x8000000u) << "no wrap for the largest sizes";
	EXPECT_EQ(rol32(0x80000001u, 4), 0x18u);
	EXPECT_EQ(ror32(0x18u, 4), 0x80000001u);
}

} // namespace
