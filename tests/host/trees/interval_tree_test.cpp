// Tests of the interval tree: overlap queries against a brute-force scan,
// with the tree and every subtree_last checked after each change.
#include <limits.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/interval_tree.h>
#include "host_layer.h"
#include "rb_check.h"

namespace {

struct interval {
	interval_tree_node itn;
	int seq; // insertion order
	bool in;
};

interval *to_interval(interval_tree_node *n) { return container_of(n, interval, itn); }

class IntervalTree : public ::testing::Test {
protected:
	rb_tree_cached root = RB_ROOT_CACHED;
	std::vector<interval> pool = std::vector<interval>(300);
	int seq = 0;

	interval *add(unsigned long start, unsigned long last)
	{
		for (auto &iv : pool) {
			if (!iv.in) {
				iv.itn.start = start;
				iv.itn.last = last;
				iv.seq = seq++;
				iv.in = true;
				interval_tree_insert(&iv.itn, &root);
				return &iv;
			}
		}
		return nullptr;
	}

	void remove(interval *iv)
	{
		interval_tree_remove(&iv->itn, &root);
		iv->in = false;
	}

	// The tree's shape, its order and every subtree_last.
	void check()
	{
		std::vector<const interval *> order;
		rb_check_tree(&root, [&](const rb_node *rb) {
			auto *n = rb_entry(rb, interval_tree_node, rb);
			unsigned long max = n->last;
			for (const rb_node *c : { rb->left, rb->right }) {
				if (c)
					max = std::max(max, rb_entry(c, interval_tree_node, rb)->subtree_last);
			}
			EXPECT_EQ(n->subtree_last, max) << "stale subtree_last at [" << n->start << ", " << n->last << "]";
			order.push_back(to_interval(const_cast<interval_tree_node *>(n)));
		});
		size_t count = std::count_if(pool.begin(), pool.end(), [](const interval &iv) { return iv.in; });
		ASSERT_EQ(order.size(), count);
		for (size_t i = 1; i < order.size(); i++) {
			auto *a = order[i - 1], *b = order[i];
			ASSERT_TRUE(a->itn.start < b->itn.start || (a->itn.start == b->itn.start && a->seq < b->seq))
				<< "out of order";
		}
	}

	// What the iterators report for [start, last].
	std::vector<interval *> query(unsigned long start, unsigned long last)
	{
		std::vector<interval *> got;
		interval_tree_node *n;
		interval_tree_for_each(n, &root, start, last) {
			got.push_back(to_interval(n));
			if (got.size() > pool.size())
				break; // looping
		}
		return got;
	}

	// The same found by looking at every stored interval.
	std::vector<interval *> brute(unsigned long start, unsigned long last)
	{
		std::vector<interval *> want;
		for (auto &iv : pool) {
			if (iv.in && iv.itn.start <= last && iv.itn.last >= start)
				want.push_back(&iv);
		}
		std::sort(want.begin(), want.end(), [](interval *a, interval *b) {
			return a->itn.start != b->itn.start ? a->itn.start < b->itn.start : a->seq < b->seq;
		});
		return want;
	}
};

TEST_F(IntervalTree, EmptyTreeFindsNothing)
{
	EXPECT_EQ(interval_tree_iter_first(&root, 0, ULONG_MAX), nullptr);
	interval *iv = add(5, 9);
	remove(iv);
	EXPECT_EQ(interval_tree_iter_first(&root, 0, ULONG_MAX), nullptr);
}

TEST_F(IntervalTree, OverlapBoundaries)
{
	add(10, 19);
	add(20, 29); // touches the first: last + 1 == start
	add(25, 25);
	add(0, ULONG_MAX);
	add(ULONG_MAX, ULONG_MAX);
	add(0, 0);
	check();

	struct {
		unsigned long start, last;
	} queries[] = {
		{ 19, 19 }, { 20, 20 }, { 19, 20 }, { 25, 25 }, { 26, 26 }, { 0, 0 },
		{ 30, 1000 }, { ULONG_MAX, ULONG_MAX }, { ULONG_MAX - 1, ULONG_MAX - 1 }, { 0, ULONG_MAX },
		{ 9, 9 }, { 5, 3 }, // an empty query range overlaps nothing of the small ones
	};
	for (auto &q : queries) {
		SCOPED_TRACE(::testing::Message() << "query [" << q.start << ", " << q.last << "]");
		EXPECT_EQ(query(q.start, q.last), brute(q.start, q.last));
	}

	// A point query finds exactly the intervals holding the point.
	auto at19 = query(19, 19);
	ASSERT_EQ(at19.size(), 2u);
	EXPECT_EQ(at19[0]->itn.start, 0u);
	EXPECT_EQ(at19[1]->itn.start, 10u);
	auto at20 = query(20, 20);
	ASSERT_EQ(at20.size(), 2u);
	EXPECT_EQ(at20[1]->itn.start, 20u);
}

TEST_F(IntervalTree, EqualStartsInInsertionOrder)
{
	for (unsigned long last : { 50ul, 10ul, 30ul, 10ul })
		add(7, last);
	add(3, 4);
	check();
	auto got = query(8, 8);
	ASSERT_EQ(got.size(), 4u);
	for (size_t i = 1; i < got.size(); i++)
		EXPECT_LT(got[i - 1]->seq, got[i]->seq);
	EXPECT_EQ(query(31, 100).size(), 1u);
}

// Random insertions and removals, each followed by a full check and a
// batch of random queries compared with a brute-force scan.
TEST_F(IntervalTree, RandomAgainstBruteForce)
{
	std::mt19937 rng(2024);
	auto rand_interval = [&](unsigned long &s, unsigned long &l) {
		if (rng() % 16 == 0) {
			// Near the top of the range, where a signed comparison
			// would go wrong.
			s = ULONG_MAX - rng() % 64;
			l = s + std::min<unsigned long>(rng() % 16, ULONG_MAX - s);
		} else {
			s = rng() % 400;
			l = s + rng() % (rng() % 8 == 0 ? 200 : 20);
		}
	};

	for (int step = 0; step < 1500; step++) {
		int i = rng() % pool.size();
		bool grow = step < 900 ? rng() % 3 != 0 : rng() % 3 == 0;
		if (!pool[i].in && grow) {
			unsigned long s, l;
			rand_interval(s, l);
			pool[i].itn.start = s;
			pool[i].itn.last = l;
			pool[i].seq = seq++;
			pool[i].in = true;
			interval_tree_insert(&pool[i].itn, &root);
		} else if (pool[i].in && !grow) {
			remove(&pool[i]);
		} else {
			continue;
		}
		ASSERT_NO_FATAL_FAILURE(check());
		if (HasFailure())
			return;
		for (int q = 0; q < 4; q++) {
			unsigned long s, l;
			rand_interval(s, l);
			ASSERT_EQ(query(s, l), brute(s, l)) << "query [" << s << ", " << l << "] at step " << step;
		}
	}
}

} // namespace
