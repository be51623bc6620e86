#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include "host_layer.h"
#include "uaccess_services.h"

namespace {

// A low arena and one that ends at the top of user space.
constexpr unsigned long LOW = 0x10000000, LOW_PAGES = 16;
constexpr unsigned long HIGH = 0xBFFF0000, HIGH_PAGES = 16;
// The first unmapped byte of the low arena once a test moves the boundary.
constexpr unsigned long BOUNDARY = LOW + 8 * 4096;

template <typename T = char>
T *uptr(unsigned long a) { return reinterpret_cast<T *>(a); }

struct UserCopy : ::testing::Test {
	void SetUp() override
	{
		ASSERT_EQ(host::user_arena_map(LOW, LOW_PAGES), LOW);
		ASSERT_EQ(host::user_arena_map(HIGH, HIGH_PAGES), HIGH);
		memset(uptr(LOW), 0x11, LOW_PAGES * 4096);
		memset(uptr(HIGH), 0x22, HIGH_PAGES * 4096);
	}
	void TearDown() override
	{
		host::user_arena_unmap_all();
		user_copy_alignment_mask = 0;
		host::set_nmi_uaccess_okay(true);
	}
	// Everything from BOUNDARY on becomes unmapped.
	static void cut() { host::user_arena_protect(BOUNDARY, LOW + LOW_PAGES * 4096 - BOUNDARY, false); }
	static void fill(unsigned long a, unsigned long n, unsigned seed)
	{
		for (unsigned long i = 0; i < n; i++)
			uptr<unsigned char>(a)[i] = static_cast<unsigned char>(seed + i * 7);
	}
};

TEST_F(UserCopy, SingleValuesStopAtTheTopOfUserSpace)
{
	uptr<u32>(0xBFFFFFFC)[0] = 0x89abcdef;
	struct {
		unsigned long addr;
		unsigned size;
		bool ok;
	} cases[] = {
		{0xBFFFFFFF, 1, true}, {0xC0000000, 1, false}, {0xBFFFFFFE, 2, true}, {0xBFFFFFFF, 2, false},
		{0xBFFFFFFC, 4, true}, {0xBFFFFFFD, 4, false}, {0xBFFFFFF8, 8, true}, {0xBFFFFFF9, 8, false},
		{0xFFFFFFFF, 4, false}, {0xFFFFFFFC, 8, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.addr << " size " << c.size);
		const void __user *p = uptr(c.addr);
		int err;
		u64 got;
		switch (c.size) {
		case 1: { u8 v = 9; err = __get_user_1(p, &v); got = v; break; }
		case 2: { u16 v = 9; err = __get_user_2(p, &v); got = v; break; }
		case 4: { u32 v = 9; err = __get_user_4(p, &v); got = v; break; }
		default: { u64 v = 9; err = __get_user_8(p, &v); got = v; break; }
		}
		EXPECT_EQ(err, c.ok ? 0 : -EFAULT);
		if (c.ok) {
			u64 want = 0;
			memcpy(&want, uptr(c.addr), c.size);
			EXPECT_EQ(got, want);
		} else {
			EXPECT_EQ(got, 0u);
		}
	}
	EXPECT_EQ(uptr<u32>(0xBFFFFFFC)[0], 0x89abcdefu);
	u32 v;
	ASSERT_EQ(__get_user_4(uptr(0xBFFFFFFC), &v), 0);
	EXPECT_EQ(v, 0x89abcdefu);

	// Stores: out of range stores nothing.
	EXPECT_EQ(__put_user_8(uptr(0xBFFFFFF8), 0x0102030405060708ULL), 0);
	EXPECT_EQ(uptr<u64>(0xBFFFFFF8)[0], 0x0102030405060708ULL);
	EXPECT_EQ(__put_user_8(uptr(0xBFFFFFF9), 0), -EFAULT);
	EXPECT_EQ(__put_user_4(uptr(0xBFFFFFFD), 0), -EFAULT);
	EXPECT_EQ(__put_user_2(uptr(0xBFFFFFFF), 0), -EFAULT);
	EXPECT_EQ(__put_user_1(uptr(0xC0000000), 0), -EFAULT);
	EXPECT_EQ(uptr<u64>(0xBFFFFFF8)[0], 0x0102030405060708ULL);
	EXPECT_EQ(__put_user_1(uptr(0xBFFFFFFF), 0xee), 0);
	EXPECT_EQ(uptr<u8>(0xBFFFFFFF)[0], 0xee);
}

TEST_F(UserCopy, SingleValuesFaultOnUnmappedPages)
{
	cut();
	uptr<u32>(BOUNDARY - 4)[0] = 0x01020304;
	u32 v = 5;
	EXPECT_EQ(__get_user_4(uptr(BOUNDARY - 4), &v), 0);
	EXPECT_EQ(v, 0x01020304u);
	EXPECT_EQ(__get_user_4(uptr(BOUNDARY - 2), &v), -EFAULT);
	EXPECT_EQ(v, 0u);
	u64 w = 5;
	// The second half faults: both halves come back 0.
	EXPECT_EQ(__get_user_8(uptr(BOUNDARY - 4), &w), -EFAULT);
	EXPECT_EQ(w, 0u);
	u16 h = 5;
	EXPECT_EQ(__get_user_nocheck_2(uptr(BOUNDARY), &h), -EFAULT);
	EXPECT_EQ(h, 0u);
	EXPECT_EQ(__put_user_4(uptr(BOUNDARY), 1), -EFAULT);
	EXPECT_EQ(__put_user_nocheck_1(uptr(BOUNDARY + 100), 1), -EFAULT);
	EXPECT_EQ(__put_user_nocheck_8(uptr(BOUNDARY - 8), 0x1122334455667788ULL), 0);
	EXPECT_EQ(uptr<u64>(BOUNDARY - 8)[0], 0x1122334455667788ULL);

	// The typed helpers pick the width from the type.
	s16 sv = -3;
	EXPECT_EQ(put_user(sv, uptr<s16>(LOW + 2)), 0);
	s16 back = 0;
	EXPECT_EQ(get_user(back, uptr<s16>(LOW + 2)), 0);
	EXPECT_EQ(back, -3);
	u8 b = 7;
	EXPECT_EQ(get_user(b, uptr<u8>(BOUNDARY)), -EFAULT);
	EXPECT_EQ(b, 0);
}

// Every length and relative alignment copies exactly, on both engines.
TEST_F(UserCopy, BlockCopiesAreExactForEveryLengthAndAlignment)
{
	alignas(8) unsigned char kbuf[400];
	for (u32 mask : {0u, 7u}) {
		user_copy_alignment_mask = mask;
		for (unsigned long uoff = 0; uoff < 8; uoff++)
			for (unsigned long koff = 0; koff < 8; koff += 3)
				for (unsigned long n = 0; n < 200; n += (n < 72 ? 1 : 13)) {
					fill(LOW + uoff, n, static_cast<unsigned>(n + uoff));
					memset(uptr(LOW + 1024), 0x11, 512);
					memset(kbuf, 0xcc, sizeof(kbuf));
					ASSERT_EQ(_copy_from_user(kbuf + koff, uptr(LOW + uoff), n), 0u);
					ASSERT_EQ(memcmp(kbuf + koff, uptr(LOW + uoff), n), 0);
					ASSERT_EQ(kbuf[koff + n], 0xcc);
					for (unsigned long i = 0; i < n; i++)
						kbuf[koff + i] ^= 0x5a;
					ASSERT_EQ(_copy_to_user(uptr(LOW + 1024 + uoff), kbuf + koff, n), 0u);
					ASSERT_EQ(memcmp(kbuf + koff, uptr(LOW + 1024 + uoff), n), 0);
					ASSERT_EQ(uptr<u8>(LOW + 1024 + uoff)[n], 0x11);
				}
	}
}

// Where a fault ends a copy: exact in byte phases, whole words in word
// phases, whole passes when the look-ahead of the unrolled copy faults.
TEST_F(UserCopy, FaultsGiveTheSpecifiedShortCounts)
{
	cut();
	alignas(8) unsigned char kbuf[512];
	struct {
		unsigned long before; // user bytes before the boundary
		unsigned long n;
		u32 mask;
		unsigned long dalign; // kernel buffer offset from 8-byte alignment
		unsigned long left;
	} from_cases[] = {
		{40, 100, 0, 0, 60},   // word-aligned source: exact
		{42, 100, 0, 0, 60},   // the straddling word is not copied
		{3, 5, 0, 0, 5},       // short copy: one word straddles, nothing moves
		{4, 5, 0, 0, 1},
		{130, 200, 0, 0, 72},  // plain copy stops at the straddling word
		{130, 200, 7, 0, 136}, // unrolled: the look-ahead faults, the pass is lost
		{130, 200, 7, 6, 70},  // same relative alignment: plain copy
		{0, 10, 0, 0, 10},
	};
	for (auto &c : from_cases) {
		SCOPED_TRACE(testing::Message() << "before " << c.before << " n " << c.n << " mask " << c.mask);
		user_copy_alignment_mask = c.mask;
		fill(BOUNDARY - c.before, c.before, 3);
		unsigned char *dst = kbuf + c.dalign;
		memset(kbuf, 0xcc, sizeof(kbuf));
		ASSERT_EQ(_copy_from_user(dst, uptr(BOUNDARY - c.before), c.n), c.left);
		EXPECT_EQ(memcmp(dst, uptr(BOUNDARY - c.before), c.n - c.left), 0);
		for (unsigned long i = c.n - c.left; i < c.n; i++)
			ASSERT_EQ(dst[i], 0) << i;
		EXPECT_EQ(dst[c.n], 0xcc);
	}

	// Destination side: a store fault inside an unrolled pass is exact to the word.
	user_copy_alignment_mask = 7;
	for (unsigned i = 0; i < 200; i++)
		kbuf[2 + i] = static_cast<unsigned char>(i);
	EXPECT_EQ(_copy_to_user(uptr(BOUNDARY - 100), kbuf + 2, 200), 100u);
	EXPECT_EQ(memcmp(uptr(BOUNDARY - 100), kbuf + 2, 100), 0);
	user_copy_alignment_mask = 0;
	EXPECT_EQ(_copy_to_user(uptr(BOUNDARY - 7), kbuf, 20), 13u);
	EXPECT_EQ(memcmp(uptr(BOUNDARY - 7), kbuf, 7), 0);
}

TEST_F(UserCopy, BadRangesCopyNothing)
{
	unsigned char kbuf[64];
	memset(kbuf, 0xcc, sizeof(kbuf));
	// from + n runs past the top of user space.
	EXPECT_EQ(_copy_from_user(kbuf, uptr(0xBFFFFFF0), 0x20), 0x20u);
	for (unsigned i = 0; i < 0x20; i++)
		ASSERT_EQ(kbuf[i], 0);
	EXPECT_EQ(kbuf[0x20], 0xcc);
	EXPECT_EQ(_copy_to_user(uptr(0xBFFFFFF0), kbuf, 0x20), 0x20u);
	EXPECT_EQ(uptr<u8>(0xBFFFFFF0)[0], 0x22);
	EXPECT_EQ(_copy_to_user(uptr(0x10), kbuf, 0xFFFFFFF8), 0xFFFFFFF8u);
	EXPECT_EQ(_copy_to_user(uptr(0xC0000000), kbuf, 1), 1u);
	EXPECT_EQ(_copy_to_user(uptr(0xBFFFFFE0), kbuf, 0x20), 0u);
	uptr<u8>(0xBFFFFFF0)[0] = 0x33;
	EXPECT_EQ(clear_user(uptr(0xBFFFFFF0), 0x11), 0x11u);
	EXPECT_EQ(uptr<u8>(0xBFFFFFF0)[0], 0x33);
	EXPECT_EQ(copy_from_user_nmi(kbuf, uptr(0xBFFFFFF0), 0x11), 0x11u);
	EXPECT_EQ(copy_from_user_inatomic_nontemporal(kbuf, uptr(0xBFFFFFFF), 2), 2u);
}

TEST_F(UserCopy, ClearUserCountsOutstandingWords)
{
	cut();
	EXPECT_EQ(clear_user(uptr(LOW + 1), 13), 0u);
	EXPECT_EQ(uptr<u8>(LOW)[0], 0x11);
	for (int i = 1; i < 14; i++)
		ASSERT_EQ(uptr<u8>(LOW)[i], 0);
	EXPECT_EQ(uptr<u8>(LOW)[14], 0x11);
	// Two words and two bytes; the second word straddles the boundary.
	EXPECT_EQ(clear_user(uptr(BOUNDARY - 6), 10), 6u);
	EXPECT_EQ(memcmp(uptr(BOUNDARY - 6), "\0\0\0\0", 4), 0);
	EXPECT_EQ(uptr<u8>(BOUNDARY - 2)[0], 0x11);
	EXPECT_EQ(clear_user(uptr(BOUNDARY), 3), 3u);
}

TEST_F(UserCopy, SpecialCopies)
{
	cut();
	unsigned char kbuf[400];
	fill(LOW, 400, 9);
	EXPECT_EQ(copy_from_user_nmi(kbuf, uptr(LOW), 300), 0u);
	EXPECT_EQ(memcmp(kbuf, uptr(LOW), 300), 0);
	EXPECT_FALSE(pagefault_disabled());
	host::set_nmi_uaccess_okay(false);
	EXPECT_EQ(copy_from_user_nmi(kbuf, uptr(LOW), 300), 300u);
	host::set_nmi_uaccess_okay(true);

	// Non-temporal copies: exact, and no zero-filling after a fault.
	for (unsigned long n : {1ul, 64ul, 65ul, 131ul, 300ul}) {
		memset(kbuf, 0xcc, sizeof(kbuf));
		fill(LOW + 3, n, static_cast<unsigned>(n));
		ASSERT_EQ(copy_from_user_inatomic_nontemporal(kbuf + 1, uptr(LOW + 3), n), 0u);
		ASSERT_EQ(memcmp(kbuf + 1, uptr(LOW + 3), n), 0);
	}
	memset(kbuf, 0xcc, sizeof(kbuf));
	fill(BOUNDARY - 100, 100, 1);
	unsigned long left = copy_from_user_inatomic_nontemporal(kbuf, uptr(BOUNDARY - 100), 300);
	EXPECT_EQ(left, 236u); // the second pass's look-ahead faults
	EXPECT_EQ(memcmp(kbuf, uptr(BOUNDARY - 100), 300 - left), 0);
	EXPECT_EQ(kbuf[299], 0xcc);
}

TEST_F(UserCopy, StrncpyFromUser)
{
	cut();
	char dst[64];
	strcpy(uptr(LOW), "abcdefghij");
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, uptr(LOW), 5), 5);
	EXPECT_EQ(memcmp(dst, "abcde#", 6), 0); // not terminated
	strcpy(uptr(LOW + 1), "xyz");
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, uptr(LOW + 1), 64), 3);
	EXPECT_EQ(memcmp(dst, "xyz\0#", 5), 0);
	// The word holding the terminator is stored with the bytes after it cleared.
	strcpy(uptr(LOW), "ab");
	uptr(LOW)[3] = 'Q';
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, uptr(LOW), 64), 2);
	EXPECT_EQ(memcmp(dst, "ab\0\0#", 5), 0);
	EXPECT_EQ(strncpy_from_user(dst, uptr(LOW), 0), 0);
	EXPECT_EQ(strncpy_from_user(dst, uptr(LOW), -1), 0);
	EXPECT_EQ(strncpy_from_user(dst, uptr(0xC0000000), 5), -EFAULT);

	// Ending two bytes before the unmapped page: the straddling word faults,
	// the bytes are read one by one.
	strcpy(uptr(BOUNDARY - 11), "123456789");
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, uptr(BOUNDARY - 11), 64), 9);
	EXPECT_STREQ(dst, "123456789");
	// Running into the unmapped page without a terminator.
	memset(uptr(BOUNDARY - 6), 'z', 6);
	EXPECT_EQ(strncpy_from_user(dst, uptr(BOUNDARY - 6), 64), -EFAULT);
	EXPECT_EQ(strncpy_from_user(dst, uptr(BOUNDARY - 6), 6), 6);
	// Running into the top of user space.
	EXPECT_EQ(strncpy_from_user(dst, uptr(0xBFFFFFF0), 64), -EFAULT);
	EXPECT_EQ(strncpy_from_user(dst, uptr(0xBFFFFFF0), 16), 16);
	uptr(0xBFFFFFFF)[0] = 0;
	EXPECT_EQ(strncpy_from_user(dst, uptr(0xBFFFFFF0), 64), 15);
}

TEST_F(UserCopy, StrnlenUser)
{
	cut();
	struct {
		const char *s;
		unsigned long off;
		long count;
		long want;
	} cases[] = {
		{"", 0, 8, 1},          {"abc", 0, 8, 4},        {"abcdefghij", 0, 8, 9},
		{"abcdef", 0, 5, 7},    // the terminator in the last word read, beyond count
		{"abc", 1, 8, 4},       {"ab", 3, 8, 3},         {"abcdefghij", 2, 100, 11},
		{"abc", 0, 0, 0},       {"abc", 0, -4, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.s << " at +" << c.off << " count " << c.count);
		memset(uptr(LOW), 0, 32); // zero bytes before the string must not end it
		strcpy(uptr(LOW + 4 + c.off), c.s);
		EXPECT_EQ(strnlen_user(uptr(LOW + 4 + c.off), c.count), c.want);
	}
	EXPECT_EQ(strnlen_user(uptr(0xC0000000), 8), 0);
	memset(uptr(BOUNDARY - 6), 'z', 6);
	EXPECT_EQ(strnlen_user(uptr(BOUNDARY - 6), 100), 0);
	EXPECT_EQ(strnlen_user(uptr(BOUNDARY - 6), 4), 5);
	// Cut by the top of user space.
	EXPECT_EQ(strnlen_user(uptr(0xBFFFFFF8), 100), 0);
	EXPECT_EQ(strnlen_user(uptr(0xBFFFFFF8), 8), 9);
}

TEST_F(UserCopy, CheckZeroedUser)
{
	cut();
	memset(uptr(LOW), 0xff, 64);
	memset(uptr(LOW + 5), 0, 3);
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 5), 3), 1);
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 4), 3), 0);
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 5), 4), 0);
	memset(uptr(LOW + 5), 0, 20);
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 5), 20), 1);
	uptr(LOW + 19)[0] = 1;
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 5), 20), 0);
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 5), 14), 1);
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 1), 0), 1);
	EXPECT_EQ(check_zeroed_user(uptr(0xBFFFFFFE), 3), -EFAULT);
	EXPECT_EQ(check_zeroed_user(uptr(LOW + 1), 0xFFFFFFFF), -EFAULT);
	memset(uptr(BOUNDARY - 8), 0, 8);
	EXPECT_EQ(check_zeroed_user(uptr(BOUNDARY - 8), 8), 1);
	EXPECT_EQ(check_zeroed_user(uptr(BOUNDARY - 8), 9), -EFAULT);
}

TEST_F(UserCopy, MemdupUserNulUsesTheRealCopy)
{
	cut();
	strcpy(uptr(LOW), "text");
	char *p = memdup_user_nul(uptr(LOW), 4);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_STREQ(p, "text");
	kfree(p);
	EXPECT_EQ(PTR_ERR(memdup_user_nul(uptr(BOUNDARY - 2), 4)), -EFAULT);
}

} // namespace
