// The arithmetic of reclaim: the active/inactive balance, the shadow entry
// of an evicted folio, the refault distance and the clock's bucket size.
#include <gtest/gtest.h>

#include <kavro/swap.h>

namespace {
TEST(InactiveRatio, IsTheRootOfTenTimesTheGigabytes)
{
	static const struct {
		unsigned long pages, ratio;
	} cases[] = {
		{0, 1}, {(1UL << 18) - 1, 1}, {1UL << 18, 3}, {2UL << 18, 4}, {10UL << 18, 10}, {100UL << 18, 31},
	};
	for (const auto &c : cases)
		EXPECT_EQ(inactive_ratio(c.pages), c.ratio) << c.pages;
}

TEST(ShadowEntry, KeepsThirtyBitsOfClockAndTheWorkingsetBit)
{
	static const struct {
		unsigned long eviction;
		bool workingset;
		unsigned long kept;
	} cases[] = {
		{0, false, 0}, {12345, true, 12345}, {0x3fffffff, false, 0x3fffffff}, {0x40000005, true, 5},
	};
	for (const auto &c : cases) {
		void *shadow = pack_shadow(c.eviction, c.workingset);
		EXPECT_EQ(reinterpret_cast<unsigned long>(shadow) & 1, 1UL);
		unsigned long eviction;
		bool workingset;
		unpack_shadow(shadow, &eviction, &workingset);
		EXPECT_EQ(eviction, c.kept);
		EXPECT_EQ(workingset, c.workingset);
	}
}

TEST(RefaultDistance, RecentWhenWithinTheWorkingSetAcrossWrap)
{
	static const struct {
		unsigned long clock, eviction, size;
		bool recent;
	} cases[] = {
		{100, 100, 0, true},   // nothing happened since
		{150, 100, 50, true},  // exactly the active list
		{151, 100, 50, false}, // one page more
		// The clock wrapped past 30 bits since the eviction.
		{(1UL << 30) + 10, (1UL << 30) - 10, 20, true},
		{(1UL << 30) + 10, (1UL << 30) - 10, 19, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(refault_distance_recent(c.clock, c.eviction, c.size), c.recent) << c.clock << " " << c.eviction;
}

TEST(BucketOrder, ThirtyBitsSpanTwiceTheMemory)
{
	static const struct {
		unsigned long pages;
		unsigned int max_order, bucket_order;
	} cases[] = {
		{1UL << 16, 16, 0}, {(1UL << 16) + 1, 17, 0}, {1UL << 30, 30, 0}, {(1UL << 30) + 1, 31, 1},
	};
	for (const auto &c : cases) {
		unsigned int max_order;
		EXPECT_EQ(workingset_bucket_order(c.pages, &max_order), c.bucket_order);
		EXPECT_EQ(max_order, c.max_order);
	}
}
} // namespace
