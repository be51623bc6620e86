#include <limits.h>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/xarray.h>
#include "host_layer.h"
#include "xa_check.h"
#include "xa_fixture.h"

namespace {

using XArrayTest = NodeCacheTest;

xacheck::rules plain_rules() { return xacheck::rules(); }

xacheck::rules alloc_rules()
{
	xacheck::rules r;
	r.is_free = [](unsigned long, void *e) { return e == nullptr; };
	return r;
}

#define EXPECT_CONSISTENT(xa, rules)                                          \
	do {                                                                 \
		xacheck::result __r = xacheck::check(xa, rules);             \
		EXPECT_EQ(__r.error, "");                                    \
	} while (0)

struct radix_tree_node *top_node(struct xarray *xa)
{
	return xa_is_node(xa->head) ? xa_to_node(xa->head) : nullptr;
}

TEST_F(XArrayTest, HeadEntryGrowsIntoTwoLeavesAndShrinksBack)
{
	DEFINE_XARRAY(xa);

	EXPECT_EQ(xa_store(&xa, 0, ptr(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa.head, ptr(1));
	EXPECT_EQ(live_nodes(), 0);

	EXPECT_EQ(xa_store(&xa, 64, ptr(2), GFP_KERNEL), nullptr);
	struct radix_tree_node *top = top_node(&xa);
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(top->shift, 6);
	EXPECT_EQ(top->count, 2);
	ASSERT_TRUE(xa_is_node(top->slots[0]));
	ASSERT_TRUE(xa_is_node(top->slots[1]));
	struct radix_tree_node *low = xa_to_node(top->slots[0]);
	struct radix_tree_node *high = xa_to_node(top->slots[1]);
	EXPECT_EQ(low->shift, 0);
	EXPECT_EQ(low->slots[0], ptr(1));
	EXPECT_EQ(low->count, 1);
	EXPECT_EQ(high->slots[0], ptr(2));
	EXPECT_EQ(high->offset, 1);
	EXPECT_EQ(live_nodes(), 3);
	EXPECT_CONSISTENT(&xa, plain_rules());
	EXPECT_EQ(xa_load(&xa, 0), ptr(1));
	EXPECT_EQ(xa_load(&xa, 64), ptr(2));
	EXPECT_EQ(xa_load(&xa, 65), nullptr);
	EXPECT_EQ(xa_load(&xa, 4096), nullptr);

	EXPECT_EQ(xa_erase(&xa, 64), ptr(2));
	EXPECT_EQ(xa.head, ptr(1));
	EXPECT_CONSISTENT(&xa, plain_rules());
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0) << "the three nodes are freed after a grace period";
	EXPECT_EQ(xa_erase(&xa, 0), ptr(1));
	EXPECT_TRUE(xa_empty(&xa));
	xa_destroy(&xa);
}

TEST_F(XArrayTest, ReservationsAtIndexZeroLiveInALeaf)
{
	// NULL in an allocating array reserves the index.
	DEFINE_XARRAY_ALLOC(alloc);
	EXPECT_EQ(xa_store(&alloc, 0, nullptr, GFP_KERNEL), nullptr);
	ASSERT_NE(top_node(&alloc), nullptr);
	EXPECT_EQ(top_node(&alloc)->shift, 0);
	EXPECT_TRUE(xa_is_zero(top_node(&alloc)->slots[0]));
	EXPECT_CONSISTENT(&alloc, alloc_rules());
	u32 id = 99;
	EXPECT_EQ(xa_alloc(&alloc, &id, ptr(5), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_destroy(&alloc);

	// A reservation replacing an entry already in the head moves it into a leaf.
	DEFINE_XARRAY(plain);
	xa_store(&plain, 0, ptr(7), GFP_KERNEL);
	EXPECT_EQ(xa_reserve(&plain, 0, GFP_KERNEL), 0);
	EXPECT_EQ(xa_load(&plain, 0), ptr(7));
	xa_erase(&plain, 0);
	EXPECT_EQ(xa_reserve(&plain, 0, GFP_KERNEL), 0);
	ASSERT_NE(top_node(&plain), nullptr);
	EXPECT_TRUE(xa_is_zero(top_node(&plain)->slots[0]));
	EXPECT_EQ(xa_load(&plain, 0), nullptr);
	EXPECT_CONSISTENT(&plain, plain_rules());
	xa_release(&plain, 0);
	EXPECT_TRUE(xa_empty(&plain));
	xa_destroy(&plain);
}

TEST_F(XArrayTest, ReservedIndexIsEmptyForReadersAndBusyForWriters)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 3, ptr(3), GFP_KERNEL);
	ASSERT_EQ(xa_reserve(&xa, 5, GFP_KERNEL), 0);

	EXPECT_EQ(xa_load(&xa, 5), nullptr);
	EXPECT_EQ(xa_insert(&xa, 5, ptr(9), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_insert(&xa, 3, ptr(9), GFP_KERNEL), -EBUSY);
	unsigned long index = 4;
	EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
	index = 0;
	void *found[4];
	EXPECT_EQ(xa_extract(&xa, found, 0, ULONG_MAX, 4, XA_PRESENT), 1u);

	// Filling a reservation with compare-and-exchange from NULL stores, so
	// that the NULL it returns really means success.
	EXPECT_EQ(xa_cmpxchg(&xa, 5, nullptr, ptr(8), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_load(&xa, 5), ptr(8));
	// A mismatched old value stores nothing and reports what is there.
	EXPECT_EQ(xa_cmpxchg(&xa, 5, ptr(1), ptr(2), GFP_KERNEL), ptr(8));
	EXPECT_EQ(xa_load(&xa, 5), ptr(8));
	EXPECT_CONSISTENT(&xa, plain_rules());
	xa_destroy(&xa);
}

TEST_F(XArrayTest, LargestIndex)
{
	DEFINE_XARRAY(xa);
	const unsigned long last = ULONG_MAX;

	EXPECT_EQ(xa_store(&xa, last, xa_mk_value(42), GFP_KERNEL), nullptr);
	EXPECT_EQ(top_node(&xa)->shift, 30);
	EXPECT_EQ(xa_load(&xa, last), xa_mk_value(42));
	EXPECT_EQ(xa_load(&xa, last - 1), nullptr);
	EXPECT_CONSISTENT(&xa, plain_rules());

	unsigned long index = 1;
	EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), xa_mk_value(42));
	EXPECT_EQ(index, last);
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
	EXPECT_EQ(index, last);

	XA_STATE(xas, &xa, last);
	EXPECT_EQ(xas_load(&xas), xa_mk_value(42));
	xas_pause(&xas);
	EXPECT_EQ(xas.node, XAS_BOUNDS);
	EXPECT_EQ(xas_find(&xas, ULONG_MAX), nullptr);

	xa_set_mark(&xa, last, XA_MARK_2);
	index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_MARK_2), xa_mk_value(42));
	EXPECT_EQ(index, last);
	EXPECT_EQ(xa_erase(&xa, last), xa_mk_value(42));
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	xa_destroy(&xa);
}

// Random stores, erases and mark changes checked against a std::map, with the
// whole structure verified after every step.
TEST_F(XArrayTest, RandomOperationsMatchReference)
{
	DEFINE_XARRAY(xa);
	std::map<unsigned long, void *> ref;
	std::map<unsigned long, unsigned> marks;
	std::mt19937 rng(12345);
	xacheck::rules rules;
	rules.marks_of = [&](unsigned long index, void *) { return marks.count(index) ? marks[index] : 0u; };

	// The index range widens as the test goes on, so that the tree grows
	// level by level while marks are already set.
	int step = 0;
	auto pick_index = [&]() -> unsigned long {
		unsigned bits = 4 + step / 40;
		unsigned long mask = bits >= 32 ? ULONG_MAX : (1ul << bits) - 1;
		switch (rng() % 5) {
		case 0: return rng() % 130;
		case 1: return rng() % 5000 & mask;
		case 2: return rng() % 300000 & mask;
		case 3: return bits >= 32 ? ULONG_MAX - rng() % 130 : rng() & mask;
		default: return rng() & mask;
		}
	};
	auto pick_existing = [&]() -> unsigned long {
		if (ref.empty())
			return pick_index();
		auto it = ref.begin();
		std::advance(it, rng() % ref.size());
		return it->first;
	};

	for (step = 0; step < 2500; step++) {
		unsigned op = rng() % 10;
		unsigned long index = (rng() % 2) ? pick_existing() : pick_index();
		if (op < 4) {
			void *entry = (rng() % 3) ? ptr(rng() % 100000 + 1) : xa_mk_value(rng() & 0x7fffffff);
			void *old = ref.count(index) ? ref[index] : nullptr;
			ASSERT_EQ(xa_store(&xa, index, entry, GFP_KERNEL), old);
			ref[index] = entry;
		} else if (op < 7) {
			void *old = ref.count(index) ? ref[index] : nullptr;
			ASSERT_EQ(xa_erase(&xa, index), old);
			ref.erase(index);
			marks.erase(index);
		} else if (op < 9) {
			xa_mark_t mark = 1 + rng() % 2;
			if (op == 7) {
				xa_set_mark(&xa, index, mark);
				if (ref.count(index))
					marks[index] |= 1u << mark;
			} else {
				xa_clear_mark(&xa, index, mark);
				if (marks.count(index))
					marks[index] &= ~(1u << mark);
			}
		} else {
			// Searches from a random point, for entries and for a mark.
			unsigned long from = pick_index(), at = from;
			auto it = ref.lower_bound(from);
			void *got = xa_find(&xa, &at, ULONG_MAX, XA_PRESENT);
			if (it == ref.end()) {
				ASSERT_EQ(got, nullptr);
			} else {
				ASSERT_EQ(got, it->second);
				ASSERT_EQ(at, it->first);
			}
			xa_mark_t mark = 1 + rng() % 2;
			at = from;
			got = xa_find(&xa, &at, ULONG_MAX, mark);
			auto m = marks.lower_bound(from);
			while (m != marks.end() && !(m->second & (1u << mark)))
				++m;
			if (m == marks.end()) {
				ASSERT_EQ(got, nullptr);
			} else {
				ASSERT_EQ(at, m->first);
				ASSERT_EQ(got, ref[m->first]);
			}
			ASSERT_EQ(xa_get_mark(&xa, from, mark), marks.count(from) && (marks[from] & (1u << mark)));
		}

		// Every step at first, then every 5th (the check walks every slot).
		if (step > 300 && step % 5)
			continue;
		xacheck::result res = xacheck::check(&xa, rules);
		ASSERT_EQ(res.error, "") << "after step " << step;
		ASSERT_EQ(res.entries, ref) << "after step " << step;
	}

	// Whole-array iteration in order.
	std::vector<unsigned long> seen;
	unsigned long index;
	void *entry;
	xa_for_each(&xa, index, entry) {
		ASSERT_EQ(entry, ref[index]);
		seen.push_back(index);
	}
	ASSERT_EQ(seen.size(), ref.size());

	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), xacheck::check(&xa, rules).nodes);
	xa_destroy(&xa);
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_EQ(xa.flags & XA_FLAGS_MARK_MASK, 0u);
}

// A long run over a bounded index range: stores, erases, mark changes,
// searches and single-attempt stores whose node allocation may fail, each
// followed by a full check of the structure, its marks and its contents.
TEST_F(XArrayTest, LongRandomRunMatchesReference)
{
	constexpr int STEPS = 100000;
	DEFINE_XARRAY(xa);
	std::map<unsigned long, void *> ref;
	std::map<unsigned long, unsigned> marks;
	std::mt19937 rng(24680);
	xacheck::rules rules;
	rules.marks_of = [&](unsigned long index, void *) {
		auto m = marks.find(index);
		return m == marks.end() ? 0u : m->second;
	};
	xacheck::ordered_match match(&ref);
	rules.visit = [&](unsigned long index, void *e) { match.visit(index, e); };
	int failed_stores = 0;

	// Mostly a dense low range, a few indices that take a second leaf and
	// now and then one that adds a third level. The check walks every slot
	// of every node, so the tree is kept to a handful of nodes.
	auto pick_index = [&]() -> unsigned long {
		unsigned r = rng() % 32;
		if (r < 26)
			return rng() % 64;
		if (r < 31)
			return rng() % 140;
		return rng() % 5000;
	};
	auto pick_existing = [&]() -> unsigned long {
		if (ref.empty())
			return pick_index();
		auto it = ref.lower_bound(pick_index());
		return it == ref.end() ? ref.begin()->first : it->first;
	};

	for (int step = 0; step < STEPS; step++) {
		unsigned op = rng() % 12;
		unsigned long index = (rng() % 2) ? pick_existing() : pick_index();
		auto found = ref.find(index);
		void *old = found == ref.end() ? nullptr : found->second;
		if (op < 4) {
			void *entry = (rng() % 3) ? ptr(rng() % 100000 + 1) : xa_mk_value(rng() & 0x7fffffff);
			ASSERT_EQ(xa_store(&xa, index, entry, GFP_KERNEL), old) << "step " << step;
			ref[index] = entry;
		} else if (op < 5) {
			// One attempt without retrying; a failed node allocation must
			// leave everything as it was.
			void *entry = ptr(rng() % 100000 + 1);
			XA_STATE(xas, &xa, index);
			host::fail_nth_alloc(1 + rng() % 3);
			xa_lock(&xa);
			void *prev = xas_store(&xas, entry);
			int err = xas_error(&xas);
			xa_unlock(&xa);
			host::fail_nth_alloc(0);
			xas_destroy(&xas);
			if (err) {
				ASSERT_EQ(err, -ENOMEM) << "step " << step;
				failed_stores++;
			} else {
				ASSERT_EQ(prev, old) << "step " << step;
				ref[index] = entry;
			}
		} else if (op < 8) {
			ASSERT_EQ(xa_erase(&xa, index), old) << "step " << step;
			ref.erase(index);
			marks.erase(index);
		} else if (op < 10) {
			xa_mark_t mark = 1 + rng() % 2;
			if (op == 8) {
				xa_set_mark(&xa, index, mark);
				if (old)
					marks[index] |= 1u << mark;
			} else {
				xa_clear_mark(&xa, index, mark);
				if (marks.count(index))
					marks[index] &= ~(1u << mark);
			}
		} else {
			unsigned long from = pick_index(), at = from;
			auto it = ref.lower_bound(from);
			void *got = xa_find(&xa, &at, ULONG_MAX, XA_PRESENT);
			if (it == ref.end()) {
				ASSERT_EQ(got, nullptr) << "step " << step;
			} else {
				ASSERT_EQ(got, it->second) << "step " << step;
				ASSERT_EQ(at, it->first) << "step " << step;
			}
			xa_mark_t mark = 1 + rng() % 2;
			at = from;
			got = xa_find(&xa, &at, ULONG_MAX, mark);
			auto m = marks.lower_bound(from);
			while (m != marks.end() && !(m->second & (1u << mark)))
				++m;
			if (m == marks.end()) {
				ASSERT_EQ(got, nullptr) << "step " << step;
			} else {
				ASSERT_EQ(at, m->first) << "step " << step;
				ASSERT_EQ(got, ref[m->first]) << "step " << step;
			}
		}

		match.start();
		xacheck::result res = xacheck::check(&xa, rules);
		ASSERT_EQ(res.error, "") << "after step " << step;
		ASSERT_EQ(match.finish(), "") << "after step " << step;
		for (unsigned m = 1; m < 3; m++) {
			bool any = false;
			for (auto &kv : marks)
				any |= (kv.second >> m) & 1;
			ASSERT_EQ(xa_marked(&xa, m), any) << "root mark " << m << " after step " << step;
		}
	}
	EXPECT_GT(failed_stores, 0) << "no injected failure hit a node allocation";
	EXPECT_GT(ref.size(), 20u);

	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), xacheck::check(&xa, rules).nodes);
	xa_destroy(&xa);
	EXPECT_TRUE(xa_empty(&xa));
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
}

TEST_F(XArrayTest, MarksFollowEntries)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i : { 1ul, 70ul, 5000ul, 5001ul, 300000ul })
		xa_store(&xa, i, ptr(i), GFP_KERNEL);

	// Marks on empty indices are not recorded.
	xa_set_mark(&xa, 2, XA_MARK_1);
	EXPECT_FALSE(xa_get_mark(&xa, 2, XA_MARK_1));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));

	xa_set_mark(&xa, 5001, XA_MARK_1);
	xa_set_mark(&xa, 70, XA_MARK_1);
	xa_set_mark(&xa, 300000, XA_MARK_0);
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_1));
	EXPECT_TRUE(xa_get_mark(&xa, 5001, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 5000, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, ULONG_MAX, XA_MARK_1));

	void *found[8];
	EXPECT_EQ(xa_extract(&xa, found, 0, ULONG_MAX, 8, XA_MARK_1), 2u);
	EXPECT_EQ(found[0], ptr(70));
	EXPECT_EQ(found[1], ptr(5001));
	EXPECT_EQ(xa_extract(&xa, found, 71, 5001, 8, XA_MARK_1), 1u);
	EXPECT_EQ(xa_extract(&xa, found, 0, ULONG_MAX, 3, XA_PRESENT), 3u);
	EXPECT_EQ(found[2], ptr(5000));
	EXPECT_EQ(xa_extract(&xa, found, 0, ULONG_MAX, 0, XA_PRESENT), 0u);

	unsigned long index = 70;
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_1), ptr(5001));
	EXPECT_EQ(index, 5001u);
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_1), nullptr);
	index = 0;
	EXPECT_EQ(xa_find(&xa, &index, 69, XA_MARK_1), nullptr);

	// A store over a marked entry keeps the marks; an erase drops them.
	xa_store(&xa, 70, ptr(71), GFP_KERNEL);
	EXPECT_TRUE(xa_get_mark(&xa, 70, XA_MARK_1));
	xa_erase(&xa, 70);
	xa_store(&xa, 70, ptr(70), GFP_KERNEL);
	EXPECT_FALSE(xa_get_mark(&xa, 70, XA_MARK_1));

	xa_clear_mark(&xa, 5001, XA_MARK_1);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_0));

	// Out-of-range mark numbers warn and touch nothing.
	host::printk_clear();
	xa_set_mark(&xa, 1, 3);
	xa_set_mark(&xa, 1, XA_PRESENT);
	EXPECT_FALSE(xa_get_mark(&xa, 1, 7));
	EXPECT_GE(host::warn_count(), 1);
	xacheck::rules rules;
	rules.marks_of = [](unsigned long i, void *) { return i == 300000 ? 1u : 0u; };
	EXPECT_CONSISTENT(&xa, rules);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, AdvancedEntriesAreRefused)
{
	DEFINE_XARRAY(xa);
	DEFINE_XARRAY_ALLOC(alloc);
	xa_store(&xa, 1, ptr(1), GFP_KERNEL);
	void *advanced[] = { XA_RETRY_ENTRY, xa_mk_internal(0), xa_mk_internal(100) };
	u32 id;

	for (void *bad : advanced) {
		host::printk_clear();
		xa_lock(&xa);
		EXPECT_EQ(xa_err(__xa_store(&xa, 1, bad, GFP_KERNEL)), -EINVAL);
		EXPECT_EQ(xa_err(__xa_cmpxchg(&xa, 1, ptr(1), bad, GFP_KERNEL)), -EINVAL);
		EXPECT_EQ(__xa_insert(&xa, 2, bad, GFP_KERNEL), -EINVAL);
		xa_unlock(&xa);
		EXPECT_EQ(xa_alloc(&alloc, &id, bad, xa_limit_32b, GFP_KERNEL), -EINVAL);
		EXPECT_EQ(host::warn_count(), 4);
	}
	// Allocation needs an allocating array.
	host::printk_clear();
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(host::warn_count(), 1);

	EXPECT_EQ(xa_load(&xa, 1), ptr(1));
	EXPECT_EQ(xa_load(&xa, 2), nullptr);
	EXPECT_TRUE(xa_empty(&alloc));
	EXPECT_CONSISTENT(&xa, plain_rules());
	xa_destroy(&xa);
}

TEST_F(XArrayTest, AllocationHandsOutLowestFreeIndex)
{
	DEFINE_XARRAY_ALLOC(xa);
	std::set<u32> used;
	std::mt19937 rng(7);
	u32 id;

	for (int step = 0; step < 600; step++) {
		if (rng() % 3 || used.empty()) {
			u32 min = rng() % 4 ? 0 : rng() % 200;
			u32 expect = min;
			while (used.count(expect))
				expect++;
			ASSERT_EQ(xa_alloc(&xa, &id, ptr(step + 1), XA_LIMIT(min, 100000), GFP_KERNEL), 0);
			ASSERT_EQ(id, expect);
			used.insert(id);
		} else {
			auto it = used.begin();
			std::advance(it, rng() % used.size());
			ASSERT_NE(xa_erase(&xa, *it), nullptr);
			used.erase(it);
		}
		xacheck::result res = xacheck::check(&xa, alloc_rules());
		ASSERT_EQ(res.error, "") << "step " << step;
		ASSERT_EQ(res.entries.size(), used.size());
	}
	xa_destroy(&xa);
}

TEST_F(XArrayTest, AllocationLimitsAndFullRanges)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 id = 1234;

	ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), XA_LIMIT(0, 0), GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	// The head holds index 0: a search from it must not report index 1
	// when the limit stops at 0.
	id = 1234;
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(2), XA_LIMIT(0, 0), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(id, 1234u);
	EXPECT_EQ(xa_load(&xa, 1), nullptr);

	// Fill a whole leaf; the search for a free index then reports the
	// first index beyond the tree, and the tree grows to take it.
	for (u32 i = 1; i < 64; i++) {
		ASSERT_EQ(xa_alloc(&xa, &id, ptr(i + 1), xa_limit_32b, GFP_KERNEL), 0);
		ASSERT_EQ(id, i);
	}
	EXPECT_FALSE(xa_marked(&xa, XA_FREE_MARK));
	XA_STATE(xas, &xa, 0);
	EXPECT_EQ(xas_find_marked(&xas, ULONG_MAX, XA_FREE_MARK), nullptr);
	EXPECT_EQ(xas.node, XAS_BOUNDS);
	EXPECT_EQ(xas.index, 64u);
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), XA_LIMIT(0, 63), GFP_KERNEL), -EBUSY);
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(65), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 64u);
	EXPECT_EQ(top_node(&xa)->shift, 6);
	EXPECT_CONSISTENT(&xa, alloc_rules());

	// After destroy every index is free again, index 0 included.
	xa_destroy(&xa);
	EXPECT_TRUE(xa_marked(&xa, XA_FREE_MARK));
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, ArrayStartingAtOneNeverHandsOutZero)
{
	DEFINE_XARRAY_ALLOC1(xa);
	u32 id;

	for (int round = 0; round < 2; round++) {
		for (u32 i = 1; i <= 70; i++) {
			ASSERT_EQ(xa_alloc(&xa, &id, ptr(i), xa_limit_32b, GFP_KERNEL), 0);
			ASSERT_EQ(id, i);
		}
		EXPECT_EQ(xa_load(&xa, 0), nullptr);
		EXPECT_CONSISTENT(&xa, alloc_rules());
		for (u32 i = 1; i <= 70; i++)
			xa_erase(&xa, i);
		EXPECT_TRUE(xa_empty(&xa));
		EXPECT_FALSE(xa_marked(&xa, XA_FREE_MARK));
		ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
		EXPECT_EQ(id, 1u);
		xa_destroy(&xa);
		EXPECT_FALSE(xa_marked(&xa, XA_FREE_MARK));
	}
}

TEST_F(XArrayTest, CyclicAllocation)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 id, next = 0;
	const struct xa_limit lim = XA_LIMIT(10, 14);

	for (u32 want = 10; want <= 14; want++) {
		ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(want), lim, &next, GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	EXPECT_EQ(next, 15u);
	// Full range, next beyond the maximum: both attempts fail.
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), lim, &next, GFP_KERNEL), -EBUSY);
	EXPECT_EQ(next, 15u);

	// A free index below next: found on the second attempt, reported as a wrap.
	xa_erase(&xa, 11);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), lim, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 11u);
	EXPECT_EQ(next, 12u);
	xa_erase(&xa, 13);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), lim, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 13u);

	// Handing out the last index of the whole space wraps next to 0; the
	// next success reports the wrap once.
	next = ULONG_MAX;
	ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(2), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(xa.flags & XA_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(3), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_FALSE(xa.flags & XA_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(4), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	EXPECT_CONSISTENT(&xa, alloc_rules());
	xa_destroy(&xa);
}

// Every allocation a store makes is failed in turn: the store either
// completes or leaves the array exactly as it was, with no node stranded.
TEST_F(XArrayTest, FailureAtEveryAllocationPointLeavesArrayIntact)
{
	struct scenario {
		gfp_t flags;
		std::vector<unsigned long> before;
		unsigned long index;
	};
	const scenario scenarios[] = {
		{ 0, {}, 0x12345678 },
		{ 0, { 0 }, 0xffffffff },
		{ 0, { 5, 70 }, 300000 },
		{ 0, { 5 }, 0 },
		{ XA_FLAGS_ALLOC, { 0 }, 0x40000 },
		{ XA_FLAGS_ALLOC1, {}, 100 },
		{ XA_FLAGS_ALLOC1, { 3 }, 0 },
	};

	for (const scenario &sc : scenarios) {
		for (int n = 1;; n++) {
			struct xarray xa;
			xa_init_flags(&xa, sc.flags);
			for (unsigned long i : sc.before)
				xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
			xacheck::rules rules = (sc.flags & XA_FLAGS_TRACK_FREE) ? alloc_rules() : plain_rules();
			auto before = xacheck::check(&xa, rules);
			ASSERT_EQ(before.error, "");
			gfp_t before_flags = xa.flags;

			XA_STATE(xas, &xa, sc.index);
			host::fail_nth_alloc(n);
			xa_lock(&xa);
			xas_store(&xas, ptr(999));
			bool failed = xas_error(&xas) == -ENOMEM;
			if (sc.flags & XA_FLAGS_TRACK_FREE)
				xas_clear_mark(&xas, XA_FREE_MARK);
			xa_unlock(&xa);
			host::fail_nth_alloc(0);

			auto after = xacheck::check(&xa, rules);
			ASSERT_EQ(after.error, "") << "failing allocation " << n;
			if (failed) {
				EXPECT_EQ(after.entries, before.entries) << "failing allocation " << n;
				EXPECT_EQ(after.nodes, before.nodes);
				EXPECT_EQ(xa.flags, before_flags);
			} else {
				EXPECT_EQ(xa_load(&xa, sc.index), ptr(999));
			}
			xas_destroy(&xas);
			xa_destroy(&xa);
			host::rcu_grace_period();
			ASSERT_EQ(live_nodes(), 0);
			if (!failed)
				break;
		}
	}
}

TEST_F(XArrayTest, ArrayLayerRetriesAfterAFailedAllocation)
{
	const gfp_t flags[] = { GFP_KERNEL, GFP_NOWAIT, GFP_ATOMIC };
	for (gfp_t gfp : flags) {
		for (int n = 1; n <= 4; n++) {
			DEFINE_XARRAY(xa);
			host::fail_nth_alloc(n);
			EXPECT_EQ(xa_store(&xa, 0x10000, ptr(1), gfp), nullptr);
			host::fail_nth_alloc(0);
			EXPECT_EQ(xa_load(&xa, 0x10000), ptr(1));
			EXPECT_CONSISTENT(&xa, plain_rules());
			EXPECT_FALSE(spin_is_locked(&xa.lock));
			xa_destroy(&xa);
		}
	}

	// When the spare node cannot be had either, the error stays.
	DEFINE_XARRAY(xa);
	XA_STATE(xas, &xa, 4096);
	host::fail_nth_alloc(1);
	xas_store(&xas, ptr(1));
	EXPECT_EQ(xas_error(&xas), -ENOMEM);
	host::fail_nth_alloc(1);
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(xas_error(&xas), -ENOMEM);
	EXPECT_TRUE(xa_empty(&xa));
	// A spare node in hand makes the repeat succeed.
	EXPECT_TRUE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(xas_store(&xas, ptr(1)), nullptr);
	EXPECT_EQ(xas_error(&xas), 0);
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(xa_load(&xa, 4096), ptr(1));
	xa_destroy(&xa);
}

TEST_F(XArrayTest, NodesAreFreedOnlyAfterAGracePeriod)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 0; i < 128; i++)
		xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
	ASSERT_EQ(live_nodes(), 3);

	// A reader standing in the second leaf while it is emptied: the leaf
	// and then the top node go, but stay allocated until the grace period.
	XA_STATE(reader, &xa, 70);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&reader), ptr(71));
	struct radix_tree_node *leaf = reader.node;
	for (unsigned long i = 64; i < 128; i++)
		xa_erase(&xa, i);
	struct radix_tree_node *lower = top_node(&xa);
	ASSERT_NE(lower, nullptr);
	EXPECT_EQ(lower->shift, 0);
	EXPECT_EQ(leaf->array, XA_RCU_FREE);
	EXPECT_EQ(xas_load(&reader), nullptr);
	EXPECT_EQ(live_nodes(), 3);
	rcu_read_unlock();
	EXPECT_EQ(host::rcu_grace_period(), 2);
	EXPECT_EQ(live_nodes(), 1);

	for (unsigned long i = 0; i < 64; i++)
		xa_erase(&xa, i);
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_EQ(lower->array, XA_RCU_FREE);
	EXPECT_EQ(live_nodes(), 1);
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, ShrinkLeavesRetryEntryForReaders)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 0, ptr(1), GFP_KERNEL);
	xa_store(&xa, 64, ptr(2), GFP_KERNEL);

	XA_STATE(reader, &xa, 0);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&reader), ptr(1));
	ASSERT_NE(reader.node, nullptr);
	xa_erase(&xa, 64);
	// Index 0 moved into the head; the old leaf sends the reader back.
	EXPECT_EQ(xa.head, ptr(1));
	void *entry = xas_load(&reader);
	EXPECT_TRUE(xa_is_retry(entry));
	ASSERT_TRUE(xas_retry(&reader, entry));
	EXPECT_EQ(xas_load(&reader), ptr(1));
	EXPECT_EQ(reader.node, nullptr);
	rcu_read_unlock();
	xa_destroy(&xa);
}

TEST_F(XArrayTest, ReaderInsideADestroyedTreeRetries)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 0; i < 200; i += 3)
		xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
	XA_STATE(reader, &xa, 99);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&reader), ptr(100));

	xa_destroy(&xa);
	void *entry = xas_load(&reader);
	EXPECT_TRUE(xa_is_retry(entry));
	EXPECT_TRUE(xas_retry(&reader, entry));
	EXPECT_EQ(xas_load(&reader), nullptr);
	rcu_read_unlock();
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
}

TEST_F(XArrayTest, SteppingAndPausing)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i : { 62ul, 63ul, 64ul, 65ul, 4095ul, 4096ul })
		xa_store(&xa, i, ptr(i), GFP_KERNEL);

	XA_STATE(xas, &xa, 62);
	EXPECT_EQ(xas_load(&xas), ptr(62));
	EXPECT_EQ(xas_next(&xas), ptr(63));
	EXPECT_EQ(xas_next(&xas), ptr(64));
	EXPECT_EQ(xas.index, 64u);
	EXPECT_EQ(xas_next(&xas), ptr(65));
	EXPECT_EQ(xas_next(&xas), nullptr);
	EXPECT_EQ(xas_prev(&xas), ptr(65));
	EXPECT_EQ(xas_prev(&xas), ptr(64));
	EXPECT_EQ(xas_prev(&xas), ptr(63));

	xas_set(&xas, 4095);
	EXPECT_EQ(xas_load(&xas), ptr(4095));
	EXPECT_EQ(xas_next(&xas), ptr(4096));
	EXPECT_EQ(xas_prev(&xas), ptr(4095));

	// Stepping below index 0 leaves the tree.
	xas_set(&xas, 0);
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(xas_prev(&xas), nullptr);
	EXPECT_EQ(xas.node, XAS_BOUNDS);

	// A paused walk resumes after the entry it stood on.
	std::vector<unsigned long> seen;
	void *entry;
	xas_set(&xas, 0);
	rcu_read_lock();
	xas_for_each(&xas, entry, ULONG_MAX) {
		seen.push_back(xas.index);
		xas_pause(&xas);
	}
	rcu_read_unlock();
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 62, 63, 64, 65, 4095, 4096 }));

	// A cursor on the head: a paused walk moves to index 1.
	DEFINE_XARRAY(single);
	xa_store(&single, 0, ptr(1), GFP_KERNEL);
	XA_STATE(head, &single, 0);
	EXPECT_EQ(xas_load(&head), ptr(1));
	xas_pause(&head);
	EXPECT_EQ(head.index, 1u);
	EXPECT_EQ(xas_find(&head, ULONG_MAX), nullptr);
	xa_destroy(&single);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, ConflictSearchAndRangeCreation)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 10, ptr(10), GFP_KERNEL);

	XA_STATE(hit, &xa, 10);
	EXPECT_EQ(xas_find_conflict(&hit), ptr(10));
	XA_STATE(miss, &xa, 11);
	EXPECT_EQ(xas_find_conflict(&miss), nullptr);

	// Creating the path for a later store: that store then allocates nothing.
	XA_STATE(xas, &xa, 100000);
	xa_lock(&xa);
	xas_create_range(&xas);
	xa_unlock(&xa);
	ASSERT_EQ(xas_error(&xas), 0);
	long nodes = live_nodes();
	host::fail_nth_alloc(1);
	xa_lock(&xa);
	EXPECT_EQ(xas_store(&xas, ptr(5)), nullptr);
	xa_unlock(&xa);
	host::fail_nth_alloc(0);
	EXPECT_EQ(xas_error(&xas), 0);
	EXPECT_EQ(live_nodes(), nodes);
	EXPECT_EQ(xa_load(&xa, 100000), ptr(5));
	EXPECT_CONSISTENT(&xa, plain_rules());
	xa_destroy(&xa);
}

std::vector<struct radix_tree_node *> updated;
void record_update(struct radix_tree_node *node) { updated.push_back(node); }

TEST_F(XArrayTest, DeleteNodeRemovesItAndEmptiedAncestors)
{
	DEFINE_XARRAY(xa);
	// Shadow-style entries deep in the tree, plus one elsewhere.
	xa_store(&xa, 0x40000, xa_mk_value(1), GFP_KERNEL);
	xa_store(&xa, 0x40001, xa_mk_value(2), GFP_KERNEL);
	xa_store(&xa, 3, ptr(3), GFP_KERNEL);
	XA_STATE(xas, &xa, 0x40000);
	xas_load(&xas);
	struct radix_tree_node *leaf = xas.node;
	ASSERT_EQ(leaf->value_count, 2);

	// Empty the leaf without the store deleting it, as a reclaimer would
	// see it, then delete it.
	leaf->slots[0] = leaf->slots[1] = nullptr;
	leaf->count = leaf->value_count = 0;
	updated.clear();
	xa_lock(&xa);
	xa_delete_node(leaf, record_update);
	xa_unlock(&xa);
	EXPECT_FALSE(updated.empty());
	EXPECT_EQ(xa_load(&xa, 0x40000), nullptr);
	EXPECT_EQ(xa_load(&xa, 3), ptr(3));
	EXPECT_CONSISTENT(&xa, plain_rules());
	// Only the path to index 3 is left: a single leaf.
	ASSERT_NE(top_node(&xa), nullptr);
	EXPECT_EQ(top_node(&xa)->shift, 0);
	xa_destroy(&xa);
}

TEST_F(XArrayTest, DestroyEmptiesAndResetsRootMarks)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 0; i < 1000; i += 7)
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
	xa_set_mark(&xa, 14, XA_MARK_2);
	EXPECT_GT(live_nodes(), 0);
	xa_destroy(&xa);
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	EXPECT_EQ(xa_load(&xa, 14), nullptr);
	host::rcu_grace_period();
	EXPECT_EQ(live_nodes(), 0);
	// The array is usable again.
	xa_store(&xa, 5, ptr(5), GFP_KERNEL);
	EXPECT_EQ(xa_load(&xa, 5), ptr(5));
	xa_destroy(&xa);
}

} // namespace
