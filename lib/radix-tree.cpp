// The radix tree on XArray nodes, with three tags per slot, per-processor
// preloading and chunked iteration. Tags are the XArray's marks; an IDR root
// uses tag 0 as its free-slot tag, set on every free slot.
#include <kavro/bitops.h>
#include <kavro/cpu.h>
#include <kavro/idr.h>
#include <kavro/radix-tree.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// The pools are touched only by code on their own processor, and never from
// interrupt context: interrupt-time allocations go straight to the cache.
static struct radix_tree_preload radix_tree_preloads[NR_CPUS];

// ---- Helpers ----

static inline gfp_t root_gfp_mask(const radix_tree_root *root) { return root->flags & 0xfffff0u; }
static inline bool is_idr(const radix_tree_root *root) { return root->flags & ROOT_IS_IDR; }

static inline bool root_tag_get(const radix_tree_root *root, unsigned int tag)
{
	return root->flags & (1u << (tag + ROOT_TAG_SHIFT));
}
static inline void root_tag_set(radix_tree_root *root, unsigned int tag) { root->flags |= 1u << (tag + ROOT_TAG_SHIFT); }
static inline void root_tag_clear(radix_tree_root *root, unsigned int tag) { root->flags &= ~(1u << (tag + ROOT_TAG_SHIFT)); }
static inline void root_tag_clear_all(radix_tree_root *root) { root->flags &= (1u << ROOT_TAG_SHIFT) - 1; }
static inline unsigned int root_tags_get(const radix_tree_root *root) { return root->flags >> ROOT_TAG_SHIFT; }

static inline bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	return (node->marks[tag] >> offset) & 1;
}
static inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	node->marks[tag] |= 1ULL << offset;
}
static inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	node->marks[tag] &= ~(1ULL << offset);
}
static inline bool any_tag_set(const struct radix_tree_node *node, unsigned int tag) { return node->marks[tag] != 0; }
static inline void all_tag_set(struct radix_tree_node *node, unsigned int tag) { node->marks[tag] = ~0ULL; }

// The first slot at or after offset whose tag bit is set, or 64.
static unsigned int radix_tree_find_next_bit(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	if (offset >= RADIX_TREE_MAP_SIZE)
		return RADIX_TREE_MAP_SIZE;
	u64 bits = node->marks[tag] >> offset;
	if (!bits)
		return RADIX_TREE_MAP_SIZE;
	return offset + __ffs64(bits);
}

// Masks the node bit off, so that it also takes a node pointer as it is.
static inline struct radix_tree_node *entry_to_node(const void *ptr)
{
	return reinterpret_cast<struct radix_tree_node *>(reinterpret_cast<unsigned long>(ptr) & ~2UL);
}
static inline void *node_to_entry(const struct radix_tree_node *node) { return xa_mk_node(node); }

static inline unsigned long shift_maxindex(unsigned int shift)
{
	return (static_cast<unsigned long>(RADIX_TREE_MAP_SIZE) << shift) - 1;
}
static inline unsigned long node_maxindex(const struct radix_tree_node *node) { return shift_maxindex(node->shift); }

static inline unsigned long next_index(unsigned long index, const struct radix_tree_node *node, unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

static inline unsigned int get_slot_offset(const struct radix_tree_node *parent, void __rcu **slot)
{
	if (!parent)
		return 0;
	return static_cast<unsigned int>(slot - parent->slots);
}

static inline unsigned int iter_offset(const struct radix_iter *iter)
{
	return (iter->index >> __radix_tree_iter_shift(iter)) & RADIX_TREE_MAP_MASK;
}

// Reads the head: returns the height (top shift + 6, or 0 without a top node)
// and the largest index the tree covers.
static unsigned int radix_tree_load_root(const radix_tree_root *root, struct radix_tree_node **nodep,
					 unsigned long *maxindex)
{
	void *entry = rcu_dereference_raw(root->head);

	*nodep = static_cast<struct radix_tree_node *>(entry);
	if (likely(radix_tree_is_internal_node(entry))) {
		struct radix_tree_node *node = entry_to_node(entry);
		*maxindex = node_maxindex(node);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

static unsigned int radix_tree_descend(const struct radix_tree_node *parent, struct radix_tree_node **nodep,
				       unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
	void *entry = rcu_dereference_raw(parent->slots[offset]);

	*nodep = static_cast<struct radix_tree_node *>(entry);
	return offset;
}

// ---- Nodes ----

static struct radix_tree_node *radix_tree_node_alloc(gfp_t gfp, struct radix_tree_node *parent,
						     radix_tree_root *root, unsigned int shift,
						     unsigned int offset, unsigned int count,
						     unsigned int nr_values)
{
	struct radix_tree_node *ret;

	if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
		// Try the cache quietly first; the pool is the reserve.
		ret = static_cast<struct radix_tree_node *>(kmem_cache_alloc_noprof(radix_tree_node_cachep,
										  gfp | __GFP_NOWARN));
		if (!ret) {
			struct radix_tree_preload *rtp = &radix_tree_preloads[smp_processor_id()];
			if (rtp->nr) {
				ret = rtp->nodes;
				rtp->nodes = ret->parent;
				rtp->nr--;
			}
		}
	} else {
		ret = static_cast<struct radix_tree_node *>(kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp));
	}
	BUG_ON(radix_tree_is_internal_node(ret));
	if (ret) {
		ret->shift = static_cast<u8>(shift);
		ret->offset = static_cast<u8>(offset);
		ret->count = static_cast<u8>(count);
		ret->value_count = static_cast<u8>(nr_values);
		ret->marks[0] = ret->marks[1] = ret->marks[2] = 0;
		ret->parent = parent;
		ret->array = root;
	}
	return ret;
}

static void radix_tree_node_free(struct radix_tree_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// ---- Preloading ----

int __radix_tree_preload(gfp_t gfp, unsigned int nr)
{
	struct radix_tree_preload *rtp;

	gfp &= ~__GFP_ACCOUNT;
	rtp = &radix_tree_preloads[smp_processor_id()];
	while (rtp->nr < nr) {
		auto *node = static_cast<struct radix_tree_node *>(kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp));
		if (!node)
			return -ENOMEM;
		// The allocation may have slept and moved us to another processor.
		rtp = &radix_tree_preloads[smp_processor_id()];
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
	return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp)
{
	if (gfpflags_allow_blocking(gfp))
		return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
	return 0;
}

unsigned int radix_tree_preloaded(void)
{
	return radix_tree_preloads[smp_processor_id()].nr;
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp;

	if (cpu >= NR_CPUS)
		return 0;
	rtp = &radix_tree_preloads[cpu];
	while (rtp->nr) {
		struct radix_tree_node *node = rtp->nodes;
		rtp->nodes = node->parent;
		node->parent = nullptr;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

void radix_tree_init(void)
{
	struct kmem_cache_args args = {};
	int ret;

	args.ctor = radix_tree_node_ctor;
	radix_tree_node_cachep = __kmem_cache_create_args("radix_tree_node", sizeof(struct radix_tree_node),
							  &args, SLAB_PANIC | SLAB_RECLAIM_ACCOUNT);
	ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_cpu_dead);
	if (ret < 0)
		panic("radix_tree_init: cannot register the radix:dead hot-plug state (%d)\n", ret);
}

// ---- Growing ----

// Adds levels on top until index is covered; returns the new height or an error.
static int radix_tree_extend(radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
	void *entry;
	unsigned int maxshift;

	maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	entry = rcu_dereference_raw(root->head);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	do {
		struct radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
		if (!node)
			return -ENOMEM;

		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
			}
		}

		BUG_ON(shift > 32);
		if (radix_tree_is_internal_node(entry)) {
			entry_to_node(entry)->parent = node;
		} else if (xa_is_value(entry)) {
			node->value_count = 1;
		}
		node->slots[0] = entry;
		entry = node_to_entry(node);
		rcu_assign_pointer(root->head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);
}

// ---- Shrinking and deleting ----

static bool radix_tree_shrink(radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		void *entry = rcu_dereference_raw(root->head);
		struct radix_tree_node *node;
		void *child;

		if (!radix_tree_is_internal_node(entry))
			break;
		node = entry_to_node(entry);
		if (node->count != 1)
			break;
		child = rcu_dereference_raw(node->slots[0]);
		if (!child)
			break;
		// Entry 0 of an IDR always lives in a leaf.
		if (is_idr(root) && !node->shift)
			break;

		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = nullptr;

		root->head = child;
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		// A lookup still holding a pointer to the old slot 0 must try
		// again rather than see the item that moved to the head.
		node->count = 0;
		if (!radix_tree_is_internal_node(child))
			node->slots[0] = RADIX_TREE_RETRY;

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

static bool delete_node(radix_tree_root *root, struct radix_tree_node *node)
{
	bool deleted = false;

	do {
		struct radix_tree_node *parent;

		if (node->count) {
			if (node_to_entry(node) == rcu_dereference_raw(root->head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		parent = node->parent;
		if (parent) {
			parent->slots[node->offset] = nullptr;
			parent->count--;
		} else {
			if (!is_idr(root))
				root_tag_clear_all(root);
			root->head = nullptr;
		}

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		deleted = true;

		node = parent;
	} while (node);

	return deleted;
}

// After a failed node allocation: empty nodes made on the way are taken out
// again and a tree grown for nothing is shrunk back.
static void radix_tree_trim(radix_tree_root *root, struct radix_tree_node *node)
{
	if (node) {
		delete_node(root, node);
		return;
	}
	void *head = rcu_dereference_raw(root->head);
	if (radix_tree_is_internal_node(head))
		delete_node(root, entry_to_node(head));
}

// ---- Inserting and looking up ----

static int __radix_tree_create(radix_tree_root *root, unsigned long index,
			       struct radix_tree_node **nodep, void __rcu ***slotp)
{
	struct radix_tree_node *node = nullptr, *child;
	void __rcu **slot = &root->head;
	unsigned long maxindex;
	unsigned int shift, offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	shift = radix_tree_load_root(root, &child, &maxindex);

	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);
		if (error < 0) {
			radix_tree_trim(root, nullptr);
			return error;
		}
		shift = static_cast<unsigned int>(error);
		child = static_cast<struct radix_tree_node *>(rcu_dereference_raw(root->head));
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child) {
				radix_tree_trim(root, node);
				return -ENOMEM;
			}
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;
}

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	void __rcu **slot;
	int error;

	BUG_ON(radix_tree_is_internal_node(item));

	error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;

	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned int offset = get_slot_offset(node, slot);

		node->count++;
		if (xa_is_value(item))
			node->value_count++;
		BUG_ON(tag_get(node, 0, offset));
		BUG_ON(tag_get(node, 1, offset));
		BUG_ON(tag_get(node, 2, offset));
	} else {
		BUG_ON(root_tags_get(root));
	}
	return 0;
}

void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void __rcu ***slotp)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;
	void __rcu **slot;

restart:
	parent = nullptr;
	slot = const_cast<void __rcu **>(&root->head);
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		if (node == RADIX_TREE_RETRY)
			goto restart;
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		if (node == RADIX_TREE_RETRY)
			goto restart;
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void __rcu **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
	void __rcu **slot;

	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

// ---- Replacing ----

static bool node_tag_get(const radix_tree_root *root, const struct radix_tree_node *node,
			 unsigned int tag, unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

// In an IDR an allocated slot stays counted whatever it holds, and a free
// empty slot becomes counted whatever is stored in it.
static int calculate_count(const radix_tree_root *root, const struct radix_tree_node *node,
			   void __rcu **slot, void *item, void *old)
{
	if (is_idr(root)) {
		unsigned int offset = get_slot_offset(node, slot);
		bool free = node_tag_get(root, node, IDR_FREE, offset);
		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return (item ? 1 : 0) - (old ? 1 : 0);
}

static void replace_slot(void __rcu **slot, void *item, struct radix_tree_node *node, int count, int values)
{
	if (node && (count || values)) {
		node->count = static_cast<u8>(node->count + count);
		node->value_count = static_cast<u8>(node->value_count + values);
	}
	rcu_assign_pointer(*slot, item);
}

void __radix_tree_replace(radix_tree_root *root, struct radix_tree_node *node, void __rcu **slot, void *item)
{
	void *old = rcu_dereference_raw(*slot);
	int values = (xa_is_value(item) ? 1 : 0) - (xa_is_value(old) ? 1 : 0);
	int count = calculate_count(root, node, slot, item, old);

	// Counts can only be kept inside a node: outside one, only the head's
	// content may change that way.
	WARN_ON_ONCE(!node && slot != &root->head && (count || values));
	replace_slot(slot, item, node, count, values);

	if (!node)
		return;
	delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root *root, void __rcu **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(radix_tree_root *root, const struct radix_iter *iter, void __rcu **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

// ---- Tags ----

static void node_tag_set(radix_tree_root *root, struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

static void node_tag_clear(radix_tree_root *root, struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;

		offset = node->offset;
		node = node->parent;
	}

	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;

	if (WARN_ON_ONCE(tag >= RADIX_TREE_MAX_TAGS))
		return nullptr;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);

		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}
	// Only an item can carry a tag.
	BUG_ON(!node);

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);

	return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;
	unsigned int offset = 0;

	if (WARN_ON_ONCE(tag >= RADIX_TREE_MAX_TAGS))
		return nullptr;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	parent = nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}

	if (node)
		node_tag_clear(root, parent, tag, offset);

	return node;
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const struct radix_iter *iter, unsigned int tag)
{
	if (WARN_ON_ONCE(tag >= RADIX_TREE_MAX_TAGS))
		return;
	node_tag_clear(root, iter->node, tag, iter_offset(iter));
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;

	if (WARN_ON_ONCE(tag >= RADIX_TREE_MAX_TAGS))
		return 0;
	if (!root_tag_get(root, tag))
		return 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);

		if (!tag_get(parent, tag, offset))
			return 0;
		if (node == RADIX_TREE_RETRY)
			break;
	}

	return 1;
}

int radix_tree_tagged(const radix_tree_root *root, unsigned int tag)
{
	if (WARN_ON_ONCE(tag >= RADIX_TREE_MAX_TAGS))
		return 0;
	return root_tag_get(root, tag);
}

// ---- Deleting ----

// Clears a slot known to hold an item (or an allocated IDR slot); returns
// whether a node was freed.
static bool __radix_tree_delete(radix_tree_root *root, struct radix_tree_node *node, void __rcu **slot)
{
	void *old = rcu_dereference_raw(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = get_slot_offset(node, slot);

	if (is_idr(root)) {
		node_tag_set(root, node, IDR_FREE, offset);
	} else {
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	}

	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

void radix_tree_iter_delete(radix_tree_root *root, struct radix_iter *iter, void __rcu **slot)
{
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node = nullptr;
	void __rcu **slot = nullptr;
	void *entry;

	entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!slot)
		return nullptr;
	// An IDR slot allocated with a NULL pointer is still deleted.
	if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, get_slot_offset(node, slot))))
		return nullptr;

	if (item && entry != item)
		return nullptr;

	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

// ---- Iteration ----

static void set_iter_tags(struct radix_iter *iter, const struct radix_tree_node *node,
			  unsigned int offset, unsigned int tag)
{
	unsigned int tag_long = offset / 32;
	unsigned int tag_bit = offset % 32;
	u32 words[2] = { static_cast<u32>(node->marks[tag]), static_cast<u32>(node->marks[tag] >> 32) };

	iter->tags = words[tag_long] >> tag_bit;

	// The chunk is clipped to what one word of tag bits can describe.
	if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
		if (tag_bit)
			iter->tags |= words[tag_long + 1] << (32 - tag_bit);
		iter->next_index = __radix_tree_iter_add(iter, 32);
	}
}

// ---- Free slots of an IDR root ----

void __rcu **idr_get_free(radix_tree_root *root, struct radix_iter *iter, gfp_t gfp, unsigned long max)
{
	struct radix_tree_node *node = nullptr, *child;
	void __rcu **slot = &root->head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	if (!root_tag_get(root, IDR_FREE)) {
		// Nothing free inside the tree: look beyond it.
		if (maxindex == ULONG_MAX)
			return ERR_PTR<void __rcu *>(-ENOSPC);
		if (start < maxindex + 1)
			start = maxindex + 1;
	}
	if (start > max)
		return ERR_PTR<void __rcu *>(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);
		if (error < 0) {
			radix_tree_trim(root, nullptr);
			return ERR_PTR<void __rcu *>(error);
		}
		shift = static_cast<unsigned int>(error);
		child = static_cast<struct radix_tree_node *>(rcu_dereference_raw(root->head));
	}
	// ID 0 always lives in a leaf.
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child) {
				radix_tree_trim(root, node);
				return ERR_PTR<void __rcu *>(-ENOMEM);
			}
			all_tag_set(child, IDR_FREE);
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return ERR_PTR<void __rcu *>(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			child = static_cast<struct radix_tree_node *>(rcu_dereference_raw(node->slots[offset]));
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node) {
		unsigned long last = start | node_maxindex(node);
		iter->next_index = 1 + (max < last ? max : last);
	} else {
		iter->next_index = 1;
	}
	iter->node = node;
	if (node)
		set_iter_tags(iter, node, offset, IDR_FREE);
	else
		iter->tags = 1;
	return slot;
}

void __rcu **radix_tree_iter_resume(void __rcu **slot, struct radix_iter *iter)
{
	iter->index = __radix_tree_iter_add(iter, 1);
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

void __rcu **radix_tree_next_chunk(const radix_tree_root *root, struct radix_iter *iter, unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct radix_tree_node *node, *child;
	unsigned long index, maxindex;

	if (flags & RADIX_TREE_ITER_TAGGED) {
		if (WARN_ON_ONCE(tag >= RADIX_TREE_MAX_TAGS))
			return nullptr;
		if (!root_tag_get(root, tag))
			return nullptr;
	}

	// next_index 0 after a chunk that ended at the last index: the walk is over.
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		// A single item in the head: a one-slot chunk.
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return const_cast<void __rcu **>(&root->head);
	}

	unsigned int offset;
	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			// A hole.
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;

			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = radix_tree_find_next_bit(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE) {
					if (rcu_dereference_raw(node->slots[offset]))
						break;
				}
			}
			index &= ~node_maxindex(node);
			index += static_cast<unsigned long>(offset) << node->shift;
			// Overflow after the last index.
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = static_cast<struct radix_tree_node *>(rcu_dereference_raw(node->slots[offset]));
		}

		if (!child)
			goto restart;
		if (child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	// The chunk is the rest of this node.
	iter->index = (index & ~node_maxindex(node)) | offset;
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;

	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);

	return node->slots + offset;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	struct radix_iter iter;
	void __rcu **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_slot(slot, root, &iter, first_index) {
		results[ret] = rcu_dereference_raw(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}

	return ret;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	struct radix_iter iter;
	void __rcu **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = rcu_dereference_raw(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}

	return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void __rcu ***results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	struct radix_iter iter;
	void __rcu **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}

	return ret;
}
