// Tests of the red-black tree: balance and links after every change, the
// augmented callbacks, traversal and replacement.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/rbtree.h>
#include <kavro/rbtree_augmented.h>
#include "host_layer.h"

namespace {

struct item {
	struct rb_node rb;
	int key;
	int seq;	     // insertion order, to tell equal keys apart
	unsigned size;	     // augmented: nodes in this subtree
};

item *to_item(const rb_node *n) { return rb_entry(n, item, rb); }

bool same_words(const rb_node &a, const rb_node &b)
{
	return a.parent_colour == b.parent_colour && a.left == b.left && a.right == b.right;
}

// Links it where its key belongs, equal keys after the existing ones.
// Returns whether the descent only went left.
bool link_item(rb_tree *root, item *it)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (it->key < to_item(parent)->key) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&it->rb, parent, link);
	return leftmost;
}

void insert(rb_tree *root, item *it)
{
	link_item(root, it);
	rb_insert_color(&it->rb, root);
}

void insert_cached(rb_tree_cached *root, item *it)
{
	bool leftmost = link_item(&root->rb_root, it);
	rb_insert_color_cached(&it->rb, root, leftmost);
}

// Subtree-size augmentation, with a rotation counter.
int rotations;

// When set, every rotation also runs a lock-free style lookup of the keys
// of the two nodes involved, from the tree's root, while the rebalancing is
// still under way: the walk must end within a bound (no loops).
const rb_tree *probe_root;
int probe_failures;

void probe_lookup(int key)
{
	const rb_node *n = READ_ONCE(probe_root->rb_node);
	int steps = 0;
	while (n) {
		if (++steps > 64) {
			probe_failures++;
			return;
		}
		const item *it = rb_entry(n, item, rb);
		if (key == it->key)
			return;
		n = key < it->key ? READ_ONCE(n->left) : READ_ONCE(n->right);
	}
}

unsigned size_of(const rb_node *n) { return n ? to_item(n)->size : 0; }
unsigned compute_size(const rb_node *n) { return 1 + size_of(n->left) + size_of(n->right); }

void size_propagate(rb_node *n, rb_node *stop)
{
	while (n != stop) {
		unsigned s = compute_size(n);
		if (to_item(n)->size == s)
			break;
		to_item(n)->size = s;
		n = rb_parent(n);
	}
}
void size_copy(rb_node *o, rb_node *n) { to_item(n)->size = to_item(o)->size; }
void size_rotate(rb_node *o, rb_node *n)
{
	rotations++;
	if (probe_root) {
		probe_lookup(to_item(o)->key);
		probe_lookup(to_item(n)->key);
	}
	to_item(n)->size = to_item(o)->size;
	to_item(o)->size = compute_size(o);
}
constexpr rb_augment_callbacks size_callbacks = { size_propagate, size_copy, size_rotate };

void insert_sized(rb_tree *root, item *it)
{
	rb_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		parent = *link;
		to_item(parent)->size++;
		link = it->key < to_item(parent)->key ? &parent->left : &parent->right;
	}
	it->size = 1;
	rb_link_node(&it->rb, parent, link);
	rb_insert_augmented(&it->rb, root, &size_callbacks);
}

// Checks every rule of the tree below n and appends the in-order keys.
// Returns the black height. The conditions are tested directly and only a
// failure is reported through gtest: the long random runs call this after
// every step, on unoptimised sanitised builds.
int check_subtree(const rb_node *n, const rb_node *parent, std::vector<const item *> &out, bool sized)
{
	if (!n)
		return 1;
	const item *it = to_item(n);
	if (n->parent_colour & 2)
		ADD_FAILURE() << "stray bit in the parent word at key " << it->key;
	if (rb_parent(n) != parent)
		ADD_FAILURE() << "bad parent link at key " << it->key;
	if (rb_is_red(n) && ((n->left && rb_is_red(n->left)) || (n->right && rb_is_red(n->right))))
		ADD_FAILURE() << "red-red at key " << it->key;
	int lh = check_subtree(n->left, n, out, sized);
	out.push_back(it);
	int rh = check_subtree(n->right, n, out, sized);
	if (lh != rh)
		ADD_FAILURE() << "black heights differ at key " << it->key << ": " << lh << " and " << rh;
	if (sized && it->size != compute_size(n))
		ADD_FAILURE() << "stale size at key " << it->key << ": " << it->size << ", want " << compute_size(n);
	return lh + (rb_is_black(n) ? 1 : 0);
}

// Checks the whole tree against the expected (key, seq) pairs in order.
void check_tree(const rb_tree *root, const std::set<std::pair<int, int>> &ref, bool sized = false)
{
	static std::vector<const item *> got;	// reused: this runs after every step
	got.clear();
	if (root->rb_node) {
		EXPECT_TRUE(rb_is_black(root->rb_node)) << "red root";
	}
	check_subtree(root->rb_node, nullptr, got, sized);
	ASSERT_EQ(got.size(), ref.size());
	size_t i = 0;
	for (auto &p : ref) {
		if (got[i]->key != p.first || got[i]->seq != p.second)
			FAIL() << "in-order position " << i << " holds (" << got[i]->key << ", " << got[i]->seq
			       << "), want (" << p.first << ", " << p.second << ")";
		i++;
	}
	// The iterators agree with the structure, both ways.
	i = 0;
	for (rb_node *n = rb_first(root); n; n = rb_next(n)) {
		if (i >= got.size() || to_item(n) != got[i])
			FAIL() << "rb_next disagrees with the structure at position " << i;
		i++;
	}
	ASSERT_EQ(i, got.size());
	for (rb_node *n = rb_last(root); n; n = rb_prev(n)) {
		if (i == 0 || to_item(n) != got[i - 1])
			FAIL() << "rb_prev disagrees with the structure at position " << i;
		i--;
	}
	ASSERT_EQ(i, 0u);
}

TEST(RbTree, EmptyTree)
{
	rb_tree root = RB_ROOT;
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

	rb_tree_cached cached = RB_ROOT_CACHED;
	EXPECT_EQ(rb_first_cached(&cached), nullptr);
}

TEST(RbTree, FirstInsertionIsBlackRootAndEqualKeysGoRight)
{
	rb_tree root = RB_ROOT;
	item a = { .key = 5, .seq = 0 }, b = { .key = 5, .seq = 1 };

	insert(&root, &a);
	EXPECT_EQ(root.rb_node, &a.rb);
	EXPECT_TRUE(rb_is_black(&a.rb));
	EXPECT_EQ(rb_parent(&a.rb), nullptr);
	EXPECT_EQ(a.rb.left, nullptr);
	EXPECT_EQ(a.rb.right, nullptr);

	insert(&root, &b);
	EXPECT_EQ(a.rb.right, &b.rb);
	EXPECT_TRUE(rb_is_red(&b.rb));
	EXPECT_EQ(rb_next(&a.rb), &b.rb);
	EXPECT_EQ(rb_prev(&b.rb), &a.rb);
	EXPECT_EQ(rb_next(&b.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);
}

TEST(RbTree, EmptyNodeHasNoNeighbours)
{
	rb_tree root = RB_ROOT;
	item a = { .key = 1 }, b = { .key = 2 }, c = { .key = 3 };
	insert(&root, &a);
	insert(&root, &b);
	insert(&root, &c);

	// b is the root with two children; once marked empty it must not
	// lead a walker back into the tree.
	rb_erase(&b.rb, &root);
	RB_CLEAR_NODE(&b.rb);
	EXPECT_TRUE(RB_EMPTY_NODE(&b.rb));
	EXPECT_EQ(rb_next(&b.rb), nullptr);
	EXPECT_EQ(rb_prev(&b.rb), nullptr);
	check_tree(&root, { { 1, 0 }, { 3, 0 } });
}

// Builds a tree from keys (sized), erases one key and checks the shape.
enum class shape { any, leaf, succ_is_right, succ_deep, left_only, right_only };

struct erase_case {
	const char *what;
	std::vector<int> keys;
	int erase;
	shape victim_shape;
	int max_rotations;
};

bool has_shape(const rb_node *n, shape s)
{
	switch (s) {
	case shape::any:
		return true;
	case shape::leaf:
		return !n->left && !n->right;
	case shape::succ_is_right:
		return n->left && n->right && !n->right->left;
	case shape::succ_deep:
		return n->left && n->right && n->right->left;
	case shape::left_only:
		return n->left && !n->right;
	case shape::right_only:
		return !n->left && n->right;
	}
	return false;
}

TEST(RbTree, EraseCases)
{
	const erase_case cases[] = {
		{ "only node", { 7 }, 7, shape::leaf, 0 },
		{ "red leaf", { 2, 1, 3 }, 3, shape::leaf, 0 },
		{ "black leaf", { 4, 2, 6, 1, 3, 5, 7, 8 }, 1, shape::leaf, 3 },
		{ "black leaf, red sibling", { 10, 5, 20, 15, 30, 40, 50 }, 5, shape::leaf, 3 },
		{ "successor is the right child", { 2, 1, 3 }, 2, shape::succ_is_right, 0 },
		{ "successor deep in the right subtree", { 4, 2, 8, 6, 9, 5 }, 4, shape::succ_deep, 3 },
		{ "only a left child", { 4, 2, 6, 1 }, 2, shape::left_only, 0 },
		{ "only a right child", { 4, 2, 6, 7 }, 6, shape::right_only, 0 },
	};

	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<item> items(c.keys.size());
		std::set<std::pair<int, int>> ref;
		rb_tree root = RB_ROOT;
		item *victim = nullptr;

		for (size_t i = 0; i < c.keys.size(); i++) {
			items[i].key = c.keys[i];
			insert_sized(&root, &items[i]);
			ref.insert({ c.keys[i], 0 });
			if (c.keys[i] == c.erase)
				victim = &items[i];
		}
		check_tree(&root, ref, true);
		ASSERT_NE(victim, nullptr);
		ASSERT_TRUE(has_shape(&victim->rb, c.victim_shape));
		item saved = *victim;

		rotations = 0;
		rb_erase_augmented(&victim->rb, &root, &size_callbacks);
		ref.erase({ c.erase, 0 });
		check_tree(&root, ref, true);
		EXPECT_LE(rotations, c.max_rotations);
		// The erased node's own words are left alone.
		EXPECT_TRUE(same_words(saved.rb, victim->rb));
	}
}

TEST(RbTree, EraseRedLeafNeedsNoRotation)
{
	rb_tree root = RB_ROOT;
	item a = { .key = 2 }, b = { .key = 1 }, c = { .key = 3 };
	insert_sized(&root, &a);
	insert_sized(&root, &b);
	insert_sized(&root, &c);
	ASSERT_TRUE(rb_is_red(&c.rb));

	rb_node before_root = a.rb, before_left = b.rb;
	rotations = 0;
	rb_erase_augmented(&c.rb, &root, &size_callbacks);
	EXPECT_EQ(rotations, 0);
	EXPECT_EQ(a.rb.right, nullptr);
	EXPECT_EQ(a.rb.left, before_root.left);
	EXPECT_EQ(b.rb.parent_colour, before_left.parent_colour);
	EXPECT_EQ(a.size, 2u);
}

// Random insertions and erasures on a plain, a cached and an augmented
// tree at once, each checked in full after every step.
TEST(RbTree, RandomAgainstReference)
{
	constexpr int N = 600;
	std::mt19937 rng(12345);
	std::vector<item> plain(N), cached(N), sized(N);
	std::vector<bool> in(N);
	std::set<std::pair<int, int>> ref;
	rb_tree proot = RB_ROOT, sroot = RB_ROOT;
	rb_tree_cached croot = RB_ROOT_CACHED;
	int seq = 0;
	probe_root = &sroot;
	probe_failures = 0;
	std::unique_ptr<const rb_tree *, void (*)(const rb_tree **)> stop_probe(&probe_root,
										[](const rb_tree **p) { *p = nullptr; });

	for (int step = 0; step < 3000; step++) {
		int i = rng() % N;
		// Grow towards the middle of the run, then shrink.
		bool want_insert = step < 1500 ? (rng() % 4 != 0) : (rng() % 4 == 0);
		if (!in[i] && want_insert) {
			int key = rng() % 64; // many equal keys
			for (auto *v : { &plain, &cached, &sized }) {
				(*v)[i].key = key;
				(*v)[i].seq = seq;
			}
			insert(&proot, &plain[i]);
			insert_cached(&croot, &cached[i]);
			rotations = 0;
			insert_sized(&sroot, &sized[i]);
			ASSERT_LE(rotations, 2);
			ref.insert({ key, seq });
			seq++;
			in[i] = true;
		} else if (in[i] && !want_insert) {
			rb_erase(&plain[i].rb, &proot);
			rb_erase_cached(&cached[i].rb, &croot);
			rotations = 0;
			rb_erase_augmented(&sized[i].rb, &sroot, &size_callbacks);
			ASSERT_LE(rotations, 3);
			ref.erase({ plain[i].key, plain[i].seq });
			in[i] = false;
		} else {
			continue;
		}
		ASSERT_NO_FATAL_FAILURE(check_tree(&proot, ref));
		ASSERT_NO_FATAL_FAILURE(check_tree(&croot.rb_root, ref));
		ASSERT_NO_FATAL_FAILURE(check_tree(&sroot, ref, true));
		ASSERT_EQ(rb_first_cached(&croot), rb_first(&croot.rb_root));
		ASSERT_EQ(probe_failures, 0) << "a lookup looped during a rotation";
		if (::testing::Test::HasFailure())
			return;
	}
}

// A long run: every step inserts or erases one node of a bounded pool, on
// the plain, cached and augmented trees at once, and all three are checked
// in full after every step. The pool keeps each tree near sixty nodes,
// small enough for a cheap check and large enough for every rebalancing
// case to come up many times.
TEST(RbTree, LongRandomRunAgainstReference)
{
	constexpr int N = 128;
	constexpr int STEPS = 100000;
	std::mt19937 rng(54321);
	std::vector<item> plain(N), cached(N), sized(N);
	std::vector<bool> in(N);
	std::set<std::pair<int, int>> ref;
	rb_tree proot = RB_ROOT, sroot = RB_ROOT;
	rb_tree_cached croot = RB_ROOT_CACHED;
	int seq = 0, inserts = 0, erases = 0;
	probe_root = &sroot;
	probe_failures = 0;
	std::unique_ptr<const rb_tree *, void (*)(const rb_tree **)> stop_probe(&probe_root,
										[](const rb_tree **p) { *p = nullptr; });

	for (int step = 0; step < STEPS; step++) {
		int i = rng() % N;
		if (!in[i]) {
			int key = rng() % 200; // equal keys now and then
			for (auto *v : { &plain, &cached, &sized }) {
				(*v)[i].key = key;
				(*v)[i].seq = seq;
			}
			insert(&proot, &plain[i]);
			insert_cached(&croot, &cached[i]);
			rotations = 0;
			insert_sized(&sroot, &sized[i]);
			ASSERT_LE(rotations, 2) << "step " << step;
			ref.insert({ key, seq });
			seq++;
			inserts++;
			in[i] = true;
		} else {
			rb_erase(&plain[i].rb, &proot);
			rb_erase_cached(&cached[i].rb, &croot);
			rotations = 0;
			rb_erase_augmented(&sized[i].rb, &sroot, &size_callbacks);
			ASSERT_LE(rotations, 3) << "step " << step;
			ref.erase({ plain[i].key, plain[i].seq });
			erases++;
			in[i] = false;
		}
		ASSERT_NO_FATAL_FAILURE(check_tree(&proot, ref)) << "step " << step;
		ASSERT_NO_FATAL_FAILURE(check_tree(&croot.rb_root, ref)) << "step " << step;
		ASSERT_NO_FATAL_FAILURE(check_tree(&sroot, ref, true)) << "step " << step;
		ASSERT_EQ(rb_first_cached(&croot), rb_first(&croot.rb_root)) << "step " << step;
		ASSERT_EQ(probe_failures, 0) << "a lookup looped during a rotation, step " << step;
		if (::testing::Test::HasFailure())
			return;
	}
	EXPECT_EQ(inserts + erases, STEPS);
	EXPECT_GT(erases, STEPS / 3);
}

// Ascending and descending runs are the worst cases for the rotations.
TEST(RbTree, SortedRunsStayBalanced)
{
	constexpr int N = 1024;
	for (int dir : { 1, -1 }) {
		std::vector<item> items(N);
		std::set<std::pair<int, int>> ref;
		rb_tree_cached root = RB_ROOT_CACHED;
		for (int i = 0; i < N; i++) {
			items[i].key = dir * i;
			insert_cached(&root, &items[i]);
			ref.insert({ dir * i, 0 });
		}
		check_tree(&root.rb_root, ref);
		// Height is at most 2 log2(n + 1).
		int depth = 0;
		for (rb_node *n = rb_first(&root.rb_root); n; n = rb_parent(n))
			depth++;
		EXPECT_LE(depth, 20);
		EXPECT_EQ(rb_first_cached(&root), rb_first(&root.rb_root));
		// Erase from the front, as a timer queue does.
		for (int i = 0; i < N; i++) {
			rb_node *first = rb_first_cached(&root);
			ref.erase({ to_item(first)->key, 0 });
			rb_erase_cached(first, &root);
			ASSERT_EQ(rb_first_cached(&root), rb_first(&root.rb_root));
			if (i % 97 == 0) {
				ASSERT_NO_FATAL_FAILURE(check_tree(&root.rb_root, ref));
			}
		}
		EXPECT_TRUE(RB_EMPTY_ROOT(&root.rb_root));
		EXPECT_EQ(rb_first_cached(&root), nullptr);
	}
}

TEST(RbTree, PostorderVisitsChildrenFirstAndAllowsFreeing)
{
	std::mt19937 rng(7);
	for (int n : { 1, 2, 3, 10, 257 }) {
		rb_tree root = RB_ROOT;
		std::vector<item *> all;
		for (int i = 0; i < n; i++) {
			item *it = new item{};
			it->key = rng() % 50;
			it->seq = i;
			insert(&root, it);
			all.push_back(it);
		}
		std::set<const rb_node *> seen;
		for (rb_node *p = rb_first_postorder(&root); p; p = rb_next_postorder(p)) {
			EXPECT_TRUE(seen.insert(p).second) << "visited twice";
			if (p->left) {
				EXPECT_TRUE(seen.count(p->left)) << "parent before left child";
			}
			if (p->right) {
				EXPECT_TRUE(seen.count(p->right)) << "parent before right child";
			}
		}
		EXPECT_EQ(seen.size(), (size_t)n);

		// Freeing each node as it is passed touches no freed memory.
		item *pos, *next;
		int freed = 0;
		rbtree_postorder_for_each_entry_safe(pos, next, &root, rb) {
			delete pos;
			freed++;
		}
		EXPECT_EQ(freed, n);
	}
}

TEST(RbTree, ReplaceNode)
{
	for (bool rcu : { false, true }) {
		SCOPED_TRACE(rcu ? "rcu" : "plain");
		std::vector<item> items(7);
		std::set<std::pair<int, int>> ref;
		rb_tree root = RB_ROOT;
		for (int i = 0; i < 7; i++) {
			items[i].key = i * 10;
			items[i].seq = 0;
			insert(&root, &items[i]);
			ref.insert({ i * 10, 0 });
		}
		auto replace = [&](item *victim, item *by) {
			if (rcu)
				rb_replace_node_rcu(&victim->rb, &by->rb, &root);
			else
				rb_replace_node(&victim->rb, &by->rb, &root);
		};

		// The root.
		item *old_root = to_item(root.rb_node);
		rb_node old_words = old_root->rb;
		item new_root = { .key = old_root->key, .seq = 0 };
		replace(old_root, &new_root);
		EXPECT_EQ(root.rb_node, &new_root.rb);
		EXPECT_TRUE(same_words(old_words, old_root->rb));
		EXPECT_TRUE(same_words(old_words, new_root.rb));
		check_tree(&root, ref);

		// A leaf.
		item *leaf = to_item(rb_first(&root));
		ASSERT_EQ(leaf->rb.left, nullptr);
		ASSERT_EQ(leaf->rb.right, nullptr);
		rb_node *leaf_parent = rb_parent(&leaf->rb);
		rb_node parent_words = *leaf_parent;
		item new_leaf = { .key = leaf->key, .seq = 0 };
		replace(leaf, &new_leaf);
		EXPECT_EQ(leaf_parent->left, &new_leaf.rb);
		EXPECT_EQ(leaf_parent->right, parent_words.right);
		EXPECT_EQ(leaf_parent->parent_colour, parent_words.parent_colour);
		EXPECT_EQ(rb_colour(&new_leaf.rb), rb_colour(&leaf->rb));
		check_tree(&root, ref);
	}
}

TEST(RbTree, ReplaceCachedLeftmost)
{
	rb_tree_cached root = RB_ROOT_CACHED;
	item a = { .key = 1 }, b = { .key = 2 }, a2 = { .key = 1 };
	insert_cached(&root, &b);
	insert_cached(&root, &a);
	ASSERT_EQ(rb_first_cached(&root), &a.rb);
	rb_replace_node_cached(&a.rb, &a2.rb, &root);
	EXPECT_EQ(rb_first_cached(&root), &a2.rb);
	EXPECT_EQ(rb_first(&root.rb_root), &a2.rb);
	EXPECT_EQ(rb_erase_cached(&a2.rb, &root), &b.rb);
	EXPECT_EQ(rb_first_cached(&root), &b.rb);
	EXPECT_EQ(rb_erase_cached(&b.rb, &root), nullptr);
	EXPECT_EQ(rb_first_cached(&root), nullptr);
}

} // namespace
