// Maple tree: node shapes, the cursor, lookup, iteration, free-range search
// and gap upkeep.
#include "maple_tree_internal.h"

const unsigned char mt_slots[] = {MAPLE_NODE_SLOTS, MAPLE_RANGE_SLOTS, MAPLE_RANGE_SLOTS, MAPLE_ARANGE_SLOTS};
const unsigned char mt_pivots[] = {0, MAPLE_RANGE_SLOTS - 1, MAPLE_RANGE_SLOTS - 1, MAPLE_ARANGE_SLOTS - 1};
const unsigned char mt_min_slots[] = {MAPLE_NODE_SLOTS / 2, MAPLE_RANGE_SLOTS / 2 - 2, MAPLE_RANGE_SLOTS / 2 - 2,
				      MAPLE_ARANGE_SLOTS / 2 - 1};

struct kmem_cache *maple_node_cache;

void __init maple_tree_init(void)
{
	struct kmem_cache_args args = {};

	args.align = sizeof(struct maple_node);
	maple_node_cache = __kmem_cache_create_args("maple_node", sizeof(struct maple_node), &args, SLAB_PANIC);
}

// Sets the cursor up from the tree's root; returns the root entry when the
// tree holds one and the cursor asks for index 0.
void *mas_start(struct ma_state *mas)
{
	void *root;

	if (!mas_is_start(mas))
		return nullptr;
retry:
	mas->min = 0;
	mas->max = ULONG_MAX;
	mas->depth = 0;
	root = mas_root(mas);
	if (mt_is_node(root)) {
		mas->depth = 1;
		mas->status = ma_active;
		mas->node = mte_safe_root(root);
		mas->offset = 0;
		if (mte_dead_node(mas->node))
			goto retry;
		return nullptr;
	}
	mas->node = nullptr;
	mas->offset = MAPLE_NODE_SLOTS;
	if (!root) {
		mas->status = ma_none;
		return nullptr;
	}
	mas->status = ma_root;
	if (mas->index > 0)
		return nullptr;
	return root;
}

void mas_descend(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	unsigned long *pivots = ma_pivots(node, type);
	void __rcu **slots = ma_slots(node, type);

	if (mas->offset)
		mas->min = pivots[mas->offset - 1] + 1;
	mas->max = mas_safe_pivot(mas, pivots, mas->offset, type);
	mas->node = (struct maple_enode *)mt_slot(slots, mas->offset);
}

// Steps to the parent and recomputes its bounds; non-zero on a dead node.
int mas_ascend(struct ma_state *mas)
{
	struct maple_enode *p_enode, *a_enode;
	struct maple_node *a_node = mas_mn(mas), *p_node;
	unsigned long *pivots;
	enum maple_type a_type;
	unsigned char a_slot;
	unsigned long min = 0, max = ULONG_MAX;
	bool set_min = false, set_max = false;

	if (ma_is_root(a_node)) {
		mas->offset = 0;
		return 0;
	}
	p_node = mte_parent(mas->node);
	if (unlikely(a_node == p_node))
		return 1;
	a_type = mas_parent_type(mas, mas->node);
	mas->offset = mte_parent_slot(mas->node);
	a_enode = mt_mk_node(p_node, a_type);
	if (p_node != mte_parent(mas->node))
		return 1;
	mas->node = a_enode;
	if (ma_is_root(p_node)) {
		mas->min = 0;
		mas->max = ULONG_MAX;
		return 0;
	}
	if (!mas->min)
		set_min = true;
	if (mas->max == ULONG_MAX)
		set_max = true;
	while (!set_min || !set_max) {
		p_enode = a_enode;
		a_type = mas_parent_type(mas, p_enode);
		a_node = mte_parent(p_enode);
		a_slot = mte_parent_slot(p_enode);
		a_enode = mt_mk_node(a_node, a_type);
		pivots = ma_pivots(a_node, a_type);
		if (unlikely(ma_dead_node(a_node)))
			return 1;
		if (!set_min && a_slot) {
			set_min = true;
			min = pivots[a_slot - 1] + 1;
		}
		if (!set_max && a_slot < mt_pivots[a_type]) {
			set_max = true;
			max = pivots[a_slot];
		}
		if (unlikely(ma_dead_node(a_node)))
			return 1;
		if (ma_is_root(a_node))
			break;
	}
	mas->max = max;
	mas->min = min;
	return 0;
}

void mas_pause(struct ma_state *mas)
{
	mas->status = ma_pause;
	mas->node = nullptr;
}

// Point lookup without bounds bookkeeping.
static void *mtree_lookup_walk(struct ma_state *mas)
{
	struct maple_enode *next = mas->node;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char offset, end;
	void *entry;

	for (;;) {
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = mt_pivots[type];
		offset = 0;
		while (offset < end && pivots[offset] < mas->index)
			offset++;
		entry = mt_slot(ma_slots(node, type), offset);
		if (unlikely(ma_dead_node(node))) {
			mas_reset(mas);
			return nullptr;
		}
		if (ma_is_leaf(type))
			return entry;
		next = (struct maple_enode *)entry;
	}
}

void *mtree_load(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	rcu_read_lock();
retry:
	entry = mas_start(&mas);
	if (unlikely(mas_is_none(&mas)))
		goto unlock;
	if (unlikely(mas_is_ptr(&mas))) {
		if (index)
			entry = nullptr;
		goto unlock;
	}
	entry = mtree_lookup_walk(&mas);
	if (!entry && unlikely(mas_is_start(&mas)))
		goto retry;
unlock:
	rcu_read_unlock();
	if (mt_is_zero(entry))
		return nullptr;
	return entry;
}

// Walks from the cursor's node to the leaf slot holding index; the cursor
// takes that slot's range and the leaf's bounds.
void *mtree_range_walk(struct ma_state *mas)
{
	struct maple_enode *next = mas->node, *last = nullptr;
	unsigned long min = mas->min, max = mas->max, prev_min = 0, prev_max = 0;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char offset, end = 0;
	void *entry;

	do {
		last = next;
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, max);
		prev_min = min;
		prev_max = max;
		if (pivots[0] >= mas->index) {
			offset = 0;
			max = pivots[0];
		} else {
			offset = 1;
			while (offset < end) {
				if (pivots[offset] >= mas->index) {
					max = pivots[offset];
					break;
				}
				offset++;
			}
			min = pivots[offset - 1] + 1;
		}
		entry = mt_slot(ma_slots(node, type), offset);
		if (unlikely(ma_dead_node(node))) {
			mas_reset(mas);
			return nullptr;
		}
		next = (struct maple_enode *)entry;
	} while (!ma_is_leaf(type));

	mas->end = end;
	mas->offset = offset;
	mas->index = min;
	mas->last = max;
	mas->min = prev_min;
	mas->max = prev_max;
	mas->node = last;
	return entry;
}

static void *mas_state_walk(struct ma_state *mas)
{
	void *entry = mas_start(mas);

	if (mas_is_none(mas))
		return nullptr;
	if (mas_is_ptr(mas))
		return entry;
	return mtree_range_walk(mas);
}

void *mas_walk(struct ma_state *mas)
{
	void *entry;

	mas_reset(mas);
retry:
	entry = mas_state_walk(mas);
	if (mas_is_start(mas))
		goto retry;
	if (mas_is_ptr(mas)) {
		if (!mas->index) {
			mas->last = 0;
			return entry;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	}
	if (mas_is_none(mas)) {
		mas->index = 0;
		mas->last = ULONG_MAX;
	}
	return entry;
}

// Walks again to index after meeting a dead node.
static void mas_rewalk(struct ma_state *mas, unsigned long index)
{
	do {
		mas_set(mas, index);
		mas_state_walk(mas);
	} while (mas_is_start(mas));
}

static bool mas_rewalk_if_dead(struct ma_state *mas, struct maple_node *node, unsigned long index)
{
	if (unlikely(ma_dead_node(node))) {
		mas_rewalk(mas, index);
		return true;
	}
	return false;
}

// Moves to the first leaf after the current one; non-zero on a dead node.
static int mas_next_node(struct ma_state *mas, unsigned long max)
{
	unsigned int level = 0;
	unsigned char end;
	struct maple_node *node;

	if (mas->max >= max)
		goto overflow;
	do {
		if (mte_is_root(mas->node))
			goto overflow;
		if (unlikely(mas_ascend(mas)))
			return 1;
		level++;
		end = mas_data_end(mas);
		if (unlikely(ma_dead_node(mas_mn(mas))))
			return 1;
	} while (mas->offset >= end);

	mas->offset++;
	while (level--) {
		node = mas_mn(mas);
		mas_descend(mas);
		if (unlikely(ma_dead_node(node)))
			return 1;
		mas->offset = 0;
	}
	mas->end = mas_data_end(mas);
	if (unlikely(ma_dead_node(mas_mn(mas))))
		return 1;
	return 0;
overflow:
	mas->status = ma_overflow;
	return 0;
}

static int mas_prev_node(struct ma_state *mas, unsigned long min)
{
	unsigned int level = 0;
	struct maple_node *node;

	if (mas->min <= min)
		goto underflow;
	do {
		if (mte_is_root(mas->node))
			goto underflow;
		if (unlikely(mas_ascend(mas)))
			return 1;
		level++;
		if (unlikely(ma_dead_node(mas_mn(mas))))
			return 1;
	} while (!mas->offset);

	mas->offset--;
	while (level--) {
		node = mas_mn(mas);
		mas_descend(mas);
		if (unlikely(ma_dead_node(node)))
			return 1;
		mas->end = mas_data_end(mas);
		if (unlikely(ma_dead_node(mas_mn(mas))))
			return 1;
		mas->offset = mas->end;
	}
	return 0;
underflow:
	mas->status = ma_underflow;
	return 0;
}

// One forward step: the next entry (or range, when empty ranges count)
// up to max.
static void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty)
{
	unsigned long save_point = mas->last;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned long pivot;
	void *entry;

retry:
	if (!mas_is_active(mas))
		return nullptr;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	if (mas_rewalk_if_dead(mas, node, save_point))
		goto retry;
	if (mas->max >= max) {
		if (likely(mas->offset < mas->end))
			pivot = pivots[mas->offset];
		else
			pivot = mas->max;
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (pivot >= max) {
			mas->status = ma_overflow;
			return nullptr;
		}
	}

	for (;;) {
		if (likely(mas->offset < mas->end)) {
			mas->index = pivots[mas->offset] + 1;
			mas->offset++;
			if (likely(mas->offset < mas->end))
				mas->last = pivots[mas->offset];
			else
				mas->last = mas->max;
		} else {
			if (mas->last >= max) {
				mas->status = ma_overflow;
				return nullptr;
			}
			if (mas_next_node(mas, max)) {
				mas_rewalk(mas, save_point);
				goto retry;
			}
			if (WARN_ON_ONCE(mas_is_overflow(mas)))
				return nullptr;
			mas->offset = 0;
			mas->index = mas->min;
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			mas->last = mas->end ? pivots[0] : mas->max;
		}
		entry = mt_slot(ma_slots(node, type), mas->offset);
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (entry)
			return entry;
		if (empty)
			return nullptr;
		if (mas->last >= max) {
			mas->status = ma_overflow;
			return nullptr;
		}
	}
}

// One backward step: the previous entry (or range) down to min.
static void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty)
{
	unsigned long save_point = mas->index;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned long pivot;
	void *entry;

retry:
	if (!mas_is_active(mas))
		return nullptr;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	if (mas_rewalk_if_dead(mas, node, save_point))
		goto retry;
	if (mas->min <= min) {
		pivot = mas_safe_min(mas, pivots, mas->offset);
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (pivot <= min) {
			mas->status = ma_underflow;
			return nullptr;
		}
	}

	for (;;) {
		if (likely(mas->offset)) {
			mas->offset--;
			mas->last = mas->index - 1;
			mas->index = mas_safe_min(mas, pivots, mas->offset);
		} else {
			if (mas->index <= min) {
				mas->status = ma_underflow;
				return nullptr;
			}
			if (mas_prev_node(mas, min)) {
				mas_rewalk(mas, save_point);
				goto retry;
			}
			if (WARN_ON_ONCE(mas_is_underflow(mas)))
				return nullptr;
			mas->last = mas->max;
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			mas->index = mas_safe_min(mas, pivots, mas->offset);
		}
		entry = mt_slot(ma_slots(node, type), mas->offset);
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (entry)
			return entry;
		if (empty)
			return nullptr;
		if (mas->index <= min) {
			mas->status = ma_underflow;
			return nullptr;
		}
	}
}

// Readies the cursor for a forward iterator step; true when the answer
// is already known (in *entry).
static bool mas_next_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	bool was_none = mas_is_none(mas);

	if (unlikely(mas->last >= max)) {
		mas->status = ma_overflow;
		return true;
	}
	switch (mas->status) {
	case ma_active:
		return false;
	case ma_none:
	case ma_pause:
	case ma_start:
		mas_walk(mas);
		break;
	case ma_overflow:
		mas->status = ma_active;
		return false;
	case ma_underflow:
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (likely(mas_is_active(mas)))
		return false;
	if (mas_is_ptr(mas) || (mas_is_none(mas) && mas_root(mas) && !mt_is_node(mas_root(mas)))) {
		*entry = nullptr;
		if (was_none && mas->index == 0) {
			mas->index = mas->last = 0;
			return true;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return true;
	}
	return true;
}

void *mas_next(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, false);
}

void *mas_next_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
	void *entry = nullptr;
	MA_STATE(mas, mt, index, index);

	if (index >= max)
		return nullptr;
	rcu_read_lock();
	entry = mas_next(&mas, max);
	rcu_read_unlock();
	return entry;
}

static bool mas_prev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	if (unlikely(mas->index <= min)) {
		mas->status = ma_underflow;
		return true;
	}
	switch (mas->status) {
	case ma_active:
		return false;
	case ma_start:
	case ma_none:
	case ma_pause:
		mas->status = ma_start;
		break;
	case ma_underflow:
		mas->status = ma_active;
		return false;
	case ma_overflow:
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas))
		mas_walk(mas);
	if (unlikely(mas_is_ptr(mas))) {
		if (!mas->index) {
			mas->status = ma_none;
			return true;
		}
		mas->index = mas->last = 0;
		*entry = mas_root(mas);
		return true;
	}
	if (mas_is_none(mas)) {
		void *root = mas_root(mas);

		if (mas->index && root && !mt_is_node(root)) {
			// Walked past the single root entry: it is the previous one.
			mas->index = mas->last = 0;
			mas->status = ma_root;
			*entry = root;
		}
		return true;
	}
	return false;
}

void *mas_prev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
	void *entry = nullptr;
	MA_STATE(mas, mt, index, index);

	if (min >= index)
		return nullptr;
	rcu_read_lock();
	entry = mas_prev(&mas, min);
	rcu_read_unlock();
	return entry;
}

static bool mas_find_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	switch (mas->status) {
	case ma_active:
		if (mas->last < max)
			return false;
		return true;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->last >= max))
			return true;
		mas->index = ++mas->last;
		mas->status = ma_start;
		break;
	case ma_none:
		if (unlikely(mas->last >= max))
			return true;
		mas->index = mas->last;
		mas->status = ma_start;
		break;
	case ma_underflow:
		if (unlikely(mas->index >= max)) {
			mas->status = ma_overflow;
			return true;
		}
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_overflow:
		if (unlikely(mas->last >= max))
			return true;
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas)) {
		if (mas->index > max)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}
	if (unlikely(mas_is_ptr(mas) || (mas_is_none(mas) && mas_root(mas) && !mt_is_node(mas_root(mas))))) {
		mas->status = ma_none;
		mas->index = 1;
		mas->last = ULONG_MAX;
		return true;
	}
	if (unlikely(mas_is_none(mas)))
		return true;
	if (mas->index == max)
		return true;
	return false;
}

void *mas_find(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_find_setup(mas, max, &entry))
		return entry;
	entry = mas_next_slot(mas, max, false);
	// An overflow is not kept: the cursor stays usable for stores.
	if (mas_is_overflow(mas))
		mas->status = ma_active;
	return entry;
}

void *mas_find_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_find_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

static bool mas_find_rev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	switch (mas->status) {
	case ma_active:
		goto active;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		mas->last = --mas->index;
		mas->status = ma_start;
		break;
	case ma_none:
		if (mas->index <= min)
			goto none;
		mas->last = mas->index;
		mas->status = ma_start;
		break;
	case ma_overflow:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		mas->status = ma_active;
		break;
	case ma_underflow:
		if (unlikely(mas->index <= min))
			return true;
		mas->status = ma_active;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas)) {
		if (mas->index < min)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}
	if (unlikely(mas_is_ptr(mas)))
		goto none;
	if (unlikely(mas_is_none(mas))) {
		void *root = mas_root(mas);

		if (mas->index && root && !mt_is_node(root)) {
			mas->last = mas->index = 0;
			mas->status = ma_root;
			*entry = root;
		}
		return true;
	}
active:
	if (mas->index < min)
		return true;
	return false;
none:
	mas->status = ma_none;
	return true;
}

void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry;

	if (unlikely(*index > max))
		return nullptr;
	rcu_read_lock();
	do {
		mas_reset(&mas);
		mas.index = mas.last = *index;
		entry = mas_state_walk(&mas);
	} while (mas_is_start(&mas));
	if (unlikely(mt_is_zero(entry)))
		entry = nullptr;
	if (entry)
		goto unlock;
	while (mas_is_active(&mas) && mas.last < max) {
		entry = mas_next_slot(&mas, max, false);
		if (likely(entry && !mt_is_zero(entry)))
			break;
	}
	if (unlikely(mt_is_zero(entry)))
		entry = nullptr;
unlock:
	rcu_read_unlock();
	if (likely(entry))
		*index = mas.last + 1;
	return entry;
}

void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	if (!(*index))
		return nullptr;
	return mt_find(mt, index, max);
}

// Gaps.

unsigned long mas_leaf_max_gap(struct ma_state *mas)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *mn = mas_mn(mas);
	void __rcu **slots = ma_slots(mn, mt);
	unsigned long *pivots;
	unsigned long gap, max_gap = 0;
	unsigned char i, end, max_piv;

	if (unlikely(mt == maple_dense)) {
		gap = 0;
		for (i = 0; i < mt_slots[mt]; i++) {
			if (slots[i]) {
				if (gap > max_gap)
					max_gap = gap;
				gap = 0;
			} else {
				gap++;
			}
		}
		if (gap > max_gap)
			max_gap = gap;
		return max_gap;
	}

	pivots = ma_pivots(mn, mt);
	end = ma_data_end(mn, mt, pivots, mas->max);
	if (!end)
		return slots[0] ? 0 : mas->max - mas->min + 1;
	if (likely(!slots[0])) {
		max_gap = pivots[0] - mas->min + 1;
		i = 2;
	} else {
		i = 1;
	}
	max_piv = end - 1;
	// An empty last slot only exists in the rightmost leaf.
	if (unlikely(mas->max == ULONG_MAX) && !slots[max_piv + 1]) {
		gap = ULONG_MAX - pivots[max_piv];
		if (gap > max_gap)
			max_gap = gap;
		if (max_gap > pivots[max_piv] - mas->min)
			return max_gap;
	}
	for (; i <= max_piv; i++) {
		if (likely(slots[i]))
			continue;
		gap = pivots[i] - pivots[i - 1];
		if (gap > max_gap)
			max_gap = gap;
		i++; // two empty ranges are never adjacent
	}
	return max_gap;
}

// The largest gap of an allocation-range node and its slot (the highest of
// equal maxima).
static unsigned long ma_max_gap(struct maple_node *node, unsigned long *gaps, enum maple_type mt,
				unsigned char *off)
{
	unsigned char offset, i;
	unsigned long max_gap = 0;

	i = offset = ma_meta_end(node, mt);
	do {
		if (gaps[i] > max_gap) {
			max_gap = gaps[i];
			offset = i;
		}
	} while (i--);
	*off = offset;
	return max_gap;
}

unsigned long mas_max_gap(struct ma_state *mas)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node;

	if (ma_is_leaf(mt))
		return mas_leaf_max_gap(mas);
	node = mas_mn(mas);
	BUG_ON(mt != maple_arange);
	return node->ma.gap[ma_meta_gap(node)];
}

static void mas_parent_gap(struct ma_state *mas, unsigned char offset, unsigned long new_gap)
{
	unsigned long meta_gap;
	unsigned char meta_offset;
	struct maple_node *pnode = mte_parent(mas->node);
	enum maple_type pmt = mas_parent_type(mas, mas->node);
	struct maple_enode *penode = mt_mk_node(pnode, pmt);
	unsigned long *pgaps;

	for (;;) {
		BUG_ON(pmt != maple_arange);
		pgaps = ma_gaps(pnode, pmt);
		meta_offset = ma_meta_gap(pnode);
		meta_gap = pgaps[meta_offset];
		pgaps[offset] = new_gap;
		if (meta_gap == new_gap)
			return;
		if (offset != meta_offset) {
			if (meta_gap > new_gap)
				return;
			ma_set_meta_gap(pnode, offset);
		} else if (new_gap < meta_gap) {
			new_gap = ma_max_gap(pnode, pgaps, pmt, &meta_offset);
			ma_set_meta_gap(pnode, meta_offset);
		}
		if (ma_is_root(pnode))
			return;
		offset = mte_parent_slot(penode);
		pnode = mte_parent(penode);
		pmt = mas_parent_type(mas, penode);
		penode = mt_mk_node(pnode, pmt);
	}
}

// Carries the cursor node's largest gap up to its ancestors.
void mas_update_gap(struct ma_state *mas)
{
	unsigned char pslot;
	unsigned long p_gap, max_gap;

	if (!mt_is_alloc(mas->tree))
		return;
	if (mte_is_root(mas->node))
		return;
	max_gap = mas_max_gap(mas);
	pslot = mte_parent_slot(mas->node);
	p_gap = ma_gaps(mte_parent(mas->node), mas_parent_type(mas, mas->node))[pslot];
	if (p_gap != max_gap)
		mas_parent_gap(mas, pslot, max_gap);
}

bool mas_prev_sibling(struct ma_state *mas)
{
	unsigned int p_slot = mte_parent_slot(mas->node);

	if (mte_is_root(mas->node))
		return false;
	if (!p_slot)
		return false;
	mas_ascend(mas);
	mas->offset = p_slot - 1;
	mas_descend(mas);
	return true;
}

bool mas_next_sibling(struct ma_state *mas)
{
	struct ma_state parent = *mas;

	if (mte_is_root(mas->node))
		return false;
	mas_ascend(&parent);
	parent.offset = mte_parent_slot(mas->node) + 1;
	if (parent.offset > mas_data_end(&parent))
		return false;
	*mas = parent;
	mas_descend(mas);
	return true;
}

// Free-range search.

// Moves to the next slot of an ancestor; false (and -16) at the root's end.
static bool mas_skip_node(struct ma_state *mas)
{
	if (mas_is_err(mas))
		return false;
	do {
		if (mte_is_root(mas->node)) {
			if (mas->offset >= mas_data_end(mas)) {
				mas_set_err(mas, -EBUSY);
				return false;
			}
		} else {
			mas_ascend(mas);
		}
	} while (mas->offset >= mas_data_end(mas));
	mas->offset++;
	return true;
}

// Searches the cursor's node for a gap of size; true when a leaf slot fits.
static bool mas_anode_descend(struct ma_state *mas, unsigned long size)
{
	enum maple_type type = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots = ma_pivots(node, type);
	void __rcu **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);
	unsigned char offset = mas->offset;
	unsigned long pivot, min, gap = 0;
	unsigned char data_end = ma_data_end(node, type, pivots, mas->max);
	bool found = false;

	min = mas_safe_min(mas, pivots, offset);
	for (; offset <= data_end; offset++) {
		pivot = offset < data_end ? mas_safe_pivot(mas, pivots, offset, type) : mas->max;
		if (mas->index > pivot)
			goto next_slot;
		if (gaps) {
			gap = gaps[offset];
		} else if (!mt_slot(slots, offset)) {
			unsigned long hi = pivot < mas->last ? pivot : mas->last;
			unsigned long lo = mas->index > min ? mas->index : min;

			gap = hi - lo + 1;
		} else {
			goto next_slot;
		}
		if (gap >= size) {
			if (ma_is_leaf(type)) {
				found = true;
				break;
			}
			mas->node = (struct maple_enode *)mt_slot(slots, offset);
			mas->min = min;
			mas->max = pivot;
			offset = 0;
			break;
		}
next_slot:
		min = pivot + 1;
		if (mas->last <= pivot) {
			mas_set_err(mas, -EBUSY);
			return true;
		}
	}
	mas->offset = offset;
	return found;
}

static void mas_awalk(struct ma_state *mas, unsigned long size)
{
	struct maple_enode *last = nullptr;

	while (!mas_is_err(mas) && !mas_anode_descend(mas, size)) {
		if (last == mas->node)
			mas_skip_node(mas);
		else
			last = mas->node;
	}
}

// Free-range search in an empty tree or one holding only a root entry.
static int mas_sparse_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size, bool fwd)
{
	if (!mas_is_none(mas) && min == 0) {
		min++;
		if (min > max)
			return -EBUSY;
		if (max - min + 1 < size)
			return -EBUSY;
	}
	if (fwd) {
		mas->index = min;
		mas->last = min + size - 1;
	} else {
		mas->last = max;
		mas->index = max - size + 1;
	}
	return 0;
}

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	unsigned char offset;
	unsigned long *pivots;
	enum maple_type mt;
	struct maple_node *node;

	if (min > max)
		return -EINVAL;
	if (size == 0 || max - min < size - 1)
		return -EINVAL;
	if (mas_is_err(mas))
		return -EBUSY;
	if (!mas_is_active(mas)) {
		mas_reset(mas);
		mas_start(mas);
	} else if (mas->offset >= 2) {
		mas->offset -= 2;
	} else if (!mas_skip_node(mas)) {
		return -EBUSY;
	}

	if (mas_is_none(mas) || mas_is_ptr(mas))
		return mas_sparse_area(mas, min, max, size, true);

	mas->index = min;
	mas->last = max;
	mas_awalk(mas, size);
	if (unlikely(mas_is_err(mas)))
		return mt_err(mas->node);

	offset = mas->offset;
	if (unlikely(offset == MAPLE_NODE_SLOTS))
		return -EBUSY;
	node = mas_mn(mas);
	mt = mte_node_type(mas->node);
	pivots = ma_pivots(node, mt);
	min = mas_safe_min(mas, pivots, offset);
	if (mas->index < min)
		mas->index = min;
	mas->last = mas->index + size - 1;
	mas->end = ma_data_end(node, mt, pivots, mas->max);
	return 0;
}

// Moves to the previous slot of an ancestor; false at the root's start.
static bool mas_rewind_node(struct ma_state *mas)
{
	unsigned char slot;

	do {
		if (mte_is_root(mas->node)) {
			slot = mas->offset;
			if (!slot)
				return false;
		} else {
			mas_ascend(mas);
			slot = mas->offset;
		}
	} while (!slot);
	mas->offset = --slot;
	return true;
}

// Searches the cursor's node backwards for a gap of size; true when a leaf
// slot fits (its range in gap_min/gap_max).
static bool mas_rev_awalk(struct ma_state *mas, unsigned long size, unsigned long *gap_min, unsigned long *gap_max)
{
	enum maple_type type = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots = ma_pivots(node, type);
	void __rcu **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);
	unsigned char offset = mas->offset;
	unsigned char end = ma_data_end(node, type, pivots, mas->max);
	unsigned long min, max, gap = 0;

	if (offset > end)
		offset = end;
	min = mas_safe_min(mas, pivots, offset);
	while (mas->last < min && offset)
		min = mas_safe_min(mas, pivots, --offset);
	max = offset < end ? mas_safe_pivot(mas, pivots, offset, type) : mas->max;
	while (mas->index <= max) {
		gap = 0;
		if (gaps)
			gap = gaps[offset];
		else if (!mt_slot(slots, offset))
			gap = max - min + 1;

		if (gap) {
			if (size <= gap && size <= mas->last - min + 1)
				break;
			if (!gaps) {
				// The slot before an empty one is never empty.
				if (offset < 2)
					goto ascend;
				offset -= 2;
				max = pivots[offset];
				min = mas_safe_min(mas, pivots, offset);
				continue;
			}
		}
		if (!offset)
			goto ascend;
		offset--;
		max = min - 1;
		min = mas_safe_min(mas, pivots, offset);
	}

	if (unlikely(mas->index > max || size - 1 > max - mas->index))
		goto no_space;
	if (unlikely(ma_is_leaf(type))) {
		mas->offset = offset;
		*gap_min = min;
		*gap_max = min + gap - 1;
		return true;
	}
	mas->node = (struct maple_enode *)mt_slot(slots, offset);
	mas->min = min;
	mas->max = max;
	mas->offset = mas_data_end(mas);
	return false;

ascend:
	if (!mte_is_root(mas->node))
		return false;
no_space:
	mas_set_err(mas, -EBUSY);
	return false;
}

int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	struct maple_enode *last = mas->node;

	if (min > max)
		return -EINVAL;
	if (size == 0 || max - min < size - 1)
		return -EINVAL;
	if (mas_is_err(mas))
		return -EBUSY;
	if (!mas_is_active(mas)) {
		mas_reset(mas);
		mas_start(mas);
		if (mas_is_active(mas))
			mas->offset = mas_data_end(mas);
	} else if (mas->offset >= 2) {
		mas->offset -= 2;
	} else {
		mas->offset = mas_data_end(mas);
	}

	if (unlikely(mas_is_none(mas) || mas_is_ptr(mas)))
		return mas_sparse_area(mas, min, max, size, false);

	mas->index = min;
	mas->last = max;
	while (!mas_rev_awalk(mas, size, &min, &max)) {
		if (mas_is_err(mas))
			return mt_err(mas->node);
		if (last == mas->node) {
			if (!mas_rewind_node(mas))
				return -EBUSY;
		} else {
			last = mas->node;
		}
	}
	if (unlikely(mas->offset == MAPLE_NODE_SLOTS))
		return -EBUSY;
	if (max < mas->last)
		mas->last = max;
	mas->index = mas->last - size + 1;
	mas->end = mas_data_end(mas);
	return 0;
}
