// Block copies, string reads and the zero test on user memory, built on
// the checked accesses and the copy engine of the processor layer.
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/word_at_a_time.h>

#include "x86/uaccess_32.h"

namespace {
// The mask that keeps the low n bytes (0-3) of a little-endian word.
constexpr u32 low_bytes_mask(unsigned long n) { return (1U << (8 * n)) - 1; }
} // namespace

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long res = n;

	if (access_ok(from, n)) {
		barrier_nospec();
		res = __copy_user_ll(to, from, n);
	}
	// The caller never sees stale kernel memory in its buffer.
	if (res)
		memset(static_cast<char *>(to) + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __copy_user_ll(to, from, n);
}

unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n)
{
	if (!access_ok(from, n))
		return n;
	if (!nmi_uaccess_okay())
		return n;
	// No fault may be resolved here: the copy stops at the first missing page.
	pagefault_disable();
	unsigned long ret = __copy_user_ll(to, from, n);
	pagefault_enable();
	return ret;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count <= 0)
		return 0;
	__check_object_size(dst, count, false);

	const unsigned long s = reinterpret_cast<unsigned long>(src);
	if (s >= TASK_SIZE_MAX)
		return -EFAULT;
	unsigned long max = TASK_SIZE_MAX - s;
	if (static_cast<unsigned long>(count) < max)
		max = count;

	unsigned long res = 0;
	long ret;
	__uaccess_begin();
	barrier_nospec();
	// A word at a time while four bytes remain; a fault here only means the
	// word ran into an unmapped page, so the bytes are retried one by one.
	while (max - res >= 4) {
		u32 c;
		if (!ua_load<4>(s + res, &c))
			break;
		const u32 zero = word_has_zero(c);
		if (zero) {
			c &= word_zero_bytemask(zero);
			memcpy(dst + res, &c, 4);
			ret = res + word_find_zero(zero);
			goto out;
		}
		memcpy(dst + res, &c, 4);
		res += 4;
	}
	while (res < max) {
		u32 c;
		if (!ua_load<1>(s + res, &c)) {
			ret = -EFAULT;
			goto out;
		}
		dst[res] = static_cast<char>(c);
		if (!c) {
			ret = res;
			goto out;
		}
		res++;
	}
	// No terminator: a full buffer, or the string ran into the top of user space.
	ret = res >= static_cast<unsigned long>(count) ? static_cast<long>(res) : -EFAULT;
out:
	__uaccess_end();
	return ret;
}

long strnlen_user(const char __user *str, long count)
{
	const unsigned long s = reinterpret_cast<unsigned long>(str);
	if (count <= 0 || s >= TASK_SIZE_MAX)
		return 0;
	unsigned long max = TASK_SIZE_MAX - s;
	if (static_cast<unsigned long>(count) < max)
		max = count;

	const unsigned long align = s & 3;
	const unsigned long base = s - align;
	const unsigned long end = max + align;
	unsigned long res = 0;
	long ret = 0;
	u32 c;

	__uaccess_begin();
	barrier_nospec();
	if (!ua_load<4>(base, &c))
		goto out;
	// The bytes before the string must not end it.
	c |= low_bytes_mask(align);
	for (;;) {
		const u32 zero = word_has_zero(c);
		if (zero) {
			ret = res + word_find_zero(zero) + 1 - align;
			goto out;
		}
		res += 4;
		if (res >= end)
			break;
		if (!ua_load<4>(base + res, &c))
			goto out;
	}
	// Too long for count, or cut short by the top of user space.
	if (max == static_cast<unsigned long>(count))
		ret = count + 1;
out:
	__uaccess_end();
	return ret;
}

int check_zeroed_user(const void __user *from, size_t size)
{
	if (!size)
		return 1;

	unsigned long f = reinterpret_cast<unsigned long>(from);
	const unsigned long align = f & 3;
	f -= align;
	if (size + align < size)
		return -EFAULT;
	size += align;
	if (!access_ok(reinterpret_cast<const void __user *>(f), size))
		return -EFAULT;

	int ret = -EFAULT;
	u32 val;
	__uaccess_begin();
	barrier_nospec();
	if (!ua_load<4>(f, &val))
		goto out;
	val &= ~low_bytes_mask(align);
	while (size > 4) {
		if (val) {
			ret = 0;
			goto out;
		}
		f += 4;
		size -= 4;
		if (!ua_load<4>(f, &val))
			goto out;
	}
	if (size < 4)
		val &= low_bytes_mask(size);
	ret = val == 0;
out:
	__uaccess_end();
	return ret;
}
