// Interval trees of plain nodes that store their own bounds.
#include <kavro/interval_tree.h>
#include <kavro/interval_tree_generic.h>

namespace {
struct plain_traits {
	static struct rb_node *node(struct interval_tree_node *n) { return &n->rb; }
	static struct interval_tree_node *of(struct rb_node *rb) { return rb_entry(rb, struct interval_tree_node, rb); }
	static unsigned long &summary(struct interval_tree_node *n) { return n->subtree_last; }
	static unsigned long first(const struct interval_tree_node *n) { return n->start; }
	static unsigned long last(const struct interval_tree_node *n) { return n->last; }
};
using plain_tree = interval_tree_of<struct interval_tree_node, plain_traits>;
} // namespace

void interval_tree_insert(struct interval_tree_node *node, struct rb_tree_cached *root)
{
	plain_tree::insert(node, root);
}

void interval_tree_remove(struct interval_tree_node *node, struct rb_tree_cached *root)
{
	plain_tree::remove(node, root);
}

struct interval_tree_node *interval_tree_iter_first(struct rb_tree_cached *root, unsigned long start,
						    unsigned long last)
{
	return plain_tree::iter_first(root, start, last);
}

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, unsigned long start,
						   unsigned long last)
{
	return plain_tree::iter_next(node, start, last);
}
