// Generic radix trees.
//
// The root word holds the top page and the depth together, so that a new,
// deeper root is installed with one compare-and-exchange. New pages are
// zeroed and then published with release ordering, so a reader that finds a
// page sees it initialised.
#include <kavro/atomic.h>
#include <kavro/errno.h>
#include <kavro/generic-radix-tree.h>
#include <kavro/math.h>
#include <kavro/slab.h>

namespace {

inline struct genradix_node *root_to_node(struct genradix_root *r)
{
	return reinterpret_cast<struct genradix_node *>(reinterpret_cast<unsigned long>(r) & ~GENRADIX_DEPTH_MASK);
}

inline unsigned int root_to_depth(struct genradix_root *r)
{
	return reinterpret_cast<unsigned long>(r) & GENRADIX_DEPTH_MASK;
}

inline struct genradix_root *make_root(struct genradix_node *n, unsigned int depth)
{
	return reinterpret_cast<struct genradix_root *>(reinterpret_cast<unsigned long>(n) | depth);
}

// Bits of offset below a page at this depth: 9 for a leaf, 7 more per level.
constexpr unsigned int depth_shift(unsigned int depth) { return GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * depth; }

// The bytes a subtree of this depth covers (depth 3 covers 2^30).
constexpr size_t depth_size(unsigned int depth) { return static_cast<size_t>(1) << depth_shift(depth); }

// Whether a tree of this depth reaches offset.
inline bool covers(size_t offset, unsigned int depth)
{
	return depth_shift(depth) >= 32 || (static_cast<u64>(offset) >> depth_shift(depth)) == 0;
}

struct genradix_node *alloc_node(gfp_t gfp)
{
	return static_cast<struct genradix_node *>(kzalloc(sizeof(struct genradix_node), gfp));
}

void free_node(struct genradix_node *n) { kfree(n); }

void free_recurse(struct genradix_node *n, unsigned int level)
{
	if (level)
		for (auto *child : n->children)
			if (child)
				free_recurse(child, level - 1);
	free_node(n);
}

} // namespace

void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n = root_to_node(r);
	unsigned int level = root_to_depth(r);

	if (!n || !covers(offset, level))
		return nullptr;
	while (level) {
		level--;
		n = __atomic_load_n(&n->children[offset >> depth_shift(level)], __ATOMIC_ACQUIRE);
		offset &= depth_size(level) - 1;
		if (!n)
			return nullptr;
	}
	return &n->data[offset];
}

void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, struct genradix_node **preallocated, gfp_t gfp)
{
	struct genradix_root *v = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n, *new_node = nullptr;
	unsigned int level;

	if (preallocated) {
		new_node = *preallocated;
		*preallocated = nullptr;
	}

	// Deepen the tree until it reaches offset; the old top becomes the
	// new top's first child.
	for (;;) {
		struct genradix_root *r = v;
		n = root_to_node(r);
		level = root_to_depth(r);
		if (n && covers(offset, level))
			break;
		if (!new_node) {
			new_node = alloc_node(gfp);
			if (!new_node)
				return nullptr;
		}
		new_node->children[0] = n;
		struct genradix_root *new_root = make_root(new_node, n ? level + 1 : 0);
		if (__atomic_compare_exchange_n(&radix->root, &v, new_root, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
			v = new_root;
			new_node = nullptr;
		} else {
			new_node->children[0] = nullptr;
		}
	}

	while (level--) {
		struct genradix_node **p = &n->children[offset >> depth_shift(level)];
		offset &= depth_size(level) - 1;
		n = __atomic_load_n(p, __ATOMIC_ACQUIRE);
		if (!n) {
			if (!new_node) {
				new_node = alloc_node(gfp);
				if (!new_node)
					return nullptr;
			}
			struct genradix_node *expected = nullptr;
			if (__atomic_compare_exchange_n(p, &expected, new_node, false, __ATOMIC_RELEASE,
							__ATOMIC_ACQUIRE)) {
				n = new_node;
				new_node = nullptr;
			} else {
				// Someone else put a page here first: use theirs.
				n = expected;
			}
		}
	}

	if (new_node)
		free_node(new_node);
	return &n->data[offset];
}

void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page)
{
	if (iter->offset == static_cast<size_t>(-1))
		return nullptr;
restart: {
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n = root_to_node(r);
	unsigned int level = root_to_depth(r);

	if (!n || !covers(iter->offset, level))
		return nullptr;
	while (level) {
		level--;
		unsigned int i = (iter->offset >> depth_shift(level)) & (GENRADIX_ARY - 1);
		while (!__atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE)) {
			size_t objs_per_ptr = depth_size(level);
			if (iter->offset + objs_per_ptr < iter->offset) {
				// Past the last offset there is: finished.
				iter->offset = static_cast<size_t>(-1);
				iter->pos = static_cast<size_t>(-1);
				return nullptr;
			}
			i++;
			iter->offset = (iter->offset + objs_per_ptr) & ~(objs_per_ptr - 1);
			iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
			if (i == GENRADIX_ARY)
				goto restart;
		}
		n = __atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE);
	}
	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}
}

void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page,
				size_t obj_size_plus_page_remainder)
{
	if (iter->offset == static_cast<size_t>(-1))
		return nullptr;
restart: {
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n = root_to_node(r);
	unsigned int level = root_to_depth(r);

	if (!n)
		return nullptr;
	if (!covers(iter->offset, level)) {
		// Start from the last object the tree can hold.
		iter->offset = depth_size(level);
		iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
		iter->offset -= obj_size_plus_page_remainder;
		iter->pos--;
	}
	while (level) {
		level--;
		unsigned int i = (iter->offset >> depth_shift(level)) & (GENRADIX_ARY - 1);
		while (!__atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE)) {
			size_t objs_per_ptr = depth_size(level);
			iter->offset &= ~(objs_per_ptr - 1);
			iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
			if (!iter->offset)
				return nullptr;
			iter->offset -= obj_size_plus_page_remainder;
			iter->pos--;
			if (!i)
				goto restart;
			--i;
		}
		n = __atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE);
	}
	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}
}

void __genradix_free(struct __genradix *radix)
{
	struct genradix_root *r = __atomic_exchange_n(&radix->root, nullptr, __ATOMIC_ACQ_REL);

	if (root_to_node(r))
		free_recurse(root_to_node(r), root_to_depth(r));
}

int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp)
{
	for (size_t offset = 0; offset < size; offset += GENRADIX_NODE_SIZE) {
		if (!__genradix_ptr_alloc(radix, offset, nullptr, gfp))
			return -ENOMEM;
		// The last page of the address space: nothing follows it.
		if (offset > static_cast<size_t>(-1) - GENRADIX_NODE_SIZE)
			break;
	}
	return 0;
}
