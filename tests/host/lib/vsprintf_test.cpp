// The printf engine: dialect, padding, truncation, once-only warnings and
// the allocating forms, checked against hand-written texts and, where the
// dialect agrees with C, against the host C library.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {
// The C library's formatter, taken before the kernel headers give the name
// snprintf to the kernel's own.
using snprintf_fn = int (*)(char *, size_t, const char *, ...);
const snprintf_fn libc_snprintf = ::snprintf;
} // namespace

#include <kavro/gfp.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include "host_layer.h"

namespace {

constexpr size_t OUT = 512;

__printf(1, 2) std::string kfmt(const char *fmt, ...)
{
	char buf[OUT];
	va_list ap;

	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	EXPECT_GE(n, 0);
	EXPECT_LT(static_cast<size_t>(n), sizeof(buf)) << fmt;
	n = n < static_cast<int>(OUT) ? n : OUT - 1;
	EXPECT_EQ(buf[n], '\0') << fmt;
	return std::string(buf, n);
}

// The same, for formats the compiler's checker would reject on purpose.
std::string kfmt_raw(const char *fmt, ...)
{
	char buf[OUT];
	va_list ap;

	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return std::string(buf, n < static_cast<int>(OUT) ? n : OUT - 1);
}

int snprintf_raw(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

size_t count_of(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
		n++;
	return n;
}

class VsprintfTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::printk_clear();
		host::fail_nth_alloc(0);
	}
	void TearDown() override { host::fail_nth_alloc(0); }
};

TEST_F(VsprintfTest, TruncationReturnsFullLengthAndTerminates)
{
	char buf[8];

	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(snprintf(buf, 4, "%s", "0123456789"), 10);
	EXPECT_STREQ(buf, "012");
	EXPECT_EQ(buf[4], 'X');

	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(snprintf(buf, 0, "%s", "0123456789"), 10);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(snprintf(nullptr, 0, "%d%s", 12345, "67890"), 10);

	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(scnprintf(buf, 4, "%s", "0123456789"), 3);
	EXPECT_STREQ(buf, "012");
	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(scnprintf(buf, 0, "%s", "0123456789"), 0);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "%d", 42), 2);
	EXPECT_STREQ(buf, "42");
	EXPECT_EQ(scnprintf(buf, 1, "abc"), 0);
	EXPECT_STREQ(buf, "");

	// Exactly full: the last character gives way to the terminator.
	EXPECT_EQ(snprintf(buf, 5, "abcde"), 5);
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(snprintf(buf, 6, "abcde"), 5);
	EXPECT_STREQ(buf, "abcde");
	// A cut in the middle of literal text, of a number and of padding.
	EXPECT_EQ(snprintf(buf, 3, "ab%dcd", 7), 5);
	EXPECT_STREQ(buf, "ab");
	EXPECT_EQ(snprintf(buf, 4, "%08d", -1234), 8);
	EXPECT_STREQ(buf, "-00");
	EXPECT_EQ(snprintf(buf, 4, "%-6dZ", 1), 7);
	EXPECT_STREQ(buf, "1  ");
}

TEST_F(VsprintfTest, SprintfAndVsprintfStoreEverything)
{
	char stack_buf[64];
	EXPECT_EQ(sprintf(stack_buf, "%s=%d,%#x", "key", -5, 0xbeefU), 13);
	EXPECT_STREQ(stack_buf, "key=-5,0xbeef");

	std::vector<char> heap(300, 'X');
	EXPECT_EQ(sprintf(heap.data(), "%-200s|%llu", "left", 18446744073709551615ULL), 221);
	EXPECT_EQ(std::string(heap.data()), std::string("left") + std::string(196, ' ') + "|18446744073709551615");
	EXPECT_EQ(heap[222], 'X');
}

// A buffer near the top of the address space: buf + size passes the top,
// and the limit must stop there instead of wrapping below buf.
TEST_F(VsprintfTest, LimitThatWrapsStopsAtTheTop)
{
	const uintptr_t base = 0xfff00000U;
	const size_t len = 0x10000;
	void *map = mmap(reinterpret_cast<void *>(base), len, PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	if (map == MAP_FAILED)
		GTEST_SKIP() << "no mapping near the top of the address space";
	ASSERT_EQ(reinterpret_cast<uintptr_t>(map), base);

	char *buf = static_cast<char *>(map) + 0xff00;
	std::fill_n(buf, 64, 'X');
	EXPECT_EQ(sprintf(buf, "%s-%d|%5s", "top", 7, "ab"), 11);
	EXPECT_EQ(std::string(buf), "top-7|   ab");
	EXPECT_EQ(buf[12], 'X');
	EXPECT_EQ(snprintf(buf, 0x100000, "%x", 0xcafeU), 4);
	EXPECT_EQ(std::string(buf), "cafe");
	EXPECT_EQ(host::warn_count(), 0);
	munmap(map, len);
}

TEST_F(VsprintfTest, OversizedBufferSizeWarnsOnceAndStoresNothing)
{
	char buf[8];

	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(snprintf(buf, 0x80000000U, "abc"), 0);
	EXPECT_EQ(snprintf(buf, SIZE_MAX, "abc"), 0);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(host::warn_count(), 1);
	// The largest accepted size still formats.
	EXPECT_EQ(snprintf(buf, 0x7fffffff, "abc"), 3);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(host::warn_count(), 1);
}

struct int_case {
	const char *fmt;
	int value;
	const char *want;
};

TEST_F(VsprintfTest, IntegerFlagsWidthsAndPrecisions)
{
	static const int_case cases[] = {
		{"%5d", -42, "  -42"},
		{"%-5d", -42, "-42  "},
		{"%05d", -42, "-0042"},
		{"%+d", 0, "+0"},
		{"% d", 7, " 7"},
		{"%+ d", 7, "+7"},
		{"% 05d", 7, " 0007"},
		{"%-05d", -42, "-42  "},
		{"%#x", 255, "0xff"},
		{"%#X", 255, "0XFF"},
		{"%#o", 8, "010"},
		{"%#o", 0, "0"},
		{"%#5o", 0, "    0"},
		{"%#10x", 1, "       0x1"},
		{"%#010x", 1, "0x00000001"},
		{"%#-10x|", 1, "0x1       |"},
		{"%.3d", 5, "005"},
		{"%.3d", -5, "-005"},
		{"%8.3d", -5, "    -005"},
		{"%-8.3d|", 5, "005     |"},
		{"%.0d", 0, "0"},
		{"%.d", 0, "0"},
		{"%2d", 100, "100"},
		{"%i", INT_MIN, "-2147483648"},
		{"%d", INT_MAX, "2147483647"},
		{"%u", -1, "4294967295"},
		{"%+u", 5, "5"},
		{"%x", -1, "ffffffff"},
		{"%X", 0xabcdef, "ABCDEF"},
		{"%o", -1, "37777777777"},
		{"%hhd", 255, "-1"},
		{"%hhu", 257, "1"},
		{"%hhx", -1, "ff"},
		{"%hu", 65537, "1"},
		{"%hd", 65535, "-1"},
		{"%hx", 0x12345, "2345"},
		{"%%%d%%", 3, "%3%"},
		// Where this dialect leaves C: "#" prefixes a zero in
		// hexadecimal, "0" pads with a precision too, "#" and a
		// precision together still add the octal "0".
		{"%#x", 0, "0x0"},
		{"%05.3d", 5, "00005"},
		{"%#.3o", 8, "0010"},
	};

	for (const auto &c : cases) {
		char buf[64];
		int n = snprintf(buf, sizeof(buf), c.fmt, c.value);
		EXPECT_STREQ(buf, c.want) << c.fmt << " of " << c.value;
		EXPECT_EQ(n, static_cast<int>(std::string(c.want).size())) << c.fmt;
	}
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(VsprintfTest, DigitWidthsAndPrecisionsWrapInTheirFields)
{
	// Widths from digits are kept in 24 bits, precisions in 16 bits,
	// silently wrapping; a negative precision counts as 0.
	EXPECT_EQ(kfmt("[%16777220d]", 5), "[   5]");
	EXPECT_EQ(kfmt("[%8388609d]", 5), "[5]");
	EXPECT_EQ(kfmt("[%8388608c]", 'z'), "[z]");
	EXPECT_EQ(kfmt_raw("[%4294967299d]", 5), "[  5]");
	EXPECT_EQ(kfmt("[%.65539d]", 5), "[005]");
	EXPECT_EQ(kfmt("[%.40000d]", 5), "[5]");
	EXPECT_EQ(kfmt("[%.40000s]", "abc"), "[]");
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(VsprintfTest, WideIntegerTypes)
{
	EXPECT_EQ(kfmt("%lld", LLONG_MIN), "-9223372036854775808");
	EXPECT_EQ(kfmt("%lld", LLONG_MAX), "9223372036854775807");
	EXPECT_EQ(kfmt("%llu", ULLONG_MAX), "18446744073709551615");
	EXPECT_EQ(kfmt("%llx", ULLONG_MAX), "ffffffffffffffff");
	EXPECT_EQ(kfmt("%llo", ULLONG_MAX), "1777777777777777777777");
	EXPECT_EQ(kfmt("%#llo", ULLONG_MAX), "01777777777777777777777");
	EXPECT_EQ(kfmt("%#llX", 0x123456789abcdefULL), "0X123456789ABCDEF");
	EXPECT_EQ(kfmt("%26lld|", LLONG_MIN), "      -9223372036854775808|");
	EXPECT_EQ(kfmt("%ld %lu %lx", LONG_MIN, ULONG_MAX, -1L), "-2147483648 4294967295 ffffffff");
	EXPECT_EQ(kfmt_raw("%Ld %Lu", -1LL, ULLONG_MAX), "-1 18446744073709551615");
	// size and pointer difference: signed only for %d and %i.
	EXPECT_EQ(kfmt("%zd %zu %zx", static_cast<ssize_t>(-1), static_cast<size_t>(-1), static_cast<size_t>(-1)),
		  "-1 4294967295 ffffffff");
	EXPECT_EQ(kfmt("%td %tx %tu", static_cast<ptrdiff_t>(-5), static_cast<ptrdiff_t>(-1),
		       static_cast<ptrdiff_t>(-1)),
		  "-5 ffffffff 4294967295");
	// Arguments of mixed sizes stay in step.
	EXPECT_EQ(kfmt("%hhd|%lld|%d|%llu|%c", -3, -2LL, 7, 1ULL << 40, 'q'), "-3|-2|7|1099511627776|q");
}

// Every decimal path (short values, the four-digit groups, the leading-zero
// strip) against the C library.
TEST_F(VsprintfTest, DecimalConversionMatchesHostLibrary)
{
	std::vector<unsigned long long> values;
	unsigned long long p = 1;
	for (int k = 0; k <= 19; k++, p *= 10) {
		values.push_back(p - 1);
		values.push_back(p);
		values.push_back(p + 1);
		values.push_back(p * 9 + p - 1);
	}
	for (int k = 0; k < 64; k++) {
		values.push_back((1ULL << k) - 1);
		values.push_back(1ULL << k);
		values.push_back((1ULL << k) + 1);
	}
	for (unsigned long long groups : {0xffff000000000000ULL, 0x0000ffff00000000ULL, 0x00000000ffff0000ULL,
					  0xffffffffffff0000ULL, 0x0001000100010001ULL, 999999999999ULL,
					  1000000000000ULL, 100000000ULL, 99999999ULL, 18446744073709551615ULL})
		values.push_back(groups);
	std::mt19937_64 rng(20240611);
	for (int i = 0; i < 20000; i++)
		values.push_back(rng() >> (rng() % 64));

	for (unsigned long long v : values) {
		char want[32], got[32];
		libc_snprintf(want, sizeof(want), "%llu", v);
		ASSERT_EQ(snprintf(got, sizeof(got), "%llu", v), static_cast<int>(std::string(want).size()));
		ASSERT_STREQ(got, want) << "%llu";
		libc_snprintf(want, sizeof(want), "%lld", static_cast<long long>(v));
		snprintf(got, sizeof(got), "%lld", static_cast<long long>(v));
		ASSERT_STREQ(got, want) << "%lld";
		if (v <= UINT_MAX) {
			libc_snprintf(want, sizeof(want), "%u", static_cast<unsigned>(v));
			snprintf(got, sizeof(got), "%u", static_cast<unsigned>(v));
			ASSERT_STREQ(got, want) << "%u";
		}
	}
}

// Where this dialect and C agree (see the predicate), every combination of
// flags, width, precision, qualifier and conversion must give C's text, in
// full and when cut.
TEST_F(VsprintfTest, IntegerFormatsMatchHostLibrary)
{
	static const char *const flag_chars = "-+ #0";
	static const char *const widths[] = {"", "1", "6", "25"};
	static const int precisions[] = {-1, 0, 1, 4, 21};
	static const std::string qualifiers[] = {"", "hh", "h", "l", "ll", "z"};
	static const char convs[] = "diuoxX";
	static const long long values[] = {0, 1, -1, 8, -42, 255, 65535, 100000000, INT_MIN,
					   4294967296LL, 123456789012345LL, LLONG_MIN, LLONG_MAX};
	int compared = 0;

	for (unsigned fl = 0; fl < 32; fl++) {
		std::string flags;
		for (int b = 0; b < 5; b++)
			if (fl & (1U << b))
				flags += flag_chars[b];
		for (const char *w : widths) {
			for (int prec : precisions) {
				for (const std::string &q : qualifiers) {
					for (const char *cv = convs; *cv; cv++) {
						bool decimal = *cv == 'd' || *cv == 'i' || *cv == 'u';
						if ((fl & 8) && decimal)
							continue; // "#" is undefined for decimal in C
						std::string fmt = "%" + flags + w;
						if (prec >= 0)
							fmt += "." + std::to_string(prec);
						fmt += q;
						fmt += *cv;

						for (long long v : values) {
							unsigned long long seen;
							if (q == "ll")
								seen = v;
							else if (q == "hh")
								seen = static_cast<unsigned char>(v);
							else if (q == "h")
								seen = static_cast<unsigned short>(v);
							else
								seen = static_cast<unsigned int>(v);
							// The dialect's departures from C.
							if (prec == 0 && seen == 0)
								continue;
							if ((fl & 8) && (*cv == 'x' || *cv == 'X') && seen == 0)
								continue;
							if ((fl & 8) && *cv == 'o' && prec >= 0)
								continue;
							if ((fl & 16) && !(fl & 1) && prec >= 0)
								continue;

							// Each argument passed as the qualifier says.
							const char *f = fmt.c_str();
							auto run = [&](snprintf_fn fn, char *out, size_t size) {
								if (q == "ll")
									return fn(out, size, f, v);
								if (q == "l")
									return fn(out, size, f, static_cast<long>(v));
								if (q == "z")
									return fn(out, size, f, static_cast<size_t>(v));
								return fn(out, size, f, static_cast<int>(v));
							};
							char want[80], got[80];
							int wn = run(libc_snprintf, want, sizeof(want));
							int gn = run(snprintf, got, sizeof(got));
							ASSERT_EQ(gn, wn) << fmt << " of " << v;
							ASSERT_STREQ(got, want) << fmt << " of " << v;

							// Cut: one short, and at three bytes.
							for (int cut : {wn, 3}) {
								if (cut > wn)
									continue;
								std::fill_n(got, sizeof(got), 'X');
								ASSERT_EQ(run(snprintf, got, cut), wn) << fmt;
								ASSERT_EQ(std::string(got), std::string(want, cut - 1))
									<< fmt << " of " << v << " cut at " << cut;
								ASSERT_EQ(got[cut], 'X') << fmt;
							}
							compared++;
						}
					}
				}
			}
		}
	}
	EXPECT_GT(compared, 100000) << compared;
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(VsprintfTest, CharAndStringFormatsMatchHostLibrary)
{
	static const char *const flags[] = {"", "-"};
	static const char *const widths[] = {"", "1", "3", "8", "14"};
	static const char *const precisions[] = {"", ".0", ".2", ".5", ".20", "."};
	static const char *const strings[] = {"", "a", "hello", "hello world!"};
	static const int chars[] = {'a', '%', ' ', 0xe9};

	for (const char *fl : flags) {
		for (const char *w : widths) {
			for (const char *s : strings) {
				for (const char *pr : precisions) {
					std::string fmt = std::string("<%") + fl + w + pr + "s>";
					char want[64], got[64];
					int wn = libc_snprintf(want, sizeof(want), fmt.c_str(), s);
					ASSERT_EQ(snprintf(got, sizeof(got), fmt.c_str(), s), wn) << fmt;
					ASSERT_STREQ(got, want) << fmt << " of \"" << s << "\"";
					// Cut inside the padding and the text.
					for (int cut = 1; cut <= wn; cut++) {
						std::fill_n(got, sizeof(got), 'X');
						ASSERT_EQ(snprintf(got, cut, fmt.c_str(), s), wn);
						ASSERT_EQ(std::string(got), std::string(want, cut - 1))
							<< fmt << " of \"" << s << "\" cut at " << cut;
					}
				}
			}
			for (int c : chars) {
				std::string fmt = std::string("<%") + fl + w + "c>";
				char want[64], got[64];
				int wn = libc_snprintf(want, sizeof(want), fmt.c_str(), c);
				ASSERT_EQ(snprintf(got, sizeof(got), fmt.c_str(), c), wn) << fmt;
				ASSERT_STREQ(got, want) << fmt;
			}
		}
	}
}

TEST_F(VsprintfTest, StringsAndBadPointers)
{
	EXPECT_EQ(kfmt("%.3s", "abcdefghij"), "abc");
	EXPECT_EQ(kfmt_raw("%5s", static_cast<const char *>(nullptr)), "(null)");
	EXPECT_EQ(kfmt_raw("%.2s", static_cast<const char *>(nullptr)), "(n");
	EXPECT_EQ(kfmt_raw("%10s|", static_cast<const char *>(nullptr)), "    (null)|");
	EXPECT_EQ(kfmt_raw("%-10s|", static_cast<const char *>(nullptr)), "(null)    |");
	EXPECT_EQ(kfmt("%s", reinterpret_cast<const char *>(1)), "(efault)");
	EXPECT_EQ(kfmt("%s", reinterpret_cast<const char *>(4095)), "(efault)");
	EXPECT_EQ(kfmt("%s", reinterpret_cast<const char *>(-22L)), "(efault)");
	EXPECT_EQ(kfmt("%s", reinterpret_cast<const char *>(-4095L)), "(efault)");
	EXPECT_EQ(kfmt("%.3s", reinterpret_cast<const char *>(16)), "(ef");
	EXPECT_EQ(kfmt("%.20s", reinterpret_cast<const char *>(16)), "(efault)");
	// A string may be as long as it likes; the substitutes may not.
	std::string long_text(300, 'k');
	EXPECT_EQ(kfmt("%s", long_text.c_str()), long_text);
	EXPECT_EQ(kfmt("%3s|%-3s|", "ab", "cd"), " ab|cd |");
}

TEST_F(VsprintfTest, CharConversion)
{
	EXPECT_EQ(kfmt("%3c", 'x'), "  x");
	EXPECT_EQ(kfmt("%-3c|", 'x'), "x  |");
	EXPECT_EQ(kfmt_raw("%03c", 'x'), "  x");
	EXPECT_EQ(kfmt("%c", 0x141), "A");
	EXPECT_EQ(kfmt("a%cb", 0), std::string("a\0b", 3));
	EXPECT_EQ(kfmt_raw("%5%|%-3%|"), "%|%|");
}

TEST_F(VsprintfTest, WidthAndPrecisionArguments)
{
	EXPECT_EQ(kfmt("%*d|", -4, 1), "1   |");
	EXPECT_EQ(kfmt("%*d|", 4, 1), "   1|");
	EXPECT_EQ(kfmt("%-*d|", 4, 1), "1   |");
	EXPECT_EQ(kfmt("%0*d", 5, -3), "-0003");
	EXPECT_EQ(kfmt("%.*d", 4, 7), "0007");
	EXPECT_EQ(kfmt("%*.*s|", 6, 2, "abcdef"), "    ab|");
	EXPECT_EQ(kfmt("%*.*s|", -6, 2, "abcdef"), "ab    |");
	// A negative precision argument means 0.
	EXPECT_EQ(kfmt("[%.*s]", -1, "abc"), "[]");
	EXPECT_EQ(kfmt("[%.*d]", -7, 0), "[0]");
	EXPECT_EQ(kfmt("[%.*d]", -7, 12), "[12]");
	EXPECT_EQ(kfmt("[%*c]", 3, 'z'), "[  z]");
	EXPECT_EQ(kfmt("[%*c]", -3, 'z'), "[z  ]");
	// The largest widths and precisions that fit are not warned about.
	char buf[16];
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%*d", 8388607, 1), 8388607);
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%.*d", 32767, 1), 32767);
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(VsprintfTest, HugeWidthArgumentWarnsOnceAndIsClamped)
{
	char buf[32];

	EXPECT_EQ(snprintf(buf, sizeof(buf), "%*d", 10000000, 1), 8388607);
	EXPECT_EQ(std::string(buf), std::string(31, ' '));
	EXPECT_EQ(count_of(host::printk_log(), "field width 10000000 too large"), 1U);
	EXPECT_EQ(host::warn_count(), 1);

	// Left-justified by a negative argument; the warning is not repeated.
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%*d", -10000000, 1), 8388607);
	EXPECT_EQ(std::string(buf), "1" + std::string(30, ' '));
	EXPECT_EQ(snprintf_raw(buf, sizeof(buf), "%*s", INT_MIN, "ab"), 8388607);
	EXPECT_EQ(std::string(buf), "ab" + std::string(29, ' '));
	// -8388608 fits the width field, but its negation does not: it is
	// clamped like any other width out of range, not taken as no width.
	EXPECT_EQ(snprintf_raw(buf, sizeof(buf), "%*d", -8388608, 7), 8388607);
	EXPECT_EQ(std::string(buf), "7" + std::string(30, ' '));
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(count_of(host::printk_log(), "too large"), 1U);
}

TEST_F(VsprintfTest, HugePrecisionArgumentWarnsOnceAndIsClamped)
{
	char buf[32];

	EXPECT_EQ(snprintf(buf, sizeof(buf), "%.*d", 40000, 5), 32767);
	EXPECT_EQ(std::string(buf), std::string(31, '0'));
	EXPECT_EQ(count_of(host::printk_log(), "precision 40000 too large"), 1U);
	EXPECT_EQ(host::warn_count(), 1);

	// Too negative clamps to 0.
	EXPECT_EQ(snprintf(buf, sizeof(buf), "[%.*s]", -40000, "abc"), 2);
	EXPECT_STREQ(buf, "[]");
	EXPECT_EQ(host::warn_count(), 1);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST_F(VsprintfTest, InvalidConversionStopsOutputAndWarnsOnce)
{
	char buf[32];

	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(snprintf(buf, sizeof(buf), "a%qb%d", 5), 1);
	EXPECT_STREQ(buf, "a");
	EXPECT_EQ(count_of(host::printk_log(), "Please remove unsupported %q in format string\n"), 1U);
	EXPECT_EQ(host::warn_count(), 1);

	// j, Z and n are no conversions here either, nor is a lone "%"; the
	// warning is not repeated.
	EXPECT_EQ(kfmt_raw("x%jd%d", 1L, 2), "x");
	EXPECT_EQ(kfmt_raw("y%Zd%d", 1, 2), "y");
	int sink = 0;
	EXPECT_EQ(kfmt_raw("z%n%d", &sink, 2), "z");
	EXPECT_EQ(sink, 0);
	EXPECT_EQ(kfmt_raw("%-5.3q"), "");
	EXPECT_EQ(kfmt_raw("end%"), "end");
	EXPECT_EQ(snprintf(buf, 2, "abc%qdef"), 3);
	EXPECT_STREQ(buf, "a");
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(count_of(host::printk_log(), "Please remove unsupported"), 1U);
}
#pragma GCC diagnostic pop

TEST_F(VsprintfTest, PointerModifiersAreSkipped)
{
	void *p = reinterpret_cast<void *>(0xabcdU);

	EXPECT_EQ(kfmt("[%px]", p), "[0000abcd]");
	EXPECT_EQ(kfmt_raw("[%pxq9Z!%d]", p, 7), "[0000abcd!7]");
}

struct num_to_str_case {
	unsigned long long num;
	int size;
	unsigned int width;
	const char *want; // nullptr: nothing fits
};

TEST_F(VsprintfTest, NumToStr)
{
	static const num_to_str_case cases[] = {
		{12345, 4, 0, nullptr},
		{12345, 8, 7, "  12345"},
		{12345, 5, 0, "12345"},
		{12345, 5, 3, "12345"},
		{0, 1, 0, "0"},
		{9, 1, 1, "9"},
		{10, 2, 0, "10"},
		{5, 3, 4, nullptr},
		{5, 0, 0, nullptr},
		{99999999, 8, 0, "99999999"},
		{100000000, 9, 0, "100000000"},
		{18446744073709551615ULL, 20, 0, "18446744073709551615"},
		{18446744073709551615ULL, 19, 0, nullptr},
		{18446744073709551615ULL, 22, 22, "  18446744073709551615"},
	};

	for (const auto &c : cases) {
		char buf[32];
		std::fill_n(buf, sizeof(buf), 'X');
		int n = num_to_str(buf, c.size, c.num, c.width);
		if (!c.want) {
			EXPECT_EQ(n, 0) << c.num << " size " << c.size;
			EXPECT_EQ(buf[0], 'X');
			continue;
		}
		ASSERT_EQ(n, static_cast<int>(std::string(c.want).size())) << c.num;
		EXPECT_EQ(std::string(buf, n), c.want);
		EXPECT_EQ(buf[n], 'X') << "no terminator is written";
	}
}

TEST_F(VsprintfTest, SpecialHexNumber)
{
	char buf[32];

	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(special_hex_number(buf, buf + sizeof(buf), 0xab, 4), buf + 10);
	EXPECT_EQ(std::string(buf, 10), "0x000000ab");
	EXPECT_EQ(special_hex_number(buf, buf + sizeof(buf), 0xBEEF, 2), buf + 6);
	EXPECT_EQ(std::string(buf, 6), "0xbeef");
	EXPECT_EQ(special_hex_number(buf, buf + sizeof(buf), 1, 8), buf + 18);
	EXPECT_EQ(std::string(buf, 18), "0x0000000000000001");
	EXPECT_EQ(special_hex_number(buf, buf + sizeof(buf), 0, 1), buf + 4);
	EXPECT_EQ(std::string(buf, 4), "0x00");

	// Cut: the cursor still runs to the full length.
	std::fill_n(buf, sizeof(buf), 'X');
	EXPECT_EQ(special_hex_number(buf, buf + 5, 0xdeadbeef, 4), buf + 10);
	EXPECT_EQ(std::string(buf, 6), "0xdeaX");
}

TEST_F(VsprintfTest, KasprintfAllocatesExactly)
{
	long live = host::live_allocations();

	char *s = kasprintf(GFP_KERNEL, "%s-%d:%#x", "cpu", 3, 0x10);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "cpu-3:0x10");
	EXPECT_EQ(host::live_allocations(), live + 1);
	kfree(s);

	// The allocation is exactly the text plus terminator (the sanitizer
	// would catch a short one).
	s = kasprintf(GFP_KERNEL, "%300d|", 1);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s).size(), 301U);
	EXPECT_EQ(s[299], '1');
	kfree(s);

	s = kasprintf(GFP_KERNEL, "%s", "");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "");
	kfree(s);
	EXPECT_EQ(host::live_allocations(), live);
	EXPECT_EQ(host::warn_count(), 0);
}

TEST_F(VsprintfTest, KasprintfAllocationFailure)
{
	long live = host::live_allocations();

	host::fail_nth_alloc(1);
	EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 42), nullptr);
	EXPECT_EQ(host::live_allocations(), live);
	// The next allocation succeeds again.
	char *s = kasprintf(GFP_KERNEL, "%d", 42);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "42");
	kfree(s);
}

const char *const_fmt(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *s = kvasprintf_const(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return s;
}

TEST_F(VsprintfTest, KvasprintfConst)
{
	long live = host::live_allocations();
	const char *name = "eth0";

	const char *s = const_fmt("plain text");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "plain text");
	kfree_const(s);

	s = const_fmt("%s", name);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "eth0");
	EXPECT_NE(s, name);
	kfree_const(s);

	s = const_fmt("%s%d", name, 1);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "eth01");
	kfree_const(s);

	s = const_fmt("100%%");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "100%");
	kfree_const(s);

	host::fail_nth_alloc(1);
	EXPECT_EQ(const_fmt("%d", 5), nullptr);
	host::fail_nth_alloc(1);
	EXPECT_EQ(const_fmt("no conversions"), nullptr);
	EXPECT_EQ(host::live_allocations(), live);
}

} // namespace
