// Interval trees: closed intervals [start, last] on an augmented red-black
// tree, ordered by start (equal starts in insertion order), answering which
// stored intervals overlap a query range. All comparisons are unsigned.
#pragma once

#include <kavro/rbtree.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start;	     // first index of the interval
	unsigned long last;	     // last index, inside the interval
	unsigned long subtree_last; // largest last in this subtree
};

void interval_tree_insert(struct interval_tree_node *node, struct rb_tree_cached *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_tree_cached *root);

// The overlapping node with the smallest start (the first inserted among
// equal starts), or null.
struct interval_tree_node *interval_tree_iter_first(struct rb_tree_cached *root, unsigned long start,
						    unsigned long last);
// The next overlapping node in tree order after node, or null.
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, unsigned long start,
						   unsigned long last);

#define interval_tree_for_each(node, root, start, last)                         \
	for (node = interval_tree_iter_first(root, start, last); node;          \
	     node = interval_tree_iter_next(node, start, last))
