// Tests of the strict and lenient text-to-integer converters.
#include <limits.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/string.h>
#include <kavro/errno.h>
#include <kavro/kstrtox.h>
#include "host_layer.h"

namespace {

struct ull_case {
	const char *text;
	unsigned int base;
	int ret;
	unsigned long long value;
};

TEST(Kstrtoull, AcceptsOnlyOneNumberAndOneNewline)
{
	const ull_case cases[] = {
		{"0", 10, 0, 0},
		{"10", 10, 0, 10},
		{"10\n", 10, 0, 10},
		{"10 ", 10, -EINVAL, 0},
		{"10\n\n", 10, -EINVAL, 0},
		{" 10", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{"\n", 10, -EINVAL, 0},
		{"+5", 10, 0, 5},
		{"++5", 10, -EINVAL, 0},
		{"-5", 10, -EINVAL, 0},
		{"12a", 10, -EINVAL, 0},
		{"18446744073709551615", 10, 0, ULLONG_MAX},
		{"18446744073709551616", 10, -ERANGE, 0},
		{"99999999999999999999999", 10, -ERANGE, 0},
		// Leading zeros never overflow.
		{"000000000000000000000000000000000000000000000000000000000000000000000001", 10, 0, 1},
		{"0xffffffffffffffff", 0, 0, ULLONG_MAX},
		{"0x10000000000000000", 0, -ERANGE, 0},
		{"01777777777777777777777", 0, 0, ULLONG_MAX},
		{"1777777777777777777777", 0, -ERANGE, 0},
		{"2000000000000000000000", 8, -ERANGE, 0},
		// Base from the prefix.
		{"0x10", 0, 0, 16},
		{"0X1f", 0, 0, 31},
		{"010", 0, 0, 8},
		{"0", 0, 0, 0},
		{"08", 0, -EINVAL, 0},
		{"0x", 0, -EINVAL, 0},
		{"0xg", 0, -EINVAL, 0},
		// Base 16 takes the prefix even without digits after it.
		{"0x1A", 16, 0, 26},
		{"1a", 16, 0, 26},
		{"0x", 16, -EINVAL, 0},
		{"ff", 10, -EINVAL, 0},
		{"101", 2, 0, 5},
		{"102", 2, -EINVAL, 0},
		// Above base 16 the letters after f are never digits.
		{"fg", 36, -EINVAL, 0},
		{"f", 36, 0, 15},
	};
	for (const auto &c : cases) {
		unsigned long long v = 0xdeadbeef;
		EXPECT_EQ(kstrtoull(c.text, c.base, &v), c.ret) << '"' << c.text << "\" base " << c.base;
		EXPECT_EQ(v, c.ret ? 0xdeadbeefULL : c.value) << '"' << c.text << '"';
	}
}

TEST(Kstrtoull, UnderscoreFormRefusesPlus)
{
	unsigned long long v = 7;
	EXPECT_EQ(_kstrtoull("+5", 10, &v), -EINVAL);
	EXPECT_EQ(v, 7u);
	EXPECT_EQ(_kstrtoull("5", 10, &v), 0);
	EXPECT_EQ(v, 5u);
}

TEST(Kstrtoll, SignedRange)
{
	struct {
		const char *text;
		int ret;
		long long value;
	} cases[] = {
		{"-9223372036854775808", 0, LLONG_MIN},
		{"-9223372036854775809", -ERANGE, 0},
		{"9223372036854775807", 0, LLONG_MAX},
		{"9223372036854775808", -ERANGE, 0},
		{"+9223372036854775807", 0, LLONG_MAX},
		{"-0", 0, 0},
		{"-", -EINVAL, 0},
		{"-+1", -EINVAL, 0},
		{"--1", -EINVAL, 0},
		{"-0x10", 0, -16},
		{"-1\n", 0, -1},
		{"-18446744073709551616", -ERANGE, 0},
	};
	for (const auto &c : cases) {
		long long v = 0x5a5a;
		EXPECT_EQ(kstrtoll(c.text, 0, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.ret ? 0x5a5a : c.value) << c.text;
	}
}

TEST(KstrtoNarrow, LimitsOfEachType)
{
	unsigned int ui = 1;
	EXPECT_EQ(kstrtouint("4294967295", 10, &ui), 0);
	EXPECT_EQ(ui, 4294967295u);
	EXPECT_EQ(kstrtouint("4294967296", 10, &ui), -ERANGE);
	EXPECT_EQ(ui, 4294967295u);

	int i = 1;
	EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
	EXPECT_EQ(i, INT_MIN);
	EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
	EXPECT_EQ(kstrtoint("-2147483649", 10, &i), -ERANGE);
	EXPECT_EQ(kstrtoint("2147483647", 10, &i), 0);
	EXPECT_EQ(i, INT_MAX);

	unsigned long ul;
	EXPECT_EQ(kstrtoul("0xffffffff", 0, &ul), 0);
	EXPECT_EQ(ul, 0xffffffffUL);
	EXPECT_EQ(kstrtoul("0x100000000", 0, &ul), -ERANGE);
	long l;
	EXPECT_EQ(kstrtol("-2147483648", 10, &l), 0);
	EXPECT_EQ(l, LONG_MIN);
	EXPECT_EQ(kstrtol("2147483648", 10, &l), -ERANGE);

	u16 u16v;
	EXPECT_EQ(kstrtou16("65535", 10, &u16v), 0);
	EXPECT_EQ(u16v, 65535);
	EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
	s16 s16v;
	EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
	EXPECT_EQ(s16v, -32768);
	EXPECT_EQ(kstrtos16("32768", 10, &s16v), -ERANGE);
	EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);

	u8 u8v = 9;
	EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(kstrtou8("-1", 10, &u8v), -EINVAL);
	EXPECT_EQ(u8v, 255);
	s8 s8v;
	EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(kstrtos8("127", 10, &s8v), 0);
	EXPECT_EQ(s8v, 127);
	EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
	EXPECT_EQ(kstrtos8("x", 10, &s8v), -EINVAL);
}

TEST(Kstrtobool, FirstCharacterDecides)
{
	struct {
		const char *text;
		int ret;
		bool value;
	} cases[] = {
		{"yes", 0, true}, {"Yellow", 0, true}, {"on", 0, true}, {"oN", 0, true},
		{"ON", 0, true}, {"1", 0, true}, {"t", 0, true}, {"True", 0, true},
		{"off", 0, false}, {"of", 0, false}, {"OF", 0, false}, {"0", 0, false},
		{"no", 0, false}, {"N", 0, false}, {"false", 0, false}, {"F", 0, false},
		{"ok", -EINVAL, false}, {"o", -EINVAL, false}, {"", -EINVAL, false},
		{"2", -EINVAL, false}, {" y", -EINVAL, false}, {"enable", -EINVAL, false},
	};
	for (const auto &c : cases) {
		bool v = !c.value;
		EXPECT_EQ(kstrtobool(c.text, &v), c.ret) << c.text;
		if (!c.ret) {
			EXPECT_EQ(v, c.value) << c.text;
		}
	}
	bool v = true;
	EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
	EXPECT_TRUE(v);
}

TEST(ParseInteger, OverflowFlagStaysAndValueWraps)
{
	unsigned long long v;
	// 2^64 + 1 in decimal, followed by more digits.
	unsigned int rv = _parse_integer("184467440737095516170", 10, &v);
	EXPECT_TRUE(rv & KSTRTOX_OVERFLOW);
	EXPECT_EQ(rv & ~KSTRTOX_OVERFLOW, 21u);
	// 18446744073709551617 wraps to 1; times ten.
	EXPECT_EQ(v, 10u);

	rv = _parse_integer("ffffffffffffffff", 16, &v);
	EXPECT_EQ(rv, 16u);
	EXPECT_EQ(v, ULLONG_MAX);

	rv = _parse_integer_limit("123456", 10, &v, 3);
	EXPECT_EQ(rv, 3u);
	EXPECT_EQ(v, 123u);

	rv = _parse_integer("z", 10, &v);
	EXPECT_EQ(rv, 0u);
	EXPECT_EQ(v, 0u);
}

TEST(ParseInteger, RadixFixup)
{
	unsigned int base;
	const char *s = "0x1f";
	base = 0;
	EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s + 2);
	EXPECT_EQ(base, 16u);
	s = "0xz";
	base = 0;
	EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s);
	EXPECT_EQ(base, 8u);
	base = 16;
	EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s + 2);
	s = "77";
	base = 0;
	EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s);
	EXPECT_EQ(base, 10u);
	base = 10;
	s = "0x5";
	EXPECT_EQ(_parse_integer_fixup_radix(s, &base), s);
	EXPECT_EQ(base, 10u);
}

TEST(SimpleStrto, EndPointerAndWrapping)
{
	char *end;
	const char *s = "0x1A!";
	EXPECT_EQ(simple_strtoul(s, &end, 16), 26u);
	EXPECT_EQ(end, s + 4);
	EXPECT_EQ(simple_strtoul(s, &end, 0), 26u);
	EXPECT_EQ(end, s + 4);
	EXPECT_EQ(simple_strtoul(s, nullptr, 0), 26u);

	s = "99999999999999999999";
	EXPECT_EQ(simple_strtoull(s, &end, 10), 7766279631452241919ULL); // 10^20 - 1 modulo 2^64
	EXPECT_EQ(end, s + 20);

	s = "-42x";
	EXPECT_EQ(simple_strtol(s, &end, 10), -42);
	EXPECT_EQ(end, s + 3);
	EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);

	s = "abc";
	EXPECT_EQ(simple_strtoul(s, &end, 10), 0u);
	EXPECT_EQ(end, s);

	// The count limit covers the prefix too.
	s = "0x123";
	EXPECT_EQ(simple_strntoull(s, &end, 16, 2), 0u);
	EXPECT_EQ(end, s + 2);
	EXPECT_EQ(simple_strntoull(s, &end, 16, 4), 0x12u);
	EXPECT_EQ(end, s + 4);
	EXPECT_EQ(simple_strntoll("-123", &end, 10, 3), -12);
	// 32-bit forms truncate.
	EXPECT_EQ(simple_strtoul("4294967297", nullptr, 10), 1u);
}

TEST(KstrtoFromUser, CopiesABoundedPrefix)
{
	u8 v8 = 0;
	// 20 characters: only the first 10 are read, which are all digits.
	EXPECT_EQ(kstrtou8_from_user("00000000051234567890", 20, 10, &v8), 0);
	EXPECT_EQ(v8, 5);
	// Shorter count than the string: the tail is ignored.
	unsigned int ui;
	EXPECT_EQ(kstrtouint_from_user("12345", 3, 10, &ui), 0);
	EXPECT_EQ(ui, 123u);
	EXPECT_EQ(kstrtouint_from_user("12 45", 5, 10, &ui), -EINVAL);

	// The 64-bit forms read 66 characters.
	std::string s = std::string(64, '0') + "17" + "99";
	unsigned long long ull;
	EXPECT_EQ(kstrtoull_from_user(s.c_str(), s.size(), 10, &ull), 0);
	EXPECT_EQ(ull, 17u);
	long long ll;
	EXPECT_EQ(kstrtoll_from_user("-5\n", 3, 10, &ll), 0);
	EXPECT_EQ(ll, -5);

	// 32-bit forms: 34 characters.
	s = std::string(32, '0') + "42" + "7";
	unsigned long ul;
	EXPECT_EQ(kstrtoul_from_user(s.c_str(), s.size(), 10, &ul), 0);
	EXPECT_EQ(ul, 42u);
	long l;
	EXPECT_EQ(kstrtol_from_user(s.c_str(), s.size(), 10, &l), 0);
	EXPECT_EQ(l, 42);
	int i;
	EXPECT_EQ(kstrtoint_from_user("-7", 2, 10, &i), 0);
	EXPECT_EQ(i, -7);

	// 16-bit forms: 18 characters.
	s = std::string(16, '0') + "99" + "9";
	u16 u16v;
	EXPECT_EQ(kstrtou16_from_user(s.c_str(), s.size(), 10, &u16v), 0);
	EXPECT_EQ(u16v, 99);
	s16 s16v;
	EXPECT_EQ(kstrtos16_from_user("-300", 4, 10, &s16v), 0);
	EXPECT_EQ(s16v, -300);
	s8 s8v;
	EXPECT_EQ(kstrtos8_from_user("-129", 4, 10, &s8v), -ERANGE);

	bool b = false;
	EXPECT_EQ(kstrtobool_from_user("onwards", 7, &b), 0);
	EXPECT_TRUE(b);
	EXPECT_EQ(kstrtobool_from_user("1", 0, &b), -EINVAL);
}

TEST(KstrtoFromUser, UnreadableMemoryIsEfault)
{
	const char *bad = reinterpret_cast<const char *>(16);
	unsigned long long ull = 3;
	EXPECT_EQ(kstrtoull_from_user(bad, 4, 10, &ull), -EFAULT);
	EXPECT_EQ(ull, 3u);
	int i = 3;
	EXPECT_EQ(kstrtoint_from_user(bad, 4, 10, &i), -EFAULT);
	u8 v8 = 3;
	EXPECT_EQ(kstrtou8_from_user(bad, 100, 10, &v8), -EFAULT);
	bool b = true;
	EXPECT_EQ(kstrtobool_from_user(bad, 1, &b), -EFAULT);
	EXPECT_EQ(i, 3);
	EXPECT_EQ(v8, 3);
}

} // namespace
