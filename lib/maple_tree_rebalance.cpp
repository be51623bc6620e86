// Maple tree: stores that rebuild more than one node. Data of a level is
// gathered in a big node, split into up to three new nodes, and the new
// subtree is published with one pointer store.
#include "maple_tree_internal.h"

struct maple_subtree_state {
	struct ma_state *orig_l; // old left side of the current level
	struct ma_state *orig_r; // old right side of the current level
	struct ma_state *l;      // new left node
	struct ma_state *m;      // new middle node
	struct ma_state *r;      // new right node
	struct maple_big_node *bn;
};

static inline bool mas_is_root_limits(const struct ma_state *mas) { return !mas->min && mas->max == ULONG_MAX; }

static struct maple_enode *mas_new_ma_node(struct ma_state *mas, struct maple_big_node *b_node)
{
	return mt_mk_node(mas_pop_node(mas), b_node->type);
}

// Copies slots [mas_start, mas_end] of the cursor's node into the big node
// at mab_start; the big node's end becomes the count of positions used.
void mas_mab_cp(struct ma_state *mas, unsigned char mas_start, unsigned char mas_end, struct maple_big_node *b_node,
		unsigned char mab_start)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots = ma_pivots(node, mt);
	void __rcu **slots;
	unsigned char i = mas_start, j = mab_start, piv_end;

	if (j >= MAPLE_BIG_NODE_SLOTS - 2) {
		WARN_ON_ONCE(1);
		return;
	}
	if (!i) {
		b_node->pivot[j] = pivots[i++];
		if (unlikely(i > mas_end))
			goto complete;
		j++;
	}
	piv_end = mas_end < mt_pivots[mt] ? mas_end : mt_pivots[mt];
	for (; i < piv_end; i++, j++) {
		// Bounded by the big node; correct operation never gets there.
		if (WARN_ON_ONCE(j >= MAPLE_BIG_NODE_SLOTS - 2))
			break;
		b_node->pivot[j] = pivots[i];
		if (unlikely(!b_node->pivot[j]))
			goto complete;
		if (unlikely(mas->max == b_node->pivot[j]))
			goto complete;
	}
	b_node->pivot[j] = mas_safe_pivot(mas, pivots, i, mt);
complete:
	b_node->end = ++j;
	j -= mab_start;
	slots = ma_slots(node, mt);
	memcpy(b_node->slot + mab_start, slots + mas_start, sizeof(void *) * j);
	if (!ma_is_leaf(mt) && mt_is_alloc(mas->tree))
		memcpy(b_node->gap + mab_start, ma_gaps(node, mt) + mas_start, sizeof(unsigned long) * j);
}

// Copies big-node positions [mab_start, mab_end] into the cursor's (new)
// node; new_max makes the last pivot copied the node's max.
static void mab_mas_cp(struct maple_big_node *b_node, unsigned char mab_start, unsigned char mab_end,
		       struct ma_state *mas, bool new_max)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mte_to_node(mas->node);
	void __rcu **slots = ma_slots(node, mt);
	unsigned long *pivots = ma_pivots(node, mt);
	unsigned char i = mab_start, j = 0, end;
	unsigned long last_piv;

	if (mab_end - mab_start >= mt_slots[mt])
		mab_end = mab_start + mt_slots[mt] - 1;
	do {
		last_piv = b_node->pivot[i];
		if (j < mt_pivots[mt])
			pivots[j] = last_piv;
		j++;
		i++;
	} while (i <= mab_end && likely(b_node->pivot[i]));

	memcpy(slots, b_node->slot + mab_start, sizeof(void *) * (i - mab_start));
	if (new_max)
		mas->max = last_piv;
	end = j - 1;
	if (likely(!ma_is_leaf(mt) && mt_is_alloc(mas->tree))) {
		unsigned long max_gap = 0, *gaps = ma_gaps(node, mt);
		unsigned char offset = 0;

		do {
			gaps[--j] = b_node->gap[--i];
			if (gaps[j] > max_gap) {
				offset = j;
				max_gap = gaps[j];
			}
		} while (j);
		ma_set_meta(node, mt, offset, end);
	} else {
		mas_leaf_set_meta(node, mt, end);
	}
}

static void mab_shift_right(struct maple_big_node *b_node, unsigned char shift)
{
	unsigned long size = b_node->end * sizeof(unsigned long);

	memmove(b_node->pivot + shift, b_node->pivot, size);
	memmove(b_node->slot + shift, b_node->slot, size);
	if (b_node->type == maple_arange)
		memmove(b_node->gap + shift, b_node->gap, size);
}

// Appends a new node with its max and largest gap to the big node.
static void mab_set_b_end(struct maple_big_node *b_node, struct ma_state *mas, struct maple_enode *entry)
{
	if (!entry)
		return;
	b_node->slot[b_node->end] = entry;
	if (mt_is_alloc(mas->tree))
		b_node->gap[b_node->end] = mas_max_gap(mas);
	b_node->pivot[b_node->end++] = mas->max;
}

// Builds the big node from the leaf with the store applied; its end is the
// last position used.
void mas_store_b_node(struct ma_wr_state *wr_mas, struct maple_big_node *b_node, unsigned char offset_end)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char slot, b_end = 0;
	unsigned long piv;
	void *tail;

	b_node->type = wr_mas->type;
	slot = mas->offset;
	if (slot) {
		mas_mab_cp(mas, 0, slot - 1, b_node, 0);
		b_end = b_node->end;
		piv = b_node->pivot[b_end - 1];
	} else {
		piv = mas->min - 1;
	}
	if (piv + 1 < mas->index) {
		// The head of the old range stays.
		b_node->slot[b_end] = (struct maple_enode *)wr_mas->content;
		b_node->pivot[b_end++] = mas->index - 1;
	}
	mas->offset = b_end;
	b_node->slot[b_end] = (struct maple_enode *)wr_mas->entry;
	b_node->pivot[b_end] = mas->last;
	if (mas->last >= mas->max)
		goto b_end;

	piv = mas_safe_pivot(mas, wr_mas->pivots, offset_end, wr_mas->type);
	if (offset_end >= mas->end)
		piv = mas->max;
	if (piv > mas->last) {
		// The tail of the old range stays.
		if (piv == ULONG_MAX && (mas->flags & MA_STATE_BULK) && !mte_is_root(mas->node) &&
		    b_end > mt_min_slots[b_node->type])
			mas->flags &= ~MA_STATE_REBALANCE;
		tail = mt_slot(wr_mas->slots, offset_end);
		b_node->slot[++b_end] = (struct maple_enode *)tail;
		b_node->pivot[b_end] = piv;
	}
	slot = offset_end + 1;
	if (slot > mas->end)
		goto b_end;
	mas_mab_cp(mas, slot, mas->end + 1, b_node, ++b_end);
	b_node->end--;
	return;
b_end:
	b_node->end = b_end;
}

// Avoids ending a node on an empty position.
static unsigned char mab_no_null_split(struct maple_big_node *b_node, unsigned char split, unsigned char slot_count)
{
	if (!b_node->slot[split]) {
		if (split < slot_count - 1 && (b_node->end - split) > mt_min_slots[b_node->type])
			split++;
		else
			split--;
	}
	return split;
}

static bool mab_middle_node(struct maple_big_node *b_node, unsigned char split, unsigned char slot_count)
{
	unsigned char size = b_node->end;

	if (size >= slot_count * 2)
		return true;
	if (!b_node->slot[split] && size >= 2 * slot_count - 1)
		return true;
	return false;
}

// Split point of the big node (and the middle split of a three-way split).
static unsigned char mab_calc_split(struct ma_state *mas, struct maple_big_node *bn, unsigned char *mid_split)
{
	unsigned char b_end = bn->end;
	unsigned char split = b_end / 2;
	unsigned char slot_count = mt_slots[bn->type];

	if (unlikely(mas->flags & MA_STATE_BULK)) {
		// Bulk loading fills to the left.
		*mid_split = 0;
		split = b_end - mt_min_slots[bn->type];
		if (!ma_is_leaf(bn->type))
			return split;
		mas->flags |= MA_STATE_REBALANCE;
		if (!bn->slot[split])
			split--;
		return split;
	}
	*mid_split = 0;
	if (unlikely(mab_middle_node(bn, split, slot_count))) {
		split = b_end / 3;
		*mid_split = split * 2;
	}
	split = mab_no_null_split(bn, split, slot_count);
	if (unlikely(*mid_split))
		*mid_split = mab_no_null_split(bn, *mid_split, slot_count);
	return split;
}

static void mas_set_split_parent(struct ma_state *mas, struct maple_enode *left, struct maple_enode *right,
				 unsigned char *slot, unsigned char split)
{
	if (mas_is_none(mas))
		return;
	if (*slot <= split)
		mte_set_parent(mas->node, left, *slot);
	else if (right)
		mte_set_parent(mas->node, right, *slot - split - 1);
	(*slot)++;
}

// Splits the big node into the two new nodes of the level (left and right).
static void mast_split_data(struct maple_subtree_state *mast, struct ma_state *mas, unsigned char split)
{
	unsigned char p_slot;

	mab_mas_cp(mast->bn, 0, split, mast->l, true);
	ma_pivots(mte_to_node(mast->r->node), mte_node_type(mast->r->node))[0] = mast->r->max;
	mab_mas_cp(mast->bn, split + 1, mast->bn->end, mast->r, false);
	mast->l->offset = mte_parent_slot(mas->node);
	mast->l->max = mast->bn->pivot[split];
	mast->r->min = mast->l->max + 1;
	if (mte_is_leaf(mas->node))
		return;
	p_slot = mast->orig_l->offset;
	mas_set_split_parent(mast->orig_l, mast->l->node, mast->r->node, &p_slot, split);
	mas_set_split_parent(mast->orig_r, mast->l->node, mast->r->node, &p_slot, split);
}

// Builds the parent level's big node: the parent's slots around the old
// node (skip of them replaced) with the new left and right nodes.
static void mast_fill_bnode(struct maple_subtree_state *mast, struct ma_state *mas, unsigned char skip)
{
	bool cp = true;
	unsigned char split;

	memset(mast->bn, 0, sizeof(struct maple_big_node));
	if (mte_is_root(mas->node))
		cp = false;
	else
		mas_ascend(mas);

	if (cp && mast->l->offset)
		mas_mab_cp(mas, 0, mast->l->offset - 1, mast->bn, 0);
	split = mast->bn->end;
	mab_set_b_end(mast->bn, mast->l, mast->l->node);
	mast->r->offset = mast->bn->end;
	mab_set_b_end(mast->bn, mast->r, mast->r->node);
	if (mast->bn->pivot[mast->bn->end - 1] == mas->max)
		cp = false;
	if (cp)
		mas_mab_cp(mas, split + skip, mt_slots[mte_node_type(mas->node)] - 1, mast->bn, mast->bn->end);
	mast->bn->end--;
	mast->bn->type = mte_node_type(mas->node);
}

// The last node of a split: the big node fits one node (possibly the new
// root).
static void mas_split_final_node(struct maple_subtree_state *mast, struct ma_state *mas, unsigned char height)
{
	struct maple_enode *ancestor;

	if (mte_is_root(mas->node)) {
		mast->bn->type = mt_is_alloc(mas->tree) ? maple_arange : maple_range;
		mas->depth = height;
	}
	ancestor = mas_new_ma_node(mas, mast->bn);
	mte_set_parent(mast->l->node, ancestor, mast->l->offset);
	mte_set_parent(mast->r->node, ancestor, mast->r->offset);
	mte_to_node(ancestor)->parent = mas_mn(mas)->parent;
	mast->l->node = ancestor;
	mab_mas_cp(mast->bn, 0, mast->bn->end, mast->l, true);
	mas->offset = mast->bn->end - 1;
}

// Tries to end a split by sharing the data with a sibling that has room.
static bool mas_push_data(struct ma_state *mas, unsigned char height, struct maple_subtree_state *mast, bool left)
{
	unsigned char slot_total = mast->bn->end;
	unsigned char end, space, split;
	struct ma_state tmp_mas = *mas;

	tmp_mas.depth = mast->l->depth;
	if (left && !mas_prev_sibling(&tmp_mas))
		return false;
	if (!left && !mas_next_sibling(&tmp_mas))
		return false;

	end = mas_data_end(&tmp_mas);
	slot_total += end;
	space = 2 * mt_slots[mte_node_type(mas->node)] - 2;
	if (ma_is_leaf(mast->bn->type))
		space--;
	if (mas->max == ULONG_MAX)
		space--;
	if (slot_total >= space)
		return false;

	mast->bn->end++;
	if (left) {
		mab_shift_right(mast->bn, end + 1);
		mas_mab_cp(&tmp_mas, 0, end, mast->bn, 0);
		mast->bn->end = slot_total + 1;
	} else {
		mas_mab_cp(&tmp_mas, 0, end, mast->bn, mast->bn->end);
		mast->bn->end--;
	}

	split = mt_slots[mast->bn->type] - 2;
	if (left) {
		*mas = tmp_mas;
		tmp_mas.node = mast->l->node;
		*mast->l = tmp_mas;
	} else {
		tmp_mas.node = mast->r->node;
		*mast->r = tmp_mas;
		split = slot_total - split;
	}
	split = mab_no_null_split(mast->bn, split, mt_slots[mast->bn->type]);
	if (left)
		mast->orig_l->offset += end + 1;

	mast_split_data(mast, mas, split);
	mast_fill_bnode(mast, mas, 2);
	mas_split_final_node(mast, mas, height + 1);
	return true;
}

void mas_split(struct ma_state *mas, struct maple_big_node *b_node)
{
	struct maple_subtree_state mast;
	unsigned char height = 0;
	unsigned char mid_split, split = 0;
	struct maple_enode *old;

	MA_STATE(l_mas, mas->tree, mas->index, mas->last);
	MA_STATE(r_mas, mas->tree, mas->index, mas->last);
	MA_STATE(prev_l_mas, mas->tree, mas->index, mas->last);
	MA_STATE(prev_r_mas, mas->tree, mas->index, mas->last);

	mast.l = &l_mas;
	mast.r = &r_mas;
	mast.m = nullptr;
	mast.orig_l = &prev_l_mas;
	mast.orig_r = &prev_r_mas;
	mast.bn = b_node;
	prev_l_mas.status = prev_r_mas.status = ma_none;

	mas->depth = mt_height(mas->tree);
	while (height++ <= mas->depth) {
		if (mt_slots[b_node->type] > b_node->end) {
			mas_split_final_node(&mast, mas, height);
			break;
		}
		l_mas = r_mas = *mas;
		l_mas.node = mas_new_ma_node(mas, b_node);
		r_mas.node = mas_new_ma_node(mas, b_node);
		// Stop early when a sibling can take some of the data.
		if (mas_push_data(mas, height, &mast, true))
			break;
		if (mas_push_data(mas, height, &mast, false))
			break;
		split = mab_calc_split(mas, b_node, &mid_split);
		mast_split_data(&mast, mas, split);
		mast.r->max = mas->max;
		mast_fill_bnode(&mast, mas, 1);
		prev_l_mas = *mast.l;
		prev_r_mas = *mast.r;
	}

	old = mas->node;
	mas->node = l_mas.node;
	mas_wmb_replace(mas, old, mas->depth);
	mtree_range_walk(mas);
}

// Subtree rebuild.

static void mas_node_or_none(struct ma_state *mas, struct maple_enode *enode)
{
	if (enode) {
		mas->node = enode;
		mas->status = ma_active;
	} else {
		mas->node = nullptr;
		mas->status = ma_none;
	}
}

// Takes the new nodes of a level: left, and right (and middle) when the
// data does not fit one node.
static unsigned char mas_mab_to_node(struct ma_state *mas, struct maple_big_node *b_node, struct maple_enode **left,
				     struct maple_enode **right, struct maple_enode **middle, unsigned char *mid_split)
{
	unsigned char split = 0;
	unsigned char slot_count = mt_slots[b_node->type];

	*left = mas_new_ma_node(mas, b_node);
	*right = nullptr;
	*middle = nullptr;
	*mid_split = 0;
	if (b_node->end < slot_count) {
		split = b_node->end;
	} else {
		split = mab_calc_split(mas, b_node, mid_split);
		*right = mas_new_ma_node(mas, b_node);
	}
	if (*mid_split)
		*middle = mas_new_ma_node(mas, b_node);
	return split;
}

static void mte_mid_split_check(struct maple_enode **l, struct maple_enode **r, struct maple_enode *right,
				unsigned char slot, unsigned char *split, unsigned char mid_split)
{
	if (*r == right)
		return;
	if (slot < mid_split)
		return;
	*l = *r;
	*r = right;
	*split = mid_split;
}

// Gives the nodes made at the level below their new parents.
static void mast_set_split_parents(struct maple_subtree_state *mast, struct maple_enode *left,
				   struct maple_enode *middle, struct maple_enode *right, unsigned char split,
				   unsigned char mid_split)
{
	unsigned char slot;
	struct maple_enode *l = left;
	struct maple_enode *r = right;

	if (mas_is_none(mast->l))
		return;
	if (middle)
		r = middle;
	slot = mast->l->offset;
	mte_mid_split_check(&l, &r, right, slot, &split, mid_split);
	mas_set_split_parent(mast->l, l, r, &slot, split);
	mte_mid_split_check(&l, &r, right, slot, &split, mid_split);
	mas_set_split_parent(mast->m, l, r, &slot, split);
	mte_mid_split_check(&l, &r, right, slot, &split, mid_split);
	mas_set_split_parent(mast->r, l, r, &slot, split);
}

static void mast_cp_to_nodes(struct maple_subtree_state *mast, struct maple_enode *left, struct maple_enode *middle,
			     struct maple_enode *right, unsigned char split, unsigned char mid_split)
{
	bool new_lmax = true;

	mas_node_or_none(mast->l, left);
	mas_node_or_none(mast->m, middle);
	mas_node_or_none(mast->r, right);

	mast->l->min = mast->orig_l->min;
	if (split == mast->bn->end) {
		mast->l->max = mast->orig_r->max;
		new_lmax = false;
	}
	mab_mas_cp(mast->bn, 0, split, mast->l, new_lmax);
	if (middle) {
		mab_mas_cp(mast->bn, 1 + split, mid_split, mast->m, true);
		mast->m->min = mast->bn->pivot[split] + 1;
		split = mid_split;
	}
	mast->r->max = mast->orig_r->max;
	if (right) {
		mab_mas_cp(mast->bn, 1 + split, mast->bn->end, mast->r, false);
		mast->r->min = mast->bn->pivot[split] + 1;
	}
}

// Moves both old sides one level up; the right side is positioned on the
// slot holding the right edge of the new nodes.
static void mast_ascend(struct maple_subtree_state *mast)
{
	MA_WR_STATE(wr_mas, mast->orig_r, nullptr);

	mas_ascend(mast->orig_l);
	mas_ascend(mast->orig_r);
	mast->orig_r->offset = 0;
	mast->orig_r->index = mast->r->max;
	if (mast->orig_r->last < mast->orig_r->index)
		mast->orig_r->last = mast->orig_r->index;
	mas_wr_walk_descend(&wr_mas);
}

static void mast_combine_cp_left(struct maple_subtree_state *mast)
{
	unsigned char l_slot = mast->orig_l->offset;

	if (!l_slot)
		return;
	mas_mab_cp(mast->orig_l, 0, l_slot - 1, mast->bn, 0);
}

static void mast_combine_cp_right(struct maple_subtree_state *mast)
{
	if (mast->bn->pivot[mast->bn->end - 1] >= mast->orig_r->max)
		return;
	mas_mab_cp(mast->orig_r, mast->orig_r->offset + 1, mt_slots[mte_node_type(mast->orig_r->node)],
		   mast->bn, mast->bn->end);
	mast->orig_r->last = mast->orig_r->max;
}

static void mast_rebalance_next(struct maple_subtree_state *mast)
{
	unsigned char b_end = mast->bn->end;

	mas_mab_cp(mast->orig_r, 0, mt_slots[mte_node_type(mast->orig_r->node)], mast->bn, b_end);
	mast->orig_r->last = mast->orig_r->max;
}

static void mast_rebalance_prev(struct maple_subtree_state *mast)
{
	unsigned char end = mas_data_end(mast->orig_l) + 1;
	unsigned char b_end = mast->bn->end;

	mab_shift_right(mast->bn, end);
	mas_mab_cp(mast->orig_l, 0, end - 1, mast->bn, 0);
	mast->l->min = mast->orig_l->min;
	mast->orig_l->index = mast->orig_l->min;
	mast->bn->end = end + b_end;
	mast->l->offset += end;
}

// Pull-in: makes a short level sufficient with the data of a neighbour
// node at the same depth; false when there is none.
static bool mast_spanning_rebalance(struct maple_subtree_state *mast)
{
	struct ma_state r_tmp = *mast->orig_r;
	struct ma_state l_tmp = *mast->orig_l;
	unsigned char depth = 0;

	do {
		mas_ascend(mast->orig_r);
		mas_ascend(mast->orig_l);
		depth++;
		if (mast->orig_r->offset < mas_data_end(mast->orig_r)) {
			mast->orig_r->offset++;
			do {
				mas_descend(mast->orig_r);
				mast->orig_r->offset = 0;
			} while (--depth);
			mast_rebalance_next(mast);
			*mast->orig_l = l_tmp;
			return true;
		} else if (mast->orig_l->offset != 0) {
			mast->orig_l->offset--;
			do {
				mas_descend(mast->orig_l);
				mast->orig_l->offset = mas_data_end(mast->orig_l);
			} while (--depth);
			mast_rebalance_prev(mast);
			*mast->orig_r = r_tmp;
			return true;
		}
	} while (!mte_is_root(mast->orig_r->node));

	*mast->orig_r = r_tmp;
	*mast->orig_l = l_tmp;
	return false;
}

static inline bool mast_sufficient(struct maple_subtree_state *mast)
{
	return mast->bn->end > mt_min_slots[mast->bn->type];
}

static inline bool mast_overflow(struct maple_subtree_state *mast)
{
	return mast->bn->end >= mt_slots[mte_node_type(mast->orig_l->node)];
}

// Rebuilds the levels from the cursor's leaf upwards; on entry the big
// node's end is the count of positions.
static void mas_spanning_rebalance(struct ma_state *mas, struct maple_subtree_state *mast, unsigned char count)
{
	unsigned char split, mid_split;
	unsigned char slot = 0;
	unsigned char new_height = 0;
	struct maple_enode *left = nullptr, *middle = nullptr, *right = nullptr;
	struct maple_enode *old_enode;

	MA_STATE(l_mas, mas->tree, mas->index, mas->index);
	MA_STATE(r_mas, mas->tree, mas->index, mas->last);
	MA_STATE(m_mas, mas->tree, mas->index, mas->index);

	mast->l = &l_mas;
	mast->m = &m_mas;
	mast->r = &r_mas;
	l_mas.status = r_mas.status = m_mas.status = ma_none;

	if ((mast->orig_l->min != 0 || mast->orig_r->max != ULONG_MAX) &&
	    unlikely(mast->bn->end <= mt_min_slots[mast->bn->type]))
		mast_spanning_rebalance(mast);

	l_mas.depth = 0;
	while (count--) {
		mast->bn->end--;
		mast->bn->type = mte_node_type(mast->orig_l->node);
		split = mas_mab_to_node(mas, mast->bn, &left, &right, &middle, &mid_split);
		mast_set_split_parents(mast, left, middle, right, split, mid_split);
		mast_cp_to_nodes(mast, left, middle, right, split, mid_split);
		new_height++;

		memset(mast->bn, 0, sizeof(struct maple_big_node));
		mast->bn->type = mte_node_type(left);
		l_mas.depth++;

		if (mas_is_root_limits(mast->l))
			goto new_root;

		mast_ascend(mast);
		// The next level's data is of the parent kind (gaps move with it).
		mast->bn->type = mte_node_type(mast->orig_l->node);
		mast_combine_cp_left(mast);
		l_mas.offset = mast->bn->end;
		mab_set_b_end(mast->bn, &l_mas, left);
		mab_set_b_end(mast->bn, &m_mas, middle);
		mab_set_b_end(mast->bn, &r_mas, right);
		mast_combine_cp_right(mast);
		mast->orig_l->last = mast->orig_l->max;

		if (mast_sufficient(mast)) {
			if (mast_overflow(mast))
				continue;
			if (mast->orig_l->node == mast->orig_r->node) {
				// The level fits one node that replaces the old one.
				slot = mast->l->offset;
				break;
			}
			continue;
		}
		// The old sides cover everything: a new root follows.
		if (mas_is_root_limits(mast->orig_l))
			break;
		mast_spanning_rebalance(mast);
		// Pulling in may need one more level.
		if (!count)
			count++;
	}

	l_mas.node = mt_mk_node(mas_pop_node(mas), mte_node_type(mast->orig_l->node));
	mab_mas_cp(mast->bn, 0, mast->bn->end - 1, &l_mas, true);
	l_mas.min = mast->orig_l->min;
	new_height++;
	mte_set_parent(left, l_mas.node, slot);
	if (middle)
		mte_set_parent(middle, l_mas.node, ++slot);
	if (right)
		mte_set_parent(right, l_mas.node, ++slot);

	if (mas_is_root_limits(mast->l)) {
new_root:
		mas_mn(mast->l)->parent = mas_tree_parent(mas);
		while (!mte_is_root(mast->orig_l->node))
			mast_ascend(mast);
	} else {
		mas_mn(&l_mas)->parent = mas_mn(mast->orig_l)->parent;
	}

	old_enode = mast->orig_l->node;
	mas->depth = l_mas.depth;
	mas->node = l_mas.node;
	mas->min = l_mas.min;
	mas->max = l_mas.max;
	mas->offset = l_mas.offset;
	mas_wmb_replace(mas, old_enode, new_height);
	mtree_range_walk(mas);
}

void mas_rebalance(struct ma_state *mas, struct maple_big_node *b_node)
{
	unsigned char empty_count = mt_height(mas->tree);
	struct maple_subtree_state mast;
	unsigned char shift, b_end = ++b_node->end;

	MA_STATE(l_mas, mas->tree, mas->index, mas->last);
	MA_STATE(r_mas, mas->tree, mas->index, mas->last);

	mast.orig_l = &l_mas;
	mast.orig_r = &r_mas;
	mast.bn = b_node;
	mast.bn->type = mte_node_type(mas->node);

	l_mas = r_mas = *mas;
	if (mas_next_sibling(&r_mas)) {
		mas_mab_cp(&r_mas, 0, mt_slots[mte_node_type(r_mas.node)], b_node, b_end);
		r_mas.last = r_mas.index = r_mas.max;
	} else {
		mas_prev_sibling(&l_mas);
		shift = mas_data_end(&l_mas) + 1;
		mab_shift_right(b_node, shift);
		mas->offset += shift;
		mas_mab_cp(&l_mas, 0, shift - 1, b_node, 0);
		b_node->end = shift + b_end;
		l_mas.index = l_mas.last = l_mas.min;
	}
	mas_spanning_rebalance(mas, &mast, empty_count);
}

// Extends a NULL spanning store over the empty ranges at both ends.
static void mas_extend_spanning_null(struct ma_wr_state *l_wr_mas, struct ma_wr_state *r_wr_mas)
{
	struct ma_state *r_mas = r_wr_mas->mas;
	struct ma_state *l_mas = l_wr_mas->mas;
	unsigned char l_slot = l_mas->offset;

	if (!l_wr_mas->content)
		l_mas->index = l_wr_mas->r_min;
	if (l_mas->index == l_wr_mas->r_min && l_slot && !mt_slot(l_wr_mas->slots, l_slot - 1)) {
		if (l_slot > 1)
			l_mas->index = l_wr_mas->pivots[l_slot - 2] + 1;
		else
			l_mas->index = l_mas->min;
		l_mas->offset = l_slot - 1;
	}

	if (!r_wr_mas->content) {
		if (r_mas->last < r_wr_mas->r_max)
			r_mas->last = r_wr_mas->r_max;
		r_mas->offset++;
	} else if (r_mas->last == r_wr_mas->r_max && r_mas->last < r_mas->max &&
		   !mt_slot(r_wr_mas->slots, r_mas->offset + 1)) {
		r_mas->last = mas_safe_pivot(r_mas, r_wr_mas->pivots, r_mas->offset + 1, r_wr_mas->type);
		if (r_mas->offset + 1 >= r_mas->end)
			r_mas->last = r_mas->max;
		r_mas->offset++;
	}
}

// Walks the write state down to the leaf holding index.
static void mas_wr_walk_index(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	for (;;) {
		mas_wr_walk_descend(wr_mas);
		wr_mas->content = mt_slot(wr_mas->slots, mas->offset);
		if (ma_is_leaf(wr_mas->type))
			return;
		mas->max = wr_mas->r_max;
		mas->min = wr_mas->r_min;
		mas->node = (struct maple_enode *)wr_mas->content;
		mas->offset = 0;
		mas->depth++;
	}
}

noinline void mas_wr_spanning_store(struct ma_wr_state *wr_mas)
{
	struct maple_subtree_state mast;
	struct maple_big_node b_node;
	struct ma_state *mas = wr_mas->mas;
	unsigned char height;

	MA_STATE(l_mas, nullptr, 0, 0);
	MA_STATE(r_mas, nullptr, 0, 0);
	MA_WR_STATE(r_wr_mas, &r_mas, wr_mas->entry);
	MA_WR_STATE(l_wr_mas, &l_mas, wr_mas->entry);

	if (unlikely(!mas->index && mas->last == ULONG_MAX)) {
		mas_new_root(mas, wr_mas->entry);
		return;
	}
	height = mt_height(mas->tree);

	// Right side: the leaf and slot of the first index after the store.
	r_mas = *mas;
	if (r_mas.last + 1)
		r_mas.last++;
	r_mas.index = r_mas.last;
	mas_wr_walk_index(&r_wr_mas);
	r_mas.last = r_mas.index = mas->last;

	// Left side.
	l_mas = *mas;
	mas_wr_walk_index(&l_wr_mas);

	if (!wr_mas->entry) {
		mas_extend_spanning_null(&l_wr_mas, &r_wr_mas);
		mas->offset = l_mas.offset;
		mas->index = l_mas.index;
		mas->last = l_mas.last = r_mas.last;
	}

	if (!l_mas.index && r_mas.last == ULONG_MAX) {
		mas_set_range(mas, 0, ULONG_MAX);
		mas_new_root(mas, wr_mas->entry);
		return;
	}

	memset(&b_node, 0, sizeof(struct maple_big_node));
	mas_store_b_node(&l_wr_mas, &b_node, l_mas.end);
	if (r_mas.max > r_mas.last && r_mas.offset <= r_mas.end)
		mas_mab_cp(&r_mas, r_mas.offset, r_mas.end, &b_node, b_node.end + 1);
	else
		b_node.end++;

	l_mas.index = l_mas.last = mas->index;
	mast.bn = &b_node;
	mast.orig_l = &l_mas;
	mast.orig_r = &r_mas;
	mas_spanning_rebalance(mas, &mast, height + 1);
}

// Subtree replacement.

// Publishes the cursor's node in place of old_enode and marks the old one dead.
static void mas_put_in_tree(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height)
{
	if (mte_is_root(mas->node)) {
		mas_mn(mas)->parent = mas_tree_parent(mas);
		rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
		mt_set_height(mas->tree, new_height);
	} else {
		unsigned char offset = mte_parent_slot(mas->node);
		void __rcu **slots = ma_slots(mte_parent(mas->node), mas_parent_type(mas, mas->node));

		rcu_assign_pointer(slots[offset], mas->node);
	}
	mte_set_node_dead(old_enode);
}

// Collects the children of parent whose parent word names it (at most
// max of them), then points every child of parent at it.
static int mas_adopt_level(struct maple_enode *parent, struct maple_enode **found, int n, int max)
{
	struct maple_node *node = mte_to_node(parent);
	enum maple_type type = mte_node_type(parent);
	void __rcu **slots = ma_slots(node, type);
	unsigned char offset;

	for (offset = 0; offset < mt_slots[type]; offset++) {
		struct maple_enode *child = (struct maple_enode *)mt_slot(slots, offset);

		if (!mt_slot_is_node(child))
			break;
		if (mte_parent(child) == node && n < max)
			found[n++] = child;
		mte_set_parent(child, parent, offset);
	}
	return n;
}

// Frees the old subtree below old_top: every node whose parent word still
// names its old parent was replaced; children adopted by new nodes stay.
static void mas_discard_old(struct ma_state *mas, struct maple_enode *old_top)
{
	struct {
		struct maple_enode *node;
		unsigned char pos;
	} stack[MAPLE_HEIGHT_MAX + 1];
	int sp = 0;

	stack[0].node = old_top;
	stack[0].pos = 0;
	while (sp >= 0) {
		struct maple_enode *enode = stack[sp].node;
		struct maple_node *node = mte_to_node(enode);
		enum maple_type type = mte_node_type(enode);
		bool pushed = false;

		if (!ma_is_leaf(type)) {
			void __rcu **slots = ma_slots(node, type);
			unsigned char offset;

			for (offset = stack[sp].pos; offset < mt_slots[type]; offset++) {
				struct maple_enode *child = (struct maple_enode *)mt_slot(slots, offset);

				if (!mt_slot_is_node(child))
					break;
				if (mte_parent(child) != node)
					continue;
				stack[sp].pos = offset + 1;
				BUG_ON(sp + 1 > (int)MAPLE_HEIGHT_MAX);
				sp++;
				stack[sp].node = child;
				stack[sp].pos = 0;
				pushed = true;
				break;
			}
		}
		if (pushed)
			continue;
		mte_set_node_dead(enode);
		mas_free(mas, enode);
		sp--;
	}
}

void mas_topiary_replace(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height)
{
	struct maple_enode *cur[3], *next[3];
	int i, n, ncur;

	mas_put_in_tree(mas, old_enode, new_height);

	// Adopt: new nodes level by level; every child points at its parent.
	cur[0] = mas->node;
	ncur = 1;
	while (!mte_is_leaf(cur[0])) {
		n = 0;
		for (i = 0; i < ncur; i++)
			n = mas_adopt_level(cur[i], next, n, 3);
		BUG_ON(n == 0);
		for (i = 0; i < n; i++)
			cur[i] = next[i];
		ncur = n;
	}

	mas_discard_old(mas, old_enode);
}

void mas_wmb_replace(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height)
{
	mas_topiary_replace(mas, old_enode, new_height);
	if (mte_is_leaf(mas->node))
		return;
	mas_update_gap(mas);
}

// Repairs a short last leaf after bulk loading by moving the upper part of
// its previous sibling into it.
void mas_destroy_rebalance(struct ma_state *mas, unsigned char end)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node reuse, *newnode, *parent, *new_left, *left, *node;
	struct maple_enode *eparent, *old_eparent, *old_left, *old_node;
	unsigned char offset, tmp, i, split = mt_slots[mt] / 2;
	void __rcu **l_slots, **slots;
	unsigned long *l_pivs, *pivs, gap;
	bool in_rcu = mt_in_rcu(mas->tree);
	unsigned char height = mt_height(mas->tree);
	enum maple_type pmt = mas_parent_type(mas, mas->node);
	struct ma_state l_mas = *mas;

	if (mte_is_root(mas->node) || !mte_parent_slot(mas->node))
		return;
	mas_prev_sibling(&l_mas);

	if (in_rcu) {
		newnode = mas_pop_node(mas);
	} else {
		memset(&reuse, 0, sizeof(reuse));
		newnode = &reuse;
	}
	node = mas_mn(mas);
	newnode->parent = node->parent;
	slots = ma_slots(newnode, mt);
	pivs = ma_pivots(newnode, mt);
	left = mas_mn(&l_mas);
	l_slots = ma_slots(left, mt);
	l_pivs = ma_pivots(left, mt);
	if (!l_slots[split])
		split++;
	tmp = mas_data_end(&l_mas) - split;

	// The slots of the left node after split go in front.
	for (i = 0; i < tmp; i++) {
		slots[i] = l_slots[split + 1 + i];
		pivs[i] = (i + 1 < tmp) ? l_pivs[split + 1 + i] : l_mas.max;
	}
	memcpy(slots + tmp, ma_slots(node, mt), sizeof(void *) * end);
	for (i = 0; i < end && tmp + i < mt_pivots[mt]; i++)
		pivs[tmp + i] = (i + 1 < end) ? ma_pivots(node, mt)[i] : mas->max;

	l_mas.max = l_pivs[split];
	mas->min = l_mas.max + 1;
	old_eparent = mt_mk_node(mte_parent(l_mas.node), pmt);
	tmp += end;
	if (!in_rcu) {
		unsigned char max_p = mt_pivots[mt];
		unsigned char max_s = mt_slots[mt];

		memcpy(node, newnode, sizeof(struct maple_node));
		mas_leaf_set_meta(node, mt, tmp - 1);
		ma_pivots(mte_to_node(old_eparent), pmt)[mte_parent_slot(l_mas.node)] = l_pivs[split];

		// Clear what moved out of the left node.
		i = split + 1;
		memset(l_pivs + i, 0, sizeof(unsigned long) * (max_p - i));
		memset(l_slots + i, 0, sizeof(void *) * (max_s - i));
		mas_leaf_set_meta(left, mt, split);
		eparent = old_eparent;
		goto done;
	}

	// RCU mode replaces both leaves and their parent.
	old_node = mas->node;
	old_left = l_mas.node;
	mas->node = mt_mk_node(newnode, mt);
	mas_leaf_set_meta(newnode, mt, tmp - 1);

	new_left = mas_pop_node(mas);
	new_left->parent = left->parent;
	memcpy(ma_slots(new_left, mt), l_slots, sizeof(void *) * (split + 1));
	memcpy(ma_pivots(new_left, mt), l_pivs, sizeof(unsigned long) * (split + 1));
	mas_leaf_set_meta(new_left, mt, split);
	l_mas.node = mt_mk_node(new_left, mt);

	offset = mte_parent_slot(mas->node);
	parent = mas_pop_node(mas);
	memcpy(parent, mte_to_node(old_eparent), sizeof(struct maple_node));
	slots = ma_slots(parent, pmt);
	pivs = ma_pivots(parent, pmt);
	RCU_INIT_POINTER(slots[offset], mas->node);
	RCU_INIT_POINTER(slots[offset - 1], l_mas.node);
	pivs[offset - 1] = l_mas.max;
	eparent = mt_mk_node(parent, pmt);
	mte_set_parent(mas->node, eparent, offset);
	mte_set_parent(l_mas.node, eparent, offset - 1);
done:
	if (mt_is_alloc(mas->tree)) {
		gap = mas_leaf_max_gap(mas);
		ma_gaps(mte_to_node(eparent), pmt)[mte_parent_slot(mas->node)] = gap;
		gap = mas_leaf_max_gap(&l_mas);
		ma_gaps(mte_to_node(eparent), pmt)[mte_parent_slot(l_mas.node)] = gap;
		{
			unsigned char off = 0, e = ma_meta_end(mte_to_node(eparent), pmt), k;
			unsigned long best = 0, *g = ma_gaps(mte_to_node(eparent), pmt);

			for (k = 0; k <= e; k++)
				if (g[k] >= best) {
					best = g[k];
					off = k;
				}
			ma_set_meta_gap(mte_to_node(eparent), off);
		}
	}
	mas_ascend(mas);
	if (in_rcu) {
		struct maple_enode *old_parent_enode = old_eparent;

		mas->node = eparent;
		if (mte_is_root(mas->node)) {
			mas_mn(mas)->parent = mas_tree_parent(mas);
			rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
			mt_set_height(mas->tree, height);
		} else {
			unsigned char poff = mte_parent_slot(mas->node);
			void __rcu **pslots = ma_slots(mte_parent(mas->node), pmt);

			rcu_assign_pointer(pslots[poff], mas->node);
		}
		mte_set_node_dead(old_parent_enode);
		mte_set_node_dead(old_left);
		mte_set_node_dead(old_node);
		// Every child of the new parent points at it.
		{
			struct maple_enode *unused[1];

			mas_adopt_level(mas->node, unused, 0, 0);
		}
		mas_free(mas, old_parent_enode);
		mas_free(mas, old_left);
		mas_free(mas, old_node);
	}
	mas_update_gap(mas);
}
