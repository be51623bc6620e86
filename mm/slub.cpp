// The slab allocator: caches of fixed-size objects carved from page
// blocks, the kmalloc size classes, cache creation with merging, and
// destruction.
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/page_alloc.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/rcupdate.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>
#include <x86/io.h>

struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
struct kmem_cache *kmem_cache_cache;
struct kmem_cache *kmem_buckets_cache;
LIST_HEAD(slab_caches);
DEFINE_MUTEX(cache_mutex);
int slab_state;
bool slab_merge_disabled;

// Slab geometry settings: the order range tried for new slabs and the
// objects a slab should at least hold (0: from the number of processors).
unsigned int slub_min_order;
unsigned int slub_max_order = 3;
unsigned int slub_min_objects;

// Strips the flags a slab or kmalloc block cannot honour (DMA32, high
// memory, bits above 23), with a warning for the caller to fix.
gfp_t kmalloc_fix_flags(gfp_t flags)
{
	const gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
	flags &= ~GFP_SLAB_BUG_MASK;
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid, flags,
		&flags);
	dump_stack();
	return flags;
}

bool slab_unmergeable(const struct kmem_cache *s)
{
	return slab_merge_disabled || (s->flags & KMC_NEVER_MERGE) || s->ctor || s->usersize || s->refcount < 0;
}

namespace {
constexpr unsigned int CACHE_LINE = 64;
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

// The cache of caches starts in start-up data, since it cannot come from
// itself; once it can allocate, it moves into one of its own objects.
__initdata struct kmem_cache boot_kmem_cache;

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
	const unsigned int max_order = READ_ONCE(slub_max_order);
	unsigned int min_objects = READ_ONCE(slub_min_objects);
	if (!min_objects) {
		unsigned int n = cpumask_weight(cpu_present_mask);
		if (n < 2)
			n = nr_cpu_ids;
		min_objects = 4 * (fls32(n) + 1);
	}
	const unsigned int max_objects = (4096U << max_order) / size > 1 ? (4096U << max_order) / size : 1;
	if (min_objects > max_objects)
		min_objects = max_objects;
	unsigned int min_order = get_order(static_cast<unsigned long>(min_objects) * size);
	if (min_order < READ_ONCE(slub_min_order))
		min_order = READ_ONCE(slub_min_order);
	int order = -1;
	if ((4096U << min_order) / size > MAX_OBJS_PER_SLAB) {
		order = static_cast<int>(get_order(static_cast<unsigned long>(size) * MAX_OBJS_PER_SLAB)) - 1;
		if (order < 0)
			return false;
	} else {
		for (unsigned int fraction = 16; fraction >= 2 && order < 0; fraction /= 2)
			for (unsigned int o = min_order; o <= max_order; o++) {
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
	s->size_reciprocal = reciprocal_value(s->size);
	slab_set_cpu_partial(s, s->size >= 4096 ? 6 : s->size >= 1024 ? 24 : s->size >= 256 ? 52 : 120);
	if (slab_state >= 2 && init_cache_random_seq(s, GFP_KERNEL))
		return -EINVAL;
	spin_lock_init(&s->node.list_lock);
	s->node.partial_count = 0;
	INIT_LIST_HEAD(&s->node.partial);
	if (!s->cpu_slab) {
		s->cpu_slab = static_cast<struct kmem_cache_percpu *>(
			pcpu_alloc_noprof(sizeof(struct kmem_cache_percpu), 8, false, GFP_NOWAIT));
		if (!s->cpu_slab) {
			slab_kfree(s->shuffle_offsets);
			s->shuffle_offsets = nullptr;
			return -ENOMEM;
		}
	}
	// Each CPU's transaction ids start at its number.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = cpu;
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
	// The page allocator marks pages handed out from its reserves.
	const bool pfmemalloc = reinterpret_cast<unsigned long>(page->lru.next) == 2;
	if (order && !PageHead(page))
		prep_compound_page(page, order);
	page->page_type = SLAB_PAGE_TYPE;
	page->flags &= ~((1UL << PG_slab_pfmemalloc) | (1UL << PG_slab_on_node) | (1UL << PG_locked));
	if (pfmemalloc)
		page->flags |= 1UL << PG_slab_pfmemalloc;
	page->mapping = reinterpret_cast<unsigned long>(s);
	page->index = static_cast<unsigned long>(slab_objects(geo)) << 16;
	INIT_LIST_HEAD(&page->slab_list);
	account_slab(s, order);
	char *base = static_cast<char *>(page_address(page));
	const unsigned int n = slab_objects(geo);
	if (s->shuffle_offsets && n >= 2) {
		// Chain the slots in the cache's shuffled order from a random
		// start; a fall-back slab skips the slots it does not have.
		const unsigned int per_slab = slab_objects(s->geometry);
		const unsigned long limit = static_cast<unsigned long>(n) * s->size;
		unsigned int pos = get_random_u32_below(per_slab);
		void *first = nullptr, *prev = nullptr;
		for (unsigned int taken = 0; taken < n;) {
			const unsigned int off = s->shuffle_offsets[pos];
			pos = pos + 1 == per_slab ? 0 : pos + 1;
			if (off >= limit)
				continue;
			void *obj = base + off;
			if (s->ctor)
				s->ctor(obj);
			if (prev)
				set_freepointer(s, prev, obj);
			else
				first = obj;
			prev = obj;
			taken++;
		}
		set_freepointer(s, prev, nullptr);
		page->private_data = reinterpret_cast<unsigned long>(first);
		return page;
	}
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
	page->flags &= ~((1UL << PG_slab_pfmemalloc) | (1UL << PG_slab_on_node));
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
	if (gfp & GFP_SLAB_BUG_MASK)
		gfp = kmalloc_fix_flags(gfp);
	struct page *page = alloc_pages(gfp | __GFP_COMP, order);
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

namespace {
// ---- The two double-word exchanges ----

unsigned long next_tid(unsigned long tid) { return tid + 1; }

u64 pack(unsigned long lo, unsigned long hi) { return static_cast<u64>(lo) | (static_cast<u64>(hi) << 32); }

// This CPU's (freelist, tid) pair. Only this CPU writes its record and one
// instruction cannot be split by an interrupt, so no bus lock is needed.
bool cpu_pair_exchange(struct kmem_cache_percpu *c, void *old_fl, unsigned long old_tid, void *new_fl,
		       unsigned long new_tid)
{
	u64 old = pack(reinterpret_cast<unsigned long>(old_fl), old_tid);
	const u64 val = pack(reinterpret_cast<unsigned long>(new_fl), new_tid);
#ifdef KAVRO_HOST_TEST
	return __atomic_compare_exchange_n(reinterpret_cast<u64 *>(c), &old, val, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_RELAXED);
#else
	bool ok;
	unsigned long lo = static_cast<unsigned long>(old), hi = static_cast<unsigned long>(old >> 32);
	asm volatile("cmpxchg8b %1"
		     : "=@ccz"(ok), "+m"(*reinterpret_cast<u64 *>(c)), "+a"(lo), "+d"(hi)
		     : "b"(static_cast<unsigned long>(val)), "c"(static_cast<unsigned long>(val >> 32))
		     : "memory");
	return ok;
#endif
}

// A slab's (freelist, counters) pair, shared by every CPU: one locked
// exchange, or for caches that cannot use it the slab's bit lock.
bool slab_update(struct kmem_cache *s, struct page *slab, void *old_fl, unsigned long old_ctr, void *new_fl,
		 unsigned long new_ctr)
{
	if (s->flags & KMC_CMPXCHG_DOUBLE) {
		u64 *pair = reinterpret_cast<u64 *>(&slab->index);
#ifdef KAVRO_HOST_TEST
		u64 old = pack(old_ctr, reinterpret_cast<unsigned long>(old_fl));
		return __atomic_compare_exchange_n(pair, &old, pack(new_ctr, reinterpret_cast<unsigned long>(new_fl)),
						   false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
#else
		bool ok;
		unsigned long lo = old_ctr, hi = reinterpret_cast<unsigned long>(old_fl);
		asm volatile("lock; cmpxchg8b %1"
			     : "=@ccz"(ok), "+m"(*pair), "+a"(lo), "+d"(hi)
			     : "b"(new_ctr), "c"(reinterpret_cast<unsigned long>(new_fl))
			     : "memory");
		return ok;
#endif
	}
	unsigned long flags;
	local_irq_save(flags);
	while (__atomic_fetch_or(&slab->flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) & (1UL << PG_locked))
		cpu_relax();
	bool ok = false;
	if (reinterpret_cast<void *>(slab->private_data) == old_fl && slab->index == old_ctr) {
		slab->private_data = reinterpret_cast<unsigned long>(new_fl);
		slab->index = new_ctr;
		ok = true;
	}
	__atomic_fetch_and(&slab->flags, ~(1UL << PG_locked), __ATOMIC_RELEASE);
	local_irq_restore(flags);
	return ok;
}

void *slab_freelist(const struct page *slab) { return reinterpret_cast<void *>(READ_ONCE(slab->private_data)); }

unsigned long counters_with_inuse(unsigned long ctr, unsigned int inuse)
{
	return (ctr & ~SLAB_INUSE_MASK) | inuse;
}

bool slab_pfmemalloc(const struct page *slab) { return slab->flags & (1UL << PG_slab_pfmemalloc); }

bool pfmemalloc_allowed(gfp_t gfp) { return (gfp & __GFP_MEMALLOC) && !(gfp & __GFP_NOMEMALLOC); }

bool pfmemalloc_match(const struct page *slab, gfp_t gfp) { return !slab_pfmemalloc(slab) || pfmemalloc_allowed(gfp); }

void set_chain_link(struct page *slab, struct page *next, int slabs)
{
	slab->slab_list.next = reinterpret_cast<struct list_head *>(next);
	slab->slab_list.prev = reinterpret_cast<struct list_head *>(static_cast<long>(slabs));
}

[[noreturn]] void double_free(struct kmem_cache *s, void *obj)
{
	panic("slab %s: double free of object %p\n", s->name, obj);
}

// Takes the slab's whole own list for this CPU: the slab becomes its CPU
// slab (frozen) when something was taken, and full and unlisted otherwise.
void *take_slab_freelist(struct kmem_cache *s, struct page *slab)
{
	void *fl;
	unsigned long ctr, nctr;
	do {
		fl = slab_freelist(slab);
		ctr = slab_counters(slab);
		nctr = counters_with_inuse(ctr, (ctr >> SLAB_OBJECTS_SHIFT) & 0x7fff);
		nctr = fl ? (nctr | SLAB_FROZEN) : (nctr & ~SLAB_FROZEN);
	} while (!slab_update(s, slab, fl, ctr, nullptr, nctr));
	return fl;
}

// ---- Node partial list ----

void add_partial(struct kmem_cache_node *n, struct page *slab, bool tail)
{
	slab->flags |= 1UL << PG_slab_on_node;
	if (tail)
		list_add_tail(&slab->slab_list, &n->partial);
	else
		list_add(&slab->slab_list, &n->partial);
	n->partial_count++;
}

void remove_partial(struct kmem_cache_node *n, struct page *slab)
{
	list_del_init(&slab->slab_list);
	slab->flags &= ~(1UL << PG_slab_on_node);
	n->partial_count--;
}

// Moves a CPU partial chain to the node list, discarding empty slabs the
// node list has no room for.
void put_partials(struct kmem_cache *s, struct page *chain)
{
	struct kmem_cache_node *n = &s->node;
	struct page *discard = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	while (chain) {
		struct page *slab = chain;
		chain = slab_next(slab);
		if (!slab_inuse_of(slab) && n->partial_count >= s->min_partial) {
			set_chain_link(slab, discard, 0);
			discard = slab;
		} else {
			add_partial(n, slab, true);
		}
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	while (discard) {
		struct page *slab = discard;
		discard = slab_next(slab);
		discard_slab(s, slab);
	}
}

// Pushes a slab on this CPU's partial chain; with drain, a chain already at
// its limit first goes to the node list.
void put_cpu_partial(struct kmem_cache *s, struct page *slab, bool drain)
{
	struct page *to_drain = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	struct kmem_cache_percpu *c = this_cpu_ptr(s->cpu_slab);
	struct page *old = c->partial;
	if (old && drain && slab_chain_slabs(old) >= static_cast<int>(READ_ONCE(s->cpu_partial_slab_limit))) {
		to_drain = old;
		old = nullptr;
	}
	set_chain_link(slab, old, old ? slab_chain_slabs(old) + 1 : 1);
	c->partial = slab;
	local_irq_restore(flags);
	if (to_drain)
		put_partials(s, to_drain);
}

// Gives a CPU slab back together with the CPU free list that went with it.
void deactivate_slab(struct kmem_cache *s, struct page *slab, void *cpu_fl)
{
	struct kmem_cache_node *n = &s->node;
	const bool tail = slab_freelist(slab) != nullptr;
	unsigned int count = 0;
	void *last = nullptr;
	for (void *p = cpu_fl; p; p = get_freepointer(s, p)) {
		last = p;
		count++;
	}
	void *old_fl, *new_fl;
	unsigned long ctr, nctr;
	do {
		old_fl = slab_freelist(slab);
		ctr = slab_counters(slab);
		nctr = ctr & ~SLAB_FROZEN;
		if (cpu_fl) {
			nctr = counters_with_inuse(nctr, (ctr & SLAB_INUSE_MASK) - count);
			if (last == old_fl)
				double_free(s, last);
			set_freepointer(s, last, old_fl);
			new_fl = cpu_fl;
		} else {
			new_fl = old_fl;
		}
	} while (!slab_update(s, slab, old_fl, ctr, new_fl, nctr));
	if (!(nctr & SLAB_INUSE_MASK) && READ_ONCE(n->partial_count) >= s->min_partial) {
		discard_slab(s, slab);
	} else if (new_fl) {
		unsigned long flags;
		spin_lock_irqsave(&n->list_lock, flags);
		add_partial(n, slab, tail);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
}

// Freezes a slab taken off the node list: all its free objects become the
// CPU's. Called with the list lock held.
void *freeze_slab(struct kmem_cache *s, struct page *slab)
{
	void *fl;
	unsigned long ctr;
	do {
		fl = slab_freelist(slab);
		ctr = slab_counters(slab);
	} while (!slab_update(s, slab, fl, ctr, nullptr,
			      counters_with_inuse(ctr, (ctr >> SLAB_OBJECTS_SHIFT) & 0x7fff) | SLAB_FROZEN));
	return fl;
}

// Takes slabs off the node list: the first becomes the caller's (frozen,
// its list returned), further ones go on this CPU's partial chain.
void *get_partial(struct kmem_cache *s, gfp_t gfp, struct page **out)
{
	struct kmem_cache_node *n = &s->node;
	if (!READ_ONCE(n->partial_count))
		return nullptr;
	void *fl = nullptr;
	unsigned int pushed = 0;
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	struct list_head *pos, *next;
	for (pos = n->partial.next, next = pos->next; pos != &n->partial; pos = next, next = pos->next) {
		struct page *slab = list_entry(pos, struct page, slab_list);
		if (!pfmemalloc_match(slab, gfp))
			continue;
		remove_partial(n, slab);
		if (!*out) {
			*out = slab;
			fl = freeze_slab(s, slab);
			if (!READ_ONCE(s->cpu_partial_slab_limit))
				break;
			continue;
		}
		put_cpu_partial(s, slab, false);
		if (++pushed > READ_ONCE(s->cpu_partial_slab_limit) / 2)
			break;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return fl;
}

// The slow allocation: refill this CPU from its CPU slab's own list, its
// partial chain, the node list or a new slab.
void *slab_alloc_slow(struct kmem_cache *s, gfp_t gfp)
{
	unsigned long flags;
	struct kmem_cache_percpu *c;
	struct page *slab;
	void *fl;
reread:
	local_irq_save(flags);
	c = this_cpu_ptr(s->cpu_slab);
	slab = c->slab;
	if (!slab)
		goto partial_chain;
	if (!pfmemalloc_match(slab, gfp)) {
		fl = c->freelist;
		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		local_irq_restore(flags);
		deactivate_slab(s, slab, fl);
		goto reread;
	}
	fl = c->freelist;
	if (fl)
		goto serve;
	fl = take_slab_freelist(s, slab);
	if (!fl) {
		c->slab = nullptr;
		c->tid = next_tid(c->tid);
		goto partial_chain;
	}
serve:
	WRITE_ONCE(c->freelist, get_freepointer(s, fl));
	WRITE_ONCE(c->tid, next_tid(c->tid));
	local_irq_restore(flags);
	return fl;

partial_chain:
	// Interrupts are off here.
	while (c->partial) {
		slab = c->partial;
		c->partial = slab_next(slab);
		if (!pfmemalloc_match(slab, gfp)) {
			local_irq_restore(flags);
			set_chain_link(slab, nullptr, 0);
			put_partials(s, slab);
			local_irq_save(flags);
			c = this_cpu_ptr(s->cpu_slab);
			if (c->slab) {
				local_irq_restore(flags);
				goto reread;
			}
			continue;
		}
		c->slab = slab;
		fl = take_slab_freelist(s, slab);
		if (!fl) {
			// Only a racing remote free could have emptied... a
			// partial slab always holds free objects; be safe anyway.
			c->slab = nullptr;
			continue;
		}
		goto serve;
	}
	local_irq_restore(flags);

	slab = nullptr;
	fl = get_partial(s, gfp, &slab);
	if (!slab) {
		if (gfp & GFP_SLAB_BUG_MASK)
			gfp = kmalloc_fix_flags(gfp);
		if (s->ctor && (gfp & __GFP_ZERO))
			WARN_ON_ONCE(1);
		slab = allocate_slab(s, gfp);
		if (!slab)
			return nullptr;
		fl = slab_freelist(slab);
		slab->private_data = 0;
		slab->index = counters_with_inuse(slab->index, slab_objects_of(slab)) | SLAB_FROZEN;
		if (slab_pfmemalloc(slab) && !pfmemalloc_allowed(gfp)) {
			deactivate_slab(s, slab, get_freepointer(s, fl));
			return fl;
		}
	}
	local_irq_save(flags);
	c = this_cpu_ptr(s->cpu_slab);
	while (c->slab) {
		// An interrupt installed a CPU slab meanwhile: give it back.
		struct page *old = c->slab;
		void *old_fl = c->freelist;
		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		local_irq_restore(flags);
		deactivate_slab(s, old, old_fl);
		local_irq_save(flags);
		c = this_cpu_ptr(s->cpu_slab);
	}
	c->slab = slab;
	goto serve;
}

// The slow free: the object's slab is not this CPU's CPU slab.
void slab_free_slow(struct kmem_cache *s, struct page *slab, void *head, void *tail, unsigned int cnt)
{
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;
	void *prior;
	unsigned long ctr, nctr;
	bool on_node = false;
	do {
		if (n) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = slab_freelist(slab);
		ctr = slab_counters(slab);
		if (tail == prior)
			double_free(s, tail);
		set_freepointer(s, tail, prior);
		nctr = counters_with_inuse(ctr, (ctr & SLAB_INUSE_MASK) - cnt);
		if (!(ctr & SLAB_FROZEN) && prior && !(nctr & SLAB_INUSE_MASK)) {
			n = &s->node;
			spin_lock_irqsave(&n->list_lock, flags);
			on_node = slab->flags & (1UL << PG_slab_on_node);
		}
	} while (!slab_update(s, slab, prior, ctr, head, nctr));
	if (!n) {
		if (!(ctr & SLAB_FROZEN) && !prior)
			put_cpu_partial(s, slab, true);
		return;
	}
	// The slab is now empty.
	if (!on_node || n->partial_count < s->min_partial) {
		spin_unlock_irqrestore(&n->list_lock, flags);
		return;
	}
	remove_partial(n, slab);
	spin_unlock_irqrestore(&n->list_lock, flags);
	discard_slab(s, slab);
}

void post_alloc(struct kmem_cache *s, void *obj, gfp_t gfp)
{
	if (!obj)
		return;
	this_cpu_add(s->cpu_slab->live, 1);
	zero_object(s, obj, gfp);
}

// Frees a chain of cnt objects of one slab, head to tail.
void do_slab_free(struct kmem_cache *s, struct page *slab, void *head, void *tail, unsigned int cnt)
{
	this_cpu_sub(s->cpu_slab->live, static_cast<long>(cnt));
	for (;;) {
		struct kmem_cache_percpu *c = raw_cpu_ptr(s->cpu_slab);
		const unsigned long tid = READ_ONCE(c->tid);
		barrier();
		if (slab != READ_ONCE(c->slab)) {
			slab_free_slow(s, slab, head, tail, cnt);
			return;
		}
		void *fl = READ_ONCE(c->freelist);
		if (tail == fl)
			double_free(s, tail);
		set_freepointer(s, tail, fl);
		if (cpu_pair_exchange(c, fl, tid, head, next_tid(tid)))
			return;
	}
}

void free_wipe(struct kmem_cache *s, void *obj)
{
	if (init_on_free && !s->ctor && !(s->flags & (KMC_DESTROY_BY_RCU | KMC_POISON)))
		memset(obj, 0, s->object_size);
}

// The cache and slab an object is freed into; null when it is none.
struct page *checked_slab(struct kmem_cache **sp, void *obj)
{
	struct kmem_cache *s = *sp;
	struct page *page = slab_page_of(obj);
	if (!page || !PageSlab(page)) {
		WARN_ONCE(1, "%s: Object is not a Slab page!\n", "virt_to_cache");
		return nullptr;
	}
	if (s && page_slab_cache(page) != s)
		WARN(1, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
		     page_slab_cache(page)->name);
	s = page_slab_cache(page);
	const unsigned long off = reinterpret_cast<unsigned long>(obj) - reinterpret_cast<unsigned long>(page_address(page));
	const unsigned int idx = reciprocal_divide(off, s->size_reciprocal);
	if (WARN_ON(idx * s->size != off || idx >= slab_objects_of(page)))
		return nullptr;
	*sp = s;
	return page;
}
} // namespace

void *slab_alloc(struct kmem_cache *s, gfp_t gfp)
{
	void *obj;
	for (;;) {
		struct kmem_cache_percpu *c = raw_cpu_ptr(s->cpu_slab);
		const unsigned long tid = READ_ONCE(c->tid);
		barrier();
		obj = READ_ONCE(c->freelist);
		struct page *slab = READ_ONCE(c->slab);
		if (!obj || !slab) {
			obj = slab_alloc_slow(s, gfp);
			break;
		}
		void *next = get_freepointer(s, obj);
		if (cpu_pair_exchange(c, obj, tid, next, next_tid(tid))) {
			if (next)
				__builtin_prefetch(static_cast<char *>(next) + s->offset, 1);
			break;
		}
	}
	post_alloc(s, obj, gfp);
	return obj;
}

void slab_free(struct kmem_cache *s, void *obj)
{
	struct page *slab = checked_slab(&s, obj);
	if (!slab)
		return;
	free_wipe(s, obj);
	do_slab_free(s, slab, obj, obj, 1);
}

int slab_alloc_bulk(struct kmem_cache *s, gfp_t gfp, size_t size, void **p)
{
	if (!size || !s)
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	struct kmem_cache_percpu *c = this_cpu_ptr(s->cpu_slab);
	for (size_t i = 0; i < size; i++) {
		void *obj = c->freelist;
		if (!obj) {
			c->tid = next_tid(c->tid);
			local_irq_restore(flags);
			p[i] = slab_alloc_slow(s, gfp);
			if (!p[i]) {
				for (size_t j = 0; j < i; j++)
					this_cpu_add(s->cpu_slab->live, 1);
				slab_free_bulk(s, i, p);
				return 0;
			}
			local_irq_save(flags);
			c = this_cpu_ptr(s->cpu_slab);
			continue;
		}
		c->freelist = get_freepointer(s, obj);
		p[i] = obj;
	}
	c->tid = next_tid(c->tid);
	local_irq_restore(flags);
	for (size_t i = 0; i < size; i++)
		post_alloc(s, p[i], gfp);
	return static_cast<int>(size);
}

void slab_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	while (size) {
		void *obj = p[--size];
		if (ZERO_OR_NULL_PTR(obj))
			continue;
		struct kmem_cache *cs = s;
		if (!s) {
			struct page *page = slab_page_of(obj);
			if (page && !PageSlab(page)) {
				slab_kfree(obj);
				continue;
			}
		}
		struct page *slab = checked_slab(&cs, obj);
		if (!slab)
			continue;
		free_wipe(cs, obj);
		// Gather the other objects of this slab from further down the
		// array, giving up after passing 3 of other slabs.
		void *head = obj, *tail = obj;
		unsigned int cnt = 1, misses = 0;
		for (size_t j = size; j-- > 0 && misses < 3;) {
			void *o = p[j];
			if (ZERO_OR_NULL_PTR(o) || slab_page_of(o) != slab) {
				misses++;
				continue;
			}
			free_wipe(cs, o);
			set_freepointer(cs, o, head);
			head = o;
			cnt++;
			p[j] = p[--size];
		}
		do_slab_free(cs, slab, head, tail, cnt);
	}
}

long slab_live_objects(struct kmem_cache *s)
{
	long live = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		live += READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->live);
	return live;
}

void flush_cpu_slab(struct kmem_cache *s, unsigned int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	struct kmem_cache_percpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	struct page *slab = c->slab;
	void *fl = c->freelist;
	struct page *chain = c->partial;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->partial = nullptr;
	c->tid = next_tid(c->tid);
	local_irq_restore(flags);
	if (slab)
		deactivate_slab(s, slab, fl);
	if (chain)
		put_partials(s, chain);
}

struct workqueue_struct *slub_flushwq;

namespace {
struct slub_flush_work {
	struct work_item work;
	struct kmem_cache *s;
	unsigned int cpu;
	bool queued;
};
struct slub_flush_work flush_works[NR_CPUS];
DEFINE_MUTEX(flush_lock);

void flush_cpu_slab_work(struct work_item *w)
{
	auto *fw = container_of(w, struct slub_flush_work, work);
	flush_cpu_slab(fw->s, fw->cpu);
}

bool cpu_has_slabs(struct kmem_cache *s, unsigned int cpu)
{
	const struct kmem_cache_percpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	return READ_ONCE(c->slab) || READ_ONCE(c->partial);
}
} // namespace

void flush_all_cpu_slabs(struct kmem_cache *s)
{
	cpus_read_lock();
	mutex_lock(&flush_lock);
	const unsigned int self = smp_processor_id();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct slub_flush_work *fw = &flush_works[cpu];
		fw->queued = false;
		if (!cpu_has_slabs(s, cpu))
			continue;
		if (cpu == self || !slub_flushwq) {
			// Before the flush queue exists only the boot CPU runs.
			if (cpu == self)
				flush_cpu_slab(s, cpu);
			continue;
		}
		INIT_WORK(&fw->work, flush_cpu_slab_work);
		fw->s = s;
		fw->cpu = cpu;
		fw->queued = true;
		queue_work_on(static_cast<int>(cpu), slub_flushwq, &fw->work);
	}
	for_each_online_cpu(cpu)
		if (flush_works[cpu].queued)
			flush_work(&flush_works[cpu].work);
	mutex_unlock(&flush_lock);
	cpus_read_unlock();
}

int slub_cpu_dead(unsigned int cpu)
{
	// Creation and destruction change the list under the cache mutex, so
	// holding it keeps every cache on the list for the whole walk; the
	// list lock alone, dropped around each flush, let a cache being
	// destroyed take the walk's next pointer with it.
	mutex_lock(&cache_mutex);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		flush_cpu_slab(s, cpu);
	mutex_unlock(&cache_mutex);
	return 0;
}

bool slab_freelist_random = true;

int init_cache_random_seq(struct kmem_cache *s, gfp_t gfp)
{
	const unsigned int n = slab_objects(s->geometry);
	if (!slab_freelist_random || n < 2 || s->shuffle_offsets)
		return 0;
	size_t bytes;
	unsigned int *seq = nullptr;
	if (!__builtin_mul_overflow(static_cast<size_t>(n), sizeof(unsigned int), &bytes))
		seq = static_cast<unsigned int *>(slab_kmalloc(bytes, gfp | __GFP_ZERO));
	if (!seq) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < n; i++)
		seq[i] = i;
	for (unsigned int i = n - 1; i > 0; i--) {
		const unsigned int j = get_random_u32_below(i + 1);
		const unsigned int t = seq[i];
		seq[i] = seq[j];
		seq[j] = t;
	}
	for (unsigned int i = 0; i < n; i++)
		seq[i] *= s->size;
	s->shuffle_offsets = seq;
	return 0;
}

void slab_set_cpu_partial(struct kmem_cache *s, unsigned int nr_objects)
{
	const unsigned int per_slab = slab_objects(s->geometry);
	WRITE_ONCE(s->cpu_partial, nr_objects);
	WRITE_ONCE(s->cpu_partial_slab_limit, (2 * nr_objects + per_slab - 1) / per_slab);
}

void *slab_kmalloc(size_t size, gfp_t gfp) { return slab_kmalloc_buckets(size, nullptr, gfp); }
void *slab_kmalloc_large(size_t size, gfp_t gfp) { return large_kmalloc(size, gfp); }

void *slab_kmalloc_buckets(size_t size, kmem_buckets *b, gfp_t gfp)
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
	struct kmem_cache *s = b ? (*b)[kmalloc_index(size)] : kmalloc_slab(size, gfp);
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

// Flushes every CPU, frees the empty slabs of the node list and orders the
// rest so that the fullest come first.
int slab_shrink(struct kmem_cache *s)
{
	flush_all_cpu_slabs(s);
	struct kmem_cache_node *n = &s->node;
	struct list_head bins[32];
	for (auto &b : bins)
		INIT_LIST_HEAD(&b);
	LIST_HEAD(discard);
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	for (struct list_head *pos = n->partial.next, *nx = pos->next; pos != &n->partial; pos = nx, nx = pos->next) {
		struct page *slab = list_entry(pos, struct page, slab_list);
		const int free = static_cast<int>(slab_objects_of(slab)) - static_cast<int>(slab_inuse_of(slab));
		BUG_ON(free <= 0);
		if (free == static_cast<int>(slab_objects_of(slab))) {
			remove_partial(n, slab);
			list_add(&slab->slab_list, &discard);
		} else if (free <= 32) {
			list_del(&slab->slab_list);
			list_add_tail(&slab->slab_list, &bins[free - 1]);
		}
	}
	// Back to the head in reverse, so the list starts with 1 free object.
	for (int i = 31; i >= 0; i--)
		while (!list_empty(&bins[i])) {
			struct list_head *last = bins[i].prev;
			list_del(last);
			list_add(last, &n->partial);
		}
	spin_unlock_irqrestore(&n->list_lock, flags);
	while (!list_empty(&discard)) {
		struct page *slab = list_first_entry(&discard, struct page, slab_list);
		list_del(&slab->slab_list);
		discard_slab(s, slab);
	}
	return 0;
}
struct kmem_cache *slab_create_cache(const char *name, unsigned int size, struct kmem_cache_args *args,
				     slab_flags_t flags)
{
	int err = -EINVAL;
	struct kmem_cache *s = nullptr;
	const char *cache_name = nullptr;
	struct kmem_cache_args none = {};
	if (!args)
		args = &none;
	if (flags & ~0x7fffU)
		goto fail;
	flags &= KMC_KEPT_MASK;
	if (WARN(slab_state < 2, "kmem_cache_create(%s) before the slab allocator is up\n", name)) {
		err = -EBUSY;
		goto fail;
	}
	if (!name || !size || size > (1U << 31))
		goto fail;
	// A user window that is empty, larger than the object or reaching
	// past its end is dropped.
	if (WARN_ON((!args->usersize && args->useroffset) || args->usersize > size ||
		    size - args->usersize < args->useroffset))
		args->useroffset = args->usersize = 0;
	mutex_lock(&cache_mutex);
	if (!args->ctor && !args->usersize) {
		s = find_mergeable(size, args->align, flags, nullptr);
		// The name becomes a further link to the cache's directory;
		// without one the request gets a cache of its own.
		if (s && !sysfs_slab_alias(s, name)) {
			unsigned long lf;
			spin_lock_irqsave(&cache_list_lock, lf);
			s->refcount++;
			if (size > s->object_size)
				s->object_size = size;
			if (((size + 3) & ~3U) > s->inuse)
				s->inuse = (size + 3) & ~3U;
			spin_unlock_irqrestore(&cache_list_lock, lf);
			mutex_unlock(&cache_mutex);
			return s;
		}
		s = nullptr;
	}
	err = -ENOMEM;
	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name)
		goto out;
	err = -EINVAL;
	if (args->use_freeptr_offset &&
	    (args->freeptr_offset >= size || (args->freeptr_offset & 3) || !(flags & KMC_DESTROY_BY_RCU)))
		goto out;
	s = static_cast<struct kmem_cache *>(slab_alloc(kmem_cache_cache, GFP_KERNEL | __GFP_ZERO));
	err = -ENOMEM;
	if (!s)
		goto out;
	err = do_kmem_cache_create(s, cache_name, size, args, flags);
	if (err) {
		free_percpu(s->cpu_slab);
		slab_free(kmem_cache_cache, s);
		goto out;
	}
	s->refcount = 1;
	if (slab_state >= 3) {
		err = sysfs_slab_add(s);
		if (err) {
			// Its kobject, if it got one, frees it with its name.
			sysfs_slab_release(s);
			cache_name = nullptr;
			goto out;
		}
	}
	{
		unsigned long lf;
		spin_lock_irqsave(&cache_list_lock, lf);
		list_add(&s->list, &slab_caches);
		spin_unlock_irqrestore(&cache_list_lock, lf);
	}
	mutex_unlock(&cache_mutex);
	return s;
out:
	mutex_unlock(&cache_mutex);
	kfree_const(cache_name);
fail:
	if (flags & KMC_PANIC)
		panic("%s: Failed to create slab '%s'. Error %d\n", "__kmem_cache_create_args", name, err);
	pr_warn("%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
	dump_stack();
	return nullptr;
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	BUG_ON(irqflags::disabled());
	flush_all_cpu_slabs(s);
	struct kmem_cache_node *n = &s->node;
	LIST_HEAD(discard);
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	for (struct list_head *pos = n->partial.next, *nx = pos->next; pos != &n->partial; pos = nx, nx = pos->next) {
		struct page *slab = list_entry(pos, struct page, slab_list);
		if (slab_inuse_of(slab))
			continue;
		remove_partial(n, slab);
		list_add(&slab->slab_list, &discard);
	}
	const bool left = n->partial_count;
	spin_unlock_irqrestore(&n->list_lock, flags);
	while (!list_empty(&discard)) {
		struct page *slab = list_first_entry(&discard, struct page, slab_list);
		list_del(&slab->slab_list);
		discard_slab(s, slab);
	}
	return left ? 1 : 0;
}

void __kmem_cache_release(struct kmem_cache *s)
{
	slab_kfree(s->shuffle_offsets);
	s->shuffle_offsets = nullptr;
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
}

bool __kmem_cache_empty(struct kmem_cache *s) { return list_empty(&s->node.partial); }

void slab_kmem_cache_release(struct kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	slab_free(kmem_cache_cache, s);
}

void slab_destroy_cache(struct kmem_cache *s)
{
	if (!s || s->refcount < 0)
		return;
	mutex_lock(&cache_mutex);
	unsigned long lf;
	spin_lock_irqsave(&cache_list_lock, lf);
	if (--s->refcount) {
		spin_unlock_irqrestore(&cache_list_lock, lf);
		mutex_unlock(&cache_mutex);
		return;
	}
	list_del(&s->list);
	spin_unlock_irqrestore(&cache_list_lock, lf);
	// Full slabs are on no list: the live count finds their objects too.
	const bool busy = __kmem_cache_shutdown(s) || slab_live_objects(s);
	if (busy)
		WARN(1, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy", s->name,
		     __builtin_return_address(0));
	sysfs_slab_forget_aliases(s);
	mutex_unlock(&cache_mutex);
	sysfs_slab_unlink(s);
	// Objects are still out there: the cache stays allocated, off the list.
	if (busy)
		return;
	sysfs_slab_release(s);
}

namespace {
// Moves a start-up cache record into an object of the cache of caches:
// the boot processor's slabs go back to the node list first, so that every
// slab of the cache is on that list and can be pointed at the new record.
__init struct kmem_cache *bootstrap(struct kmem_cache *boot)
{
	auto *s = static_cast<struct kmem_cache *>(slab_alloc(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO));
	if (!s)
		panic("Out of memory when creating slab %s\n", boot->name);
	flush_cpu_slab(boot, smp_processor_id());
	memcpy(s, boot, sizeof(*s));
	struct kmem_cache_node *n = &s->node;
	spin_lock_init(&n->list_lock);
	if (list_empty(&boot->node.partial)) {
		INIT_LIST_HEAD(&n->partial);
	} else {
		n->partial.next->prev = &n->partial;
		n->partial.prev->next = &n->partial;
	}
	unsigned long in_partial = 0;
	struct page *slab;
	list_for_each_entry(slab, &n->partial, slab_list) {
		slab->mapping = reinterpret_cast<unsigned long>(s);
		in_partial += slab_inuse_of(slab);
	}
	// A full slab would be on no list and keep pointing at the old record.
	BUG_ON(static_cast<long>(in_partial) != slab_live_objects(s));
	INIT_LIST_HEAD(&s->list);
	list_add(&s->list, &slab_caches);
	memset(boot, 0, sizeof(*boot));
	return s;
}
} // namespace

void kmem_cache_init()
{
	struct kmem_cache_args args = {};
	kmem_cache_cache = &boot_kmem_cache;
	if (do_kmem_cache_create(&boot_kmem_cache, "kmem_cache", sizeof(struct kmem_cache), &args, KMC_HWCACHE_ALIGN))
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", "kmem_cache",
		      static_cast<unsigned>(sizeof(struct kmem_cache)), -EINVAL);
	boot_kmem_cache.refcount = -1;
	slab_state = 1;
	kmem_cache_cache = bootstrap(&boot_kmem_cache);
	for (unsigned type = 0; type < NR_KMALLOC_TYPES; type++) {
		static constexpr unsigned order_of_creation[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
		for (unsigned idx : order_of_creation) {
			if (kmalloc_caches[type][idx])
				continue;
			struct kmem_cache *s = static_cast<struct kmem_cache *>(
				slab_alloc(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO));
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
	kmem_buckets_cache = slab_create_cache("kmalloc_buckets", sizeof(kmem_buckets), nullptr, KMC_NO_MERGE);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		if (init_cache_random_seq(s, GFP_NOWAIT))
			panic("Out of memory when creating slab %s\n", s->name);
	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", CACHE_LINE, slub_min_order,
		slub_max_order, slub_min_objects, nr_cpu_ids, 1U);
}

// "slab_min_order=", "slab_max_order=", "slab_min_objects=" and their
// "slub_" twins: one integer each. The order range stays ordered: raising
// the minimum raises the maximum and lowering the maximum lowers the
// minimum; no order is above the page allocator's largest.
void slab_set_min_order(int order)
{
	if (order < 0)
		return;
	slub_min_order = static_cast<unsigned int>(order) > MAX_PAGE_ORDER ? MAX_PAGE_ORDER : order;
	if (slub_min_order > slub_max_order)
		slub_max_order = slub_min_order;
}

void slab_set_max_order(int order)
{
	if (order < 0)
		return;
	slub_max_order = static_cast<unsigned int>(order) > MAX_PAGE_ORDER ? MAX_PAGE_ORDER : order;
	if (slub_min_order > slub_max_order)
		slub_min_order = slub_max_order;
}

namespace {
int __init setup_slab_min_order(char *str)
{
	int order;
	if (get_option(&str, &order))
		slab_set_min_order(order);
	return 1;
}

int __init setup_slab_max_order(char *str)
{
	int order;
	if (get_option(&str, &order))
		slab_set_max_order(order);
	return 1;
}

int __init setup_slab_min_objects(char *str)
{
	int objects;
	if (get_option(&str, &objects) && objects >= 0)
		slub_min_objects = static_cast<unsigned int>(objects);
	return 1;
}

int __init setup_slab_nomerge(char *)
{
	slab_merge_disabled = true;
	return 1;
}

int __init setup_slab_merge(char *)
{
	slab_merge_disabled = false;
	return 1;
}
} // namespace

__setup_param("slab_min_order=", slab_min_order, setup_slab_min_order, 0);
__setup_param("slub_min_order=", slub_min_order, setup_slab_min_order, 0);
__setup_param("slab_max_order=", slab_max_order, setup_slab_max_order, 0);
__setup_param("slub_max_order=", slub_max_order, setup_slab_max_order, 0);
__setup_param("slab_min_objects=", slab_min_objects, setup_slab_min_objects, 0);
__setup_param("slub_min_objects=", slub_min_objects, setup_slab_min_objects, 0);
__setup_param("slab_nomerge", slab_nomerge, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge, setup_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge, setup_slab_merge, 0);
