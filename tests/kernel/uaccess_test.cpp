// User-memory access on the processor: copies that run into an unmapped
// page end in the exception-table fix-up with the short count or -EFAULT.
// User addresses here are the identity mapping of low memory, which ends
// at the early mapping's limit; the last pages below it are unused RAM.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <x86/page.h>
#include <x86/setup.h>

namespace {
// The first unmapped user address, and the kernel alias of an address below it.
unsigned long boundary() { return mapped_frame_limit << PAGE_SHIFT; }
template <typename T = char>
T *user(unsigned long a) { return reinterpret_cast<T *>(a); }
unsigned char *alias(unsigned long a) { return __va<unsigned char>(a); }

alignas(8) unsigned char kbuf[512];

void pattern(unsigned char *p, unsigned long n, unsigned seed)
{
	for (unsigned long i = 0; i < n; i++)
		p[i] = static_cast<unsigned char>(seed + 7 * i + 1);
}
} // namespace

KTEST(uaccess, copy_from_user_stops_at_unmapped_page_and_zero_fills)
{
	const unsigned long b = boundary();
	pattern(alias(b - 40), 40, 3);
	memset(kbuf, 0xcc, sizeof(kbuf));
	KEXPECT_EQ(_copy_from_user(kbuf, user(b - 40), 100), 60UL);
	KEXPECT_EQ(memcmp(kbuf, alias(b - 40), 40), 0);
	bool zero = true;
	for (int i = 40; i < 100; i++)
		zero &= kbuf[i] == 0;
	KEXPECT_TRUE(zero);
	KEXPECT_EQ(kbuf[100], 0xcc);
	// A word straddling the boundary is not copied.
	KEXPECT_EQ(_copy_from_user(kbuf, user(b - 42), 100), 60UL);
	KEXPECT_EQ(_copy_from_user(kbuf, user(b), 8), 8UL);
}

KTEST(uaccess, copy_to_user_stops_at_unmapped_page)
{
	const unsigned long b = boundary();
	pattern(kbuf, 200, 5);
	memset(alias(b - 128), 0, 128);
	KEXPECT_EQ(_copy_to_user(user(b - 7), kbuf, 20), 13UL);
	KEXPECT_EQ(memcmp(alias(b - 7), kbuf, 7), 0);

	// The unrolled copy: a store fault inside a pass is exact to the word.
	user_copy_alignment_mask = 7;
	KEXPECT_EQ(_copy_to_user(user(b - 100), kbuf + 2, 200), 100UL);
	KEXPECT_EQ(memcmp(alias(b - 100), kbuf + 2, 100), 0);
	KEXPECT_EQ(_copy_from_user(kbuf + 2, user(b - 130), 200), 136UL);
	user_copy_alignment_mask = 0;
	KEXPECT_EQ(_copy_from_user(kbuf, user(b - 130), 200), 72UL);
	KEXPECT_EQ(copy_from_user_inatomic_nontemporal(kbuf, user(b - 100), 300), 236UL);
	KEXPECT_EQ(_copy_to_user(user(0xBFFFFFF0), kbuf, 0x20), 0x20UL);
}

KTEST(uaccess, single_values_fault_to_efault)
{
	const unsigned long b = boundary();
	const u32 word = 0x89abcdef;
	memcpy(alias(b - 4), &word, 4);
	u32 v = 1;
	KEXPECT_EQ(__get_user_4(user(b - 4), &v), 0);
	KEXPECT_EQ(v, word);
	v = 1;
	KEXPECT_EQ(__get_user_4(user(b - 2), &v), -EFAULT);
	KEXPECT_EQ(v, 0U);
	u64 q = 1;
	KEXPECT_EQ(__get_user_8(user(b - 4), &q), -EFAULT);
	KEXPECT_EQ(q, 0ULL);
	KEXPECT_EQ(__get_user_4(user(0xBFFFFFFD), &v), -EFAULT);
	KEXPECT_EQ(__put_user_4(user(b), 5), -EFAULT);
	KEXPECT_EQ(__put_user_8(user(b - 8), 0x0102030405060708ULL), 0);
	KEXPECT_EQ(alias(b - 8)[0], 8);
	KEXPECT_EQ(alias(b - 1)[0], 1);
	KEXPECT_EQ(__put_user_nocheck_1(user(b), 5), -EFAULT);
	KEXPECT_EQ(clear_user(user(b - 6), 10), 6UL);
	KEXPECT_EQ(alias(b - 3)[0], 0);
	KEXPECT_EQ(alias(b - 2)[0], 0x02);
}

KTEST(uaccess, strings_read_up_to_the_boundary)
{
	const unsigned long b = boundary();
	char dst[32];
	memcpy(alias(b - 11), "123456789", 10);
	KEXPECT_EQ(strncpy_from_user(dst, user(b - 11), 32), 9L);
	KEXPECT_STREQ(dst, "123456789");
	KEXPECT_EQ(strnlen_user(user(b - 11), 32), 10L);
	memset(alias(b - 6), 'z', 6);
	KEXPECT_EQ(strncpy_from_user(dst, user(b - 6), 32), static_cast<long>(-EFAULT));
	KEXPECT_EQ(strnlen_user(user(b - 6), 32), 0L);
	memset(alias(b - 8), 0, 8);
	KEXPECT_EQ(check_zeroed_user(user(b - 7), 7), 1);
	KEXPECT_EQ(check_zeroed_user(user(b - 7), 8), -EFAULT);
}

// A user-buffer iterator stands exactly after the last byte moved.
KTEST(uaccess, iterator_copy_stops_at_unmapped_page)
{
	const unsigned long b = boundary();
	struct iov_iter it;
	pattern(kbuf, 100, 9);
	KEXPECT_EQ(import_ubuf(ITER_DEST, user(b - 30), 100, &it), 0);
	KEXPECT_EQ(_copy_to_iter(kbuf, 100, &it), 30UL);
	KEXPECT_EQ(it.count, 70UL);
	KEXPECT_EQ(it.segment_offset, 30UL);
	KEXPECT_EQ(memcmp(alias(b - 30), kbuf, 30), 0);

	struct iovec iov[2] = {{user(b - 200), 50}, {user(b - 8), 40}};
	iov_iter_init(&it, ITER_SOURCE, iov, 2, 90);
	// The second piece lands at kbuf + 50: six bytes align the destination,
	// then the first word straddles the boundary and is not copied.
	KEXPECT_EQ(_copy_from_iter(kbuf, 90, &it), 56UL);
	KEXPECT_EQ(it.segment_count, 1UL);
	KEXPECT_EQ(it.segment_offset, 6UL);
}
