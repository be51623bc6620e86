// Address-ordered trees of vmap areas. Free ranges live in an augmented
// tree in which every node also knows the largest free range of its
// subtree, so that the lowest fitting range is found without a scan; busy
// and lazily freed ranges live in plain trees. Each tree is accompanied by
// a list in the same order. Callers hold the lock of the tree they change.
#pragma once

#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/rbtree.h>
#include <kavro/spinlock.h>
#include <kavro/vmalloc_internal.h>

struct kmem_cache;

// The "vmap_area" cache: descriptors of every tree come from it, and
// merging gives spare ones back to it.
extern struct kmem_cache *vmap_area_cachep;

struct vmap_tree {
	struct rb_tree root;
	struct list_head head;
};

inline void vmap_tree_init(struct vmap_tree *t)
{
	t->root = RB_ROOT;
	INIT_LIST_HEAD(&t->head);
}

inline unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }

// Busy and lazy trees.
// Links va at its address place; false (with a report) when it overlaps a
// range already there.
bool insert_vmap_area(struct vmap_area *va, struct vmap_tree *t);
void unlink_vmap_area(struct vmap_area *va, struct vmap_tree *t);
// The area containing addr, or null.
struct vmap_area *vmap_tree_find(struct vmap_tree *t, unsigned long addr);
// The first area that ends above addr, or null.
struct vmap_area *vmap_tree_find_exceed(struct vmap_tree *t, unsigned long addr);

// The free tree.
bool insert_vmap_area_augment(struct vmap_area *va, struct vmap_tree *t);
void unlink_vmap_area_augment(struct vmap_area *va, struct vmap_tree *t);
// Inserts va and merges it with the free neighbours it touches. Returns
// the node now holding the range, or null when va overlapped a free range
// (reported as a bug; va is freed).
struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va, struct vmap_tree *t);
// The same in a plain tree (the batch of a pool decay).
struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct vmap_tree *t);
// The free area holding the lowest fit of size bytes aligned to align at or
// above vstart; with adjust_search_size subtrees are only entered when they
// hold a range of size + align - 1 bytes.
struct vmap_area *find_vmap_lowest_match(struct vmap_tree *t, unsigned long size, unsigned long align,
					 unsigned long vstart, bool adjust_search_size);
// Clips [nva_start, nva_start + size) out of the free area va. A split in
// the middle takes *spare (allocated here without sleeping if missing);
// -ENOMEM when there is none, -EINVAL when the range is not inside va.
int va_clip(struct vmap_tree *t, struct vmap_area *va, unsigned long nva_start, unsigned long size,
	    struct vmap_area **spare);
// Finds and clips the lowest fit inside [vstart, vend); VA_ALLOC_FAILED
// when there is none.
constexpr unsigned long VA_ALLOC_FAILED = ~0UL;
unsigned long va_alloc(struct vmap_tree *t, unsigned long size, unsigned long align, unsigned long vstart,
		       unsigned long vend, struct vmap_area **spare);
// The free area starting at or below addr nearest to it, or null.
struct vmap_area *find_va_enclose_addr(struct vmap_tree *t, unsigned long addr);
// Recomputes the subtree sizes from va up to the root after va's range
// changed.
void augment_tree_propagate_from(struct vmap_area *va);

// Size pools of ready ranges: one list per size from 1 to 256 pages.
constexpr unsigned int MAX_VA_SIZE_PAGES = 256;
struct vmap_pool {
	struct list_head head;
	unsigned long len;
};
struct vmap_pools {
	struct vmap_pool pool[MAX_VA_SIZE_PAGES];
	spinlock_t lock;
};
void vmap_pools_init(struct vmap_pools *p);
// Adds va at the head of the pool of its size; false when it has none.
bool vmap_pool_add(struct vmap_pools *p, struct vmap_area *va);
// The head of the pool for size when it is aligned and inside [vstart,
// vend), taken out; else null.
struct vmap_area *vmap_pool_take(struct vmap_pools *p, unsigned long size, unsigned long align,
				 unsigned long vstart, unsigned long vend);
// Moves a quarter of every pool, taken from its head, to batch: all of it
// with full_decay or when the pool holds fewer than four.
void vmap_pools_decay(struct vmap_pools *p, bool full_decay, struct list_head *batch);
unsigned long vmap_pools_count(struct vmap_pools *p);
