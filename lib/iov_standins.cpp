// Services the buffer iterators call whose owners are not built yet.
// Every definition is weak: the real one replaces it when linked in.
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>

// Stand-in until the page allocator exists: descriptors are numbered from mem_map (none exist yet).
__weak struct page *mem_map;

// Stand-in until the page allocator exists: every page is low memory, mapped linearly from 0xC0000000.
__weak void *page_address(const struct page *page)
{
	return reinterpret_cast<void *>(0xC0000000UL + (static_cast<unsigned long>(page - mem_map) << 12));
}

// Stand-in until high memory is mapped: every page is low memory, so its linear address serves.
__weak void *__kmap_local_page_prot(struct page *page, unsigned long prot) { return page_address(page); }
__weak void kunmap_local_indexed(const void *addr) {}
__weak bool movable_zone_is_highmem() { return false; }

// Stand-in until virtually contiguous mappings exist: no address is one.
__weak bool is_vmalloc_or_module_addr(const void *addr) { return false; }
__weak struct page *vmalloc_to_page(const void *addr) { return nullptr; }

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

// Stand-in until the allocator provides it: a copy that never resolves a fault.
__weak int copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	if (!access_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	unsigned long left = __copy_user_ll(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

// Stand-in until the allocator provides it: an allocated copy.
__weak void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_noprof(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
