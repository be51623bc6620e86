// Maple tree: the write walk, store-kind selection and the stores that
// change one leaf (root stores, exact fit, append, slot and node stores).
#include "maple_tree_internal.h"

// Finds the slot of the current node that holds index.
void mas_wr_node_walk(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char count, offset;

	count = mas->end = ma_data_end(wr_mas->node, wr_mas->type, wr_mas->pivots, mas->max);
	offset = mas->offset;
	if (offset > count || (offset && mas->index <= wr_mas->pivots[offset - 1]))
		offset = 0;
	while (offset < count && mas->index > wr_mas->pivots[offset])
		offset++;
	wr_mas->r_max = offset < count ? wr_mas->pivots[offset] : mas->max;
	wr_mas->r_min = mas_safe_min(mas, wr_mas->pivots, offset);
	wr_mas->offset_end = mas->offset = offset;
}

void mas_wr_walk_descend(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	wr_mas->node = mas_mn(mas);
	wr_mas->type = mte_node_type(mas->node);
	wr_mas->pivots = ma_pivots(wr_mas->node, wr_mas->type);
	wr_mas->slots = ma_slots(wr_mas->node, wr_mas->type);
	mas_wr_node_walk(wr_mas);
}

static void mas_wr_walk_traverse(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	mas->max = wr_mas->r_max;
	mas->min = wr_mas->r_min;
	mas->node = (struct maple_enode *)wr_mas->content;
	mas->offset = 0;
	mas->depth++;
}

// Whether the store reaches past the slot (or, in a leaf, the node) that
// holds index; a NULL may not end a leaf that is not the rightmost.
static bool mas_is_span_wr(struct ma_wr_state *wr_mas)
{
	unsigned long max = wr_mas->r_max;
	unsigned long last = wr_mas->mas->last;

	if (last < max)
		return false;
	if (ma_is_leaf(wr_mas->type)) {
		max = wr_mas->mas->max;
		if (last < max)
			return false;
	}
	if (last == max) {
		if (wr_mas->entry || last == ULONG_MAX)
			return false;
	}
	return true;
}

// Walks to the leaf of the store; false when the store spans nodes.
static bool mas_wr_walk(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	for (;;) {
		mas_wr_walk_descend(wr_mas);
		if (unlikely(mas_is_span_wr(wr_mas)))
			return false;
		wr_mas->content = mt_slot(wr_mas->slots, mas->offset);
		if (ma_is_leaf(wr_mas->type))
			return true;
		mas_wr_walk_traverse(wr_mas);
	}
}

void mas_wr_end_piv(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	while (wr_mas->offset_end < mas->end && mas->last > wr_mas->pivots[wr_mas->offset_end])
		wr_mas->offset_end++;
	if (wr_mas->offset_end < mas->end)
		wr_mas->end_piv = wr_mas->pivots[wr_mas->offset_end];
	else
		wr_mas->end_piv = mas->max;
}

// A NULL store absorbs the empty ranges next to it.
static void mas_wr_extend_null(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	if (!mt_slot(wr_mas->slots, wr_mas->offset_end)) {
		mas->last = wr_mas->end_piv;
	} else if (mas->last == wr_mas->end_piv && mas->end != wr_mas->offset_end &&
		   !mt_slot(wr_mas->slots, wr_mas->offset_end + 1)) {
		wr_mas->offset_end++;
		if (wr_mas->offset_end == mas->end)
			mas->last = mas->max;
		else
			mas->last = wr_mas->pivots[wr_mas->offset_end];
		wr_mas->end_piv = mas->last;
	}

	if (!wr_mas->content) {
		mas->index = wr_mas->r_min;
	} else if (mas->index == wr_mas->r_min && mas->offset && !mt_slot(wr_mas->slots, mas->offset - 1)) {
		// content keeps the entry that was at index: it is the answer.
		mas->offset--;
		wr_mas->r_min = mas->index = mas_safe_min(mas, wr_mas->pivots, mas->offset);
		wr_mas->r_max = wr_mas->pivots[mas->offset];
	}
}

static unsigned char mas_wr_new_end(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end = mas->end + 2;

	new_end -= wr_mas->offset_end - mas->offset;
	if (wr_mas->r_min == mas->index)
		new_end--;
	if (wr_mas->end_piv == mas->last)
		new_end--;
	return new_end;
}

static void mas_wr_store_type(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end;

	if (unlikely(mas_is_none(mas) || mas_is_ptr(mas))) {
		void *root = mas_root_locked(mas);

		wr_mas->content = (mas_is_ptr(mas) && !mas->index) ? root : nullptr;
		mas->store_type = wr_store_root;
		return;
	}
	if (unlikely(!mas_wr_walk(wr_mas))) {
		mas->store_type = wr_spanning_store;
		return;
	}
	mas_wr_end_piv(wr_mas);
	if (!wr_mas->entry)
		mas_wr_extend_null(wr_mas);
	if (wr_mas->r_min == mas->index && wr_mas->r_max == mas->last) {
		mas->store_type = wr_exact_fit;
		return;
	}
	if (unlikely(!mas->index && mas->last == ULONG_MAX)) {
		mas->store_type = wr_new_root;
		return;
	}
	new_end = mas_wr_new_end(wr_mas);
	if (new_end < mt_min_slots[wr_mas->type]) {
		if (!mte_is_root(mas->node) && !(mas->flags & MA_STATE_BULK))
			mas->store_type = wr_rebalance;
		else
			mas->store_type = wr_node_store;
		return;
	}
	if (new_end >= mt_slots[wr_mas->type]) {
		mas->store_type = wr_split_store;
		return;
	}
	if (!mt_in_rcu(mas->tree) && mas->offset == mas->end) {
		mas->store_type = wr_append;
		return;
	}
	if (new_end == mas->end && (!mt_in_rcu(mas->tree) || wr_mas->offset_end - mas->offset == 1)) {
		mas->store_type = wr_slot_store;
		return;
	}
	mas->store_type = wr_node_store;
}

// Readies a cursor for a write and selects the store kind.
void mas_wr_prepare(struct ma_wr_state *wr_mas, void *entry)
{
	struct ma_state *mas = wr_mas->mas;

	wr_mas->entry = entry;
	if (mas_is_active(mas)) {
		// The write walk continues from the cursor's leaf only when the
		// store stays inside it and cannot span.
		if (mas->last > mas->max || mas->index < mas->min || !mte_is_leaf(mas->node))
			mas_reset(mas);
		else if (!entry && mas->last == mas->max)
			mas_reset(mas);
	} else {
		// A cursor left anywhere else may describe an older tree.
		mas_reset(mas);
	}
	if (mas_is_start(mas))
		mas_start(mas);
	mas_wr_store_type(wr_mas);
}

// Nodes the selected store needs from the stash.
int mas_prealloc_calc(struct ma_state *mas, void *entry)
{
	int height = mt_height(mas->tree);

	switch (mas->store_type) {
	case wr_invalid:
		WARN_ON_ONCE(1);
		return height * 3 + 1;
	case wr_new_root:
		return 1;
	case wr_store_root:
		if (likely(mas->last != 0 || mas->index != 0))
			return 1;
		if (mt_is_internal(entry))
			return 1;
		return 0;
	case wr_spanning_store:
		return height * 3 + 1;
	case wr_split_store:
		return height * 2 + 1;
	case wr_rebalance:
		return height * 2 - 1;
	case wr_node_store:
		return mt_in_rcu(mas->tree) ? 1 : 0;
	case wr_append:
	case wr_exact_fit:
	case wr_slot_store:
		return 0;
	}
	return 0;
}

// Replaces the cursor's node by the new node in mas->node.
static void mas_replace_node(struct ma_state *mas, struct maple_enode *old_enode, unsigned char height)
{
	if (mte_is_root(mas->node)) {
		mas_mn(mas)->parent = mas_tree_parent(mas);
		rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
		mt_set_height(mas->tree, height);
	} else {
		unsigned char offset = mte_parent_slot(mas->node);
		void __rcu **slots = ma_slots(mte_parent(mas->node), mas_parent_type(mas, mas->node));

		rcu_assign_pointer(slots[offset], mas->node);
	}
	mte_set_node_dead(old_enode);
	mas_free(mas, old_enode);
}

// Turns a root entry (or an empty tree) into a leaf holding the store.
static void mas_root_expand(struct ma_state *mas, void *entry)
{
	void *contents = mas_root_locked(mas);
	enum maple_type type = maple_leaf;
	struct maple_node *node;
	void __rcu **slots;
	unsigned long *pivots;
	int slot = 0;

	node = mas_pop_node(mas);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	node->parent = mas_tree_parent(mas);
	mas->node = mt_mk_node(node, type);
	mas->status = ma_active;
	mas->min = 0;
	mas->max = ULONG_MAX;

	if (mas->index) {
		if (contents) {
			RCU_INIT_POINTER(slots[slot], contents);
			if (likely(mas->index > 1))
				slot++;
		}
		pivots[slot++] = mas->index - 1;
	}
	RCU_INIT_POINTER(slots[slot], entry);
	mas->offset = slot;
	pivots[slot] = mas->last;
	if (mas->last != ULONG_MAX)
		pivots[++slot] = ULONG_MAX;
	mas->depth = 1;
	mas->end = slot;
	mt_set_height(mas->tree, 1);
	ma_set_meta(node, maple_leaf, 0, slot);
	rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
}

static void mas_store_root(struct ma_state *mas, void *entry)
{
	if (!entry) {
		// Nothing to expand: an empty store only removes the root entry.
		if (!mas->index)
			rcu_assign_pointer(mas->tree->root, nullptr);
		mas->status = ma_start;
	} else if (likely(mas->last != 0 || mas->index != 0)) {
		mas_root_expand(mas, entry);
	} else if (mt_is_internal(entry)) {
		mas_root_expand(mas, entry);
	} else {
		rcu_assign_pointer(mas->tree->root, entry);
		mas->status = ma_start;
	}
}

void mas_new_root(struct ma_state *mas, void *entry)
{
	void *root = mas_root_locked(mas);
	enum maple_type type = maple_leaf;
	struct maple_node *node;
	void __rcu **slots;
	unsigned long *pivots;

	if (!entry) {
		mt_set_height(mas->tree, 0);
		rcu_assign_pointer(mas->tree->root, entry);
		mas->status = ma_start;
		goto done;
	}
	node = mas_pop_node(mas);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	node->parent = mas_tree_parent(mas);
	mas->node = mt_mk_node(node, type);
	mas->status = ma_active;
	mas->min = 0;
	mas->max = ULONG_MAX;
	mas->offset = 0;
	mas->end = 0;
	RCU_INIT_POINTER(slots[0], entry);
	pivots[0] = mas->last;
	mas->depth = 1;
	mt_set_height(mas->tree, 1);
	rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
done:
	if (mt_is_node(root))
		mte_destroy_walk(mte_safe_root(root), mas->tree);
}

// Clears the bulk-loading repair flag once the last leaf holds enough.
static void mas_bulk_rebalance(struct ma_state *mas, unsigned char end, enum maple_type mt)
{
	if (!(mas->flags & MA_STATE_BULK))
		return;
	if (mte_is_root(mas->node))
		return;
	if (end > mt_min_slots[mt])
		mas->flags &= ~MA_STATE_REBALANCE;
}

// Rebuilds the leaf: in a new node in RCU mode, in place otherwise.
static void mas_wr_node_store(struct ma_wr_state *wr_mas, unsigned char new_end)
{
	struct ma_state *mas = wr_mas->mas;
	void __rcu **dst_slots;
	unsigned long *dst_pivots;
	unsigned char dst_offset, offset_end = wr_mas->offset_end;
	struct maple_node reuse, *newnode;
	unsigned char copy_size, node_pivots = mt_pivots[wr_mas->type];
	bool in_rcu = mt_in_rcu(mas->tree);
	unsigned char height = mt_height(mas->tree);

	if (mas->last == wr_mas->end_piv)
		offset_end++; // the slot is wholly overwritten
	else if (unlikely(wr_mas->r_max == ULONG_MAX))
		mas_bulk_rebalance(mas, mas->end, wr_mas->type);

	if (in_rcu) {
		newnode = mas_pop_node(mas);
	} else {
		memset(&reuse, 0, sizeof(struct maple_node));
		newnode = &reuse;
	}
	newnode->parent = mas_mn(mas)->parent;
	dst_pivots = ma_pivots(newnode, wr_mas->type);
	dst_slots = ma_slots(newnode, wr_mas->type);
	memcpy(dst_pivots, wr_mas->pivots, sizeof(unsigned long) * mas->offset);
	memcpy(dst_slots, wr_mas->slots, sizeof(void *) * mas->offset);

	if (wr_mas->r_min < mas->index) {
		RCU_INIT_POINTER(dst_slots[mas->offset], wr_mas->content);
		dst_pivots[mas->offset++] = mas->index - 1;
	}
	if (mas->offset < node_pivots)
		dst_pivots[mas->offset] = mas->last;
	RCU_INIT_POINTER(dst_slots[mas->offset], wr_mas->entry);

	if (offset_end <= mas->end) {
		dst_offset = mas->offset + 1;
		copy_size = mas->end - offset_end + 1;
		memcpy(dst_slots + dst_offset, wr_mas->slots + offset_end, sizeof(void *) * copy_size);
		if (copy_size > 1) {
			unsigned char npiv = copy_size - 1;

			if (dst_offset + npiv > node_pivots)
				npiv = node_pivots - dst_offset;
			memcpy(dst_pivots + dst_offset, wr_mas->pivots + offset_end, sizeof(unsigned long) * npiv);
		}
		if (new_end < node_pivots)
			dst_pivots[new_end] = mas->max;
	}
	mas_leaf_set_meta(newnode, maple_leaf, new_end);

	if (in_rcu) {
		struct maple_enode *old_enode = mas->node;

		mas->node = mt_mk_node(newnode, wr_mas->type);
		mas_replace_node(mas, old_enode, height);
	} else {
		memcpy(wr_mas->node, newnode, sizeof(struct maple_node));
	}
	mas_update_gap(mas);
	mas->end = new_end;
}

// The store touches exactly two slots, or (outside RCU mode) the end of
// one, all of the next and the start of a third.
static void mas_wr_slot_store(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char offset = mas->offset;
	void __rcu **slots = wr_mas->slots;
	bool gap = false;

	gap |= !mt_slot(slots, offset);
	gap |= !mt_slot(slots, offset + 1);

	if (wr_mas->offset_end - offset == 1) {
		if (mas->index == wr_mas->r_min) {
			rcu_assign_pointer(slots[offset], wr_mas->entry);
			wr_mas->pivots[offset] = mas->last;
		} else {
			rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
			wr_mas->pivots[offset] = mas->index - 1;
			mas->offset++;
		}
	} else {
		WARN_ON_ONCE(mt_in_rcu(mas->tree));
		gap |= !mt_slot(slots, offset + 2);
		rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
		wr_mas->pivots[offset] = mas->index - 1;
		wr_mas->pivots[offset + 1] = mas->last;
		mas->offset++;
	}
	if (!wr_mas->entry || gap)
		mas_update_gap(mas);
}

// The store starts in the last used slot and the new data still fits.
static void mas_wr_append(struct ma_wr_state *wr_mas, unsigned char new_end)
{
	struct ma_state *mas = wr_mas->mas;
	void __rcu **slots = wr_mas->slots;
	unsigned char end = mas->end;

	if (new_end < mt_pivots[wr_mas->type]) {
		wr_mas->pivots[new_end] = wr_mas->pivots[end];
		ma_set_meta(wr_mas->node, wr_mas->type, 0, new_end);
	}
	if (new_end == end + 1) {
		if (mas->last == wr_mas->r_max) {
			// The new range ends the old one.
			rcu_assign_pointer(slots[new_end], wr_mas->entry);
			wr_mas->pivots[end] = mas->index - 1;
			mas->offset = new_end;
		} else {
			// The new range starts the old one.
			rcu_assign_pointer(slots[new_end], wr_mas->content);
			wr_mas->pivots[end] = mas->last;
			rcu_assign_pointer(slots[end], wr_mas->entry);
		}
	} else {
		// The new range lies inside the old one.
		rcu_assign_pointer(slots[new_end], wr_mas->content);
		wr_mas->pivots[end + 1] = mas->last;
		rcu_assign_pointer(slots[end + 1], wr_mas->entry);
		wr_mas->pivots[end] = mas->index - 1;
		mas->offset = end + 1;
	}
	mas->end = new_end;
	if (!wr_mas->content || !wr_mas->entry)
		mas_update_gap(mas);
}

// Split and rebalance work on a big node built from the leaf.
static noinline void mas_wr_bnode(struct ma_wr_state *wr_mas)
{
	struct maple_big_node b_node;
	enum store_type type = wr_mas->mas->store_type;

	memset(&b_node, 0, sizeof(struct maple_big_node));
	mas_store_b_node(wr_mas, &b_node, wr_mas->offset_end);
	WARN_ON_ONCE(type != wr_rebalance && type != wr_split_store);
	if (type == wr_rebalance)
		mas_rebalance(wr_mas->mas, &b_node);
	else
		mas_split(wr_mas->mas, &b_node);
}

void mas_wr_store_entry(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end = 0;

	switch (mas->store_type) {
	case wr_exact_fit:
	case wr_append:
	case wr_slot_store:
	case wr_node_store:
	case wr_split_store:
	case wr_rebalance:
		new_end = mas_wr_new_end(wr_mas);
		break;
	default:
		break;
	}

	switch (mas->store_type) {
	case wr_invalid:
		BUG();
	case wr_new_root:
		mas_new_root(mas, wr_mas->entry);
		break;
	case wr_store_root:
		mas_store_root(mas, wr_mas->entry);
		break;
	case wr_exact_fit:
		rcu_assign_pointer(wr_mas->slots[mas->offset], wr_mas->entry);
		if (!!wr_mas->entry ^ !!wr_mas->content)
			mas_update_gap(mas);
		break;
	case wr_append:
		mas_wr_append(wr_mas, new_end);
		break;
	case wr_slot_store:
		mas_wr_slot_store(wr_mas);
		break;
	case wr_node_store:
		mas_wr_node_store(wr_mas, new_end);
		break;
	case wr_spanning_store:
		mas_wr_spanning_store(wr_mas);
		break;
	case wr_split_store:
	case wr_rebalance:
		mas_wr_bnode(wr_mas);
		break;
	}
}
