// Full structural check of a red-black tree for the tree tests.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include <kavro/rbtree_augmented.h>

// Checks parent links, colours and black heights below n, calls
// visit(node) in order and returns the black height.
template <typename Visit>
int rb_check_subtree(const rb_node *n, const rb_node *parent, Visit &&visit)
{
	if (!n)
		return 1;
	EXPECT_EQ(n->parent_colour & 2, 0u);
	EXPECT_EQ(rb_parent(n), parent) << "bad parent link";
	if (rb_is_red(n)) {
		EXPECT_FALSE(n->left && rb_is_red(n->left)) << "red node with a red left child";
		EXPECT_FALSE(n->right && rb_is_red(n->right)) << "red node with a red right child";
	}
	int lh = rb_check_subtree(n->left, n, visit);
	visit(n);
	int rh = rb_check_subtree(n->right, n, visit);
	EXPECT_EQ(lh, rh) << "black heights differ";
	return lh + (rb_is_black(n) ? 1 : 0);
}

// Checks the whole tree, and the cached leftmost when there is one.
template <typename Visit>
void rb_check_tree(const rb_tree *root, Visit &&visit)
{
	if (root->rb_node) {
		EXPECT_TRUE(rb_is_black(root->rb_node)) << "red root";
	}
	rb_check_subtree(root->rb_node, nullptr, visit);
}

template <typename Visit>
void rb_check_tree(const rb_tree_cached *root, Visit &&visit)
{
	rb_check_tree(&root->rb_root, visit);
	EXPECT_EQ(root->rb_leftmost, rb_first(&root->rb_root)) << "stale cached leftmost";
}
