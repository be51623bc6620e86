// Host stand-ins for the user-memory copies: a host test has no separate user
// address space, so a "user" pointer is ordinary memory. The first page
// (null and the addresses just above it) counts as unmapped, so that tests
// can reach the fault paths. Weak, so the real routines take over once they
// are part of the library.
#include <kavro/errno.h>
#include <kavro/uaccess.h>

namespace {

constexpr unsigned long UNMAPPED_BELOW = 4096;

bool touches_unmapped(const void *p, unsigned long n)
{
	return reinterpret_cast<unsigned long>(p) < UNMAPPED_BELOW && n;
}

} // namespace

__weak unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	auto *d = static_cast<unsigned char *>(to);
	auto *s = static_cast<const unsigned char *>(from);

	if (touches_unmapped(from, n)) {
		for (unsigned long i = 0; i < n; i++)
			d[i] = 0;
		return n;
	}
	for (unsigned long i = 0; i < n; i++)
		d[i] = s[i];
	return 0;
}

__weak long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count <= 0)
		return 0;
	if (touches_unmapped(src, 1))
		return -EFAULT;
	for (long i = 0; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return count;
}
