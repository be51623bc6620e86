// The radix tree: the older index-to-pointer interface on the XArray's nodes.
//
// The caller does all locking. Nodes are allocated with the flags kept in the
// root at initialisation and, when those do not allow blocking, can come from
// a per-processor pool filled beforehand with radix_tree_preload(), so that
// an insertion under a spinlock does not fail. Lookups and iteration may run
// under RCU beside a writer.
#pragma once

#include <kavro/xarray.h>

using radix_tree_root = struct xarray;

constexpr unsigned int RADIX_TREE_MAP_SHIFT = XA_CHUNK_SHIFT;
constexpr unsigned int RADIX_TREE_MAP_SIZE = XA_CHUNK_SIZE;
constexpr unsigned int RADIX_TREE_MAP_MASK = XA_CHUNK_MASK;
constexpr unsigned int RADIX_TREE_MAX_TAGS = XA_MAX_MARKS;
constexpr unsigned int RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / 32;

// The root belongs to an IDR: tag 0 marks free slots.
constexpr gfp_t ROOT_IS_IDR = 4;
constexpr gfp_t ROOT_TAG_SHIFT = XA_FLAGS_MARK_SHIFT;
constexpr unsigned int IDR_FREE = 0;

#define RADIX_TREE_RETRY XA_RETRY_ENTRY

// Any word with the low bits 10 stands for a node.
inline bool radix_tree_is_internal_node(const void *ptr) { return xa_is_internal(ptr); }

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(name, mask)
inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask) { xa_init_flags(root, mask); }
inline bool radix_tree_empty(const radix_tree_root *root) { return READ_ONCE(root->head) == nullptr; }

// A chunk of consecutive slots of one node handed out by the iteration.
struct radix_iter {
	unsigned long index;		// index of the current slot
	unsigned long next_index;	// one past the chunk; 0 after the last index
	unsigned long tags;		// tagged iteration: tag bits from the current slot on
	struct radix_tree_node *node;	// NULL when the chunk is the root's head
};

// Iteration flags: the tag number, tagged, contiguous (stop at a hole).
constexpr unsigned int RADIX_TREE_ITER_TAG_MASK = 0x0f;
constexpr unsigned int RADIX_TREE_ITER_TAGGED = 0x10;
constexpr unsigned int RADIX_TREE_ITER_CONTIG = 0x20;

// The per-processor pool filled by the preload functions: twice the
// deepest tree, less one, is enough for any one insertion.
constexpr unsigned int RADIX_TREE_PRELOAD_SIZE = 11;
struct radix_tree_preload {
	unsigned int nr;
	struct radix_tree_node *nodes;	// chained through their parent fields
};

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void __rcu ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void __rcu **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
void __radix_tree_replace(radix_tree_root *root, struct radix_tree_node *node, void __rcu **slot, void *item);
void radix_tree_replace_slot(radix_tree_root *root, void __rcu **slot, void *item);
void radix_tree_iter_replace(radix_tree_root *root, const struct radix_iter *iter, void __rcu **slot, void *item);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void radix_tree_iter_delete(radix_tree_root *root, struct radix_iter *iter, void __rcu **slot);
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const struct radix_iter *iter, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const radix_tree_root *root, unsigned int tag);
void __rcu **radix_tree_next_chunk(const radix_tree_root *root, struct radix_iter *iter, unsigned int flags);
void __rcu **radix_tree_iter_resume(void __rcu **slot, struct radix_iter *iter);
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void __rcu ***results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag);
// Fills this processor's pool to nr nodes; -ENOMEM keeps what was had.
int __radix_tree_preload(gfp_t gfp, unsigned int nr);
int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
// The preload section ends here; nothing was pinned, so nothing is undone.
inline void radix_tree_preload_end(void) {}
int radix_tree_cpu_dead(unsigned int cpu);
// Nodes held in this processor's pool.
unsigned int radix_tree_preloaded(void);

// ---- Chunk iteration ----

inline void __rcu **radix_tree_iter_init(struct radix_iter *iter, unsigned long start)
{
	// index 0 with next_index start: the first chunk search starts at start.
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}

// Restarts the chunk at the current index (after meeting a concurrent change).
inline void __rcu **radix_tree_iter_retry(struct radix_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

inline unsigned int __radix_tree_iter_shift(const struct radix_iter *iter)
{
	return iter->node ? iter->node->shift : 0;
}

inline unsigned long __radix_tree_iter_add(const struct radix_iter *iter, unsigned long slots)
{
	return iter->index + (slots << __radix_tree_iter_shift(iter));
}

inline long radix_tree_chunk_size(const struct radix_iter *iter)
{
	return static_cast<long>((iter->next_index - iter->index) >> __radix_tree_iter_shift(iter));
}

// The next slot of the current chunk that the iteration wants, or NULL when
// the chunk is used up.
inline void __rcu **radix_tree_next_slot(void __rcu **slot, struct radix_iter *iter, unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		if (likely(iter->tags & 1ul)) {
			iter->index = __radix_tree_iter_add(iter, 1);
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			unsigned int offset = __builtin_ctzl(iter->tags);

			iter->tags >>= offset++;
			iter->index = __radix_tree_iter_add(iter, offset);
			return slot + offset;
		}
	} else {
		long count = radix_tree_chunk_size(iter);

		while (--count > 0) {
			slot++;
			iter->index = __radix_tree_iter_add(iter, 1);
			if (likely(READ_ONCE(*slot)))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				// A hole ends a contiguous walk.
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                          \
	for (slot = radix_tree_iter_init(iter, start);                               \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));                  \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                   \
	for (slot = radix_tree_iter_init(iter, start);                               \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
