// The slab allocator's entry points: kmalloc and kfree, named caches, and
// the queries and reallocation built on them.
#include <kavro/bug.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>
#include <x86/page.h>
#include <x86/pgtable.h>

extern "C" char __start_rodata[], __end_rodata[];

struct page *slab_page_of(const void *obj)
{
	if (!mem_map || !__virt_addr_valid(reinterpret_cast<unsigned long>(obj)))
		return nullptr;
	return compound_head(virt_to_page(obj));
}

void *__kmalloc_noprof(size_t size, gfp_t gfp) { return slab_kmalloc(size, gfp); }

void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t gfp, int node, unsigned long caller)
{
	return slab_kmalloc(size, gfp);
}

void kfree(const void *obj) { slab_kfree(obj); }

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	const size_t len = strlen(s) + 1;
	char *p = static_cast<char *>(slab_kmalloc(len, gfp));
	if (p)
		memcpy(p, s, len);
	return p;
}

static bool is_kernel_rodata(const void *p)
{
	const auto a = reinterpret_cast<unsigned long>(p);
	return a >= reinterpret_cast<unsigned long>(__start_rodata) && a < reinterpret_cast<unsigned long>(__end_rodata);
}

const char *kstrdup_const(const char *s, gfp_t gfp) { return is_kernel_rodata(s) ? s : kstrdup(s, gfp); }

void kfree_const(const void *x)
{
	if (!is_kernel_rodata(x))
		kfree(x);
}

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size, struct kmem_cache_args *args,
					    slab_flags_t flags)
{
	// The caller's flag names are this allocator's bits.
	slab_flags_t f = 0;
	if (flags & SLAB_HWCACHE_ALIGN)
		f |= KMC_HWCACHE_ALIGN;
	if (flags & SLAB_PANIC)
		f |= KMC_PANIC;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		f |= KMC_RECLAIM_ACCOUNT;
	if (flags & SLAB_TYPESAFE_BY_RCU)
		f |= KMC_DESTROY_BY_RCU;
	return slab_create_cache(name, object_size, args, f);
}

void kmem_cache_destroy(struct kmem_cache *s) { slab_destroy_cache(s); }
void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfp) { return slab_alloc(s, gfp); }
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, void *lru, gfp_t gfp) { return slab_alloc(s, gfp); }
void kmem_cache_free(struct kmem_cache *s, void *obj)
{
	if (obj)
		slab_free(s, obj);
}

int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t gfp, size_t size, void **p)
{
	return slab_alloc_bulk(s, gfp, size, p);
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p) { slab_free_bulk(s, size, p); }

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

int kmem_cache_shrink(struct kmem_cache *s) { return slab_shrink(s); }

void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t gfp, int node) { return slab_alloc(s, gfp); }

void *__kmalloc_node_noprof(size_t size, gfp_t gfp, int node) { return slab_kmalloc(size, gfp); }

bool kmem_cache_charge(void *object, gfp_t gfp) { return true; }

size_t __ksize(const void *obj)
{
	if (obj == ZERO_SIZE_PTR)
		return 0;
	struct page *page = slab_page_of(obj);
	if (!page)
		return 0;
	if (PageSlab(page)) {
		const struct kmem_cache *s = page_slab_cache(page);
		return (s->flags & KMC_DESTROY_BY_RCU) ? s->inuse : s->size;
	}
	const unsigned int order = PageHead(page) ? compound_order(page) : 0;
	const size_t size = PAGE_SIZE << order;
	if (WARN_ON(size <= KMALLOC_MAX_CACHE_SIZE || obj != page_address(page)))
		return 0;
	return size;
}

size_t ksize(const void *obj) { return ZERO_OR_NULL_PTR(obj) ? 0 : __ksize(obj); }

void *krealloc_noprof(const void *p, size_t new_size, gfp_t gfp)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	const size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
	if (ks >= new_size) {
		if (init_on_alloc || (gfp & __GFP_ZERO))
			memset(static_cast<char *>(const_cast<void *>(p)) + new_size, 0, ks - new_size);
		return const_cast<void *>(p);
	}
	void *ret = slab_kmalloc(new_size, gfp);
	if (ret && ks) {
		memcpy(ret, p, ks);
		kfree(p);
	}
	return ret;
}

void kfree_sensitive(const void *p)
{
	const size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
	if (ks) {
		memset(const_cast<void *>(p), 0, ks);
		asm volatile("" : : "r"(p) : "memory");
	}
	kfree(p);
}

bool kmem_dump_obj(void *object)
{
	const unsigned long a = reinterpret_cast<unsigned long>(object);
	if (a < PAGE_SIZE || !__virt_addr_valid(a))
		return false;
	struct page *page = slab_page_of(object);
	if (!page || !PageSlab(page))
		return false;
	const struct kmem_cache *s = page_slab_cache(page);
	const unsigned long base = reinterpret_cast<unsigned long>(page_address(page));
	const unsigned long start = base + (a - base) / s->size * s->size;
	pr_cont(" slab%s %s", "", s->name);
	pr_cont(" start %px", reinterpret_cast<void *>(start));
	pr_cont(" pointer offset %lu", a - start);
	if (s->object_size)
		pr_cont(" size %u", s->object_size);
	pr_cont("\n");
	return true;
}

void kmem_cache_init_late()
{
	slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!slub_flushwq);
}
