// Small memory services: copies into kmalloc memory, kmalloc-or-vmalloc
// allocation, committed-memory accounting and object reports.
#include <kavro/bug.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include <x86/pgtable.h>

bool kmem_dump_obj(void *object);
void *krealloc_noprof(const void *p, size_t new_size, gfp_t gfp);
size_t ksize(const void *obj);

int sysctl_overcommit_memory;          // 0 heuristic, 1 always, 2 never
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 8192;
unsigned long sysctl_user_reserve_kbytes = 131072;
atomic_t vm_committed_as;

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_node_track_caller_noprof(len, gfp, -1, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
	if (p)
		memcpy(p, src, len);
	return p;
}

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(count, element_size, &bytes))
		bytes = SIZE_MAX;
	return kmemdup_noprof(src, bytes, gfp);
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = static_cast<char *>(kmalloc(len + 1, gfp));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	return s ? kmemdup_nul(s, strnlen(s, max), gfp) : nullptr;
}

void *__kvmalloc_node_noprof(size_t size, gfp_t gfp, int node)
{
	gfp_t kmalloc_flags = gfp;
	if (size > PAGE_SIZE) {
		kmalloc_flags |= __GFP_NOWARN;
		if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
			kmalloc_flags |= __GFP_NORETRY;
		kmalloc_flags &= ~__GFP_NOFAIL;
	}
	void *ret = kmalloc(size, kmalloc_flags);
	if (ret || size <= PAGE_SIZE)
		return ret;
	if (!gfpflags_allow_blocking(gfp))
		return nullptr;
	if (size > 0x7fffffffUL) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START(), VMALLOC_END(), gfp, PAGE_KERNEL(),
					   VM_ALLOW_HUGE_VMAP, node, __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (!addr)
		return;
	memset(const_cast<void *>(addr), 0, len);
	asm volatile("" : : "r"(addr) : "memory");
	kvfree(addr);
}

void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __vmalloc_node_noprof(bytes, 1, gfp, -1, __builtin_return_address(0));
}

void *__vcalloc_noprof(size_t n, size_t size, gfp_t gfp) { return __vmalloc_array_noprof(n, size, gfp | __GFP_ZERO); }

unsigned long vm_commit_limit()
{
	if (sysctl_overcommit_kbytes)
		return sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	return totalram_pages() * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100;
}

unsigned long vm_memory_committed()
{
	const int v = atomic_read(&vm_committed_as);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

// Whether pages more may be committed; mm_total_pages is the address
// space's mapped size (0 without one).
int __vm_enough_memory(unsigned long mm_total_pages, long pages, bool cap_sys_admin)
{
	atomic_add(static_cast<int>(pages), &vm_committed_as);
	if (sysctl_overcommit_memory == 1)
		return 0;
	if (sysctl_overcommit_memory == 0) {
		if (pages > static_cast<long>(totalram_pages()))
			goto error;
		return 0;
	}
	{
		long allowed = static_cast<long>(vm_commit_limit());
		if (!cap_sys_admin)
			allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm_total_pages) {
			const long reserve = static_cast<long>(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
			const long share = static_cast<long>(mm_total_pages / 32);
			allowed -= reserve < share ? reserve : share;
		}
		if (static_cast<long>(vm_memory_committed()) < allowed)
			return 0;
	}
error:
	atomic_sub(static_cast<int>(pages), &vm_committed_as);
	return -12;
}

void copy_page(void *to, const void *from) { memcpy(to, from, PAGE_SIZE); }

int memcmp_pages(struct page *page1, struct page *page2)
{
	char *a = static_cast<char *>(kmap_local_page(page1));
	char *b = static_cast<char *>(kmap_local_page(page2));
	const int ret = memcmp(a, b, PAGE_SIZE);
	kunmap_local_page(b);
	kunmap_local_page(a);
	return ret;
}

void mem_dump_obj(void *object)
{
	const char *type;
	if (kmem_dump_obj(object))
		return;
	if (struct vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(object))) {
		pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n",
			static_cast<unsigned>((va->va_end - va->va_start) >> PAGE_SHIFT), va->va_start,
			va->vm ? va->vm->caller : nullptr);
		return;
	}
	if (reinterpret_cast<unsigned long>(object) < PAGE_SIZE)
		type = "zero-size pointer";
	else if (__virt_addr_valid(reinterpret_cast<unsigned long>(object)))
		type = "non-slab/vmalloc memory";
	else if (!object)
		type = "NULL pointer";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

void *kvrealloc_noprof(const void *p, size_t size, gfp_t gfp)
{
	if (is_vmalloc_addr(p))
		return vrealloc_noprof(p, size, gfp);
	gfp_t flags = gfp;
	if (size > PAGE_SIZE) {
		flags |= __GFP_NOWARN;
		if (!(flags & __GFP_RETRY_MAYFAIL))
			flags |= __GFP_NORETRY;
		flags &= ~__GFP_NOFAIL;
	}
	void *n = krealloc_noprof(p, size, flags);
	if (n)
		return n;
	n = __kvmalloc_node_noprof(size, gfp, -1);
	if (n && p) {
		memcpy(n, p, ksize(p));
		kfree(p);
	}
	return n;
}
