// Tests of the memory and string routines and the character-class table.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/ctype.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {

constexpr unsigned char GUARD = 0xA5;

// A byte pattern that no shift of itself reproduces, so a copy from the
// wrong place shows.
std::vector<unsigned char> pattern(size_t n, unsigned seed = 1)
{
	std::vector<unsigned char> v(n);
	unsigned x = seed * 2654435761u + 12345;
	for (auto &b : v) {
		x = x * 1103515245u + 12345;
		b = x >> 16;
	}
	return v;
}

// The address at or after p whose low byte is low.
unsigned char *at_low_byte(unsigned char *p, unsigned low)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	return p + ((low - a) & 0xff);
}

bool direction_flag_set()
{
	unsigned long flags;
	asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
	return flags & 0x400;
}

// memmove over one buffer, checked against a copy through a temporary
// buffer; every byte outside [dest, dest + n) must stay as it was.
void check_memmove(std::vector<unsigned char> &buf, size_t dst, size_t src, size_t n)
{
	std::vector<unsigned char> expect = buf;
	std::vector<unsigned char> tmp(buf.begin() + src, buf.begin() + src + n);
	std::copy(tmp.begin(), tmp.end(), expect.begin() + dst);

	EXPECT_EQ(memmove(buf.data() + dst, buf.data() + src, n), buf.data() + dst);
	EXPECT_EQ(buf, expect) << "n " << n << " dest " << dst << " src " << src;
	EXPECT_FALSE(direction_flag_set());
}

} // namespace

TEST(Memmove, ShortOverlapsByOneByteBothWays)
{
	for (size_t n : {0, 1, 2, 3, 4, 7, 8, 15}) {
		for (int shift : {1, -1}) {
			std::vector<unsigned char> buf = pattern(40, n);
			size_t src = 10;
			check_memmove(buf, src + shift, src, n);
		}
	}
}

TEST(Memmove, OverlapsOfEveryDistanceAndLength)
{
	// Lengths around the short-copy sizes and the 16-byte passes, sources
	// and destinations at every distance up to 20 in both directions.
	for (size_t n = 0; n <= 70; n++) {
		for (int shift = -20; shift <= 20; shift++) {
			std::vector<unsigned char> buf = pattern(128, n + shift);
			check_memmove(buf, 30 + shift, 30, n);
		}
	}
}

TEST(Memmove, LargeAreasWithEqualLowAddressByte)
{
	// Word-string path: at least 680 bytes, addresses equal modulo 256;
	// the distances of 256 and 512 make the areas overlap.
	for (size_t n : {680, 681, 682, 683, 1000, 1500}) {
		for (unsigned low : {0u, 1u, 3u}) {
			for (size_t dist : {256, 512, 768}) {
				std::vector<unsigned char> buf = pattern(4096, n + low);
				size_t base = at_low_byte(buf.data() + 16, low) - buf.data();
				check_memmove(buf, base + dist, base, n); // downwards copy
				check_memmove(buf, base, base + dist, n); // upwards copy
			}
			std::vector<unsigned char> buf = pattern(4096, n);
			size_t base = at_low_byte(buf.data() + 16, low) - buf.data();
			check_memmove(buf, base, base, n);
		}
	}
}

TEST(Memmove, LargeAreasWithoutEqualLowAddressByte)
{
	// The 16-byte passes: the low address bytes differ, or the area is
	// one byte short of the word path.
	struct {
		size_t n, dist;
	} cases[] = {
		{680, 1}, {680, 3}, {680, 4}, {680, 17}, {680, 255}, {680, 257},
		{1000, 1}, {1000, 4}, {1000, 300}, {679, 256}, {679, 0},
	};
	for (const auto &c : cases) {
		std::vector<unsigned char> buf = pattern(4096, c.n + c.dist);
		size_t base = at_low_byte(buf.data() + 16, 0) - buf.data();
		check_memmove(buf, base + c.dist, base, c.n);
		check_memmove(buf, base, base + c.dist, c.n);
	}
}

TEST(MemCopyFill, NeverTouchOutsideTheArea)
{
	std::vector<size_t> sizes;
	for (size_t n = 0; n <= 40; n++)
		sizes.push_back(n);
	for (size_t n : {63, 64, 65, 255, 256, 679, 680, 681, 1024, 1027})
		sizes.push_back(n);

	for (size_t n : sizes) {
		for (size_t dalign = 0; dalign < 8; dalign++) {
			for (size_t salign = 0; salign < 8; salign += 3) {
				const size_t pad = 16;
				std::vector<unsigned char> src = pattern(n + 2 * pad, n + salign);
				const unsigned char *s = src.data() + pad + salign;

				auto check = [&](const char *what, auto op, int fill) {
					std::vector<unsigned char> dst(n + 2 * pad + 8, GUARD);
					unsigned char *d = dst.data() + pad + dalign;
					EXPECT_EQ(op(d), d) << what;
					for (size_t i = 0; i < dst.size(); i++) {
						unsigned char want = GUARD;
						if (dst.data() + i >= d && dst.data() + i < d + n)
							want = fill < 0 ? s[dst.data() + i - d] : fill;
						if (dst[i] != want) {
							ADD_FAILURE() << what << " n " << n << " dest align "
								      << dalign << " src align " << salign
								      << ": byte " << i;
							break;
						}
					}
				};
				check("memcpy", [&](void *d) { return memcpy(d, s, n); }, -1);
				check("memmove", [&](void *d) { return memmove(d, s, n); }, -1);
				// Only the low byte of c is stored.
				check("memset", [&](void *d) { return memset(d, 0x35c, n); }, 0x5c);
			}
		}
	}
}

TEST(MemCopyFill, Memset64StoresWholeWords)
{
	u64 words[6] = {1, 1, 1, 1, 1, 1};
	EXPECT_EQ(memset64(words + 1, 0x0123456789abcdefULL, 4), words + 1);
	EXPECT_EQ(words[0], 1u);
	for (int i = 1; i <= 4; i++)
		EXPECT_EQ(words[i], 0x0123456789abcdefULL);
	EXPECT_EQ(words[5], 1u);
	memset64(words, 7, 0);
	EXPECT_EQ(words[0], 1u);
}

TEST(StringCompare, MemcmpOrdersByUnsignedBytes)
{
	struct {
		const char *a, *b;
		size_t n;
		int sign;
	} cases[] = {
		{"", "", 0, 0},
		{"abcdefgh", "abcdefgh", 8, 0},
		{"abcdefgX", "abcdefgY", 7, 0},
		{"abcdefgX", "abcdefgY", 8, -1},
		{"abcdefgh", "abcdEfgh", 8, 1},
		{"\x80", "\x01", 1, 1},
		{"abc\x01\xff", "abc\x01\x00", 5, 1},
		{"abcd\x7f" "xyz", "abcd\x80" "xyz", 8, -1},
	};
	for (const auto &c : cases) {
		int r = memcmp(c.a, c.b, c.n);
		int q = bcmp(c.a, c.b, c.n);
		EXPECT_EQ(r, q);
		EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b << " n " << c.n;
	}
	// The result is the difference of the first differing bytes.
	EXPECT_EQ(memcmp("abcdefg\x90", "abcdefg\x10", 8), 0x80);
	EXPECT_EQ(memcmp("ab\x05", "ab\x07", 3), -2);
}

TEST(StringCompare, MemcmpFindsTheFirstDifferenceAnywhere)
{
	for (size_t n = 1; n <= 24; n++) {
		for (size_t at = 0; at < n; at++) {
			std::vector<unsigned char> a = pattern(n + 3, 7), b = a;
			b[at + 1] = a[at + 1] ^ 0x40;
			// A later byte that differs the other way must not matter.
			if (at + 2 < n + 1)
				b[at + 2] = a[at + 2] - 1;
			EXPECT_EQ(memcmp(a.data() + 1, b.data() + 1, n), a[at + 1] - b[at + 1])
				<< "n " << n << " at " << at;
		}
	}
}

TEST(StringCompare, StrcmpAndStrncmpGiveMinusOneZeroOrOne)
{
	struct {
		const char *a, *b;
		size_t count;
		int cmp, ncmp;
	} cases[] = {
		{"", "", 5, 0, 0},
		{"abc", "abc", 3, 0, 0},
		{"abc", "abd", 3, -1, -1},
		{"abc", "abd", 2, -1, 0},
		{"abd", "abc", 3, 1, 1},
		{"abc", "abcd", 10, -1, -1},
		{"abcd", "abc", 10, 1, 1},
		{"z", "a", 0, 1, 0},
		{"\xff", "\x01", 1, 1, 1},
		{"a\x80", "a\x7f", 2, 1, 1},
		{"a\x01", "a\xfe", 2, -1, -1},
		{"same", "same", SIZE_MAX, 0, 0},
		{"same", "samf", SIZE_MAX, -1, -1},
		{"samf", "same", 0x80000001u, 1, 1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(strcmp(c.a, c.b), c.cmp) << c.a << " / " << c.b;
		EXPECT_EQ(strncmp(c.a, c.b, c.count), c.ncmp) << c.a << " / " << c.b << " " << c.count;
	}
}

TEST(StringCompare, CaseFoldingFollowsLatin1)
{
	// An upper-case and a lower-case Latin-1 word.
	EXPECT_EQ(strcasecmp("\xc4\x42", "\xe4\x62"), 0);
	EXPECT_EQ(strncasecmp("\xc4\x42", "\xe4\x62", 2), 0);
	// The multiplication and division signs are not letters.
	EXPECT_EQ(strcasecmp("\xd7", "\xf7"), 0xd7 - 0xf7);
	EXPECT_EQ(strncasecmp("\xd7", "\xf7", 1), 0xd7 - 0xf7);
	// The result is the difference of the folded bytes.
	EXPECT_EQ(strcasecmp("ABC", "abd"), 'c' - 'd');
	EXPECT_EQ(strcasecmp("Hello", "HELLO!"), -'!');
	EXPECT_EQ(strcasecmp("\xde", "\xfe"), 0);
	EXPECT_EQ(strncasecmp("HELLO world", "hello WORLD", SIZE_MAX), 0);
	EXPECT_EQ(strncasecmp("abcX", "ABCy", 3), 0);
	EXPECT_EQ(strncasecmp("abcX", "ABCy", 4), 'x' - 'y');
	EXPECT_EQ(strncasecmp("x", "y", 0), 0);
	// At a terminator the raw bytes are compared, not the folded ones.
	EXPECT_EQ(strncasecmp("A", "", 5), 'A');
	EXPECT_EQ(strncasecmp("aB", "a", 5), 'B');
}

TEST(StringSearch, MemscanAndMemchr)
{
	unsigned char area[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	EXPECT_EQ(memscan(area, 11, sizeof(area)), area + sizeof(area));
	EXPECT_EQ(memchr(area, 11, sizeof(area)), nullptr);
	EXPECT_EQ(memscan(area, 5, sizeof(area)), area + 4);
	EXPECT_EQ(memchr(area, 5, sizeof(area)), area + 4);
	// Only the low byte of c counts.
	EXPECT_EQ(memchr(area, 0x105, sizeof(area)), area + 4);
	EXPECT_EQ(memscan(area, 0x105, sizeof(area)), area + 4);
	// Not beyond n, and n = 0 finds nothing.
	EXPECT_EQ(memchr(area, 5, 4), nullptr);
	EXPECT_EQ(memscan(area, 5, 4), area + 4);
	EXPECT_EQ(memchr(area, 1, 0), nullptr);
	EXPECT_EQ(memscan(area, 1, 0), area);
	unsigned char high[3] = {0x10, 0xe4, 0x20};
	EXPECT_EQ(memchr(high, 0xe4, 3), high + 1);
	EXPECT_EQ(memchr(high, -28, 3), high + 1);
}

TEST(StringSearch, MemchrInv)
{
	unsigned char zeros[1000] = {};
	for (size_t n : {0, 16, 1000})
		EXPECT_EQ(memchr_inv(zeros, 0, n), nullptr) << n;

	unsigned char b17[17] = {};
	b17[16] = 1;
	EXPECT_EQ(memchr_inv(b17, 0, sizeof(b17)), b17 + 16);

	// Every length, start alignment and place of the odd byte: the byte by
	// byte head, the 8-byte blocks and the tail.
	alignas(8) unsigned char buf[80];
	for (size_t off = 0; off < 8; off++) {
		for (size_t n = 1; n <= 60; n++) {
			memset(buf, 0x7e, sizeof(buf));
			EXPECT_EQ(memchr_inv(buf + off, 0x7e, n), nullptr);
			EXPECT_EQ(memchr_inv(buf + off, 0x17e, n), nullptr);
			for (size_t at = 0; at < n; at++) {
				buf[off + at] = 0x7f;
				// A second odd byte later on must not be found first.
				if (at + 3 < n)
					buf[off + at + 3] = 0;
				EXPECT_EQ(memchr_inv(buf + off, 0x7e, n), buf + off + at)
					<< "off " << off << " n " << n << " at " << at;
				buf[off + at] = 0x7e;
				if (at + 3 < n)
					buf[off + at + 3] = 0x7e;
			}
			// Bytes outside the area do not count.
			buf[off + n] = 0;
			EXPECT_EQ(memchr_inv(buf + off, 0x7e, n), nullptr);
		}
	}
}

TEST(StringSearch, StrchrFamily)
{
	const char s[] = "abcabc\xe4";
	const char *end = s + 7;
	EXPECT_EQ(strchr(s, 'b'), s + 1);
	EXPECT_EQ(strchr(s, 'x'), nullptr);
	EXPECT_EQ(strchr(s, 0), end);
	EXPECT_EQ(strchr(s, 0xe4), s + 6);
	EXPECT_EQ(strchr(s, 0x162), s + 1); // only the low byte counts
	EXPECT_EQ(strchrnul(s, 'c'), s + 2);
	EXPECT_EQ(strchrnul(s, 'x'), end);
	EXPECT_EQ(strchrnul(s, 0xe4), s + 6);
	EXPECT_EQ(strrchr(s, 'b'), s + 4);
	EXPECT_EQ(strrchr(s, 'x'), nullptr);
	EXPECT_EQ(strrchr(s, 0), end);
	EXPECT_EQ(strrchr(s, 0xe4), s + 6);

	EXPECT_EQ(strnchr(s, 7, 'c'), s + 2);
	EXPECT_EQ(strnchr(s, 2, 'c'), nullptr);
	EXPECT_EQ(strnchr(s, 8, 0), end);
	EXPECT_EQ(strnchr(s, 7, 0), nullptr);
	// The search stops after the terminator, whatever count says.
	const char two[] = "ab\0cd";
	EXPECT_EQ(strnchr(two, 5, 'c'), nullptr);
	EXPECT_EQ(strnchrnul(s, 7, 'c'), s + 2);
	EXPECT_EQ(strnchrnul(s, 2, 'c'), s + 2);
	EXPECT_EQ(strnchrnul(s, 100, 'x'), end);
	EXPECT_EQ(strnchrnul(two, 5, 'c'), two + 2);
	EXPECT_EQ(strnchrnul(s, 0, 'a'), s);
}

TEST(StringSearch, Substrings)
{
	const char *s = "hello world";
	EXPECT_EQ(strstr(s, "world"), s + 6);
	EXPECT_EQ(strstr(s, "o"), s + 4);
	EXPECT_EQ(strstr(s, ""), s);
	EXPECT_EQ(strstr(s, "worlds"), nullptr);
	EXPECT_EQ(strstr(s, "hello world!"), nullptr);
	const char *a = "aaab";
	EXPECT_EQ(strstr(a, "aab"), a + 1);
	EXPECT_EQ(strstr("abcab", "abd"), nullptr);
	EXPECT_EQ(strstr("", "a"), nullptr);

	EXPECT_EQ(strnstr(s, "world", 11), s + 6);
	EXPECT_EQ(strnstr(s, "world", 10), nullptr);
	EXPECT_EQ(strnstr(s, "hell", 4), s);
	EXPECT_EQ(strnstr(s, "hell", 3), nullptr);
	EXPECT_EQ(strnstr(s, "", 0), s);
	EXPECT_EQ(strnstr(s, "x", 11), nullptr);
}

TEST(StringSearch, SpansAndBreaks)
{
	struct {
		const char *s, *set;
		size_t spn, cspn;
		int pbrk; // index, or -1 for none
	} cases[] = {
		{"", "abc", 0, 0, -1},
		{"abcxyz", "", 0, 6, -1},
		{"abcxyz", "cba", 3, 0, 0},
		{"xyzabc", "cba", 0, 3, 3},
		{"xyz", "abc", 0, 3, -1},
		{"\xe4\xe4" "a", "\xe4", 2, 0, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(strspn(c.s, c.set), c.spn) << c.s << " / " << c.set;
		EXPECT_EQ(strcspn(c.s, c.set), c.cspn) << c.s << " / " << c.set;
		EXPECT_EQ(strpbrk(c.s, c.set), c.pbrk < 0 ? nullptr : c.s + c.pbrk) << c.s;
	}
}

TEST(StringSearch, StrsepCutsTokens)
{
	char text[] = "a,,b";
	char *p = text;
	char *tok = strsep(&p, ",");
	EXPECT_STREQ(tok, "a");
	EXPECT_EQ(tok, text);
	tok = strsep(&p, ",");
	EXPECT_STREQ(tok, "");
	EXPECT_EQ(tok, text + 2);
	tok = strsep(&p, ",");
	EXPECT_STREQ(tok, "b");
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(strsep(&p, ","), nullptr);
	EXPECT_EQ(p, nullptr);

	// Any byte of the set delimits.
	char words[] = "x y;z";
	p = words;
	EXPECT_STREQ(strsep(&p, " ;"), "x");
	EXPECT_STREQ(strsep(&p, " ;"), "y");
	EXPECT_STREQ(strsep(&p, " ;"), "z");
	EXPECT_EQ(p, nullptr);
}

TEST(StringLength, StrlenAndStrnlen)
{
	const char *cases[] = {"", "a", "abc", "abcd", "abcdefghijklmnopq", "\xff\x80"};
	for (const char *s : cases) {
		size_t len = 0;
		while (s[len])
			len++;
		EXPECT_EQ(strlen(s), len) << s;
		EXPECT_EQ(strnlen(s, SIZE_MAX), len) << s;
		EXPECT_EQ(strnlen(s, len + 1), len) << s;
		EXPECT_EQ(strnlen(s, len), len) << s;
		if (len) {
			EXPECT_EQ(strnlen(s, len - 1), len - 1) << s;
		}
		EXPECT_EQ(strnlen(s, 0), 0u) << s;
	}
	// strnlen reads no byte beyond count.
	char unterminated[4] = {'a', 'b', 'c', 'd'};
	EXPECT_EQ(strnlen(unterminated, sizeof(unterminated)), 4u);
}

TEST(StringCopy, StrcpyStpcpyStrcat)
{
	char buf[16];
	memset(buf, GUARD, sizeof(buf));
	EXPECT_EQ(strcpy(buf, "abc"), buf);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(static_cast<unsigned char>(buf[4]), GUARD);

	memset(buf, GUARD, sizeof(buf));
	EXPECT_EQ(stpcpy(buf, "hello"), buf + 5);
	EXPECT_STREQ(buf, "hello");
	EXPECT_EQ(stpcpy(stpcpy(buf, ""), "x"), buf + 1);
	EXPECT_STREQ(buf, "x");

	memset(buf, GUARD, sizeof(buf));
	strcpy(buf, "ab");
	EXPECT_EQ(strcat(buf, "cde"), buf);
	EXPECT_STREQ(buf, "abcde");
	EXPECT_EQ(strcat(buf, ""), buf);
	EXPECT_STREQ(buf, "abcde");
	EXPECT_EQ(static_cast<unsigned char>(buf[6]), GUARD);
}

TEST(StringCopy, StrncpyFillsOrLeavesUnterminated)
{
	struct {
		const char *src;
		size_t count;
		const char *want; // count bytes
	} cases[] = {
		{"ab", 5, "ab\0\0\0"},
		{"abcde", 5, "abcde"},
		{"abcdefg", 5, "abcde"},
		{"", 3, "\0\0\0"},
		{"abc", 0, ""},
	};
	for (const auto &c : cases) {
		char buf[12];
		memset(buf, GUARD, sizeof(buf));
		EXPECT_EQ(strncpy(buf, c.src, c.count), buf);
		EXPECT_TRUE(std::equal(buf, buf + c.count, c.want)) << c.src << " " << c.count;
		for (size_t i = c.count; i < sizeof(buf); i++)
			EXPECT_EQ(static_cast<unsigned char>(buf[i]), GUARD) << c.src << " " << i;
	}
}

TEST(StringCopy, StrncatAppendsAtMostCountThenTerminates)
{
	struct {
		const char *src;
		size_t count;
		const char *want;
	} cases[] = {
		{"cdef", 2, "abcd"},
		{"cd", 5, "abcd"},
		{"cd", 2, "abcd"},
		{"cd", 0, "ab"},
		{"", 4, "ab"},
	};
	for (const auto &c : cases) {
		char buf[12];
		memset(buf, GUARD, sizeof(buf));
		strcpy(buf, "ab");
		EXPECT_EQ(strncat(buf, c.src, c.count), buf);
		EXPECT_STREQ(buf, c.want);
		size_t used = 0;
		while (c.want[used])
			used++;
		for (size_t i = used + 1; i < sizeof(buf); i++)
			EXPECT_EQ(static_cast<unsigned char>(buf[i]), GUARD) << c.src << " " << i;
	}
}

namespace {

struct StrscpyCase {
	const char *src; // may hold bytes after its terminator
	size_t srclen;	 // bytes of src available
	size_t count;
	ssize_t ret;
	const char *want; // the first count bytes of dest
};

} // namespace

TEST(StringCopy, SizedStrscpy)
{
	const StrscpyCase cases[] = {
		{"abc", 4, 1, -E2BIG, "\0"},
		{"", 1, 1, 0, "\0"},
		{"abcdefg", 8, 8, 7, "abcdefg\0"},
		{"abcdefgh", 9, 8, -E2BIG, "abcdefg\0"},
		// The word holding the terminator is stored with the bytes after
		// the terminator cleared; nothing beyond it is written.
		{"ab\0XYZW", 8, 8, 2, "ab\0\0\xa5\xa5\xa5\xa5"},
		{"abcde\0XY", 9, 8, 5, "abcde\0\0\0"},
		{"abcde\0XYZ", 10, 12, 5, "abcde\0\0\0\xa5\xa5\xa5\xa5"},
		// The byte-by-byte tail.
		{"abcdef", 7, 7, 6, "abcdef\0"},
		{"abcdefg", 8, 7, -E2BIG, "abcdef\0"},
		{"abcdefghij", 11, 10, -E2BIG, "abcdefghi\0"},
		{"abcdefghij", 11, 11, 10, "abcdefghij\0"},
		{"a", 2, 3, 1, "a\0\xa5"},
	};
	for (const auto &c : cases) {
		for (size_t salign = 0; salign < 4; salign++) {
			char src[32], dest[32];
			memset(src, 'Q', sizeof(src));
			memcpy(src + salign, c.src, c.srclen);
			memset(dest, GUARD, sizeof(dest));
			EXPECT_EQ(sized_strscpy(dest + 1, src + salign, c.count), c.ret)
				<< c.src << " count " << c.count;
			EXPECT_TRUE(std::equal(dest + 1, dest + 1 + c.count, c.want))
				<< c.src << " count " << c.count << " src align " << salign;
			EXPECT_EQ(static_cast<unsigned char>(dest[0]), GUARD);
			for (size_t i = 1 + c.count; i < sizeof(dest); i++)
				EXPECT_EQ(static_cast<unsigned char>(dest[i]), GUARD)
					<< c.src << " count " << c.count << " byte " << i;
		}
	}
}

TEST(StringCopy, SizedStrscpyRefusesBadCounts)
{
	char dest[8];
	memset(dest, GUARD, sizeof(dest));
	host::printk_clear();
	EXPECT_EQ(sized_strscpy(dest, "abc", 0), -E2BIG);
	EXPECT_EQ(host::warn_count(), 0);
	// Counts above the signed range warn once, and store nothing.
	EXPECT_EQ(sized_strscpy(dest, "abc", 0x80000000u), -E2BIG);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(sized_strscpy(dest, "abc", SIZE_MAX), -E2BIG);
	EXPECT_EQ(host::warn_count(), 1);
	for (char c : dest)
		EXPECT_EQ(static_cast<unsigned char>(c), GUARD);

	// The array form takes its count from the array.
	char small[4];
	EXPECT_EQ(strscpy(small, "abcdef"), -E2BIG);
	EXPECT_STREQ(small, "abc");
	EXPECT_EQ(strscpy(small, "ab"), 2);
	EXPECT_STREQ(small, "ab");
}

TEST(StringCopy, SizedStrscpyReadsNothingPastAnUnmappedEdge)
{
	const size_t page = sysconf(_SC_PAGESIZE);
	void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	char *base = static_cast<char *>(map);
	ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
	char *edge = base + page;
	char dest[64];

	// A source that ends exactly at the edge, cut by count.
	memcpy(edge - 8, "abcdefgh", 8);
	EXPECT_EQ(sized_strscpy(dest, edge - 8, 8), -E2BIG);
	EXPECT_STREQ(dest, "abcdefg");

	// Short strings at the edge at every alignment, with a count that
	// reaches far beyond it: words must not be read across the edge.
	for (size_t len = 0; len < 8; len++) {
		char *s = edge - len - 1;
		memset(s, 'z', len);
		s[len] = '\0';
		EXPECT_EQ(sized_strscpy(dest, s, sizeof(dest)), static_cast<ssize_t>(len));
		EXPECT_EQ(strnlen(dest, sizeof(dest)), len);
	}
	munmap(map, 2 * page);
}

TEST(StringCopy, StrlcatCutsAndReportsTheFullLength)
{
	char buf[10];
	memset(buf, GUARD, sizeof(buf));
	strcpy(buf, "abc");
	EXPECT_EQ(strlcat(buf, "12345678", sizeof(buf)), 11u);
	EXPECT_TRUE(std::equal(buf, buf + 10, "abc123456"));

	char big[16];
	memset(big, GUARD, sizeof(big));
	strcpy(big, "abc");
	EXPECT_EQ(strlcat(big, "1234", sizeof(big)), 7u);
	EXPECT_STREQ(big, "abc1234");
	EXPECT_EQ(static_cast<unsigned char>(big[8]), GUARD);

	// Exactly full: the source is dropped, the terminator stays.
	char full[4] = "abc";
	EXPECT_EQ(strlcat(full, "xy", sizeof(full)), 5u);
	EXPECT_STREQ(full, "abc");
}

TEST(StringCopyDeathTest, StrlcatIntoAnAlreadyFullDestinationIsFatal)
{
	char buf[8] = "abcdefg";
	EXPECT_DEATH(strlcat(buf, "x", 4), "kernel BUG at");
}

TEST(NumDigits, CountsSignAndDigits)
{
	struct {
		int val, digits;
	} cases[] = {
		{0, 1}, {9, 1}, {10, 2}, {-1, 2}, {-9, 2}, {-10, 3}, {99, 2}, {100, 3},
		{999999999, 9}, {1000000000, 10}, {INT_MAX, 10}, {-1000000000, 11},
		{INT_MIN, 11},
	};
	for (const auto &c : cases)
		EXPECT_EQ(num_digits(c.val), c.digits) << c.val;
}

TEST(Ctype, ClassesOfLatin1)
{
	// The classes as ranges of character values.
	struct {
		unsigned first, last;
		unsigned char cls;
	} ranges[] = {
		{0x00, 0x08, _C}, {0x09, 0x0d, _C | _S}, {0x0e, 0x1f, _C}, {0x20, 0x20, _S | _SP},
		{0x21, 0x2f, _P}, {0x30, 0x39, _D}, {0x3a, 0x40, _P}, {0x41, 0x46, _U | _X},
		{0x47, 0x5a, _U}, {0x5b, 0x60, _P}, {0x61, 0x66, _L | _X}, {0x67, 0x7a, _L},
		{0x7b, 0x7e, _P}, {0x7f, 0x7f, _C}, {0x80, 0x9f, 0}, {0xa0, 0xa0, _S | _SP},
		{0xa1, 0xbf, _P}, {0xc0, 0xd6, _U}, {0xd7, 0xd7, _P}, {0xd8, 0xde, _U},
		{0xdf, 0xf6, _L}, {0xf7, 0xf7, _P}, {0xf8, 0xff, _L},
	};
	unsigned next = 0;
	for (const auto &r : ranges) {
		ASSERT_EQ(r.first, next);
		for (unsigned c = r.first; c <= r.last; c++)
			EXPECT_EQ(_ctype[c], r.cls) << std::hex << c;
		next = r.last + 1;
	}
	EXPECT_EQ(next, 256u);

	// Folding adds 32 to upper-case letters only.
	EXPECT_EQ(tolower('A'), 'a');
	EXPECT_EQ(tolower(0xc0), 0xe0);
	EXPECT_EQ(tolower(0xde), 0xfe);
	EXPECT_EQ(tolower(0xd7), 0xd7);
	EXPECT_EQ(tolower('['), '[');
	EXPECT_EQ(toupper(0xe4), 0xc4);
	EXPECT_TRUE(isxdigit('F'));
	EXPECT_FALSE(isxdigit('g'));
	EXPECT_TRUE(isspace(0xa0));
	EXPECT_FALSE(isprint(0x85));
}
