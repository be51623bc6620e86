// Preparation and checks of blocks on a simulated page array: compound
// pages and the tail checks on free, the bad-page report and its rate
// limit, the page dump, isolating free blocks, and the zone walks and
// contiguity test.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include "host_layer.h"
#include "sim_zone.h"
#include "time_services.h"

namespace {
constexpr unsigned long NR = host::kSimZonePages;

class PageChecks : public ::testing::Test, protected host::sim_zone {
protected:
	void SetUp() override
	{
		sim_zone_init();
		page_checking_enabled = true;
		// Past any earlier burst of bad-page reports.
		host_advance_jiffies(6001);
		host::printk_clear();
	}
	void TearDown() override
	{
		page_checking_enabled = false;
		sim_zone_fini(true);
	}

	// An allocated compound block whose last reference was just dropped.
	struct page *freed_compound(unsigned long pfn, unsigned int order)
	{
		for (unsigned long i = 0; i < (1UL << order); i++) {
			__init_single_page(&pages[pfn + i], pfn + i, ZONE_NORMAL);
			atomic_set(&pages[pfn + i]._refcount, 0);
		}
		prep_new_page(&pages[pfn], order, __GFP_COMP, 0);
		atomic_set(&pages[pfn]._refcount, 0);
		return &pages[pfn];
	}
	static std::string log() { return host::printk_log(); }
	static bool logged(const std::string &text) { return log().find(text) != std::string::npos; }

};

TEST_F(PageChecks, CompoundPagesCarryOrderAndCountsInTheirTails)
{
	struct page *head = freed_compound(0x100, 3);
	EXPECT_TRUE(PageHead(head));
	EXPECT_EQ(compound_order(head), 3U);
	EXPECT_EQ(head[1].flags & 0xff, 3UL);
	EXPECT_EQ(static_cast<long>(folio_large_mapcount_word(head)), -1L);
	EXPECT_EQ(static_cast<long>(folio_entire_mapcount_word(head)), -1L);
	EXPECT_EQ(folio_nr_pages_mapped_word(head), 0UL);
	EXPECT_EQ(folio_pincount_word(head), 0UL);
	EXPECT_TRUE(folio_deferred_list_empty(head));
	for (unsigned long i = 1; i < 8; i++) {
		EXPECT_EQ(compound_head(&head[i]), head) << i;
		if (i > 2) {
			EXPECT_EQ(head[i].mapping, TAIL_MAPPING) << i;
		}
	}
	// An order-1 folio has no second tail to hold a deferred list.
	struct page *small = freed_compound(0x200, 1);
	EXPECT_EQ(compound_order(small), 1U);
	EXPECT_EQ(pages[0x202].flags, static_cast<unsigned long>(ZONE_NORMAL) << PAGE_ZONE_SHIFT);
}

TEST_F(PageChecks, FreeingChecksEveryTailAndKeepsBadBlocks)
{
	static const struct {
		const char *what;
		void (*corrupt)(struct page *head);
		const char *reason;
	} cases[] = {
		{"clean", [](struct page *) {}, nullptr},
		{"entire map count", [](struct page *h) { folio_entire_mapcount_word(h) = 0; }, "nonzero entire_mapcount"},
		{"large map count", [](struct page *h) { folio_large_mapcount_word(h) = 4; }, "nonzero large_mapcount"},
		{"mapped pages", [](struct page *h) { folio_nr_pages_mapped_word(h) = 1; }, "nonzero nr_pages_mapped"},
		{"pins", [](struct page *h) { folio_pincount_word(h) = 2; }, "nonzero pincount"},
		{"deferred split", [](struct page *h) { h[2].folio_word = 0x1230; }, "on deferred list"},
		{"tail mapping", [](struct page *h) { h[5].mapping = 0; }, "corrupted mapping in tail page"},
		{"tail mark", [](struct page *h) { h[6].compound_head = 0; }, "PageTail not set"},
		{"other head", [](struct page *h) { h[7].compound_head = reinterpret_cast<unsigned long>(h + 8) + 1; },
		 "compound_head not consistent"},
		{"tail reference", [](struct page *h) { atomic_set(&h[3]._refcount, 1); }, "nonzero _refcount"},
		{"tail on an LRU", [](struct page *h) { h[4].flags |= 1UL << PG_lru; },
		 "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"},
		{"head locked", [](struct page *h) { h->flags |= 1UL << PG_locked; }, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"},
	};
	for (const auto &c : cases) {
		struct page *head = freed_compound(0x100, 3);
		// Bits outside the free check are cleared, not reported.
		head[2].flags |= 1UL << 4;
		c.corrupt(head);
		host::printk_clear();
		const bool freed = free_pages_prepare(head, 3);
		if (!c.reason) {
			EXPECT_TRUE(freed);
			EXPECT_FALSE(logged("Bad page state"));
			EXPECT_FALSE(PageHead(head));
			for (unsigned long i = 1; i < 8; i++) {
				EXPECT_EQ(head[i].mapping, 0UL) << i;
				EXPECT_EQ(head[i].compound_head, 0UL) << i;
				EXPECT_EQ(head[i].flags, static_cast<unsigned long>(ZONE_NORMAL) << PAGE_ZONE_SHIFT) << i;
			}
			continue;
		}
		EXPECT_FALSE(freed) << c.what;
		EXPECT_TRUE(logged("BUG: Bad page state in process ")) << c.what;
		EXPECT_TRUE(logged(std::string("page dumped because: ") + c.reason)) << c.what << "\n" << log();
	}
}

TEST_F(PageChecks, UncheckedFreesStillClearTheTails)
{
	page_checking_enabled = false;
	struct page *head = freed_compound(0x100, 2);
	head[1].compound_head = 0;
	folio_pincount_word(head) = 1;
	EXPECT_TRUE(free_pages_prepare(head, 2));
	EXPECT_FALSE(logged("Bad page state"));
	for (unsigned long i = 1; i < 4; i++) {
		EXPECT_EQ(head[i].mapping, 0UL);
		EXPECT_EQ(head[i].compound_head, 0UL);
	}
}

TEST_F(PageChecks, FreeingAnMlockedFolioUnaccountsIt)
{
	struct page *head = freed_compound(0x100, 3);
	head->flags |= 1UL << PG_mlocked;
	const unsigned long mlocked = zone_page_state_snapshot(zone, NR_MLOCK);
	const unsigned long cleared = vm_event_count(UNEVICTABLE_PGCLEARED);
	mod_zone_page_state(zone, NR_MLOCK, 8);
	EXPECT_TRUE(free_pages_prepare(head, 3));
	EXPECT_FALSE(head->flags & (1UL << PG_mlocked));
	EXPECT_EQ(zone_page_state_snapshot(zone, NR_MLOCK), mlocked);
	EXPECT_EQ(vm_event_count(UNEVICTABLE_PGCLEARED) - cleared, 8UL);
}

TEST_F(PageChecks, NewPagesReportTheLastFailingTest)
{
	static const struct {
		void (*corrupt)(struct page *p);
		const char *reason;
	} cases[] = {
		{[](struct page *p) { p->page_type = 0; }, "nonzero mapcount"},
		{[](struct page *p) { p->page_type = 0; p->mapping = 0x1000; }, "non-NULL mapping"},
		{[](struct page *p) { p->mapping = 0x1000; atomic_set(&p->_refcount, 1); }, "nonzero _refcount"},
		{[](struct page *p) { atomic_set(&p->_refcount, 1); p->flags |= 1UL << 4; },
		 "PAGE_FLAGS_CHECK_AT_PREP flag(s) set"},
		{[](struct page *p) { p->flags |= 1; p->lru.next = reinterpret_cast<struct list_head *>(0x40); },
		 "page_pool leak"},
	};
	for (const auto &c : cases) {
		struct page *p = &pages[0x300];
		__init_single_page(p, 0x300, ZONE_NORMAL);
		atomic_set(&p->_refcount, 0);
		p->lru.next = p->lru.prev = nullptr;
		EXPECT_TRUE(check_new_pages(p, 0));
		c.corrupt(p);
		host::printk_clear();
		EXPECT_FALSE(check_new_pages(p, 0)) << c.reason;
		EXPECT_TRUE(logged(std::string("page dumped because: ") + c.reason)) << log();
	}
	// A page still marked free loses the mark when it is reported.
	struct page *p = &pages[0x301];
	atomic_set(&p->_refcount, 0);
	p->lru.next = nullptr;
	p->mapping = 8;
	p->page_type = PAGE_BUDDY_MAPCOUNT_VALUE;
	EXPECT_FALSE(check_new_pages(p, 0));
	EXPECT_EQ(p->page_type, PAGE_TYPE_NONE);
}

TEST_F(PageChecks, BadPageReportsAreRateLimitedPerMinute)
{
	struct page *p = &pages[0x10];
	auto shown = [] {
		std::string l = host::printk_log();
		int n = 0;
		for (size_t at = 0; (at = l.find("Bad page state in process", at)) != std::string::npos; at++)
			n++;
		return n;
	};
	// Report until one is held back: that ends a burst of 60 shown.
	int calls = 0, printed = 0;
	for (; calls < 130; calls++) {
		host::printk_clear();
		bad_page(p, "test");
		if (!shown())
			break;
		printed++;
	}
	ASSERT_LT(calls, 130);
	EXPECT_GE(printed, 60);
	// Within the minute the next is counted too; at its end the count comes first.
	host_advance_jiffies(5999);
	host::printk_clear();
	bad_page(p, "test");
	EXPECT_EQ(shown(), 0);
	host_advance_jiffies(1);
	host::printk_clear();
	bad_page(p, "test");
	EXPECT_EQ(shown(), 1);
	const std::string l = log();
	const size_t count = l.find("BUG: Bad page state: 2 messages suppressed\n");
	ASSERT_NE(count, std::string::npos) << l;
	EXPECT_LT(count, l.find("Bad page state in process"));
	EXPECT_TRUE(logged("\001" "1BUG: Bad page state in process "));
}

TEST_F(PageChecks, PageDumpsDescribeTheFolio)
{
	struct page *head = freed_compound(0x100, 3);
	atomic_set(&head->_refcount, 2);
	dump_page(&head[5], "looking");
	EXPECT_TRUE(logged("page: refcount:2 mapcount:0 mapping:")) << log();
	EXPECT_TRUE(logged("index:0x5 pfn:0x105\n")) << log();
	EXPECT_TRUE(logged("head: order:3 mapcount:0 entire_mapcount:0 nr_pages_mapped:0 pincount:0\n")) << log();
	EXPECT_TRUE(logged("flags: 0x40000040(head|zone=1)\n")) << log();
	EXPECT_TRUE(logged("raw: 40000000 ")) << log();
	EXPECT_TRUE(logged("head: 40000040 ")) << log();
	EXPECT_TRUE(logged("page dumped because: looking\n"));
	EXPECT_FALSE(logged("does not match"));

	// A tail whose head pointer leads elsewhere is reported as it stands.
	host::printk_clear();
	head[6].compound_head = reinterpret_cast<unsigned long>(&pages[0x300]) + 1;
	dump_page(&head[6], nullptr);
	EXPECT_TRUE(logged("page does not match folio\n")) << log();
	EXPECT_FALSE(logged("page dumped because"));

	host::printk_clear();
	pages[0x400].flags = ~0UL;
	dump_page(&pages[0x400], "poison");
	EXPECT_TRUE(logged("is uninitialized and poisoned")) << log();
	EXPECT_FALSE(logged("raw: "));

	host::printk_clear();
	pages[0x401].page_type = PAGE_BUDDY_MAPCOUNT_VALUE;
	dump_page(&pages[0x401], nullptr);
	EXPECT_TRUE(logged("page_type: f0000000(buddy)\n")) << log();
}

TEST_F(PageChecks, IsolationLeavesTheMinimumReserve)
{
	__free_one_page(&pages[0x400], 0x400, zone, MAX_PAGE_ORDER, MIGRATE_MOVABLE, 0);
	// Page 0x400 in use, 0x401 a free block of its own: 1023 pages free.
	ASSERT_EQ(take_smallest_of_type(zone, 0, MIGRATE_MOVABLE), &pages[0x400]);
	ASSERT_EQ(zone_page_state(zone, NR_FREE_PAGES), 1023UL);
	static const struct {
		unsigned long min, boost;
		int highatomic;
		bool isolated;
	} cases[] = {
		{1021, 0, 0, true}, {1022, 0, 0, false}, {1021, 5000, 0, true}, {1020, 0, 1, true}, {1020, 0, 2, false},
	};
	for (const auto &c : cases) {
		zone->_watermark[WMARK_MIN] = c.min;
		zone->watermark_boost = c.boost;
		atomic_set(&zone->nr_free_highatomic, c.highatomic);
		const unsigned long got = __isolate_free_page(&pages[0x401], 0);
		EXPECT_EQ(got, c.isolated ? 1UL : 0UL) << "min " << c.min << " high-atomic " << c.highatomic;
		EXPECT_EQ(PageBuddy(&pages[0x401]), !c.isolated);
		EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), c.isolated ? 1022UL : 1023UL);
		if (got)
			__putback_isolated_page(&pages[0x401], 0, MIGRATE_MOVABLE);
		atomic_set(&zone->nr_free_highatomic, 0);
	}
}

TEST_F(PageChecks, IsolatingWholePageblocksMakesThemMovable)
{
	zone->_watermark[WMARK_MIN] = 0;
	set_pageblock_migratetype(&pages[0x800], MIGRATE_UNMOVABLE);
	__free_one_page(&pages[0x800], 0x800, zone, 3, MIGRATE_UNMOVABLE, 0);
	set_pageblock_migratetype(&pages[0x400], MIGRATE_UNMOVABLE);
	__free_one_page(&pages[0x400], 0x400, zone, MAX_PAGE_ORDER, MIGRATE_UNMOVABLE, 0);
	EXPECT_EQ(__isolate_free_page(&pages[0x400], MAX_PAGE_ORDER), 1024UL);
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), 8UL);
	EXPECT_EQ(zone->free_area[MAX_PAGE_ORDER].nr_free, 0UL);
	EXPECT_FALSE(PageBuddy(&pages[0x400]));
	EXPECT_EQ(get_pageblock_migratetype(&pages[0x400]), static_cast<int>(MIGRATE_MOVABLE));
	// Back it comes, behind the blocks already waiting on its list.
	__free_one_page(&pages[0xc00], 0xc00, zone, MAX_PAGE_ORDER, MIGRATE_MOVABLE, 0);
	__putback_isolated_page(&pages[0x400], MAX_PAGE_ORDER, MIGRATE_MOVABLE);
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), 2056UL);
	EXPECT_TRUE(PageBuddy(&pages[0x400]));
	EXPECT_EQ(list_last_entry(&zone->free_area[MAX_PAGE_ORDER].free_list[MIGRATE_MOVABLE], struct page, lru),
		  &pages[0x400]);
	// A small block leaves its pageblock's type alone.
	EXPECT_EQ(__isolate_free_page(&pages[0x800], 3), 8UL);
	EXPECT_EQ(get_pageblock_migratetype(&pages[0x800]), static_cast<int>(MIGRATE_UNMOVABLE));
}

TEST_F(PageChecks, ZoneWalksFollowTheNodeAndTheZonelist)
{
	std::vector<int> seen;
	for_each_zone(z)
		seen.push_back(zone_idx(z));
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(first_online_pgdat(), &contig_page_data);
	EXPECT_EQ(next_online_pgdat(&contig_page_data), nullptr);

	struct zone *dma = &contig_page_data.node_zones[ZONE_DMA];
	struct zone *high = &contig_page_data.node_zones[ZONE_HIGHMEM];
	struct zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
	const unsigned long present[] = {dma->present_pages, high->present_pages, movable->present_pages};
	dma->present_pages = 16;
	high->present_pages = 0;
	movable->present_pages = 1;
	seen.clear();
	for_each_populated_zone(z)
		seen.push_back(zone_idx(z));
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 3}));
	dma->present_pages = present[0];
	high->present_pages = present[1];
	movable->present_pages = present[2];

	struct zonelist zl = {};
	zl._zonerefs[0] = {high, ZONE_HIGHMEM};
	zl._zonerefs[1] = {zone, ZONE_NORMAL};
	zl._zonerefs[2] = {dma, ZONE_DMA};
	static const struct {
		int highest;
		std::vector<int> want;
	} cases[] = {
		{ZONE_MOVABLE, {2, 1, 0}}, {ZONE_HIGHMEM, {2, 1, 0}}, {ZONE_NORMAL, {1, 0}}, {ZONE_DMA, {0}},
	};
	for (const auto &c : cases) {
		seen.clear();
		for_each_zone_zonelist(z, zr, &zl, c.highest)
			seen.push_back(zone_idx(z) == zr->zone_idx ? zr->zone_idx : -1);
		EXPECT_EQ(seen, c.want) << "highest " << c.highest;
	}
	// Past the last match the walk stops at the list's end.
	EXPECT_EQ(__next_zones_zonelist(&zl._zonerefs[1], -1, nullptr), &zl._zonerefs[3]);
	EXPECT_EQ(first_zones_zonelist(&zl, ZONE_NORMAL, nullptr), &zl._zonerefs[1]);
}

TEST_F(PageChecks, ZonesWithHolesOrStrangersAreNotContiguous)
{
	const struct memblock_list saved = memblock.memory;
	static struct memblock_entry entries[8];
	struct Range {
		unsigned long start, end;
	};
	static const struct {
		const char *what;
		unsigned long zone_start, zone_end;
		std::vector<Range> memory;
		unsigned long stranger; // a page of another zone, or 0
		bool contiguous;
	} cases[] = {
		{"whole", 0, 0xc00, {{0, 0xc00}}, 0, true},
		{"unaligned start", 0x100, 0xc00, {{0x100, 0xc00}}, 0, true},
		{"two ranges that meet", 0, 0xc00, {{0, 0x800}, {0x800, 0xc00}}, 0, true},
		{"hole inside a pageblock", 0, 0xc00, {{0, 0x410}, {0x420, 0xc00}}, 0, false},
		{"hole at a pageblock's end", 0, 0xc00, {{0, 0x7ff}, {0x800, 0xc00}}, 0, false},
		{"last page elsewhere", 0, 0xc00, {{0, 0xc00}}, 0xbff, false},
		{"first page elsewhere", 0, 0xc00, {{0, 0xc00}}, 0x400, false},
		{"past the page array", 0, NR + 1, {{0, NR + 1}}, 0, false},
	};
	for (const auto &c : cases) {
		memblock.memory.entries = entries;
		memblock.memory.capacity = 8;
		memblock.memory.count = 0;
		memblock.memory.total = 0;
		for (const Range &r : c.memory)
			ASSERT_EQ(memblock_add(static_cast<phys_addr_t>(r.start) << 12,
					       static_cast<phys_addr_t>(r.end - r.start) << 12),
				  0);
		for (unsigned long pfn = 0; pfn < NR; pfn++)
			__init_single_page(&pages[pfn], pfn, ZONE_NORMAL);
		if (c.stranger)
			__init_single_page(&pages[c.stranger], c.stranger, ZONE_DMA);
		zone->zone_start_pfn = c.zone_start;
		zone->spanned_pages = c.zone_end - c.zone_start;
		zone->contiguous = false;
		set_zone_contiguous(zone);
		EXPECT_EQ(zone->contiguous, c.contiguous) << c.what;
	}
	memblock.memory = saved;
	// A block check on its own: the start must lie in the zone.
	EXPECT_EQ(__pageblock_pfn_to_page(0x400, 0x800, zone), &pages[0x400]);
	__init_single_page(&pages[0x400], 0x400, ZONE_DMA);
	EXPECT_EQ(__pageblock_pfn_to_page(0x400, 0x800, zone), nullptr);
}

TEST_F(PageChecks, TheNodeHasOneStateSetOfItsOwn)
{
	EXPECT_TRUE(node_state(0, N_ONLINE));
	EXPECT_TRUE(node_state(0, N_MEMORY));
	EXPECT_FALSE(node_state(1, N_ONLINE));
	int nodes = 0;
	for_each_online_node(nid)
		nodes += nid + 1;
	EXPECT_EQ(nodes, 1);
	struct zone *high = &contig_page_data.node_zones[ZONE_HIGHMEM];
	const unsigned long present = high->present_pages;
	high->present_pages = 0;
	EXPECT_FALSE(node_state(0, N_HIGH_MEMORY));
	high->present_pages = 5;
	EXPECT_TRUE(node_state(0, N_HIGH_MEMORY));
	high->present_pages = present;

	struct lruvec lv;
	for (size_t i = 0; i < sizeof(lv); i++)
		reinterpret_cast<unsigned char *>(&lv)[i] = 0x5a;
	lruvec_init(&lv);
	// Every evictable list starts empty; the unevictable head is poisoned,
	// as nothing may ever be linked on it.
	for (int i = 0; i < LRU_UNEVICTABLE; i++)
		EXPECT_TRUE(list_empty(&lv.lru_heads[i]));
	EXPECT_EQ(lv.lru_heads[LRU_UNEVICTABLE].next, static_cast<struct list_head *>(LIST_POISON1));
}
} // namespace

namespace {
TEST_F(PageChecks, WithoutMobilityGroupingPageblocksStoreUnmovable)
{
	static const struct {
		int type;
		int grouped, ungrouped;
	} cases[] = {
		{MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE},
		{MIGRATE_MOVABLE, MIGRATE_MOVABLE, MIGRATE_UNMOVABLE},
		{MIGRATE_RECLAIMABLE, MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
		{MIGRATE_HIGHATOMIC, MIGRATE_HIGHATOMIC, MIGRATE_HIGHATOMIC},
	};
	const bool saved = mobility_grouping_off;
	for (const auto &c : cases) {
		for (bool off : {false, true}) {
			mobility_grouping_off = off;
			set_pageblock_migratetype(&pages[0x800], c.type);
			EXPECT_EQ(get_pageblock_migratetype(&pages[0x800]), off ? c.ungrouped : c.grouped) << c.type;
		}
	}
	mobility_grouping_off = saved;
}
} // namespace
