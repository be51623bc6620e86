// Maple tree: destroying whole node trees and duplicating a tree node for
// node.
#include "maple_tree_internal.h"

// Marks a node dead and records what freeing it later needs.
static void mte_mark_dead(struct maple_enode *enode, struct maple_enode *parent, unsigned char slot)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);

	mte_set_node_dead(enode);
	node->type = type;
	node->piv_parent = parent;
	node->parent_slot = slot;
	node->slot_len = 0;
}

// First pass, without stack or recursion: marks every node below and
// including top dead, records kind, parent and slot, and turns the child
// slots of every internal node into plain node addresses.
static void mt_destroy_mark(struct maple_enode *top)
{
	struct maple_enode *cur = top;
	unsigned char pos = 0;

	mte_mark_dead(top, top, 0);
	if (ma_is_leaf(mte_node_type(top)))
		return;
	for (;;) {
		struct maple_node *node = mte_to_node(cur);
		void __rcu **slots = ma_slots(node, node->type);
		unsigned char count = mt_slots[node->type];
		struct maple_enode *child;

		if (pos < count) {
			child = (struct maple_enode *)slots[pos];
			if (mt_slot_is_node(child)) {
				mte_mark_dead(child, cur, pos);
				WRITE_ONCE(slots[pos], (void *)mte_to_node(child));
				node->slot_len = pos + 1;
				if (!ma_is_leaf(mte_node_type(child))) {
					cur = mt_mk_node(mte_to_node(child), mte_node_type(child));
					pos = 0;
					continue;
				}
				pos++;
				continue;
			}
		}
		// Every child handled: go back up.
		if (mte_to_node(cur) == mte_to_node(top))
			return;
		pos = node->parent_slot + 1;
		cur = node->piv_parent;
	}
}

// Second pass over a marked tree: frees the children of each node in one
// bulk call once their own children are gone, then the top.
static void mt_destroy_free(struct maple_node *top)
{
	struct maple_node *cur = top;
	unsigned char pos = 0;

	if (ma_is_leaf(top->type))
		goto free_top;
	for (;;) {
		void __rcu **slots = ma_slots(cur, cur->type);

		if (pos < cur->slot_len) {
			struct maple_node *child = (struct maple_node *)slots[pos];

			if (!ma_is_leaf(child->type)) {
				cur = child;
				pos = 0;
				continue;
			}
			pos++;
			continue;
		}
		kmem_cache_free_bulk(maple_node_cache, cur->slot_len, (void **)slots);
		if (cur == top)
			break;
		{
			struct maple_node *parent = mte_to_node(cur->piv_parent);

			pos = cur->parent_slot + 1;
			cur = parent;
		}
	}
free_top:
	kmem_cache_free(maple_node_cache, top);
}

// Frees a marked tree after a grace period.
static void mt_free_walk(struct rcu_callback *head)
{
	struct maple_node *node = (struct maple_node *)((char *)head - __builtin_offsetof(struct maple_node, rcu));

	mt_destroy_free(node);
}

// Frees the node tree below enode (already detached from the tree).
void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt)
{
	struct maple_node *node = mte_to_node(enode);

	mt_destroy_mark(enode);
	if (mt_in_rcu(mt))
		call_rcu(&node->rcu, mt_free_walk);
	else
		mt_destroy_free(node);
}

void __mt_destroy(struct maple_tree *mt)
{
	void *root = mt->root;

	rcu_assign_pointer(mt->root, nullptr);
	mt->tree_flags &= ~MT_FLAGS_HEIGHT_MASK;
	if (mt_is_node(root))
		mte_destroy_walk(mte_safe_root(root), mt);
}

void mtree_destroy(struct maple_tree *mt)
{
	mtree_lock(mt);
	__mt_destroy(mt);
	mtree_unlock(mt);
}

// Copies a node whole; the copy's parent word names the new parent.
static void mas_copy_node(struct ma_state *mas, struct ma_state *new_mas, struct maple_node *parent)
{
	struct maple_node *node = mte_to_node(mas->node);
	struct maple_node *new_node = mte_to_node(new_mas->node);
	unsigned long val;

	memcpy(new_node, node, sizeof(struct maple_node));
	val = (unsigned long)node->parent & MAPLE_NODE_MASK;
	new_node->parent = (struct maple_pnode *)(val | (unsigned long)parent);
}

// Allocates the children of the copied internal node in one bulk call.
static void mas_dup_alloc(struct ma_state *mas, struct ma_state *new_mas, gfp_t gfp)
{
	struct maple_node *node = mte_to_node(mas->node);
	struct maple_node *new_node = mte_to_node(new_mas->node);
	enum maple_type type = mte_node_type(mas->node);
	void __rcu **new_slots = ma_slots(new_node, type);
	void __rcu **slots = ma_slots(node, type);
	unsigned char count, i;
	int got;

	count = mas_data_end(mas) + 1;
	got = kmem_cache_alloc_bulk_noprof(maple_node_cache, gfp, count, (void **)new_slots);
	if (got < count) {
		if (got > 0)
			kmem_cache_free_bulk(maple_node_cache, got, (void **)new_slots);
		memset(new_slots, 0, count * sizeof(void *));
		mas_set_err(mas, -ENOMEM);
		return;
	}
	// Each copy carries the kind bits of the slot it mirrors.
	for (i = 0; i < count; i++) {
		unsigned long val = (unsigned long)mt_slot(slots, i) & MAPLE_NODE_MASK;

		new_slots[i] = (void *)((unsigned long)new_slots[i] | val);
	}
}

// Frees a partial copy, from the deepest rightmost copied node upwards.
// Children to the right of the failed node were allocated but never
// filled, so only the copied subtrees on the left are walked into.
static void mas_dup_free(struct ma_state *mas)
{
	struct maple_node *node;
	enum maple_type type;
	void __rcu **slots;
	unsigned char count, i;

	if (mas_is_none(mas))
		return;
	while (!mte_is_root(mas->node)) {
		mas_ascend(mas);
		if (mas->offset) {
			mas->offset--;
			do {
				mas_descend(mas);
				mas->offset = mas_data_end(mas);
			} while (!mte_is_leaf(mas->node));
			mas_ascend(mas);
		}
		node = mte_to_node(mas->node);
		type = mte_node_type(mas->node);
		slots = ma_slots(node, type);
		count = mas_data_end(mas) + 1;
		for (i = 0; i < count; i++)
			slots[i] = (void *)((unsigned long)slots[i] & ~(unsigned long)MAPLE_NODE_MASK);
		kmem_cache_free_bulk(maple_node_cache, count, (void **)slots);
	}
	kmem_cache_free(maple_node_cache, mte_to_node(mas->node));
}

static void mas_dup_build(struct ma_state *mas, struct ma_state *new_mas, gfp_t gfp)
{
	struct maple_node *node, *parent = nullptr;
	struct maple_enode *root;
	enum maple_type type;

	mas_start(mas);
	if (mas_is_ptr(mas) || mas_is_none(mas)) {
		root = (struct maple_enode *)mas->tree->root;
		goto set_new_tree;
	}
	node = (struct maple_node *)kmem_cache_alloc_noprof(maple_node_cache, gfp);
	if (!node) {
		new_mas->status = ma_none;
		mas_set_err(mas, -ENOMEM);
		return;
	}
	type = mte_node_type(mas->node);
	root = mt_mk_node(node, type);
	new_mas->node = root;
	new_mas->status = ma_active;
	new_mas->min = 0;
	new_mas->max = ULONG_MAX;
	root = mte_mk_root(root);
	for (;;) {
		mas_copy_node(mas, new_mas, parent);
		if (!mte_is_leaf(mas->node)) {
			mas_dup_alloc(mas, new_mas, gfp);
			if (unlikely(mas_is_err(mas)))
				return;
		} else {
			if (mas->max == ULONG_MAX)
				goto done;
			do {
				mas_ascend(mas);
				mas_ascend(new_mas);
			} while (mas->offset == mas_data_end(mas));
			mas->offset++;
			new_mas->offset++;
		}
		mas_descend(mas);
		parent = mte_to_node(new_mas->node);
		mas_descend(new_mas);
		mas->offset = 0;
		new_mas->offset = 0;
	}
done:
	mte_to_node(root)->parent = mas_tree_parent(new_mas);
set_new_tree:
	new_mas->tree->tree_flags = mas->tree->tree_flags;
	rcu_assign_pointer(new_mas->tree->root, root);
}

int __mt_dup(struct maple_tree *mt, struct maple_tree *new_tree, gfp_t gfp)
{
	int ret = 0;
	MA_STATE(mas, mt, 0, 0);
	MA_STATE(new_mas, new_tree, 0, 0);

	if ((mt->tree_flags ^ new_tree->tree_flags) & ~MT_FLAGS_HEIGHT_MASK)
		return -EINVAL;
	if (new_tree->root)
		return -EINVAL;
	mas_dup_build(&mas, &new_mas, gfp);
	if (unlikely(mas_is_err(&mas))) {
		ret = mt_err(mas.node);
		if (ret == -ENOMEM)
			mas_dup_free(&new_mas);
	}
	return ret;
}

int mtree_dup(struct maple_tree *mt, struct maple_tree *new_tree, gfp_t gfp)
{
	int ret;

	mtree_lock(new_tree);
	mtree_lock(mt);
	ret = __mt_dup(mt, new_tree, gfp);
	mtree_unlock(mt);
	mtree_unlock(new_tree);
	return ret;
}
