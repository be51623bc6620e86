// Maple tree stores, the writing interface, node allocation, rebalancing,
// destruction and duplication.
#include <gtest/gtest.h>
#include <climits>
#include <functional>
#include <vector>

#include <kavro/maple_tree.h>
#include <kavro/errno.h>
#include "host_layer.h"
#include "mt_check.h"

using namespace mtcheck;

namespace {

void *E(unsigned long v) { return mt_mk_value(v); }

long live() { return host::kmem_cache_live(maple_node_cache); }

// The leaf holding index: node, bounds and last used slot.
struct leaf_info {
	struct maple_node *node;
	unsigned long min, max;
	unsigned char end;
	unsigned int slot_in_parent;
};

leaf_info leaf_at(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	mas_walk(&mas);
	leaf_info li = {mte_to_node(mas.node), mas.min, mas.max, mas.end, 0};
	unsigned long p = (unsigned long)li.node->parent;
	li.slot_in_parent = (p & 1) ? 0 : (p >> 3) & 0x1f;
	return li;
}

long count_leaves(struct maple_tree *mt)
{
	long n = 0;
	unsigned long index = 0;
	for (;;) {
		leaf_info li = leaf_at(mt, index);
		n++;
		if (li.max == ULONG_MAX)
			return n;
		index = li.max + 1;
	}
}

class MapleStore : public ::testing::Test {
protected:
	struct maple_tree mt;
	void SetUp() override
	{
		init_cache();
		mt_init(&mt);
		host::printk_clear();
	}
	void TearDown() override
	{
		mtree_destroy(&mt);
		host::rcu_grace_period();
		EXPECT_EQ(live(), 0);
		host::fail_nth_alloc(0);
	}
};

TEST_F(MapleStore, NullStoresMergeEmptyRanges)
{
	model ref;
	for (unsigned long i = 0; i < 6; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 9, E(i + 1), GFP_KERNEL), 0);
		ref.store(i * 10, i * 10 + 9, E(i + 1));
	}
	// Erase one range, then NULL over parts of both neighbours: one empty slot.
	ASSERT_EQ(mtree_erase(&mt, 25), E(3));
	ref.store(20, 29, nullptr);
	ASSERT_EQ(mtree_store_range(&mt, 15, 34, nullptr, GFP_KERNEL), 0);
	ref.store(15, 34, nullptr);
	validate(&mt);
	compare(&mt, ref);
	MA_STATE(mas, &mt, 20, 20);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 15u);
	EXPECT_EQ(mas.last, 34u);
	// mas_store answers the entry that was at index even when the NULL
	// store widens over an empty neighbour.
	MA_STATE(w, &mt, 35, 39);
	mtree_lock(&mt);
	EXPECT_EQ(mas_store(&w, nullptr), E(4));
	mtree_unlock(&mt);
	EXPECT_EQ(w.index, 15u);
	EXPECT_EQ(w.last, 39u);
	validate(&mt);
}

TEST_F(MapleStore, NullAsLastRangeOfInnerLeafIsSpanning)
{
	for (unsigned long i = 0; i < 100; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, E(i + 1), GFP_KERNEL), 0);
	ASSERT_GE(mt_height(&mt), 2u);
	leaf_info li = leaf_at(&mt, 0);
	ASSERT_NE(li.max, ULONG_MAX);
	MA_STATE(mas, &mt, li.max, li.max);
	mtree_lock(&mt);
	void *last_entry = mas_walk(&mas);
	ASSERT_NE(last_entry, nullptr);
	mas_set_range(&mas, mas.index, mas.last);
	ASSERT_EQ(mas_preallocate(&mas, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mas.store_type, wr_spanning_store);
	mas_store_prealloc(&mas, nullptr);
	mtree_unlock(&mt);
	EXPECT_EQ(mtree_load(&mt, li.max), nullptr);
	validate(&mt);
}

TEST_F(MapleStore, StoreKindsChosen)
{
	for (unsigned long i = 0; i < 10; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, E(i + 1), GFP_KERNEL), 0);
	struct {
		unsigned long first, last;
		void *entry;
		enum store_type kind;
	} cases[] = {
		{10, 15, E(50), wr_exact_fit},
		{100, 200, E(51), wr_append},       // starts in the last slot
		{20, 26, E(52), wr_slot_store},     // overwrites a range and part of the next
		{21, 22, E(53), wr_node_store},     // inside one range: two more slots
		{0, ULONG_MAX, E(54), wr_new_root},
	};
	for (auto &c : cases) {
		MA_STATE(mas, &mt, c.first, c.last);
		mtree_lock(&mt);
		ASSERT_EQ(mas_preallocate(&mas, c.entry, GFP_KERNEL), 0);
		EXPECT_EQ(mas.store_type, c.kind) << c.first << "-" << c.last;
		mas_destroy(&mas);
		mtree_unlock(&mt);
	}
	MA_STATE(root, &mt, 0, 0);
	struct maple_tree empty;
	mt_init(&empty);
	root.tree = &empty;
	ASSERT_EQ(mas_preallocate(&root, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(root.store_type, wr_store_root);
	EXPECT_EQ(mas_allocated(&root), 0u) << "a root entry needs no node";
	mas_destroy(&root);
}

TEST_F(MapleStore, InsertAndStoreArgumentChecks)
{
	ASSERT_EQ(mtree_store_range(&mt, 10, 19, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 30, 39, E(2), GFP_KERNEL), 0);
	std::vector<range> before;
	collect(&mt, &before);
	EXPECT_EQ(mtree_insert(&mt, 15, E(3), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_insert_range(&mt, 5, 10, E(3), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_insert_range(&mt, 19, 30, E(3), GFP_KERNEL), -EEXIST) << "spanning insert";
	EXPECT_EQ(mtree_insert_range(&mt, 0, ULONG_MAX, E(3), GFP_KERNEL), -EEXIST);
	std::vector<range> after;
	collect(&mt, &after);
	EXPECT_EQ(before, after);
	EXPECT_EQ(mtree_insert_range(&mt, 20, 29, E(4), GFP_KERNEL), 0) << "exactly the gap";
	EXPECT_EQ(mtree_load(&mt, 25), E(4));

	EXPECT_EQ(mtree_store_range(&mt, 9, 8, E(5), GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_insert_range(&mt, 9, 8, E(5), GFP_KERNEL), -EINVAL);
	EXPECT_EQ(host::warn_count(), 0);
	EXPECT_EQ(mtree_store_range(&mt, 50, 60, MT_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(mtree_insert(&mt, 70, MT_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_load(&mt, 55), nullptr);
	validate(&mt);

	// Insert into a tree holding only a root entry.
	struct maple_tree t;
	mt_init(&t);
	ASSERT_EQ(mtree_insert(&t, 0, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_insert(&t, 0, E(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_insert(&t, 1, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&t, 0), E(1));
	mtree_destroy(&t);
}

TEST_F(MapleStore, ModifyWhileIterating)
{
	model ref;
	for (unsigned long i = 0; i < 1000; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 4, i * 4 + 2, E(i + 1), GFP_KERNEL), 0);
		ref.store(i * 4, i * 4 + 2, E(i + 1));
	}
	// Replace every entry in place, erase every third, split every fifth.
	MA_STATE(mas, &mt, 0, 0);
	void *e;
	unsigned long n = 0;
	mtree_lock(&mt);
	mas_for_each(&mas, e, ULONG_MAX) {
		unsigned long v = mt_to_value(e);
		if (v >= 5000)
			continue;
		unsigned long first = mas.index, last = mas.last;
		// The tail left by a split is met again right after it.
		if (first % 4 == 0)
			n++;
		if (v % 3 == 0) {
			EXPECT_EQ(mas_erase(&mas), e);
			ref.store(first, last, nullptr);
		} else if (v % 5 == 0) {
			mas_set_range(&mas, first, first);
			EXPECT_EQ(mas_store_gfp(&mas, E(v + 5000), GFP_KERNEL), 0);
			ref.store(first, first, E(v + 5000));
		} else {
			EXPECT_EQ(mas_store(&mas, E(v + 10000)), e);
			ref.store(first, last, E(v + 10000));
		}
	}
	mtree_unlock(&mt);
	EXPECT_EQ(n, 1000u);
	validate(&mt);
	compare(&mt, ref);
}

TEST_F(MapleStore, EraseWholeRange)
{
	ASSERT_EQ(mtree_store_range(&mt, 100, 199, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 200, 299, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_erase(&mt, 150), E(1));
	EXPECT_EQ(mtree_load(&mt, 100), nullptr);
	EXPECT_EQ(mtree_load(&mt, 199), nullptr);
	EXPECT_EQ(mtree_load(&mt, 200), E(2));
	EXPECT_EQ(mtree_erase(&mt, 150), nullptr);
	EXPECT_EQ(mtree_erase(&mt, 250), E(2));
	EXPECT_TRUE(mtree_empty(&mt)) << "erasing the last entry empties the tree";
	EXPECT_EQ(mt_height(&mt), 0u);
}

TEST_F(MapleStore, AllocRangeInterface)
{
	unsigned long start = 0;
	EXPECT_EQ(mtree_alloc_range(&mt, &start, E(1), 4, 0, 100, GFP_KERNEL), -EINVAL) << "not an allocation tree";
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, mt_mk_internal(10), 4, 0, 100, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, E(1), 0, 0, 100, GFP_KERNEL), -EINVAL);

	ASSERT_EQ(mtree_store_range(&mt, 0, 9, E(9), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 12, 19, E(9), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, E(1), 4, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 20u) << "lowest fitting index";
	EXPECT_EQ(mtree_alloc_range(&mt, &start, E(2), 2, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 10u);
	EXPECT_EQ(mtree_alloc_rrange(&mt, &start, E(3), 5, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 96u);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, E(4), 100, 0, 100, GFP_KERNEL), -EBUSY);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, E(4), 1, 0, 23, GFP_KERNEL), -EBUSY) << "full range";
	validate(&mt);
}

TEST_F(MapleStore, AllocCyclicWraps)
{
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	unsigned long next = 0, id = 0;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(1), 10, 12, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 10u);
	EXPECT_EQ(next, 11u);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(2), 10, 12, &next, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(3), 10, 12, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 12u);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(4), 10, 12, &next, GFP_KERNEL), -EBUSY);
	mtree_erase(&mt, 11);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(5), 10, 12, &next, GFP_KERNEL), 1) << "wrapped";
	EXPECT_EQ(id, 11u);

	// Allocating the largest index marks the tree; the next success says 1.
	next = ULONG_MAX;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(6), 100, ULONG_MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, ULONG_MAX);
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(mt.tree_flags & MT_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(7), 100, ULONG_MAX, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 100u);
	EXPECT_FALSE(mt.tree_flags & MT_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, E(8), 100, ULONG_MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 101u);
	validate(&mt);
}

TEST_F(MapleStore, PreallocatedStoreNeverAllocates)
{
	for (unsigned long i = 0; i < 31; i++)
		ASSERT_EQ(mtree_store(&mt, i, E(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(mt_height(&mt), 1u);
	long before = live();
	MA_STATE(mas, &mt, 101, 105);
	mtree_lock(&mt);
	ASSERT_EQ(mas_preallocate(&mas, E(100), GFP_KERNEL), 0);
	EXPECT_EQ(mas.store_type, wr_split_store);
	EXPECT_EQ(mas_allocated(&mas), 3u) << "2 x height + 1";
	host::fail_nth_alloc(1);
	mas_store_prealloc(&mas, E(100));
	host::fail_nth_alloc(0);
	mtree_unlock(&mt);
	EXPECT_EQ(mas_allocated(&mas), 0u) << "the unused nodes were freed";
	EXPECT_EQ(live(), before + 2);
	EXPECT_EQ(mtree_load(&mt, 103), E(100));
	validate(&mt);
}

TEST_F(MapleStore, StashGrowsPastTwoRecords)
{
	// 5000 entries: 334 leaves, 12 internal nodes and 3 spare.
	MA_STATE(mas, &mt, 0, 0);
	mtree_lock(&mt);
	ASSERT_EQ(mas_expected_entries(&mas, 5000), 0);
	EXPECT_EQ(mas_allocated(&mas), 349u);
	EXPECT_EQ(live(), 349);
	mas_destroy(&mas);
	EXPECT_EQ(live(), 0);

	// Out of memory part-way: nothing is kept.
	for (int n = 1; n <= 8; n++) {
		MA_STATE(m2, &mt, 0, 0);
		host::fail_nth_alloc(n);
		EXPECT_EQ(mas_expected_entries(&m2, 5000), -ENOMEM) << "n=" << n;
		host::fail_nth_alloc(0);
		EXPECT_EQ(m2.flags, 0);
		EXPECT_EQ(mas_allocated(&m2), 0u);
		EXPECT_EQ(live(), 0) << "n=" << n;
	}
	mtree_unlock(&mt);

	// The bulk-loaded tree holds everything and returns the spare nodes.
	MA_STATE(m3, &mt, 0, 0);
	mtree_lock(&mt);
	ASSERT_EQ(mas_expected_entries(&m3, 5000), 0);
	for (unsigned long i = 0; i < 5000; i++) {
		mas_set_range(&m3, i * 2, i * 2);
		mas_store(&m3, E(i + 1));
	}
	mas_destroy(&m3);
	mtree_unlock(&mt);
	EXPECT_EQ(live(), validate(&mt).nodes);
	for (unsigned long i = 0; i < 5000; i += 7)
		ASSERT_EQ(mtree_load(&mt, i * 2), E(i + 1));
}

// Builds a tree, then runs one operation with the n-th allocation failing
// for every n until it runs without a failure. A failed operation leaves
// the tree as it was; a retried one completes.
void fail_at_every_point(unsigned int flags, const std::function<void(struct maple_tree *, model *)> &build,
			 unsigned long first, unsigned long last, void *entry)
{
	int failures = 0;
	for (int n = 1; n < 200; n++) {
		struct maple_tree t;
		model ref;
		mt_init_flags(&t, flags);
		build(&t, &ref);
		host::rcu_grace_period();
		std::vector<range> before;
		collect(&t, &before);
		long nodes = validate(&t).nodes;

		// Single attempt: fails cleanly or stores.
		MA_STATE(mas, &t, first, last);
		mtree_lock(&t);
		host::fail_nth_alloc(n);
		int ret = mas_preallocate(&mas, entry, GFP_KERNEL);
		host::fail_nth_alloc(0);
		if (ret)
			failures++;
		if (ret) {
			EXPECT_EQ(ret, -ENOMEM);
			mtree_unlock(&t);
			std::vector<range> after;
			collect(&t, &after);
			EXPECT_EQ(before, after) << "n=" << n;
			validate(&t, "after failed preallocation");
			EXPECT_EQ(live(), nodes) << "n=" << n;
		} else {
			mas_store_prealloc(&mas, entry);
			mtree_unlock(&t);
			ref.store(mas.index, mas.last, entry);
			validate(&t, "after store");
		}

		// The tree-locked interface retries and completes.
		host::fail_nth_alloc(n);
		EXPECT_EQ(mtree_store_range(&t, first + 1, last + 1, E(777), GFP_KERNEL), 0) << "n=" << n;
		host::fail_nth_alloc(0);
		ref.store(first + 1, last + 1, E(777));
		validate(&t, "after retried store");
		mtree_destroy(&t);
		host::rcu_grace_period();
		ASSERT_EQ(live(), 0) << "n=" << n;
		if (!ret && n > 12)
			break;
	}
	EXPECT_GT(failures, 0) << "the store needed no node";
}

TEST_F(MapleStore, AllocationFailureLeavesTreeUnchanged)
{
	auto many = [](struct maple_tree *t, model *ref) {
		for (unsigned long i = 0; i < 1500; i++) {
			ASSERT_EQ(mtree_store_range(t, i * 10, i * 10 + 4, E(i + 1), GFP_KERNEL), 0);
			ref->store(i * 10, i * 10 + 4, E(i + 1));
		}
	};
	// Split, spanning store, rebalance (a NULL over most of a leaf).
	fail_at_every_point(0, many, 5003, 5006, E(1));
	fail_at_every_point(0, many, 2001, 9003, E(2));
	fail_at_every_point(MT_FLAGS_ALLOC_RANGE, many, 2001, 9003, nullptr);
	fail_at_every_point(MT_FLAGS_USE_RCU, many, 3000, 3000, E(3));
	fail_at_every_point(MT_FLAGS_USE_RCU | MT_FLAGS_ALLOC_RANGE, many, 4200, 4399, nullptr);
}

TEST_F(MapleStore, MasStoreFailureReportsError)
{
	for (unsigned long i = 0; i < 31; i++)
		ASSERT_EQ(mtree_store(&mt, i, E(i + 1), GFP_KERNEL), 0);
	std::vector<range> before;
	collect(&mt, &before);
	MA_STATE(mas, &mt, 101, 105);
	mtree_lock(&mt);
	host::fail_nth_alloc(1);
	EXPECT_EQ(mas_store(&mas, E(5)), nullptr);
	host::fail_nth_alloc(0);
	EXPECT_TRUE(mas_is_err(&mas));
	mas_destroy(&mas);
	mtree_unlock(&mt);
	std::vector<range> after;
	collect(&mt, &after);
	EXPECT_EQ(before, after);
	validate(&mt);
}

TEST_F(MapleStore, CollapseToRootLeafAndEmpty)
{
	for (unsigned long i = 0; i < 2000; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 4, i * 4 + 1, E(i + 1), GFP_KERNEL), 0);
	ASSERT_GE(mt_height(&mt), 3u);
	ASSERT_EQ(mtree_store_range(&mt, 3, 7990, E(5), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&mt), 1u);
	EXPECT_EQ(validate(&mt).nodes, 1);
	EXPECT_EQ(live(), 1);
	EXPECT_EQ(mtree_load(&mt, 1), E(1));
	EXPECT_EQ(mtree_load(&mt, 5000), E(5));
	EXPECT_EQ(mtree_load(&mt, 7993), E(1999));

	ASSERT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, E(6), GFP_KERNEL), 0);
	EXPECT_EQ(validate(&mt).nodes, 1);
	struct maple_node *n = mte_to_node((struct maple_enode *)mt.root);
	EXPECT_EQ(n->mr.slot[0], E(6));
	EXPECT_EQ(n->mr.pivot[0], ULONG_MAX);
	EXPECT_EQ(mtree_load(&mt, 123456), E(6));

	for (unsigned long i = 0; i < 500; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 4, i * 4 + 1, E(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, nullptr, GFP_KERNEL), 0);
	EXPECT_TRUE(mtree_empty(&mt));
	EXPECT_EQ(mt_height(&mt), 0u);
	EXPECT_EQ(live(), 0);
}

TEST_F(MapleStore, SpanningNullRemovesEverythingBetween)
{
	model ref;
	for (unsigned long i = 0; i < 3000; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 5, i * 5 + 2, E(i + 1), GFP_KERNEL), 0);
		ref.store(i * 5, i * 5 + 2, E(i + 1));
	}
	leaf_info a = leaf_at(&mt, 1000), b = leaf_at(&mt, 9000);
	ASSERT_NE(a.node, b.node);
	// Both ends fall inside entries of different leaves.
	ASSERT_EQ(mtree_store_range(&mt, 1001, 9001, nullptr, GFP_KERNEL), 0);
	ref.store(1001, 9001, nullptr);
	validate(&mt);
	compare(&mt, ref);
	MA_STATE(mas, &mt, 5000, 5000);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 1001u);
	EXPECT_EQ(mas.last, 9001u);
	EXPECT_EQ(live(), validate(&mt).nodes);
}

TEST_F(MapleStore, EraseBelowMinimumPullsFromSibling)
{
	model ref;
	for (unsigned long i = 0; i < 200; i++) {
		ASSERT_EQ(mtree_store(&mt, i * 2, E(i + 1), GFP_KERNEL), 0);
		ref.store(i * 2, i * 2, E(i + 1));
	}
	long leaves = count_leaves(&mt);
	leaf_info first = leaf_at(&mt, 0);
	// Erase from the first leaf until it would fall below the minimum.
	unsigned long i = 0;
	while (leaf_at(&mt, 0).node == first.node && i < 40) {
		ASSERT_NE(mtree_erase(&mt, i * 2), nullptr);
		ref.store(i * 2, i * 2, nullptr);
		validate(&mt);
		i++;
	}
	EXPECT_LT(i, 40u) << "the first leaf was rebuilt with data of its next sibling";
	compare(&mt, ref);
	EXPECT_LE(count_leaves(&mt), leaves);

	// The last leaf of a parent takes from its previous sibling.
	leaf_info lastl = leaf_at(&mt, 390);
	unsigned long top = 398;
	for (int k = 0; k < 30 && top > lastl.min; k++, top -= 2) {
		mtree_erase(&mt, top);
		ref.store(top, top, nullptr);
		validate(&mt);
	}
	compare(&mt, ref);
	EXPECT_EQ(live(), validate(&mt).nodes);
}

// Grows the leaf holding index to exactly 32 used slots by storing single
// indices at the start of its longer empty ranges.
void fill_leaf(struct maple_tree *mt, unsigned long index, unsigned long *serial)
{
	for (int guard = 0; guard < 64; guard++) {
		leaf_info li = leaf_at(mt, index);
		if (li.end == 31)
			return;
		MA_STATE(mas, mt, li.min, li.min);
		bool done = false;
		for (;;) {
			void *e = mas_walk(&mas);
			if (!e && mas.last > mas.index) {
				ASSERT_EQ(mtree_store(mt, mas.index, E(++*serial), GFP_KERNEL), 0);
				done = true;
				break;
			}
			if (mas.last >= li.max)
				break;
			mas_set(&mas, mas.last + 1);
		}
		ASSERT_TRUE(done) << "no empty range to split";
	}
	FAIL() << "leaf did not fill";
}

TEST_F(MapleStore, ThreeWaySplit)
{
	unsigned long serial = 10000;
	model ref;
	for (unsigned long i = 0; i < 300; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 8, i * 8 + 3, E(i + 1), GFP_KERNEL), 0);
	leaf_info a = leaf_at(&mt, 1000);
	fill_leaf(&mt, 1000, &serial);
	a = leaf_at(&mt, 1000);
	fill_leaf(&mt, a.max + 1, &serial);
	a = leaf_at(&mt, 1000);
	leaf_info b = leaf_at(&mt, a.max + 1);
	ASSERT_EQ(a.end, 31);
	ASSERT_EQ(b.end, 31);
	validate(&mt);
	long leaves = count_leaves(&mt);

	// From inside the last range of a to inside the first of b.
	MA_STATE(mas, &mt, a.max, a.max);
	mas_walk(&mas);
	unsigned long first = mas.index + 1;
	mas_set(&mas, b.min);
	mas_walk(&mas);
	unsigned long last = mas.last - 1;
	ASSERT_LT(first, a.max + 1);
	ASSERT_GE(last, b.min);
	std::vector<range> before;
	collect(&mt, &before);
	for (auto &r : before)
		ref.store(r.first, r.last, r.entry);
	ASSERT_EQ(mtree_store_range(&mt, first, last, E(5555), GFP_KERNEL), 0);
	ref.store(first, last, E(5555));
	validate(&mt);
	compare(&mt, ref);
	EXPECT_EQ(count_leaves(&mt), leaves + 1) << "two full leaves became three";
}

TEST_F(MapleStore, BulkLoadingAndRepair)
{
	const unsigned int flag_sets[] = {0, MT_FLAGS_USE_RCU, MT_FLAGS_ALLOC_RANGE, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU};
	for (unsigned int flags : flag_sets) {
	int repairs = 0;
	for (unsigned long n = 40; n < 140; n++) {
		struct maple_tree t;
		mt_init_flags(&t, flags);
		MA_STATE(mas, &t, 0, 0);
		mtree_lock(&t);
		ASSERT_EQ(mas_expected_entries(&mas, n), 0);
		for (unsigned long i = 0; i < n; i++) {
			mas_set_range(&mas, i * 3, i * 3 + 1);
			mas_store(&mas, E(i + 1));
			ASSERT_FALSE(mas_is_err(&mas));
		}
		// A last store over the end of the last leaf leaves it short.
		leaf_info tail = leaf_at(&t, (n - 1) * 3);
		unsigned long cut = tail.min + (n % 7) * 3;
		if (cut <= (n - 1) * 3) {
			mas_set_range(&mas, cut, ULONG_MAX);
			mas_store(&mas, E(n + 1000));
			ASSERT_FALSE(mas_is_err(&mas));
		}
		// Before the release: the last leaf and its previous sibling.
		leaf_info last = leaf_at(&t, (n - 1) * 3);
		bool repair = (mas.flags & MA_STATE_REBALANCE) && last.max == ULONG_MAX && last.slot_in_parent > 0 && last.end + 1 < 13 &&
			      mt_height(&t) > 1;
		leaf_info prev = {};
		std::vector<void *> moved;
		unsigned expect_end = 0;
		if (repair) {
			prev = leaf_at(&t, last.min - 1);
			unsigned split = 16;
			if (!prev.node->mr.slot[split])
				split++;
			expect_end = split;
			for (unsigned s = split + 1; s <= prev.end; s++)
				moved.push_back(prev.node->mr.slot[s]);
		}
		// Bulk splits leave the left leaf holding all but the minimum.
		if (mt_height(&t) > 1 && !repair) {
			leaf_info l0 = leaf_at(&t, 0);
			EXPECT_GE(l0.end, 17) << "n=" << n;
		}
		mas_destroy(&mas);
		mtree_unlock(&t);
		validate(&t);
		host::rcu_grace_period();
		ASSERT_EQ(live(), validate(&t).nodes) << "n=" << n;
		for (unsigned long i = 0; i < n; i++) {
			if (cut <= (n - 1) * 3 && i * 3 >= cut)
				break;
			ASSERT_EQ(mtree_load(&t, i * 3), E(i + 1)) << "n=" << n;
		}
		if (repair) {
			repairs++;
			leaf_info p2 = leaf_at(&t, prev.min);
			leaf_info l2 = leaf_at(&t, (n - 1) * 3);
			EXPECT_EQ(p2.end, expect_end) << "n=" << n;
			EXPECT_EQ(l2.min, p2.max + 1);
			for (size_t k = 0; k < moved.size(); k++)
				EXPECT_EQ(l2.node->mr.slot[k], moved[k]) << "n=" << n;
			EXPECT_EQ(l2.end, last.end + moved.size());
		}
		mtree_destroy(&t);
		host::rcu_grace_period();
		ASSERT_EQ(live(), 0);
	}
	EXPECT_GT(repairs, 3) << "flags " << flags;
	}
}

TEST_F(MapleStore, DestroySparseTrees)
{
	ASSERT_EQ(mtree_store(&mt, 0, E(1), GFP_KERNEL), 0);
	mtree_destroy(&mt);
	EXPECT_TRUE(mtree_empty(&mt));
	mt.tree_flags |= 3 << MT_FLAGS_HEIGHT_OFFSET;
	mtree_destroy(&mt);
	EXPECT_EQ(mt.tree_flags, 0u) << "only the height bits change";
}

TEST_F(MapleStore, DestroyInRcuModeWaitsForGracePeriod)
{
	mt_init_flags(&mt, MT_FLAGS_USE_RCU);
	for (unsigned long i = 0; i < 3000; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 3, i * 3 + 1, E(i + 1), GFP_KERNEL), 0);
	host::rcu_grace_period();
	long nodes = validate(&mt).nodes;
	mtree_destroy(&mt);
	EXPECT_EQ(live(), nodes) << "nodes stay until readers are gone";
	host::rcu_grace_period();
	EXPECT_EQ(live(), 0);
}

struct dup_case {
	unsigned int flags;
	unsigned long count;
};

void expect_same_shape(struct maple_enode *a, struct maple_enode *b, struct maple_node *bparent)
{
	struct maple_node *na = mte_to_node(a), *nb = mte_to_node(b);
	ASSERT_EQ(mte_node_type(a), mte_node_type(b));
	ASSERT_NE(na, nb);
	if (bparent) {
		EXPECT_EQ((unsigned long)nb->parent & ~0xffUL, (unsigned long)bparent);
	}
	enum maple_type t = mte_node_type(a);
	unsigned long *pa = t == maple_arange ? na->ma.pivot : na->mr.pivot;
	unsigned long *pb = t == maple_arange ? nb->ma.pivot : nb->mr.pivot;
	void **sa = t == maple_arange ? (void **)na->ma.slot : (void **)na->mr.slot;
	void **sb = t == maple_arange ? (void **)nb->ma.slot : (void **)nb->mr.slot;
	unsigned np = t == maple_arange ? 20 : 31, ns = t == maple_arange ? 21 : 32;
	for (unsigned i = 0; i < np; i++)
		ASSERT_EQ(pa[i], pb[i]);
	if (t == maple_arange) {
		for (unsigned i = 0; i < 21; i++)
			ASSERT_EQ(na->ma.gap[i], nb->ma.gap[i]);
	}
	if (ma_is_leaf(t)) {
		for (unsigned i = 0; i < ns; i++)
			ASSERT_EQ(sa[i], sb[i]);
		return;
	}
	for (unsigned i = 0; i < ns && sa[i]; i++)
		if (mte_to_node((struct maple_enode *)sa[i]))
			expect_same_shape((struct maple_enode *)sa[i], (struct maple_enode *)sb[i], nb);
}

TEST_F(MapleStore, DuplicateCopiesShape)
{
	dup_case cases[] = {{0, 0}, {0, 1}, {0, 5}, {0, 3000}, {MT_FLAGS_ALLOC_RANGE, 2500}, {MT_FLAGS_USE_RCU, 900}};
	for (auto &c : cases) {
		struct maple_tree src, dst;
		mt_init_flags(&src, c.flags);
		mt_init_flags(&dst, c.flags);
		for (unsigned long i = 0; i < c.count; i++)
			ASSERT_EQ(mtree_store_range(&src, i * 3, i * 3 + (c.count == 1 ? 0 : 1), E(i + 1), GFP_KERNEL), 0);
		host::rcu_grace_period();
		long nodes = live();
		ASSERT_EQ(mtree_dup(&src, &dst, GFP_KERNEL), 0);
		EXPECT_EQ(live(), 2 * nodes);
		EXPECT_EQ(dst.tree_flags, src.tree_flags);
		validate(&dst, "copy");
		if (mt_is_node(src.root)) {
			expect_same_shape((struct maple_enode *)((unsigned long)src.root & ~2UL),
					  (struct maple_enode *)((unsigned long)dst.root & ~2UL), nullptr);
		} else {
			EXPECT_EQ(src.root, dst.root);
		}
		std::vector<range> a, b;
		collect(&src, &a);
		collect(&dst, &b);
		EXPECT_EQ(a, b);
		// The copy is independent.
		ASSERT_EQ(mtree_store_range(&dst, 0, 100, E(9999), GFP_KERNEL), 0);
		EXPECT_NE(mtree_load(&src, 50), E(9999));
		mtree_destroy(&src);
		mtree_destroy(&dst);
		host::rcu_grace_period();
		ASSERT_EQ(live(), 0);
	}
}

TEST_F(MapleStore, DuplicateRefusesIncompatibleTrees)
{
	struct maple_tree src, dst;
	mt_init_flags(&src, MT_FLAGS_ALLOC_RANGE);
	ASSERT_EQ(mtree_store_range(&src, 10, 20, E(1), GFP_KERNEL), 0);
	mt_init(&dst);
	EXPECT_EQ(mtree_dup(&src, &dst, GFP_KERNEL), -EINVAL);
	mt_init_flags(&dst, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
	EXPECT_EQ(mtree_dup(&src, &dst, GFP_KERNEL), -EINVAL);
	mt_init_flags(&dst, MT_FLAGS_ALLOC_RANGE);
	ASSERT_EQ(mtree_store(&dst, 5, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_dup(&src, &dst, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_load(&dst, 5), E(2));
	EXPECT_EQ(mtree_load(&dst, 15), nullptr);
	mtree_destroy(&src);
	mtree_destroy(&dst);
}

TEST_F(MapleStore, DuplicateOutOfMemoryFreesPartialCopy)
{
	struct maple_tree src;
	mt_init_flags(&src, MT_FLAGS_ALLOC_RANGE);
	for (unsigned long i = 0; i < 3000; i++)
		ASSERT_EQ(mtree_store_range(&src, i * 3, i * 3 + 1, E(i + 1), GFP_KERNEL), 0);
	long nodes = live();
	long allocs = host::live_allocations();
	int failures = 0;
	for (int n = 1;; n++) {
		struct maple_tree dst;
		mt_init_flags(&dst, MT_FLAGS_ALLOC_RANGE);
		host::fail_nth_alloc(n);
		int ret = mtree_dup(&src, &dst, GFP_KERNEL);
		host::fail_nth_alloc(0);
		if (ret == 0) {
			validate(&dst);
			mtree_destroy(&dst);
			break;
		}
		failures++;
		ASSERT_EQ(ret, -ENOMEM);
		EXPECT_TRUE(mtree_empty(&dst));
		EXPECT_EQ(dst.tree_flags, (unsigned)MT_FLAGS_ALLOC_RANGE);
		ASSERT_EQ(live(), nodes) << "partial copy freed, n=" << n;
		ASSERT_EQ(host::live_allocations(), allocs) << "nothing else left behind, n=" << n;
	}
	EXPECT_GT(failures, 5);
	mtree_destroy(&src);
}

} // namespace
