// The page allocator's per-CPU lists, reserves, alloc flags, vm sysctls
// and counter folding on a simulated page array.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>

#include <string>

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/mmzone.h>
#include <kavro/sysctl.h>
#include "sim_zone.h"

namespace {
int kswapd_wakeups;
}

// The zone walk's kswapd wake-ups are counted here.
void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx) { kswapd_wakeups++; }

namespace {
constexpr unsigned long NR = host::kSimZonePages;

class PageAlloc : public ::testing::Test, protected host::sim_zone {
protected:
	void SetUp() override
	{
		// Sized like a 256 MiB zone so that the lists get real batches.
		sim_zone_init(65536);
		zonelist = sim_zonelist();
		ac = {zonelist, &zonelist->_zonerefs[0], MIGRATE_UNMOVABLE, ZONE_NORMAL, false};
		kswapd_wakeups = 0;
	}
	void TearDown() override
	{
		zonelist->_zonerefs[0] = {nullptr, 0};
		// Leave the counters as they were found for the other suites.
		sim_zone_fini(true);
	}

	// A free pageblock of the given type.
	void free_block(unsigned long pfn, int mt)
	{
		set_pageblock_migratetype(&pages[pfn], mt);
		__free_one_page(&pages[pfn], pfn, zone, MAX_PAGE_ORDER, mt, 0);
	}
	// Puts n single pages taken from the buddy lists on CPU 0's lists.
	void fill_pcp(int n)
	{
		struct per_cpu_pages *pcp = &zone->pcp[0];
		for (int i = 0; i < n; i++) {
			struct page *p = take_smallest_of_type(zone, 0, MIGRATE_MOVABLE);
			ASSERT_NE(p, nullptr);
			list_add(&p->lru, &pcp->lists[MIGRATE_MOVABLE]);
			pcp->count++;
		}
	}
	long free_pages() { return static_cast<long>(zone_page_state_snapshot(zone, NR_FREE_PAGES)); }

	struct zonelist *zonelist = nullptr;
	struct alloc_request ac = {};
};

TEST_F(PageAlloc, ListRefillsLeaveTheHighAtomicReserveAlone)
{
	free_block(0x400, MIGRATE_HIGHATOMIC);
	zone->nr_reserved_highatomic = pageblock_nr_pages;
	zone_set_pageset_high_and_batch(zone, 0);
	ASSERT_GT(zone->pcp[0].batch, 1);
	// Only the reserve is free: a non-blocking request takes one page of
	// it from the buddy lists, and the per-CPU lists stay empty.
	struct page *page = get_page_from_freelist(GFP_ATOMIC, 0, AF_WMARK_MIN | AF_NON_BLOCK | AF_MIN_RESERVE, &ac);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(zone->pcp[0].count, 0);
	EXPECT_EQ(atomic_read(&zone->nr_free_highatomic), static_cast<int>(pageblock_nr_pages - 1));
	// Without reserve flags nothing comes from it at all.
	EXPECT_EQ(get_page_from_freelist(GFP_KERNEL, 0, AF_WMARK_MIN | AF_NO_WATERMARKS, &ac), nullptr);
}

TEST_F(PageAlloc, ListRefillsComeInBatchesFromTheOwnType)
{
	free_block(0x400, MIGRATE_MOVABLE);
	zone_set_pageset_high_and_batch(zone, 0);
	ac.migratetype = MIGRATE_MOVABLE;
	struct page *page = get_page_from_freelist(GFP_KERNEL, 0, AF_WMARK_MIN | AF_NO_WATERMARKS, &ac);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(page - pages.data(), 0x400);
	// The rest of the batch waits on the list, physically ascending.
	const int batch = zone->pcp[0].batch;
	EXPECT_EQ(zone->pcp[0].count, batch - 1);
	EXPECT_EQ(free_pages(), static_cast<long>(pageblock_nr_pages) - batch);
}

TEST_F(PageAlloc, BoostedZonesWakeKswapdOnceFromTheZoneWalk)
{
	free_block(0x400, MIGRATE_MOVABLE);
	__atomic_fetch_or(&zone->flags, 1UL << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);
	EXPECT_NE(get_page_from_freelist(GFP_KERNEL, 0, AF_WMARK_MIN | AF_KSWAPD, &ac), nullptr);
	EXPECT_NE(get_page_from_freelist(GFP_KERNEL, 0, AF_WMARK_MIN | AF_KSWAPD, &ac), nullptr);
	EXPECT_EQ(kswapd_wakeups, 1);
	EXPECT_FALSE(zone->flags & (1UL << ZONE_BOOSTED_WATERMARK));
}

TEST_F(PageAlloc, DecayShrinksHighAndTrimsTheLists)
{
	free_block(0x400, MIGRATE_MOVABLE);
	static const struct {
		int count, high, want_high, want_count, result;
	} cases[] = {
		{60, 80, 70, 60, 1},  // high loses an eighth, the lists fit under it
		{75, 80, 70, 70, 1},  // and the pages above the new high go back
		{20, 12, 11, 11, 1},  // an eighth of a small high; the excess drains
		{20, 11, 10, 10, 1},  // never below the minimum
		{5, 10, 10, 5, 0},    // at the minimum with room: nothing to do
	};
	for (const auto &c : cases) {
		struct per_cpu_pages *pcp = &zone->pcp[0];
		drain_pages_zone(0, zone);
		pcp->high_min = 10;
		pcp->high_max = 200;
		pcp->batch = 4;
		pcp->high = c.high;
		fill_pcp(c.count);
		const long before = free_pages();
		EXPECT_EQ(decay_pcp_high(zone, pcp), c.result) << "count " << c.count << " high " << c.high;
		EXPECT_EQ(pcp->high, c.want_high) << "count " << c.count << " high " << c.high;
		EXPECT_EQ(pcp->count, c.want_count) << "count " << c.count << " high " << c.high;
		EXPECT_EQ(free_pages() - before, c.count - c.want_count);
	}
}

TEST_F(PageAlloc, SlowPathFlagsFollowTheMask)
{
	static const struct {
		gfp_t gfp;
		unsigned order, want;
	} cases[] = {
		{GFP_ATOMIC, 0, AF_MIN_RESERVE | AF_NON_BLOCK | AF_KSWAPD},
		{GFP_ATOMIC, 2, AF_MIN_RESERVE | AF_NON_BLOCK | AF_KSWAPD | AF_HIGHATOMIC},
		{GFP_NOWAIT, 2, AF_CPUSET | AF_NON_BLOCK | AF_KSWAPD},
		{GFP_KERNEL, 0, AF_CPUSET | AF_KSWAPD},
		{GFP_ATOMIC | __GFP_NOMEMALLOC, 3, AF_MIN_RESERVE | AF_KSWAPD},
	};
	for (const auto &c : cases)
		EXPECT_EQ(gfp_to_alloc_flags(c.gfp, c.order), c.want) << std::hex << c.gfp << " order " << c.order;
}

int write_sysctl(const char *name, const char *text)
{
	for (size_t i = 0; i < page_alloc_sysctl_table_size; i++) {
		const struct ctl_table *t = &page_alloc_sysctl_table[i];
		if (std::string(t->procname) != name)
			continue;
		std::string buf(text);
		size_t len = buf.size();
		loff_t pos = 0;
		return t->proc_handler(t, 1, buf.data(), &len, &pos);
	}
	ADD_FAILURE() << name;
	return -ENOENT;
}

TEST_F(PageAlloc, VmSysctlsCheckTheirValues)
{
	free_block(0x400, MIGRATE_MOVABLE);
	free_block(0x800, MIGRATE_MOVABLE);
	setup_per_zone_wmarks();
	// Fractions 1 to 7 are refused and the old value stays.
	EXPECT_EQ(write_sysctl("percpu_pagelist_high_fraction", "5"), -EINVAL);
	EXPECT_EQ(percpu_pagelist_high_fraction, 0);
	EXPECT_NE(zone->pcp[0].high_min, zone->pcp[0].high_max);
	EXPECT_EQ(write_sysctl("percpu_pagelist_high_fraction", "8"), 0);
	EXPECT_EQ(zone->pcp[0].high_min, zone->pcp[0].high_max);
	EXPECT_EQ(write_sysctl("percpu_pagelist_high_fraction", "0"), 0);
	EXPECT_NE(zone->pcp[0].high_min, zone->pcp[0].high_max);

	const int scale = watermark_scale_factor;
	EXPECT_EQ(write_sysctl("watermark_scale_factor", "0"), -EINVAL);
	EXPECT_EQ(write_sysctl("watermark_scale_factor", "3001"), -EINVAL);
	EXPECT_EQ(watermark_scale_factor, scale);
	const unsigned long low = zone->_watermark[WMARK_LOW];
	EXPECT_EQ(write_sysctl("watermark_scale_factor", "3000"), 0);
	EXPECT_GT(zone->_watermark[WMARK_LOW], low);
	EXPECT_EQ(write_sysctl("watermark_scale_factor", "10"), 0);

	const std::vector<int> saved(lowmem_reserve_ratio, lowmem_reserve_ratio + MAX_NR_ZONES);
	EXPECT_EQ(write_sysctl("lowmem_reserve_ratio", "-5 32 0 0"), 0);
	EXPECT_EQ(lowmem_reserve_ratio[0], 0);
	EXPECT_EQ(lowmem_reserve_ratio[1], 32);
	std::copy(saved.begin(), saved.end(), lowmem_reserve_ratio);

	// A value set by hand is not lowered by a recomputation.
	const int min_kb = min_free_kbytes;
	EXPECT_EQ(write_sysctl("min_free_kbytes", "100000"), 0);
	calculate_min_free_kbytes();
	EXPECT_EQ(min_free_kbytes, 100000);
	EXPECT_EQ(write_sysctl("min_free_kbytes", "-1"), -EINVAL);
	min_free_kbytes = min_kb;
	setup_per_zone_wmarks();
}

TEST_F(PageAlloc, InterruptSafeIncrementsFoldWithAnOverstep)
{
	// Ten increments with threshold 8: the ninth folds 9 + 4 and leaves -4.
	zone->per_cpu_zonestats[0].stat_threshold = 8;
	for (int i = 0; i < 10; i++)
		inc_zone_page_state(&pages[0], NR_MLOCK);
	EXPECT_EQ(zone_page_state(zone, NR_MLOCK), 13UL);
	EXPECT_EQ(zone->per_cpu_zonestats[0].vm_stat_diff[NR_MLOCK], -3);
	EXPECT_TRUE(need_update(0));
	refresh_cpu_vm_stats(false);
	EXPECT_EQ(zone_page_state(zone, NR_MLOCK), 10UL);
	mod_zone_page_state(zone, NR_MLOCK, -10);
	refresh_cpu_vm_stats(false);
	EXPECT_FALSE(need_update(0));
}

TEST_F(PageAlloc, PressureThresholdSharesTheWatermarkGap)
{
	zone->_watermark[WMARK_MIN] = 100;
	// The gap is shared among the online CPUs.
	const unsigned long cpus = num_online_cpus();
	static const struct {
		unsigned long gap_per_cpu;
		int want;
	} cases[] = {{0, 1}, {50, 50}, {1000, 125}};
	for (const auto &c : cases) {
		zone->_watermark[WMARK_LOW] = 100 + c.gap_per_cpu * cpus;
		EXPECT_EQ(calculate_pressure_threshold(zone), c.want) << c.gap_per_cpu;
	}
}
} // namespace
