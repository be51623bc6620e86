// Arithmetic helpers: 64-bit division, multiply-divide, gcd/lcm,
// logarithms, roots, reciprocal division, rational approximation, BCD,
// population count, the Tausworthe generator and windowed min/max.
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include <kavro/cpumask.h>
#include <kavro/math.h>
#include <kavro/prandom.h>
#include <kavro/win_minmax.h>
#include "bits_services.h"
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

// A small deterministic generator for test inputs.
struct lcg {
	u64 s = 0x123456789abcdefULL;
	u64 next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return s ^ (s >> 29);
	}
	// Values of mixed magnitudes, so that every path of the code is reached.
	u64 mixed() { return next() >> (next() % 64); }
};

TEST(Div64, SignedRemainderHasDividendSign)
{
	struct {
		s64 dividend;
		s32 divisor;
		s64 quot;
		s32 rem;
	} cases[] = {
		{-7, 2, -3, -1},
		{7, -2, -3, 1},
		{-7, -2, 3, -1},
		{7, 2, 3, 1},
		{S64_MIN, 1, S64_MIN, 0},
		{S64_MIN, 3, S64_MIN / 3, static_cast<s32>(S64_MIN % 3)},
		{S64_MAX, S32_MIN, S64_MAX / S32_MIN, static_cast<s32>(S64_MAX % S32_MIN)},
	};
	for (auto &c : cases) {
		s32 rem = 12345;
		EXPECT_EQ(div_s64_rem(c.dividend, c.divisor, &rem), c.quot) << c.dividend << "/" << c.divisor;
		EXPECT_EQ(rem, c.rem) << c.dividend << "/" << c.divisor;
	}
}

TEST(Div64, MatchesNativeDivision)
{
	lcg r;
	EXPECT_EQ(div64_u64(~0ULL, (1ULL << 32) + 1), (1ULL << 32) - 1);
	for (int i = 0; i < 20000; i++) {
		u64 a = r.mixed(), b = r.mixed();
		if (!b)
			continue;
		u64 rem = 0;
		ASSERT_EQ(div64_u64_rem(a, b, &rem), a / b) << a << "/" << b;
		ASSERT_EQ(rem, a % b) << a << "/" << b;
		s64 sa = static_cast<s64>(a), sb = static_cast<s64>(b);
		if (sa != S64_MIN) {
			ASSERT_EQ(div64_s64(sa, sb), sa / sb) << sa << "/" << sb;
		}
		u32 b32 = static_cast<u32>(b) | 1;
		u32 rem32;
		ASSERT_EQ(div_u64_rem(a, b32, &rem32), a / b32);
		ASSERT_EQ(rem32, a % b32);
	}
}

TEST(Div64, IterativeDivisionAndDoDiv)
{
	u64 n = 10000000007ULL;
	EXPECT_EQ(do_div(n, 10), 7u);
	EXPECT_EQ(n, 1000000000u);
	u64 rem;
	EXPECT_EQ(iter_div_u64_rem(3999999999ULL, 1000000000, &rem), 3u);
	EXPECT_EQ(rem, 999999999u);
	EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
	EXPECT_EQ(rem, 5u);
}

// Reference 128-by-64 division one bit at a time.
u64 slow_mul_div(u64 a, u64 b, u64 c, bool *overflow)
{
	u64 hi = 0, lo = 0;
	for (int i = 63; i >= 0; i--) {
		hi = (hi << 1) | (lo >> 63);
		lo <<= 1;
		if (b >> i & 1) {
			u64 old = lo;
			lo += a;
			hi += lo < old;
		}
	}
	u64 rem = 0, q_hi = 0, q_lo = 0;
	for (int i = 127; i >= 0; i--) {
		bool top = rem >> 63;
		rem = (rem << 1) | ((i >= 64 ? hi >> (i - 64) : lo >> i) & 1);
		q_hi = (q_hi << 1) | (q_lo >> 63);
		q_lo <<= 1;
		if (top || rem >= c) {
			rem -= c;
			q_lo |= 1;
		}
	}
	*overflow = q_hi != 0;
	return q_lo;
}

TEST(MulDiv, EdgesAndReference)
{
	EXPECT_EQ(mul_u64_u64_div_u64(1ULL << 63, 4, 4), 1ULL << 63);
	EXPECT_EQ(mul_u64_u64_div_u64(1ULL << 63, 4, 1), ~0ULL);
	EXPECT_EQ(mul_u64_u64_div_u64(~0ULL, ~0ULL, ~0ULL), ~0ULL);
	EXPECT_EQ(mul_u64_u64_div_u64(~0ULL, ~0ULL - 1, ~0ULL), ~0ULL - 1);
	EXPECT_EQ(mul_u64_u64_div_u64(3, 5, 2), 7u);

	lcg r;
	for (int i = 0; i < 3000; i++) {
		u64 a = r.mixed(), b = r.mixed(), c = r.mixed();
		if (!c)
			continue;
		if (i % 3 == 0)
			c <<= r.next() % 16; // divisors with trailing zeros
		if (!c)
			continue;
		bool overflow;
		u64 want = slow_mul_div(a, b, c, &overflow);
		ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), overflow ? ~0ULL : want) << a << "*" << b << "/" << c;
	}
}

unsigned long euclid(unsigned long a, unsigned long b)
{
	while (b) {
		unsigned long t = a % b;
		a = b;
		b = t;
	}
	return a;
}

TEST(GcdLcm, TableAndEuclid)
{
	EXPECT_EQ(gcd(0, 5), 5u);
	EXPECT_EQ(gcd(5, 0), 5u);
	EXPECT_EQ(gcd(0, 0), 0u);
	EXPECT_EQ(gcd(1UL << 31, 1UL << 20), 1UL << 20);
	EXPECT_EQ(gcd(12, 18), 6u);
	EXPECT_EQ(gcd(4294967291UL, 4294967279UL), 1u);
	EXPECT_EQ(lcm(4, 6), 12u);
	EXPECT_EQ(lcm(0, 6), 0u);
	EXPECT_EQ(lcm(6, 0), 0u);
	EXPECT_EQ(lcm_not_zero(0, 7), 7u);
	EXPECT_EQ(lcm_not_zero(7, 0), 7u);
	EXPECT_EQ(lcm_not_zero(0, 0), 0u);
	EXPECT_EQ(lcm_not_zero(4, 6), 12u);

	lcg r;
	for (int i = 0; i < 5000; i++) {
		unsigned long k = 1UL << (r.next() % 8);
		unsigned long a = static_cast<unsigned long>(r.mixed()) * k, b = static_cast<unsigned long>(r.mixed()) * k;
		ASSERT_EQ(gcd(a, b), euclid(a, b)) << a << "," << b;
	}
}

TEST(IntLog, ExactPointsZeroAndAccuracy)
{
	EXPECT_EQ(intlog2(1), 0u);
	EXPECT_EQ(intlog2(2), 1u << 24);
	EXPECT_EQ(intlog2(1u << 31), 31u << 24);

	host::printk_clear();
	EXPECT_EQ(intlog2(0), 0u);
	EXPECT_EQ(intlog10(0), 0u);
	EXPECT_EQ(host::warn_count(), 2);

	lcg r;
	for (int i = 0; i < 2000; i++) {
		u32 x = static_cast<u32>(r.mixed()) | 1;
		double want2 = log2(static_cast<double>(x)) * (1 << 24);
		double want10 = log10(static_cast<double>(x)) * (1 << 24);
		// The table interpolation is good to a few units in 2^-16.
		ASSERT_NEAR(intlog2(x), want2, 1 << 10) << x;
		ASSERT_NEAR(intlog10(x), want10, 1 << 10) << x;
	}
}

TEST(IntPowSqrt, Table)
{
	EXPECT_EQ(int_pow(2, 10), 1024u);
	EXPECT_EQ(int_pow(7, 0), 1u);
	EXPECT_EQ(int_pow(0, 0), 1u);
	EXPECT_EQ(int_pow(3, 40), 12157665459056928801ULL);
	EXPECT_EQ(int_pow(2, 64), 0u); // wraps

	EXPECT_EQ(int_sqrt(0), 0u);
	EXPECT_EQ(int_sqrt(1), 1u);
	EXPECT_EQ(int_sqrt(15), 3u);
	EXPECT_EQ(int_sqrt(16), 4u);
	EXPECT_EQ(int_sqrt(~0UL), 65535u);
	EXPECT_EQ(int_sqrt64(1ULL << 40), 1u << 20);
	EXPECT_EQ(int_sqrt64(~0ULL), 0xffffffffu);

	lcg r;
	for (int i = 0; i < 5000; i++) {
		u64 x = r.mixed();
		u64 y = int_sqrt64(x);
		ASSERT_LE(y * y, x) << x;
		ASSERT_TRUE(y == 0xffffffffu || (y + 1) * (y + 1) > x) << x;
		unsigned long x32 = static_cast<unsigned long>(x);
		unsigned long long y32 = int_sqrt(x32);
		ASSERT_LE(y32 * y32, x32);
		ASSERT_GT((y32 + 1) * (y32 + 1), x32);
	}
}

TEST(Reciprocal, DividesLikeDivision)
{
	const u32 divisors[] = {1, 2, 3, 7, 10, 641, 0x10000, 0x7fffffff, 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu};
	const u32 fixed[] = {0, 1, 2, 6, 7, 0x7fffffff, 0x80000000u, 0xfffffffeu, 0xffffffffu};
	lcg r;
	for (u32 d : divisors) {
		struct reciprocal_value rv = reciprocal_value(d);
		for (u32 a : fixed)
			ASSERT_EQ(reciprocal_divide(a, rv), a / d) << a << "/" << d;
		for (int i = 0; i < 2000; i++) {
			u32 a = static_cast<u32>(r.mixed());
			ASSERT_EQ(reciprocal_divide(a, rv), a / d) << a << "/" << d;
		}
	}
}

TEST(Reciprocal, AdvancedMultipliers)
{
	lcg r;
	host::printk_clear();
	for (u32 d : {3u, 5u, 7u, 10u, 641u, 1000000u, 0x7fffffffu}) {
		struct reciprocal_value_adv rv = reciprocal_value_adv(d, 32);
		EXPECT_EQ(rv.exponent, fls(d - 1));
		for (int i = 0; i < 2000; i++) {
			u64 a = static_cast<u32>(r.mixed());
			u64 q;
			if (!rv.wide_multiplier) {
				q = (a * rv.multiplier) >> (32 + rv.shift);
			} else {
				// The multiplier has a 33rd bit: add the dividend once more.
				u64 t = (a * rv.multiplier) >> 32;
				q = (((a - t) >> 1) + t) >> (rv.shift - 1);
			}
			ASSERT_EQ(q, a / d) << a << "/" << d;
		}
	}
	EXPECT_TRUE(reciprocal_value_adv(7, 32).wide_multiplier);
	EXPECT_FALSE(reciprocal_value_adv(3, 32).wide_multiplier);
	EXPECT_EQ(host::warn_count(), 0);

	reciprocal_value_adv(0x80000001u, 32);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_NE(strstr(host::printk_log(), "ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"),
		  nullptr);
}

TEST(Rational, BestApproximation)
{
	struct {
		unsigned long n, d, max_n, max_d, want_n, want_d;
	} cases[] = {
		{31415, 10000, 255, 255, 245, 78},
		{3, 4, 100, 100, 3, 4},
		{1000, 1, 255, 255, 255, 1},
		{1, 1000, 255, 255, 0, 1},
		{0, 5, 10, 10, 0, 1},
		{314159265, 100000000, 1000, 1000, 355, 113},
		{1, 3, 1, 1, 0, 1},
		{2, 3, 1, 1, 1, 1},
	};
	for (auto &c : cases) {
		unsigned long n = 0, d = 0;
		rational_best_approximation(c.n, c.d, c.max_n, c.max_d, &n, &d);
		EXPECT_EQ(n, c.want_n) << c.n << "/" << c.d;
		EXPECT_EQ(d, c.want_d) << c.n << "/" << c.d;
	}
}

TEST(BcdHweight, Conversions)
{
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	EXPECT_EQ(_bcd2bin(0x00), 0u);
	for (unsigned int v = 0; v < 100; v++) {
		EXPECT_EQ(_bin2bcd(v), ((v / 10) << 4) | (v % 10));
		EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
	}

	lcg r;
	EXPECT_EQ(hweight32(0), 0u);
	EXPECT_EQ(hweight32(~0u), 32u);
	for (int i = 0; i < 2000; i++) {
		u64 w = r.next();
		ASSERT_EQ(hweight32(static_cast<u32>(w)), static_cast<unsigned>(__builtin_popcount(static_cast<u32>(w))));
		ASSERT_EQ(hweight64(w), static_cast<unsigned long>(__builtin_popcountll(w)));
		ASSERT_EQ(hweight8(static_cast<u8>(w)), static_cast<unsigned>(__builtin_popcount(static_cast<u8>(w))));
	}
}

TEST(Prandom, BytesAreLittleEndianOutputs)
{
	for (size_t len : {0u, 1u, 3u, 4u, 7u, 13u}) {
		struct prandom_state a = {12345, 67890, 13579, 24680}, b = a;
		unsigned char buf[16 + 1];
		memset(buf, 0xee, sizeof(buf));
		prandom_bytes_state(&a, buf, len);
		for (size_t i = 0; i < len; i += 4) {
			u32 v = prandom_u32_state(&b);
			for (size_t k = i; k < len && k < i + 4; k++)
				ASSERT_EQ(buf[k], static_cast<u8>(v >> (8 * (k - i)))) << len << " " << k;
		}
		EXPECT_EQ(buf[len], 0xee) << "wrote past the end for length " << len;
		EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << "a tail consumes exactly one more output";
	}
}

TEST(Prandom, SeedingRaisesSmallSeedsAndSkipsImpossibleCpus)
{
	auto warmed = [](struct prandom_state s) {
		for (int i = 0; i < 10; i++)
			prandom_u32_state(&s);
		return s;
	};
	struct prandom_state states[NR_CPUS];
	const unsigned char zero = 0;

	host::set_cpus(0x5, 0x5, 0x5);
	memset(states, 0xab, sizeof(states));
	host::set_random_pattern(&zero, 1);
	prandom_seed_full_state(states);
	struct prandom_state want = warmed({2, 8, 16, 128});
	EXPECT_EQ(memcmp(&states[0], &want, sizeof(want)), 0);
	EXPECT_EQ(memcmp(&states[2], &want, sizeof(want)), 0);
	struct prandom_state untouched;
	memset(&untouched, 0xab, sizeof(untouched));
	EXPECT_EQ(memcmp(&states[1], &untouched, sizeof(untouched)), 0);
	EXPECT_EQ(memcmp(&states[3], &untouched, sizeof(untouched)), 0);

	// Seeds at or above the minimum are used as they are.
	const unsigned char pattern[] = {0x80, 0, 0, 0};
	host::set_random_pattern(pattern, sizeof(pattern));
	prandom_seed_full_state(states);
	want = warmed({128, 128, 128, 128});
	EXPECT_EQ(memcmp(&states[0], &want, sizeof(want)), 0);

	host::set_random_pattern(nullptr, 0);
	host::set_cpus(0xf, 0xf, 0xf);
}

TEST(Minmax, WindowedMaximumAgesOutAndMinimumMirrorsIt)
{
	struct step {
		u32 t, v, want_max;
	} steps[] = {
		{0, 50, 50}, {10, 40, 50}, {30, 30, 50}, {60, 35, 50},
		// The best (time 0) leaves the 100-tick window: the second-best takes over.
		{110, 10, 35},
		// Both older samples are out of the window: promoted twice.
		{200, 5, 10},
		// A higher value replaces everything at once.
		{205, 70, 70},
		// Nothing newer than the window: start over.
		{400, 1, 1},
	};
	// Callers start a minimum from the largest value.
	struct minmax max = {}, min;
	minmax_reset(&min, 0, ~0u);
	for (auto &s : steps) {
		EXPECT_EQ(minmax_running_max(&max, 100, s.t, s.v), s.want_max) << "t=" << s.t;
		EXPECT_EQ(minmax_running_min(&min, 100, s.t, 1000 - s.v), 1000 - s.want_max) << "t=" << s.t;
		EXPECT_EQ(minmax_get(&max), s.want_max);
	}
}

} // namespace
