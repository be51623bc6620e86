// The slab allocator: caches of fixed-size objects carved from page
// blocks, the kmalloc size classes, cache creation with merging, and
// destruction.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/rcupdate.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>

struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
LIST_HEAD(slab_caches);
int slab_state;
bool slab_merge_disabled;

namespace {
constexpr unsigned int CACHE_LINE = 64;
constexpr unsigned int SLUB_MAX_ORDER = 3;
constexpr unsigned int MAX_OBJS_PER_SLAB = 32767;
DEFINE_SPINLOCK(cache_list_lock);

const u8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
const char *const kmalloc_names[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1] = {
	{nullptr, "kmalloc-96", "kmalloc-192", "kmalloc-8", "kmalloc-16", "kmalloc-32", "kmalloc-64", "kmalloc-128",
	 "kmalloc-256", "kmalloc-512", "kmalloc-1k", "kmalloc-2k", "kmalloc-4k", "kmalloc-8k"},
	{nullptr, "kmalloc-rcl-96", "kmalloc-rcl-192", "kmalloc-rcl-8", "kmalloc-rcl-16", "kmalloc-rcl-32",
	 "kmalloc-rcl-64", "kmalloc-rcl-128", "kmalloc-rcl-256", "kmalloc-rcl-512", "kmalloc-rcl-1k", "kmalloc-rcl-2k",
	 "kmalloc-rcl-4k", "kmalloc-rcl-8k"},
	{nullptr, "dma-kmalloc-96", "dma-kmalloc-192", "dma-kmalloc-8", "dma-kmalloc-16", "dma-kmalloc-32",
	 "dma-kmalloc-64", "dma-kmalloc-128", "dma-kmalloc-256", "dma-kmalloc-512", "dma-kmalloc-1k", "dma-kmalloc-2k",
	 "dma-kmalloc-4k", "dma-kmalloc-8k"},
};
const unsigned int kmalloc_sizes[KMALLOC_SHIFT_HIGH + 1] = {0, 96, 192, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};

// The cache of caches lives in start-up data: it cannot come from itself.
struct kmem_cache boot_kmem_cache;

unsigned int fls32(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }

// Free pointers are stored XORed with a per-cache key and the byte-swapped
// address they are stored at, so a corrupted or forged chain is unlikely
// to point anywhere useful.
unsigned long freeptr_word(const struct kmem_cache *s, void *ptr, unsigned long at)
{
	return reinterpret_cast<unsigned long>(ptr) ^ s->free_pointer_key ^ __builtin_bswap32(at);
}

void *get_freepointer(const struct kmem_cache *s, void *object)
{
	const unsigned long at = reinterpret_cast<unsigned long>(object) + s->offset;
	return reinterpret_cast<void *>(*reinterpret_cast<unsigned long *>(at) ^ s->free_pointer_key ^ __builtin_bswap32(at));
}

void set_freepointer(const struct kmem_cache *s, void *object, void *next)
{
	BUG_ON(object == next);
	const unsigned long at = reinterpret_cast<unsigned long>(object) + s->offset;
	*reinterpret_cast<unsigned long *>(at) = freeptr_word(s, next, at);
}

unsigned int slab_order(unsigned int g) { return g >> 16; }
unsigned int slab_objects(unsigned int g) { return g & 0xffff; }
unsigned int slab_inuse(const struct page *p) { return p->index & 0xffff; }
unsigned int slab_count(const struct page *p) { return (p->index >> 16) & 0x7fff; }
void set_inuse(struct page *p, unsigned int n) { p->index = (p->index & ~0xffffUL) | n; }

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & KMC_HWCACHE_ALIGN) {
		unsigned int ralign = CACHE_LINE;
		while (size <= ralign / 2)
			ralign /= 2;
		if (ralign > align)
			align = ralign;
	}
	if (align < 8)
		align = 8;
	return (align + 3) & ~3U;
}

bool calculate_geometry(struct kmem_cache *s)
{
	const unsigned int size = s->size;
	unsigned int min_objects = 4 * (fls32(NR_CPUS) + 1);
	const unsigned int max_objects = (4096U << SLUB_MAX_ORDER) / size > 1 ? (4096U << SLUB_MAX_ORDER) / size : 1;
	if (min_objects > max_objects)
		min_objects = max_objects;
	unsigned int min_order = get_order(static_cast<unsigned long>(min_objects) * size);
	int order = -1;
	if ((4096U << min_order) / size > MAX_OBJS_PER_SLAB) {
		order = static_cast<int>(get_order(static_cast<unsigned long>(size) * MAX_OBJS_PER_SLAB)) - 1;
		if (order < 0)
			return false;
	} else {
		for (unsigned int fraction = 16; fraction >= 2 && order < 0; fraction /= 2)
			for (unsigned int o = min_order; o <= SLUB_MAX_ORDER; o++) {
				const unsigned int slab_size = 4096U << o;
				if (slab_size % size <= slab_size / fraction) {
					order = static_cast<int>(o);
					break;
				}
			}
		if (order < 0)
			order = static_cast<int>(get_order(size));
		if (order > static_cast<int>(MAX_PAGE_ORDER))
			return false;
	}
	s->geometry = (static_cast<unsigned int>(order) << 16) | ((4096U << order) / size);
	const unsigned int mo = get_order(size);
	s->min_geometry = (mo << 16) | ((4096U << mo) / size);
	return slab_objects(s->geometry) != 0;
}

int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size, struct kmem_cache_args *args,
			 slab_flags_t flags)
{
	s->name = name;
	s->size = s->object_size = size;
	s->flags = flags | KMC_CMPXCHG_DOUBLE;
	s->free_pointer_key = get_random_u32();
	s->align = args && args->align ? args->align : 0;
	s->align = calculate_alignment(flags, s->align, size);
	s->ctor = args ? args->ctor : nullptr;
	s->useroffset = args ? args->useroffset : 0;
	s->usersize = args ? args->usersize : 0;
	s->inuse = (size + 3) & ~3U;
	unsigned int slot = s->inuse;
	if (s->ctor || (flags & KMC_POISON) || ((flags & KMC_DESTROY_BY_RCU) && !(args && args->use_freeptr_offset)) ||
	    ((flags & KMC_RED_ZONE) && size < 4)) {
		s->offset = s->inuse;
		slot += 4;
	} else if ((flags & KMC_DESTROY_BY_RCU) && args && args->use_freeptr_offset) {
		s->offset = args->freeptr_offset;
	} else {
		s->offset = (size / 2) & ~3U;
	}
	s->size = (slot + s->align - 1) & ~(s->align - 1);
	if (!calculate_geometry(s))
		return -EINVAL;
	s->slab_gfp = __GFP_COMP;
	if (flags & KMC_CACHE_DMA)
		s->slab_gfp |= __GFP_DMA;
	if (flags & KMC_CACHE_DMA32)
		s->slab_gfp |= __GFP_DMA32;
	if (flags & KMC_RECLAIM_ACCOUNT)
		s->slab_gfp |= __GFP_RECLAIMABLE;
	unsigned int lg = fls32(s->size) - 1;
	s->min_partial = lg / 2 < 5 ? 5 : (lg / 2 > 10 ? 10 : lg / 2);
	spin_lock_init(&s->node.list_lock);
	s->node.partial_count = 0;
	INIT_LIST_HEAD(&s->node.partial);
	s->live = 0;
	return 0;
}

void account_slab(struct kmem_cache *s, unsigned int order)
{
	mod_node_page_state(&contig_page_data,
			    (s->flags & KMC_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
			    4096L << order);
}

struct page *allocate_slab(struct kmem_cache *s, gfp_t gfp)
{
	gfp = (gfp & 0x3bece0) | s->slab_gfp;
	unsigned int geo = s->geometry;
	struct page *page = nullptr;
	if (slab_order(s->geometry) > slab_order(s->min_geometry)) {
		gfp_t first = (gfp & ~__GFP_NOFAIL) | __GFP_NOWARN | __GFP_NORETRY;
		if (gfp & __GFP_DIRECT_RECLAIM)
			first = (first & ~__GFP_RECLAIM) | __GFP_NOMEMALLOC;
		page = alloc_pages(first, slab_order(geo));
	} else {
		page = alloc_pages(gfp, slab_order(geo));
	}
	if (!page) {
		geo = s->min_geometry;
		page = alloc_pages(gfp, slab_order(geo));
		if (!page)
			return nullptr;
	}
	const unsigned int order = slab_order(geo);
	if (order && !PageHead(page))
		prep_compound_page(page, order);
	page->page_type = SLAB_PAGE_TYPE;
	page->mapping = reinterpret_cast<unsigned long>(s);
	page->index = static_cast<unsigned long>(slab_objects(geo)) << 16;
	INIT_LIST_HEAD(&page->slab_list);
	account_slab(s, order);
	char *base = static_cast<char *>(page_address(page));
	const unsigned int n = slab_objects(geo);
	for (unsigned int i = 0; i < n; i++) {
		void *obj = base + i * s->size;
		if (s->ctor)
			s->ctor(obj);
		set_freepointer(s, obj, i + 1 < n ? base + (i + 1) * s->size : nullptr);
	}
	page->private_data = reinterpret_cast<unsigned long>(base);
	return page;
}

// Gives a slab's pages back; the page itself records what it was counted
// as, so a delayed free needs nothing of its cache.
void free_slab_pages(struct page *page)
{
	const unsigned int order = PageHead(page) ? compound_order(page) : 0;
	const bool reclaimable = page->private_data;
	page->mapping = 0;
	page->index = 0;
	page->private_data = 0;
	page->page_type = PAGE_TYPE_NONE;
	mod_node_page_state(&contig_page_data, reclaimable ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
			    -(4096L << order));
	__free_pages(page, order);
}

void rcu_free_slab(struct rcu_callback *head)
{
	free_slab_pages(container_of(reinterpret_cast<struct list_head *>(head), struct page, lru));
}

void discard_slab(struct kmem_cache *s, struct page *page)
{
	page->private_data = (s->flags & KMC_RECLAIM_ACCOUNT) ? 1 : 0;
	if (s->flags & KMC_DESTROY_BY_RCU) {
		// Readers may still look at objects of this slab until a grace period ends.
		call_rcu(reinterpret_cast<struct rcu_callback *>(&page->lru), rcu_free_slab);
		return;
	}
	free_slab_pages(page);
}

void *large_kmalloc(size_t size, gfp_t gfp)
{
	const unsigned int order = get_order(size);
	struct page *page = alloc_pages((gfp & ~(__GFP_HIGHMEM | __GFP_DMA32)) | __GFP_COMP, order);
	if (!page)
		return nullptr;
	if (order && !PageHead(page))
		prep_compound_page(page, order);
	mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, 4096L << order);
	return page_address(page);
}

void free_large_kmalloc(struct page *page, const void *obj)
{
	const unsigned int order = PageHead(page) ? compound_order(page) : 0;
	if (!order) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(1);
			pr_warn("object pointer: 0x%p\n", obj);
		}
	}
	mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, -(4096L << order));
	__free_pages(page, order);
}

bool slab_unmergeable(const struct kmem_cache *s)
{
	return slab_merge_disabled || (s->flags & KMC_NEVER_MERGE) || s->ctor || s->usersize || s->refcount < 0;
}

struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, void (*ctor)(void *))
{
	if (slab_merge_disabled || ctor || (flags & KMC_NEVER_MERGE))
		return nullptr;
	size = (size + 3) & ~3U;
	align = calculate_alignment(flags, align, size);
	size = (size + align - 1) & ~(align - 1);
	struct kmem_cache *s;
	// The list is newest first: walk it backwards, oldest first.
	for (struct list_head *pos = slab_caches.prev; pos != &slab_caches; pos = pos->prev) {
		s = list_entry(pos, struct kmem_cache, list);
		if (slab_unmergeable(s))
			continue;
		if (size > s->size || s->size - size >= 4)
			continue;
		if ((flags & KMC_MERGE_SAME) != (s->flags & KMC_MERGE_SAME))
			continue;
		if (s->size & (align - 1))
			continue;
		return s;
	}
	return nullptr;
}

void zero_object(struct kmem_cache *s, void *obj, gfp_t gfp)
{
	const bool init_ok = !s->ctor && !(s->flags & (KMC_DESTROY_BY_RCU | KMC_POISON));
	if (init_on_free && init_ok && s->offset < s->inuse)
		*reinterpret_cast<unsigned long *>(static_cast<char *>(obj) + s->offset) = 0;
	if ((init_on_alloc && init_ok) || ((gfp & __GFP_ZERO) && !(init_on_alloc && s->ctor)))
		memset(obj, 0, (s->flags & KMC_KMALLOC) ? s->size : s->object_size);
}
} // namespace

unsigned int kmalloc_index(size_t size)
{
	if (!size)
		return 0;
	if (size <= 192)
		return size_index[(size - 1) / 8];
	return fls32(static_cast<unsigned int>(size - 1));
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t gfp)
{
	unsigned int type = KMALLOC_NORMAL;
	if (gfp & (__GFP_RECLAIMABLE | __GFP_DMA))
		type = 1 + (gfp & __GFP_DMA);
	return kmalloc_caches[type][kmalloc_index(size)];
}

bool slab_is_available() { return slab_state >= 2; }

size_t kmalloc_size_roundup(size_t size)
{
	if (size && size <= KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_slab(size, GFP_KERNEL)->object_size;
	if (size > KMALLOC_MAX_CACHE_SIZE && size <= (PAGE_BYTES << MAX_PAGE_ORDER))
		return PAGE_BYTES << get_order(size);
	return size;
}

void *slab_alloc(struct kmem_cache *s, gfp_t gfp)
{
	unsigned long flags;
	spin_lock_irqsave(&s->node.list_lock, flags);
	struct page *page = nullptr;
	if (!list_empty(&s->node.partial)) {
		page = list_first_entry(&s->node.partial, struct page, slab_list);
	} else {
		spin_unlock_irqrestore(&s->node.list_lock, flags);
		struct page *fresh = allocate_slab(s, gfp);
		if (!fresh)
			return nullptr;
		spin_lock_irqsave(&s->node.list_lock, flags);
		list_add(&fresh->slab_list, &s->node.partial);
		s->node.partial_count++;
		page = list_first_entry(&s->node.partial, struct page, slab_list);
	}
	void *obj = reinterpret_cast<void *>(page->private_data);
	page->private_data = reinterpret_cast<unsigned long>(get_freepointer(s, obj));
	set_inuse(page, slab_inuse(page) + 1);
	if (!page->private_data) {
		// Full: it belongs to no list until an object comes back.
		list_del_init(&page->slab_list);
		s->node.partial_count--;
	}
	s->live++;
	spin_unlock_irqrestore(&s->node.list_lock, flags);
	zero_object(s, obj, gfp);
	return obj;
}

void slab_free(struct kmem_cache *s, void *obj)
{
	struct page *page = slab_page_of(obj);
	if (!PageSlab(page)) {
		WARN_ONCE(1, "%s: Object is not a Slab page!\n", "virt_to_cache");
		return;
	}
	if (page_slab_cache(page) != s) {
		WARN(1, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
		     page_slab_cache(page)->name);
		s = page_slab_cache(page);
	}
	const unsigned long off = reinterpret_cast<unsigned long>(obj) - reinterpret_cast<unsigned long>(page_address(page));
	if (WARN_ON(off % s->size || off / s->size >= slab_count(page)))
		return;
	if (init_on_free && !s->ctor && !(s->flags & (KMC_DESTROY_BY_RCU | KMC_POISON)))
		memset(obj, 0, s->object_size);
	unsigned long flags;
	spin_lock_irqsave(&s->node.list_lock, flags);
	void *prior = reinterpret_cast<void *>(page->private_data);
	if (prior == obj)
		panic("slab %s: double free of object %p\n", s->name, obj);
	set_freepointer(s, obj, prior);
	page->private_data = reinterpret_cast<unsigned long>(obj);
	set_inuse(page, slab_inuse(page) - 1);
	s->live--;
	if (!prior) {
		list_add_tail(&page->slab_list, &s->node.partial);
		s->node.partial_count++;
	}
	bool discard = false;
	if (!slab_inuse(page) && s->node.partial_count > s->min_partial) {
		list_del_init(&page->slab_list);
		s->node.partial_count--;
		discard = true;
	}
	spin_unlock_irqrestore(&s->node.list_lock, flags);
	if (discard)
		discard_slab(s, page);
}

void *slab_kmalloc(size_t size, gfp_t gfp)
{
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return large_kmalloc(size, gfp);
	if (!size)
		return ZERO_SIZE_PTR;
	if (slab_state < 2) {
		// Before the size classes exist: boot memory, never given back.
		void *p = memblock_alloc(size, 8);
		return p;
	}
	struct kmem_cache *s = kmalloc_slab(size, gfp);
	return s ? slab_alloc(s, gfp) : nullptr;
}

void slab_kfree(const void *obj)
{
	if (ZERO_OR_NULL_PTR(obj))
		return;
	struct page *page = slab_page_of(obj);
	if (!page || (page->flags & (1UL << PG_reserved)))
		return; // boot memory: nothing to give back
	if (!PageSlab(page)) {
		free_large_kmalloc(page, obj);
		return;
	}
	slab_free(page_slab_cache(page), const_cast<void *>(obj));
}

size_t slab_ksize(const void *obj)
{
	if (ZERO_OR_NULL_PTR(obj))
		return 0;
	struct page *page = slab_page_of(obj);
	if (!PageSlab(page))
		return PAGE_BYTES << (PageHead(page) ? compound_order(page) : 0);
	return page_slab_cache(page)->object_size;
}

struct kmem_cache *slab_create_cache(const char *name, unsigned int size, struct kmem_cache_args *args,
				     slab_flags_t flags)
{
	int err = -EINVAL;
	struct kmem_cache *s = nullptr;
	if (WARN(slab_state < 2, "kmem_cache_create(%s) before the slab allocator is up\n", name)) {
		err = -EBUSY;
		goto out;
	}
	if (flags & ~0x7fffU)
		goto out;
	flags &= KMC_KEPT_MASK;
	if (!name || !size || size > (1U << 31))
		goto out;
	if (args && args->useroffset + args->usersize > size) {
		WARN_ON(1);
		args->useroffset = args->usersize = 0;
	}
	if (args && args->use_freeptr_offset &&
	    (args->freeptr_offset >= size || (args->freeptr_offset & 3) || !(flags & KMC_DESTROY_BY_RCU)))
		goto out;
	{
		unsigned long lf;
		spin_lock_irqsave(&cache_list_lock, lf);
		if (!(args && (args->ctor || args->usersize)))
			s = find_mergeable(size, args ? args->align : 0, flags, nullptr);
		if (s) {
			s->refcount++;
			if (size > s->object_size)
				s->object_size = size;
			if (((size + 3) & ~3U) > s->inuse)
				s->inuse = (size + 3) & ~3U;
			spin_unlock_irqrestore(&cache_list_lock, lf);
			return s;
		}
		spin_unlock_irqrestore(&cache_list_lock, lf);
	}
	s = static_cast<struct kmem_cache *>(slab_alloc(&boot_kmem_cache, GFP_KERNEL | __GFP_ZERO));
	err = -ENOMEM;
	if (!s)
		goto out;
	err = do_kmem_cache_create(s, name, size, args, flags);
	if (err) {
		slab_free(&boot_kmem_cache, s);
		goto out;
	}
	s->refcount = 1;
	{
		unsigned long lf;
		spin_lock_irqsave(&cache_list_lock, lf);
		list_add(&s->list, &slab_caches);
		spin_unlock_irqrestore(&cache_list_lock, lf);
	}
	return s;
out:
	if (flags & KMC_PANIC)
		panic("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create", name, err);
	pr_warn("%s(%s) failed with error %d\n", "kmem_cache_create", name, err);
	dump_stack();
	return nullptr;
}

int slab_shrink(struct kmem_cache *s)
{
	unsigned long flags;
	LIST_HEAD(discard);
	spin_lock_irqsave(&s->node.list_lock, flags);
	for (struct list_head *pos = s->node.partial.next, *n = pos->next; pos != &s->node.partial; pos = n, n = pos->next) {
		struct page *page = list_entry(pos, struct page, slab_list);
		if (!slab_inuse(page)) {
			list_del(&page->slab_list);
			s->node.partial_count--;
			list_add(&page->slab_list, &discard);
		}
	}
	spin_unlock_irqrestore(&s->node.list_lock, flags);
	while (!list_empty(&discard)) {
		struct page *page = list_first_entry(&discard, struct page, slab_list);
		list_del(&page->slab_list);
		discard_slab(s, page);
	}
	return s->node.partial_count ? 1 : 0;
}

void slab_destroy_cache(struct kmem_cache *s)
{
	if (!s || s->refcount < 0)
		return;
	unsigned long lf;
	spin_lock_irqsave(&cache_list_lock, lf);
	if (--s->refcount) {
		spin_unlock_irqrestore(&cache_list_lock, lf);
		return;
	}
	list_del(&s->list);
	spin_unlock_irqrestore(&cache_list_lock, lf);
	slab_shrink(s);
	if (s->live || s->node.partial_count) {
		// Objects are still out there: the cache stays allocated, off the list.
		pr_err("kmem_cache_destroy %s: Slab cache still has objects when called from %pS\n", s->name,
		       __builtin_return_address(0));
		WARN_ON(1);
		return;
	}
	slab_free(&boot_kmem_cache, s);
}

void kmem_cache_init()
{
	struct kmem_cache_args args = {};
	do_kmem_cache_create(&boot_kmem_cache, "kmem_cache", sizeof(struct kmem_cache), &args, KMC_HWCACHE_ALIGN);
	boot_kmem_cache.refcount = -1;
	list_add(&boot_kmem_cache.list, &slab_caches);
	slab_state = 1;
	for (unsigned type = 0; type < NR_KMALLOC_TYPES; type++) {
		static constexpr unsigned order_of_creation[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
		for (unsigned idx : order_of_creation) {
			if (kmalloc_caches[type][idx])
				continue;
			struct kmem_cache *s = static_cast<struct kmem_cache *>(
				slab_alloc(&boot_kmem_cache, GFP_NOWAIT | __GFP_ZERO));
			if (!s)
				panic("Out of memory when creating slab %s\n", kmalloc_names[type][idx]);
			slab_flags_t flags = KMC_KMALLOC;
			if (type == KMALLOC_RECLAIM)
				flags |= KMC_RECLAIM_ACCOUNT;
			else if (type == KMALLOC_DMA)
				flags |= KMC_CACHE_DMA;
			struct kmem_cache_args ka = {};
			const unsigned int size = kmalloc_sizes[idx];
			ka.align = size & -size;
			ka.usersize = size;
			if (do_kmem_cache_create(s, kmalloc_names[type][idx], size, &ka, flags))
				panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", kmalloc_names[type][idx], size,
				      -EINVAL);
			// The user window covers the whole object but does not stop merging.
			s->usersize = 0;
			s->refcount = 1;
			list_add(&s->list, &slab_caches);
			kmalloc_caches[type][idx] = s;
		}
	}
	slab_state = 2;
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", CACHE_LINE, 0U, SLUB_MAX_ORDER, 0U,
		static_cast<unsigned>(NR_CPUS), 1U);
}
