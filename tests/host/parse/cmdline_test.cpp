// Tests of the command-line helpers: integer lists, sizes, param=value
// words, argument vectors and the early boot command-line searches.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/string.h>
#include <kavro/cmdline.h>
#include <kavro/slab.h>
#include "host_layer.h"

namespace {

TEST(GetOption, ResultKinds)
{
	struct {
		const char *text;
		int ret;
		int value;
		size_t advance;
	} cases[] = {
		{"12", 1, 12, 2},
		{"12,3", 2, 12, 3},
		{"12-15", 3, 12, 2},
		{"-5,", 2, -5, 3},
		{"0x10 ", 1, 16, 4},
		{"010", 1, 8, 3},
		{"x", 0, 0, 0},
		{"-x", 0, 0, 0},
		{"", 0, 0, 0},
		{"4294967297", 1, 1, 10}, // truncated to int
	};
	for (const auto &c : cases) {
		std::string s = c.text;
		char *cur = s.data();
		int v = 0x7777;
		EXPECT_EQ(get_option(&cur, &v), c.ret) << c.text;
		EXPECT_EQ(cur, s.data() + c.advance) << c.text;
		if (c.ret) {
			EXPECT_EQ(v, c.value) << c.text;
		}
	}
	char *null_cur = nullptr;
	EXPECT_EQ(get_option(&null_cur, nullptr), 0);
	std::string s = "7,";
	char *cur = s.data();
	EXPECT_EQ(get_option(&cur, nullptr), 2);
}

std::vector<int> options(const char *text, int nints, std::string *rest = nullptr)
{
	std::vector<int> ints(nints ? nints : 1, -1);
	// Guard slots after the array show any store past its end.
	ints.resize(ints.size() + 4, -99);
	char *r = get_options(text, nints, ints.data());
	if (rest)
		*rest = r;
	for (size_t i = (nints ? nints : 1); i < ints.size(); i++)
		EXPECT_EQ(ints[i], -99) << "stored past the array for " << text;
	const int count = ints[0];
	EXPECT_GE(count, 0);
	if (nints) {
		EXPECT_LT(count, nints);
		return std::vector<int>(ints.begin(), ints.begin() + 1 + count);
	}
	return {count};
}

TEST(GetOptions, ListsAndRanges)
{
	std::string rest;
	EXPECT_EQ(options("1,3-5,9", 11, &rest), (std::vector<int>{5, 1, 3, 4, 5, 9}));
	EXPECT_EQ(rest, "");
	EXPECT_EQ(options("1,3-5,9", 0), (std::vector<int>{5}));
	EXPECT_EQ(options("1,2,3 tail", 11, &rest), (std::vector<int>{3, 1, 2, 3}));
	EXPECT_EQ(rest, " tail");
	EXPECT_EQ(options("-1,-2", 11), (std::vector<int>{2, -1, -2}));
	// Stops at something that is not a number.
	EXPECT_EQ(options("1,x,3", 11, &rest), (std::vector<int>{1, 1}));
	EXPECT_EQ(rest, "x,3");
	EXPECT_EQ(options("", 11), (std::vector<int>{0}));
	// A range whose end is below its start ends the list.
	EXPECT_EQ(options("1,5-3,7", 11), (std::vector<int>{1, 1}));
	EXPECT_EQ(options("4-4", 11), (std::vector<int>{1, 4}));
	// Fewer slots than numbers: only what fits, and the count says so.
	EXPECT_EQ(options("1,2,3,4", 3), (std::vector<int>{2, 1, 2}));
	EXPECT_EQ(options("1-100", 4), (std::vector<int>{3, 1, 2, 3}));
	EXPECT_EQ(options("7,1-100", 3), (std::vector<int>{2, 7, 1}));
	EXPECT_EQ(options("1-3", 4), (std::vector<int>{3, 1, 2, 3}));
	EXPECT_EQ(options("1-3", 3), (std::vector<int>{2, 1, 2}));
	EXPECT_EQ(options("1,2", 1), (std::vector<int>{0}));
	// Counting a huge range does not overflow.
	EXPECT_EQ(options("0-2147483647,0-2147483647", 0)[0], 2147483647 - 1);
}

TEST(Memparse, Suffixes)
{
	struct {
		const char *text;
		unsigned long long value;
		size_t end;
	} cases[] = {
		{"16M", 16ULL << 20, 3}, {"1x", 1, 1}, {"4k", 4096, 2}, {"4K", 4096, 2},
		{"2g", 2ULL << 30, 2}, {"3T", 3ULL << 40, 2}, {"1p", 1ULL << 50, 2},
		{"1E", 1ULL << 60, 2}, {"0x10m", 16ULL << 20, 5}, {"16", 16, 2},
		{"17E", 1ULL << 60, 3}, // the bits shifted out are lost
		{"M", 0, 1}, {"", 0, 0}, {"5KB", 5120, 2},
	};
	for (const auto &c : cases) {
		char *end;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ(end, c.text + c.end) << c.text;
	}
	EXPECT_EQ(memparse("2M", nullptr), 2ULL << 20);
}

TEST(ParseOptionStr, WholeWordsOnly)
{
	EXPECT_TRUE(parse_option_str("a,bc,d", "bc"));
	EXPECT_TRUE(parse_option_str("a,bc,d", "a"));
	EXPECT_TRUE(parse_option_str("a,bc,d", "d"));
	EXPECT_FALSE(parse_option_str("a,bc,d", "b"));
	EXPECT_FALSE(parse_option_str("a,bcd", "bc"));
	EXPECT_FALSE(parse_option_str("", "a"));
	EXPECT_FALSE(parse_option_str("abc", "abcd"));
	EXPECT_TRUE(parse_option_str("nopti,,x", "x"));
}

struct arg_word {
	std::string param;
	const char *val; // nullptr when none
};

std::vector<arg_word> split_args(const char *text)
{
	std::vector<char> buf(text, text + strlen(text) + 1);
	std::vector<arg_word> out;
	char *args = buf.data();
	while (*args) {
		char *param, *val;
		args = next_arg(args, &param, &val);
		EXPECT_GE(args, buf.data());
		EXPECT_LE(args, buf.data() + buf.size() - 1);
		out.push_back({param, val ? strdup(val) : nullptr});
	}
	return out;
}

void expect_words(const char *text, std::vector<std::pair<std::string, const char *>> want)
{
	auto got = split_args(text);
	ASSERT_EQ(got.size(), want.size()) << text;
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(got[i].param, want[i].first) << text << " word " << i;
		if (!want[i].second) {
			EXPECT_EQ(got[i].val, nullptr) << text << " word " << i;
		} else if (!got[i].val) {
			ADD_FAILURE() << text << " word " << i << ": no value";
		} else {
			EXPECT_STREQ(got[i].val, want[i].second) << text << " word " << i;
		}
		free(const_cast<char *>(got[i].val));
	}
}

TEST(NextArg, WordsValuesAndQuotes)
{
	expect_words("a=\"b c\" d", {{"a", "b c"}, {"d", nullptr}});
	expect_words("quiet  root=/dev/sda1\tx=", {{"quiet", nullptr}, {"root", "/dev/sda1"}, {"x", ""}});
	expect_words("\"a b\" c", {{"a b", nullptr}, {"c", nullptr}});
	expect_words("a=b=c", {{"a", "b=c"}});
	expect_words("x=\"unterminated y", {{"x", "unterminated y"}});
	expect_words("k=\"v\"w z", {{"k", "v\"w"}, {"z", nullptr}});
	expect_words("  lead", {{"lead", nullptr}});
	expect_words("p=\"\"", {{"p", ""}});
}

TEST(ArgvSplit, WordsWithoutQuoting)
{
	const long live = host::live_allocations();
	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, "  ab\tcd", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2);
	EXPECT_STREQ(argv[0], "ab");
	EXPECT_STREQ(argv[1], "cd");
	EXPECT_EQ(argv[2], nullptr);
	argv_free(argv);

	argv = argv_split(GFP_KERNEL, "\"a b\"", nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_STREQ(argv[0], "\"a");
	EXPECT_STREQ(argv[1], "b\"");
	EXPECT_EQ(argv[2], nullptr);
	argv_free(argv);

	argv = argv_split(GFP_KERNEL, " \n ", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 0);
	EXPECT_EQ(argv[0], nullptr);
	argv_free(argv);

	for (int n = 1; n <= 2; n++) {
		host::fail_nth_alloc(n);
		EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr) << n;
		host::fail_nth_alloc(0);
	}
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(CmdlineFindOptionBool, WordPositions)
{
	EXPECT_EQ(cmdline_find_option_bool("quiet nopti", "nopti"), 7);
	EXPECT_EQ(cmdline_find_option_bool("quiet nopti2", "nopti"), 0);
	EXPECT_EQ(cmdline_find_option_bool("nopti", "nopti"), 1);
	EXPECT_EQ(cmdline_find_option_bool("xnopti nopti", "nopti"), 8);
	EXPECT_EQ(cmdline_find_option_bool("nopti=1", "nopti"), 0);
	EXPECT_EQ(cmdline_find_option_bool("\x01nopti\x7f", "nopti"), 0);
	EXPECT_EQ(cmdline_find_option_bool("\x01nopti\x1f", "nopti"), 2);
	EXPECT_EQ(cmdline_find_option_bool("", "nopti"), 0);
	EXPECT_EQ(cmdline_find_option_bool("  ", "nopti"), 0);
	EXPECT_EQ(cmdline_find_option_bool("nopt", "nopti"), 0);
	EXPECT_EQ(cmdline_find_option_bool(nullptr, "nopti"), -1);
}

TEST(CmdlineFindOption, LastValueWins)
{
	char buf[16];
	EXPECT_EQ(cmdline_find_option("console=ttyS0 console=tty0", "console", buf, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "tty0");
	EXPECT_EQ(cmdline_find_option("a=1 mem=512M", "mem", buf, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "512M");
	EXPECT_EQ(cmdline_find_option("mem", "mem", buf, sizeof(buf)), -1);
	EXPECT_EQ(cmdline_find_option("xmem=1", "mem", buf, sizeof(buf)), -1);
	EXPECT_EQ(cmdline_find_option("mem=", "mem", buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(cmdline_find_option(nullptr, "mem", buf, sizeof(buf)), -1);

	// A long value is counted in full and cut to the buffer.
	char small[4];
	memset(small, '#', sizeof(small));
	EXPECT_EQ(cmdline_find_option("opt=abcdefgh", "opt", small, sizeof(small)), 8);
	EXPECT_STREQ(small, "abc");
	char none = '#';
	EXPECT_EQ(cmdline_find_option("opt=abc", "opt", &none, 0), 3);
	EXPECT_EQ(none, '#');
}

TEST(CmdlineFindOption, BoundedOnUnterminatedLines)
{
	// 4096 bytes without a terminator: only the first 2048 are looked at.
	std::vector<char> line(4096, 'x');
	const char word[] = " opt=abc";
	memcpy(line.data() + 3000, word, strlen(word));
	char buf[8];
	EXPECT_EQ(cmdline_find_option(line.data(), "opt", buf, sizeof(buf)), -1);
	EXPECT_EQ(cmdline_find_option_bool(line.data(), "x"), 0);

	// A word reaching the limit: its value is cut there.
	std::vector<char> line2(2048, 'y');
	memcpy(line2.data(), "v=", 2);
	char big[4096];
	EXPECT_EQ(cmdline_find_option(line2.data(), "v", big, sizeof(big)), 2046);
	EXPECT_EQ(strlen(big), 2046u);

	std::vector<char> line3(2048, ' ');
	memcpy(line3.data() + 2040, "flag", 4);
	EXPECT_EQ(cmdline_find_option_bool(line3.data(), "flag"), 2041);
	memcpy(line3.data() + 2044, "flag", 4);
	EXPECT_EQ(cmdline_find_option_bool(line3.data(), "flagflag"), 0);
}

} // namespace
