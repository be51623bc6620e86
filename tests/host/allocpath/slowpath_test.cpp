// The page allocator's entry, slow path, failure report and watermark
// set-up on a simulated zone. Reclaim, compaction and the
// out-of-memory killer are their stand-ins, counted on the way through.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include <kavro/mmzone.h>
#include <kavro/oom.h>
#include <kavro/page_alloc.h>
#include <kavro/preempt.h>
#include <kavro/sched_mm.h>
#include <kavro/task_struct.h>
#include "host_layer.h"
#include "sim_zone.h"
#include "time_services.h"

namespace {
struct task_struct test_task;
int reclaims, compactions, ooms, oom_kills_left;
gfp_t reclaim_gfp;
unsigned int reclaim_task_flags;
unsigned long reclaimable;
bool oom_victim;
// Set: the killer's next call allocates itself, as an OOM victim that
// may not use the reserves.
bool allocate_inside_the_killer;
struct page *inner_page;
int inner_ooms;
} // namespace

struct task_struct *get_current() { return &test_task; }
unsigned long zone_reclaimable_pages(struct zone *zone) { return reclaimable; }
bool tsk_is_oom_victim(struct task_struct *tsk) { return oom_victim; }

// Reclaim, compaction and the out-of-memory killer: counted, then their
// stand-ins run.
extern "C" unsigned long real_try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *) __asm__(
	"__real__Z17try_to_free_pagesP8zonelistijP8nodemask");
extern "C" unsigned long wrap_try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *) __asm__(
	"__wrap__Z17try_to_free_pagesP8zonelistijP8nodemask");
unsigned long wrap_try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask)
{
	reclaims++;
	reclaim_gfp = gfp;
	reclaim_task_flags = current->flags;
	return real_try_to_free_pages(zonelist, order, gfp, nodemask);
}

extern "C" int real_try_to_compact_pages(gfp_t, unsigned int, unsigned int, const struct alloc_request *, int,
					  struct page **) __asm__("__real__Z20try_to_compact_pagesjjjPK13alloc_requestiPP4page");
extern "C" int wrap_try_to_compact_pages(gfp_t, unsigned int, unsigned int, const struct alloc_request *, int,
					  struct page **) __asm__("__wrap__Z20try_to_compact_pagesjjjPK13alloc_requestiPP4page");
int wrap_try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags, const struct alloc_request *ac,
			      int prio, struct page **capture)
{
	compactions++;
	return real_try_to_compact_pages(gfp, order, alloc_flags, ac, prio, capture);
}

extern "C" bool real_out_of_memory(struct oom_control *) __asm__("__real__Z13out_of_memoryP11oom_control");
extern "C" bool wrap_out_of_memory(struct oom_control *) __asm__("__wrap__Z13out_of_memoryP11oom_control");
bool wrap_out_of_memory(struct oom_control *oc)
{
	ooms++;
	if (allocate_inside_the_killer) {
		allocate_inside_the_killer = false;
		const int before = ooms;
		oom_victim = true;
		inner_page = __alloc_pages_request(GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NOWARN, 0, -1, nullptr);
		oom_victim = false;
		inner_ooms = ooms - before;
	}
	// A test may let the first calls report a kill.
	if (oom_kills_left > 0) {
		oom_kills_left--;
		return true;
	}
	return real_out_of_memory(oc);
}

namespace {
constexpr unsigned long NR = host::kSimZonePages;

class AllocPath : public ::testing::Test, protected host::sim_zone {
protected:
	void SetUp() override
	{
		sim_zone_init(static_cast<int>(NR));
		zonelist = sim_zonelist();
		saved_allowed = gfp_allowed_mask;
		gfp_allowed_mask = ~0u;
		test_task = {};
		test_task.prio = 120;
		strcpy(test_task.comm, "tester");
		reclaims = compactions = ooms = oom_kills_left = 0;
		reclaimable = 0;
		oom_victim = false;
		host::printk_clear();
		// Each test starts outside the failure report's rate limit.
		host_advance_jiffies(2000);
	}
	void TearDown() override
	{
		zonelist->_zonerefs[0] = {nullptr, 0};
		gfp_allowed_mask = saved_allowed;
		sim_zone_fini(true);
	}

	void free_block(unsigned long pfn, int mt)
	{
		set_pageblock_migratetype(&pages[pfn], mt);
		__free_one_page(&pages[pfn], pfn, zone, MAX_PAGE_ORDER, mt, 0);
	}
	void set_min(unsigned long min)
	{
		zone->_watermark[WMARK_MIN] = min;
		zone->_watermark[WMARK_LOW] = min + min / 4;
		zone->_watermark[WMARK_HIGH] = min + min / 2;
	}
	bool in_zone(const struct page *p) const { return p >= pages.data() && p < pages.data() + NR; }
	static int reports()
	{
		int n = 0;
		for (const char *s = host::printk_log(); (s = strstr(s, "page allocation failure")); s++)
			n++;
		return n;
	}

	struct zonelist *zonelist = nullptr;
	gfp_t saved_allowed = 0;
};

TEST_F(AllocPath, FailuresRunReclaimCompactionAndTheKillerAsTheMaskAllows)
{
	// A free block well below the minimum watermark: nothing the
	// stand-ins do makes progress.
	free_block(0x400, MIGRATE_MOVABLE);
	set_min(5000);
	static const struct {
		const char *what;
		gfp_t gfp;
		unsigned int order;
		unsigned long reclaimable;
		int reclaims, compactions, ooms;
		bool report;
	} cases[] = {
		{"kernel", GFP_KERNEL, 0, 0, 1, 0, 1, true},
		// Reclaimable pages keep it retrying: 16 passes without progress.
		{"kernel, reclaimable pages", GFP_KERNEL, 0, 1 << 20, 17, 0, 1, true},
		{"kernel order 2", GFP_KERNEL, 2, 0, 1, 2, 1, true},
		// Costly orders: early compaction, one pass, no kill.
		{"kernel order 4", GFP_KERNEL, 4, 1 << 20, 1, 2, 0, true},
		// Unless they may fail: then they retry like small ones, without a kill.
		{"retry-mayfail order 4", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 4, 1 << 20, 17, 18, 0, true},
		{"noretry order 4", GFP_KERNEL | __GFP_NORETRY, 4, 1 << 20, 0, 1, 0, true},
		{"noretry", GFP_KERNEL | __GFP_NORETRY, 0, 1 << 20, 1, 0, 0, true},
		{"retry-mayfail", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 0, 0, 1, 0, 0, true},
		{"no I/O", GFP_NOIO, 0, 0, 1, 0, 1, true},
		// No DMA zone: nothing to try, nothing to report.
		{"DMA", GFP_KERNEL | __GFP_DMA, 0, 0, 0, 0, 0, false},
		{"atomic", GFP_ATOMIC, 0, 0, 0, 0, 0, true},
		{"nowait", GFP_NOWAIT, 0, 0, 0, 0, 0, false},
	};
	for (const auto &c : cases) {
		reclaims = compactions = ooms = 0;
		reclaimable = c.reclaimable;
		host::printk_clear();
		host_advance_jiffies(2000);
		EXPECT_EQ(__alloc_pages_request(c.gfp, c.order, -1, nullptr), nullptr) << c.what;
		EXPECT_EQ(reclaims, c.reclaims) << c.what;
		EXPECT_EQ(compactions, c.compactions) << c.what;
		EXPECT_EQ(ooms, c.ooms) << c.what;
		EXPECT_EQ(reports(), c.report ? 1 : 0) << c.what;
	}
	// Reclaim runs marked as a memory reclaimer; the mark goes afterwards.
	EXPECT_TRUE(reclaim_task_flags & PF_MEMALLOC);
	EXPECT_FALSE(test_task.flags & PF_MEMALLOC);
}

TEST_F(AllocPath, TheReportNamesTheTaskTheMaskAndTheNodesAndIsRateLimited)
{
	// The line is ended by a continuation record.
	EXPECT_EQ(__alloc_pages_request(GFP_KERNEL, 0, -1, nullptr), nullptr);
	const std::string log = host::printk_log();
	EXPECT_NE(log.find(": page allocation failure: order:0, mode:0xcc0(GFP_KERNEL), nodemask=\001c\n"), std::string::npos)
		<< log;
	// Within ten seconds a second failure stays silent.
	host_advance_jiffies(999);
	EXPECT_EQ(__alloc_pages_request(GFP_KERNEL, 1, -1, nullptr), nullptr);
	EXPECT_EQ(reports(), 1);
	host_advance_jiffies(2);
	nodemask_t node0 = {{1}};
	warn_alloc(GFP_KERNEL, &node0, "vmalloc error: size %lu", 4096UL);
	EXPECT_NE(std::string(host::printk_log()).find("vmalloc error: size 4096, mode:0xcc0(GFP_KERNEL), nodemask=0\001c\n"),
		  std::string::npos)
		<< host::printk_log();
}

TEST_F(AllocPath, NofailRequestsGoBelowTheWatermarksInsteadOfFailing)
{
	free_block(0x400, MIGRATE_MOVABLE);
	// 1024 free pages: half of a minimum of 1500 is reachable, 3000 is not.
	static const struct {
		const char *what;
		gfp_t gfp;
		unsigned long min;
		bool page;
		int reclaims, ooms;
	} cases[] = {
		{"noretry", GFP_KERNEL | __GFP_NORETRY, 1500, false, 1, 0},
		{"nofail, noretry: the minimum reserve", GFP_KERNEL | __GFP_NORETRY | __GFP_NOFAIL, 1500, true, 1, 0},
		{"nofail: past every watermark after the killer", GFP_KERNEL | __GFP_NOFAIL, 3000, true, 1, 1},
	};
	for (const auto &c : cases) {
		reclaims = ooms = 0;
		set_min(c.min);
		host::printk_clear();
		host_advance_jiffies(2000);
		struct page *page = __alloc_pages_request(c.gfp, 0, -1, nullptr);
		EXPECT_EQ(page != nullptr, c.page) << c.what;
		EXPECT_EQ(reclaims, c.reclaims) << c.what;
		EXPECT_EQ(ooms, c.ooms) << c.what;
		EXPECT_EQ(reports(), c.page ? 0 : 1) << c.what;
		if (page) {
			EXPECT_TRUE(in_zone(page)) << c.what;
		}
	}
}

TEST_F(AllocPath, MisusedNofailIsReported)
{
	free_block(0x400, MIGRATE_MOVABLE);
	set_min(2000);
	const int before = host::warn_count();
	// Order 2 and no direct reclaim: two warnings, and the request that
	// cannot wait still gets its memory from the atomic reserve.
	EXPECT_NE(__alloc_pages_request(GFP_ATOMIC | __GFP_NOFAIL, 2, -1, nullptr), nullptr);
	EXPECT_EQ(host::warn_count() - before, 2);
}

TEST_F(AllocPath, ReserveAccessFollowsTheContext)
{
	static const struct {
		const char *what;
		gfp_t gfp;
		unsigned int task_flags, preempt;
		bool victim, allowed;
	} cases[] = {
		{"plain", GFP_KERNEL, 0, 0, false, false},
		{"memalloc", GFP_KERNEL | __GFP_MEMALLOC, 0, 0, false, true},
		{"memalloc and nomemalloc", GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOMEMALLOC, PF_MEMALLOC, 0, false, false},
		{"reclaimer", GFP_KERNEL, PF_MEMALLOC, 0, false, true},
		{"reclaimer serving a softirq", GFP_ATOMIC, PF_MEMALLOC, SOFTIRQ_OFFSET, false, true},
		{"reclaimer's softirqs disabled", GFP_ATOMIC, PF_MEMALLOC, SOFTIRQ_DISABLE_OFFSET, false, false},
		{"reclaimer in a hard interrupt", GFP_ATOMIC, PF_MEMALLOC, HARDIRQ_OFFSET, false, false},
		{"victim", GFP_KERNEL, 0, 0, true, true},
		{"victim in a softirq", GFP_ATOMIC, 0, SOFTIRQ_OFFSET, true, false},
	};
	const unsigned int saved = preempt_count_word();
	for (const auto &c : cases) {
		test_task.flags = c.task_flags;
		oom_victim = c.victim;
		preempt_count_set_word(saved | c.preempt);
		EXPECT_EQ(gfp_pfmemalloc_allowed(c.gfp), c.allowed) << c.what;
		preempt_count_set_word(saved);
	}
}

TEST_F(AllocPath, VictimsAndReclaimersReachTheirReservesAndNoFurther)
{
	free_block(0x400, MIGRATE_MOVABLE);
	static const struct {
		const char *what;
		unsigned int task_flags;
		bool victim;
		unsigned long min;
		bool page;
		int reclaims, ooms;
	} cases[] = {
		{"plain", 0, false, 1500, false, 1, 1},
		// Half the minimum, without reclaiming.
		{"victim", 0, true, 1500, true, 0, 0},
		// Past half the minimum: one pass, then the victim gives up.
		{"victim, short", 0, true, 3000, false, 1, 1},
		// No watermark at all, and never a reclaim from inside reclaim.
		{"reclaimer", PF_MEMALLOC, false, 3000, true, 0, 0},
	};
	for (const auto &c : cases) {
		reclaims = ooms = 0;
		test_task.flags = c.task_flags;
		oom_victim = c.victim;
		set_min(c.min);
		host_advance_jiffies(2000);
		struct page *page = __alloc_pages_request(GFP_KERNEL | __GFP_NOWARN, 0, -1, nullptr);
		EXPECT_EQ(page != nullptr, c.page) << c.what;
		EXPECT_EQ(reclaims, c.reclaims) << c.what;
		EXPECT_EQ(ooms, c.ooms) << c.what;
	}
	// A reclaimer with nothing left fails without reclaiming.
	set_min(0);
	while (__alloc_pages_request(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER - 1, -1, nullptr))
		;
	reclaims = 0;
	test_task.flags = PF_MEMALLOC;
	oom_victim = false;
	EXPECT_EQ(__alloc_pages_request(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER - 1, -1, nullptr), nullptr);
	EXPECT_EQ(reclaims, 0);
}

TEST_F(AllocPath, AKillThatHelpsIsRetriedUnlessTheTaskIsTheVictim)
{
	// The first call of the killer reports a kill that freed nothing.
	for (bool victim : {false, true}) {
		reclaims = ooms = 0;
		oom_kills_left = 1;
		oom_victim = victim;
		EXPECT_EQ(__alloc_pages_request(GFP_KERNEL | __GFP_NOWARN, 0, -1, nullptr), nullptr);
		EXPECT_EQ(ooms, victim ? 1 : 2) << victim;
	}
}

TEST_F(AllocPath, OnlyOneOutOfMemoryDecisionRunsAtATime)
{
	// The inner request finds the decision taken, counts that as
	// progress, and gives up as a victim without the reserves.
	allocate_inside_the_killer = true;
	inner_page = &pages[0];
	inner_ooms = -1;
	EXPECT_EQ(__alloc_pages_request(GFP_KERNEL | __GFP_NOWARN, 0, -1, nullptr), nullptr);
	EXPECT_EQ(inner_page, nullptr);
	EXPECT_EQ(inner_ooms, 0);
	EXPECT_EQ(ooms, 1);
	EXPECT_EQ(reclaims, 2);
	// The decision is free again.
	EXPECT_EQ(__alloc_pages_request(GFP_KERNEL | __GFP_NOWARN, 0, -1, nullptr), nullptr);
	EXPECT_EQ(ooms, 2);
}

TEST_F(AllocPath, TaskScopesNarrowTheMask)
{
	static const struct {
		unsigned int scope;
		gfp_t gfp, seen;
	} cases[] = {
		{0, GFP_KERNEL, GFP_KERNEL},
		{PF_MEMALLOC_NOFS, GFP_KERNEL, GFP_NOFS},
		{PF_MEMALLOC_NOIO, GFP_KERNEL, GFP_NOIO},
		{PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS, GFP_KERNEL, GFP_NOIO},
		{PF_MEMALLOC_PIN, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL},
	};
	for (const auto &c : cases) {
		reclaim_gfp = 0;
		test_task.flags = c.scope;
		EXPECT_EQ(__alloc_pages_request(c.gfp | __GFP_NORETRY | __GFP_NOWARN, 0, -1, nullptr), nullptr);
		EXPECT_EQ(reclaim_gfp, c.seen | __GFP_NORETRY | __GFP_NOWARN) << std::hex << c.scope;
	}
	// Scopes nest: the inner restore keeps the outer scope.
	test_task.flags = 0;
	const unsigned int outer = memalloc_nofs_save();
	const unsigned int inner = memalloc_nofs_save();
	memalloc_nofs_restore(inner);
	EXPECT_EQ(current_gfp_context(GFP_KERNEL), GFP_NOFS);
	memalloc_nofs_restore(outer);
	EXPECT_EQ(current_gfp_context(GFP_KERNEL), GFP_KERNEL);
}

TEST_F(AllocPath, OrdersAboveTheTopFailAtOnce)
{
	free_block(0x400, MIGRATE_MOVABLE);
	const int before = host::warn_count();
	EXPECT_EQ(__alloc_pages_request(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1, -1, nullptr), nullptr);
	EXPECT_EQ(host::warn_count(), before);
	EXPECT_EQ(__alloc_pages_request(GFP_KERNEL, MAX_PAGE_ORDER + 1, -1, nullptr), nullptr);
	EXPECT_EQ(host::warn_count(), before + 1);
	EXPECT_EQ(reclaims, 0);
	// The top order itself is served.
	EXPECT_NE(__alloc_pages_request(GFP_KERNEL, MAX_PAGE_ORDER, -1, nullptr), nullptr);
}

TEST_F(AllocPath, WatermarksFollowLowMemoryAndTheScaleFactor)
{
	struct zone *high = &contig_page_data.node_zones[ZONE_HIGHMEM];
	*high = {};
	atomic_set(&zone->managed_pages, 100000);
	atomic_set(&high->managed_pages, 100000);
	const int saved_min = min_free_kbytes;
	min_free_kbytes = 1024;
	setup_per_zone_wmarks();
	// Low memory carries the whole minimum of 256 pages; high memory gets
	// 1/1024 of its pages (at least 32, at most 128); both step by 0.1 %.
	EXPECT_EQ(zone->_watermark[WMARK_MIN], 256UL);
	EXPECT_EQ(zone->_watermark[WMARK_LOW], 356UL);
	EXPECT_EQ(zone->_watermark[WMARK_HIGH], 456UL);
	EXPECT_EQ(zone->_watermark[WMARK_PROMO], 556UL);
	EXPECT_EQ(high->_watermark[WMARK_MIN], 97UL);
	EXPECT_EQ(high->_watermark[WMARK_LOW], 197UL);
	EXPECT_EQ(high->_watermark[WMARK_HIGH], 297UL);
	init_per_zone_wmark_min();
	// The Normal zone keeps 1/32 of high memory from high-memory requests.
	EXPECT_EQ(zone->lowmem_reserve[ZONE_HIGHMEM], 100000L / 32);
	EXPECT_EQ(totalreserve_pages, 100000UL / 32 + high_wmark_pages(zone) + high_wmark_pages(high));
	min_free_kbytes = saved_min;
	*high = {};
	for (long &r : zone->lowmem_reserve)
		r = 0;
}

TEST_F(AllocPath, HighAtomicBlocksServeOnlyTheirOwnRequests)
{
	free_block(0x400, MIGRATE_HIGHATOMIC);
	free_block(0x800, MIGRATE_MOVABLE);
	// Of the Movable block only an order-2 block stays free.
	for (int i = 0; i < 1020; i++)
		ASSERT_NE(take_smallest_of_type(zone, 0, MIGRATE_MOVABLE), nullptr);
	static const struct {
		unsigned int flags;
		bool ok;
	} cases[] = {{0, false}, {AF_MIN_RESERVE, false}, {AF_HIGHATOMIC, true}, {AF_OOM, true}};
	for (const auto &c : cases)
		EXPECT_EQ(zone_watermark_ok(zone, 3, 0, ZONE_NORMAL, c.flags), c.ok) << std::hex << c.flags;
	EXPECT_TRUE(zone_watermark_ok(zone, 0, 0, ZONE_NORMAL, 0));
}
} // namespace
