// Maple tree: the cursor's stash of preallocated nodes and the public
// writing interface built on it.
#include "maple_tree_internal.h"

static inline struct maple_node *mt_alloc_one(gfp_t gfp)
{
	return (struct maple_node *)kmem_cache_alloc_noprof(maple_node_cache, gfp);
}
static inline int mt_alloc_bulk(gfp_t gfp, size_t size, void **nodes)
{
	return kmem_cache_alloc_bulk_noprof(maple_node_cache, gfp, size, nodes);
}
static inline void mt_free_bulk(size_t size, void **nodes) { kmem_cache_free_bulk(maple_node_cache, size, nodes); }

void mt_free_rcu(struct rcu_callback *head)
{
	struct maple_node *node = (struct maple_node *)((char *)head - __builtin_offsetof(struct maple_node, rcu));

	kmem_cache_free(maple_node_cache, node);
}

// Frees a dead node once the readers that may still see it are gone.
void ma_free_rcu(struct maple_node *node)
{
	WARN_ON(!ma_dead_node(node));
	call_rcu(&node->rcu, mt_free_rcu);
}

unsigned long mas_allocated(const struct ma_state *mas)
{
	if (!mas->alloc || ((unsigned long)mas->alloc & 0x1))
		return 0;
	return mas->alloc->total;
}

static void mas_set_alloc_req(struct ma_state *mas, unsigned long count)
{
	if (!mas->alloc || ((unsigned long)mas->alloc & 0x1)) {
		if (!count)
			mas->alloc = nullptr;
		else
			mas->alloc = (struct maple_alloc *)((count << 1) | 1);
		return;
	}
	mas->alloc->request_count = count;
}

static unsigned int mas_alloc_req(const struct ma_state *mas)
{
	if ((unsigned long)mas->alloc & 0x1)
		return (unsigned long)mas->alloc >> 1;
	if (mas->alloc)
		return mas->alloc->request_count;
	return 0;
}

// Takes one zeroed node from the stash.
struct maple_node *mas_pop_node(struct ma_state *mas)
{
	struct maple_alloc *ret, *node = mas->alloc;
	unsigned long total = mas_allocated(mas);
	unsigned int req = mas_alloc_req(mas);

	if (WARN_ON(!total))
		return nullptr;
	if (total == 1) {
		mas->alloc = nullptr;
		ret = node;
		goto single_node;
	}
	if (node->node_count == 1) {
		// Only the next record is left here: hand out this record.
		mas->alloc = node->slot[0];
		mas->alloc->total = node->total - 1;
		ret = node;
		goto new_head;
	}
	node->total--;
	ret = node->slot[--node->node_count];
	node->slot[node->node_count] = nullptr;
new_head:
	if (req) {
		req++;
		mas_set_alloc_req(mas, req);
	}
single_node:
	memset(ret, 0, sizeof(struct maple_node));
	return (struct maple_node *)ret;
}

// Gives a node that a store replaced back to the stash for reuse.
void mas_push_node(struct ma_state *mas, struct maple_node *used)
{
	struct maple_alloc *reuse = (struct maple_alloc *)used;
	struct maple_alloc *head = mas->alloc;
	unsigned long count;
	unsigned int requested = mas_alloc_req(mas);

	count = mas_allocated(mas);
	reuse->request_count = 0;
	reuse->node_count = 0;
	if (count) {
		if (head->node_count < MAPLE_ALLOC_SLOTS) {
			head->slot[head->node_count++] = reuse;
			head->total++;
			goto done;
		}
		reuse->slot[0] = head;
		reuse->node_count = 1;
	}
	reuse->total = count + 1;
	mas->alloc = reuse;
done:
	if (requested > 1)
		mas_set_alloc_req(mas, requested - 1);
}

// Retires a node a store replaced: after a grace period in RCU mode,
// otherwise straight back to the stash.
void mas_free(struct ma_state *mas, struct maple_enode *used)
{
	struct maple_node *tmp = mte_to_node(used);

	if (mt_in_rcu(mas->tree))
		ma_free_rcu(tmp);
	else
		mas_push_node(mas, tmp);
}

// Satisfies the pending request of the stash; leaves the cursor in error
// (-12) with the unmet count still pending when memory runs out.
void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp)
{
	struct maple_alloc *node;
	unsigned long allocated = mas_allocated(mas);
	unsigned int requested = mas_alloc_req(mas);
	unsigned int count, max_req = 0;
	void **slots = nullptr;

	if (!requested)
		return;
	mas_set_alloc_req(mas, 0);
	if (mas->flags & MA_STATE_PREALLOC) {
		if (allocated)
			return;
		BUG_ON(!allocated);
	}

	if (!allocated || mas->alloc->node_count == MAPLE_ALLOC_SLOTS) {
		node = (struct maple_alloc *)mt_alloc_one(gfp);
		if (!node)
			goto nomem_one;
		if (allocated) {
			node->slot[0] = mas->alloc;
			node->node_count = 1;
		} else {
			node->node_count = 0;
		}
		mas->alloc = node;
		node->total = ++allocated;
		node->request_count = 0;
		requested--;
	}

	node = mas->alloc;
	while (requested) {
		max_req = MAPLE_ALLOC_SLOTS - node->node_count;
		slots = (void **)&node->slot[node->node_count];
		if (max_req > requested)
			max_req = requested;
		count = mt_alloc_bulk(gfp, max_req, slots);
		if (!count)
			goto nomem_bulk;
		if (node->node_count == 0) {
			// The node in slot 0 becomes the next record.
			node->slot[0]->node_count = 0;
			node->slot[0]->request_count = 0;
		}
		node->node_count += count;
		allocated += count;
		requested -= count;
		// Continue in the first record of the chain that has room; every
		// full record holds the next record in its slot 0.
		while (node->node_count == MAPLE_ALLOC_SLOTS)
			node = node->slot[0];
	}
	mas->alloc->total = allocated;
	return;

nomem_bulk:
	memset(slots, 0, max_req * sizeof(void *));
	mas->alloc->total = allocated;
nomem_one:
	mas_set_alloc_req(mas, requested);
	mas_set_err(mas, -ENOMEM);
}

// Requests that the stash hold at least count nodes.
void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp)
{
	unsigned long allocated = mas_allocated(mas);

	if (allocated < (unsigned long)count) {
		mas_set_alloc_req(mas, count - allocated);
		mas_alloc_nodes(mas, gfp);
	}
}

static void mas_node_count(struct ma_state *mas, int count)
{
	mas_node_count_gfp(mas, count, GFP_NOWAIT | __GFP_NOWARN);
}

bool mas_nomem(struct ma_state *mas, gfp_t gfp)
{
	if (likely(!mas_is_err(mas) || mt_err(mas->node) != -ENOMEM))
		return false;
	if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
		mtree_unlock(mas->tree);
		mas_alloc_nodes(mas, gfp);
		mtree_lock(mas->tree);
	} else {
		mas_alloc_nodes(mas, gfp);
	}
	// Only a satisfied request is worth a retry: a partial stash would
	// make the caller loop for as long as memory stays short.
	if (!mas_allocated(mas) || mas_alloc_req(mas))
		return false;
	mas->status = ma_start;
	return true;
}

void mas_destroy(struct ma_state *mas)
{
	struct maple_alloc *node;
	unsigned long total;

	if (mas->flags & MA_STATE_REBALANCE) {
		unsigned char end;

		mas_reset(mas);
		mas_start(mas);
		if (mas_is_active(mas)) {
			mtree_range_walk(mas);
			end = mas->end + 1;
			if (end < mt_min_slots[mte_node_type(mas->node)] - 1) {
				// RCU mode rebuilds both leaves and their parent; skip the
				// repair (the tree stays valid) if those nodes are not there.
				bool ready = true;

				if (mt_in_rcu(mas->tree) && mas_allocated(mas) < 3) {
					mas->flags &= ~MA_STATE_PREALLOC;
					mas_node_count(mas, 3);
					ready = !mas_is_err(mas);
				}
				if (ready)
					mas_destroy_rebalance(mas, end);
			}
		}
		mas->flags &= ~MA_STATE_REBALANCE;
	}
	mas->flags &= ~(MA_STATE_BULK | MA_STATE_PREALLOC);

	total = mas_allocated(mas);
	while (total) {
		node = mas->alloc;
		mas->alloc = node->slot[0];
		if (node->node_count > 1) {
			size_t count = node->node_count - 1;

			mt_free_bulk(count, (void **)&node->slot[1]);
			total -= count;
		}
		kmem_cache_free(maple_node_cache, node);
		total--;
	}
	mas->alloc = nullptr;
}

void *mas_store(struct ma_state *mas, void *entry)
{
	int request;
	MA_WR_STATE(wr_mas, mas, entry);

	mas_wr_prepare(&wr_mas, entry);
	if (mas->flags & MA_STATE_PREALLOC) {
		// Bulk loading sized its stash for in-place stores; a store that
		// needs more (RCU mode rebuilds every leaf) tops it up.
		request = mas_prealloc_calc(mas, entry);
		if ((mas->flags & MA_STATE_BULK) && mas_allocated(mas) < (unsigned long)request) {
			mas->flags &= ~MA_STATE_PREALLOC;
			mas_node_count(mas, request);
			mas->flags |= MA_STATE_PREALLOC;
			if (unlikely(mas_is_err(mas)))
				return nullptr;
		}
		mas_wr_store_entry(&wr_mas);
		BUG_ON(mas_is_err(mas));
		return wr_mas.content;
	}
	request = mas_prealloc_calc(mas, entry);
	if (request) {
		mas_node_count(mas, request);
		if (unlikely(mas_is_err(mas)))
			return nullptr;
	}
	mas_wr_store_entry(&wr_mas);
	mas_destroy(mas);
	return wr_mas.content;
}

// Prepares a write and asks for its nodes without sleeping.
static void mas_wr_preallocate(struct ma_wr_state *wr_mas, void *entry)
{
	struct ma_state *mas = wr_mas->mas;
	int request;

	mas_wr_prepare(wr_mas, entry);
	request = mas_prealloc_calc(mas, entry);
	if (!request)
		return;
	mas_node_count(mas, request);
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	unsigned long index = mas->index;
	unsigned long last = mas->last;
	MA_WR_STATE(wr_mas, mas, entry);
	int ret = 0;

retry:
	mas_wr_preallocate(&wr_mas, entry);
	if (unlikely(mas_nomem(mas, gfp))) {
		if (!entry) {
			// The NULL extension may have widened the range.
			mas->index = index;
			mas->last = last;
		}
		goto retry;
	}
	if (mas_is_err(mas)) {
		ret = mt_err(mas->node);
		goto out;
	}
	mas_wr_store_entry(&wr_mas);
out:
	mas_destroy(mas);
	return ret;
}

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
	MA_WR_STATE(wr_mas, mas, entry);
	int ret = 0;
	int request;

	mas_wr_prepare(&wr_mas, entry);
	request = mas_prealloc_calc(mas, entry);
	if (!request)
		goto set_flag;
	mas->flags &= ~MA_STATE_PREALLOC;
	mas_node_count_gfp(mas, request, gfp);
	if (mas_is_err(mas)) {
		mas_set_alloc_req(mas, 0);
		ret = mt_err(mas->node);
		mas_destroy(mas);
		mas_reset(mas);
		return ret;
	}
set_flag:
	mas->flags |= MA_STATE_PREALLOC;
	return ret;
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	if (mas->store_type == wr_store_root) {
		mas_wr_prepare(&wr_mas, entry);
		goto store;
	}
	mas_wr_walk_descend(&wr_mas);
	if (mas->store_type != wr_spanning_store) {
		wr_mas.content = mt_slot(wr_mas.slots, mas->offset);
		mas_wr_end_piv(&wr_mas);
	}
store:
	mas_wr_store_entry(&wr_mas);
	BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries)
{
	unsigned long nonleaf_cap = MAPLE_ARANGE_SLOTS - 2;
	struct maple_enode *enode = mas->node;
	enum maple_status status = mas->status;
	unsigned long nr_nodes;
	int ret;

	mas->flags |= MA_STATE_BULK;
	// A gap between each entry and a trailing empty range; 2n + 1 may
	// overflow, n may not.
	nr_nodes = nr_entries * 2 + 1;
	if (nr_nodes < nr_entries)
		nr_nodes = nr_entries;
	if (!mt_is_alloc(mas->tree))
		nonleaf_cap = MAPLE_RANGE_SLOTS - 2;
	nr_nodes = nr_nodes / (MAPLE_RANGE_SLOTS - 2) + !!(nr_nodes % (MAPLE_RANGE_SLOTS - 2));
	nr_nodes += nr_nodes / nonleaf_cap + !!(nr_nodes % nonleaf_cap);
	// Working room for a split and new parents.
	mas_node_count_gfp(mas, nr_nodes + 3, GFP_KERNEL);
	mas->flags |= MA_STATE_PREALLOC;
	if (!mas_is_err(mas))
		return 0;
	ret = mt_err(mas->node);
	mas->node = enode;
	mas->status = status;
	mas_set_alloc_req(mas, 0);
	mas_destroy(mas);
	return ret;
}

void *mas_erase(struct ma_state *mas)
{
	void *entry;
	unsigned long index = mas->index;
	MA_WR_STATE(wr_mas, mas, nullptr);

write_retry:
	entry = mas_walk(mas);
	if (!entry)
		return nullptr;
	// Start over so that a write of the last slot is again seen as spanning.
	mas_reset(mas);
	mas_wr_preallocate(&wr_mas, nullptr);
	if (mas_nomem(mas, GFP_KERNEL)) {
		mas->index = mas->last = index;
		goto write_retry;
	}
	if (mas_is_err(mas)) {
		// Nothing was erased: do not report the entry as gone.
		entry = nullptr;
		goto out;
	}
	mas_wr_store_entry(&wr_mas);
out:
	mas_destroy(mas);
	return entry;
}

int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, index, last);
	int ret;

	if (WARN_ON_ONCE(mt_is_advanced(entry)))
		return -EINVAL;
	if (index > last)
		return -EINVAL;
	mtree_lock(mt);
	ret = mas_store_gfp(&mas, entry, gfp);
	mtree_unlock(mt);
	return ret;
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

// Stores entry only if [index, last] is wholly empty; -17 otherwise.
static void *mas_insert(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	wr_mas.content = mas_start(mas);
	if (wr_mas.content)
		goto exists;
	mas_wr_preallocate(&wr_mas, entry);
	if (mas_is_err(mas))
		return nullptr;
	// A spanning store always overwrites something.
	if (mas->store_type == wr_spanning_store)
		goto exists;
	if (mas->store_type != wr_store_root) {
		wr_mas.offset_end = mas->offset;
		wr_mas.end_piv = wr_mas.r_max;
		if (wr_mas.content || mas->last > wr_mas.r_max)
			goto exists;
	}
	mas_wr_store_entry(&wr_mas);
	return wr_mas.content;
exists:
	mas_set_err(mas, -EEXIST);
	return wr_mas.content;
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
	MA_STATE(ms, mt, first, last);
	int ret = 0;

	if (WARN_ON_ONCE(mt_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	mtree_lock(mt);
	do {
		mas_insert(&ms, entry);
	} while (mas_nomem(&ms, gfp));
	mtree_unlock(mt);
	if (mas_is_err(&ms))
		ret = mt_err(ms.node);
	mas_destroy(&ms);
	return ret;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

static int mtree_alloc_dir(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
			   unsigned long min, unsigned long max, gfp_t gfp, bool rev)
{
	int ret = 0;
	MA_STATE(mas, mt, 0, 0);

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;
	mtree_lock(mt);
	for (;;) {
		if (rev)
			ret = mas_empty_area_rev(&mas, min, max, size);
		else
			ret = mas_empty_area(&mas, min, max, size);
		if (ret)
			goto unlock;
		mas_insert(&mas, entry);
		// The lock may have been dropped: search again.
		if (!mas_nomem(&mas, gfp))
			break;
		mas_reset(&mas);
	}
	if (mas_is_err(&mas))
		ret = mt_err(mas.node);
	else
		*startp = mas.index;
unlock:
	mtree_unlock(mt);
	mas_destroy(&mas);
	return ret;
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		      unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_dir(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_dir(mt, startp, entry, size, min, max, gfp, true);
}

int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry, unsigned long range_lo,
		     unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
	unsigned long min;
	int ret;

	for (;;) {
		min = range_lo > *next ? range_lo : *next;
		mas_reset(mas);
		ret = mas_empty_area(mas, min, range_hi, 1);
		if (ret < 0 && min > range_lo) {
			mas_reset(mas);
			ret = mas_empty_area(mas, range_lo, range_hi, 1);
			if (ret == 0)
				ret = 1;
		}
		if (ret < 0)
			goto out;
		mas_insert(mas, entry);
		if (!mas_nomem(mas, gfp))
			break;
	}
	if (mas_is_err(mas)) {
		ret = mt_err(mas->node);
		goto out;
	}
	if (mas->tree->tree_flags & MT_FLAGS_ALLOC_WRAPPED) {
		mas->tree->tree_flags &= ~MT_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	*startp = mas->index;
	*next = *startp + 1;
	if (*next == 0)
		mas->tree->tree_flags |= MT_FLAGS_ALLOC_WRAPPED;
out:
	mas_destroy(mas);
	return ret;
}

int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
		       unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
	int ret;
	MA_STATE(mas, mt, 0, 0);

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;
	mtree_lock(mt);
	ret = mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
	mtree_unlock(mt);
	return ret;
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
	void *entry;
	MA_STATE(mas, mt, index, index);

	mtree_lock(mt);
	entry = mas_erase(&mas);
	mtree_unlock(mt);
	return entry;
}
