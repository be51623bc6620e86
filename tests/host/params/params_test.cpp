// The parameter parser and the typed parameters: words, quotes, dashes,
// levels and "--"; each type's set and get, arrays and fixed strings, and
// the errors the parser reports.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/moduleparam.h>
#include <kavro/string.h>
#include "host_layer.h"

extern int slab_state;

namespace {

using host::printk_clear;
using host::printk_log;

int v_int;
unsigned int v_hex;
unsigned char v_byte;
short v_short;
bool v_bool, v_inv, v_once;
int v_bint;
char *v_charp;
char v_str[8];
const struct kparam_string str_desc = {sizeof(v_str), v_str};
int v_arr[3];
unsigned int v_arr_n;
const struct kparam_array arr_desc = {3, sizeof(int), &v_arr_n, &param_ops_int, v_arr};
int v_late;

const struct kernel_param table[] = {
	{"num", nullptr, &param_ops_int, 0644, -1, 0, {&v_int}},
	{"hex", nullptr, &param_ops_hexint, 0644, -1, 0, {&v_hex}},
	{"small.byte", nullptr, &param_ops_byte, 0644, -1, 0, {&v_byte}},
	{"short_one", nullptr, &param_ops_short, 0644, -1, 0, {&v_short}},
	{"flag", nullptr, &param_ops_bool, 0644, -1, 0, {&v_bool}},
	{"noflag", nullptr, &param_ops_invbool, 0644, -1, 0, {&v_inv}},
	{"once", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, {&v_once}},
	{"bint", nullptr, &param_ops_bint, 0644, -1, 0, {&v_bint}},
	{"text", nullptr, &param_ops_charp, 0644, -1, 0, {&v_charp}},
	{"str", nullptr, &param_ops_string, 0644, -1, 0, {(void *)&str_desc}},
	{"arr", nullptr, &param_array_ops, 0644, -1, 0, {(void *)&arr_desc}},
	{"late", nullptr, &param_ops_int, 0644, 6, 0, {&v_late}},
	{"danger", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {&v_int}},
};
constexpr unsigned N = sizeof(table) / sizeof(table[0]);

const struct kernel_param *find(const char *name)
{
	for (const auto &p : table)
		if (!strcmp(p.name, name))
			return &p;
	return nullptr;
}

// Parses text (a copy) with the table; returns parse_args's result as an
// error number (0 for none) and the text after "--" through rest.
long parse(const char *text, std::string *rest = nullptr, s16 min = -1, s16 max = -1,
	   parse_unknown_fn unknown = nullptr)
{
	static char buf[512];
	strncpy(buf, text, sizeof(buf) - 1);
	char *r = parse_args("test", buf, table, N, min, max, nullptr, unknown);
	if (IS_ERR(r))
		return PTR_ERR(r);
	if (rest)
		*rest = r ? r : "(none)";
	return 0;
}

std::string get(const char *name)
{
	char buf[4096];
	const int n = param_attr_show(find(name), buf);
	return n < 0 ? "error " + std::to_string(n) : std::string(buf, n);
}

class Params : public ::testing::Test {
protected:
	void SetUp() override
	{
		v_int = v_bint = v_late = 0;
		v_hex = 0;
		v_byte = 0;
		v_short = 0;
		v_bool = v_inv = v_once = false;
		v_charp = nullptr;
		memset(v_str, 0, sizeof(v_str));
		memset(v_arr, 0, sizeof(v_arr));
		v_arr_n = 0;
		printk_clear();
	}
};

TEST_F(Params, NamesTakeDashesForUnderscoresAndBack)
{
	EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
	EXPECT_FALSE(parameq("ab", "abc"));
	EXPECT_TRUE(parameqn("abc", "abd", 2));
	EXPECT_TRUE(parameqn("x", "y", 0));

	EXPECT_EQ(parse("short-one=-7 small.byte=0x10"), 0);
	EXPECT_EQ(v_short, -7);
	EXPECT_EQ(v_byte, 16);
}

TEST_F(Params, WordsValuesAndQuotes)
{
	std::string rest;
	EXPECT_EQ(parse("  num=010 flag   text=\"a b c\" \"str=x y\" -- num=5 tail", &rest), 0);
	EXPECT_EQ(v_int, 8); // octal
	EXPECT_TRUE(v_bool);
	EXPECT_STREQ(v_charp, "a b c");
	EXPECT_STREQ(v_str, "x y");
	// Everything after "--" is left, even words that name parameters.
	EXPECT_EQ(rest, "num=5 tail");
	EXPECT_EQ(parse("num=1", &rest), 0);
	EXPECT_EQ(rest, "(none)");
}

TEST_F(Params, ErrorsAreReportedAndParsingGoesOn)
{
	const struct {
		const char *text;
		long err;
		const char *log;
	} cases[] = {
		{"num", -EINVAL, "test: `' invalid for parameter `num'"},
		{"num=abc", -EINVAL, "test: `abc' invalid for parameter `num'"},
		{"small.byte=256", -ERANGE, "test: `256' invalid for parameter `small.byte'"},
		{"nosuch=1", -ENOENT, "test: Unknown parameter `nosuch'"},
		{"flag=maybe", -EINVAL, "test: `maybe' invalid for parameter `flag'"},
		{"noflag", -EINVAL, "test: `' invalid for parameter `noflag'"},
		{"str=12345678", -ENOSPC, "test: `12345678' too large for parameter `str'"},
	};
	for (const auto &c : cases) {
		printk_clear();
		v_int = 0;
		// The word after the bad one is still set.
		std::string text = std::string(c.text) + " bint";
		EXPECT_EQ(parse(text.c_str()), c.err) << c.text;
		EXPECT_NE(strstr(printk_log(), c.log), nullptr) << c.text << ": " << printk_log();
		EXPECT_EQ(v_bint, 1) << c.text;
		v_bint = 0;
	}
	// The last error wins.
	EXPECT_EQ(parse("nosuch num=x"), -EINVAL);
}

int unknown_seen;
int count_unknown(char *param, char *val, const char *doing, void *arg)
{
	unknown_seen++;
	return strcmp(param, "bad") ? 0 : -EINVAL;
}

TEST_F(Params, LevelsAndUnknownWords)
{
	// A parameter of another level is consumed silently.
	EXPECT_EQ(parse("late=4 num=3"), 0);
	EXPECT_EQ(v_late, 0);
	EXPECT_EQ(v_int, 3);
	EXPECT_EQ(parse("late=4 num=9", nullptr, 6, 6), 0);
	EXPECT_EQ(v_late, 4);
	EXPECT_EQ(v_int, 3);

	unknown_seen = 0;
	EXPECT_EQ(parse("other=1 x bad", nullptr, -1, -1, count_unknown), -EINVAL);
	EXPECT_EQ(unknown_seen, 3);
}

TEST_F(Params, UnsafeParameterTaints)
{
	EXPECT_EQ(parse("danger=2"), 0);
	EXPECT_EQ(v_int, 2);
	EXPECT_NE(strstr(printk_log(), "Setting dangerous option danger - tainting kernel"), nullptr);
}

TEST_F(Params, TypesReadBackInTheirFormats)
{
	EXPECT_EQ(parse("num=-12 hex=10 small.byte=255 short_one=-32768 flag=n noflag=y bint=on text=hi str=1234567"),
		  0);
	EXPECT_EQ(get("num"), "-12\n");
	EXPECT_EQ(get("hex"), "0x00000a\n");
	EXPECT_EQ(get("small.byte"), "255\n");
	EXPECT_EQ(get("short_one"), "-32768\n");
	EXPECT_EQ(get("flag"), "N\n");
	EXPECT_FALSE(v_inv);
	EXPECT_EQ(get("noflag"), "Y\n");
	EXPECT_EQ(get("bint"), "1\n");
	EXPECT_EQ(get("text"), "hi\n");
	EXPECT_EQ(get("str"), "1234567\n");

	EXPECT_EQ(parse("short_one=32768"), -ERANGE);
	EXPECT_EQ(v_short, -32768);
}

TEST_F(Params, EnableOnlyBoolStaysOn)
{
	EXPECT_EQ(param_attr_store(find("once"), "N", 1), 1);
	EXPECT_EQ(param_attr_store(find("once"), "Y", 1), 1);
	EXPECT_EQ(param_attr_store(find("once"), "N", 1), -EROFS);
	EXPECT_EQ(get("once"), "Y\n");
}

TEST_F(Params, ArraysTakeCommaSeparatedElements)
{
	EXPECT_EQ(parse("arr=1,-2,0x3"), 0);
	EXPECT_EQ(v_arr_n, 3u);
	EXPECT_EQ(get("arr"), "1,-2,3\n");

	printk_clear();
	EXPECT_EQ(parse("arr=1,2,3,4"), -EINVAL);
	EXPECT_NE(strstr(printk_log(), "arr: can only take 3 arguments"), nullptr);

	EXPECT_EQ(parse("arr=5"), 0);
	EXPECT_EQ(get("arr"), "5\n");
	// A bad element fails the whole value.
	EXPECT_EQ(parse("arr=5,x"), -EINVAL);
	EXPECT_EQ(parse("arr=,"), -EINVAL);
}

TEST_F(Params, StringsAndTextPointers)
{
	printk_clear();
	EXPECT_EQ(param_attr_store(find("str"), "abcdefgh", 8), -ENOSPC);
	EXPECT_NE(strstr(printk_log(), "str: string doesn't fit in 7 chars."), nullptr);
	EXPECT_STREQ(v_str, "");

	std::string longtext(1025, 'a');
	printk_clear();
	EXPECT_EQ(param_attr_store(find("text"), longtext.c_str(), longtext.size()), -ENOSPC);
	EXPECT_NE(strstr(printk_log(), "text: string parameter too long"), nullptr);

	// Before the allocator is up the value points into the text; later it
	// is a copy, released when replaced or freed.
	char boot[] = "early";
	EXPECT_EQ(param_attr_store(find("text"), boot, 5), 5);
	EXPECT_EQ(v_charp, boot);
	const int saved = slab_state;
	slab_state = 3;
	char value[] = "copied";
	EXPECT_EQ(param_attr_store(find("text"), value, 6), 6);
	EXPECT_NE(v_charp, value);
	EXPECT_STREQ(v_charp, "copied");
	EXPECT_EQ(param_attr_store(find("text"), "again", 5), 5);
	EXPECT_STREQ(v_charp, "again");
	module_destroy_params(find("text"), 1);
	slab_state = saved;
	v_charp = nullptr;
}

TEST_F(Params, UintMinmax)
{
	unsigned int v = 7;
	const struct kernel_param kp = {"u", nullptr, &param_ops_uint, 0644, -1, 0, {&v}};
	EXPECT_EQ(param_set_uint_minmax(nullptr, &kp, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax("11", &kp, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax("0", &kp, 1, 10), -EINVAL);
	EXPECT_EQ(v, 7u);
	EXPECT_EQ(param_set_uint_minmax("10", &kp, 1, 10), 0);
	EXPECT_EQ(v, 10u);
}

} // namespace
