// The free path's hand-offs (compaction capture, free page reporting),
// the dirty-page spread of the zone walk, and the per-CPU lists around
// their fast paths: switching a zone's caching off and on, resetting it,
// the cache-size hint, processor hot-plug and batches of folios.
#include <gtest/gtest.h>
#include <vector>

#include <kavro/cacheinfo.h>
#include <kavro/compaction.h>
#include <kavro/cpumask.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/page_reporting.h>
#include <kavro/pagevec.h>
#include <kavro/sched.h>
#include "bits_services.h"
#include "sim_zone.h"
#include "textsvc_services.h"

namespace {
struct capture_control *published_capture;
int reporting_requests;
bool node_below_dirty_limit = true;
int dirty_checks;
struct cpu_cacheinfo test_cacheinfo;
} // namespace

// The tests publish a capture record for the current task here.
struct capture_control *task_capture_control(const struct task_struct *) { return published_capture; }
// Requests for a reporting pass are counted.
void __page_reporting_notify() { reporting_requests++; }
bool node_dirty_ok(struct pglist_data *) { dirty_checks++; return node_below_dirty_limit; }
// Every CPU sees the cache description a test sets up.
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int) { return &test_cacheinfo; }

namespace {
constexpr unsigned long NR = host::kSimZonePages;

class PcpLists : public ::testing::Test, protected host::sim_zone {
protected:
	void SetUp() override { init(); }
	void TearDown() override { fini(); }
	// A zone of NR pages, all in use, with its lists on the boot record.
	void init()
	{
		// Sized like a 256 MiB zone: batch 15, high at least 60.
		sim_zone_init(65536);
		zone->pageset_batch = 1;
		zonelist = sim_zonelist();
		ac = {zonelist, &zonelist->_zonerefs[0], MIGRATE_MOVABLE, ZONE_NORMAL, false};
		published_capture = nullptr;
		host::set_current_task(&task);
		task.flags = 0;
	}
	void fini()
	{
		published_capture = nullptr;
		host::set_current_task(nullptr);
		host::set_this_cpu(0);
		host::set_cpus(0xf, 0xf, 0xf, NR_CPUS);
		zonelist->_zonerefs[0] = {nullptr, 0};
		sim_zone_fini(true);
	}

	// A free pageblock, handed over as the start-up code does.
	void free_block(unsigned long pfn, int mt)
	{
		for (unsigned long i = 0; i < pageblock_nr_pages; i++)
			atomic_set(&pages[pfn + i]._refcount, 0);
		set_pageblock_migratetype(&pages[pfn], mt);
		__free_one_page(&pages[pfn], pfn, zone, MAX_PAGE_ORDER, mt, 0);
	}
	struct page *alloc(unsigned int order = 0, gfp_t gfp = GFP_KERNEL)
	{
		return get_page_from_freelist(gfp, order, AF_WMARK_MIN | AF_NO_WATERMARKS, &ac);
	}
	// Drops the last reference and frees through the per-CPU lists.
	void release(struct page *page, unsigned int order = 0)
	{
		atomic_set(&page->_refcount, 0);
		free_unref_page(page, order);
	}
	long free_pages() { return static_cast<long>(zone_page_state_snapshot(zone, NR_FREE_PAGES)); }
	int pcp_count(unsigned int cpu) { return zone->pcp[cpu].count; }

	struct zonelist *zonelist = nullptr;
	struct alloc_request ac = {};
	host::fake_task task;
};

TEST_F(PcpLists, CompactionCatchesABlockOfItsOrderInItsZone)
{
	static const struct {
		unsigned int cc_order;
		int cc_mt, block_mt;
		bool other_zone, kthread, already_caught, caught;
		long free_after;
	} cases[] = {
		// 0x40 freed next to free 0x41 (order 0) and 0x42 (order 1).
		{2, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE, false, false, false, true, 0},
		{1, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE, false, false, false, true, 2}, // before the second merge
		{3, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE, false, false, false, false, 4}, // merging stops at 2
		{2, MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, false, false, false, false, 4},   // movable only for movable
		{2, MIGRATE_MOVABLE, MIGRATE_MOVABLE, false, false, false, true, 0},
		{2, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE, true, false, false, false, 4},
		{2, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE, false, true, false, false, 4},
		{2, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE, false, false, true, false, 4},
	};
	for (const auto &c : cases) {
		init();
		set_pageblock_migratetype(&pages[0], c.block_mt);
		__free_one_page(&pages[0x41], 0x41, zone, 0, c.block_mt, 0);
		__free_one_page(&pages[0x42], 0x42, zone, 1, c.block_mt, 0);
		struct compact_control cc = {c.other_zone ? &contig_page_data.node_zones[ZONE_DMA] : zone, c.cc_order,
					     c.cc_mt};
		struct capture_control capc = {&cc, c.already_caught ? &pages[0x800] : nullptr};
		published_capture = &capc;
		task.flags = c.kthread ? PF_KTHREAD : 0;
		__free_one_page(&pages[0x40], 0x40, zone, 0, c.block_mt, 0);
		published_capture = nullptr;
		const auto where = ::testing::Message() << "order " << c.cc_order << " block type " << c.block_mt;
		EXPECT_EQ(capc.page, c.caught ? &pages[0x40] : c.already_caught ? &pages[0x800] : nullptr) << where;
		EXPECT_EQ(free_pages(), c.free_after) << where;
		EXPECT_EQ(PageBuddy(&pages[0x40]), !c.caught) << where;
		unsigned long blocks = 0;
		for (const auto &area : zone->free_area)
			blocks += area.nr_free;
		EXPECT_EQ(blocks, c.free_after ? 1UL : 0UL) << where;
		fini();
	}
}

TEST_F(PcpLists, LargeFreedBlocksAskForAReportingPass)
{
	static const struct {
		bool enabled;
		unsigned int report_order, order;
		bool buddy_free;
		unsigned int fpi;
		int requests;
	} cases[] = {
		{true, 9, 9, false, 0, 1},
		{true, 9, 8, false, 0, 0},
		{true, 9, 8, true, 0, 1},  // the merged order counts
		{true, 9, 10, false, FREE_NO_REPORT, 0},
		{false, 0, 10, false, 0, 0},
	};
	const unsigned int saved_order = page_reporting_order;
	for (const auto &c : cases) {
		init();
		if (c.buddy_free) {
			const unsigned long buddy = 1UL << c.order;
			__free_one_page(&pages[buddy], buddy, zone, c.order, MIGRATE_MOVABLE, 0);
			pages[buddy].flags |= 1UL << PG_reported;
		}
		atomic_set(&page_reporting_enabled.enabled, c.enabled ? 1 : 0);
		page_reporting_order = c.report_order;
		reporting_requests = 0;
		__free_one_page(&pages[0], 0, zone, c.order, MIGRATE_MOVABLE, c.fpi);
		EXPECT_EQ(reporting_requests, c.requests) << "order " << c.order;
		if (c.buddy_free) { // a block leaving the lists loses its reported mark
			EXPECT_FALSE(pages[1UL << c.order].flags & (1UL << PG_reported));
		}
		atomic_set(&page_reporting_enabled.enabled, 0);
		page_reporting_order = saved_order;
		fini();
	}
}

TEST_F(PcpLists, WritersOfDirtyPagesSkipNodesOverTheirLimit)
{
	free_block(0x400, MIGRATE_MOVABLE);
	// The same node twice: it is asked once per walk.
	zonelist->_zonerefs[1] = {zone, ZONE_NORMAL};
	zonelist->_zonerefs[2] = {nullptr, 0};
	ac.spread_dirty_pages = true;
	node_below_dirty_limit = false;
	dirty_checks = 0;
	EXPECT_EQ(alloc(), nullptr);
	EXPECT_EQ(dirty_checks, 1);
	node_below_dirty_limit = true;
	EXPECT_NE(alloc(), nullptr);
	EXPECT_EQ(dirty_checks, 2);
	ac.spread_dirty_pages = false;
	node_below_dirty_limit = false;
	EXPECT_NE(alloc(), nullptr);
	EXPECT_EQ(dirty_checks, 2);
	node_below_dirty_limit = true;
}

TEST_F(PcpLists, DisabledListsHandEveryPageToTheBuddyLists)
{
	free_block(0x400, MIGRATE_MOVABLE);
	zone_set_pageset_high_and_batch(zone, 0);
	const int batch = zone->pageset_batch;
	ASSERT_GT(batch, 1);
	struct page *a = alloc(), *b = alloc(), *c = alloc();
	host::set_this_cpu(1);
	release(c);
	host::set_this_cpu(0);
	ASSERT_GT(pcp_count(0), 0);
	ASSERT_EQ(pcp_count(1), 1);

	zone_pcp_disable(zone);
	EXPECT_TRUE(mutex_is_locked(&pcp_batch_high_lock));
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		EXPECT_EQ(pcp_count(cpu), 0) << cpu;
		EXPECT_EQ(zone->pcp[cpu].batch, 1) << cpu;
		EXPECT_EQ(zone->pcp[cpu].high_max, 0) << cpu;
	}
	EXPECT_EQ(free_pages(), static_cast<long>(pageblock_nr_pages) - 2);
	// Frees go straight back and refills take a single block.
	release(b);
	EXPECT_EQ(pcp_count(0), 0);
	EXPECT_EQ(free_pages(), static_cast<long>(pageblock_nr_pages) - 1);
	b = alloc();
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(pcp_count(0), 0);

	zone_pcp_enable(zone);
	EXPECT_FALSE(mutex_is_locked(&pcp_batch_high_lock));
	EXPECT_EQ(zone->pcp[2].batch, batch);
	EXPECT_NE(alloc(), nullptr);
	EXPECT_EQ(pcp_count(0), batch - 1);
	(void)a;
}

TEST_F(PcpLists, ResetGivesBackPagesAndCounterDeltas)
{
	free_block(0x400, MIGRATE_MOVABLE);
	zone_set_pageset_high_and_batch(zone, 0);
	ASSERT_NE(alloc(), nullptr);
	ASSERT_GT(pcp_count(0), 0);
	zone->per_cpu_zonestats[1].stat_threshold = 8;
	zone->per_cpu_zonestats[1].vm_stat_diff[NR_MLOCK] = 3;

	zone_pcp_reset(zone);
	EXPECT_EQ(free_pages(), static_cast<long>(pageblock_nr_pages) - 1);
	EXPECT_EQ(zone_page_state(zone, NR_MLOCK), 3UL);
	EXPECT_EQ(zone->per_cpu_zonestats[1].vm_stat_diff[NR_MLOCK], 0);
	EXPECT_EQ(zone->per_cpu_zonestats[1].stat_threshold, 0);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		const struct per_cpu_pages *pcp = &zone->pcp[cpu];
		EXPECT_EQ(pcp->count, 0);
		EXPECT_EQ(pcp->high, 0);
		EXPECT_EQ(pcp->high_max, 0);
		EXPECT_EQ(pcp->batch, 1);
	}
	// The zone's limits are computed afresh when set up again.
	zone_set_pageset_high_and_batch(zone, 0);
	EXPECT_GT(zone->pcp[3].batch, 1);
	mod_zone_page_state(zone, NR_MLOCK, -3);
}

TEST_F(PcpLists, HighOrderFreesBatchWhenTheCacheShareHoldsThem)
{
	free_block(0x400, MIGRATE_MOVABLE);
	zone_set_pageset_high_and_batch(zone, 0);
	ASSERT_EQ(zone->pcp[2].batch, 15); // 45 pages to beat
	struct cacheinfo leaves[2] = {};
	static const struct {
		unsigned int nr;
		enum cache_type last_type;
		unsigned int last_size;
		unsigned long shared;
		bool batched;
	} cases[] = {
		{2, CACHE_TYPE_UNIFIED, 1U << 20, 0x3, true},   // 128 pages each
		{1, CACHE_TYPE_UNIFIED, 256U << 10, 0xf, false}, // 16 pages each
		{1, CACHE_TYPE_DATA, 46 * 4096, 0x1, true},
		{1, CACHE_TYPE_DATA, 45 * 4096, 0x1, false},
		{1, CACHE_TYPE_DATA, 46 * 4096, 0x1, true},
		{2, CACHE_TYPE_INST, 1U << 20, 0x1, false},
		{1, CACHE_TYPE_DATA, 1U << 20, 0x0, false},      // sharing unknown
		{0, CACHE_TYPE_DATA, 0, 0, false},               // no description
	};
	for (const auto &c : cases) {
		leaves[0] = {CACHE_TYPE_DATA, 1, 32U << 10, {{0x4}}};
		leaves[c.nr ? c.nr - 1 : 0] = {c.last_type, c.nr, c.last_size, {{c.shared}}};
		test_cacheinfo = {leaves, c.nr, c.nr};
		setup_pcp_cacheinfo(2);
		EXPECT_EQ(!!(zone->pcp[2].flags & PCPF_FREE_HIGH_BATCH), c.batched) << c.last_size << " / " << c.shared;
		EXPECT_FALSE(zone->pcp[0].flags & PCPF_FREE_HIGH_BATCH);
	}
	test_cacheinfo = {};
}

TEST_F(PcpLists, ProcessorsComingAndGoingResizeTheLists)
{
	free_block(0x400, MIGRATE_MOVABLE);
	zone_set_pageset_high_and_batch(zone, 0);
	EXPECT_EQ(zone->pcp[0].high_max, 65536 / 8 / 4);
	// A processor coming online counts before it is marked online.
	page_alloc_cpu_online(3);
	EXPECT_EQ(zone->pcp[0].high_max, 65536 / 8 / 5);
	EXPECT_EQ(zone->pcp[0].high_min, zone_highsize(zone, zone->pcp[0].batch, 1, 0));

	// A dead processor's pages and counter deltas are taken over.
	host::set_this_cpu(1);
	ASSERT_NE(alloc(), nullptr);
	host::set_this_cpu(0);
	ASSERT_GT(pcp_count(1), 0);
	zone->per_cpu_zonestats[1].vm_stat_diff[NR_MLOCK] = 5;
	host::set_this_cpu(1);
	count_vm_events(DROP_PAGECACHE, 3);
	host::set_this_cpu(0);
	const unsigned long dropped = vm_event_count(DROP_PAGECACHE);
	host::set_cpus(0xf, 0xf, 0xd, NR_CPUS);
	// Offline, its events drop out of the sums until they are folded.
	EXPECT_EQ(vm_event_count(DROP_PAGECACHE), dropped - 3);
	EXPECT_EQ(page_alloc_cpu_dead(1), 0);
	EXPECT_EQ(pcp_count(1), 0);
	EXPECT_EQ(free_pages(), static_cast<long>(pageblock_nr_pages) - 1);
	EXPECT_EQ(zone_page_state(zone, NR_MLOCK), 5UL);
	EXPECT_EQ(vm_event_count(DROP_PAGECACHE), dropped);
	EXPECT_EQ(zone->pcp[0].high_max, 65536 / 8 / 3);
	mod_zone_page_state(zone, NR_MLOCK, -5);
}

TEST_F(PcpLists, FolioBatchesFreeThroughTheLists)
{
	free_block(0x400, MIGRATE_MOVABLE);
	free_block(0x800, MIGRATE_MOVABLE);
	zone_set_pageset_high_and_batch(zone, 0);
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	std::vector<struct page *> got;
	for (unsigned int order : {0U, 0U, 0U, 2U, 4U, 0U}) {
		struct page *p = alloc(order, GFP_KERNEL | __GFP_COMP);
		ASSERT_NE(p, nullptr);
		got.push_back(p);
		folio_batch_add(&fbatch, page_folio(p));
	}
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		drain_pages_zone(cpu, zone);
	const long before = free_pages();
	const unsigned long freed_before = vm_event_count(PGFREE);
	// The last one is still referenced and fails the page checks.
	for (size_t i = 0; i + 1 < got.size(); i++)
		atomic_set(&got[i]->_refcount, 0);
	page_checking_enabled = true;
	free_unref_folios(&fbatch);
	page_checking_enabled = false;
	EXPECT_EQ(folio_batch_count(&fbatch), 0U);
	EXPECT_EQ(pcp_count(0), 3 + 4);
	EXPECT_EQ(free_pages() - before, 16); // the order-4 folio skips the lists
	EXPECT_EQ(vm_event_count(PGFREE) - freed_before, 3UL + 4 + 16);
	EXPECT_FALSE(list_empty(&zone->pcp[0].lists[2 * MIGRATE_PCPTYPES + MIGRATE_MOVABLE]));
	EXPECT_FALSE(PageBuddy(got.back()));
	EXPECT_EQ(got[3]->private_data, 0UL);

	// With the record busy the folios go to the buddy lists.
	folio_batch_init(&fbatch);
	struct page *x = alloc(), *y = alloc();
	drain_pages_zone(0, zone);
	atomic_set(&x->_refcount, 0);
	atomic_set(&y->_refcount, 0);
	folio_batch_add(&fbatch, page_folio(x));
	folio_batch_add(&fbatch, page_folio(y));
	const long mid = free_pages();
	spin_lock(&zone->pcp[0].lock);
	free_unref_folios(&fbatch);
	spin_unlock(&zone->pcp[0].lock);
	EXPECT_EQ(pcp_count(0), 0);
	EXPECT_EQ(free_pages() - mid, 2);
}
} // namespace
