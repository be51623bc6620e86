// The maple tree: a B-tree of non-overlapping index ranges [first, last]
// mapped to pointer entries, read locklessly under RCU and written under the
// tree's lock, with free-range search in allocation-range trees.
#pragma once

#include <kavro/types.h>
#include <kavro/spinlock.h>
#include <kavro/rcupdate.h>
#include <kavro/gfp.h>
#include <limits.h>

// Entry encoding shared with the XArray: ordinary pointers (low bits 00),
// value entries (low bit 1) and internal entries (low bits 10).
static inline void *mt_mk_internal(unsigned long v) { return (void *)((v << 2) | 2); }
static inline bool mt_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }
static inline void *mt_mk_value(unsigned long v) { return (void *)((v << 1) | 1); }
static inline unsigned long mt_to_value(const void *entry) { return (unsigned long)entry >> 1; }
#define MT_RETRY_ENTRY mt_mk_internal(256)
#define MT_ZERO_ENTRY mt_mk_internal(257)
static inline bool mt_is_zero(const void *entry) { return entry == MT_ZERO_ENTRY; }
// Internal entries up to the retry entry are refused by the storing calls.
static inline bool mt_is_advanced(const void *entry)
{
	return mt_is_internal(entry) && (unsigned long)entry <= (unsigned long)MT_RETRY_ENTRY;
}
// Internal entries below 4096 are refused by the range-allocating calls.
constexpr unsigned long MAPLE_RESERVED_RANGE = 4096;
static inline bool mt_is_reserved(const void *entry)
{
	return (unsigned long)entry < MAPLE_RESERVED_RANGE && mt_is_internal(entry);
}
static inline bool mt_is_node(const void *entry)
{
	return mt_is_internal(entry) && (unsigned long)entry > 4096;
}
static inline void *mt_mk_err(long error) { return mt_mk_internal((unsigned long)error); }
static inline bool mt_is_err(const void *entry)
{
	return mt_is_internal(entry) && (unsigned long)entry >= (unsigned long)mt_mk_internal(-4095UL);
}
static inline int mt_err(const void *entry)
{
	if (mt_is_err(entry))
		return (int)((long)entry >> 2);
	return 0;
}

// tree_flags
enum : unsigned int {
	MT_FLAGS_ALLOC_RANGE = 0x01,
	MT_FLAGS_USE_RCU = 0x02,
	MT_FLAGS_HEIGHT_OFFSET = 0x02,
	MT_FLAGS_HEIGHT_MASK = 0x7c,
	MT_FLAGS_LOCK_MASK = 0x300,
	MT_FLAGS_LOCK_EXTERN = 0x300,
	MT_FLAGS_ALLOC_WRAPPED = 0x800,
};
constexpr unsigned int MAPLE_HEIGHT_MAX = 31;

struct maple_tree {
	spinlock_word lock;
	unsigned int tree_flags;
	void __rcu *root;
};

#define MTREE_INIT(name, __flags) { __SPIN_LOCK_UNLOCKED(name.lock), (__flags), nullptr }
#define DEFINE_MTREE(name) struct maple_tree name = MTREE_INIT(name, 0)

static inline void mt_init_flags(struct maple_tree *mt, unsigned int flags)
{
	spin_lock_init(&mt->lock);
	mt->tree_flags = flags;
	RCU_INIT_POINTER(mt->root, nullptr);
}
static inline void mt_init(struct maple_tree *mt) { mt_init_flags(mt, 0); }

#define mtree_lock(mt) spin_lock(&(mt)->lock)
#define mtree_unlock(mt) spin_unlock(&(mt)->lock)

static inline unsigned int mt_height(const struct maple_tree *mt)
{
	return (mt->tree_flags & MT_FLAGS_HEIGHT_MASK) >> MT_FLAGS_HEIGHT_OFFSET;
}
static inline bool mt_in_rcu(const struct maple_tree *mt) { return mt->tree_flags & MT_FLAGS_USE_RCU; }
static inline bool mt_external_lock(const struct maple_tree *mt)
{
	return (mt->tree_flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN;
}
static inline bool mtree_empty(const struct maple_tree *mt) { return mt->root == nullptr; }

// Node kinds.
enum maple_type : u8 {
	maple_dense = 0,
	maple_leaf = 1,
	maple_range = 2,
	maple_arange = 3,
};

constexpr unsigned int MAPLE_NODE_SLOTS = 63;
constexpr unsigned int MAPLE_RANGE_SLOTS = 32;
constexpr unsigned int MAPLE_ARANGE_SLOTS = 21;
constexpr unsigned int MAPLE_ALLOC_SLOTS = 61;
constexpr unsigned int MAPLE_NODE_MASK = 255;

struct maple_metadata {
	unsigned char end;
	unsigned char gap;
};

// Parent words and node references are opaque encodings.
struct maple_pnode;
struct maple_enode;

// Leaf and range nodes.
struct maple_range_node {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_RANGE_SLOTS - 1];
	union {
		void __rcu *slot[MAPLE_RANGE_SLOTS];
		struct {
			void __rcu *pad[MAPLE_RANGE_SLOTS - 1];
			struct maple_metadata meta;
		};
	};
};

// Allocation-range nodes.
struct maple_arange_node {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_ARANGE_SLOTS - 1];
	void __rcu *slot[MAPLE_ARANGE_SLOTS];
	unsigned long gap[MAPLE_ARANGE_SLOTS];
	struct maple_metadata meta;
};

// A node used as a record of the cursor's stash of allocated nodes.
struct maple_alloc {
	unsigned long total;
	unsigned char node_count;
	unsigned int request_count;
	struct maple_alloc *slot[MAPLE_ALLOC_SLOTS];
};

struct maple_node {
	union {
		struct {
			struct maple_pnode *parent;
			void __rcu *slot[MAPLE_NODE_SLOTS];
		};
		// A dead node's bookkeeping while it is freed.
		struct {
			void *pad;
			struct rcu_callback rcu;
			struct maple_enode *piv_parent;
			unsigned char parent_slot;
			enum maple_type type;
			unsigned char slot_len;
		};
		struct maple_range_node mr;
		struct maple_arange_node ma;
		struct maple_alloc alloc;
	};
} __aligned(256);

static_assert(sizeof(struct maple_node) == 256, "maple nodes are 256 bytes");
static_assert(sizeof(struct maple_range_node) == 256, "range node layout");
static_assert(sizeof(struct maple_arange_node) == 256, "allocation-range node layout");
static_assert(sizeof(struct maple_alloc) == 256, "stash record layout");

// Per-kind constants: slots, pivots and the minimum data for rebalancing.
extern const unsigned char mt_slots[];
extern const unsigned char mt_pivots[];
extern const unsigned char mt_min_slots[];

// Node references: node address | (kind << 3) | 0x4; the root reference
// also carries 0x2.
static inline struct maple_node *mte_to_node(const struct maple_enode *entry)
{
	return (struct maple_node *)((unsigned long)entry & ~(unsigned long)MAPLE_NODE_MASK);
}
static inline enum maple_type mte_node_type(const struct maple_enode *entry)
{
	return (enum maple_type)(((unsigned long)entry >> 3) & 0xf);
}
static inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
	return (struct maple_enode *)((unsigned long)node | ((unsigned long)type << 3) | 0x4);
}
static inline bool ma_is_leaf(enum maple_type type) { return type < maple_range; }
static inline bool mte_is_leaf(const struct maple_enode *entry) { return ma_is_leaf(mte_node_type(entry)); }

// The cursor.
enum maple_status : u8 {
	ma_active = 0,
	ma_start = 1,
	ma_root = 2,
	ma_none = 3,
	ma_pause = 4,
	ma_overflow = 5,
	ma_underflow = 6,
	ma_error = 7,
};

enum store_type : u8 {
	wr_invalid = 0,
	wr_new_root,
	wr_store_root,
	wr_exact_fit,
	wr_spanning_store,
	wr_split_store,
	wr_rebalance,
	wr_append,
	wr_node_store,
	wr_slot_store,
};

enum : unsigned char {
	MA_STATE_BULK = 0x1,
	MA_STATE_REBALANCE = 0x2,
	MA_STATE_PREALLOC = 0x4,
};

struct ma_state {
	struct maple_tree *tree;
	unsigned long index;
	unsigned long last;
	struct maple_enode *node;
	unsigned long min;
	unsigned long max;
	struct maple_alloc *alloc;
	enum maple_status status;
	unsigned char depth;
	unsigned char offset;
	unsigned char flags;
	unsigned char end;
	enum store_type store_type;
};

#define MA_STATE(name, mt, first, end_)                                              \
	struct ma_state name = {.tree = (mt), .index = (first), .last = (end_),       \
				.node = nullptr, .min = 0, .max = ULONG_MAX,          \
				.alloc = nullptr, .status = ma_start, .depth = 0,     \
				.offset = 0, .flags = 0, .end = 0,                    \
				.store_type = wr_invalid}

static inline bool mas_is_active(const struct ma_state *mas) { return mas->status == ma_active; }
static inline bool mas_is_err(const struct ma_state *mas) { return mas->status == ma_error; }
static inline bool mas_is_none(const struct ma_state *mas) { return mas->status == ma_none; }
static inline bool mas_is_ptr(const struct ma_state *mas) { return mas->status == ma_root; }
static inline bool mas_is_start(const struct ma_state *mas) { return mas->status == ma_start; }
static inline bool mas_is_paused(const struct ma_state *mas) { return mas->status == ma_pause; }
static inline bool mas_is_overflow(const struct ma_state *mas) { return mas->status == ma_overflow; }
static inline bool mas_is_underflow(const struct ma_state *mas) { return mas->status == ma_underflow; }

static inline void mas_reset(struct ma_state *mas)
{
	mas->status = ma_start;
	mas->node = nullptr;
}
static inline void mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
	mas->index = start;
	mas->last = last;
	mas_reset(mas);
}
static inline void mas_set(struct ma_state *mas, unsigned long index) { mas_set_range(mas, index, index); }

// Start-up: creates the node cache.
void maple_tree_init(void);
extern struct kmem_cache *maple_node_cache;

// Lookup and iteration.
void *mtree_load(struct maple_tree *mt, unsigned long index);
void *mas_walk(struct ma_state *mas);
void *mas_find(struct ma_state *mas, unsigned long max);
void *mas_find_range(struct ma_state *mas, unsigned long max);
void *mas_find_rev(struct ma_state *mas, unsigned long min);
void *mas_find_range_rev(struct ma_state *mas, unsigned long min);
void *mas_next(struct ma_state *mas, unsigned long max);
void *mas_next_range(struct ma_state *mas, unsigned long max);
void *mas_prev(struct ma_state *mas, unsigned long min);
void *mas_prev_range(struct ma_state *mas, unsigned long min);
void mas_pause(struct ma_state *mas);
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min);
int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size);

// Writing.
void *mas_store(struct ma_state *mas, void *entry);
int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp);
int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(struct ma_state *mas, void *entry);
int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries);
void mas_destroy(struct ma_state *mas);
bool mas_nomem(struct ma_state *mas, gfp_t gfp);
void *mas_erase(struct ma_state *mas);
int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry, unsigned long range_lo,
		     unsigned long range_hi, unsigned long *next, gfp_t gfp);
unsigned long mas_allocated(const struct ma_state *mas);

int mtree_store_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		      unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
		       unsigned long range_hi, unsigned long *next, gfp_t gfp);
void *mtree_erase(struct maple_tree *mt, unsigned long index);

// Whole trees.
void mtree_destroy(struct maple_tree *mt);
void __mt_destroy(struct maple_tree *mt);
int mtree_dup(struct maple_tree *mt, struct maple_tree *new_tree, gfp_t gfp);
int __mt_dup(struct maple_tree *mt, struct maple_tree *new_tree, gfp_t gfp);

// RCU mode: replaced nodes are freed after a grace period.
static inline void mt_set_in_rcu(struct maple_tree *mt)
{
	mtree_lock(mt);
	mt->tree_flags |= MT_FLAGS_USE_RCU;
	mtree_unlock(mt);
}
static inline void mt_clear_in_rcu(struct maple_tree *mt)
{
	mtree_lock(mt);
	mt->tree_flags &= ~MT_FLAGS_USE_RCU;
	mtree_unlock(mt);
}

#define mas_for_each(__mas, __entry, __max) while (((__entry) = mas_find((__mas), (__max))) != nullptr)
#define mt_for_each(__tree, __entry, __index, __max) \
	for ((__entry) = mt_find(__tree, &(__index), __max); (__entry); (__entry) = mt_find_after(__tree, &(__index), __max))
