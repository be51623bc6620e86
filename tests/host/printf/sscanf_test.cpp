// The scanner: conversions, widths and qualifiers, scan sets, suppression,
// where scanning stops, and the lenient converters it reads numbers with.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <kavro/kstrtox.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {

// The scanner without the compiler's format check, so that the formats it
// rejects on purpose can be given.
int scan(const char *text, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsscanf(text, fmt, ap);
	va_end(ap);
	return n;
}

TEST(Sscanf, NumbersAndStrings)
{
	int a = -1, b = -1;
	char s[16] = "untouched";

	EXPECT_EQ(scan("12 abc", "%d %s", &a, s), 2);
	EXPECT_EQ(a, 12);
	EXPECT_STREQ(s, "abc");

	a = -1;
	EXPECT_EQ(scan("x", "%d", &a), 0);
	EXPECT_EQ(a, -1);

	// A width limits the digits; the rest is left for what follows.
	EXPECT_EQ(scan("12345", "%2d%d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 345);

	const struct {
		const char *text, *format;
		int want;
	} ints[] = {
		{"0x1f", "%i", 31}, {"010", "%i", 8},	   {"-010", "%i", -8},	{"42", "%i", 42},
		{"  -7", "%d", -7}, {"ff", "%x", 255},	   {"0XfF", "%X", 255}, {"17", "%o", 15},
		{"-5", "%2d", -5},  {"4294967295", "%u", -1}, {"+3", "%d", 0},	{"9", "%o", 0},
	};
	for (const auto &c : ints) {
		int v = 0;
		int n = scan(c.text, c.format, &v);
		EXPECT_EQ(v, c.want) << c.text << " " << c.format;
		EXPECT_EQ(n, c.want ? 1 : 0) << c.text << " " << c.format;
	}
}

TEST(Sscanf, QualifiersStoreTheirWidth)
{
	unsigned char hh[2] = {0xee, 0xee};
	unsigned short h[2] = {0xeeee, 0xeeee};
	long long ll = 0;
	unsigned long long ull = 0;
	long l = 0;
	size_t z = 0;

	EXPECT_EQ(scan("300 -2", "%hhu %hhd", &hh[0], reinterpret_cast<signed char *>(&hh[1])), 2);
	EXPECT_EQ(hh[0], 300 & 0xff);
	EXPECT_EQ(hh[1], 0xfe);
	EXPECT_EQ(scan("70000 -1", "%hu %hd", &h[0], reinterpret_cast<short *>(&h[1])), 2);
	EXPECT_EQ(h[0], 70000 & 0xffff);
	EXPECT_EQ(h[1], 0xffff);
	EXPECT_EQ(scan("-9223372036854775808 ffffffffffffffff", "%lld %llx", &ll, &ull), 2);
	EXPECT_EQ(ll, LLONG_MIN);
	EXPECT_EQ(ull, ~0ULL);
	EXPECT_EQ(scan("-123456789 4000000000", "%ld %zu", &l, &z), 2);
	EXPECT_EQ(l, -123456789L);
	EXPECT_EQ(z, 4000000000u);
	EXPECT_EQ(scan("5", "%Ld", &ll), 1);
	EXPECT_EQ(ll, 5);
}

TEST(Sscanf, CharactersAndScanSets)
{
	char c[8] = "#######";
	char s[8] = "#######";
	char t[8] = "#######";

	// %c copies exactly, white space included, without a terminator.
	EXPECT_EQ(scan(" ab", "%c", c), 1);
	EXPECT_EQ(std::string(c), " ######");
	EXPECT_EQ(scan("xyz", "%5c", c), 1);
	EXPECT_EQ(std::string(c), "xyz####");

	EXPECT_EQ(scan("abcd", "%3[abc]", s), 1);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(scan("00:0a:95", "%2[^:]:%2[^:]", s, t), 2);
	EXPECT_STREQ(s, "00");
	EXPECT_STREQ(t, "0a");
	// A complemented set never takes the terminator: the scan stops at
	// the end of the text, not at what lies behind it.
	const char behind[] = "ab\0cdef";
	int used = -1;
	EXPECT_EQ(scan(behind, "%7[^x]%n", s, &used), 1);
	EXPECT_STREQ(s, "ab");
	EXPECT_EQ(used, 2);
	// "-" is an ordinary member, not a range.
	EXPECT_EQ(scan("b-a", "%7[a-]", s), 0);
	EXPECT_EQ(scan("a-a", "%7[a-]", s), 1);
	EXPECT_STREQ(s, "a-a");

	// Without a width, with an empty set, without "]", or with a first
	// character outside the set, scanning ends.
	int n = 0;
	EXPECT_EQ(scan("7 abc", "%d %[a-c]", &n, s), 1);
	EXPECT_EQ(scan("abc", "%3[]", s), 0);
	EXPECT_EQ(scan("abc", "%3[abc", s), 0);
	EXPECT_EQ(scan("xbc", "%3[abc]", s), 0);
	// Suppressed scan sets are not supported.
	EXPECT_EQ(scan("abc 5", "%*[abc] %d", &n), 0);

	// %s stops at white space and at its width.
	EXPECT_EQ(scan("  longword", "%4s%s", s, t), 2);
	EXPECT_STREQ(s, "long");
	EXPECT_STREQ(t, "word");
}

TEST(Sscanf, LiteralsSuppressionAndCounts)
{
	int a = 0, b = 0, consumed = -1;

	EXPECT_EQ(scan("ab 12 cd", "ab %d%n cd", &a, &consumed), 1);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(consumed, 5);
	EXPECT_EQ(scan("a=1,b=2", "a=%d,b=%d", &a, &b), 2);
	EXPECT_EQ(scan("a=1;b=2", "a=%d,b=%d", &a, &b), 1);
	EXPECT_EQ(scan("skip 7", "%*s %d", &a), 1);
	EXPECT_EQ(a, 7);
	EXPECT_EQ(scan("1 2 3", "%*d %*d %d", &a), 1);
	EXPECT_EQ(a, 3);
	EXPECT_EQ(scan("50%", "%d%%", &a), 1);
	EXPECT_EQ(scan("50x", "%d%%%d", &a, &b), 1);
	// A format that ends early, text that ends early.
	EXPECT_EQ(scan("", "%d", &a), 0);
	EXPECT_EQ(scan("", "%s", reinterpret_cast<char *>(&a)), 0);
	EXPECT_EQ(scan("1", "%d %d", &a, &b), 1);
	// Widths below 1, a lone minus of width 1, and unknown conversions end
	// scanning.
	EXPECT_EQ(scan("5", "%0d", &a), 0);
	EXPECT_EQ(scan("5", "%40000d", &a), 0);
	EXPECT_EQ(scan("-5", "%1d", &a), 0);
	EXPECT_EQ(scan("5 6", "%d %q", &a, &b), 1);
	EXPECT_EQ(scan("-", "%d", &a), 0);
}

TEST(Sscanf, LenientConverters)
{
	char *end = nullptr;
	const char hex[] = "0x1Ag";

	EXPECT_EQ(simple_strtoul(hex, &end, 16), 26u);
	EXPECT_EQ(end, hex + 4);
	EXPECT_EQ(simple_strtoul(hex, &end, 0), 26u);
	EXPECT_EQ(end, hex + 4);
	EXPECT_EQ(simple_strtol("-0x10", nullptr, 0), -16);
	// Overflow wraps without any sign of it.
	const char nines[] = "99999999999999999999";
	EXPECT_EQ(simple_strtoull(nines, &end, 10), 7766279631452241919ULL);
	EXPECT_EQ(end, nines + 20);

	// The scanner itself goes through the same converters.
	unsigned long long v = 0;
	EXPECT_EQ(sscanf(nines, "%llu", &v), 1);
	EXPECT_EQ(v, 7766279631452241919ULL);
}

} // namespace
