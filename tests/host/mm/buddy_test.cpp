// The buddy allocator on a simulated page array: hand-over in aligned
// blocks, splitting on allocation and merging on free.
#include <gtest/gtest.h>
#include <vector>

#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include "sim_zone.h"

namespace {
constexpr unsigned long NR = host::kSimZonePages;

class Buddy : public ::testing::Test, protected host::sim_zone {
protected:
	void SetUp() override
	{
		sim_zone_init();
		for (auto &page : pages)
			page.flags |= 1UL << PG_reserved;
	}
	void TearDown() override { sim_zone_fini(false); }

	// The free blocks of the zone as (first pfn, order), in pfn order.
	std::vector<std::pair<unsigned long, unsigned>> free_blocks()
	{
		std::vector<std::pair<unsigned long, unsigned>> out;
		for (unsigned long pfn = 0; pfn < NR;) {
			if (PageBuddy(&pages[pfn])) {
				out.emplace_back(pfn, buddy_order(&pages[pfn]));
				pfn += 1UL << buddy_order(&pages[pfn]);
			} else {
				pfn++;
			}
		}
		return out;
	}
	unsigned long free_count() { return zone_page_state(zone, NR_FREE_PAGES); }

};

TEST_F(Buddy, HandOverUsesTheLargestAlignedBlocks)
{
	const unsigned long before = free_count();
	EXPECT_EQ(__free_memory_core_range(0x103, 0x400), 0x2fdUL);
	const std::vector<std::pair<unsigned long, unsigned>> want = {
		{0x103, 0}, {0x104, 2}, {0x108, 3}, {0x110, 4}, {0x120, 5}, {0x140, 6}, {0x180, 7}, {0x200, 9}};
	EXPECT_EQ(free_blocks(), want);
	EXPECT_EQ(free_count() - before, 0x2fdUL);
	EXPECT_EQ(static_cast<unsigned long>(atomic_read(&zone->managed_pages)), 0x2fdUL);
	for (const auto &[pfn, order] : want) {
		EXPECT_EQ(zone->free_area[order].nr_free, 1UL) << "order " << order;
		EXPECT_FALSE(pages[pfn].flags & (1UL << PG_reserved));
		EXPECT_EQ(atomic_read(&pages[pfn]._refcount), 0);
	}
}

TEST_F(Buddy, SplittingAndFreeingRestoreOneMaximalBlock)
{
	__free_memory_core_range(0x400, 0x800);
	ASSERT_EQ(free_blocks(), (std::vector<std::pair<unsigned long, unsigned>>{{0x400, 10}}));
	for (unsigned order = 0; order <= MAX_PAGE_ORDER; order++) {
		struct page *p = take_smallest_of_type(zone, order, MIGRATE_MOVABLE);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(static_cast<unsigned long>(p - pages.data()), 0x400UL);
		EXPECT_EQ(free_count(), 0x400UL - (1UL << order));
		// The upper halves wait on the lists, one block per lower order.
		for (unsigned o = order; o < MAX_PAGE_ORDER; o++)
			EXPECT_EQ(zone->free_area[o].nr_free, 1UL);
		__free_one_page(p, 0x400, zone, order, MIGRATE_MOVABLE, 0);
		EXPECT_EQ(free_blocks(), (std::vector<std::pair<unsigned long, unsigned>>{{0x400, 10}}));
		EXPECT_EQ(free_count(), 0x400UL);
	}
}

TEST_F(Buddy, HalvesMergeInEitherOrderButNotPastTheTopOrder)
{
	for (bool upper_first : {false, true}) {
		SetUp();
		const unsigned long lo = 0x800, hi = 0xa00;
		for (unsigned long pfn : upper_first ? std::vector<unsigned long>{hi, lo} : std::vector<unsigned long>{lo, hi})
			__free_one_page(&pages[pfn], pfn, zone, 9, MIGRATE_UNMOVABLE, 0);
		EXPECT_EQ(free_blocks(), (std::vector<std::pair<unsigned long, unsigned>>{{0x800, 10}}));
		EXPECT_FALSE(list_empty(&zone->free_area[10].free_list[MIGRATE_UNMOVABLE]));
		// The neighbouring order-10 block stays apart.
		__free_one_page(&pages[0xc00], 0xc00, zone, 10, MIGRATE_UNMOVABLE, 0);
		EXPECT_EQ(zone->free_area[10].nr_free, 2UL);
		TearDown();
	}
}

TEST_F(Buddy, BuddiesOfAnotherOrderOrZoneStayApart)
{
	__free_one_page(&pages[0x10], 0x10, zone, 2, MIGRATE_MOVABLE, 0);
	// Its buddy at 0x14 is free, but as two order-1 blocks.
	__free_one_page(&pages[0x14], 0x14, zone, 1, MIGRATE_MOVABLE, 0);
	EXPECT_EQ(free_blocks(), (std::vector<std::pair<unsigned long, unsigned>>{{0x10, 2}, {0x14, 1}}));
	// A buddy of the right order in another zone is not merged either.
	pages[0x20].flags = (pages[0x20].flags & ~(3UL << PAGE_ZONE_SHIFT)) | (ZONE_DMA << PAGE_ZONE_SHIFT);
	__free_one_page(&pages[0x20], 0x20, zone, 0, MIGRATE_MOVABLE, 0);
	pages[0x21].flags &= ~(3UL << PAGE_ZONE_SHIFT);
	pages[0x21].flags |= ZONE_NORMAL << PAGE_ZONE_SHIFT;
	__free_one_page(&pages[0x21], 0x21, zone, 0, MIGRATE_MOVABLE, 0);
	EXPECT_TRUE(PageBuddy(&pages[0x21]));
	EXPECT_EQ(buddy_order(&pages[0x21]), 0U);
}

TEST_F(Buddy, SmallUnmovableRequestsStealWithoutClaimingMovableBlocks)
{
	// One pageblock, almost all of it in use: a fallback cannot claim it.
	__free_one_page(&pages[0x40], 0x40, zone, 2, MIGRATE_MOVABLE, 0);
	bool can_claim = false;
	EXPECT_EQ(find_suitable_fallback(&zone->free_area[2], 2, MIGRATE_UNMOVABLE, false, &can_claim),
		  static_cast<int>(MIGRATE_MOVABLE));
	EXPECT_TRUE(can_claim); // unmovable requests may try to claim
	EXPECT_EQ(find_suitable_fallback(&zone->free_area[2], 2, MIGRATE_MOVABLE, false, &can_claim), -1);
	// A movable request of a small order could not claim an unmovable block.
	__free_one_page(&pages[0x400], 0x400, zone, 2, MIGRATE_UNMOVABLE, 0);
	EXPECT_EQ(find_suitable_fallback(&zone->free_area[2], 2, MIGRATE_MOVABLE, false, &can_claim),
		  static_cast<int>(MIGRATE_UNMOVABLE));
	EXPECT_FALSE(can_claim);
}

TEST_F(Buddy, WatermarkCheckHonoursReservesAndOrders)
{
	__free_memory_core_range(0x400, 0x800);
	zone->lowmem_reserve[ZONE_HIGHMEM] = 100;
	static const struct {
		unsigned order;
		unsigned long mark;
		int highest;
		unsigned flags;
		bool ok;
	} cases[] = {
		{0, 1000, ZONE_NORMAL, 0, true},
		{0, 1023, ZONE_NORMAL, 0, true},
		{0, 1024, ZONE_NORMAL, 0, false},
		{0, 1000, ZONE_HIGHMEM, 0, false},               // the lowmem reserve counts
		{0, 1600, ZONE_NORMAL, AF_MIN_RESERVE, true},     // half the minimum
		{10, 0, ZONE_NORMAL, 0, true},
		{0, 2000, ZONE_NORMAL, AF_MIN_RESERVE | AF_NON_BLOCK, true}, // and a quarter more
	};
	for (const auto &c : cases)
		EXPECT_EQ(zone_watermark_ok(zone, c.order, c.mark, c.highest, c.flags), c.ok)
			<< "order " << c.order << " mark " << c.mark << " highest " << c.highest;
}
} // namespace

namespace {
TEST_F(Buddy, CounterChangesFoldPastTheThreshold)
{
	zone->per_cpu_zonestats[0].stat_threshold = 4;
	const unsigned long base = zone_page_state(zone, NR_FREE_PAGES);
	mod_zone_page_state(zone, NR_FREE_PAGES, 3);
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), base);          // still this processor's
	EXPECT_EQ(zone_page_state_snapshot(zone, NR_FREE_PAGES), base + 3);
	mod_zone_page_state(zone, NR_FREE_PAGES, 2);                     // 5 > 4: folded
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), base + 5);
	// Increments fold with an overstep of half the threshold.
	for (int i = 0; i < 5; i++)
		__inc_zone_state(zone, NR_MLOCK);
	EXPECT_EQ(zone_page_state(zone, NR_MLOCK), 7UL);
	EXPECT_EQ(zone->per_cpu_zonestats[0].vm_stat_diff[NR_MLOCK], -2);
	EXPECT_TRUE(refresh_cpu_vm_stats(false));
	EXPECT_EQ(zone_page_state(zone, NR_MLOCK), 5UL);
	EXPECT_FALSE(refresh_cpu_vm_stats(false));
}
} // namespace
