// Tests of the string helpers: sizes, escaping, trimming, matching and the
// allocating helpers.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/string.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string_helpers.h>
#include "host_layer.h"

namespace {

std::string size_text(u64 size, u64 blk, unsigned int units)
{
	char buf[32];
	const int n = string_get_size(size, blk, units, buf, sizeof(buf));
	EXPECT_EQ(static_cast<size_t>(n), strlen(buf));
	return buf;
}

TEST(StringGetSize, ThreeSignificantDigits)
{
	EXPECT_EQ(size_text(1, 4096, STRING_UNITS_2), "4.00 KiB");
	EXPECT_EQ(size_text(1234567, 1, STRING_UNITS_10), "1.23 MB");
	// Rounding carries into the integer part but never to the next unit.
	EXPECT_EQ(size_text(999999, 1, STRING_UNITS_10), "1000 kB");
	EXPECT_EQ(size_text(1, 4096, STRING_UNITS_2 | STRING_UNITS_NO_SPACE | STRING_UNITS_NO_BYTES),
		  "4.00Ki");
	EXPECT_EQ(size_text(0, 512, STRING_UNITS_2), "0 B");
	EXPECT_EQ(size_text(512, 0, STRING_UNITS_10), "0 B");
	EXPECT_EQ(size_text(999, 1, STRING_UNITS_10), "999 B");
	EXPECT_EQ(size_text(1000, 1, STRING_UNITS_10), "1.00 kB");
	EXPECT_EQ(size_text(1023, 1, STRING_UNITS_2), "1023 B");
	EXPECT_EQ(size_text(1536, 1, STRING_UNITS_2), "1.50 KiB");
	EXPECT_EQ(size_text(12345, 1, STRING_UNITS_10), "12.3 kB");
	EXPECT_EQ(size_text(123456, 1, STRING_UNITS_10), "123 kB");
	// 2^32 blocks of 2^32 bytes: both factors are reduced before multiplying.
	EXPECT_EQ(size_text(1ULL << 32, 1ULL << 32, STRING_UNITS_2), "16.0 EiB");
	EXPECT_EQ(size_text(~0ULL, ~0ULL, STRING_UNITS_10 | STRING_UNITS_NO_SPACE), "340UNKB");
	EXPECT_EQ(size_text(2000000000000ULL, 512, STRING_UNITS_10), "1.02 PB");
	// The result is snprintf's: the full length even when cut.
	char small[4];
	EXPECT_EQ(string_get_size(1234567, 1, STRING_UNITS_10, small, sizeof(small)), 7);
	EXPECT_STREQ(small, "1.2");
}

std::string unescape(const std::string &in, unsigned int flags, size_t size = 0)
{
	std::vector<char> src(in.begin(), in.end());
	src.push_back('\0');
	std::vector<char> dst(in.size() + 8, '#');
	const int n = string_unescape(src.data(), dst.data(), size, flags);
	EXPECT_EQ(dst[n], '\0');
	if (size) {
		EXPECT_LT(static_cast<size_t>(n), size);
	}
	return std::string(dst.data(), n);
}

TEST(StringUnescape, Classes)
{
	EXPECT_EQ(unescape("\\x41\\101\\n", UNESCAPE_ANY), "AA\n");
	EXPECT_EQ(unescape("\\x41\\101\\n", UNESCAPE_ANY, 2), "\\");
	EXPECT_EQ(unescape("ab", UNESCAPE_ANY, 2), "a");
	EXPECT_EQ(unescape("ab", UNESCAPE_ANY, 1), "");
	EXPECT_EQ(unescape("\\t\\f\\r\\v", UNESCAPE_SPACE), "\t\f\r\v");
	EXPECT_EQ(unescape("\\\"\\\\\\a\\e", UNESCAPE_SPECIAL), "\"\\\a\033");
	// Only the enabled classes are decoded; others stay as they are.
	EXPECT_EQ(unescape("\\n\\x41", UNESCAPE_HEX), "\\nA");
	EXPECT_EQ(unescape("\\n\\x41", UNESCAPE_SPACE), "\n\\x41");
	// \x needs at least one digit and takes at most two.
	EXPECT_EQ(unescape("\\xg", UNESCAPE_ANY), "\\xg");
	EXPECT_EQ(unescape("\\x4", UNESCAPE_ANY), "\x04");
	EXPECT_EQ(unescape("\\x414", UNESCAPE_ANY), "A4");
	// Octal: up to three digits, none more once the value reached 32.
	EXPECT_EQ(unescape("\\0", UNESCAPE_OCTAL), std::string(1, '\0'));
	EXPECT_EQ(unescape("\\1012", UNESCAPE_OCTAL), "A2");
	EXPECT_EQ(unescape("\\777", UNESCAPE_OCTAL), "?7");
	EXPECT_EQ(unescape("\\8", UNESCAPE_OCTAL), "\\8");
	// A trailing backslash is an ordinary character.
	EXPECT_EQ(unescape("a\\", UNESCAPE_ANY), "a\\");
	EXPECT_EQ(unescape("\\q", UNESCAPE_ANY), "\\q");
}

TEST(StringUnescape, InPlace)
{
	char buf[] = "a\\tb\\x41";
	EXPECT_EQ(string_unescape_inplace(buf, UNESCAPE_ANY), 4);
	EXPECT_STREQ(buf, "a\tbA");
}

std::string escape(const std::string &in, unsigned int flags, const char *only = nullptr)
{
	const int need = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
	std::vector<char> out(need + 1, '#');
	EXPECT_EQ(string_escape_mem(in.data(), in.size(), out.data(), need, flags, only), need);
	EXPECT_EQ(out[need], '#');
	return std::string(out.data(), need);
}

TEST(StringEscapeMem, Classes)
{
	EXPECT_EQ(escape("\xff", ESCAPE_OCTAL), "\\377");
	EXPECT_EQ(escape("\xff", ESCAPE_HEX), "\\xff");
	// With the printable flag a Latin-1 letter passes unchanged.
	EXPECT_EQ(escape("\xe9", ESCAPE_NP | ESCAPE_HEX), "\xe9");
	EXPECT_EQ(escape("\xe9", ESCAPE_NAP | ESCAPE_HEX), "\\xe9");
	EXPECT_EQ(escape("\xe9\x01", ESCAPE_NA | ESCAPE_HEX), "\\xe9\x01");
	EXPECT_EQ(escape("\t\n\v\f\r", ESCAPE_SPACE), "\\t\\n\\v\\f\\r");
	EXPECT_EQ(escape("\\\"\a\033", ESCAPE_SPECIAL), "\\\\\\\"\\a\\e");
	EXPECT_EQ(escape(std::string("a\0b", 3), ESCAPE_NULL), "a\\0b");
	// Classes in order: white space before octal.
	EXPECT_EQ(escape("\n\x01", ESCAPE_ANY), "\\n\\001");
	// A byte no enabled escape covers is copied.
	EXPECT_EQ(escape("\x01z", ESCAPE_SPACE), "\x01z");
	// Octal wins over hexadecimal.
	EXPECT_EQ(escape("\x01", ESCAPE_OCTAL | ESCAPE_HEX), "\\001");
	EXPECT_EQ(escape("abc", ESCAPE_HEX), "\\x61\\x62\\x63");
}

TEST(StringEscapeMem, OnlySet)
{
	// Restricting: bytes outside the set pass, those inside are escaped.
	EXPECT_EQ(escape("a\tb\n", ESCAPE_SPACE, "\n"), "a\tb\\n");
	EXPECT_EQ(escape("ab", ESCAPE_HEX, "a"), "\\x61b");
	// The pass rules still apply to the set's own characters.
	EXPECT_EQ(escape("ab", ESCAPE_HEX | ESCAPE_NP, "a"), "ab");
	// Appending: the set is escaped in addition to what the rules escape.
	EXPECT_EQ(escape("ab\x01", ESCAPE_HEX | ESCAPE_NP | ESCAPE_APPEND, "a"), "\\x61b\\x01");
	// An empty set restricts nothing.
	EXPECT_EQ(escape("a\n", ESCAPE_SPACE, ""), "a\\n");
	// The set's terminator is not one of its characters.
	EXPECT_EQ(escape(std::string("\0\n", 2), ESCAPE_NULL | ESCAPE_SPACE, "\n"), std::string("\0\\n", 3));
}

TEST(StringEscapeMem, OutputIsCutButCounted)
{
	const char in[] = "\x01\x02";
	for (size_t osz = 0; osz <= 8; osz++) {
		char out[16];
		memset(out, '#', sizeof(out));
		EXPECT_EQ(string_escape_mem(in, 2, out, osz, ESCAPE_HEX, nullptr), 8);
		EXPECT_EQ(std::string(out, osz), std::string("\\x01\\x02").substr(0, osz));
		EXPECT_EQ(out[osz], '#');
	}
}

TEST(Quotable, EscapesControlCharacters)
{
	const long live = host::live_allocations();
	char *q = kstrdup_quotable("a\tb\"c\\d\xe9", GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "a\\x09b\\x22c\\x5cd\xe9");
	kfree(q);
	EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
	host::fail_nth_alloc(1);
	EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::live_allocations(), live);
	EXPECT_EQ(host::warn_count(), 0);
}

} // namespace

// The test's own task argument area and file path, in place of the process
// and file layers.
namespace {
std::string fake_cmdline;
const char *fake_path;
} // namespace

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	const int n = std::min<int>(fake_cmdline.size(), buflen);
	memcpy(buffer, fake_cmdline.data(), n);
	return n;
}

char *file_path(struct file *file, char *buf, int buflen)
{
	if (!fake_path)
		return ERR_PTR<char>(-ENAMETOOLONG);
	const int len = strlen(fake_path) + 1;
	if (len > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	// Built at the end of the buffer, as the path walk does.
	memcpy(buf + buflen - len, fake_path, len);
	return buf + buflen - len;
}

namespace {

TEST(Quotable, Cmdline)
{
	const long live = host::live_allocations();
	fake_cmdline = std::string("ls\0-l\0a\tb\0\0\0", 12);
	char *q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "ls -l a\\x09b");
	kfree(q);

	fake_cmdline.clear();
	q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "");
	kfree(q);

	// A command line longer than the buffer is cut at 4095 bytes.
	fake_cmdline = std::string(5000, 'x');
	q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(strlen(q), 4095u);
	kfree(q);

	host::fail_nth_alloc(1);
	EXPECT_EQ(kstrdup_quotable_cmdline(nullptr, GFP_KERNEL), nullptr);
	host::fail_nth_alloc(2);
	EXPECT_EQ(kstrdup_quotable_cmdline(nullptr, GFP_KERNEL), nullptr);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(Quotable, File)
{
	const long live = host::live_allocations();
	auto *f = reinterpret_cast<struct file *>(0x1000);
	char *q = kstrdup_quotable_file(nullptr, GFP_KERNEL);
	EXPECT_STREQ(q, "<unknown>");
	kfree(q);

	fake_path = "/tmp/a\nb";
	q = kstrdup_quotable_file(f, GFP_KERNEL);
	EXPECT_STREQ(q, "/tmp/a\\x0ab");
	kfree(q);

	fake_path = nullptr;
	q = kstrdup_quotable_file(f, GFP_KERNEL);
	EXPECT_STREQ(q, "<too_long>");
	kfree(q);

	host::fail_nth_alloc(1);
	q = kstrdup_quotable_file(f, GFP_KERNEL);
	EXPECT_STREQ(q, "<no_memory>");
	kfree(q);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(Trim, SkipSpacesAndStrim)
{
	EXPECT_STREQ(skip_spaces(" \t\n x "), "x ");
	EXPECT_STREQ(skip_spaces(""), "");
	char a[] = "  hello world \n\t";
	char *r = strim(a);
	EXPECT_STREQ(r, "hello world");
	EXPECT_EQ(r, a + 2);
	char b[] = "   ";
	r = strim(b);
	EXPECT_STREQ(r, "");
	char c[] = "";
	EXPECT_EQ(strim(c), c);
	char d[] = "x";
	EXPECT_STREQ(strim(d), "x");
}

TEST(Replace, StrreplaceAndCopy)
{
	char s[] = "a/b/c";
	EXPECT_EQ(strreplace(s, '/', '!'), s);
	EXPECT_STREQ(s, "a!b!c");
	const long live = host::live_allocations();
	char *d = kstrdup_and_replace("x.y.z", '.', '_', GFP_KERNEL);
	EXPECT_STREQ(d, "x_y_z");
	kfree(d);
	host::fail_nth_alloc(1);
	EXPECT_EQ(kstrdup_and_replace("x", 'x', 'y', GFP_KERNEL), nullptr);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(Matching, SysfsStreqAndTables)
{
	EXPECT_TRUE(sysfs_streq("abc", "abc"));
	EXPECT_TRUE(sysfs_streq("abc", "abc\n"));
	EXPECT_TRUE(sysfs_streq("abc\n", "abc"));
	EXPECT_FALSE(sysfs_streq("abc", "ab"));
	EXPECT_FALSE(sysfs_streq("abc", "abc\n\n"));
	EXPECT_FALSE(sysfs_streq("abc\n", "abc\n\n\n"));
	EXPECT_FALSE(sysfs_streq("ab", "abc\n"));
	EXPECT_TRUE(sysfs_streq("", "\n"));

	const char *const table[] = {"off", "on", nullptr, "auto"};
	EXPECT_EQ(__sysfs_match_string(table, 4, "on\n"), 1);
	EXPECT_EQ(__sysfs_match_string(table, 4, "off"), 0);
	// A null entry ends the table.
	EXPECT_EQ(__sysfs_match_string(table, 4, "auto"), -EINVAL);
	EXPECT_EQ(__sysfs_match_string(table, 1, "on"), -EINVAL);
	EXPECT_EQ(match_string(table, 4, "on"), 1);
	EXPECT_EQ(match_string(table, 4, "on\n"), -EINVAL);
	EXPECT_EQ(match_string(table, 4, "auto"), -EINVAL);
	const char *const full[] = {"a", "b"};
	EXPECT_EQ(sysfs_match_string(full, "b\n"), 1);
}

TEST(MemcpyAndPad, PadsOrCuts)
{
	char d[8];
	memcpy_and_pad(d, sizeof(d), "abc", 3, '*');
	EXPECT_EQ(std::string(d, 8), "abc*****");
	memcpy_and_pad(d, 4, "0123456789", 10, '*');
	EXPECT_EQ(std::string(d, 8), "0123****");
}

TEST(ParseIntArrayUser, CountThenValues)
{
	const long live = host::live_allocations();
	int *array = nullptr;
	const char text[] = "1,2,3";
	ASSERT_EQ(parse_int_array_user(text, 5, &array), 0);
	ASSERT_NE(array, nullptr);
	EXPECT_EQ(array[0], 3);
	EXPECT_EQ(array[1], 1);
	EXPECT_EQ(array[2], 2);
	EXPECT_EQ(array[3], 3);
	kfree(array);

	// Only count bytes are read: the user text need not be terminated.
	const char unterminated[] = {'7', ',', '8', '-', '1', '0', ',', '9'};
	ASSERT_EQ(parse_int_array_user(unterminated, 6, &array), 0);
	EXPECT_EQ(array[0], 4);
	EXPECT_EQ(std::vector<int>(array + 1, array + 5), (std::vector<int>{7, 8, 9, 10}));
	kfree(array);

	array = nullptr;
	EXPECT_EQ(parse_int_array_user("abc", 3, &array), -ENOENT);
	EXPECT_EQ(parse_int_array_user("", 0, &array), -ENOENT);
	EXPECT_EQ(parse_int_array_user(reinterpret_cast<const char *>(8), 3, &array), -EFAULT);
	host::fail_nth_alloc(1);
	EXPECT_EQ(parse_int_array_user(text, 5, &array), -ENOMEM);
	host::fail_nth_alloc(2);
	EXPECT_EQ(parse_int_array_user(text, 5, &array), -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(array, nullptr);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(StrArray, AllocatesAndFreesEverything)
{
	const long live = host::live_allocations();
	char **a = kasprintf_strarray(GFP_KERNEL, "gpio", 3);
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a[0], "gpio-0");
	EXPECT_STREQ(a[2], "gpio-2");
	EXPECT_EQ(a[3], nullptr);
	kfree_strarray(a, 3);
	kfree_strarray(nullptr, 3);
	EXPECT_EQ(host::live_allocations(), live);

	// A failure at any allocation leaves nothing behind.
	for (int n = 1; n <= 4; n++) {
		host::fail_nth_alloc(n);
		EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "p", 3), nullptr) << n;
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::live_allocations(), live) << n;
	}
	a = kasprintf_strarray(GFP_KERNEL, "none", 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a[0], nullptr);
	kfree_strarray(a, 0);
	EXPECT_EQ(host::live_allocations(), live);
}

} // namespace

// A device's managed records, in place of the driver model: released when
// the test says the device goes away.
namespace {
struct fake_devres {
	dr_release_t release;
	const char *name;
	struct device *dev;
	bool added;
	alignas(8) unsigned char data[32];
};
std::vector<fake_devres *> devres_records;
} // namespace

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	if (size > sizeof(fake_devres::data))
		return nullptr;
	auto *dr = static_cast<fake_devres *>(kzalloc(sizeof(fake_devres), gfp));
	if (!dr)
		return nullptr;
	dr->release = release;
	dr->name = name;
	devres_records.push_back(dr);
	return dr->data;
}

static fake_devres *record_of(void *res)
{
	return reinterpret_cast<fake_devres *>(static_cast<unsigned char *>(res) - offsetof(fake_devres, data));
}

void devres_add(struct device *dev, void *res)
{
	record_of(res)->dev = dev;
	record_of(res)->added = true;
}

void devres_free(void *res)
{
	fake_devres *dr = record_of(res);
	std::erase(devres_records, dr);
	kfree(dr);
}

namespace {

void release_device(struct device *dev)
{
	for (auto it = devres_records.begin(); it != devres_records.end();) {
		fake_devres *dr = *it;
		if (dr->dev == dev) {
			dr->release(dev, dr->data);
			kfree(dr);
			it = devres_records.erase(it);
		} else {
			++it;
		}
	}
}

TEST(StrArray, ManagedByTheDevice)
{
	const long live = host::live_allocations();
	auto *dev = reinterpret_cast<struct device *>(0x2000);
	char **a = devm_kasprintf_strarray(dev, "pin", 2);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_STREQ(a[1], "pin-1");
	ASSERT_EQ(devres_records.size(), 1u);
	EXPECT_STREQ(devres_records[0]->name, "devm_kfree_strarray");
	EXPECT_TRUE(devres_records[0]->added);
	release_device(dev);
	EXPECT_EQ(host::live_allocations(), live);

	for (int n = 1; n <= 3; n++) {
		host::fail_nth_alloc(n);
		a = devm_kasprintf_strarray(dev, "pin", 1);
		host::fail_nth_alloc(0);
		ASSERT_TRUE(IS_ERR(a)) << n;
		EXPECT_EQ(PTR_ERR(a), -ENOMEM);
		EXPECT_TRUE(devres_records.empty());
		EXPECT_EQ(host::live_allocations(), live) << n;
	}
}

} // namespace
