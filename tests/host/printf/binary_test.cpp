// Binary printf: the packed layout, packing-time pointer texts, short buffers
// on both sides, and agreement of the two-step output with vsnprintf.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {

constexpr u32 SENTINEL = 0xa5a5a5a5;

// Packs fmt into a buffer of words (all sentinel), renders it, and checks
// the text against vsnprintf of the same arguments.
void expect_roundtrip(const char *fmt, ...)
{
	u32 words[64];
	char direct[256], rendered[256];
	va_list ap, aq;

	for (u32 &w : words)
		w = SENTINEL;
	va_start(ap, fmt);
	va_copy(aq, ap);
	int used = vbin_printf(words, ARRAY_SIZE(words), fmt, ap);
	int n = vsnprintf(direct, sizeof(direct), fmt, aq);
	va_end(aq);
	va_end(ap);

	ASSERT_LE(used, 64) << fmt;
	// Nothing is stored beyond the words reported.
	for (int i = used; i < 64; i++)
		EXPECT_EQ(words[i], SENTINEL) << fmt << " word " << i;
	EXPECT_EQ(bstr_printf(rendered, sizeof(rendered), fmt, words), n) << fmt;
	EXPECT_STREQ(rendered, direct) << fmt;
}

TEST(BinaryPrintf, PackedLayout)
{
	u32 words[8];
	const u8 *bytes = reinterpret_cast<const u8 *>(words);
	char out[32];

	memset(words, 0xee, sizeof(words));
	EXPECT_EQ(bprintf(words, 8, "%hhd %d %lld %hd", 1, 2, 3LL, 4), 5);
	EXPECT_EQ(bytes[0], 1);
	EXPECT_EQ(words[1], 2u);
	EXPECT_EQ(words[2], 3u); // low word first
	EXPECT_EQ(words[3], 0u);
	EXPECT_EQ(bytes[16] | bytes[17] << 8, 4);
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%hhd %d %lld %hd", words), 7);
	EXPECT_STREQ(out, "1 2 3 4");

	// Strings and characters are unaligned; a bad string pointer is
	// packed as its substitute.
	memset(words, 0xee, sizeof(words));
	const char *volatile null_str = nullptr;
	EXPECT_EQ(bprintf(words, 8, "%s%c%s%s%hd", "abc", 'x', null_str, reinterpret_cast<const char *>(16), 7),
		  6);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), 4), std::string("abc\0", 4));
	EXPECT_EQ(bytes[4], 'x');
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes) + 5, 7), std::string("(null)\0", 7));
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes) + 12, 9), std::string("(efault)\0", 9));
	EXPECT_EQ(bytes[22] | bytes[23] << 8, 7); // 2-byte aligned after offset 21
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%s%c%s%s%hd", words), 19);
	EXPECT_STREQ(out, "abcx(null)(efault)7");
}

TEST(BinaryPrintf, AgreesWithDirectFormatting)
{
	expect_roundtrip("%d %i %u %x %X %o", -5, 7, 4000000000u, 0xbeefu, 0xbeefu, 8u);
	expect_roundtrip("%ld %lu %lx %zd %zu %zx %td", -5L, 5UL, 0xfffffff0UL, static_cast<ssize_t>(-3),
			 static_cast<size_t>(3), static_cast<size_t>(0xffffffffu), static_cast<ptrdiff_t>(-9));
	expect_roundtrip("%lld %llu %llx", -1234567890123LL, 18446744073709551615ULL, 0x123456789abcULL);
	expect_roundtrip("%hhd %hhu %hd %hu", -1, 255, -300, 65535);
	expect_roundtrip("[%c|%3c|%-3c]", 'a', 'b', 'c');
	expect_roundtrip("[%*d|%-*d|%.*d|%*.*s]", 6, 42, 5, 42, 4, 7, 8, 3, "abcdef");
	expect_roundtrip("[%s|%10s|%-10s|%.2s]", "str", "right", "left", "cut");
	expect_roundtrip("100%% %#x %#o %+d % d %05d", 255u, 8u, 3, 4, -42);
	expect_roundtrip("%pI4 %pM %pS %ps %px %*ph", "\x01\x02\x03\x04", "\x01\x02\x03\x04\x05\x06",
			 reinterpret_cast<void *>(0xc0001000), reinterpret_cast<void *>(0xc0001000),
			 reinterpret_cast<void *>(0xc0001000), 3, "\x0a\x0b\x0c");
	expect_roundtrip("%pe %pe %pK", ERR_PTR(-ENOMEM), ERR_PTR(-700), nullptr);
	expect_roundtrip("");
	expect_roundtrip("plain text only");
}

TEST(BinaryPrintf, PointerObjectsAreFormattedWhenPacked)
{
	u8 addr[4] = {10, 0, 0, 1};
	u32 words[16];
	char out[64];

	// %pI4 reads its object now; %p, %px and %pS keep the value.
	int used = bprintf(words, 16, "%pI4 %px %pS", addr, addr, addr);
	EXPECT_EQ(used, 5); // "10.0.0.1" + terminator, then two aligned words
	addr[0] = 192;
	bstr_printf(out, sizeof(out), "%pI4 %px %pS", words);
	char want[64];
	snprintf(want, sizeof(want), "10.0.0.1 %px %pS", addr, addr);
	EXPECT_STREQ(out, want);

	// A width from "*" applies to the text made at packing time.
	used = bprintf(words, 16, "[%*ph|%-12pI4]", 3, "\x01\x02\x03", addr);
	bstr_printf(out, sizeof(out), "[%*ph|%-12pI4]", words);
	EXPECT_STREQ(out, "[01 02 03|192.0.0.1   ]");
}

TEST(BinaryPrintf, ShortPackingBuffers)
{
	u32 words[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};

	// The second int does not fit: counted, not stored.
	EXPECT_EQ(bprintf(words, 1, "%d %d", 11, 22), 2);
	EXPECT_EQ(words[0], 11u);
	EXPECT_EQ(words[1], SENTINEL);

	// Measuring without a buffer.
	EXPECT_EQ(bprintf(nullptr, 0, "%d %s %pI4", 1, "abcdefg", "\x01\x02\x03\x04"), 5);

	// A string that does not fit whole is not stored at all.
	words[0] = words[1] = SENTINEL;
	EXPECT_EQ(bprintf(words, 1, "%s", "abcdefg"), 2);
	EXPECT_EQ(words[0], SENTINEL);

	// A pointer text cut at the end is terminated in the last byte; one
	// that starts beyond the end leaves the stored items intact.
	words[0] = words[1] = SENTINEL;
	EXPECT_EQ(bprintf(words, 2, "%d%pI4", -1, "\x01\x02\x03\x04"), 3);
	EXPECT_EQ(words[0], 0xffffffffu);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&words[1]), 4), std::string("1.2\0", 4));
	EXPECT_EQ(words[2], SENTINEL);
	words[0] = words[1] = SENTINEL;
	EXPECT_EQ(bprintf(words, 1, "%d%pI4", -1, "\x01\x02\x03\x04"), 3);
	EXPECT_EQ(words[0], 0xffffffffu);
	EXPECT_EQ(words[1], SENTINEL);

	// Exactly fitting items are stored.
	words[0] = words[1] = SENTINEL;
	EXPECT_EQ(bprintf(words, 1, "%s", "abc"), 1);
	EXPECT_STREQ(reinterpret_cast<const char *>(words), "abc");
}

TEST(BinaryPrintf, InvalidConversionEndsPacking)
{
	u32 words[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
	char out[32];

	const char *bad = "%d %q %d"; // unchecked: the compiler rejects it

	EXPECT_EQ(bprintf(words, 4, bad, 1, 2), 1);
	EXPECT_EQ(words[1], SENTINEL);
	EXPECT_EQ(bstr_printf(out, sizeof(out), bad, words), 2);
	EXPECT_STREQ(out, "1 ");
}

// Rendering into any size reports the full length, stores a terminated
// prefix and nothing beyond, and keeps later arguments in step even when a
// packed text was cut.
TEST(BinaryPrintf, RenderingIntoShortBuffers)
{
	const char *fmt = "%pI4|%s|%d|%pM|%lld";
	u32 words[32];
	char full[128];

	bprintf(words, 32, fmt, "\x0a\x00\x00\x01", "name", -17, "\x01\x02\x03\x04\x05\x06", 1LL << 40);
	int n = bstr_printf(full, sizeof(full), fmt, words);
	ASSERT_STREQ(full, "10.0.0.1|name|-17|01:02:03:04:05:06|1099511627776");
	for (int size = 0; size <= n + 1; size++) {
		char *buf = static_cast<char *>(malloc(size ? size : 1));

		EXPECT_EQ(bstr_printf(buf, size, fmt, words), n) << size;
		if (size) {
			EXPECT_EQ(std::string(buf), std::string(full, size - 1 < n ? size - 1 : n)) << size;
		}
		free(buf);
	}
}

TEST(BinaryPrintf, OversizedWidthsWarnOnceAndClamp)
{
	u32 words[4];
	std::vector<char> out(64);

	host::printk_clear();
	int warned = host::warn_count();
	bprintf(words, 4, "%*d", 10000000, 5);
	int n = bstr_printf(out.data(), out.size(), "%*d", words);
	EXPECT_EQ(n, 8388607);
	EXPECT_EQ(host::warn_count(), warned + 1);
}

} // namespace
