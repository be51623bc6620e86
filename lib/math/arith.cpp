// Integer helpers: gcd and lcm, logarithms, powers and roots, reciprocal
// division, rational approximation, BCD and population counts.
#include <kavro/bug.h>
#include <kavro/math.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;
	// Binary gcd: the common power of two is the lowest set bit of a | b;
	// the odd parts are reduced by subtraction.
	b >>= __ffs(b);
	if (b == 1)
		return r & -r;
	for (;;) {
		a >>= __ffs(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __ffs(r);
		if (a < b) {
			unsigned long t = a;
			a = b;
			b = t;
		}
		a -= b;
	}
}

unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);

	if (l)
		return l;
	return b ? b : a;
}

namespace {
// log2(1 + i / 256) scaled by 2^16, rounded.
constexpr u16 logtable[256] = {
	0x0000, 0x0171, 0x02e0, 0x044e, 0x05ba, 0x0725, 0x088e, 0x09f7,
	0x0b5d, 0x0cc3, 0x0e27, 0x0f8a, 0x10eb, 0x124b, 0x13aa, 0x1508,
	0x1664, 0x17bf, 0x1919, 0x1a71, 0x1bc8, 0x1d1e, 0x1e73, 0x1fc6,
	0x2119, 0x226a, 0x23ba, 0x2508, 0x2656, 0x27a2, 0x28ed, 0x2a37,
	0x2b80, 0x2cc8, 0x2e0f, 0x2f54, 0x3098, 0x31dc, 0x331e, 0x345f,
	0x359f, 0x36de, 0x381b, 0x3958, 0x3a94, 0x3bce, 0x3d08, 0x3e41,
	0x3f78, 0x40af, 0x41e4, 0x4319, 0x444c, 0x457f, 0x46b0, 0x47e1,
	0x4910, 0x4a3f, 0x4b6c, 0x4c99, 0x4dc5, 0x4eef, 0x5019, 0x5142,
	0x526a, 0x5391, 0x54b7, 0x55dc, 0x5700, 0x5824, 0x5946, 0x5a68,
	0x5b89, 0x5ca8, 0x5dc7, 0x5ee5, 0x6003, 0x611f, 0x623a, 0x6355,
	0x646f, 0x6588, 0x66a0, 0x67b7, 0x68ce, 0x69e4, 0x6af8, 0x6c0c,
	0x6d20, 0x6e32, 0x6f44, 0x7055, 0x7165, 0x7274, 0x7383, 0x7490,
	0x759d, 0x76aa, 0x77b5, 0x78c0, 0x79ca, 0x7ad3, 0x7bdb, 0x7ce3,
	0x7dea, 0x7ef0, 0x7ff6, 0x80fb, 0x81ff, 0x8302, 0x8405, 0x8507,
	0x8608, 0x8709, 0x8809, 0x8908, 0x8a06, 0x8b04, 0x8c01, 0x8cfe,
	0x8dfa, 0x8ef5, 0x8fef, 0x90e9, 0x91e2, 0x92db, 0x93d2, 0x94ca,
	0x95c0, 0x96b6, 0x97ab, 0x98a0, 0x9994, 0x9a87, 0x9b7a, 0x9c6c,
	0x9d5e, 0x9e4f, 0x9f3f, 0xa02e, 0xa11e, 0xa20c, 0xa2fa, 0xa3e7,
	0xa4d4, 0xa5c0, 0xa6ab, 0xa796, 0xa881, 0xa96a, 0xaa53, 0xab3c,
	0xac24, 0xad0c, 0xadf2, 0xaed9, 0xafbe, 0xb0a4, 0xb188, 0xb26c,
	0xb350, 0xb433, 0xb515, 0xb5f7, 0xb6d9, 0xb7ba, 0xb89a, 0xb97a,
	0xba59, 0xbb38, 0xbc16, 0xbcf4, 0xbdd1, 0xbead, 0xbf8a, 0xc065,
	0xc140, 0xc21b, 0xc2f5, 0xc3cf, 0xc4a8, 0xc580, 0xc658, 0xc730,
	0xc807, 0xc8de, 0xc9b4, 0xca8a, 0xcb5f, 0xcc34, 0xcd08, 0xcddc,
	0xceaf, 0xcf82, 0xd054, 0xd126, 0xd1f7, 0xd2c8, 0xd399, 0xd469,
	0xd538, 0xd607, 0xd6d6, 0xd7a4, 0xd872, 0xd93f, 0xda0c, 0xdad9,
	0xdba5, 0xdc70, 0xdd3b, 0xde06, 0xded0, 0xdf9a, 0xe063, 0xe12c,
	0xe1f5, 0xe2bd, 0xe385, 0xe44c, 0xe513, 0xe5d9, 0xe69f, 0xe765,
	0xe82a, 0xe8ef, 0xe9b3, 0xea77, 0xeb3b, 0xebfe, 0xecc1, 0xed83,
	0xee45, 0xef06, 0xefc8, 0xf088, 0xf149, 0xf209, 0xf2c8, 0xf387,
	0xf446, 0xf505, 0xf5c3, 0xf680, 0xf73e, 0xf7fb, 0xf8b7, 0xf973,
	0xfa2f, 0xfaea, 0xfba5, 0xfc60, 0xfd1a, 0xfdd4, 0xfe8e, 0xff47,
};
} // namespace

unsigned int intlog2(u32 value)
{
	if (WARN_ON(value == 0))
		return 0;

	unsigned int msb = fls(value) - 1;
	u32 significand = value << (31 - msb);
	unsigned int i = (significand >> 23) & 0xff;
	u32 step = (logtable[(i + 1) & 0xff] - logtable[i]) & 0xffff;
	u32 interpolation = static_cast<u32>((static_cast<u64>(significand & 0x7fffff) * step) >> 15);

	return (msb << 24) + (logtable[i] << 8) + interpolation;
}

unsigned int intlog10(u32 value)
{
	if (WARN_ON(value == 0))
		return 0;
	// 646456993 / 2^31 is log10(2).
	return static_cast<unsigned int>((static_cast<u64>(intlog2(value)) * 646456993) >> 31);
}

u64 int_pow(u64 base, unsigned int exp)
{
	u64 result = 1;

	while (exp) {
		if (exp & 1)
			result *= base;
		exp >>= 1;
		base *= base;
	}
	return result;
}

unsigned long int_sqrt(unsigned long x)
{
	if (x <= 1)
		return x;

	unsigned long m = 1UL << (__fls(x) & ~1UL);
	unsigned long y = 0;
	while (m != 0) {
		unsigned long b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}

u32 int_sqrt64(u64 x)
{
	if (x <= ULONG_MAX)
		return int_sqrt(static_cast<unsigned long>(x));

	u64 m = 1ULL << ((fls64(x) - 1) & ~1U);
	u64 y = 0;
	while (m != 0) {
		u64 b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return static_cast<u32>(y);
}

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value r;
	int l = fls(d - 1);
	u64 m = div_u64((1ULL << 32) * ((1ULL << l) - d), d) + 1;

	r.multiplier = static_cast<u32>(m);
	r.shift1 = min(l, 1);
	r.shift2 = max(l - 1, 0);
	return r;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv r;
	int l = fls(d - 1);

	// Divisors above 2^31 would need a 2^64 numerator; the results for them
	// are meaningless, but the arithmetic below stays within 64 bits.
	WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, __func__);
	int el = l == 32 ? 31 : l;
	int pshift = 32 + el - prec;
	u64 mlow = div_u64(1ULL << (32 + el), d);
	u64 mhigh = div_u64((1ULL << (32 + el)) + (pshift >= 0 && pshift < 64 ? 1ULL << pshift : 0), d);
	int post_shift;

	for (post_shift = el; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;
		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
	}
	r.multiplier = static_cast<u32>(mhigh);
	r.shift = post_shift;
	r.exponent = l;
	r.wide_multiplier = mhigh > U32_MAX;
	return r;
}

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator)
{
	// Continued-fraction expansion: n1/d1 is the last convergent, n0/d0 the
	// one before.
	unsigned long n = given_numerator, d = given_denominator;
	unsigned long n0 = 0, d0 = 1, n1 = 1, d1 = 0;

	while (d != 0) {
		unsigned long dp = d;
		unsigned long a = n / d;

		d = n % d;
		n = dp;

		unsigned long n2 = n0 + a * n1;
		unsigned long d2 = d0 + a * d1;
		if (n2 > max_numerator || d2 > max_denominator) {
			// The best semi-convergent that still fits may beat the last
			// convergent.
			unsigned long t = ULONG_MAX;
			if (d1)
				t = (max_denominator - d0) / d1;
			if (n1)
				t = min(t, (max_numerator - n0) / n1);
			if (!d1 || 2 * t > a || (2 * t == a && d0 * dp > d1 * d)) {
				n1 = n0 + t * n1;
				d1 = d0 + t * d1;
			}
			break;
		}
		n0 = n1;
		n1 = n2;
		d0 = d1;
		d1 = d2;
	}
	*best_numerator = n1;
	*best_denominator = d1;
}

unsigned int _bcd2bin(unsigned char val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}

unsigned char _bin2bcd(unsigned int val)
{
	unsigned int t = (val * 103) >> 10;	// val / 10 for 0-99
	return (t << 4) | (val - t * 10);
}

unsigned int __sw_hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555;
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	return (w * 0x01010101) >> 24;
}

unsigned int __sw_hweight16(unsigned int w)
{
	return __sw_hweight32(w & 0xffff);
}

unsigned int __sw_hweight8(unsigned int w)
{
	return __sw_hweight32(w & 0xff);
}

unsigned long __sw_hweight64(u64 w)
{
	return __sw_hweight32(static_cast<u32>(w)) + __sw_hweight32(static_cast<u32>(w >> 32));
}
