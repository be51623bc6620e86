// The slab allocator's own structures, shared by its core, its public
// entry points and its tests.
#pragma once

#include <kavro/gfp.h>
#include <kavro/kobject.h>
#include <kavro/list.h>
#include <kavro/math.h>
#include <kavro/mm_page.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

constexpr slab_flags_t KMC_KEPT_MASK = 0x7b78;
constexpr slab_flags_t KMC_NEVER_MERGE = 0x1e86;
constexpr slab_flags_t KMC_MERGE_SAME = 0x4060;
constexpr unsigned int SLAB_PAGE_TYPE = 0xf5000000;

// Page-flag bits of a slab page.
constexpr unsigned int PG_slab_pfmemalloc = 8; // made from emergency reserve pages
constexpr unsigned int PG_slab_on_node = 9;    // on its node's partial list

// Slab counters word: objects handed out (or owned by a CPU free list),
// slots in the slab, and whether some CPU uses it as its CPU slab.
constexpr unsigned long SLAB_INUSE_MASK = 0xffff;
constexpr unsigned int SLAB_OBJECTS_SHIFT = 16;
constexpr unsigned long SLAB_FROZEN = 0x80000000UL;

// One processor's view of a cache. The first two words are changed
// together by one double-word exchange, so the record is 8-aligned.
struct kmem_cache_percpu {
	void *freelist;      // next object this CPU hands out, no lock needed
	unsigned long tid;   // bumped on every change of the record
	struct page *slab;   // the CPU slab, or null
	struct page *partial; // chain of partial slabs through their slab_list.next
	long live;           // objects allocated minus freed on this CPU
} __attribute__((aligned(8)));

struct kmem_cache_node {
	spinlock_word list_lock;
	unsigned long partial_count;
	struct list_head partial;
};

struct kmem_cache {
	struct kmem_cache_percpu *cpu_slab;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;         // slot size
	unsigned int object_size;
	struct reciprocal_value size_reciprocal;
	unsigned int offset;       // free pointer inside a free slot
	unsigned int cpu_partial;  // objects kept on each CPU's partial chain
	unsigned int cpu_partial_slab_limit; // the same, in slabs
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
	// Byte offsets of a full slab's objects in the random order in which
	// a new slab chains them, or null (fewer than 2 objects per slab).
	unsigned int *shuffle_offsets;
	unsigned int useroffset, usersize;
	struct kmem_cache_node node;
	struct kobject kobj; // the /sys/kernel/slab directory, once there is one
};

// kmalloc size classes: 3 kinds x 14 indexes (1 and 2 hold 96 and 192).
constexpr unsigned int KMALLOC_MAX_CACHE_SIZE = 8192;
constexpr unsigned int KMALLOC_SHIFT_HIGH = 13;
enum kmalloc_cache_type { KMALLOC_NORMAL, KMALLOC_RECLAIM, KMALLOC_DMA, NR_KMALLOC_TYPES };
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
// Flags a slab page or kmalloc block never carries: DMA32, high memory and
// bits above 23.
constexpr gfp_t GFP_SLAB_BUG_MASK = 0xff000006U;
gfp_t kmalloc_fix_flags(gfp_t flags);
static_assert(sizeof(kmem_buckets) == sizeof(struct kmem_cache *) * (KMALLOC_SHIFT_HIGH + 1));
// kmalloc from a bucket set (null: the size classes of the flags' kind).
void *slab_kmalloc_buckets(size_t size, kmem_buckets *b, gfp_t gfp);
extern struct kmem_cache *kmem_buckets_cache;
unsigned int kmalloc_index(size_t size);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t gfp);
extern struct list_head slab_caches;
// Held across creating, destroying and registering caches in sysfs.
extern struct mutex cache_mutex;
extern int slab_state;
// Set by "slab_nomerge" (cleared by "slab_merge"): no cache is merged.
extern bool slab_merge_disabled;
// The geometry settings of new caches and the boot parameters' setters.
extern unsigned int slub_min_order, slub_max_order, slub_min_objects;
void slab_set_min_order(int order);
void slab_set_max_order(int order);
// The cache whose objects are the other caches' records (itself included,
// once start-up has moved it out of its start-up record).
extern struct kmem_cache *kmem_cache_cache;

// The core operations; kmalloc, kfree and the kmem_cache_* calls are thin
// wrappers around them.
void kmem_cache_init();
struct kmem_cache *slab_create_cache(const char *name, unsigned int size, struct kmem_cache_args *args,
				     slab_flags_t flags);
void slab_destroy_cache(struct kmem_cache *s);
// Whether other caches may ever be merged into s.
bool slab_unmergeable(const struct kmem_cache *s);
// Frees a cache that is off the list: its parts, its name, its record.
void slab_kmem_cache_release(struct kmem_cache *s);
// Destruction's steps: give every CPU's slabs back and free the empty
// ones (1 when slabs with objects remain on the node list, else 0), then
// free the cache's own parts; empty: nothing on the node list.
int __kmem_cache_shutdown(struct kmem_cache *s);
void __kmem_cache_release(struct kmem_cache *s);
bool __kmem_cache_empty(struct kmem_cache *s);
void *slab_alloc(struct kmem_cache *s, gfp_t gfp);
void slab_free(struct kmem_cache *s, void *obj);
void *slab_kmalloc(size_t size, gfp_t gfp);
// A block of whole pages, of the order the size needs, whatever the size.
void *slab_kmalloc_large(size_t size, gfp_t gfp);
void slab_kfree(const void *obj);
size_t slab_ksize(const void *obj);
int slab_shrink(struct kmem_cache *s);
int slab_alloc_bulk(struct kmem_cache *s, gfp_t gfp, size_t size, void **p);
void slab_free_bulk(struct kmem_cache *s, size_t size, void **p);
// Objects of the cache handed out and not yet freed, over all processors.
long slab_live_objects(struct kmem_cache *s);
// Gives one processor's CPU slab and partial chain back to the node list
// (the processor must not be using the cache meanwhile: it is this one,
// or a dead or idle one); and the same for every online processor.
void flush_cpu_slab(struct kmem_cache *s, unsigned int cpu);
void flush_all_cpu_slabs(struct kmem_cache *s);
void slab_set_cpu_partial(struct kmem_cache *s, unsigned int nr_objects);
// Whether caches get a shuffled object order (on unless turned off before
// start-up; the orders cost a small kmalloc block per cache).
extern bool slab_freelist_random;
// Builds the cache's shuffled object order: 0 or -ENOMEM.
int init_cache_random_seq(struct kmem_cache *s, gfp_t gfp);
int slub_cpu_dead(unsigned int cpu);
// Where flushes of other CPUs run; until it exists only the boot CPU does.
extern struct workqueue_struct *slub_flushwq;
void kmem_cache_init_late();

// Slab descriptor fields kept in the page descriptor: the counters and the
// slab's own free chain sit side by side so one exchange changes both.
inline unsigned long slab_counters(const struct page *p) { return READ_ONCE(p->index); }
inline unsigned int slab_inuse_of(const struct page *p) { return slab_counters(p) & SLAB_INUSE_MASK; }
inline unsigned int slab_objects_of(const struct page *p) { return (slab_counters(p) >> SLAB_OBJECTS_SHIFT) & 0x7fff; }
inline bool slab_frozen(const struct page *p) { return slab_counters(p) & SLAB_FROZEN; }
inline struct page *slab_next(const struct page *p) { return reinterpret_cast<struct page *>(p->slab_list.next); }
inline int slab_chain_slabs(const struct page *p) { return static_cast<int>(reinterpret_cast<long>(p->slab_list.prev)); }

// The /sys/kernel/slab directory of a cache: its name and its files.
int slab_sysfs_name(const struct kmem_cache *s, char *buf, unsigned int len);
struct slab_attribute {
	struct attribute attr;
	long (*show)(struct kmem_cache *s, char *buf);
	long (*store)(struct kmem_cache *s, const char *buf, size_t len);
};
extern struct slab_attribute slab_attributes[];
extern const unsigned int nr_slab_attributes;
const struct slab_attribute *slab_attribute_find(const char *name);
// Reads or writes one file; buf holds a page. -EIO when the file has no
// such operation.
long slab_attr_show(struct kmem_cache *s, const char *name, char *buf);
long slab_attr_store(struct kmem_cache *s, const char *name, const char *buf, size_t len);
// With cache_mutex held: the cache's directory (in sysfs's state; the
// kobject may be initialised even when this fails), and a further name
// for it (before sysfs, kept until start-up registers it).
int sysfs_slab_add(struct kmem_cache *s);
int sysfs_slab_alias(struct kmem_cache *s, const char *name);
// Destroying a cache that is off the list: with cache_mutex held, forget
// the names still waiting for sysfs; then take the directory away; at
// last free the cache through its kobject when it has one.
void sysfs_slab_forget_aliases(struct kmem_cache *s);
void sysfs_slab_unlink(struct kmem_cache *s);
void sysfs_slab_release(struct kmem_cache *s);
// The head page of the slab or large block that holds obj.
struct page *slab_page_of(const void *obj);
inline bool PageSlab(const struct page *p) { return (p->page_type >> 24) == (SLAB_PAGE_TYPE >> 24); }
inline struct kmem_cache *page_slab_cache(const struct page *p) { return reinterpret_cast<struct kmem_cache *>(p->mapping); }
size_t kmalloc_size_roundup(size_t size);

// What is known about the object a pointer lies in. No allocation tracking
// is kept, so the return address and the two stacks stay empty.
struct obj_report {
	void *kp_ptr;
	struct page *kp_slab;
	struct kmem_cache *kp_slab_cache;
	void *kp_objp;
	unsigned long kp_data_offset;
	void *kp_ret;
	void *kp_stack[16];
	void *kp_free_stack[16];
};
void __kmem_obj_info(struct obj_report *kp, void *object, struct page *slab);
// The slab side of the user-copy check: returns when [ptr, ptr + n) lies
// in the user window of one object of the slab, else stops the kernel.
void __check_heap_object(const void *ptr, unsigned long n, const struct page *slab, bool to_user);
[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
				 unsigned long len);
