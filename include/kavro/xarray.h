// The XArray: a map from 32-bit indices to pointer-sized entries.
//
// Readers (xa_load, xa_find, xa_find_after, xa_extract, xa_get_mark) take no
// lock and run under RCU; writers serialise on the array's own spinlock. The
// xas_ functions work on a caller-held cursor and leave locking and memory
// preallocation to the caller; the xa_ functions take the lock themselves and
// the __xa_ functions expect it held.
//
// An entry word is classified by its two low bits: 00 a pointer (or NULL),
// x1 a value entry (a 31-bit integer), 10 an internal entry (a node, the
// retry and zero entries, or an error number carried by a cursor).
#pragma once

#include <limits.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

// ---- Entry encoding ----

inline void *xa_mk_value(unsigned long v) { return reinterpret_cast<void *>((v << 1) | 1); }
inline unsigned long xa_to_value(const void *entry) { return reinterpret_cast<unsigned long>(entry) >> 1; }
inline bool xa_is_value(const void *entry) { return reinterpret_cast<unsigned long>(entry) & 1; }

inline void *xa_mk_internal(long v) { return reinterpret_cast<void *>((static_cast<unsigned long>(v) << 2) | 2); }
inline long xa_to_internal(const void *entry) { return reinterpret_cast<long>(entry) >> 2; }
inline bool xa_is_internal(const void *entry) { return (reinterpret_cast<unsigned long>(entry) & 3) == 2; }

// Left in the slots of nodes being freed: a reader that meets it walks again.
#define XA_RETRY_ENTRY xa_mk_internal(256)
// A reserved index: occupied for storing and allocation, empty for lookups.
#define XA_ZERO_ENTRY xa_mk_internal(257)

inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }
// Internal entries up to the retry entry may not be stored by the array layer.
inline bool xa_is_advanced(const void *entry)
{
	return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) <= 1026;
}

// An error number carried as an internal entry (-4095 to -1).
#define XA_ERROR(errno) xa_mk_internal(errno)
inline bool xa_is_err(const void *entry)
{
	return unlikely(xa_is_internal(entry) &&
			reinterpret_cast<unsigned long>(entry) >= reinterpret_cast<unsigned long>(xa_mk_internal(-4095)));
}
// The error number of an entry returned by a store function, or 0.
inline int xa_err(const void *entry)
{
	if (xa_is_err(entry))
		return static_cast<int>(xa_to_internal(entry));
	return 0;
}

// ---- The array ----

using xa_mark_t = unsigned int;
constexpr xa_mark_t XA_MARK_0 = 0;
constexpr xa_mark_t XA_MARK_1 = 1;
constexpr xa_mark_t XA_MARK_2 = 2;
constexpr xa_mark_t XA_PRESENT = 8;	// xa_find filter: any present entry
constexpr xa_mark_t XA_MARK_MAX = XA_MARK_2;
constexpr xa_mark_t XA_FREE_MARK = XA_MARK_0;
constexpr unsigned int XA_MAX_MARKS = 3;

enum : gfp_t {
	XA_LOCK_IRQ = 1,
	XA_LOCK_BH = 2,
	XA_FLAGS_LOCK_IRQ = 1,
	XA_FLAGS_LOCK_BH = 2,
	XA_FLAGS_TRACK_FREE = 4,	// mark 0 is set on every free index
	XA_FLAGS_ZERO_BUSY = 8,		// index 0 is never free
	XA_FLAGS_ALLOC_WRAPPED = 16,
	XA_FLAGS_ACCOUNT = 32,
	XA_FLAGS_MARK_SHIFT = 24,
};
constexpr gfp_t XA_FLAGS_LOCK_MASK = 3;
constexpr gfp_t XA_FLAGS_MARK(xa_mark_t mark) { return 1u << (XA_FLAGS_MARK_SHIFT + mark); }
constexpr gfp_t XA_FLAGS_MARK_MASK = XA_FLAGS_MARK(0) | XA_FLAGS_MARK(1) | XA_FLAGS_MARK(2);
// An allocating array whose ids start at 0, and one whose ids start at 1.
constexpr gfp_t XA_FLAGS_ALLOC = XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK);
constexpr gfp_t XA_FLAGS_ALLOC1 = XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY;

struct xarray {
	spinlock_word lock;
	gfp_t flags;
	void __rcu *head;
};

#define XARRAY_INIT(name, fl) { __SPIN_LOCK_UNLOCKED(name.lock), (fl), nullptr }
#define DEFINE_XARRAY_FLAGS(name, fl) struct xarray name = XARRAY_INIT(name, fl)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

inline void xa_init_flags(struct xarray *xa, gfp_t flags)
{
	spin_lock_init(&xa->lock);
	xa->flags = flags;
	xa->head = nullptr;
}
inline void xa_init(struct xarray *xa) { xa_init_flags(xa, 0); }
inline bool xa_empty(const struct xarray *xa) { return READ_ONCE(xa->head) == nullptr; }
inline bool xa_marked(const struct xarray *xa, xa_mark_t mark) { return xa->flags & XA_FLAGS_MARK(mark); }

// An inclusive range of indices for allocation.
struct xa_limit {
	u32 max;
	u32 min;
};
#define XA_LIMIT(mn, mx) (xa_limit{ (mx), (mn) })
#define xa_limit_32b XA_LIMIT(0, UINT_MAX)
#define xa_limit_31b XA_LIMIT(0, INT_MAX)
#define xa_limit_16b XA_LIMIT(0, USHRT_MAX)

#define xa_lock(xa) spin_lock(&(xa)->lock)
#define xa_unlock(xa) spin_unlock(&(xa)->lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->lock)
#define xa_lock_bh(xa) spin_lock_bh(&(xa)->lock)
#define xa_unlock_bh(xa) spin_unlock_bh(&(xa)->lock)
#define xa_lock_irqsave(xa, fl) spin_lock_irqsave(&(xa)->lock, fl)
#define xa_unlock_irqrestore(xa, fl) spin_unlock_irqrestore(&(xa)->lock, fl)

// ---- Nodes ----

constexpr unsigned int XA_CHUNK_SHIFT = 6;
constexpr unsigned int XA_CHUNK_SIZE = 1u << XA_CHUNK_SHIFT;
constexpr unsigned int XA_CHUNK_MASK = XA_CHUNK_SIZE - 1;

// Set in a node's array field once the node has been handed to RCU.
#define XA_RCU_FREE (reinterpret_cast<struct xarray *>(1))

struct radix_tree_node {
	u8 shift;		// index bits below this node's slots
	u8 offset;		// slot number in the parent
	u8 count;		// non-empty slots
	u8 value_count;		// value entries among them
	struct radix_tree_node *parent;	// also chains spare and preloaded nodes
	struct xarray *array;
	union {
		struct list_head private_list;
		struct rcu_callback rcu_head;
	};
	void __rcu *slots[XA_CHUNK_SIZE];
	u64 marks[XA_MAX_MARKS];
};

inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) > 4096;
}
inline struct radix_tree_node *xa_to_node(const void *entry)
{
	return reinterpret_cast<struct radix_tree_node *>(reinterpret_cast<unsigned long>(entry) - 2);
}
inline void *xa_mk_node(const struct radix_tree_node *node)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(node) | 2);
}

// The node cache, made at start-up by radix_tree_init.
extern struct kmem_cache *radix_tree_node_cachep;
void radix_tree_init(void);
void radix_tree_node_ctor(void *arg);
void radix_tree_node_rcu_free(struct rcu_callback *head);

// ---- Cursors ----

using xa_update_node_t = void (*)(struct radix_tree_node *node);

struct xa_cursor {
	struct xarray *array;
	unsigned long index;
	u8 shift;
	u8 sibling_count;
	u8 offset;
	struct radix_tree_node *node;	// or one of the states below
	struct radix_tree_node *spare;
	xa_update_node_t update;
	void *lru;
};

// Cursor states kept in the node field besides real nodes and error entries.
#define XAS_BOUNDS (reinterpret_cast<struct radix_tree_node *>(1))
#define XAS_RESTART (reinterpret_cast<struct radix_tree_node *>(3))

#define XA_STATE(name, xa, idx) \
	struct xa_cursor name = { (xa), (idx), 0, 0, 0, XAS_RESTART, nullptr, nullptr, nullptr }

inline int xas_error(const struct xa_cursor *xas) { return xa_err(xas->node); }
inline void xas_set_err(struct xa_cursor *xas, long err) { xas->node = reinterpret_cast<struct radix_tree_node *>(XA_ERROR(err)); }
// Restart, past the bounds or an error: the cursor stands on no slot.
inline bool xas_invalid(const struct xa_cursor *xas) { return reinterpret_cast<unsigned long>(xas->node) & 3; }
inline bool xas_valid(const struct xa_cursor *xas) { return !xas_invalid(xas); }
inline bool xas_is_node(const struct xa_cursor *xas) { return xas_valid(xas) && xas->node; }
inline void xas_reset(struct xa_cursor *xas) { xas->node = XAS_RESTART; }
inline void xas_set(struct xa_cursor *xas, unsigned long index)
{
	xas->index = index;
	xas->node = XAS_RESTART;
}
inline void xas_set_update(struct xa_cursor *xas, xa_update_node_t update) { xas->update = update; }
inline void xas_set_lru(struct xa_cursor *xas, void *lru) { xas->lru = lru; }
// A retry entry sends the cursor back to the head; zero entries are skipped.
inline bool xas_retry(struct xa_cursor *xas, const void *entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

#define xas_lock(xas) xa_lock((xas)->array)
#define xas_unlock(xas) xa_unlock((xas)->array)
#define xas_lock_irq(xas) xa_lock_irq((xas)->array)
#define xas_unlock_irq(xas) xa_unlock_irq((xas)->array)
#define xas_lock_irqsave(xas, fl) xa_lock_irqsave((xas)->array, fl)
#define xas_unlock_irqrestore(xas, fl) xa_unlock_irqrestore((xas)->array, fl)

void *xas_load(struct xa_cursor *xas);
void *xas_store(struct xa_cursor *xas, void *entry);
void xas_create_range(struct xa_cursor *xas);
void *xas_find(struct xa_cursor *xas, unsigned long max);
void *xas_find_marked(struct xa_cursor *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xa_cursor *xas);
void *__xas_next(struct xa_cursor *xas);
void *__xas_prev(struct xa_cursor *xas);
void xas_pause(struct xa_cursor *xas);
bool xas_get_mark(const struct xa_cursor *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_cursor *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_cursor *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_cursor *xas);
bool xas_nomem(struct xa_cursor *xas, gfp_t gfp);
bool __xas_nomem(struct xa_cursor *xas, gfp_t gfp);
void xas_destroy(struct xa_cursor *xas);

inline void *xas_next(struct xa_cursor *xas) { return __xas_next(xas); }
inline void *xas_prev(struct xa_cursor *xas) { return __xas_prev(xas); }

// Every present entry up to max, in index order.
#define xas_for_each(xas, entry, max) \
	for (entry = xas_find(xas, max); entry; entry = xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark) \
	for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))

// ---- Array layer ----

void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
void *__xa_erase(struct xarray *xa, unsigned long index);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp);
void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter);
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_destroy(struct xarray *xa);
void xa_delete_node(struct radix_tree_node *node, xa_update_node_t update);

inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
	xa_unlock(xa);
	return curr;
}
inline int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_insert(xa, index, entry, gfp);
	xa_unlock(xa);
	return err;
}
inline int xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock(xa);
	return err;
}
inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
	xa_unlock(xa);
	return err;
}
// Reserves index: loads return NULL but the index counts as occupied.
inline int xa_reserve(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}
inline void xa_release(struct xarray *xa, unsigned long index)
{
	xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0);
}

#define xa_for_each_range(xa, index, entry, start, last)                         \
	for (index = (start), entry = xa_find(xa, &index, (last), XA_PRESENT); entry; \
	     entry = xa_find_after(xa, &index, (last), XA_PRESENT))
#define xa_for_each(xa, index, entry) xa_for_each_range(xa, index, entry, 0, ULONG_MAX)
#define xa_for_each_marked(xa, index, entry, filter)                          \
	for (index = 0, entry = xa_find(xa, &index, ULONG_MAX, filter); entry; \
	     entry = xa_find_after(xa, &index, ULONG_MAX, filter))
