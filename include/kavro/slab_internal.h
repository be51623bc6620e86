// The slab allocator's own structures, shared by its core, its public
// entry points and its tests.
#pragma once

#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/mm_page.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

enum : slab_flags_t {
	KMC_RED_ZONE = 0x2,
	KMC_POISON = 0x4,
	KMC_KMALLOC = 0x8,
	KMC_HWCACHE_ALIGN = 0x10,
	KMC_CACHE_DMA = 0x20,
	KMC_CACHE_DMA32 = 0x40,
	KMC_PANIC = 0x100,
	KMC_DESTROY_BY_RCU = 0x200,
	KMC_NO_LEAK_TRACE = 0x800,
	KMC_NO_MERGE = 0x1000,
	KMC_RECLAIM_ACCOUNT = 0x4000,
	KMC_CMPXCHG_DOUBLE = 0x10000,
};
constexpr slab_flags_t KMC_KEPT_MASK = 0x7b78;
constexpr slab_flags_t KMC_NEVER_MERGE = 0x1e86;
constexpr slab_flags_t KMC_MERGE_SAME = 0x4060;
constexpr unsigned int SLAB_PAGE_TYPE = 0xf5000000;

struct kmem_cache_node {
	spinlock_word list_lock;
	unsigned long partial_count;
	struct list_head partial;
};

struct kmem_cache {
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;         // slot size
	unsigned int object_size;
	unsigned int offset;       // free pointer inside a free slot
	unsigned int geometry;     // order << 16 | objects
	unsigned int min_geometry;
	gfp_t slab_gfp;
	int refcount;
	void (*ctor)(void *);
	unsigned int inuse;
	unsigned int align;
	const char *name;
	struct list_head list;
	unsigned long free_pointer_key;
	unsigned int useroffset, usersize;
	struct kmem_cache_node node;
	long live;                 // objects handed out and not yet freed
};

// kmalloc size classes: 3 kinds x 14 indexes (1 and 2 hold 96 and 192).
constexpr unsigned int KMALLOC_MAX_CACHE_SIZE = 8192;
constexpr unsigned int KMALLOC_SHIFT_HIGH = 13;
enum kmalloc_cache_type { KMALLOC_NORMAL, KMALLOC_RECLAIM, KMALLOC_DMA, NR_KMALLOC_TYPES };
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
unsigned int kmalloc_index(size_t size);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t gfp);
extern struct list_head slab_caches;
extern int slab_state;

// The core operations; kmalloc, kfree and the kmem_cache_* calls are thin
// wrappers around them.
void kmem_cache_init();
struct kmem_cache *slab_create_cache(const char *name, unsigned int size, struct kmem_cache_args *args,
				     slab_flags_t flags);
void slab_destroy_cache(struct kmem_cache *s);
void *slab_alloc(struct kmem_cache *s, gfp_t gfp);
void slab_free(struct kmem_cache *s, void *obj);
void *slab_kmalloc(size_t size, gfp_t gfp);
void slab_kfree(const void *obj);
size_t slab_ksize(const void *obj);
int slab_shrink(struct kmem_cache *s);
// The head page of the slab or large block that holds obj.
struct page *slab_page_of(const void *obj);
inline bool PageSlab(const struct page *p) { return (p->page_type >> 24) == (SLAB_PAGE_TYPE >> 24); }
inline struct kmem_cache *page_slab_cache(const struct page *p) { return reinterpret_cast<struct kmem_cache *>(p->mapping); }
size_t kmalloc_size_roundup(size_t size);
