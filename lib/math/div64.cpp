// 64-bit division helpers and the 64x64/64 multiply-divide.
#include <kavro/math.h>

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	// Work on magnitudes in unsigned arithmetic: the most negative values
	// have no positive counterpart.
	u64 udividend = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
	u32 udivisor = divisor < 0 ? 0 - static_cast<u32>(divisor) : static_cast<u32>(divisor);
	u32 rem;
	u64 quotient = div_u64_rem(udividend, udivisor, &rem);

	*remainder = dividend < 0 ? static_cast<s32>(0 - rem) : static_cast<s32>(rem);
	if ((dividend < 0) != (divisor < 0))
		quotient = 0 - quotient;
	return static_cast<s64>(quotient);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	u32 high = divisor >> 32;
	u64 quot;

	if (high == 0) {
		u32 rem32;
		quot = div_u64_rem(dividend, static_cast<u32>(divisor), &rem32);
		*remainder = rem32;
		return quot;
	}
	// Scale both down until the divisor fits one word; the estimate is then
	// at most one too large, and taking one off makes it at most one too small.
	int n = fls(high);
	quot = div_u64(dividend >> n, static_cast<u32>(divisor >> n));
	if (quot != 0)
		quot--;
	*remainder = dividend - quot * divisor;
	if (*remainder >= divisor) {
		quot++;
		*remainder -= divisor;
	}
	return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u64 rem;
	return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
	u64 a = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
	u64 b = divisor < 0 ? 0 - static_cast<u64>(divisor) : static_cast<u64>(divisor);
	u64 quot = div64_u64(a, b);

	if ((dividend ^ divisor) < 0)
		quot = 0 - quot;
	return static_cast<s64>(quot);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		// Keep the compiler from turning the loop into a division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

namespace {
// The full 128-bit product of two 64-bit numbers.
void mul_u64_u64(u64 a, u64 b, u64 *hi, u64 *lo)
{
	u64 a_lo = static_cast<u32>(a), a_hi = a >> 32;
	u64 b_lo = static_cast<u32>(b), b_hi = b >> 32;
	u64 ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
	u64 mid = (ll >> 32) + static_cast<u32>(lh) + static_cast<u32>(hl);

	*lo = (mid << 32) | static_cast<u32>(ll);
	*hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

int clz64(u64 x) { return 64 - fls64(x); }
} // namespace

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
	if (fls64(a) + fls64(b) <= 64)
		return div64_u64(a * b, c);

	u64 n_hi, n_lo;
	mul_u64_u64(a, b, &n_hi, &n_lo);

	// Common factors of two: when the product shifted by them fits 64 bits,
	// one ordinary division does.
	int s = __ffs64(c);
	if (s == 0) {
		if (n_hi == 0)
			return div64_u64(n_lo, c);
	} else if ((n_hi >> s) == 0) {
		return div64_u64((n_hi << (64 - s)) | (n_lo >> s), c >> s);
	}

	// The quotient's top bit would be at 64 or above.
	if (n_hi >= c)
		return ~0ULL;

	// Shift-subtract division of the 128-bit product by the normalised
	// divisor. n_hi stays below c; bit p of the result is decided at each
	// step.
	int shift = clz64(c);
	c <<= shift;
	int p = 64 + shift;
	u64 res = 0;
	do {
		bool carry = n_hi >> 63;
		shift = carry ? 1 : clz64(n_hi);
		if (p < shift)
			break;
		p -= shift;
		n_hi = (n_hi << shift) | (n_lo >> (64 - shift));
		n_lo <<= shift;
		if (carry || n_hi >= c) {
			n_hi -= c;
			res |= 1ULL << p;
		}
	} while (n_hi);
	return res;
}
