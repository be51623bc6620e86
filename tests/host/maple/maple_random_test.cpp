// Randomised maple tree operations checked against a reference map of
// ranges, with a full validation of the tree after every step.
#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <random>
#include <string>

#include <kavro/maple_tree.h>
#include <kavro/errno.h>
#include "host_layer.h"
#include "mt_check.h"

#undef snprintf

using namespace mtcheck;

namespace {

struct config {
	const char *name;
	unsigned int flags;
	unsigned int seed;
	unsigned long space;
	int steps;
	int prefill;
};

class MapleRandom : public ::testing::TestWithParam<config> {
protected:
	void SetUp() override { init_cache(); }
};

unsigned long pick_index(std::mt19937 &rng, unsigned long space)
{
	unsigned int r = rng() % 100;
	if (r < 3)
		return ULONG_MAX - rng() % 40;
	if (r < 5)
		return rng() % 40;
	return rng() % space;
}

unsigned long pick_len(std::mt19937 &rng)
{
	unsigned int r = rng() % 1000;
	if (r < 800)
		return rng() % 4;
	if (r < 990)
		return rng() % 60;
	return rng() % 3000;
}

void *pick_entry(std::mt19937 &rng, unsigned long *serial)
{
	unsigned int r = rng() % 100;
	if (r < 12)
		return nullptr;
	if (r < 15)
		return MT_ZERO_ENTRY;
	return mt_mk_value(++*serial);
}

unsigned int max_height;

void check_all(struct maple_tree *mt, const model &ref, const char *ctx, bool full)
{
	stats s = validate(mt, ctx);
	ASSERT_FALSE(::testing::Test::HasFailure()) << ctx;
	if (s.height > max_height)
		max_height = s.height;
	if (full) {
		compare(mt, ref, ctx);
	} else {
		// One buffer for every step: ASan's 32-bit heap runs short otherwise.
		static std::vector<range> got;
		collect(mt, &got);
		ASSERT_EQ(got.size(), ref.m.size()) << ctx;
		size_t i = 0;
		for (auto &kv : ref.m)
			ASSERT_EQ(got[i++], kv.second) << ctx << " range " << i - 1;
	}
	if (mt_in_rcu(mt))
		host::rcu_grace_period();
	ASSERT_EQ(host::kmem_cache_live(maple_node_cache), s.nodes) << ctx << ": nodes leaked or lost";
}

void check_iteration(struct maple_tree *mt, const model &ref, const char *ctx)
{
	// Forward with mas_find: every stored entry (zero entries included).
	{
		MA_STATE(mas, mt, 0, 0);
		auto it = ref.m.begin();
		void *e;
		rcu_read_lock();
		mas_for_each(&mas, e, ULONG_MAX) {
			ASSERT_NE(it, ref.m.end()) << ctx;
			ASSERT_EQ(e, it->second.entry) << ctx;
			ASSERT_EQ(mas.index, it->second.first) << ctx;
			ASSERT_EQ(mas.last, it->second.last) << ctx;
			++it;
		}
		rcu_read_unlock();
		ASSERT_EQ(it, ref.m.end()) << ctx;
	}
	// Backward with mas_find_rev.
	{
		MA_STATE(mas, mt, ULONG_MAX, ULONG_MAX);
		auto it = ref.m.rbegin();
		void *e;
		while ((e = mas_find_rev(&mas, 0)) != nullptr) {
			ASSERT_NE(it, ref.m.rend()) << ctx;
			ASSERT_EQ(e, it->second.entry) << ctx;
			ASSERT_EQ(mas.index, it->second.first) << ctx;
			ASSERT_EQ(mas.last, it->second.last) << ctx;
			++it;
		}
		ASSERT_EQ(it, ref.m.rend()) << ctx;
	}
	// mt_for_each skips zero entries.
	{
		unsigned long index = 0;
		void *e;
		auto it = ref.m.begin();
		mt_for_each(mt, e, index, ULONG_MAX) {
			while (it != ref.m.end() && mt_is_zero(it->second.entry))
				++it;
			ASSERT_NE(it, ref.m.end()) << ctx;
			ASSERT_EQ(e, it->second.entry) << ctx;
			ASSERT_EQ(index, it->second.last + 1) << ctx;
			++it;
		}
		while (it != ref.m.end() && mt_is_zero(it->second.entry))
			++it;
		ASSERT_EQ(it, ref.m.end()) << ctx;
	}
}

TEST_P(MapleRandom, MatchesReference)
{
	const config &c = GetParam();
	struct maple_tree mt;
	model ref;
	std::mt19937 rng(c.seed);
	unsigned long serial = 0;
	bool alloc = c.flags & MT_FLAGS_ALLOC_RANGE;
	long base_allocs = host::live_allocations();

	mt_init_flags(&mt, c.flags);
	max_height = 0;
	for (int i = 0; i < c.prefill; i++) {
		unsigned long a = rng() % (c.space * 4);
		unsigned long b = a + rng() % 3;
		void *e = mt_mk_value(++serial);
		ASSERT_EQ(mtree_store_range(&mt, a, b, e, GFP_KERNEL), 0);
		ref.store(a, b, e);
	}
	check_all(&mt, ref, "prefill", true);
	for (int step = 0; step < c.steps; step++) {
		unsigned int op = rng() % 100;
		unsigned long a = pick_index(rng, c.space);
		unsigned long len = pick_len(rng);
		unsigned long b = (a + len < a) ? ULONG_MAX : a + len;
		// The context of every message, built without touching the heap:
		// the long runs would otherwise spend much of their time here.
		char ctx[200];
		int at = snprintf(ctx, sizeof(ctx), "%s step %d", c.name, step);
		char *op_ctx = ctx + at;
		size_t op_room = sizeof(ctx) - at;

		if (op < 10) {
			// Single attempt without sleeping, sometimes out of memory:
			// either the store happens or the tree stays as it was.
			void *e = pick_entry(rng, &serial);
			bool prealloc = op & 1;
			bool failed;
			MA_STATE(mas, &mt, a, b);
			snprintf(op_ctx, op_room, "%s [%lu,%lu]", prealloc ? " preallocate" : " mas_store", a, b);
			mtree_lock(&mt);
			if (rng() % 2)
				host::fail_nth_alloc(1 + rng() % 3);
			if (prealloc) {
				failed = mas_preallocate(&mas, e, GFP_NOWAIT) != 0;
				host::fail_nth_alloc(0);
				if (!failed)
					mas_store_prealloc(&mas, e);
			} else {
				mas_store(&mas, e);
				host::fail_nth_alloc(0);
				failed = mas_is_err(&mas);
				mas_destroy(&mas);
			}
			mtree_unlock(&mt);
			if (!failed)
				ref.store(a, b, e);
		} else if (op < 45) {
			void *e = pick_entry(rng, &serial);
			snprintf(op_ctx, op_room, " store [%lu,%lu]", a, b);
			ASSERT_EQ(mtree_store_range(&mt, a, b, e, GFP_KERNEL), 0) << ctx;
			ref.store(a, b, e);
		} else if (op < 60) {
			const range *r = ref.find(a);
			range old = r ? *r : range{0, 0, nullptr};
			snprintf(op_ctx, op_room, " erase %lu", a);
			ASSERT_EQ(mtree_erase(&mt, a), old.entry) << ctx;
			if (r)
				ref.store(old.first, old.last, nullptr);
		} else if (op < 75) {
			void *e = mt_mk_value(++serial);
			bool busy = false;
			for (unsigned long i = a;; i++) {
				if (ref.find(i)) {
					busy = true;
					break;
				}
				if (i == b)
					break;
			}
			snprintf(op_ctx, op_room, " insert [%lu,%lu]", a, b);
			ASSERT_EQ(mtree_insert_range(&mt, a, b, e, GFP_KERNEL), busy ? -EEXIST : 0) << ctx;
			if (!busy)
				ref.store(a, b, e);
		} else if (op < 88 && alloc) {
			unsigned long size = 1 + rng() % 40;
			unsigned long lo = pick_index(rng, c.space);
			unsigned long hi = lo + rng() % 4000;
			unsigned long want, got = 0;
			bool rev = op & 1;
			bool ok;
			void *e = mt_mk_value(++serial);
			int ret;

			if (hi < lo)
				hi = ULONG_MAX;
			ok = rev ? ref.highest_free(lo, hi, size, &want) : ref.lowest_free(lo, hi, size, &want);
			snprintf(op_ctx, op_room, "%s size %lu in [%lu,%lu]", rev ? " alloc_rrange" : " alloc_range", size,
				 lo, hi);
			if (hi - lo < size - 1)
				ok = false;
			if (rev)
				ret = mtree_alloc_rrange(&mt, &got, e, size, lo, hi, GFP_KERNEL);
			else
				ret = mtree_alloc_range(&mt, &got, e, size, lo, hi, GFP_KERNEL);
			if (hi - lo < size - 1) {
				ASSERT_EQ(ret, -EINVAL) << ctx;
			} else if (!ok) {
				ASSERT_EQ(ret, -EBUSY) << ctx;
			} else {
				ASSERT_EQ(ret, 0) << ctx;
				ASSERT_EQ(got, want) << ctx;
				ref.store(got, got + size - 1, e);
			}
		} else {
			snprintf(op_ctx, op_room, " iterate");
			check_iteration(&mt, ref, ctx);
			if (HasFatalFailure())
				return;
			continue;
		}
		check_all(&mt, ref, ctx, step % 64 == 0);
		if (HasFatalFailure())
			return;
	}
	printf("%s: %zu ranges, height %u at most\n", c.name, ref.m.size(), max_height);
	mtree_destroy(&mt);
	host::rcu_grace_period();
	EXPECT_EQ(host::kmem_cache_live(maple_node_cache), 0);
	EXPECT_EQ(host::live_allocations(), base_allocs);
}

const config configs[] = {
	{"plain", 0, 1, 1200, 2500, 0},
	{"plain_dense", 0, 2, 300, 2500, 100},
	{"alloc", MT_FLAGS_ALLOC_RANGE, 3, 1200, 2500, 0},
	{"alloc_dense", MT_FLAGS_ALLOC_RANGE, 4, 400, 2500, 100},
	{"rcu", MT_FLAGS_USE_RCU, 5, 1200, 2000, 300},
	{"alloc_rcu", MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, 6, 1200, 2000, 300},
	{"plain_deep", 0, 7, 6000, 1500, 6000},
	{"alloc_deep", MT_FLAGS_ALLOC_RANGE, 8, 6000, 1500, 6000},
	{"alloc_rcu_deep", MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, 9, 4000, 1500, 4000},
	// A long run in a small index space: the tree stays a few nodes large
	// and goes through splits, merges and collapses to a root leaf many
	// times over.
	{"long", 0, 10, 240, 100000, 60},
};

INSTANTIATE_TEST_SUITE_P(Configs, MapleRandom, ::testing::ValuesIn(configs),
			 [](const ::testing::TestParamInfo<config> &info) { return std::string(info.param.name); });

} // namespace
