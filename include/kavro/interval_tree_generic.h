// One interval-tree algorithm for every kind of element: an augmented
// red-black tree ordered by first index (equal firsts in insertion order),
// each node keeping the largest last index of its subtree, answering which
// elements' closed intervals [first, last] overlap a query range.
//
// An element type T supplies its tree node, its summary word, and how to
// read its interval (which may be computed each time, as a mapping's page
// range is):
//
//	struct my_tree_traits {
//		static struct rb_node *node(T *e);
//		static T *of(struct rb_node *rb);
//		static unsigned long &summary(T *e);
//		static unsigned long first(const T *e);
//		static unsigned long last(const T *e);
//	};
//	using my_tree = interval_tree_of<T, my_tree_traits>;
#pragma once

#include <kavro/rbtree.h>
#include <kavro/rbtree_augmented.h>

template <typename T, typename Traits> struct interval_tree_of {
	static T *at(struct rb_node *rb) { return rb ? Traits::of(rb) : nullptr; }

	static unsigned long compute_summary(T *e)
	{
		unsigned long max = Traits::last(e);
		struct rb_node *rb = Traits::node(e);
		if (rb->left && Traits::summary(Traits::of(rb->left)) > max)
			max = Traits::summary(Traits::of(rb->left));
		if (rb->right && Traits::summary(Traits::of(rb->right)) > max)
			max = Traits::summary(Traits::of(rb->right));
		return max;
	}

	static void propagate(struct rb_node *rb, struct rb_node *stop)
	{
		while (rb != stop) {
			T *e = Traits::of(rb);
			const unsigned long s = compute_summary(e);
			// Nothing above changes once one summary comes out the same.
			if (Traits::summary(e) == s)
				break;
			Traits::summary(e) = s;
			rb = rb_parent(rb);
		}
	}
	static void copy(struct rb_node *from, struct rb_node *to)
	{
		Traits::summary(Traits::of(to)) = Traits::summary(Traits::of(from));
	}
	static void rotate(struct rb_node *old_top, struct rb_node *new_top)
	{
		T *o = Traits::of(old_top);
		Traits::summary(Traits::of(new_top)) = Traits::summary(o);
		Traits::summary(o) = compute_summary(o);
	}
	static constexpr struct rb_augment_callbacks callbacks = {propagate, copy, rotate};

	static void insert(T *e, struct rb_tree_cached *root)
	{
		struct rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
		const unsigned long first = Traits::first(e), last = Traits::last(e);
		bool leftmost = true;
		while (*link) {
			parent = *link;
			T *p = Traits::of(parent);
			if (Traits::summary(p) < last)
				Traits::summary(p) = last;
			if (first < Traits::first(p)) {
				link = &parent->left;
			} else {
				link = &parent->right;
				leftmost = false;
			}
		}
		Traits::summary(e) = last;
		rb_link_node(Traits::node(e), parent, link);
		rb_insert_augmented_cached(Traits::node(e), root, leftmost, &callbacks);
	}

	// Puts e right after prev in tree order; both have the same first.
	static void insert_after(T *e, T *prev, struct rb_tree_cached *root)
	{
		const unsigned long last = Traits::last(e);
		struct rb_node *parent = Traits::node(prev), **link = &parent->right;
		if (*link) {
			parent = *link;
			while (parent->left)
				parent = parent->left;
			link = &parent->left;
		}
		// Summaries grow towards the root: raise them until one is high
		// enough already.
		for (struct rb_node *rb = parent; rb && Traits::summary(Traits::of(rb)) < last; rb = rb_parent(rb))
			Traits::summary(Traits::of(rb)) = last;
		Traits::summary(e) = last;
		rb_link_node(Traits::node(e), parent, link);
		// prev precedes e, so e is never the leftmost.
		rb_insert_augmented_cached(Traits::node(e), root, false, &callbacks);
	}

	static void remove(T *e, struct rb_tree_cached *root)
	{
		rb_erase_augmented_cached(Traits::node(e), root, &callbacks);
	}

	// The leftmost element below e that overlaps [first, last], or null;
	// e's summary is known to reach first.
	static T *subtree_search(T *e, unsigned long first, unsigned long last)
	{
		for (;;) {
			struct rb_node *rb = Traits::node(e);
			if (rb->left) {
				T *left = Traits::of(rb->left);
				// Something on the left ends at or after first and
				// starts before e does: look there first.
				if (Traits::summary(left) >= first) {
					e = left;
					continue;
				}
			}
			if (Traits::first(e) > last)
				return nullptr; // so does everything on the right
			if (Traits::last(e) >= first)
				return e;
			if (!rb->right)
				return nullptr;
			e = Traits::of(rb->right);
			if (Traits::summary(e) < first)
				return nullptr;
		}
	}

	static T *iter_first(struct rb_tree_cached *root, unsigned long first, unsigned long last)
	{
		if (!root->rb_root.rb_node)
			return nullptr;
		// Nothing ends at or after first, or everything starts after last.
		T *top = Traits::of(root->rb_root.rb_node);
		if (Traits::summary(top) < first)
			return nullptr;
		if (Traits::first(Traits::of(root->rb_leftmost)) > last)
			return nullptr;
		return subtree_search(top, first, last);
	}

	static T *iter_next(T *e, unsigned long first, unsigned long last)
	{
		struct rb_node *rb = Traits::node(e)->right, *prev;
		for (;;) {
			// After e in tree order: its right subtree, then the first
			// ancestor reached from a left child, then that ancestor's
			// right subtree, and so on.
			if (rb && Traits::summary(Traits::of(rb)) >= first)
				return subtree_search(Traits::of(rb), first, last);
			do {
				rb = rb_parent(Traits::node(e));
				if (!rb)
					return nullptr;
				prev = Traits::node(e);
				e = Traits::of(rb);
				rb = Traits::node(e)->right;
			} while (prev == rb);
			if (Traits::first(e) > last)
				return nullptr;
			if (Traits::last(e) >= first)
				return e;
		}
	}
};
