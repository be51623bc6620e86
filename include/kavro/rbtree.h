// Intrusive red-black trees.
//
// The user embeds an rb_node in its own object, finds the place for a new
// node with its own ordering, links the node there with rb_link_node() and
// then calls rb_insert_color() to restore the balance:
//
//	struct rb_node **link = &tree->rb_node, *parent = nullptr;
//	while (*link) {
//		parent = *link;
//		if (key < rb_entry(parent, struct thing, rb)->key)
//			link = &parent->left;
//		else
//			link = &parent->right;
//	}
//	rb_link_node(&new_thing->rb, parent, link);
//	rb_insert_color(&new_thing->rb, tree);
//
// The tree never allocates, never compares keys and never fails. The user
// serialises all changes; lock-free readers may walk the tree during a
// change without following a torn pointer or looping, but may miss nodes
// and must check what they find by other means (a sequence count).
#pragma once

#include <kavro/compiler.h>
#include <kavro/container_of.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>

// Three words: the parent's address with the colour in bit 0 (1 = black),
// then the right and the left child. Bit 1 of parent_colour is always 0.
struct rb_node {
	unsigned long parent_colour;
	struct rb_node *right;
	struct rb_node *left;
} __aligned(sizeof(long));
static_assert(sizeof(struct rb_node) == 3 * sizeof(long), "a tree node is three words");

struct rb_tree {
	struct rb_node *rb_node;
};

// A tree that also remembers its leftmost (smallest) node.
struct rb_tree_cached {
	struct rb_tree rb_root;
	struct rb_node *rb_leftmost;
};

#define RB_ROOT (rb_tree{ nullptr })
#define RB_ROOT_CACHED (rb_tree_cached{ { nullptr }, nullptr })

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                \
	({                                                              \
		__typeof__(ptr) ____ptr = (ptr);                        \
		____ptr ? rb_entry(____ptr, type, member) : nullptr;    \
	})

static inline struct rb_node *rb_parent(const struct rb_node *node)
{
	return (struct rb_node *)(node->parent_colour & ~3ul);
}

static inline bool RB_EMPTY_ROOT(const struct rb_tree *root)
{
	return READ_ONCE(root->rb_node) == nullptr;
}

// An unlinked node points to itself.
static inline bool RB_EMPTY_NODE(const struct rb_node *node)
{
	return node->parent_colour == (unsigned long)node;
}

static inline void RB_CLEAR_NODE(struct rb_node *node)
{
	node->parent_colour = (unsigned long)node;
}

// Links node below parent at *link (a child pointer of parent, or the
// tree's root when parent is null). The node starts red.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
	node->parent_colour = (unsigned long)parent;
	node->left = node->right = nullptr;
	WRITE_ONCE(*link, node);
}

// The same for trees with lock-free readers: the node's words are written
// before a reader can reach it.
static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
	node->parent_colour = (unsigned long)parent;
	node->left = node->right = nullptr;
	rcu_assign_pointer(*link, node);
}

void rb_insert_color(struct rb_node *node, struct rb_tree *root);
void rb_erase(struct rb_node *node, struct rb_tree *root);

struct rb_node *rb_first(const struct rb_tree *root);
struct rb_node *rb_last(const struct rb_tree *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

// Post-order walk: children before their parent, so that a walk may free
// every node it has passed.
struct rb_node *rb_first_postorder(const struct rb_tree *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

// Puts victim's replacement in its place without rebalancing; new must sort
// exactly where victim did. victim's own words are left as they were.
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_tree *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node, struct rb_tree *root);

// Cached trees. The inserting caller tells whether its descent only ever
// went left; the new node is then the leftmost.
static inline void rb_insert_color_cached(struct rb_node *node, struct rb_tree_cached *root, bool leftmost)
{
	rb_insert_color(node, &root->rb_root);
	if (leftmost)
		root->rb_leftmost = node;
}

// Returns the new leftmost node when node was the leftmost, else null.
static inline struct rb_node *rb_erase_cached(struct rb_node *node, struct rb_tree_cached *root)
{
	struct rb_node *leftmost = nullptr;

	if (root->rb_leftmost == node)
		leftmost = root->rb_leftmost = rb_next(node);
	rb_erase(node, &root->rb_root);
	return leftmost;
}

static inline void rb_replace_node_cached(struct rb_node *victim, struct rb_node *new_node,
					  struct rb_tree_cached *root)
{
	if (root->rb_leftmost == victim)
		root->rb_leftmost = new_node;
	rb_replace_node(victim, new_node, &root->rb_root);
}

static inline struct rb_node *rb_first_cached(const struct rb_tree_cached *root)
{
	return root->rb_leftmost;
}

#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                                          \
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);                        \
	     pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); 1; }); \
	     pos = n)
