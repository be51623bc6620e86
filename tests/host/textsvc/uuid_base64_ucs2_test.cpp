#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/base64.h>
#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/ucs2_string.h>
#include <kavro/uuid.h>
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

const char sample[] = "00112233-4455-6677-8899-aabbccddeeff";

TEST(Uuid, Validity)
{
	const struct {
		const char *text;
		bool valid;
	} cases[] = {
		{sample, true},
		{"00112233-4455-6677-8899-aabbccddeeff and more", true}, // the 37th is not looked at
		{"00112233-4455-6677-8899-AABBCCDDEEFF", true},
		{"00112233-4455-6677-8899aabbccddeeff0", false},
		{"00112233-4455-6677-8899-aabbccddeef", false}, // short: stops at the terminator
		{"00112233-4455-6677-8899-aabbccddeefg", false},
		{"0011223-34455-6677-8899-aabbccddeeff", false},
		{"", false},
	};
	for (const auto &c : cases) {
		// An exact-size copy, so that a read past the terminator is caught.
		std::string copy(c.text);
		EXPECT_EQ(uuid_is_valid(copy.c_str()), c.valid) << c.text;
	}
}

TEST(Uuid, ParseInUuidAndGuidOrder)
{
	uuid_t u;
	guid_t g;
	const u8 uuid_bytes[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	const u8 guid_bytes[] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
				 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	ASSERT_EQ(uuid_parse(sample, &u), 0);
	EXPECT_EQ(memcmp(u.b, uuid_bytes, 16), 0);
	ASSERT_EQ(guid_parse("00112233-4455-6677-8899-AABBCCDDEEFF", &g), 0);
	EXPECT_EQ(memcmp(g.b, guid_bytes, 16), 0);

	// Invalid text leaves the result alone.
	memset(&u, 0x5a, sizeof(u));
	EXPECT_EQ(uuid_parse("00112233-4455-6677-8899_aabbccddeeff", &u), -EINVAL);
	EXPECT_EQ(u.b[0], 0x5a);
	EXPECT_EQ(guid_parse("not a guid", &g), -EINVAL);
}

TEST(Uuid, GeneratedIdsCarryVersionAndVariant)
{
	const unsigned char ones[] = {0xff}, zeros[] = {0x00};
	const struct {
		const unsigned char *pattern;
		u8 v6, v7, v8;
	} cases[] = {{ones, 0x4f, 0xff, 0xbf}, {zeros, 0x40, 0x00, 0x80}};
	for (const auto &c : cases) {
		host::set_random_pattern(c.pattern, 1);
		uuid_t u;
		uuid_gen(&u);
		EXPECT_EQ(u.b[6], c.v6);
		EXPECT_EQ(u.b[8], c.v8);
		EXPECT_EQ(u.b[7], c.pattern[0]);
		EXPECT_EQ(u.b[15], c.pattern[0]);

		guid_t g;
		guid_gen(&g);
		EXPECT_EQ(g.b[7], c.v6);
		EXPECT_EQ(g.b[8], c.v8);
		EXPECT_EQ(g.b[6], c.pattern[0]);
	}
	host::set_random_pattern(nullptr, 0);
}

TEST(Base64, EncodeAndDecodeRoundTrip)
{
	const struct {
		const char *plain, *encoded;
	} cases[] = {
		{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
		{"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
		{"\xfb\xff\xbf", "+/+/"},
	};
	for (const auto &c : cases) {
		char enc[32] = {};
		int n = strlen(c.plain);
		EXPECT_EQ(base64_encode(reinterpret_cast<const u8 *>(c.plain), n, enc), (int)strlen(c.encoded));
		EXPECT_STREQ(enc, c.encoded);
		EXPECT_EQ(BASE64_CHARS(n), (int)strlen(c.encoded));

		u8 dec[32] = {};
		EXPECT_EQ(base64_decode(c.encoded, strlen(c.encoded), dec), n) << c.encoded;
		EXPECT_EQ(memcmp(dec, c.plain, n), 0) << c.encoded;
	}
	char enc[4];
	EXPECT_EQ(base64_encode(reinterpret_cast<const u8 *>("x"), -1, enc), 0);
}

TEST(Base64, DecodeRejectsBadInput)
{
	u8 dec[16];
	const struct {
		const char *text;
		int len, ret;
	} cases[] = {
		{"QUI", 3, 2},     // "AB" unpadded
		{"QUJ", 3, -1},    // the last character leaves set spare bits
		{"Zg", 2, 1},      // unpadded, clean spare bits
		{"Zh", 2, -1},
		{"Zm9v!", 5, -1},  // outside the alphabet
		{"Zm\0v", 4, -1},  // NUL is not a digit
		{"Zm=9v", 5, -1},  // padding shifts in zeros anywhere; here the bits end up set
		{"=", 1, 0},
		{"Z", 1, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(base64_decode(c.text, c.len, dec), c.ret) << c.text;
}

TEST(Ucs2, LengthsAndComparison)
{
	const ucs2_char_t s[] = {'a', 'b', 'c', 0, 'x'};
	EXPECT_EQ(ucs2_strlen(s), 3u);
	EXPECT_EQ(ucs2_strnlen(s, 2), 2u);
	EXPECT_EQ(ucs2_strnlen(s, 10), 3u);
	EXPECT_EQ(ucs2_strsize(s, 5), 4u); // two units fit in 5 bytes
	EXPECT_EQ(ucs2_strsize(s, 100), 6u);

	const ucs2_char_t hi[] = {'a', 0x8000, 0}, lo[] = {'a', 'b', 0}, ab2[] = {'a', 'b', 0, 'q'};
	const ucs2_char_t abz[] = {'a', 'b', 0, 'z'};
	EXPECT_EQ(ucs2_strncmp(hi, lo, 5), 1); // units compare unsigned
	EXPECT_EQ(ucs2_strncmp(lo, hi, 5), -1);
	EXPECT_EQ(ucs2_strncmp(hi, lo, 1), 0);
	EXPECT_EQ(ucs2_strncmp(ab2, abz, 4), 0); // stops after the common terminator
	EXPECT_EQ(ucs2_strncmp(lo, hi, 0), 0);
}

TEST(Ucs2, BoundedCopy)
{
	const ucs2_char_t src[] = {'a', 'b', 'c', 0};
	ucs2_char_t dst[5];

	memset(dst, 0x77, sizeof(dst));
	EXPECT_EQ(ucs2_strscpy(dst, src, 4), 3);
	EXPECT_EQ(dst[3], 0);
	EXPECT_EQ(dst[4], 0x7777);

	memset(dst, 0x77, sizeof(dst));
	EXPECT_EQ(ucs2_strscpy(dst, src, 3), -E2BIG);
	EXPECT_EQ(dst[0], 'a');
	EXPECT_EQ(dst[1], 'b');
	EXPECT_EQ(dst[2], 0);
	EXPECT_EQ(dst[3], 0x7777);

	EXPECT_EQ(ucs2_strscpy(dst, src, 0), -E2BIG);
	EXPECT_EQ(dst[0], 'a');

	host::printk_clear();
	EXPECT_EQ(ucs2_strscpy(dst, src, 0x40000000), -E2BIG);
	EXPECT_EQ(ucs2_strscpy(dst, src, 0x40000000), -E2BIG);
	EXPECT_EQ(host::warn_count(), 1); // warned once only
	EXPECT_EQ(dst[0], 'a');
}

TEST(Ucs2, Utf8Conversion)
{
	const ucs2_char_t mixed[] = {'A', 0xe9, 0x20ac, 0xd83d, 0};
	EXPECT_EQ(ucs2_utf8size(mixed), 1u + 2 + 3 + 3);

	u8 out[16];
	memset(out, 0xee, sizeof(out));
	EXPECT_EQ(ucs2_as_utf8(out, mixed, sizeof(out)), 9u);
	const u8 expect[] = {'A', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xed, 0xa0, 0xbd, 0};
	EXPECT_EQ(memcmp(out, expect, sizeof(expect)), 0);

	const ucs2_char_t euro[] = {0x20ac, 0};
	const struct {
		unsigned long max, ret;
		bool terminated;
	} budgets[] = {{2, 0, true}, {3, 3, false}, {4, 3, true}, {0, 0, false}};
	for (const auto &b : budgets) {
		memset(out, 0xee, sizeof(out));
		EXPECT_EQ(ucs2_as_utf8(out, euro, b.max), b.ret) << b.max;
		if (b.ret == 3) {
			EXPECT_EQ(memcmp(out, "\xe2\x82\xac", 3), 0);
		}
		EXPECT_EQ(out[b.ret] == 0, b.terminated) << b.max;
		EXPECT_EQ(out[b.max], 0xee) << b.max; // nothing beyond the budget
	}
}

} // namespace
