// Red-black tree rebalancing and traversal.
//
// Rules kept after every completed change: a red node has no red child,
// every path from a node down to a null child passes the same number of
// black nodes, and the root is black.
//
// Each rotation writes, in order: the child pointer that moves the inner
// subtree, the child pointer that hangs the old top under the new top, the
// parent words, and last the link from above. A lock-free reader therefore
// never follows a torn pointer and never loops, though it may miss nodes.
#include <kavro/rbtree_augmented.h>

namespace {

inline struct rb_node *rb_red_parent(struct rb_node *red)
{
	return (struct rb_node *)red->parent_colour;
}

inline void rb_set_black(struct rb_node *rb)
{
	rb->parent_colour |= RB_BLACK;
}

// The second half of a rotation: new takes over old's parent word and
// place, old hangs below new with the given colour.
inline void __rb_rotate_set_parents(struct rb_node *old_node, struct rb_node *new_node,
				    struct rb_tree *root, unsigned long colour)
{
	struct rb_node *parent = rb_parent(old_node);

	new_node->parent_colour = old_node->parent_colour;
	rb_set_parent_colour(old_node, new_node, colour);
	__rb_change_child(old_node, new_node, parent, root);
}

void dummy_propagate(struct rb_node *, struct rb_node *) {}
void dummy_copy(struct rb_node *, struct rb_node *) {}
void dummy_rotate(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks dummy_callbacks = {
	.propagate = dummy_propagate,
	.copy = dummy_copy,
	.rotate = dummy_rotate,
};

__always_inline void __rb_insert(struct rb_node *node, struct rb_tree *root, rb_augment_rotate_fn augment_rotate)
{
	struct rb_node *parent = rb_red_parent(node), *gparent, *tmp;

	for (;;) {
		if (!parent) {
			// The root: only ever black.
			rb_set_parent_colour(node, nullptr, RB_BLACK);
			break;
		}
		if (rb_is_black(parent))
			break;

		// parent is red, so it is not the root and gparent exists.
		gparent = rb_red_parent(parent);

		tmp = gparent->right;
		if (parent != tmp) {
			// parent is gparent's left child.
			if (tmp && rb_is_red(tmp)) {
				// Red uncle: push the blackness down from
				// gparent and go on from there.
				rb_set_parent_colour(tmp, gparent, RB_BLACK);
				rb_set_parent_colour(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_colour(node, parent, RB_RED);
				continue;
			}

			tmp = parent->right;
			if (node == tmp) {
				// node is the inner grandchild: rotate left
				// at parent so that the outer case applies.
				// The link from gparent is replaced below.
				tmp = node->left;
				WRITE_ONCE(parent->right, tmp);
				WRITE_ONCE(node->left, parent);
				if (tmp)
					rb_set_parent_colour(tmp, parent, RB_BLACK);
				rb_set_parent_colour(parent, node, RB_RED);
				augment_rotate(parent, node);
				parent = node;
				tmp = node->right;
			}

			// Rotate right at gparent.
			WRITE_ONCE(gparent->left, tmp);
			WRITE_ONCE(parent->right, gparent);
			if (tmp)
				rb_set_parent_colour(tmp, gparent, RB_BLACK);
			__rb_rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		} else {
			// The mirror image: parent is gparent's right child.
			tmp = gparent->left;
			if (tmp && rb_is_red(tmp)) {
				rb_set_parent_colour(tmp, gparent, RB_BLACK);
				rb_set_parent_colour(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_colour(node, parent, RB_RED);
				continue;
			}

			tmp = parent->left;
			if (node == tmp) {
				tmp = node->right;
				WRITE_ONCE(parent->left, tmp);
				WRITE_ONCE(node->right, parent);
				if (tmp)
					rb_set_parent_colour(tmp, parent, RB_BLACK);
				rb_set_parent_colour(parent, node, RB_RED);
				augment_rotate(parent, node);
				parent = node;
				tmp = node->left;
			}

			WRITE_ONCE(gparent->right, tmp);
			WRITE_ONCE(parent->left, gparent);
			if (tmp)
				rb_set_parent_colour(tmp, gparent, RB_BLACK);
			__rb_rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		}
	}
}

// Restores the black heights after an erase removed a black node from
// below parent; node is the (possibly null) child on the short side.
__always_inline void ____rb_erase_color(struct rb_node *parent, struct rb_tree *root,
					rb_augment_rotate_fn augment_rotate)
{
	struct rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

	for (;;) {
		sibling = parent->right;
		if (node != sibling) {
			// node is parent's left child (or the null there).
			if (rb_is_red(sibling)) {
				// Red sibling: rotate left at parent so that
				// the sibling becomes black.
				tmp1 = sibling->left;
				WRITE_ONCE(parent->right, tmp1);
				WRITE_ONCE(sibling->left, parent);
				rb_set_parent_colour(tmp1, parent, RB_BLACK);
				__rb_rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->right;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->left;
				if (!tmp2 || rb_is_black(tmp2)) {
					// Black sibling with black children:
					// colour it red, which shortens its
					// side too, and move the problem up
					// unless parent can absorb it.
					rb_set_parent_colour(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						rb_set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				// Red inner nephew: rotate right at sibling.
				// The parent words of tmp2 and sibling are
				// set by the rotation below.
				tmp1 = tmp2->right;
				WRITE_ONCE(sibling->left, tmp1);
				WRITE_ONCE(tmp2->right, sibling);
				WRITE_ONCE(parent->right, tmp2);
				if (tmp1)
					rb_set_parent_colour(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			// Red outer nephew: rotate left at parent and
			// recolour; this ends the rebalancing.
			tmp2 = sibling->left;
			WRITE_ONCE(parent->right, tmp2);
			WRITE_ONCE(sibling->left, parent);
			rb_set_parent_colour(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			__rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		} else {
			// The mirror image: node is parent's right child.
			sibling = parent->left;
			if (rb_is_red(sibling)) {
				tmp1 = sibling->right;
				WRITE_ONCE(parent->left, tmp1);
				WRITE_ONCE(sibling->right, parent);
				rb_set_parent_colour(tmp1, parent, RB_BLACK);
				__rb_rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->left;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->right;
				if (!tmp2 || rb_is_black(tmp2)) {
					rb_set_parent_colour(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						rb_set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				tmp1 = tmp2->left;
				WRITE_ONCE(sibling->right, tmp1);
				WRITE_ONCE(tmp2->left, sibling);
				WRITE_ONCE(parent->left, tmp2);
				if (tmp1)
					rb_set_parent_colour(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			tmp2 = sibling->right;
			WRITE_ONCE(parent->left, tmp2);
			WRITE_ONCE(sibling->right, parent);
			rb_set_parent_colour(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			__rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		}
	}
}

// The deepest node reached by preferring left children, then right ones.
struct rb_node *rb_left_deepest_node(const struct rb_node *node)
{
	for (;;) {
		if (node->left)
			node = node->left;
		else if (node->right)
			node = node->right;
		else
			return (struct rb_node *)node;
	}
}

} // namespace

void rb_insert_color(struct rb_node *node, struct rb_tree *root)
{
	__rb_insert(node, root, dummy_rotate);
}

void __rb_insert_augmented(struct rb_node *node, struct rb_tree *root, rb_augment_rotate_fn rotate)
{
	__rb_insert(node, root, rotate);
}

void rb_erase(struct rb_node *node, struct rb_tree *root)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);

	if (rebalance)
		____rb_erase_color(rebalance, root, dummy_rotate);
}

void __rb_erase_color(struct rb_node *parent, struct rb_tree *root, rb_augment_rotate_fn rotate)
{
	____rb_erase_color(parent, root, rotate);
}

struct rb_node *rb_first(const struct rb_tree *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->left)
		n = n->left;
	return n;
}

struct rb_node *rb_last(const struct rb_tree *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->right)
		n = n->right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;

	// With a right child, the answer is the leftmost node below it.
	if (node->right) {
		node = node->right;
		while (node->left)
			node = node->left;
		return (struct rb_node *)node;
	}

	// Otherwise the first ancestor reached from its left side.
	while ((parent = rb_parent(node)) && node == parent->right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;

	if (node->left) {
		node = node->left;
		while (node->right)
			node = node->right;
		return (struct rb_node *)node;
	}

	while ((parent = rb_parent(node)) && node == parent->left)
		node = parent;
	return parent;
}

struct rb_node *rb_first_postorder(const struct rb_tree *root)
{
	if (!root->rb_node)
		return nullptr;
	return rb_left_deepest_node(root->rb_node);
}

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	const struct rb_node *parent;

	if (!node)
		return nullptr;
	parent = rb_parent(node);

	// From a left child, the right subtree comes next, if there is one.
	if (parent && node == parent->left && parent->right)
		return rb_left_deepest_node(parent->right);
	return (struct rb_node *)parent;
}

void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_tree *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_node = *victim;
	if (victim->left)
		rb_set_parent(victim->left, new_node);
	if (victim->right)
		rb_set_parent(victim->right, new_node);
	__rb_change_child(victim, new_node, parent, root);
}

void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node, struct rb_tree *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_node = *victim;
	if (victim->left)
		rb_set_parent(victim->left, new_node);
	if (victim->right)
		rb_set_parent(victim->right, new_node);
	// Publish last: a reader that finds new_node sees all its words.
	__rb_change_child_rcu(victim, new_node, parent, root);
}
