// Maple tree node shapes, lookup, iteration and free-range search.
#include <gtest/gtest.h>
#include <climits>
#include <vector>

#include <kavro/maple_tree.h>
#include <kavro/errno.h>
#include "host_layer.h"
#include "mt_check.h"

using namespace mtcheck;

namespace {

void *E(unsigned long v) { return mt_mk_value(v); }

struct maple_node *root_node(struct maple_tree *mt)
{
	return mte_to_node((struct maple_enode *)mt->root);
}

class MapleRead : public ::testing::Test {
protected:
	struct maple_tree mt;
	void SetUp() override
	{
		init_cache();
		mt_init(&mt);
	}
	void TearDown() override
	{
		mtree_destroy(&mt);
		host::rcu_grace_period();
		EXPECT_EQ(host::kmem_cache_live(maple_node_cache), 0);
	}
};

TEST_F(MapleRead, RootEntryNeedsNoNode)
{
	ASSERT_EQ(mtree_store(&mt, 0, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mt.root, E(1));
	EXPECT_EQ(mt_height(&mt), 0u);
	EXPECT_EQ(host::kmem_cache_live(maple_node_cache), 0);
	EXPECT_EQ(mtree_load(&mt, 0), E(1));
	EXPECT_EQ(mtree_load(&mt, 5), nullptr);

	// Replacing it at index 0 still needs no node.
	ASSERT_EQ(mtree_store(&mt, 0, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mt.root, E(2));

	// Any other index makes a leaf: [0] old entry, [1] new, then empty.
	ASSERT_EQ(mtree_store(&mt, 1, E(3), GFP_KERNEL), 0);
	ASSERT_TRUE(mt_is_node(mt.root));
	EXPECT_EQ(mt_height(&mt), 1u);
	struct maple_node *n = root_node(&mt);
	EXPECT_EQ(n->mr.slot[0], E(2));
	EXPECT_EQ(n->mr.pivot[0], 0u);
	EXPECT_EQ(n->mr.slot[1], E(3));
	EXPECT_EQ(n->mr.pivot[1], 1u);
	EXPECT_EQ(n->mr.slot[2], nullptr);
	EXPECT_EQ(n->mr.pivot[2], ULONG_MAX);
	EXPECT_EQ(n->mr.meta.end, 2);
	validate(&mt);
}

TEST_F(MapleRead, ZeroEntryAtZeroMakesLeafAndReadsEmpty)
{
	ASSERT_EQ(mtree_store(&mt, 0, MT_ZERO_ENTRY, GFP_KERNEL), 0);
	ASSERT_TRUE(mt_is_node(mt.root));
	EXPECT_EQ(mtree_load(&mt, 0), nullptr);
	unsigned long index = 0;
	EXPECT_EQ(mt_find(&mt, &index, ULONG_MAX), nullptr);
	validate(&mt);
}

TEST_F(MapleRead, StoreIntoEmptyTreeLayout)
{
	ASSERT_EQ(mtree_store_range(&mt, 5, 10, E(7), GFP_KERNEL), 0);
	struct maple_node *n = root_node(&mt);
	EXPECT_EQ(mte_node_type((struct maple_enode *)mt.root), maple_leaf);
	EXPECT_EQ(n->mr.slot[0], nullptr);
	EXPECT_EQ(n->mr.pivot[0], 4u);
	EXPECT_EQ(n->mr.slot[1], E(7));
	EXPECT_EQ(n->mr.pivot[1], 10u);
	EXPECT_EQ(n->mr.slot[2], nullptr);
	EXPECT_EQ(n->mr.pivot[2], ULONG_MAX);
	EXPECT_EQ(n->mr.meta.end, 2);
	EXPECT_EQ((unsigned long)n->parent, (unsigned long)&mt | 1);
	EXPECT_EQ((unsigned long)mt.root & 0xff, (unsigned long)(maple_leaf << 3) | 0x4 | 0x2);
}

TEST_F(MapleRead, FullLeafEndRuleAndSplit)
{
	// 31 singles and the empty rest: 32 slots, pivot 30 below the max.
	for (unsigned long i = 0; i <= 30; i++)
		ASSERT_EQ(mtree_store(&mt, i, E(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(mt_height(&mt), 1u);
	struct maple_node *n = root_node(&mt);
	EXPECT_EQ(n->mr.pivot[30], 30u);
	EXPECT_EQ(n->mr.slot[31], nullptr);
	MA_STATE(mas, &mt, 30, 30);
	EXPECT_EQ(mas_walk(&mas), E(31));
	EXPECT_EQ(mas.end, 31);
	mas_set(&mas, 31);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 31u);
	EXPECT_EQ(mas.last, ULONG_MAX);
	validate(&mt);

	// One more range: the leaf splits under a new root.
	ASSERT_EQ(mtree_store(&mt, 40, E(99), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&mt), 2u);
	stats s = validate(&mt);
	EXPECT_EQ(s.nodes, 3);
	for (unsigned long i = 0; i <= 30; i++)
		EXPECT_EQ(mtree_load(&mt, i), E(i + 1));
	EXPECT_EQ(mtree_load(&mt, 40), E(99));
}

TEST_F(MapleRead, FullLeafWhosePivot30IsTheMax)
{
	for (unsigned long i = 0; i < 30; i++)
		ASSERT_EQ(mtree_store(&mt, i, E(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 30, ULONG_MAX, E(77), GFP_KERNEL), 0);
	struct maple_node *n = root_node(&mt);
	EXPECT_EQ(n->mr.pivot[30], ULONG_MAX);
	MA_STATE(mas, &mt, 1000, 1000);
	EXPECT_EQ(mas_walk(&mas), E(77));
	EXPECT_EQ(mas.end, 30);
	EXPECT_EQ(mas.index, 30u);
	EXPECT_EQ(mas.last, ULONG_MAX);
	validate(&mt);
}

// An allocation-range node using all 21 slots, if the tree has one.
struct maple_node *full_arange_node(struct maple_tree *t)
{
	std::vector<struct maple_enode *> todo{(struct maple_enode *)((unsigned long)t->root & ~2UL)};
	while (!todo.empty()) {
		struct maple_enode *e = todo.back();
		todo.pop_back();
		if (mte_is_leaf(e))
			continue;
		struct maple_node *n = mte_to_node(e);
		if (n->ma.meta.end == 20)
			return n;
		for (unsigned i = 0; i <= n->ma.meta.end; i++)
			todo.push_back((struct maple_enode *)n->ma.slot[i]);
	}
	return nullptr;
}

TEST_F(MapleRead, ParentWordOfSlot20InAllocationRangeNode)
{
	struct maple_tree at;
	struct maple_node *n = nullptr;
	mt_init_flags(&at, MT_FLAGS_ALLOC_RANGE);
	// Pseudo-random distinct indices until some parent fills all 21 slots.
	for (unsigned long i = 0; i < 20000 && !n; i++) {
		unsigned long index = (i * 7919) % 20011;
		ASSERT_EQ(mtree_store(&at, index * 2, E(i + 1), GFP_KERNEL), 0);
		if (i % 16 == 0 && mt_height(&at) > 1)
			n = full_arange_node(&at);
	}
	ASSERT_NE(n, nullptr);
	struct maple_node *child = mte_to_node((struct maple_enode *)n->ma.slot[20]);
	EXPECT_EQ((unsigned long)child->parent, (unsigned long)n | (20 << 3) | 0x6);
	validate(&at);
	mtree_destroy(&at);
}

TEST_F(MapleRead, RcuReplacementRetiresAfterGracePeriod)
{
	mt_init_flags(&mt, MT_FLAGS_USE_RCU);
	for (unsigned long i = 0; i < 10; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, E(i + 1), GFP_KERNEL), 0);
	host::rcu_grace_period();
	struct maple_node *old = root_node(&mt);
	ASSERT_EQ(host::kmem_cache_live(maple_node_cache), 1);

	// A reader standing on the leaf before the change.
	MA_STATE(reader, &mt, 20, 20);
	rcu_read_lock();
	ASSERT_EQ(mas_walk(&reader), E(3));

	// Inside one slot: in RCU mode the leaf is rebuilt in a new node.
	ASSERT_EQ(mtree_store_range(&mt, 31, 32, E(50), GFP_KERNEL), 0);
	EXPECT_NE(root_node(&mt), old);
	EXPECT_EQ((unsigned long)old->parent & ~0xffUL, (unsigned long)old) << "replaced node is dead";
	EXPECT_GT(host::rcu_pending(), 0);
	EXPECT_EQ(host::kmem_cache_live(maple_node_cache), 2);

	// The reader meets the dead node and restarts from the root.
	EXPECT_EQ(mas_next(&reader, ULONG_MAX), E(4));
	EXPECT_EQ(reader.index, 30u);
	EXPECT_EQ(mas_next(&reader, ULONG_MAX), E(50));
	EXPECT_EQ(reader.index, 31u);
	rcu_read_unlock();

	host::rcu_grace_period();
	EXPECT_EQ(host::kmem_cache_live(maple_node_cache), 1);
	validate(&mt);
}

TEST_F(MapleRead, RcuReaderSurvivesRebuildsBehindIt)
{
	mt_init_flags(&mt, MT_FLAGS_USE_RCU);
	for (unsigned long i = 0; i < 2000; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 4, E(i + 1), GFP_KERNEL), 0);
	host::rcu_grace_period();

	// The reader walks forward while the writer rebuilds nodes around and
	// behind it (splits, spanning stores, rebalancing); nothing is freed
	// until the reader is done, and it sees every entry ahead exactly once.
	MA_STATE(reader, &mt, 0, 0);
	rcu_read_lock();
	unsigned long expect = 0, serial = 100000;
	void *e;
	while ((e = mas_find(&reader, ULONG_MAX)) != nullptr) {
		if (mt_to_value(e) >= 100000)
			continue;
		ASSERT_EQ(e, E(expect + 1)) << "entry skipped or repeated";
		ASSERT_EQ(reader.index, expect * 10);
		expect++;
		unsigned long here = reader.index;
		switch (expect % 4) {
		case 0: // grow the reader's own leaf behind the reader
			if (here >= 10) {
				ASSERT_EQ(mtree_store(&mt, here - 3, E(++serial), GFP_KERNEL), 0);
			}
			break;
		case 1: // wipe a stretch well behind
			if (here >= 400) {
				ASSERT_EQ(mtree_store_range(&mt, here - 390, here - 105, nullptr, GFP_KERNEL), 0);
			}
			break;
		case 2: // one range across leaves behind
			if (here >= 800) {
				ASSERT_EQ(mtree_store_range(&mt, here - 795, here - 402, E(++serial), GFP_KERNEL), 0);
			}
			break;
		default:
			break;
		}
	}
	rcu_read_unlock();
	EXPECT_EQ(expect, 2000u);
	EXPECT_GT(host::rcu_pending(), 0);
	host::rcu_grace_period();
	EXPECT_EQ(host::kmem_cache_live(maple_node_cache), validate(&mt).nodes);
}

TEST_F(MapleRead, ZeroEntryBlocksFreeRangeButReadsEmpty)
{
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	ASSERT_EQ(mtree_store_range(&mt, 10, 19, MT_ZERO_ENTRY, GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 30, 39, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&mt, 15), nullptr);
	unsigned long index = 5;
	EXPECT_EQ(mt_find(&mt, &index, ULONG_MAX), E(1));
	EXPECT_EQ(index, 40u);

	MA_STATE(mas, &mt, 0, 0);
	EXPECT_EQ(mas_empty_area(&mas, 10, 29, 5), 0);
	EXPECT_EQ(mas.index, 20u);
	EXPECT_EQ(mas.last, 24u);
}

TEST_F(MapleRead, FindInsideRangeAndAfterPause)
{
	for (unsigned long i = 1; i <= 5; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 100, i * 100 + 49, E(i), GFP_KERNEL), 0);
	MA_STATE(mas, &mt, 220, 220);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), E(2));
	EXPECT_EQ(mas.index, 200u);
	EXPECT_EQ(mas.last, 249u);
	mas_pause(&mas);
	EXPECT_EQ(mas.status, ma_pause);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), E(3));
	EXPECT_EQ(mas.index, 300u);
	// Backward after a pause continues before the first index returned.
	mas_pause(&mas);
	EXPECT_EQ(mas_find_rev(&mas, 0), E(2));
	EXPECT_EQ(mas.index, 200u);
	// Range finds also stop at the empty ranges after the first answer.
	mas_set(&mas, 0);
	EXPECT_EQ(mas_find_range(&mas, ULONG_MAX), E(1));
	EXPECT_EQ(mas.index, 100u);
	EXPECT_EQ(mas_find_range(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.index, 150u);
	EXPECT_EQ(mas.last, 199u);
	EXPECT_EQ(mas_find_range(&mas, ULONG_MAX), E(2));
	// And backwards.
	EXPECT_EQ(mas_find_range_rev(&mas, 0), nullptr);
	EXPECT_EQ(mas.index, 150u);
	EXPECT_EQ(mas_prev_range(&mas, 0), E(1));
	EXPECT_EQ(mas_prev_range(&mas, 0), nullptr);
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, 99u);
	EXPECT_EQ(mas_next_range(&mas, ULONG_MAX), E(1));
}

TEST_F(MapleRead, FindEndingAtLargestIndex)
{
	ASSERT_EQ(mtree_store_range(&mt, 100, ULONG_MAX, E(1), GFP_KERNEL), 0);
	unsigned long index = 7;
	EXPECT_EQ(mt_find(&mt, &index, ULONG_MAX), E(1));
	EXPECT_EQ(index, 0u);
	EXPECT_EQ(mt_find_after(&mt, &index, ULONG_MAX), nullptr);
	index = 101;
	EXPECT_EQ(mt_find(&mt, &index, 50), nullptr) << "index above max";
}

TEST_F(MapleRead, EmptyAreaArgumentsAndFit)
{
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	ASSERT_EQ(mtree_store_range(&mt, 0, 9, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 20, 29, E(2), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 40, 99, E(3), GFP_KERNEL), 0);
	struct {
		unsigned long min, max, size;
		int ret;
		unsigned long index;
	} cases[] = {
		{0, 100, 0, -EINVAL, 0},
		{50, 40, 1, -EINVAL, 0},
		{10, 14, 6, -EINVAL, 0},
		{0, 100, 10, 0, 10},  // exactly the hole [10, 19]
		{0, 19, 10, 0, 10},   // the hole ends exactly at max
		{0, 25, 11, -EBUSY, 0},
		{0, 39, 11, -EBUSY, 0},
		{12, 200, 5, 0, 12},
		{0, 99, 1, 0, 10},
		{40, 99, 1, -EBUSY, 0},
	};
	for (auto &c : cases) {
		MA_STATE(mas, &mt, 0, 0);
		EXPECT_EQ(mas_empty_area(&mas, c.min, c.max, c.size), c.ret) << c.min << " " << c.max << " " << c.size;
		if (!c.ret) {
			EXPECT_EQ(mas.index, c.index);
			EXPECT_EQ(mas.last, c.index + c.size - 1);
		}
	}
	struct {
		unsigned long min, max, size;
		int ret;
		unsigned long index;
	} rcases[] = {
		{0, 100, 0, -EINVAL, 0},
		{0, 1000, 10, 0, 991},   // topmost of the top hole, capped at max
		{0, 99, 10, 0, 30},      // [30, 39]
		{0, 38, 5, 0, 34},
		{0, 99, 11, -EBUSY, 0},
		{10, 19, 10, 0, 10},
		{40, 99, 1, -EBUSY, 0},
	};
	for (auto &c : rcases) {
		MA_STATE(mas, &mt, 0, 0);
		EXPECT_EQ(mas_empty_area_rev(&mas, c.min, c.max, c.size), c.ret) << c.min << " " << c.max << " " << c.size;
		if (!c.ret) {
			EXPECT_EQ(mas.index, c.index);
			EXPECT_EQ(mas.last, c.index + c.size - 1);
		}
	}
}

TEST_F(MapleRead, EmptyAreaInSparseTrees)
{
	MA_STATE(mas, &mt, 0, 0);
	EXPECT_EQ(mas_empty_area(&mas, 5, 100, 10), 0);
	EXPECT_EQ(mas.index, 5u);
	EXPECT_EQ(mas.last, 14u);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area_rev(&mas, 5, 100, 10), 0);
	EXPECT_EQ(mas.index, 91u);
	EXPECT_EQ(mas.last, 100u);

	ASSERT_EQ(mtree_store(&mt, 0, E(1), GFP_KERNEL), 0);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area(&mas, 0, 100, 10), 0);
	EXPECT_EQ(mas.index, 1u);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area(&mas, 0, 9, 10), -EBUSY);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area_rev(&mas, 0, 0, 1), -EBUSY);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area_rev(&mas, 0, 9, 10), -EBUSY);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area_rev(&mas, 0, 10, 10), 0);
	EXPECT_EQ(mas.index, 1u);
}

TEST_F(MapleRead, OverflowThenPrevReturnsEntryAtPosition)
{
	for (unsigned long i = 1; i <= 3; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 4, E(i), GFP_KERNEL), 0);
	MA_STATE(mas, &mt, 10, 10);
	EXPECT_EQ(mas_walk(&mas), E(1));
	EXPECT_EQ(mas_next(&mas, 25), E(2));
	EXPECT_EQ(mas_next(&mas, 25), nullptr);
	EXPECT_EQ(mas.status, ma_overflow);
	EXPECT_EQ(mas_prev(&mas, 0), E(2));
	EXPECT_EQ(mas.index, 20u);
	EXPECT_EQ(mas_prev(&mas, 0), E(1));
	EXPECT_EQ(mas_prev(&mas, 0), nullptr);
	EXPECT_EQ(mas.status, ma_underflow);
	EXPECT_EQ(mas_next(&mas, ULONG_MAX), E(1)) << "underflow then next answers the entry there";

	EXPECT_EQ(mt_next(&mt, 12, ULONG_MAX), E(2));
	EXPECT_EQ(mt_prev(&mt, 22, 0), E(1));
	EXPECT_EQ(mt_next(&mt, 30, 30), nullptr);
	EXPECT_EQ(mt_prev(&mt, 5, 5), nullptr);
	EXPECT_EQ(mt_prev(&mt, 9, 0), nullptr);
}

TEST_F(MapleRead, WalkAndIterateSparseTrees)
{
	MA_STATE(mas, &mt, 7, 7);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, ULONG_MAX);
	EXPECT_EQ(mas.status, ma_none);
	mas_set(&mas, 0);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), nullptr);

	ASSERT_EQ(mtree_store(&mt, 0, E(1), GFP_KERNEL), 0);
	mas_set(&mas, 0);
	EXPECT_EQ(mas_walk(&mas), E(1));
	EXPECT_EQ(mas.last, 0u);
	mas_set(&mas, 5);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, ULONG_MAX);
	EXPECT_EQ(mas.status, ma_none);

	mas_set(&mas, 0);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), E(1));
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.status, ma_none);

	mas_set(&mas, 50);
	EXPECT_EQ(mas_prev(&mas, 0), E(1));
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.status, ma_root);
	mas_set(&mas, 50);
	EXPECT_EQ(mas_find_rev(&mas, 0), E(1));
	EXPECT_EQ(mas.last, 0u);
	mas_set(&mas, 3);
	EXPECT_EQ(mas_next(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, ULONG_MAX);
}

} // namespace
