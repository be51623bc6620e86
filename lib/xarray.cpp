// The XArray: nodes of 64 slots, six index bits per level, three marks per
// slot summarised upward so that mark searches skip whole subtrees.
//
// Writers hold the array's lock; readers run under RCU. New nodes and entries
// are published with release stores, removed nodes are freed after a grace
// period, and the slots of a node on its way out are overwritten with the
// retry entry first, so that a reader still inside it walks again from the
// head. Node allocation under the lock never blocks: when it fails, the array
// layer drops the lock (if the caller's flags allow blocking), allocates a
// spare node and repeats the whole operation.
#include <kavro/bitops.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/xarray.h>

struct kmem_cache *radix_tree_node_cachep;

// ---- Small helpers ----

static inline bool xa_track_free(const struct xarray *xa) { return xa->flags & XA_FLAGS_TRACK_FREE; }
static inline bool xa_zero_busy(const struct xarray *xa) { return xa->flags & XA_FLAGS_ZERO_BUSY; }
static inline unsigned int xa_lock_type(const struct xarray *xa) { return xa->flags & XA_FLAGS_LOCK_MASK; }
static inline void xa_mark_set(struct xarray *xa, xa_mark_t mark) { xa->flags |= XA_FLAGS_MARK(mark); }
static inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark) { xa->flags &= ~XA_FLAGS_MARK(mark); }

static inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

static inline void *xa_head(const struct xarray *xa) { return rcu_dereference(xa->head); }
static inline void *xa_entry(const struct radix_tree_node *node, unsigned int offset)
{
	return rcu_dereference(node->slots[offset]);
}

static inline bool xas_top(const struct radix_tree_node *node) { return node <= XAS_RESTART; }
static inline bool xas_not_node(const struct radix_tree_node *node)
{
	return (reinterpret_cast<unsigned long>(node) & 3) || !node;
}
// Restart and error states keep the cursor's index when stepping.
static inline bool xas_frozen(const struct radix_tree_node *node) { return reinterpret_cast<unsigned long>(node) & 2; }

static inline void xas_update(struct xa_cursor *xas, struct radix_tree_node *node)
{
	if (xas->update)
		xas->update(node);
}

static inline void *set_bounds(struct xa_cursor *xas)
{
	xas->node = XAS_BOUNDS;
	return nullptr;
}

static inline unsigned int get_offset(unsigned long index, const struct radix_tree_node *node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}

// The largest index under a node; a 64-slot node at shift 30 covers them all.
static inline unsigned long node_maxindex(const struct radix_tree_node *node)
{
	return (static_cast<unsigned long>(XA_CHUNK_SIZE) << node->shift) - 1;
}

// The largest index the head covers: 0 for anything but a node.
static inline unsigned long max_index(const void *entry)
{
	if (!xa_is_node(entry))
		return 0;
	return node_maxindex(xa_to_node(entry));
}

static inline bool node_get_mark(const struct radix_tree_node *node, unsigned int offset, xa_mark_t mark)
{
	return (node->marks[mark] >> offset) & 1;
}
// Returns whether the bit was already set.
static inline bool node_set_mark(struct radix_tree_node *node, unsigned int offset, xa_mark_t mark)
{
	u64 bit = 1ULL << offset;
	bool was = node->marks[mark] & bit;
	node->marks[mark] |= bit;
	return was;
}
static inline void node_clear_mark(struct radix_tree_node *node, unsigned int offset, xa_mark_t mark)
{
	node->marks[mark] &= ~(1ULL << offset);
}
static inline bool node_any_mark(const struct radix_tree_node *node, xa_mark_t mark) { return node->marks[mark] != 0; }
static inline void node_mark_all(struct radix_tree_node *node, xa_mark_t mark) { node->marks[mark] = ~0ULL; }

// The first slot at or after offset (after it when advancing) carrying the
// mark, or XA_CHUNK_SIZE.
static unsigned int xas_find_chunk(const struct xa_cursor *xas, bool advance, xa_mark_t mark)
{
	unsigned int offset = xas->offset + (advance ? 1 : 0);
	if (offset >= XA_CHUNK_SIZE)
		return XA_CHUNK_SIZE;
	u64 bits = xas->node->marks[mark] >> offset;
	if (!bits)
		return XA_CHUNK_SIZE;
	return offset + __ffs64(bits);
}

// Moves the cursor's index to the first index of slot offset of its node.
static inline void xas_move_index(struct xa_cursor *xas, unsigned long offset)
{
	unsigned int shift = xas->node->shift;
	xas->index &= ~node_maxindex(xas->node);
	xas->index += offset << shift;
}

static inline void xas_next_offset(struct xa_cursor *xas)
{
	xas->offset++;
	xas_move_index(xas, xas->offset);
}

// ---- Node cache ----

void radix_tree_node_ctor(void *arg)
{
	auto *node = static_cast<struct radix_tree_node *>(arg);
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

// A free node is all zero apart from its empty list, as the constructor left it.
void radix_tree_node_rcu_free(struct rcu_callback *head)
{
	auto *node = container_of(head, struct radix_tree_node, rcu_head);
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

static void xa_node_free(struct radix_tree_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// ---- Spare nodes ----

void xas_destroy(struct xa_cursor *xas)
{
	struct radix_tree_node *node = xas->spare;

	while (node) {
		struct radix_tree_node *next = node->parent;
		radix_tree_node_rcu_free(&node->rcu_head);
		node = next;
	}
	xas->spare = nullptr;
}

static void xas_add_spare(struct xa_cursor *xas, struct radix_tree_node *node)
{
	node->parent = xas->spare;
	xas->spare = node;
	xas->node = XAS_RESTART;
}

bool xas_nomem(struct xa_cursor *xas, gfp_t gfp)
{
	if (xas->node != reinterpret_cast<struct radix_tree_node *>(XA_ERROR(-ENOMEM))) {
		xas_destroy(xas);
		return false;
	}
	if (xas->array->flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	auto *node = static_cast<struct radix_tree_node *>(
		kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
	if (!node)
		return false;
	xas_add_spare(xas, node);
	return true;
}

// As xas_nomem, for a caller holding the array's lock: the lock is dropped
// around an allocation that may block.
bool __xas_nomem(struct xa_cursor *xas, gfp_t gfp)
{
	struct xarray *xa = xas->array;
	unsigned int lock_type = xa_lock_type(xa);
	struct radix_tree_node *node;

	if (xas->node != reinterpret_cast<struct radix_tree_node *>(XA_ERROR(-ENOMEM))) {
		xas_destroy(xas);
		return false;
	}
	if (xa->flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	if (gfpflags_allow_blocking(gfp)) {
		if (lock_type == XA_LOCK_IRQ)
			xa_unlock_irq(xa);
		else if (lock_type == XA_LOCK_BH)
			xa_unlock_bh(xa);
		else
			xa_unlock(xa);
		node = static_cast<struct radix_tree_node *>(
			kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
		if (lock_type == XA_LOCK_IRQ)
			xa_lock_irq(xa);
		else if (lock_type == XA_LOCK_BH)
			xa_lock_bh(xa);
		else
			xa_lock(xa);
	} else {
		node = static_cast<struct radix_tree_node *>(
			kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
	}
	if (!node)
		return false;
	xas_add_spare(xas, node);
	return true;
}

// A new node below the cursor's position: the spare if there is one, else a
// non-blocking allocation. On failure the cursor holds -ENOMEM.
static struct radix_tree_node *xas_alloc(struct xa_cursor *xas, unsigned int shift)
{
	struct radix_tree_node *parent = xas->node;
	struct radix_tree_node *node = xas->spare;

	if (node) {
		xas->spare = node->parent;
	} else {
		gfp_t gfp = GFP_NOWAIT;
		if (xas->array->flags & XA_FLAGS_ACCOUNT)
			gfp |= __GFP_ACCOUNT;
		node = static_cast<struct radix_tree_node *>(
			kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}

	if (parent) {
		node->offset = xas->offset;
		parent->count++;
		xas_update(xas, parent);
	} else {
		node->offset = 0;
	}
	node->shift = static_cast<u8>(shift);
	node->count = 0;
	node->value_count = 0;
	node->marks[0] = node->marks[1] = node->marks[2] = 0;
	RCU_INIT_POINTER(node->parent, parent);
	node->array = xas->array;
	return node;
}

// ---- Walking ----

static void *xas_reload(struct xa_cursor *xas)
{
	if (!xas->node)
		return xa_head(xas->array);
	return xa_entry(xas->node, xas->offset);
}

static void *xas_start(struct xa_cursor *xas)
{
	void *entry;

	if (xas_valid(xas))
		return xas_reload(xas);
	if (xas_error(xas))
		return nullptr;

	entry = xa_head(xas->array);
	if (!xa_is_node(entry)) {
		if (xas->index)
			return set_bounds(xas);
	} else {
		if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK)
			return set_bounds(xas);
	}
	xas->node = nullptr;
	return entry;
}

static void *xas_descend(struct xa_cursor *xas, struct radix_tree_node *node)
{
	unsigned int offset = get_offset(xas->index, node);
	void *entry = xa_entry(node, offset);

	xas->node = node;
	xas->offset = static_cast<u8>(offset);
	return entry;
}

void *xas_load(struct xa_cursor *xas)
{
	void *entry = xas_start(xas);

	while (xa_is_node(entry)) {
		struct radix_tree_node *node = xa_to_node(entry);
		if (xas->shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

void *xa_load(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void *entry;

	rcu_read_lock();
	do {
		entry = xa_zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return entry;
}

// ---- Shrinking and deleting ----

static void xas_shrink(struct xa_cursor *xas)
{
	struct xarray *xa = xas->array;
	struct radix_tree_node *node = xas->node;

	for (;;) {
		void *entry;

		if (node->count != 1)
			break;
		entry = xa_entry(node, 0);
		if (!entry)
			break;
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		xas->node = XAS_BOUNDS;

		RCU_INIT_POINTER(xa->head, entry);
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			xa_mark_clear(xa, XA_FREE_MARK);

		node->count = 0;
		node->value_count = 0;
		if (!xa_is_node(entry))
			RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		xa_node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		node->parent = nullptr;
	}
}

// Frees the cursor's node and its ancestors while they are empty, then
// shrinks the tree when the walk stopped at the top.
static void xas_delete_node(struct xa_cursor *xas)
{
	struct radix_tree_node *node = xas->node;

	for (;;) {
		struct radix_tree_node *parent;

		if (node->count)
			break;

		parent = node->parent;
		xas->offset = node->offset;
		xas->node = parent;
		xas_update(xas, node);
		xa_node_free(node);

		if (!parent) {
			xas->array->head = nullptr;
			xas->node = XAS_BOUNDS;
			return;
		}

		parent->slots[xas->offset] = nullptr;
		parent->count--;
		xas_update(xas, parent);
		node = parent;
	}

	if (!node->parent)
		xas_shrink(xas);
}

// Frees a subtree that has been unlinked; its slots become retry entries
// for the readers still inside it.
static void xas_free_nodes(struct xa_cursor *xas, struct radix_tree_node *top)
{
	unsigned int offset = 0;
	struct radix_tree_node *node = top;

	for (;;) {
		void *entry = xa_entry(node, offset);

		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			struct radix_tree_node *parent = node->parent;

			offset = node->offset + 1;
			node->count = 0;
			node->value_count = 0;
			xas_update(xas, node);
			xa_node_free(node);
			if (node == top)
				return;
			node = parent;
		}
	}
}

// After a failed node allocation: empty nodes made on the way are taken out
// again and a tree grown for nothing is shrunk back.
static void xas_trim_failed(struct xa_cursor *xas, struct radix_tree_node *node)
{
	if (node) {
		xas->node = node;
		xas_delete_node(xas);
	}
	xas_set_err(xas, -ENOMEM);
}

// ---- Creating ----

// Adds levels on top until the tree covers the cursor's index; with
// leaf_for_root a single entry in the head is also moved into a leaf.
// Returns the shift the descent starts from, or -ENOMEM.
static int xas_expand(struct xa_cursor *xas, void *head, bool leaf_for_root)
{
	struct xarray *xa = xas->array;
	struct radix_tree_node *node = nullptr;
	unsigned int shift = 0;
	unsigned long max = xas->index;

	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_CHUNK_SIZE)
			shift += XA_CHUNK_SHIFT;
		return shift + XA_CHUNK_SHIFT;
	} else if (xa_is_node(head)) {
		node = xa_to_node(head);
		shift = node->shift + XA_CHUNK_SHIFT;
	}
	xas->node = nullptr;

	while (max > max_index(head) || (leaf_for_root && !xa_is_node(head))) {
		xa_mark_t mark;

		node = xas_alloc(xas, shift);
		if (!node)
			return -ENOMEM;

		node->count = 1;
		if (xa_is_value(head))
			node->value_count = 1;
		RCU_INIT_POINTER(node->slots[0], head);

		for (mark = 0; mark < XA_MAX_MARKS; mark++) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				node_mark_all(node, XA_FREE_MARK);
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					xa_mark_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
		}

		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			rcu_assign_pointer(xa_to_node(head)->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->head, head);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}

	xas->node = node;
	return static_cast<int>(shift);
}

// Makes every node the cursor's index needs and returns the entry in the
// target slot, with the cursor on it. allow_root: the head itself may be the
// slot for index 0.
static void *xas_create(struct xa_cursor *xas, bool allow_root)
{
	struct xarray *xa = xas->array;
	void *entry;
	void __rcu **slot;
	struct radix_tree_node *node = xas->node;
	int shift;
	unsigned int order = xas->shift;

	if (xas_error(xas))
		return nullptr;

	if (xas_top(node)) {
		entry = xa_head(xa);
		xas->node = nullptr;
		if (!entry && xa_zero_busy(xa))
			entry = XA_ZERO_ENTRY;
		shift = xas_expand(xas, entry, !allow_root && xas->index == 0 && entry);
		if (shift < 0) {
			xas_trim_failed(xas, xa_is_node(xa->head) ? xa_to_node(xa->head) : nullptr);
			return nullptr;
		}
		if (!shift && !allow_root)
			shift = XA_CHUNK_SHIFT;
		entry = xa_head(xa);
		slot = &xa->head;
	} else {
		shift = node->shift;
		entry = xa_entry(node, xas->offset);
		slot = &node->slots[xas->offset];
	}

	while (shift > static_cast<int>(order)) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			struct radix_tree_node *parent = xas->node;
			node = xas_alloc(xas, shift);
			if (!node) {
				xas_trim_failed(xas, parent);
				return nullptr;
			}
			if (xa_track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->offset];
	}

	return entry;
}

void xas_create_range(struct xa_cursor *xas)
{
	xas_create(xas, true);
}

// ---- Storing ----

static void update_node(struct xa_cursor *xas, struct radix_tree_node *node, int count, int values)
{
	if (!node || (!count && !values))
		return;

	node->count = static_cast<u8>(node->count + count);
	node->value_count = static_cast<u8>(node->value_count + values);
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}

void *xas_store(struct xa_cursor *xas, void *entry)
{
	struct radix_tree_node *node;
	void __rcu **slot = &xas->array->head;
	void *first;
	int count, values;

	if (entry) {
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
		first = xas_create(xas, allow_root);
	} else {
		first = xas_load(xas);
	}

	if (xas_invalid(xas))
		return first;
	node = xas->node;
	if (node && xas->shift < node->shift)
		xas->sibling_count = 0;
	if (first == entry)
		return first;

	if (node)
		slot = &node->slots[xas->offset];
	if (!entry)
		xas_init_marks(xas);

	rcu_assign_pointer(*slot, entry);
	if (xa_is_node(first))
		xas_free_nodes(xas, xa_to_node(first));

	count = (first ? 0 : 1) - (entry ? 0 : 1);
	values = (xa_is_value(first) ? 0 : 1) - (xa_is_value(entry) ? 0 : 1);
	update_node(xas, node, count, values);
	return first;
}

// ---- Marks ----

bool xas_get_mark(const struct xa_cursor *xas, xa_mark_t mark)
{
	if (WARN_ON(mark > XA_MARK_MAX))
		return false;
	if (xas_invalid(xas))
		return false;
	if (!xas->node)
		return xa_marked(xas->array, mark);
	return node_get_mark(xas->node, xas->offset, mark);
}

void xas_set_mark(const struct xa_cursor *xas, xa_mark_t mark)
{
	struct radix_tree_node *node = xas->node;
	unsigned int offset = xas->offset;

	if (WARN_ON(mark > XA_MARK_MAX))
		return;
	if (xas_invalid(xas))
		return;

	while (node) {
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}

	if (!xa_marked(xas->array, mark))
		xa_mark_set(xas->array, mark);
}

void xas_clear_mark(const struct xa_cursor *xas, xa_mark_t mark)
{
	struct radix_tree_node *node = xas->node;
	unsigned int offset = xas->offset;

	if (WARN_ON(mark > XA_MARK_MAX))
		return;
	if (xas_invalid(xas))
		return;

	while (node) {
		node_clear_mark(node, offset, mark);
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}

	if (xa_marked(xas->array, mark))
		xa_mark_clear(xas->array, mark);
}

void xas_init_marks(const struct xa_cursor *xas)
{
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
		if (xa_track_free(xas->array) && mark == XA_FREE_MARK)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

// ---- Searching ----

void *xas_find(struct xa_cursor *xas, unsigned long max)
{
	void *entry;

	if (xas_error(xas) || xas->node == XAS_BOUNDS)
		return nullptr;
	if (xas->index > max)
		return set_bounds(xas);

	if (!xas->node) {
		xas->index = 1;
		return set_bounds(xas);
	}
	// A leaf cursor whose index was moved under it walks again from the head.
	if (xas->node != XAS_RESTART && !xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK))
		xas->node = XAS_RESTART;
	if (xas->node == XAS_RESTART) {
		entry = xas_load(xas);
		if (entry || xas_not_node(xas->node))
			return entry;
	}

	xas_next_offset(xas);

	while (xas->node && xas->index <= max) {
		if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
			xas->offset = static_cast<u8>(xas->node->offset + 1);
			xas->node = xas->node->parent;
			continue;
		}

		entry = xa_entry(xas->node, xas->offset);
		if (xa_is_node(entry)) {
			xas->node = xa_to_node(entry);
			xas->offset = 0;
			continue;
		}
		if (entry)
			return entry;

		xas_next_offset(xas);
	}

	if (!xas->node)
		xas->node = XAS_BOUNDS;
	return nullptr;
}

void *xas_find_marked(struct xa_cursor *xas, unsigned long max, xa_mark_t mark)
{
	struct xarray *xa = xas->array;
	bool advance = true;
	unsigned int offset;
	void *entry;

	if (WARN_ON(mark > XA_MARK_MAX))
		return nullptr;
	if (xas_error(xas))
		return nullptr;
	if (xas->index > max)
		goto max;

	if (!xas->node) {
		xas->index = 1;
		goto out;
	} else if (xas_top(xas->node)) {
		advance = false;
		entry = xa_head(xa);
		xas->node = nullptr;
		if (xas->index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked(xa, mark))
				return entry;
			xas->index = 1;
			goto out;
		}
		xas->node = xa_to_node(entry);
		xas->offset = static_cast<u8>(xas->index >> xas->node->shift);
	}

	while (xas->index <= max) {
		if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
			xas->offset = static_cast<u8>(xas->node->offset + 1);
			xas->node = xas->node->parent;
			if (!xas->node)
				break;
			advance = false;
			continue;
		}

		offset = xas_find_chunk(xas, advance, mark);
		if (offset != xas->offset) {
			xas_move_index(xas, offset);
			// Past max, or wrapped around the top of the index space.
			if ((xas->index - 1) >= max)
				goto max;
			xas->offset = static_cast<u8>(offset);
			if (offset == XA_CHUNK_SIZE)
				continue;
		}
		advance = true;

		entry = xa_entry(xas->node, xas->offset);
		if (!entry && !(xa_track_free(xa) && mark == XA_FREE_MARK))
			continue;
		if (xa_is_node(entry)) {
			xas->node = xa_to_node(entry);
			xas->offset = static_cast<u8>(get_offset(xas->index, xas->node));
			advance = false;
			continue;
		}
		return entry;
	}

out:
	if (xas->index > max)
		goto max;
	return set_bounds(xas);
max:
	xas->node = XAS_RESTART;
	return nullptr;
}

// The first present entry in the subtree below node, scanning from slot 0.
static void *xas_first_in_subtree(struct xa_cursor *xas, struct radix_tree_node *top)
{
	struct radix_tree_node *node = top;
	unsigned int offset = 0;

	for (;;) {
		void *entry = xa_entry(node, offset);

		if (xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry) {
			xas->node = node;
			xas->offset = static_cast<u8>(offset);
			return entry;
		}
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			if (node == top)
				return nullptr;
			offset = node->offset + 1;
			node = node->parent;
		}
	}
}

void *xas_find_conflict(struct xa_cursor *xas)
{
	void *curr;

	if (xas_error(xas) || !xas->node)
		return nullptr;

	if (xas_top(xas->node)) {
		curr = xas_start(xas);
		while (xa_is_node(curr))
			curr = xas_descend(xas, xa_to_node(curr));
		return curr;
	}

	curr = xa_entry(xas->node, xas->offset);
	if (xa_is_node(curr))
		return xas_first_in_subtree(xas, xa_to_node(curr));
	return curr;
}

// ---- Stepping ----

void *__xas_prev(struct xa_cursor *xas)
{
	void *entry;

	if (!xas_frozen(xas->node))
		xas->index--;
	if (!xas->node)
		return set_bounds(xas);
	if (xas_not_node(xas->node))
		return xas_load(xas);

	if (xas->offset != get_offset(xas->index, xas->node))
		xas->offset--;

	while (xas->offset == 255) {
		xas->offset = static_cast<u8>(xas->node->offset - 1);
		xas->node = xas->node->parent;
		if (!xas->node)
			return set_bounds(xas);
	}

	for (;;) {
		entry = xa_entry(xas->node, xas->offset);
		if (!xa_is_node(entry))
			return entry;
		xas->node = xa_to_node(entry);
		xas->offset = static_cast<u8>(get_offset(xas->index, xas->node));
	}
}

void *__xas_next(struct xa_cursor *xas)
{
	void *entry;

	if (!xas_frozen(xas->node))
		xas->index++;
	if (!xas->node)
		return set_bounds(xas);
	if (xas_not_node(xas->node))
		return xas_load(xas);

	if (xas->offset != get_offset(xas->index, xas->node))
		xas->offset++;

	while (xas->offset == XA_CHUNK_SIZE) {
		xas->offset = static_cast<u8>(xas->node->offset + 1);
		xas->node = xas->node->parent;
		if (!xas->node)
			return set_bounds(xas);
	}

	for (;;) {
		entry = xa_entry(xas->node, xas->offset);
		if (!xa_is_node(entry))
			return entry;
		xas->node = xa_to_node(entry);
		xas->offset = static_cast<u8>(get_offset(xas->index, xas->node));
	}
}

void xas_pause(struct xa_cursor *xas)
{
	struct radix_tree_node *node = xas->node;

	if (xas_invalid(xas))
		return;

	xas->node = XAS_RESTART;
	if (node) {
		xas->index &= ~0UL << node->shift;
		xas->index += 1UL << node->shift;
		if (xas->index == 0)
			xas->node = XAS_BOUNDS;
	} else {
		xas->index++;
	}
}

// ---- Array layer ----

static inline void *xas_result(const struct xa_cursor *xas, void *curr)
{
	if (xas_error(xas))
		curr = xas->node;
	return curr;
}

void *__xa_erase(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	return xas_result(&xas, xa_zero_to_null(xas_store(&xas, nullptr)));
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	void *entry;

	xa_lock(xa);
	entry = __xa_erase(xa, index);
	xa_unlock(xa);
	return entry;
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_store(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	void *curr;

	xa_lock(xa);
	curr = __xa_store(xa, index, entry, gfp);
	xa_unlock(xa);
	return curr;
}

// A reserved index compares equal to NULL, so that a NULL result always
// means the new entry was stored.
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);

	do {
		curr = xas_load(&xas);
		if (curr == old || (!old && xa_is_zero(curr))) {
			xas_store(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON(xa_is_advanced(entry)))
		return -EINVAL;
	if (WARN_ON(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		xas.index = limit.min;
		xas_find_marked(&xas, limit.max, XA_FREE_MARK);
		if (xas.node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = xas.index;
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp)
{
	u32 min = limit.min;
	int ret;

	if (*next > limit.min)
		limit.min = *next;
	ret = __xa_alloc(xa, id, entry, limit, gfp);
	if ((xa->flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}

	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}

	if (ret >= 0) {
		*next = *id + 1;
		if (*next == 0)
			xa->flags |= XA_FLAGS_ALLOC_WRAPPED;
	}
	return ret;
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);

	if (entry)
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);

	if (entry)
		xas_clear_mark(&xas, mark);
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_set_mark(xa, index, mark);
	xa_unlock(xa);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock(xa);
}

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry;

	if (WARN_ON(mark > XA_MARK_MAX))
		return false;

	rcu_read_lock();
	entry = xas_start(&xas);
	while (xas_get_mark(&xas, mark)) {
		if (!xa_is_node(entry)) {
			rcu_read_unlock();
			return true;
		}
		entry = xas_descend(&xas, xa_to_node(entry));
	}
	rcu_read_unlock();
	return false;
}

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		if (filter <= XA_MARK_MAX)
			entry = xas_find_marked(&xas, max, filter);
		else
			entry = xas_find(&xas, max);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	if (entry)
		*indexp = xas.index;
	return entry;
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp + 1);
	void *entry;

	if (xas.index == 0)
		return nullptr;

	rcu_read_lock();
	for (;;) {
		if (filter <= XA_MARK_MAX)
			entry = xas_find_marked(&xas, max, filter);
		else
			entry = xas_find(&xas, max);
		if (xas_invalid(&xas))
			break;
		if (!xas_retry(&xas, entry))
			break;
	}
	rcu_read_unlock();

	if (entry)
		*indexp = xas.index;
	return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter)
{
	XA_STATE(xas, xa, start);
	unsigned int i = 0;
	void *entry;

	if (!n)
		return 0;

	rcu_read_lock();
	if (filter <= XA_MARK_MAX) {
		xas_for_each_marked(&xas, entry, max, filter) {
			if (xas_retry(&xas, entry))
				continue;
			dst[i++] = entry;
			if (i == n)
				break;
		}
	} else {
		xas_for_each(&xas, entry, max) {
			if (xas_retry(&xas, entry))
				continue;
			dst[i++] = entry;
			if (i == n)
				break;
		}
	}
	rcu_read_unlock();
	return i;
}

void xa_destroy(struct xarray *xa)
{
	XA_STATE(xas, xa, 0);
	unsigned long flags;
	void *entry;

	xas.node = nullptr;	// the marks reset below are the head's
	xas_lock_irqsave(&xas, flags);
	entry = xa_head(xa);
	RCU_INIT_POINTER(xa->head, nullptr);
	xas_init_marks(&xas);
	if (xa_zero_busy(xa))
		xa_mark_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
	xas_unlock_irqrestore(&xas, flags);
}

void xa_delete_node(struct radix_tree_node *node, xa_update_node_t update)
{
	struct xa_cursor xas = {};

	xas.array = node->array;
	xas.index = 0;
	xas.shift = static_cast<u8>(node->shift + XA_CHUNK_SHIFT);
	xas.offset = node->offset;
	xas.node = node->parent;
	xas.update = update;
	xas_store(&xas, nullptr);
}
