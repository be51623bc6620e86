// Tests of the free-space tree of kernel virtual areas: the lowest-fit
// search with alignment and window limits, clipping and merging on free,
// checked after every change against the tree's shape, its subtree
// maxima and a page map of the address space.
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmap_tree.h>
#include "../trees/rb_check.h"
#include "host_layer.h"

namespace {

constexpr unsigned long PG = 4096;

class VmapTree : public ::testing::Test {
protected:
	struct vmap_tree t;
	struct vmap_area *spare = nullptr;

	void SetUp() override
	{
		if (!vmap_area_cachep)
			vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 4, SLAB_PANIC, nullptr);
		vmap_tree_init(&t);
		host::printk_clear();
	}

	void TearDown() override
	{
		while (!list_empty(&t.head)) {
			auto *va = list_first_entry(&t.head, struct vmap_area, list);
			unlink_vmap_area_augment(va, &t);
			kmem_cache_free(vmap_area_cachep, va);
		}
		kmem_cache_free(vmap_area_cachep, spare);
		EXPECT_EQ(host::kmem_cache_live(vmap_area_cachep), 0);
	}

	struct vmap_area *range(unsigned long start, unsigned long end)
	{
		auto *va = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
		va->va_start = start;
		va->va_end = end;
		return va;
	}

	// Gives [start, end) back to the free tree as a purge does.
	void give(unsigned long start, unsigned long end) { merge_or_add_vmap_area_augment(range(start, end), &t); }

	unsigned long take(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
	{
		return va_alloc(&t, size, align, vstart, vend, &spare);
	}

	// The free ranges in list order; checks the tree against the list
	// and every node's subtree maximum.
	std::vector<std::pair<unsigned long, unsigned long>> ranges()
	{
		std::vector<const struct vmap_area *> in_order;
		rb_check_tree(&t.root, [&](const rb_node *n) {
			auto *va = rb_entry(n, struct vmap_area, rb_node);
			unsigned long max = va_size(va);
			for (const rb_node *c : {n->left, n->right})
				if (c && rb_entry(c, struct vmap_area, rb_node)->subtree_max_size > max)
					max = rb_entry(c, struct vmap_area, rb_node)->subtree_max_size;
			EXPECT_EQ(va->subtree_max_size, max) << "stale subtree maximum at " << va->va_start;
			in_order.push_back(va);
		});
		std::vector<std::pair<unsigned long, unsigned long>> out;
		size_t i = 0;
		const struct vmap_area *va;
		list_for_each_entry(va, &t.head, list) {
			EXPECT_LT(i, in_order.size());
			if (i < in_order.size()) {
				EXPECT_EQ(in_order[i], va) << "list and tree disagree";
			}
			i++;
			if (!out.empty()) {
				EXPECT_LT(out.back().second, va->va_start) << "touching free ranges were not merged";
			}
			out.emplace_back(va->va_start, va->va_end);
		}
		EXPECT_EQ(i, in_order.size());
		return out;
	}

	using R = std::vector<std::pair<unsigned long, unsigned long>>;
};

TEST_F(VmapTree, LowestFitHonoursAlignmentAndWindow)
{
	// Free: [1, 3), [8, 9), [12, 20), [33, 64) pages.
	give(1 * PG, 3 * PG);
	give(8 * PG, 9 * PG);
	give(12 * PG, 20 * PG);
	give(33 * PG, 64 * PG);
	struct {
		unsigned long size, align, vstart, vend, want;
	} cases[] = {
		// The lowest page.
		{PG, PG, 0, 64 * PG, 1 * PG},
		// One page aligned to two: 2 is the first even free page.
		{PG, 2 * PG, 0, 64 * PG, 2 * PG},
		// Aligned to four: 8.
		{PG, 4 * PG, 0, 64 * PG, 8 * PG},
		// Two pages aligned to 8 pages: 16 (inside [12, 20)).
		{2 * PG, 8 * PG, 0, 64 * PG, 16 * PG},
		// Eight pages aligned to 8: 12..20 holds none aligned, so 40.
		{8 * PG, 8 * PG, 0, 64 * PG, 40 * PG},
		// vstart inside a free range starts the fit there.
		{PG, PG, 14 * PG, 64 * PG, 14 * PG},
		// vstart beyond a small range skips it.
		{4 * PG, PG, 2 * PG, 64 * PG, 12 * PG},
		// The fit must end at or below vend.
		{10 * PG, PG, 0, 42 * PG, VA_ALLOC_FAILED},
		{9 * PG, PG, 0, 42 * PG, 33 * PG},
		// Nothing that large.
		{32 * PG, PG, 0, 64 * PG, VA_ALLOC_FAILED},
		// A window exactly as large as the request.
		{4 * PG, 4 * PG, 16 * PG, 20 * PG, 16 * PG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size / PG << " align " << c.align / PG << " vstart "
						<< c.vstart / PG << " vend " << c.vend / PG);
		// Without the widened search length the search is exact.
		struct vmap_area *va = find_vmap_lowest_match(&t, c.size, c.align, c.vstart, false);
		unsigned long got = VA_ALLOC_FAILED;
		if (va) {
			const unsigned long from = va->va_start > c.vstart ? va->va_start : c.vstart;
			got = (from + c.align - 1) & ~(c.align - 1);
			if (got + c.size > c.vend)
				got = VA_ALLOC_FAILED;
		}
		EXPECT_EQ(got, c.want);
	}
	// Finding does not change anything.
	EXPECT_EQ(ranges(), (R{{1 * PG, 3 * PG}, {8 * PG, 9 * PG}, {12 * PG, 20 * PG}, {33 * PG, 64 * PG}}));
}

TEST_F(VmapTree, ClippingTakesEdgesAndSplitsTheMiddle)
{
	give(16 * PG, 32 * PG);
	EXPECT_EQ(take(PG, PG, 0, ~0UL), 16 * PG); // left edge
	EXPECT_EQ(ranges(), (R{{17 * PG, 32 * PG}}));
	EXPECT_EQ(take(PG, PG, 31 * PG, ~0UL), 31 * PG); // right edge
	EXPECT_EQ(ranges(), (R{{17 * PG, 31 * PG}}));
	EXPECT_EQ(take(PG, 4 * PG, 0, ~0UL), 20 * PG); // middle: a split
	EXPECT_EQ(ranges(), (R{{17 * PG, 20 * PG}, {21 * PG, 31 * PG}}));
	EXPECT_EQ(take(3 * PG, PG, 0, ~0UL), 17 * PG); // exact fit removes the node
	EXPECT_EQ(ranges(), (R{{21 * PG, 31 * PG}}));

	// A split without a spare allocates one; when that fails the
	// allocation fails and the tree is as it was.
	kmem_cache_free(vmap_area_cachep, spare);
	spare = nullptr;
	host::fail_nth_alloc(1);
	EXPECT_EQ(take(PG, 4 * PG, 0, ~0UL), VA_ALLOC_FAILED);
	host::fail_nth_alloc(0);
	EXPECT_EQ(ranges(), (R{{21 * PG, 31 * PG}}));
	EXPECT_EQ(take(PG, 4 * PG, 0, ~0UL), 24 * PG);
	EXPECT_EQ(ranges(), (R{{21 * PG, 24 * PG}, {25 * PG, 31 * PG}}));

	// Clipping outside the node is refused.
	auto *va = list_first_entry(&t.head, struct vmap_area, list);
	EXPECT_EQ(va_clip(&t, va, 23 * PG, 2 * PG, &spare), -EINVAL);
}

TEST_F(VmapTree, FreeingMergesWithBothNeighbours)
{
	give(10 * PG, 12 * PG);
	give(20 * PG, 22 * PG);
	give(12 * PG, 14 * PG); // joins the left one
	EXPECT_EQ(ranges(), (R{{10 * PG, 14 * PG}, {20 * PG, 22 * PG}}));
	give(18 * PG, 20 * PG); // joins the right one
	EXPECT_EQ(ranges(), (R{{10 * PG, 14 * PG}, {18 * PG, 22 * PG}}));
	give(15 * PG, 16 * PG); // touches neither
	EXPECT_EQ(ranges(), (R{{10 * PG, 14 * PG}, {15 * PG, 16 * PG}, {18 * PG, 22 * PG}}));
	give(16 * PG, 18 * PG); // bridges two
	give(14 * PG, 15 * PG);
	EXPECT_EQ(ranges(), (R{{10 * PG, 22 * PG}}));
	EXPECT_EQ(host::kmem_cache_live(vmap_area_cachep), 1);

	// An overlapping free is a bug: reported, not inserted, nothing leaks.
	give(21 * PG, 23 * PG);
	EXPECT_NE(strstr(host::printk_log(), "vmalloc bug: 0x15000-0x17000 overlaps with 0xa000-0x16000"), nullptr);
	EXPECT_EQ(ranges(), (R{{10 * PG, 22 * PG}}));
	EXPECT_EQ(host::kmem_cache_live(vmap_area_cachep), 1);
}

// Random allocations and frees against a page map of the space: every
// allocation is the lowest aligned fit in its window, freed space merges
// back, and once all is freed one range is left.
TEST_F(VmapTree, FragmentationMatchesAPageMap)
{
	constexpr unsigned long BASE = 64, PAGES = 2048;
	give(BASE * PG, (BASE + PAGES) * PG);
	std::vector<bool> used(PAGES, false);
	struct held {
		unsigned long start, pages;
	};
	std::vector<held> live;
	std::mt19937 rng(7);
	for (int step = 0; step < 3000; step++) {
		if (live.empty() || rng() % 5 < 3) {
			const unsigned long pages = 1 + rng() % 24;
			const unsigned long align = PG << (rng() % 5);
			const unsigned long lo = BASE + rng() % (PAGES / 2), hi = lo + PAGES / 2 + rng() % (PAGES / 2);
			const unsigned long vstart = lo * PG, vend = (hi > BASE + PAGES ? BASE + PAGES : hi) * PG;
			// The lowest aligned fit by brute force, and whether a free
			// stretch of pages + align - 1 lies inside the window.
			unsigned long want = VA_ALLOC_FAILED;
			for (unsigned long a = (vstart + align - 1) & ~(align - 1); a + pages * PG <= vend; a += align) {
				bool ok = true;
				for (unsigned long p = 0; p < pages && ok; p++)
					ok = !used[a / PG - BASE + p];
				if (ok) {
					want = a;
					break;
				}
			}
			unsigned long run = 0, longest = 0;
			for (unsigned long a = vstart; a < vend; a += PG) {
				run = used[a / PG - BASE] ? 0 : run + PG;
				longest = run > longest ? run : longest;
			}
			const unsigned long got = take(pages * PG, align, vstart, vend);
			if (align == PG) {
				// Page alignment: exactly the lowest fit.
				ASSERT_EQ(got, want) << "step " << step;
			} else if (got == VA_ALLOC_FAILED) {
				// Larger alignment searches for room for any
				// alignment; failing is allowed only without it.
				ASSERT_LT(longest, pages * PG + align) << "step " << step;
			} else {
				ASSERT_EQ(got & (align - 1), 0UL);
				ASSERT_GE(got, vstart);
				ASSERT_LE(got + pages * PG, vend);
				for (unsigned long p = 0; p < pages; p++)
					ASSERT_FALSE(used[got / PG - BASE + p]) << "step " << step;
			}
			if (got == VA_ALLOC_FAILED)
				continue;
			for (unsigned long p = 0; p < pages; p++)
				used[got / PG - BASE + p] = true;
			live.push_back({got, pages});
		} else {
			const size_t i = rng() % live.size();
			give(live[i].start, live[i].start + live[i].pages * PG);
			for (unsigned long p = 0; p < live[i].pages; p++)
				used[live[i].start / PG - BASE + p] = false;
			live.erase(live.begin() + static_cast<long>(i));
		}
		if (step % 100 == 0) {
			// The free ranges are exactly the unused pages.
			std::vector<bool> free_map(PAGES, false);
			for (auto [s, e] : ranges())
				for (unsigned long a = s; a < e; a += PG)
					free_map[a / PG - BASE] = true;
			for (unsigned long p = 0; p < PAGES; p++)
				ASSERT_EQ(free_map[p], !used[p]) << "page " << p << " step " << step;
		}
	}
	for (auto &h : live)
		give(h.start, h.start + h.pages * PG);
	EXPECT_EQ(ranges(), (R{{BASE * PG, (BASE + PAGES) * PG}}));
}

TEST_F(VmapTree, BusyTreeFindsContainingAndFollowingAreas)
{
	struct vmap_tree busy;
	vmap_tree_init(&busy);
	struct vmap_area *a = range(4 * PG, 6 * PG), *b = range(10 * PG, 11 * PG);
	EXPECT_TRUE(insert_vmap_area(b, &busy));
	EXPECT_TRUE(insert_vmap_area(a, &busy));
	struct vmap_area *clash = range(5 * PG, 7 * PG);
	EXPECT_FALSE(insert_vmap_area(clash, &busy));
	kmem_cache_free(vmap_area_cachep, clash);
	EXPECT_EQ(vmap_tree_find(&busy, 4 * PG), a);
	EXPECT_EQ(vmap_tree_find(&busy, 6 * PG - 1), a);
	EXPECT_EQ(vmap_tree_find(&busy, 6 * PG), nullptr);
	EXPECT_EQ(vmap_tree_find_exceed(&busy, 6 * PG), b);
	EXPECT_EQ(vmap_tree_find_exceed(&busy, 0), a);
	EXPECT_EQ(vmap_tree_find_exceed(&busy, 11 * PG), nullptr);
	EXPECT_EQ(list_first_entry(&busy.head, struct vmap_area, list), a);
	unlink_vmap_area(a, &busy);
	unlink_vmap_area(b, &busy);
	EXPECT_TRUE(list_empty(&busy.head));
	kmem_cache_free(vmap_area_cachep, a);
	kmem_cache_free(vmap_area_cachep, b);
}

// The size pools hand out whole ranges of one size and decay by quarters
// from the head (everything with full decay or below four entries).
TEST_F(VmapTree, PoolsDecayByQuarters)
{
	static struct vmap_pools pools;
	vmap_pools_init(&pools);
	std::vector<struct vmap_area *> ones;
	for (unsigned long i = 0; i < 10; i++) {
		ones.push_back(range((100 + 2 * i) * PG, (101 + 2 * i) * PG));
		EXPECT_TRUE(vmap_pool_add(&pools, ones.back()));
	}
	for (unsigned long i = 0; i < 3; i++)
		EXPECT_TRUE(vmap_pool_add(&pools, range((200 + 4 * i) * PG, (202 + 4 * i) * PG)));
	EXPECT_TRUE(vmap_pool_add(&pools, range(1024 * PG, 1280 * PG))); // 256 pages: the last pool
	struct vmap_area *too_big = range(2048 * PG, 2305 * PG);
	EXPECT_FALSE(vmap_pool_add(&pools, too_big));
	kmem_cache_free(vmap_area_cachep, too_big);
	EXPECT_EQ(vmap_pools_count(&pools), 14UL);

	// Taking: the head, when it is aligned and inside the window.
	EXPECT_EQ(vmap_pool_take(&pools, PG, 4 * PG, 0, ~0UL), nullptr); // head at page 118
	EXPECT_EQ(vmap_pool_take(&pools, PG, PG, 0, 118 * PG), nullptr);
	EXPECT_EQ(vmap_pool_take(&pools, 3 * PG, PG, 0, ~0UL), nullptr);
	struct vmap_area *got = vmap_pool_take(&pools, PG, 2 * PG, 0, ~0UL);
	EXPECT_EQ(got, ones[9]);
	kmem_cache_free(vmap_area_cachep, got);
	EXPECT_EQ(vmap_pools_count(&pools), 13UL);

	// Nine single pages lose two (from the head: the newest), three
	// double pages and the one large range go whole.
	LIST_HEAD(batch);
	vmap_pools_decay(&pools, false, &batch);
	unsigned long n = 0;
	struct vmap_area *va;
	list_for_each_entry(va, &batch, list)
		n++;
	EXPECT_EQ(n, 2UL + 3 + 1);
	EXPECT_EQ(list_first_entry(&batch, struct vmap_area, list), ones[8]);
	EXPECT_EQ(vmap_pools_count(&pools), 7UL);
	// What stays is in its old order.
	EXPECT_EQ(vmap_pool_take(&pools, PG, PG, 0, ~0UL), ones[6]);
	EXPECT_TRUE(vmap_pool_add(&pools, ones[6]));

	// Full decay empties every pool; the batch merges into a free tree.
	vmap_pools_decay(&pools, true, &batch);
	EXPECT_EQ(vmap_pools_count(&pools), 0UL);
	while (!list_empty(&batch)) {
		va = list_first_entry(&batch, struct vmap_area, list);
		list_del_init(&va->list);
		merge_or_add_vmap_area_augment(va, &t);
	}
	EXPECT_EQ(ranges().size(), 9UL + 3 + 1);
}

} // namespace
