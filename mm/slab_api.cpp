// The slab allocator's entry points: kmalloc and kfree, named caches, and
// the queries and reallocation built on them.
#include <kavro/bug.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sprintf.h>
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

void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t gfp, int node, unsigned long caller)
{
	return slab_kmalloc_buckets(size, b, gfp);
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
	return slab_create_cache(name, object_size, args, flags);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	// Objects queued for freeing after a grace period may be this cache's.
	if (system_wq)
		kvfree_rcu_barrier();
	slab_destroy_cache(s);
}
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

void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t gfp, int node)
{
	return slab_kmalloc_buckets(size, b, gfp);
}

void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t gfp, size_t size) { return slab_alloc(s, gfp); }

void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t gfp, int node, size_t size)
{
	return slab_alloc(s, gfp);
}

void *__kmalloc_large_noprof(size_t size, gfp_t gfp) { return slab_kmalloc_large(size, gfp); }

void *__kmalloc_large_node_noprof(size_t size, gfp_t gfp, int node) { return __kmalloc_large_noprof(size, gfp); }

kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *))
{
	if (WARN_ON(!kmem_buckets_cache))
		return nullptr;
	auto *b = static_cast<kmem_buckets *>(kmem_cache_alloc_noprof(kmem_buckets_cache, GFP_KERNEL | __GFP_ZERO));
	if (WARN_ON(!b))
		return nullptr;
	flags |= KMC_NO_MERGE;
	for (unsigned int idx = 0; idx <= KMALLOC_SHIFT_HIGH; idx++) {
		const struct kmem_cache *cache = kmalloc_caches[KMALLOC_NORMAL][idx];
		if (!cache || !cache->object_size)
			continue;
		const unsigned int size = cache->object_size;
		const unsigned int own = kmalloc_index(size);
		if (own != idx) {
			// This size is another index's: share its cache.
			(*b)[idx] = (*b)[own];
			continue;
		}
		const char *dash = strchr(cache->name, '-');
		if (WARN_ON(!dash))
			goto fail;
		struct kmem_cache_args args = {};
		if (useroffset < size) {
			args.useroffset = useroffset;
			args.usersize = size - useroffset < usersize ? size - useroffset : usersize;
		}
		args.ctor = ctor;
		char *cache_name = kasprintf(GFP_KERNEL, "%s-%s", name, dash + 1);
		if (WARN_ON(!cache_name))
			goto fail;
		(*b)[idx] = slab_create_cache(cache_name, size, &args, flags);
		kfree(cache_name);
		if (WARN_ON(!(*b)[idx]))
			goto fail;
	}
	return b;
fail:
	for (unsigned int idx = 0; idx <= KMALLOC_SHIFT_HIGH; idx++)
		if ((*b)[idx] && kmalloc_index((*b)[idx]->object_size) == idx)
			kmem_cache_destroy((*b)[idx]);
	kmem_cache_free(kmem_buckets_cache, b);
	return nullptr;
}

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
	void *ret = __kmalloc_node_track_caller_noprof(new_size, nullptr, gfp, NUMA_NO_NODE,
						       reinterpret_cast<unsigned long>(__builtin_return_address(0)));
	if (ret && p) {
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

void __kmem_obj_info(struct obj_report *kp, void *object, struct page *slab)
{
	memset(kp, 0, sizeof(*kp));
	kp->kp_ptr = object;
	kp->kp_slab = slab;
	struct kmem_cache *s = page_slab_cache(slab);
	kp->kp_slab_cache = s;
	const unsigned long base = reinterpret_cast<unsigned long>(page_address(slab));
	const unsigned long off = reinterpret_cast<unsigned long>(object) - base;
	// The object's index without a division: multiply high, then shift.
	const unsigned int idx = reciprocal_divide(static_cast<u32>(off), s->size_reciprocal);
	const unsigned long start = base + static_cast<unsigned long>(idx) * s->size;
	kp->kp_objp = reinterpret_cast<void *>(start);
	const unsigned long end = base + (static_cast<unsigned long>(slab_objects_of(slab)) * s->size);
	WARN_ON_ONCE(start < base || start >= end || (start - base) % s->size);
}

bool kmem_dump_obj(void *object)
{
	const unsigned long a = reinterpret_cast<unsigned long>(object);
	if (a < PAGE_SIZE || !__virt_addr_valid(a))
		return false;
	struct page *page = slab_page_of(object);
	if (!page || !PageSlab(page))
		return false;
	struct obj_report kp;
	__kmem_obj_info(&kp, object, page);
	if (kp.kp_slab_cache)
		pr_cont(" slab%s %s", "", kp.kp_slab_cache->name);
	else
		pr_cont(" slab%s", "");
	pr_cont(" start %px", kp.kp_objp);
	if (kp.kp_data_offset)
		pr_cont(" data offset %lu", kp.kp_data_offset);
	pr_cont(" pointer offset %lu", a - reinterpret_cast<unsigned long>(kp.kp_objp) - kp.kp_data_offset);
	if (kp.kp_slab_cache && kp.kp_slab_cache->object_size)
		pr_cont(" size %u", kp.kp_slab_cache->object_size);
	// No allocation tracking is kept: no allocation or free stacks to show.
	if (kp.kp_ret)
		pr_cont(" allocated at %pS\n", kp.kp_ret);
	else
		pr_cont("\n");
	return true;
}

void __check_heap_object(const void *ptr, unsigned long n, const struct page *slab, bool to_user)
{
	const struct kmem_cache *s = page_slab_cache(slab);
	const unsigned long p = reinterpret_cast<unsigned long>(ptr);
	const unsigned long base = reinterpret_cast<unsigned long>(page_address(slab));
	if (p < base)
		usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
	const unsigned long offset = (p - base) % s->size;
	// A kmalloc class's window is its whole object; it is not kept in the
	// cache record, since a window would stop the class being merged into.
	const unsigned long uoff = (s->flags & KMC_KMALLOC) ? 0 : s->useroffset;
	const unsigned long usize = (s->flags & KMC_KMALLOC) ? s->size : s->usersize;
	if (offset >= uoff && offset - uoff <= usize && n <= uoff - offset + usize)
		return;
	usercopy_abort("SLUB object", s->name, to_user, offset, n);
}

void kmem_cache_init_late()
{
	slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!slub_flushwq);
}
