// Small-integer allocators.
//
// An idr hands out integer IDs and maps each to a caller pointer. It is a
// radix tree whose tag 0 marks free slots; callers lock it themselves and
// preload nodes with idr_preload() before taking their lock.
//
// An ida hands out IDs without pointers. It is an allocating XArray whose
// entries cover 1024 IDs each: a value entry for up to 31 of the lowest IDs
// of a chunk, a 128-byte bitmap beyond that. It locks itself (interrupts
// disabled), so it may be used from any context its allocation flags allow.
#pragma once

#include <limits.h>
#include <kavro/radix-tree.h>
#include <kavro/xarray.h>

struct idr {
	radix_tree_root idr_root;
	unsigned int base;	// the smallest ID: slot i holds ID base + i
	unsigned int next_id;	// where cyclic allocation continues
};

constexpr gfp_t IDR_RT_MARKER = ROOT_IS_IDR | (1u << (ROOT_TAG_SHIFT + IDR_FREE));

#define IDR_INIT_BASE(name, b) { RADIX_TREE_INIT(name.idr_root, IDR_RT_MARKER), (b), 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

inline void idr_init_base(struct idr *idr, unsigned int base)
{
	INIT_RADIX_TREE(&idr->idr_root, IDR_RT_MARKER);
	idr->base = base;
	idr->next_id = 0;
}
inline void idr_init(struct idr *idr) { idr_init_base(idr, 0); }
inline bool idr_is_empty(const struct idr *idr)
{
	return radix_tree_empty(&idr->idr_root) && radix_tree_tagged(&idr->idr_root, IDR_FREE);
}
inline unsigned int idr_get_cursor(const struct idr *idr) { return READ_ONCE(idr->next_id); }
inline void idr_set_cursor(struct idr *idr, unsigned int val) { WRITE_ONCE(idr->next_id, val); }

void idr_preload(gfp_t gfp);
inline void idr_preload_end(void) { radix_tree_preload_end(); }

void __rcu **idr_get_free(radix_tree_root *root, struct radix_iter *iter, gfp_t gfp, unsigned long max);
int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const struct idr *idr, unsigned long id);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
void *idr_get_next(struct idr *idr, int *nextid);
void idr_destroy(struct idr *idr);

#define idr_for_each_entry(idr, entry, id) \
	for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)

// ---- IDA ----

constexpr unsigned int IDA_CHUNK_SIZE = 128;	// bytes per bitmap
constexpr unsigned int IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / sizeof(long);
constexpr unsigned int IDA_BITMAP_BITS = IDA_BITMAP_LONGS * sizeof(long) * 8;
// IDs a value entry can hold: the bits of a value below its top bit.
constexpr unsigned int BITS_PER_XA_VALUE = 31;

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};

struct ida {
	struct xarray xa;
};

constexpr gfp_t IDA_INIT_FLAGS = XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC;
#define IDA_INIT(name) { XARRAY_INIT(name.xa, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

inline void ida_init(struct ida *ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
inline bool ida_is_empty(const struct ida *ida) { return xa_empty(&ida->xa); }

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);

inline int ida_alloc(struct ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
inline int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp) { return ida_alloc_range(ida, min, ~0u, gfp); }
inline int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp) { return ida_alloc_range(ida, 0, max, gfp); }
