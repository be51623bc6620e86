// Interval trees. Each node keeps the largest last of its subtree, so that
// a search skips every subtree that ends before the query starts.
#include <kavro/interval_tree.h>
#include <kavro/rbtree_augmented.h>

static inline struct interval_tree_node *to_itn(const struct rb_node *rb)
{
	return rb_entry(rb, struct interval_tree_node, rb);
}

static inline unsigned long compute_subtree_last(const struct interval_tree_node *node)
{
	unsigned long max = node->last;

	if (node->rb.left && to_itn(node->rb.left)->subtree_last > max)
		max = to_itn(node->rb.left)->subtree_last;
	if (node->rb.right && to_itn(node->rb.right)->subtree_last > max)
		max = to_itn(node->rb.right)->subtree_last;
	return max;
}

static void interval_tree_augment_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct interval_tree_node *node = to_itn(rb);
		unsigned long subtree_last = compute_subtree_last(node);

		// Nothing above changes once one summary comes out the same.
		if (node->subtree_last == subtree_last)
			break;
		node->subtree_last = subtree_last;
		rb = rb_parent(rb);
	}
}

static void interval_tree_augment_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	to_itn(rb_new)->subtree_last = to_itn(rb_old)->subtree_last;
}

static void interval_tree_augment_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct interval_tree_node *old_node = to_itn(rb_old), *new_node = to_itn(rb_new);

	new_node->subtree_last = old_node->subtree_last;
	old_node->subtree_last = compute_subtree_last(old_node);
}

static constexpr struct rb_augment_callbacks interval_tree_augment = {
	.propagate = interval_tree_augment_propagate,
	.copy = interval_tree_augment_copy,
	.rotate = interval_tree_augment_rotate,
};

void interval_tree_insert(struct interval_tree_node *node, struct rb_tree_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *rb_parent_node = nullptr;
	unsigned long start = node->start, last = node->last;
	bool leftmost = true;

	while (*link) {
		struct interval_tree_node *parent;

		rb_parent_node = *link;
		parent = to_itn(rb_parent_node);
		if (parent->subtree_last < last)
			parent->subtree_last = last;
		if (start < parent->start) {
			link = &parent->rb.left;
		} else {
			link = &parent->rb.right;
			leftmost = false;
		}
	}

	node->subtree_last = last;
	rb_link_node(&node->rb, rb_parent_node, link);
	rb_insert_augmented_cached(&node->rb, root, leftmost, &interval_tree_augment);
}

void interval_tree_remove(struct interval_tree_node *node, struct rb_tree_cached *root)
{
	rb_erase_augmented_cached(&node->rb, root, &interval_tree_augment);
}

// The leftmost node below node that overlaps [start, last], or null. The
// caller has checked that node's subtree_last reaches start.
static struct interval_tree_node *interval_tree_subtree_search(struct interval_tree_node *node,
								unsigned long start, unsigned long last)
{
	for (;;) {
		if (node->rb.left) {
			struct interval_tree_node *left = to_itn(node->rb.left);

			// Something on the left ends at or after start, and
			// it starts before node does: look there first.
			if (left->subtree_last >= start) {
				node = left;
				continue;
			}
		}
		if (node->start > last)
			return nullptr; // so does everything on the right
		if (node->last >= start)
			return node;
		if (!node->rb.right)
			return nullptr;
		node = to_itn(node->rb.right);
		if (node->subtree_last < start)
			return nullptr;
	}
}

struct interval_tree_node *interval_tree_iter_first(struct rb_tree_cached *root, unsigned long start,
						    unsigned long last)
{
	struct interval_tree_node *node, *leftmost;

	if (!root->rb_root.rb_node)
		return nullptr;

	// Nothing ends at or after start, or everything starts after last.
	node = to_itn(root->rb_root.rb_node);
	if (node->subtree_last < start)
		return nullptr;
	leftmost = to_itn(root->rb_leftmost);
	if (leftmost->start > last)
		return nullptr;

	return interval_tree_subtree_search(node, start, last);
}

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, unsigned long start,
						   unsigned long last)
{
	struct rb_node *rb = node->rb.right, *prev;

	for (;;) {
		// Nodes after node in tree order: its right subtree first,
		// then the first ancestor reached from a left child, then
		// that ancestor's right subtree, and so on.
		if (rb) {
			struct interval_tree_node *right = to_itn(rb);

			if (right->subtree_last >= start)
				return interval_tree_subtree_search(right, start, last);
		}

		do {
			rb = rb_parent(&node->rb);
			if (!rb)
				return nullptr;
			prev = &node->rb;
			node = to_itn(rb);
			rb = node->rb.right;
		} while (prev == rb);

		if (node->start > last)
			return nullptr;
		if (node->last >= start)
			return node;
	}
}
