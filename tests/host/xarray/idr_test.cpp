#include <limits.h>
#include <map>
#include <random>
#include <set>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/idr.h>
#include "host_layer.h"
#include "xa_check.h"
#include "xa_fixture.h"

namespace {

class IdrTest : public NodeCacheTest {
protected:
	void TearDown() override
	{
		for (unsigned cpu = 0; cpu < 4; cpu++)
			radix_tree_cpu_dead(cpu);
		NodeCacheTest::TearDown();
	}
};
using IdaTest = NodeCacheTest;

// The structural rules of an IDR: tag 0 is set exactly on the free IDs.
xacheck::rules idr_rules(const std::set<unsigned long> *allocated, unsigned long base)
{
	xacheck::rules r;
	r.is_free = [=](unsigned long index, void *) { return !allocated->count(index + base); };
	r.marks_of = [](unsigned long, void *) { return 0u; };
	r.leaf_top_ok = true;
	r.count_allocated = true;
	return r;
}

TEST_F(IdrTest, AllocatesLowestFreeIdsAndFindsThem)
{
	DEFINE_IDR(idr);
	EXPECT_TRUE(idr_is_empty(&idr));
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(idr_alloc(&idr, ptr(i + 1), 0, 0, GFP_KERNEL), i);
	EXPECT_EQ(idr_find(&idr, 57), ptr(58));
	EXPECT_EQ(idr_remove(&idr, 57), ptr(58));
	EXPECT_EQ(idr_find(&idr, 57), nullptr);
	EXPECT_EQ(idr_remove(&idr, 57), nullptr);
	EXPECT_EQ(idr_alloc(&idr, ptr(1000), 10, 0, GFP_KERNEL), 57);
	EXPECT_EQ(idr_alloc(&idr, ptr(1001), 0, 0, GFP_KERNEL), 100);
	EXPECT_EQ(idr_find(&idr, 100000), nullptr);
	EXPECT_FALSE(idr_is_empty(&idr));
	idr_destroy(&idr);
	EXPECT_TRUE(idr_is_empty(&idr));
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 0);
	idr_destroy(&idr);
}

TEST_F(IdrTest, RangeLimits)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 5, 6, GFP_KERNEL), 5);
	EXPECT_EQ(idr_alloc(&idr, ptr(2), 5, 6, GFP_KERNEL), -ENOSPC);
	// End 0 or below means no upper limit short of the largest int.
	EXPECT_EQ(idr_alloc(&idr, ptr(3), INT_MAX, 0, GFP_KERNEL), INT_MAX);
	EXPECT_EQ(idr_alloc(&idr, ptr(4), INT_MAX, 0, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_alloc(&idr, ptr(5), INT_MAX - 1, -1, GFP_KERNEL), INT_MAX - 1);
	EXPECT_EQ(idr_find(&idr, INT_MAX), ptr(3));

	host::printk_clear();
	EXPECT_EQ(idr_alloc(&idr, ptr(6), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(host::warn_count(), 1);

	// The unsigned form reaches the top of the index space.
	u32 id = 0xfffffff0;
	EXPECT_EQ(idr_alloc_u32(&idr, ptr(7), &id, ULONG_MAX, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xfffffff0u);
	id = ULONG_MAX;
	EXPECT_EQ(idr_alloc_u32(&idr, ptr(8), &id, ULONG_MAX, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(idr_alloc_u32(&idr, ptr(9), &id, ULONG_MAX, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_find(&idr, ULONG_MAX), ptr(8));
	idr_destroy(&idr);
}

TEST_F(IdrTest, BaseShiftsEveryId)
{
	struct idr idr;
	idr_init_base(&idr, 1);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_find(&idr, 1), ptr(1));
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	EXPECT_EQ(idr_remove(&idr, 0), nullptr);
	u32 id = 5;
	EXPECT_EQ(idr_alloc_u32(&idr, ptr(3), &id, 0, GFP_KERNEL), -ENOSPC);
	int next = 0;
	EXPECT_EQ(idr_get_next(&idr, &next), ptr(1));
	EXPECT_EQ(next, 1);
	EXPECT_EQ(idr_remove(&idr, 1), ptr(1));
	EXPECT_EQ(idr_alloc(&idr, ptr(4), 0, 0, GFP_KERNEL), 1);
	idr_destroy(&idr);
}

TEST_F(IdrTest, CyclicAllocationWrapsToStart)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 10, 13, GFP_KERNEL), 10);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(2), 10, 13, GFP_KERNEL), 11);
	EXPECT_EQ(idr_remove(&idr, 10), ptr(1));
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(3), 10, 13, GFP_KERNEL), 12);
	// The largest allowed ID was handed out: continue from start.
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(4), 10, 13, GFP_KERNEL), 10);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(5), 10, 13, GFP_KERNEL), -ENOSPC);

	// Past the largest int the cursor goes back to start too.
	idr_set_cursor(&idr, INT_MAX);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(6), 0, 0, GFP_KERNEL), INT_MAX);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(7), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_get_cursor(&idr), 1u);
	idr_destroy(&idr);
}

TEST_F(IdrTest, NullPointersHoldTheirIds)
{
	DEFINE_IDR(idr);
	std::set<unsigned long> allocated;
	EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
	allocated = { 0, 1 };
	EXPECT_EQ(xacheck::check(&idr.idr_root, idr_rules(&allocated, 0)).error, "");

	// Removing ID 1 keeps the leaf: entry 0 never moves into the head.
	EXPECT_EQ(idr_remove(&idr, 1), ptr(1));
	ASSERT_TRUE(xa_is_node(idr.idr_root.head));
	EXPECT_EQ(xa_to_node(idr.idr_root.head)->shift, 0);
	allocated = { 0 };
	EXPECT_EQ(xacheck::check(&idr.idr_root, idr_rules(&allocated, 0)).error, "");
	EXPECT_EQ(idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 1);

	// Replacing works on an allocated NULL, not on a free ID.
	EXPECT_EQ(idr_replace(&idr, ptr(3), 0), nullptr);
	EXPECT_EQ(idr_find(&idr, 0), ptr(3));
	EXPECT_EQ(idr_replace(&idr, nullptr, 0), ptr(3));
	EXPECT_EQ(idr_replace(&idr, ptr(4), 7), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, ptr(4), 100000), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_find(&idr, 7), nullptr);
	allocated = { 0, 1 };
	EXPECT_EQ(xacheck::check(&idr.idr_root, idr_rules(&allocated, 0)).error, "");

	// An allocated NULL is removed like any other ID; then the tree empties.
	EXPECT_EQ(idr_remove(&idr, 0), nullptr);
	EXPECT_EQ(idr_alloc(&idr, ptr(5), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_remove(&idr, 0), ptr(5));
	EXPECT_EQ(idr_remove(&idr, 1), ptr(2));
	EXPECT_TRUE(idr_is_empty(&idr));
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
	idr_destroy(&idr);
}

TEST_F(IdrTest, ShrinkingOntoAFullLeafClearsTheRootFreeTag)
{
	DEFINE_IDR(idr);
	std::set<unsigned long> allocated;
	for (unsigned long i = 0; i < 64; i++)
		allocated.insert(idr_alloc(&idr, ptr(i + 1), 0, 0, GFP_KERNEL));
	EXPECT_FALSE(radix_tree_tagged(&idr.idr_root, IDR_FREE));
	ASSERT_EQ(idr_alloc(&idr, ptr(100), 100, 0, GFP_KERNEL), 100);
	EXPECT_TRUE(radix_tree_tagged(&idr.idr_root, IDR_FREE));
	EXPECT_EQ(idr_remove(&idr, 100), ptr(100));
	// Back to the single full leaf: nothing inside the tree is free.
	ASSERT_TRUE(xa_is_node(idr.idr_root.head));
	EXPECT_EQ(xa_to_node(idr.idr_root.head)->shift, 0);
	EXPECT_FALSE(radix_tree_tagged(&idr.idr_root, IDR_FREE));
	EXPECT_EQ(xacheck::check(&idr.idr_root, idr_rules(&allocated, 0)).error, "");
	EXPECT_EQ(idr_alloc(&idr, ptr(65), 0, 0, GFP_KERNEL), 64);
	idr_destroy(&idr);
}

int collect(int id, void *p, void *data)
{
	auto *seen = static_cast<std::vector<int> *>(data);
	seen->push_back(id);
	return id == 300 ? 42 : 0;
}

TEST_F(IdrTest, RandomOperationsMatchReference)
{
	DEFINE_IDR(idr);
	std::map<unsigned long, void *> ref;
	std::set<unsigned long> allocated;
	std::mt19937 rng(4242);
	xacheck::rules rules = idr_rules(&allocated, 0);

	for (int step = 0; step < 2500; step++) {
		unsigned op = rng() % 10;
		if (op < 5) {
			int start = (rng() % 4 == 0) ? static_cast<int>(rng() % 300000) : 0;
			int end = (rng() % 5 == 0) ? start + 1 + static_cast<int>(rng() % 100) : 0;
			unsigned long want = start;
			while (allocated.count(want))
				want++;
			void *p = (rng() % 8) ? ptr(rng() % 5000 + 1) : nullptr;
			int id = idr_alloc(&idr, p, start, end, GFP_KERNEL);
			if (end > 0 && want >= static_cast<unsigned long>(end)) {
				ASSERT_EQ(id, -ENOSPC);
			} else {
				ASSERT_EQ(id, static_cast<int>(want));
				allocated.insert(want);
				ref[want] = p;
			}
		} else if (op < 8 && !allocated.empty()) {
			auto it = allocated.begin();
			std::advance(it, rng() % allocated.size());
			unsigned long id = *it;
			ASSERT_EQ(idr_remove(&idr, id), ref[id]);
			allocated.erase(it);
			ref.erase(id);
		} else if (op == 8 && !allocated.empty()) {
			auto it = allocated.begin();
			std::advance(it, rng() % allocated.size());
			void *p = ptr(rng() % 5000 + 1);
			ASSERT_EQ(idr_replace(&idr, p, *it), ref[*it]);
			ref[*it] = p;
		} else {
			unsigned long id = rng() % 300000;
			void *want = ref.count(id) ? ref[id] : nullptr;
			ASSERT_EQ(idr_find(&idr, id), want);
			if (!allocated.count(id)) {
				ASSERT_EQ(idr_replace(&idr, ptr(1), id), ERR_PTR(-ENOENT));
			}
		}
		// Every step at first, then every 20th (the check walks every slot).
		if (step > 200 && step % 20)
			continue;
		xacheck::result res = xacheck::check(&idr.idr_root, rules);
		ASSERT_EQ(res.error, "") << "step " << step;
		std::map<unsigned long, void *> present;
		for (auto &p : ref)
			if (p.second)
				present[p.first] = p.second;
		ASSERT_EQ(res.entries, present) << "step " << step;
	}

	// Iteration sees the non-NULL pointers in order.
	std::vector<int> seen;
	idr_for_each(&idr, collect, &seen);
	std::vector<int> want;
	for (auto &p : ref)
		if (p.second)
			want.push_back(static_cast<int>(p.first));
	EXPECT_EQ(seen, want);
	int id;
	void *entry;
	seen.clear();
	idr_for_each_entry(&idr, entry, id) {
		EXPECT_EQ(entry, ref[id]);
		seen.push_back(id);
	}
	EXPECT_EQ(seen, want);
	idr_destroy(&idr);
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
}

// A long run over a bounded ID range: allocations (some with an injected
// allocation failure, which must leave the IDR as it was), removals,
// replacements and lookups, with the whole tree checked after every step.
TEST_F(IdrTest, LongRandomRunMatchesReference)
{
	constexpr int STEPS = 100000;
	DEFINE_IDR(idr);
	std::map<unsigned long, void *> ref;
	std::set<unsigned long> allocated;
	std::mt19937 rng(13579);
	xacheck::rules rules = idr_rules(&allocated, 0);
	xacheck::ordered_match match(&ref);
	rules.visit = [&](unsigned long index, void *e) { match.visit(index, e); };
	int failed_allocs = 0, full = 0;

	auto pick_allocated = [&]() {
		auto it = allocated.lower_bound(rng() % 140);
		return it == allocated.end() ? allocated.begin() : it;
	};

	for (int step = 0; step < STEPS; step++) {
		unsigned op = rng() % 10;
		// Allocations win while the IDR is small, removals once it is not.
		unsigned allocs = allocated.size() < 60 ? 6 : 4;
		if (op < allocs || allocated.empty()) {
			int start = (rng() % 4 == 0) ? static_cast<int>(rng() % 100) : 0;
			int end = (rng() % 5 == 0) ? start + 1 + static_cast<int>(rng() % 40) : 0;
			unsigned long want = start;
			while (allocated.count(want))
				want++;
			void *p = (rng() % 8) ? ptr(rng() % 5000 + 1) : nullptr;
			bool inject = rng() % 4 == 0;
			if (inject)
				host::fail_nth_alloc(1 + rng() % 3);
			int id = idr_alloc(&idr, p, start, end, GFP_KERNEL);
			host::fail_nth_alloc(0);
			if (end > 0 && want >= static_cast<unsigned long>(end)) {
				ASSERT_EQ(id, -ENOSPC) << "step " << step;
				full++;
			} else if (inject && id == -ENOMEM) {
				failed_allocs++;
			} else {
				ASSERT_EQ(id, static_cast<int>(want)) << "step " << step;
				allocated.insert(want);
				ref[want] = p;
			}
		} else if (op < 8) {
			auto it = pick_allocated();
			unsigned long id = *it;
			ASSERT_EQ(idr_remove(&idr, id), ref[id]) << "step " << step;
			allocated.erase(it);
			ref.erase(id);
		} else if (op == 8) {
			auto it = pick_allocated();
			void *p = ptr(rng() % 5000 + 1);
			ASSERT_EQ(idr_replace(&idr, p, *it), ref[*it]) << "step " << step;
			ref[*it] = p;
		} else {
			unsigned long id = rng() % 140;
			auto f = ref.find(id);
			ASSERT_EQ(idr_find(&idr, id), f == ref.end() ? nullptr : f->second) << "step " << step;
			if (!allocated.count(id)) {
				ASSERT_EQ(idr_replace(&idr, ptr(1), id), ERR_PTR(-ENOENT)) << "step " << step;
			}
		}
		match.start();
		xacheck::result res = xacheck::check(&idr.idr_root, rules);
		ASSERT_EQ(res.error, "") << "step " << step;
		ASSERT_EQ(match.finish(), "") << "step " << step;
		ASSERT_EQ(idr_is_empty(&idr), allocated.empty()) << "step " << step;
	}
	EXPECT_GT(failed_allocs, 0) << "no injected failure hit a node allocation";
	EXPECT_GT(full, 0);
	EXPECT_GT(allocated.size(), 20u);

	idr_destroy(&idr);
	EXPECT_TRUE(idr_is_empty(&idr));
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
}

TEST_F(IdrTest, ForEachStopsAtTheFirstNonZeroResult)
{
	DEFINE_IDR(idr);
	for (int i : { 5, 300, 301, 7000 })
		ASSERT_EQ(idr_alloc(&idr, ptr(i), i, i + 1, GFP_KERNEL), i);
	std::vector<int> seen;
	EXPECT_EQ(idr_for_each(&idr, collect, &seen), 42);
	EXPECT_EQ(seen, (std::vector<int>{ 5, 300 }));

	unsigned long next = 302;
	EXPECT_EQ(idr_get_next_ul(&idr, &next), ptr(7000));
	EXPECT_EQ(next, 7000u);
	next = 7001;
	EXPECT_EQ(idr_get_next_ul(&idr, &next), nullptr);
	EXPECT_EQ(next, 7001u);
	idr_destroy(&idr);
}

TEST_F(IdrTest, IdsBeyondIntAreNotHandedToIntInterfaces)
{
	DEFINE_IDR(idr);
	u32 id = 0x80000005;
	ASSERT_EQ(idr_alloc_u32(&idr, ptr(1), &id, ULONG_MAX, GFP_KERNEL), 0);
	host::printk_clear();
	int next = 0;
	EXPECT_EQ(idr_get_next(&idr, &next), nullptr);
	EXPECT_EQ(next, 0);
	std::vector<int> seen;
	EXPECT_EQ(idr_for_each(&idr, collect, &seen), 0);
	EXPECT_TRUE(seen.empty());
	EXPECT_EQ(host::warn_count(), 2);
	idr_destroy(&idr);
}

TEST_F(IdrTest, PreloadCarriesAllocationWhenTheCacheFails)
{
	DEFINE_IDR(idr);
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(radix_tree_preloaded(), RADIX_TREE_PRELOAD_SIZE);
	// Each of the two nodes this needs is refused by the cache once.
	host::fail_nth_alloc(1);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 100, 0, GFP_NOWAIT), 100);
	host::fail_nth_alloc(1);
	EXPECT_EQ(idr_alloc(&idr, ptr(2), 5000, 0, GFP_NOWAIT), 5000);
	host::fail_nth_alloc(0);
	idr_preload_end();
	EXPECT_EQ(radix_tree_preloaded(), RADIX_TREE_PRELOAD_SIZE - 2);
	EXPECT_EQ(idr_find(&idr, 100), ptr(1));
	EXPECT_EQ(idr_find(&idr, 5000), ptr(2));

	// Without a pool the allocation fails cleanly.
	radix_tree_cpu_dead(0);
	host::fail_nth_alloc(1);
	EXPECT_EQ(idr_alloc(&idr, ptr(3), 300000, 0, GFP_NOWAIT), -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(idr_find(&idr, 300000), nullptr);
	std::set<unsigned long> allocated = { 100, 5000 };
	EXPECT_EQ(xacheck::check(&idr.idr_root, idr_rules(&allocated, 0)).error, "");
	idr_destroy(&idr);
}

TEST_F(IdrTest, FailureAtEveryAllocationPointLeavesIdrIntact)
{
	const int starts[] = { 0, 64, 300000, 0x7ffffff0 };
	for (int start : starts) {
		for (int n = 1;; n++) {
			DEFINE_IDR(idr);
			std::set<unsigned long> allocated;
			for (int i = 0; i < 70; i++)
				allocated.insert(idr_alloc(&idr, ptr(i + 1), 0, 0, GFP_KERNEL));
			auto before = xacheck::check(&idr.idr_root, idr_rules(&allocated, 0));
			ASSERT_EQ(before.error, "");
			gfp_t flags = idr.idr_root.flags;

			host::fail_nth_alloc(n);
			int id = idr_alloc(&idr, ptr(999), start, 0, GFP_KERNEL);
			host::fail_nth_alloc(0);
			if (id >= 0)
				allocated.insert(id);
			auto after = xacheck::check(&idr.idr_root, idr_rules(&allocated, 0));
			ASSERT_EQ(after.error, "") << "failing allocation " << n;
			if (id < 0) {
				ASSERT_EQ(id, -ENOMEM);
				EXPECT_EQ(after.entries, before.entries);
				EXPECT_EQ(after.nodes, before.nodes);
				EXPECT_EQ(idr.idr_root.flags, flags);
			} else {
				EXPECT_EQ(idr_find(&idr, id), ptr(999));
			}
			idr_destroy(&idr);
			host::rcu_grace_period();
			ASSERT_EQ(live_nodes(), 0);
			if (id >= 0)
				break;
		}
	}
}

TEST_F(IdrTest, RootWithoutIdrFlagIsRepaired)
{
	struct idr idr = {};
	host::printk_clear();
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(host::warn_count(), 1);
	EXPECT_EQ(idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 1);
	std::set<unsigned long> allocated = { 0, 1 };
	EXPECT_EQ(xacheck::check(&idr.idr_root, idr_rules(&allocated, 0)).error, "");
	idr_destroy(&idr);
}

// ---- IDA ----

xacheck::rules ida_rules()
{
	xacheck::rules r;
	r.is_free = [](unsigned long, void *e) {
		if (!e || xa_is_value(e))
			return true;
		auto *b = static_cast<struct ida_bitmap *>(e);
		for (unsigned i = 0; i < IDA_BITMAP_LONGS; i++)
			if (b->bitmap[i] != ~0UL)
				return true;
		return false;
	};
	return r;
}

TEST_F(IdaTest, SmallSetsStayInTheEntryWord)
{
	DEFINE_IDA(ida);
	for (int i = 0; i < 31; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	EXPECT_TRUE(xa_is_value(ida.xa.head));
	EXPECT_EQ(xa_to_value(ida.xa.head), 0x7fffffffu);
	EXPECT_EQ(host::live_allocations(), base_allocs);

	// The 32nd converts the chunk to a bitmap holding all of them.
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 31);
	ASSERT_FALSE(xa_is_value(ida.xa.head));
	auto *bitmap = static_cast<struct ida_bitmap *>(ida.xa.head);
	EXPECT_EQ(bitmap->bitmap[0], 0xffffffffu);
	EXPECT_EQ(host::live_allocations(), base_allocs + 1);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 32);
	EXPECT_EQ(xacheck::check(&ida.xa, ida_rules()).error, "");

	// Freeing the last ID of a chunk removes the chunk.
	for (int i = 0; i <= 32; i++)
		ida_free(&ida, i);
	EXPECT_TRUE(ida_is_empty(&ida));
	EXPECT_EQ(host::live_allocations(), base_allocs);
	ida_destroy(&ida);
}

TEST_F(IdaTest, HighMinimumStartsWithABitmap)
{
	DEFINE_IDA(ida);
	EXPECT_EQ(ida_alloc_min(&ida, 31, GFP_KERNEL), 31);
	ASSERT_NE(ida.xa.head, nullptr);
	EXPECT_FALSE(xa_is_value(ida.xa.head));
	EXPECT_EQ(ida_alloc_min(&ida, 2000, GFP_KERNEL), 2000);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	EXPECT_EQ(ida_alloc_range(&ida, 5, 4, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 0x80000000u, ~0u, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, INT_MAX, ~0u, GFP_KERNEL), INT_MAX);
	EXPECT_EQ(ida_alloc_range(&ida, INT_MAX, ~0u, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 2000, 2000, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(xacheck::check(&ida.xa, ida_rules()).error, "");
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(IdaTest, FreeingAnUnallocatedIdWarnsAndChangesNothing)
{
	DEFINE_IDA(ida);
	ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), 1);
	ASSERT_EQ(ida_alloc_min(&ida, 1024 + 40, GFP_KERNEL), 1064);
	void *chunk0 = xa_load(&ida.xa, 0);
	auto *chunk1 = static_cast<struct ida_bitmap *>(xa_load(&ida.xa, 1));
	ASSERT_TRUE(xa_is_value(chunk0));
	ASSERT_NE(chunk1, nullptr);
	struct ida_bitmap copy = *chunk1;

	const unsigned ids[] = { 5, 40, 1024 + 41, 5000, 1u << 30 };
	for (unsigned id : ids) {
		host::printk_clear();
		ida_free(&ida, id);
		EXPECT_EQ(host::warn_count(), 1) << id;
		std::string want = "ida_free called for id=" + std::to_string(static_cast<int>(id)) +
				   " which is not allocated.\n";
		EXPECT_NE(std::string(host::printk_log()).find(want), std::string::npos) << host::printk_log();
	}
	// Negative IDs are ignored without a word.
	host::printk_clear();
	ida_free(&ida, static_cast<unsigned>(-3));
	EXPECT_EQ(host::warn_count(), 0);

	EXPECT_EQ(xa_load(&ida.xa, 0), chunk0);
	EXPECT_EQ(xa_load(&ida.xa, 1), chunk1);
	for (unsigned i = 0; i < IDA_BITMAP_LONGS; i++)
		EXPECT_EQ(chunk1->bitmap[i], copy.bitmap[i]);
	EXPECT_EQ(xa_load(&ida.xa, 4), nullptr);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 2);
	EXPECT_EQ(xacheck::check(&ida.xa, ida_rules()).error, "");
	ida_destroy(&ida);
}

TEST_F(IdaTest, RandomOperationsMatchReference)
{
	DEFINE_IDA(ida);
	std::set<unsigned> used;
	std::mt19937 rng(777);

	for (int step = 0; step < 3000; step++) {
		if (rng() % 3 || used.empty()) {
			unsigned min = (rng() % 3) ? 0 : rng() % 6000;
			unsigned max = (rng() % 4) ? ~0u : min + rng() % 3000;
			unsigned want = min;
			while (used.count(want))
				want++;
			int id = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			if (want > max) {
				ASSERT_EQ(id, -ENOSPC);
			} else {
				ASSERT_EQ(id, static_cast<int>(want)) << "step " << step;
				used.insert(want);
			}
		} else {
			auto it = used.begin();
			std::advance(it, rng() % used.size());
			ida_free(&ida, *it);
			used.erase(it);
		}
		if (step % 10 == 0) {
			ASSERT_EQ(xacheck::check(&ida.xa, ida_rules()).error, "") << "step " << step;
		}
	}
	ASSERT_EQ(host::warn_count(), 0);
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
	EXPECT_TRUE(xa_marked(&ida.xa, XA_FREE_MARK));
}

// A failed allocation anywhere (bitmap, node) ends in a success or a clean
// -ENOMEM, with no bitmap lost and no ID taken.
TEST_F(IdaTest, AllocationFailuresLoseNothing)
{
	struct scenario {
		std::vector<unsigned> before;
		unsigned min;
	};
	const scenario scenarios[] = {
		{ {}, 0 },
		{ {}, 100 },
		{ { 0, 1, 2 }, 31 },
		{ { 0 }, 70000 },
		{ { 5000 }, 5000 },
	};
	for (const scenario &sc : scenarios) {
		for (int n = 1; n < 8; n++) {
			DEFINE_IDA(ida);
			for (unsigned id : sc.before)
				ASSERT_EQ(ida_alloc_range(&ida, id, id, GFP_KERNEL), static_cast<int>(id));
			for (gfp_t gfp : { GFP_KERNEL, GFP_NOWAIT }) {
				host::fail_nth_alloc(n);
				int id = ida_alloc_min(&ida, sc.min, gfp);
				host::fail_nth_alloc(0);
				ASSERT_TRUE(id >= 0 || id == -ENOMEM) << id;
				ASSERT_EQ(xacheck::check(&ida.xa, ida_rules()).error, "");
				if (id >= 0) {
					ida_free(&ida, id);
					EXPECT_EQ(host::warn_count(), 0);
				}
				// Whatever happened, the lowest free ID is still there.
				int again = ida_alloc_min(&ida, sc.min, GFP_KERNEL);
				ASSERT_GE(again, static_cast<int>(sc.min));
				if (id >= 0) {
					EXPECT_EQ(again, id);
				}
				ida_free(&ida, again);
			}
			ida_destroy(&ida);
			host::rcu_grace_period();
			ASSERT_EQ(live_nodes(), 0);
			ASSERT_EQ(host::live_allocations(), base_allocs);
		}
	}
}

} // namespace
