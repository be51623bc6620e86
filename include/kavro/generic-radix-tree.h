// Generic radix trees: sparse, growable arrays of small objects addressed by
// byte offset, built from 512-byte pages. A leaf page holds data; an inner
// page holds 128 child pointers. The tree grows without locks, and lookups
// never allocate.
//
// Objects never straddle pages: a page holds 512 / size objects, and object
// i lives at byte offset (i / objects per page) * 512 + (i % objects per
// page) * size. The typed helpers below do that arithmetic for callers.
#pragma once

#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/types.h>

constexpr unsigned int GENRADIX_NODE_SHIFT = 9;
constexpr size_t GENRADIX_NODE_SIZE = 1u << GENRADIX_NODE_SHIFT;
constexpr unsigned int GENRADIX_ARY_SHIFT = 7;
constexpr unsigned int GENRADIX_ARY = 1u << GENRADIX_ARY_SHIFT;
// The root word's low bits hold the depth.
constexpr unsigned long GENRADIX_DEPTH_MASK = 7;

struct genradix_node {
	union {
		struct genradix_node *children[GENRADIX_ARY]; // inner pages
		u8 data[GENRADIX_NODE_SIZE];                  // leaf pages
	};
};
static_assert(sizeof(struct genradix_node) == GENRADIX_NODE_SIZE, "a page is 512 bytes");

// The top page's address with the tree's depth (0-7) in the low bits; null
// for an empty tree.
struct genradix_root;

struct __genradix {
	struct genradix_root *root;
};

struct genradix_iter {
	size_t offset; // bytes
	size_t pos;    // objects
};

void *__genradix_ptr(struct __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, struct genradix_node **preallocated, gfp_t gfp);
int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp);
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page);
void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page,
				size_t obj_size_plus_page_remainder);
void __genradix_free(struct __genradix *radix);

// Offsets of fixed-size objects.
constexpr size_t __genradix_objs_per_page(size_t obj_size) { return GENRADIX_NODE_SIZE / obj_size; }
constexpr size_t __genradix_page_remainder(size_t obj_size) { return GENRADIX_NODE_SIZE % obj_size; }
constexpr size_t __genradix_idx_to_offset(size_t idx, size_t obj_size)
{
	return idx / __genradix_objs_per_page(obj_size) * GENRADIX_NODE_SIZE +
	       idx % __genradix_objs_per_page(obj_size) * obj_size;
}

// A radix tree of objects of type T.
template <typename T>
struct genradix {
	struct __genradix tree;
	static_assert(sizeof(T) <= GENRADIX_NODE_SIZE, "objects must fit in a page");
};

template <typename T>
inline T *genradix_ptr(struct genradix<T> *radix, size_t idx)
{
	return static_cast<T *>(__genradix_ptr(&radix->tree, __genradix_idx_to_offset(idx, sizeof(T))));
}
template <typename T>
inline T *genradix_ptr_alloc(struct genradix<T> *radix, size_t idx, gfp_t gfp)
{
	return static_cast<T *>(__genradix_ptr_alloc(&radix->tree, __genradix_idx_to_offset(idx, sizeof(T)), nullptr,
						     gfp));
}
template <typename T>
inline int genradix_prealloc(struct genradix<T> *radix, size_t nr, gfp_t gfp)
{
	return __genradix_prealloc(&radix->tree, __genradix_idx_to_offset(nr, sizeof(T)), gfp);
}
template <typename T>
inline void genradix_free(struct genradix<T> *radix)
{
	__genradix_free(&radix->tree);
}

// An iterator from object start onwards.
inline struct genradix_iter genradix_iter_init(size_t obj_size, size_t start)
{
	return {__genradix_idx_to_offset(start, obj_size), start};
}
template <typename T>
inline T *genradix_iter_peek(struct genradix_iter *iter, struct genradix<T> *radix)
{
	return static_cast<T *>(__genradix_iter_peek(iter, &radix->tree, __genradix_objs_per_page(sizeof(T))));
}
template <typename T>
inline T *genradix_iter_peek_prev(struct genradix_iter *iter, struct genradix<T> *radix)
{
	return static_cast<T *>(__genradix_iter_peek_prev(iter, &radix->tree, __genradix_objs_per_page(sizeof(T)),
							  sizeof(T) + __genradix_page_remainder(sizeof(T))));
}
// Moves to the next object, skipping the unused tail of a page.
inline void genradix_iter_advance(struct genradix_iter *iter, size_t obj_size)
{
	if (iter->offset + obj_size < iter->offset) {
		iter->offset = static_cast<size_t>(-1);
		iter->pos = static_cast<size_t>(-1);
		return;
	}
	iter->offset += obj_size;
	if (__genradix_page_remainder(obj_size) &&
	    (iter->offset & (GENRADIX_NODE_SIZE - 1)) + obj_size > GENRADIX_NODE_SIZE)
		iter->offset = (iter->offset | (GENRADIX_NODE_SIZE - 1)) + 1;
	iter->pos++;
}
// Moves to the previous object, skipping the unused tail of a page.
inline void genradix_iter_rewind(struct genradix_iter *iter, size_t obj_size)
{
	if (iter->offset == static_cast<size_t>(-1) || iter->offset == 0) {
		iter->offset = static_cast<size_t>(-1);
		return;
	}
	if ((iter->offset & (GENRADIX_NODE_SIZE - 1)) == 0)
		iter->offset -= __genradix_page_remainder(obj_size);
	iter->offset -= obj_size;
	iter->pos--;
}
