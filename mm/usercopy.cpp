// Hardened user copies: the kernel side of every copy to or from user
// space must lie inside one object, and user copies that may not fault.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/maccess.h>
#include <kavro/mmzone.h>
#include <kavro/printk.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc_internal.h>
#include <x86/pgtable.h>
#include <x86/setup.h>

namespace {
constexpr unsigned long THREAD_SIZE = 8192;
bool bypass_usercopy_checks;

enum stack_verdict { NOT_STACK, GOOD_FRAME, GOOD_STACK, BAD_STACK };

// Walks the saved frame pointers: the frame that lies above the object
// decides whether the object stays within one frame's locals.
noinline stack_verdict check_stack_object(const void *obj, unsigned long len)
{
	unsigned long sp;
	asm volatile("mov %%esp, %0" : "=r"(sp));
	const unsigned long stack = sp & ~(THREAD_SIZE - 1), stack_end = stack + THREAD_SIZE;
	const unsigned long o = reinterpret_cast<unsigned long>(obj), oend = o + len;
	if (oend <= stack || o >= stack_end)
		return NOT_STACK;
	if (o < stack || oend > stack_end)
		return BAD_STACK;
	const unsigned long *frame = static_cast<const unsigned long *>(__builtin_frame_address(0));
	unsigned long prev = reinterpret_cast<unsigned long>(frame);
	frame = reinterpret_cast<const unsigned long *>(*frame); // the caller's frame
	while (reinterpret_cast<unsigned long>(frame) >= stack &&
	       reinterpret_cast<unsigned long>(frame) < stack_end) {
		const unsigned long f = reinterpret_cast<unsigned long>(frame);
		if (oend <= f)
			return o >= prev + 2 * sizeof(unsigned long) ? GOOD_FRAME : BAD_STACK;
		prev = f;
		frame = reinterpret_cast<const unsigned long *>(*frame);
	}
	return BAD_STACK;
}

bool overlaps(unsigned long p, unsigned long n, unsigned long lo, unsigned long hi) { return p < hi && lo < p + n; }

void check_heap_object(unsigned long addr, unsigned long n, bool to_user)
{
	const unsigned long kmap_lo = fix_to_virt(FIX_KMAP_END), kmap_hi = fix_to_virt(FIX_KMAP_BEGIN) + PAGE_SIZE;
	if ((addr >= PKMAP_BASE() && addr < PKMAP_BASE() + LAST_PKMAP * PAGE_SIZE) || (addr >= kmap_lo && addr < kmap_hi)) {
		const unsigned long offset = addr & ~PAGE_MASK;
		if (n > PAGE_SIZE - offset)
			usercopy_abort("kmap", nullptr, to_user, offset, n);
		return;
	}
	if (vmalloc_start_known && addr >= VMALLOC_START() && addr < VMALLOC_END()) {
		if (pagefault_disabled())
			return;
		struct vmap_area *va = find_vmap_area(addr);
		if (!va)
			usercopy_abort("vmalloc", "no area", to_user, 0, n);
		if (n > va->va_end - addr)
			usercopy_abort("vmalloc", nullptr, to_user, addr - va->va_start, n);
		return;
	}
	if (!mem_map || !__virt_addr_valid(addr))
		return;
	struct page *page = compound_head(pfn_to_page((addr - PAGE_OFFSET) >> PAGE_SHIFT));
	if (PageSlab(page)) {
		__check_heap_object(reinterpret_cast<const void *>(addr), n, page, to_user);
		return;
	}
	if (PageHead(page)) {
		const unsigned long size = PAGE_SIZE << compound_order(page);
		const unsigned long offset = addr - reinterpret_cast<unsigned long>(page_address(page));
		if (n > size - offset)
			usercopy_abort("page alloc", nullptr, to_user, offset, n);
	}
}

int __init parse_hardened_usercopy(char *str)
{
	bool enable;
	if (!str || kstrtobool(str, &enable)) {
		pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", str ? str : "");
		return 1;
	}
	bypass_usercopy_checks = !enable;
	return 1;
}
} // namespace

__setup("hardened_usercopy=", parse_hardened_usercopy);

[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
				 unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
		 detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
	BUG();
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (bypass_usercopy_checks || !n)
		return;
	const unsigned long p = reinterpret_cast<unsigned long>(ptr);
	if (p + n - 1 < p)
		usercopy_abort("wrapped address", nullptr, to_user, 0, p + n);
	if (p <= 16)
		usercopy_abort("null address", nullptr, to_user, p, n);
	switch (check_stack_object(reinterpret_cast<const void *>(p), n)) {
	case NOT_STACK:
		break;
	case GOOD_FRAME:
	case GOOD_STACK:
		return;
	case BAD_STACK: {
		unsigned long sp;
		asm volatile("mov %%esp, %0" : "=r"(sp));
		usercopy_abort("process stack", nullptr, to_user, sp - p, n);
	}
	}
	check_heap_object(p, n, to_user);
	if (overlaps(p, n, reinterpret_cast<unsigned long>(_text), reinterpret_cast<unsigned long>(_etext)))
		usercopy_abort("kernel text", nullptr, to_user, p - reinterpret_cast<unsigned long>(_text), n);
}

int copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	if (!access_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	__check_object_size(src, size, true);
	const unsigned long left = __copy_user_ll(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long copy_from_user_nofault(void *dst, const void __user *src, size_t size)
{
	if (!access_ok(src, size) || !nmi_uaccess_okay())
		return -EFAULT;
	pagefault_disable();
	__check_object_size(dst, size, false);
	const unsigned long left = __copy_user_ll(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long strncpy_from_user_nofault(char *dst, const void __user *unsafe_addr, long count)
{
	if (count <= 0)
		return 0;
	pagefault_disable();
	long ret = strncpy_from_user(dst, static_cast<const char __user *>(unsafe_addr), count);
	pagefault_enable();
	if (ret >= count) {
		ret = count;
		dst[ret - 1] = '\0';
	} else if (ret > 0) {
		ret++;
	}
	return ret;
}

long strnlen_user_nofault(const void __user *unsafe_addr, long count)
{
	pagefault_disable();
	const long ret = strnlen_user(static_cast<const char __user *>(unsafe_addr), count);
	pagefault_enable();
	return ret;
}

void __copy_overflow(int size, unsigned long count)
{
	WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}
