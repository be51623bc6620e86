// The arithmetic of the multi-generation LRU: where a folio is born, which
// tier its accesses put it in, when the generations need aging and how
// much a pass scans, the zone order of eviction, the refault feedback that
// protects tiers, the shadow of an evicted folio and the enabled file.
#include <gtest/gtest.h>

#include <kavro/mm_lru_gen.h>

namespace {
TEST(LruGenBirth, YoungestForActiveSecondYoungestForAnonOldestWhenReclaiming)
{
	// Generations 5 (oldest) to 8 (newest), and 6 to 8 (three left).
	static const struct {
		unsigned long oldest, newest;
		bool active, anon, reclaim_io, reclaiming;
		unsigned long seq;
	} cases[] = {
		{5, 8, true, true, true, true, 8},    // active wins over everything
		{5, 8, false, true, false, false, 7}, // anonymous
		{5, 8, false, false, true, true, 7},  // dirty after reclaim saw it
		{5, 8, false, false, false, true, 5}, // put back by reclaim: the tail of the oldest
		{6, 8, false, false, false, false, 6}, // three generations: the oldest
		{5, 8, false, false, false, false, 6}, // four: the second oldest
	};
	for (const auto &c : cases)
		EXPECT_EQ(lru_gen_add_seq(c.oldest, c.newest, c.active, c.anon, c.reclaim_io, c.reclaiming), c.seq)
			<< c.oldest << " " << c.active << c.anon << c.reclaim_io << c.reclaiming;
}

TEST(LruGenTiers, AccessesClimbTheTiersAndTheFifthMarkIsRefsFour)
{
	// Marks: referenced, then workingset, then the counter 1, 2, 3.
	static const struct {
		unsigned int counter;
		bool workingset;
		unsigned int refs, tier;
	} cases[] = {
		{0, false, 0, 0}, {0, true, 1, 1}, {1, true, 2, 2}, {2, true, 3, 2}, {3, true, 4, 3}, {3, false, 3, 2},
	};
	for (const auto &c : cases) {
		const unsigned long flags = (static_cast<unsigned long>(c.counter) << LRU_REFS_PGOFF) | LRU_GEN_MASK | 1UL;
		const unsigned int refs = lru_refs_from_flags(flags, c.workingset);
		EXPECT_EQ(refs, c.refs) << c.counter;
		EXPECT_EQ(lru_tier_from_refs(refs), c.tier) << c.counter;
	}
	// The generation field holds the index plus one.
	EXPECT_EQ(lru_gen_from_flags(0), -1);
	EXPECT_EQ(lru_gen_from_flags(3UL << LRU_GEN_PGOFF | LRU_REFS_MASK), 2);
	EXPECT_EQ(lru_gen_from_seq(7), 3U);
}

TEST(LruGenAging, DueWithFewGenerationsOrLopsidedOnesAndNeverWithFour)
{
	static const struct {
		unsigned long oldest, newest;
		long pages[MAX_NR_GENS]; // by generation index
		bool age;
		unsigned long total;
	} cases[] = {
		// Two generations: aging first, nothing to scan.
		{2, 3, {0, 0, 50, 50}, true, 0},
		// Three (1, 2, 3): young 3 holds 10 of 100, old 1 holds 40.
		{1, 3, {0, 40, 50, 10}, false, 100},
		// Young above half.
		{1, 3, {0, 20, 29, 51}, true, 100},
		// Old below a quarter; exactly a quarter is enough.
		{1, 3, {0, 24, 66, 10}, true, 100},
		{1, 3, {0, 25, 65, 10}, false, 100},
		// Four generations (4..7): never, however lopsided; a negative
		// count (a racing update) counts as empty.
		{4, 7, {1, 1, 1, 97}, false, 100},
		{4, 7, {-3, 1, 1, 0}, false, 2},
	};
	for (const auto &c : cases) {
		unsigned long total;
		EXPECT_EQ(lru_gen_should_age(c.oldest, c.newest, c.pages, &total), c.age) << c.oldest << " " << c.newest;
		EXPECT_EQ(total, c.total) << c.oldest << " " << c.newest;
	}
}

TEST(LruGenPriority, JustEnoughOfTheInactiveFilePagesClampedToSixAndTwelve)
{
	static const struct {
		unsigned long inactive, want;
		int priority;
	} cases[] = {
		// Highest bit of the inactive pages less the bits of want - 1.
		{1UL << 20, 32, 12},   // 20 - 5: clamped
		{1UL << 16, 32, 11},   // 16 - 5
		{1UL << 16, 33, 10},   // 16 - 6
		{1UL << 12, 1024, 6},  // 12 - 10: clamped
		{0, 32, 6},
	};
	for (const auto &c : cases)
		EXPECT_EQ(lru_gen_initial_priority(c.inactive, c.want), c.priority) << c.inactive << " " << c.want;
}

TEST(LruGenEvictionOrder, HighestAllowedZoneFirstThenDownwardsThenWrapping)
{
	static const struct {
		unsigned int highest, order[4];
	} cases[] = {
		{3, {3, 2, 1, 0}},
		{1, {1, 0, 3, 2}},
		{0, {0, 3, 2, 1}},
	};
	for (const auto &c : cases)
		for (unsigned int step = 0; step < 4; step++)
			EXPECT_EQ(lru_gen_scan_zone(c.highest, step), c.order[step]) << c.highest << " " << step;
}

TEST(LruGenFeedback, TiersThatRefaultMoreThanTierZeroAreProtected)
{
	// Tier 0 refaulted 100 of 1000 evicted (gain 1 against gain 2).
	const struct lru_ctrl_pos sp = {100, 1000, 1};
	static const struct {
		unsigned long refaulted[MAX_NR_TIERS], total[MAX_NR_TIERS];
		unsigned int cutoff;
	} cases[] = {
		// Few refaults are always positive: everything may go.
		{{100, 31, 31, 31}, {1000, 40, 40, 40}, 3},
		// Tier 1 refaults 300 of 1000: 300*1032*1 > 101*1000*2 -> spared
		// from tier 1 up.
		{{100, 300, 0, 0}, {1000, 1000, 0, 0}, 0},
		// Tier 1 like tier 0 (100 of 1000): 100*1032 <= 101*2000;
		// tier 2 at 600 of 1000 is not.
		{{100, 100, 600, 0}, {1000, 1000, 1000, 0}, 1},
		// Exactly on the line counts as positive: 101*1032 = 101*516*2;
		// tier 2 just above it (196*1032 > 101*1001*2) is spared.
		{{100, 101, 196, 196}, {1000, 516, 1001, 1001}, 1},
	};
	for (const auto &c : cases) {
		struct lru_ctrl_pos pv[MAX_NR_TIERS];
		for (unsigned int t = 0; t < MAX_NR_TIERS; t++)
			pv[t] = {c.refaulted[t], c.total[t], 2};
		EXPECT_EQ(lru_tier_cutoff(&sp, pv), c.cutoff) << c.refaulted[1] << " " << c.refaulted[2];
	}
	// Products beyond 32 bits are compared exactly.
	const struct lru_ctrl_pos big_sp = {1000000, 4000000, 200};
	const struct lru_ctrl_pos big_pv = {3000000, 4000000, 1};
	EXPECT_FALSE(lru_ctrl_positive(&big_sp, &big_pv));
	const struct lru_ctrl_pos hot_sp = {3000000, 4000000, 1};
	const struct lru_ctrl_pos cool_pv = {10000, 4000000, 200};
	EXPECT_TRUE(lru_ctrl_positive(&hot_sp, &cool_pv));
}

TEST(LruGenShadow, RecentOnlyWhileTheOldestGenerationStaysAndRefsComeBack)
{
	static const struct {
		unsigned long oldest;
		unsigned int refs;
	} cases[] = {{0, 0}, {5, 1}, {9, 2}, {0x0fffffff, 4}, {0x12345678, 3}};
	for (const auto &c : cases) {
		const unsigned long token = lru_gen_shadow_token(c.oldest, c.refs);
		// Stored as a value entry: 30 bits of token, the working-set bit
		// for any access, and the value tag.
		const unsigned long shadow = ((token & 0x3fffffffUL) << 2) | (c.refs ? 2UL : 0UL) | 1UL;
		EXPECT_TRUE(lru_gen_shadow_recent(shadow, c.oldest)) << c.oldest;
		EXPECT_FALSE(lru_gen_shadow_recent(shadow, c.oldest + 1)) << c.oldest;
		EXPECT_EQ(lru_gen_shadow_refs(shadow), c.refs) << c.oldest;
	}
}
} // namespace
