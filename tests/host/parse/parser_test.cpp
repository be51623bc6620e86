// Tests of the option tokenizer, its argument extractors and wildcard matching.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/string.h>
#include <kavro/errno.h>
#include <kavro/parser.h>
#include <kavro/slab.h>
#include "host_layer.h"

namespace {

enum { Opt_uid, Opt_mode, Opt_name, Opt_pct, Opt_hex, Opt_three, Opt_four, Opt_short, Opt_flag, Opt_err };

const struct match_token tokens[] = {
	{Opt_uid, "uid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_name, "name=%s"},
	{Opt_pct, "pct=%d%%"},
	{Opt_hex, "addr=%x"},
	{Opt_three, "t=%d,%d,%s"},
	{Opt_four, "f=%d,%d,%d,%d"},
	{Opt_short, "tag=%3s"},
	{Opt_flag, "flag"},
	{Opt_err, nullptr},
};

std::string arg_text(const substring_t &a) { return std::string(a.from, a.to); }

int tok(const char *text, substring_t args[MAX_OPT_ARGS], std::string *copy)
{
	*copy = text;
	return match_token(copy->data(), tokens, args);
}

TEST(MatchToken, PatternsAndCaptures)
{
	substring_t args[MAX_OPT_ARGS];
	std::string s;

	ASSERT_EQ(tok("uid=1000", args, &s), Opt_uid);
	EXPECT_EQ(arg_text(args[0]), "1000");
	// The literal rest of the pattern must match too.
	EXPECT_EQ(tok("uid=1000x", args, &s), Opt_err);
	EXPECT_EQ(tok("uid=", args, &s), Opt_err);
	EXPECT_EQ(tok("uid=x", args, &s), Opt_err);
	ASSERT_EQ(tok("uid=0x1f", args, &s), Opt_uid);
	EXPECT_EQ(arg_text(args[0]), "0x1f");

	ASSERT_EQ(tok("mode=0755", args, &s), Opt_mode);
	EXPECT_EQ(arg_text(args[0]), "0755");
	EXPECT_EQ(tok("mode=9", args, &s), Opt_err);

	ASSERT_EQ(tok("name=foo bar", args, &s), Opt_name);
	EXPECT_EQ(arg_text(args[0]), "foo bar");
	EXPECT_EQ(tok("name=", args, &s), Opt_err);

	ASSERT_EQ(tok("pct=-50%", args, &s), Opt_pct);
	EXPECT_EQ(arg_text(args[0]), "-50");
	EXPECT_EQ(tok("pct=50", args, &s), Opt_err);

	ASSERT_EQ(tok("addr=fF", args, &s), Opt_hex);
	EXPECT_EQ(arg_text(args[0]), "fF");

	ASSERT_EQ(tok("t=1,-2,rest", args, &s), Opt_three);
	EXPECT_EQ(arg_text(args[0]), "1");
	EXPECT_EQ(arg_text(args[1]), "-2");
	EXPECT_EQ(arg_text(args[2]), "rest");

	// A fourth capture makes the pattern fail.
	EXPECT_EQ(tok("f=1,2,3,4", args, &s), Opt_err);

	// A length limits %s; the rest must then match the pattern's rest.
	EXPECT_EQ(tok("tag=abcd", args, &s), Opt_err);
	ASSERT_EQ(tok("tag=ab", args, &s), Opt_short);
	EXPECT_EQ(arg_text(args[0]), "ab");
	ASSERT_EQ(tok("tag=abc", args, &s), Opt_short);
	EXPECT_EQ(arg_text(args[0]), "abc");

	EXPECT_EQ(tok("flag", args, &s), Opt_flag);
	EXPECT_EQ(tok("flags", args, &s), Opt_err);
	EXPECT_EQ(tok("", args, &s), Opt_err);
	// The string is not changed.
	EXPECT_EQ(s, "");
	tok("uid=5", args, &s);
	EXPECT_EQ(s, "uid=5");
}

TEST(MatchToken, UnknownConversionNeverMatches)
{
	const struct match_token table[] = {{1, "a=%q"}, {2, "a=%5"}, {3, "%"}, {9, nullptr}};
	substring_t args[MAX_OPT_ARGS];
	char s1[] = "a=q";
	EXPECT_EQ(match_token(s1, table, args), 9);
	char s2[] = "a=12345";
	EXPECT_EQ(match_token(s2, table, args), 9);
	char s3[] = "";
	EXPECT_EQ(match_token(s3, table, args), 9);
}

substring_t sub(const char *s) { return {const_cast<char *>(s), const_cast<char *>(s) + strlen(s)}; }

TEST(MatchNumbers, IntOctalHex)
{
	struct {
		const char *text;
		int (*fn)(substring_t *, int *);
		int ret;
		int value;
	} cases[] = {
		{"0x10", match_int, 0, 16},
		{"12abc", match_int, 0, 12},
		{"-12", match_int, 0, -12},
		{"010", match_int, 0, 8},
		{"abc", match_int, -EINVAL, 0},
		{"", match_int, -EINVAL, 0},
		{"-", match_int, -EINVAL, 0},
		{"-x", match_int, -EINVAL, 0},
		{"123456789012345678901234567890", match_int, -ERANGE, 0},
		{"00000000000000000000001", match_int, 0, 1},  // 23 characters
		{"000000000000000000000001", match_int, -ERANGE, 0}, // 24 characters
		{"777", match_octal, 0, 0777},
		{"8", match_octal, -EINVAL, 0},
		{"ff", match_hex, 0, 255},
		{"0xff", match_hex, 0, 255},
		{"g", match_hex, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		substring_t s = sub(c.text);
		int v = 0x1234;
		EXPECT_EQ(c.fn(&s, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.ret ? 0x1234 : c.value) << c.text;
	}
}

TEST(MatchNumbers, StrictUnsignedForms)
{
	unsigned int u = 7;
	substring_t s = sub("4294967295");
	EXPECT_EQ(match_uint(&s, &u), 0);
	EXPECT_EQ(u, 4294967295u);
	s = sub("4294967296");
	EXPECT_EQ(match_uint(&s, &u), -ERANGE);
	s = sub("12abc");
	EXPECT_EQ(match_uint(&s, &u), -EINVAL);
	s = sub("0x10");
	EXPECT_EQ(match_uint(&s, &u), -EINVAL);
	s = sub("123456789012345678901234567890");
	EXPECT_EQ(match_uint(&s, &u), -ERANGE);
	EXPECT_EQ(u, 4294967295u);

	u64 v = 7;
	s = sub("0xffffffffffffffff");
	EXPECT_EQ(match_u64(&s, &v), 0);
	EXPECT_EQ(v, ~0ULL);
	s = sub("18446744073709551616");
	EXPECT_EQ(match_u64(&s, &v), -ERANGE);
	s = sub("1x");
	EXPECT_EQ(match_u64(&s, &v), -EINVAL);
	s = sub("000000000000000000000000000001");
	EXPECT_EQ(match_u64(&s, &v), -ERANGE);
	EXPECT_EQ(v, ~0ULL);
}

TEST(MatchNumbers, ArgumentIsReadOnlyToItsEnd)
{
	// The captured argument ends before the digits that follow it.
	char text[] = "1234";
	substring_t s = {text, text + 2};
	int v;
	EXPECT_EQ(match_int(&s, &v), 0);
	EXPECT_EQ(v, 12);
	unsigned int u;
	EXPECT_EQ(match_uint(&s, &u), 0);
	EXPECT_EQ(u, 12u);
	EXPECT_STREQ(text, "1234");
}

TEST(MatchStrings, CopyAndDup)
{
	char text[] = "hello world";
	substring_t s = {text, text + 5};
	char buf[4];
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(match_strlcpy(buf, &s, sizeof(buf)), 5u);
	EXPECT_STREQ(buf, "hel");
	char big[16];
	EXPECT_EQ(match_strlcpy(big, &s, sizeof(big)), 5u);
	EXPECT_STREQ(big, "hello");
	buf[0] = '#';
	EXPECT_EQ(match_strlcpy(buf, &s, 0), 5u);
	EXPECT_EQ(buf[0], '#');

	const long live = host::live_allocations();
	char *d = match_strdup(&s);
	EXPECT_STREQ(d, "hello");
	kfree(d);
	host::fail_nth_alloc(1);
	EXPECT_EQ(match_strdup(&s), nullptr);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(MatchWildcard, StarsAndQuestionMarks)
{
	struct {
		const char *pattern;
		const char *str;
		bool match;
	} cases[] = {
		{"a*c?e", "abxcde", true},
		{"*.txt", "a.txt.bak", false},
		{"*.txt", "a.txt", true},
		{"*.txt", "a.txt.txt", true},
		{"abc*", "abc", true},
		{"abc", "abc", true},
		{"abc", "abcd", false},
		{"abcd", "abc", false},
		{"*", "", true},
		{"", "", true},
		{"", "a", false},
		{"?", "", false},
		{"?", "a", true},
		{"a*b*c", "aXbYbZc", true},
		{"a*b*c", "aXbYbZ", false},
		{"*a", "baaa", true},
		{"**", "x", true},
		{"a**", "a", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match) << c.pattern << " / " << c.str;
}

} // namespace
