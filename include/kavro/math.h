// Integer arithmetic the 32-bit processor lacks or that many subsystems
// share: 64-bit division, multiply-divide, gcd and lcm, logarithms, powers
// and roots, reciprocal division, rational approximation and BCD.
//
// Division truncates toward zero; a zero divisor is the caller's fault.
#pragma once

#include <kavro/bitops.h>
#include <kavro/types.h>
#include <limits.h>

#define U8_MAX ((u8)~0U)
#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)
#define U64_MAX ((u64)~0ULL)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define DIV_ROUND_UP_ULL(ll, d) div_u64((ll) + (d) - 1, (d))

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }
#define min_t(type, a, b) min<type>((type)(a), (type)(b))
#define max_t(type, a, b) max<type>((type)(a), (type)(b))
#define clamp_val(v, lo, hi) min_t(__typeof__(v), max_t(__typeof__(v), (v), (lo)), (hi))

constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
// Floor of log2; undefined for 0.
constexpr int ilog2(u64 n) { return fls64(n) - 1; }
constexpr unsigned long roundup_pow_of_two(unsigned long n) { return n <= 1 ? 1 : 1UL << fls(n - 1); }
constexpr unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << (fls(n) - 1); }

// 64-by-32 division with the quotient and remainder; the divisor must not be 0.
inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	u32 high = dividend >> 32, low = static_cast<u32>(dividend);
	u32 qhigh = 0, rem;

	if (high >= divisor) {
		qhigh = high / divisor;
		high %= divisor;
	}
	// high < divisor now, so the quotient of high:low fits one word.
	asm("divl %2" : "=a"(low), "=d"(rem) : "rm"(divisor), "0"(low), "1"(high));
	*remainder = rem;
	return (static_cast<u64>(qhigh) << 32) | low;
}
inline u64 div_u64(u64 dividend, u32 divisor)
{
	u32 rem;
	return div_u64_rem(dividend, divisor, &rem);
}
// The remainder has the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 rem;
	return div_s64_rem(dividend, divisor, &rem);
}
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
// Quotient by repeated subtraction, for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
// floor(a * b / c) with a 128-bit intermediate; all ones when that does not fit.
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);

// do_div(n, base): n becomes n / base, the remainder is the value.
#define do_div(n, base)                                                \
	({                                                             \
		u32 __dd_rem;                                          \
		(n) = div_u64_rem((n), (base), &__dd_rem);             \
		__dd_rem;                                              \
	})

unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);

// log2(x) and log10(x) scaled by 2^24; 0 (with a warning) for x = 0.
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);

u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);

// Division by an invariant divisor through a precomputed multiplier.
struct reciprocal_value {
	u32 multiplier;
	u8 shift1, shift2;
};
struct reciprocal_value reciprocal_value(u32 d);
inline u32 reciprocal_divide(u32 a, struct reciprocal_value r)
{
	u32 t = static_cast<u32>((static_cast<u64>(a) * r.multiplier) >> 32);
	return (t + ((a - t) >> r.shift1)) >> r.shift2;
}

struct reciprocal_value_adv {
	u32 multiplier;
	u8 shift, exponent;
	bool wide_multiplier;
};
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);

unsigned int _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned int val);
#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
