// Services the buffer iterators call whose owners are not built yet.
// Every definition is weak: the real one replaces it when linked in.
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>

// Stand-in until high memory is mapped: every page is low memory, so its linear address serves.

// Stand-in until virtual memory exists: user pages have no descriptors yet, so none can be taken.
__weak int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return -EFAULT;
}

__weak int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return -EFAULT;
}

namespace {
// Bytes of size at uaddr that lie before the first page whose first
// byte in the range cannot be read.
size_t probe_user_pages(const char __user *uaddr, size_t size)
{
	const unsigned long start = reinterpret_cast<unsigned long>(uaddr);
	if (!size)
		return 0;
	if (start + size < start)
		return size;
	unsigned long a = start;
	while (a < start + size) {
		u8 c;
		if (__get_user_1(reinterpret_cast<const void __user *>(a), &c))
			return start + size - a;
		a = (a | 4095) + 1;
		if (!a)
			break;
	}
	return 0;
}
} // namespace

// Stand-in until virtual memory exists: no fault can be resolved yet, so a page counts as faulted in when one of its bytes can be read.
__weak size_t fault_in_readable(const char __user *uaddr, size_t size) { return probe_user_pages(uaddr, size); }
__weak size_t fault_in_safe_writeable(const char __user *uaddr, size_t size) { return probe_user_pages(uaddr, size); }
