// Small-object allocation.
#pragma once

#include <kavro/gfp.h>

constexpr int NUMA_NO_NODE = -1;

// A zero-size request returns this value; every free function treats it like null.
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
#define ZERO_OR_NULL_PTR(x) (reinterpret_cast<unsigned long>(x) <= reinterpret_cast<unsigned long>(ZERO_SIZE_PTR))

void *__kmalloc_noprof(size_t size, gfp_t gfp);
void kfree(const void *obj);
char *kstrdup(const char *s, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);

struct kmem_cache;
// A bucket set: a private copy of the 14 kmalloc size-class slots, with
// its own caches (its own user window and constructor).
using kmem_buckets = struct kmem_cache *[14];
void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t gfp, int node);
// The same, naming the caller on whose behalf the memory is taken.
void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t gfp, int node, unsigned long caller);
// From a size class the caller already chose, and large blocks (above
// 8 KiB) straight from the page allocator.
void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t gfp, size_t size);
void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t gfp, int node, size_t size);
void *__kmalloc_large_noprof(size_t size, gfp_t gfp);
void *__kmalloc_large_node_noprof(size_t size, gfp_t gfp, int node);
inline void *kmalloc_buckets(kmem_buckets *b, size_t size, gfp_t gfp)
{
	return __kmalloc_node_noprof(size, b, gfp, NUMA_NO_NODE);
}

// Usable bytes of a kmalloc or slab object (0 for null and the zero-size
// pointer); a resized copy (the same block when it still fits, 16 for
// size 0, null with p untouched on failure); a free that wipes first.
size_t __ksize(const void *obj);
size_t ksize(const void *obj);
void *krealloc_noprof(const void *p, size_t new_size, gfp_t gfp);
void kfree_sensitive(const void *p);
// Prints, as the rest of the caller's log line, the cache and object a
// slab pointer lies in; false (nothing printed) for other pointers.
bool kmem_dump_obj(void *object);

inline void *kmalloc(size_t size, gfp_t gfp) { return __kmalloc_noprof(size, gfp); }
inline void *kzalloc(size_t size, gfp_t gfp) { return __kmalloc_noprof(size, gfp | __GFP_ZERO); }

// Named caches of fixed-size objects.
using slab_flags_t = unsigned int;
// The flag word of a cache. Bits 0, 1, 2, 7 and 10 ask for debugging,
// which this allocator does not have: they are accepted and dropped.
// Bits above 14 are refused.
enum : slab_flags_t {
	KMC_RED_ZONE = 0x2,
	KMC_POISON = 0x4,
	KMC_KMALLOC = 0x8,           // a kmalloc size class (start-up only)
	KMC_HWCACHE_ALIGN = 0x10,    // align objects to the cache line
	KMC_CACHE_DMA = 0x20,        // slabs from the DMA zone
	KMC_CACHE_DMA32 = 0x40,
	KMC_PANIC = 0x100,           // a failed creation panics
	KMC_DESTROY_BY_RCU = 0x200,  // slab pages go back after a grace period
	KMC_NO_LEAK_TRACE = 0x800,   // never merged
	KMC_NO_MERGE = 0x1000,       // never merged
	KMC_RECLAIM_ACCOUNT = 0x4000, // reclaimable slab memory
	KMC_CMPXCHG_DOUBLE = 0x10000, // internal: slab pairs change by one exchange
};
// The customary names of the same bits. There are no memory-control
// groups, so accounting to one asks for nothing.
enum : slab_flags_t {
	SLAB_HWCACHE_ALIGN = KMC_HWCACHE_ALIGN,
	SLAB_PANIC = KMC_PANIC,
	SLAB_RECLAIM_ACCOUNT = KMC_RECLAIM_ACCOUNT,
	SLAB_TYPESAFE_BY_RCU = KMC_DESTROY_BY_RCU,
	SLAB_CACHE_DMA = KMC_CACHE_DMA,
	SLAB_NO_MERGE = KMC_NO_MERGE,
	SLAB_ACCOUNT = 0,
};

struct kmem_cache;

struct kmem_cache_args {
	unsigned int align;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int freeptr_offset;
	bool use_freeptr_offset;
	void (*ctor)(void *object);
};

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags);
inline struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
					    slab_flags_t flags, void (*ctor)(void *))
{
	struct kmem_cache_args args = {};
	args.align = align;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}
void kmem_cache_destroy(struct kmem_cache *s);
// A bucket set named name (caches "name-8" ... "name-8k") with the flags,
// user window and constructor given, or null.
kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *));
void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfp);
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, void *lru, gfp_t gfp);
void kmem_cache_free(struct kmem_cache *s, void *obj);
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t gfp, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
unsigned int kmem_cache_size(struct kmem_cache *s);

inline void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfp) { return kmem_cache_alloc_noprof(s, gfp); }
inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t gfp) { return kmem_cache_alloc_noprof(s, gfp | __GFP_ZERO); }
inline int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t gfp, size_t size, void **p)
{
	return kmem_cache_alloc_bulk_noprof(s, gfp, size, p);
}

// Allocated copies of a string, or of len bytes with a terminator added.
char *kstrndup(const char *s, size_t max, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);

// Memory from the slab allocator (from the bucket set b when one is given)
// or, for large sizes when the flags allow blocking, virtually contiguous
// memory; kvfree frees either kind.
void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t gfp, int node);
void kvfree(const void *addr);
inline void *kvmalloc_node(size_t size, gfp_t gfp, int node) { return __kvmalloc_node_noprof(size, nullptr, gfp, node); }
inline void *kvzalloc_node(size_t size, gfp_t gfp, int node)
{
	return __kvmalloc_node_noprof(size, nullptr, gfp | __GFP_ZERO, node);
}
inline void *kvmalloc(size_t size, gfp_t gfp) { return __kvmalloc_node_noprof(size, nullptr, gfp, NUMA_NO_NODE); }
inline void *kvzalloc(size_t size, gfp_t gfp) { return __kvmalloc_node_noprof(size, nullptr, gfp | __GFP_ZERO, NUMA_NO_NODE); }
inline void *kvmalloc_buckets(kmem_buckets *b, size_t size, gfp_t gfp)
{
	return __kvmalloc_node_noprof(size, b, gfp, NUMA_NO_NODE);
}

// Prints what is known about the allocation holding the pointer.
void mem_dump_obj(void *object);
