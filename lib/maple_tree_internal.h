// Shared internals of the maple tree files: node access, parent words,
// metadata, and the cursor steps every part of the tree uses.
#pragma once

#include <kavro/maple_tree.h>
#include <kavro/bug.h>
#include <kavro/string.h>
#include <kavro/slab.h>
#include <kavro/errno.h>

#define MA_ROOT_PARENT 1UL

static inline struct maple_node *mas_mn(const struct ma_state *mas) { return mte_to_node(mas->node); }

static inline void mas_set_err(struct ma_state *mas, long err)
{
	mas->node = (struct maple_enode *)mt_mk_err(err);
	mas->status = ma_error;
}

static inline bool mt_is_alloc(const struct maple_tree *mt) { return mt->tree_flags & MT_FLAGS_ALLOC_RANGE; }

static inline void mt_set_height(struct maple_tree *mt, unsigned char height)
{
	BUG_ON(height > MAPLE_HEIGHT_MAX);
	mt->tree_flags = (mt->tree_flags & ~MT_FLAGS_HEIGHT_MASK) | ((unsigned int)height << MT_FLAGS_HEIGHT_OFFSET);
}

static inline struct maple_enode *mte_mk_root(const struct maple_enode *node)
{
	return (struct maple_enode *)((unsigned long)node | 0x2);
}
static inline struct maple_enode *mte_safe_root(const void *node)
{
	return (struct maple_enode *)((unsigned long)node & ~0x2UL);
}

static inline void *mas_root(const struct ma_state *mas) { return rcu_dereference(mas->tree->root); }
static inline void *mas_root_locked(const struct ma_state *mas) { return mas->tree->root; }

// A slot value that refers to a node: bit 2 set and a node address.
static inline bool mt_slot_is_node(const void *v)
{
	unsigned long x = (unsigned long)v;
	return (x & 0x4) && (x & ~(unsigned long)MAPLE_NODE_MASK);
}

// Parent words.
static inline struct maple_pnode *mas_tree_parent(const struct ma_state *mas)
{
	return (struct maple_pnode *)((unsigned long)mas->tree | MA_ROOT_PARENT);
}
static inline bool ma_is_root(const struct maple_node *node)
{
	return (unsigned long)READ_ONCE(node->parent) & MA_ROOT_PARENT;
}
static inline bool mte_is_root(const struct maple_enode *node) { return ma_is_root(mte_to_node(node)); }
static inline struct maple_node *mte_parent(const struct maple_enode *enode)
{
	return (struct maple_node *)((unsigned long)READ_ONCE(mte_to_node(enode)->parent) &
				     ~(unsigned long)MAPLE_NODE_MASK);
}
static inline unsigned int mte_parent_slot(const struct maple_enode *enode)
{
	unsigned long p = (unsigned long)READ_ONCE(mte_to_node(enode)->parent);
	if (p & MA_ROOT_PARENT)
		return 0;
	return (p >> 3) & 0x1f;
}
// The parent's kind is not stored: it follows from the tree.
static inline enum maple_type mas_parent_type(const struct ma_state *mas, const struct maple_enode *)
{
	return mt_is_alloc(mas->tree) ? maple_arange : maple_range;
}
static inline void mte_set_parent(struct maple_enode *enode, const struct maple_enode *parent, unsigned char slot)
{
	unsigned long val = (unsigned long)mte_to_node(parent) | ((unsigned long)slot << 3) | 0x6;
	mte_to_node(enode)->parent = (struct maple_pnode *)val;
}

// Dead nodes: the parent word names the node itself.
static inline bool ma_dead_node(const struct maple_node *node)
{
	unsigned long parent = (unsigned long)READ_ONCE(node->parent) & ~(unsigned long)MAPLE_NODE_MASK;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return parent == (unsigned long)node;
}
static inline bool mte_dead_node(const struct maple_enode *enode) { return ma_dead_node(mte_to_node(enode)); }
static inline void mte_set_node_dead(struct maple_enode *enode)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(mte_to_node(enode)->parent, (struct maple_pnode *)mte_to_node(enode));
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Node fields by kind.
static inline unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange:
		return node->ma.pivot;
	case maple_range:
	case maple_leaf:
		return node->mr.pivot;
	case maple_dense:
		return nullptr;
	}
	return nullptr;
}
static inline unsigned long *ma_gaps(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange ? node->ma.gap : nullptr;
}
static inline void __rcu **ma_slots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange:
		return node->ma.slot;
	case maple_range:
	case maple_leaf:
		return node->mr.slot;
	case maple_dense:
		return node->slot;
	}
	return nullptr;
}
static inline void *mt_slot(void __rcu **slots, unsigned char offset) { return rcu_dereference(slots[offset]); }

static inline struct maple_metadata *ma_meta(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange ? &node->ma.meta : &node->mr.meta;
}
static inline void ma_set_meta(struct maple_node *node, enum maple_type type, unsigned char gap, unsigned char end)
{
	struct maple_metadata *meta = ma_meta(node, type);
	meta->gap = gap;
	meta->end = end;
}
static inline unsigned char ma_meta_end(struct maple_node *node, enum maple_type type) { return ma_meta(node, type)->end; }
static inline unsigned char ma_meta_gap(struct maple_node *node) { return node->ma.meta.gap; }
static inline void ma_set_meta_gap(struct maple_node *node, unsigned char offset) { node->ma.meta.gap = offset; }

// Records the last used slot of a leaf or range node when it does not use
// its last slot (the metadata lives there).
static inline void mas_leaf_set_meta(struct maple_node *node, enum maple_type type, unsigned char end)
{
	if (end < mt_slots[type] - 1)
		ma_set_meta(node, type, 0, end);
}

static inline unsigned char ma_data_end(struct maple_node *node, enum maple_type type, unsigned long *pivots,
					unsigned long max)
{
	unsigned char offset;

	if (!pivots)
		return 0;
	if (type == maple_arange)
		return ma_meta_end(node, type);
	offset = mt_pivots[type] - 1;
	if (likely(!pivots[offset]))
		return ma_meta_end(node, type);
	if (likely(pivots[offset] == max))
		return offset;
	return mt_pivots[type];
}

static inline unsigned char mas_data_end(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	unsigned char end = ma_data_end(node, type, ma_pivots(node, type), mas->max);

	if (unlikely(ma_dead_node(node)))
		return 0;
	return end;
}

static inline unsigned long mas_safe_pivot(const struct ma_state *mas, unsigned long *pivots, unsigned char piv,
					   enum maple_type type)
{
	if (piv >= mt_pivots[type])
		return mas->max;
	return pivots[piv];
}
static inline unsigned long mas_safe_min(const struct ma_state *mas, unsigned long *pivots, unsigned char offset)
{
	if (offset)
		return pivots[offset - 1] + 1;
	return mas->min;
}

// Shared routines (maple_tree.cpp).
void *mas_start(struct ma_state *mas);
void mas_descend(struct ma_state *mas);
int mas_ascend(struct ma_state *mas);
void *mtree_range_walk(struct ma_state *mas);
void mas_update_gap(struct ma_state *mas);
unsigned long mas_leaf_max_gap(struct ma_state *mas);
unsigned long mas_max_gap(struct ma_state *mas);
bool mas_prev_sibling(struct ma_state *mas);
bool mas_next_sibling(struct ma_state *mas);

// Node stash (maple_tree_alloc.cpp).
struct maple_node *mas_pop_node(struct ma_state *mas);
void mas_push_node(struct ma_state *mas, struct maple_node *used);
void mas_free(struct ma_state *mas, struct maple_enode *used);
void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp);
void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp);
void mt_free_rcu(struct rcu_callback *head);
void ma_free_rcu(struct maple_node *node);

// Write path (maple_tree_write.cpp).
struct ma_wr_state {
	struct ma_state *mas;
	struct maple_node *node;
	unsigned long r_min;
	unsigned long r_max;
	enum maple_type type;
	unsigned char offset_end;
	unsigned long *pivots;
	unsigned long end_piv;
	void __rcu **slots;
	void *entry;
	void *content;
};
#define MA_WR_STATE(name, ma_state, wr_entry) \
	struct ma_wr_state name = {.mas = (ma_state), .node = nullptr, .r_min = 0, .r_max = 0, .type = maple_dense, \
				   .offset_end = 0, .pivots = nullptr, .end_piv = 0, .slots = nullptr,            \
				   .entry = (wr_entry), .content = nullptr}

void mas_wr_walk_descend(struct ma_wr_state *wr_mas);
void mas_wr_node_walk(struct ma_wr_state *wr_mas);
void mas_wr_end_piv(struct ma_wr_state *wr_mas);
void mas_wr_prepare(struct ma_wr_state *wr_mas, void *entry);
int mas_prealloc_calc(struct ma_state *mas, void *entry);
void mas_wr_store_entry(struct ma_wr_state *wr_mas);
void mas_destroy_rebalance(struct ma_state *mas, unsigned char end);

// Big node and subtree rebuild (maple_tree_rebalance.cpp).
constexpr unsigned int MAPLE_BIG_NODE_SLOTS = MAPLE_RANGE_SLOTS * 2 + 2;
constexpr unsigned int MAPLE_BIG_NODE_GAPS = MAPLE_ARANGE_SLOTS * 2 + 1;

struct maple_big_node {
	unsigned long pivot[MAPLE_BIG_NODE_SLOTS - 1];
	union {
		struct maple_enode *slot[MAPLE_BIG_NODE_SLOTS];
		struct {
			unsigned long padding[MAPLE_BIG_NODE_GAPS];
			unsigned long gap[MAPLE_BIG_NODE_GAPS];
		};
	};
	unsigned char end;
	enum maple_type type;
};

void mas_store_b_node(struct ma_wr_state *wr_mas, struct maple_big_node *b_node, unsigned char offset_end);
void mas_mab_cp(struct ma_state *mas, unsigned char mas_start, unsigned char mas_end, struct maple_big_node *b_node,
		unsigned char mab_start);
void mas_split(struct ma_state *mas, struct maple_big_node *b_node);
void mas_rebalance(struct ma_state *mas, struct maple_big_node *b_node);
void mas_wr_spanning_store(struct ma_wr_state *wr_mas);
void mas_topiary_replace(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height);
void mas_wmb_replace(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height);
void mas_new_root(struct ma_state *mas, void *entry);

// Whole-tree destruction (maple_tree_destroy.cpp).
void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt);
