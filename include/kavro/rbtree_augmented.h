// Augmented red-black trees: each node keeps a summary of its subtree (a
// maximum, a count ...) that the user recomputes through three callbacks
// whenever the tree changes shape.
#pragma once

#include <kavro/rbtree.h>

struct rb_augment_callbacks {
	// Recomputes the summary of node and of each ancestor up to, but not
	// including, stop; may stop early once a summary comes out unchanged.
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	// Copies old's summary into new.
	void (*copy)(struct rb_node *old_node, struct rb_node *new_node);
	// After a rotation in which new took old's place: new receives old's
	// summary and old's summary is recomputed from its new children.
	void (*rotate)(struct rb_node *old_node, struct rb_node *new_node);
};

using rb_augment_rotate_fn = void (*)(struct rb_node *old_node, struct rb_node *new_node);

constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

static inline struct rb_node *__rb_parent(unsigned long pc) { return (struct rb_node *)(pc & ~3ul); }
static inline unsigned long __rb_colour(unsigned long pc) { return pc & 1; }
static inline bool __rb_is_black(unsigned long pc) { return __rb_colour(pc) == RB_BLACK; }
static inline bool __rb_is_red(unsigned long pc) { return __rb_colour(pc) == RB_RED; }
static inline unsigned long rb_colour(const struct rb_node *rb) { return __rb_colour(rb->parent_colour); }
static inline bool rb_is_red(const struct rb_node *rb) { return __rb_is_red(rb->parent_colour); }
static inline bool rb_is_black(const struct rb_node *rb) { return __rb_is_black(rb->parent_colour); }

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->parent_colour = rb_colour(rb) | (unsigned long)p;
}

static inline void rb_set_parent_colour(struct rb_node *rb, struct rb_node *p, unsigned long colour)
{
	rb->parent_colour = (unsigned long)p | colour;
}

// Makes the link from above that pointed at old point at new.
static inline void __rb_change_child(struct rb_node *old_node, struct rb_node *new_node,
				     struct rb_node *parent, struct rb_tree *root)
{
	if (parent) {
		if (parent->left == old_node)
			WRITE_ONCE(parent->left, new_node);
		else
			WRITE_ONCE(parent->right, new_node);
	} else {
		WRITE_ONCE(root->rb_node, new_node);
	}
}

static inline void __rb_change_child_rcu(struct rb_node *old_node, struct rb_node *new_node,
					 struct rb_node *parent, struct rb_tree *root)
{
	if (parent) {
		if (parent->left == old_node)
			rcu_assign_pointer(parent->left, new_node);
		else
			rcu_assign_pointer(parent->right, new_node);
	} else {
		rcu_assign_pointer(root->rb_node, new_node);
	}
}

void __rb_insert_augmented(struct rb_node *node, struct rb_tree *root, rb_augment_rotate_fn rotate);
void __rb_erase_color(struct rb_node *parent, struct rb_tree *root, rb_augment_rotate_fn rotate);

// Rebalances after rb_link_node(); the user has already set the new node's
// summary and raised its ancestors' summaries on the way down.
static inline void rb_insert_augmented(struct rb_node *node, struct rb_tree *root,
				       const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_tree_cached *root,
					      bool leftmost, const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, &root->rb_root, augment->rotate);
	if (leftmost)
		root->rb_leftmost = node;
}

// The unlinking half of an erase. Returns the node from which the colours
// must be rebalanced, or null when no rebalancing is needed.
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_tree *root,
							    const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->right;
	struct rb_node *tmp = node->left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		// No left child: the right child, if any, takes node's place.
		// Such a child is red with a black node above it, so taking
		// over node's word keeps the colours right.
		pc = node->parent_colour;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->parent_colour = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		// Only a left child, which is red: it takes node's place.
		tmp->parent_colour = pc = node->parent_colour;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;

		tmp = child->left;
		if (!tmp) {
			// The successor is node's right child itself.
			parent = successor;
			child2 = successor->right;
			augment->copy(node, successor);
		} else {
			// The successor is the leftmost node of the right
			// subtree: it leaves its place to its right child
			// and adopts node's right subtree.
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->left;
			} while (tmp);
			child2 = successor->right;
			WRITE_ONCE(parent->left, child2);
			WRITE_ONCE(successor->right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->left;
		WRITE_ONCE(successor->left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->parent_colour;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_colour(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->parent_colour = pc;
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_tree *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);

	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(struct rb_node *node, struct rb_tree_cached *root,
						      const struct rb_augment_callbacks *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}
