// Dynamic queue limits: growth when the device starves, shrinking by the
// slack only after the hold time, the bounds, reset, and stall detection
// over the tick history.
#include <gtest/gtest.h>
#include <kavro/dynamic_queue_limits.h>
#include <kavro/jiffies.h>
#include "host_layer.h"

namespace {
class DqlTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		jiffies = 1000;
		dql_init(&d, 5);
	}
	struct dql d = {};
};

TEST_F(DqlTest, InitAndReset)
{
	EXPECT_EQ(d.limit_max, 0x70000000u);
	EXPECT_EQ(d.limit_min, 0u);
	EXPECT_EQ(d.hold_time, 5u);
	EXPECT_EQ(d.stall_thrs, 0);
	EXPECT_EQ(d.limit, 0u);
	EXPECT_EQ(d.min_slack, ~0U);
	EXPECT_EQ(d.history_newest, 1000u / 32);
	EXPECT_EQ(d.slack_window_start, 1000u);
	EXPECT_EQ(dql_avail(&d), 0);
}

TEST_F(DqlTest, StarvedQueueGrowsByWhatCompletedBeyondTheLastQueue)
{
	dql_queued(&d, 1000);
	EXPECT_LT(dql_avail(&d), 0);
	dql_completed(&d, 1000); // emptied while over the limit of 0
	EXPECT_EQ(d.limit, 1000u);
	EXPECT_EQ(d.last_over_limit, 0u); // the limit changed
	EXPECT_EQ(dql_avail(&d), 1000);

	// Over the limit by 500 with data still in flight: no change yet, the
	// excess is remembered.
	dql_queued(&d, 1500);
	dql_completed(&d, 500);
	EXPECT_EQ(d.limit, 1000u);
	EXPECT_EQ(d.last_over_limit, 500u);
	// The rest completes: starved, grown by the previous excess.
	dql_completed(&d, 1000);
	EXPECT_EQ(d.limit, 1500u);
	EXPECT_EQ(d.min_slack, ~0U);

	// A larger burst that empties: grown by what completed beyond the
	// previous queue total.
	dql_queued(&d, 4000);
	dql_completed(&d, 4000);
	EXPECT_EQ(d.limit, 1500u + 4000u);
	EXPECT_EQ(d.queue_bound, d.limit + d.completed_total);
}

TEST_F(DqlTest, LimitStaysWithinItsBounds)
{
	d.limit_max = 1200;
	dql_queued(&d, 5000);
	dql_completed(&d, 5000);
	EXPECT_EQ(d.limit, 1200u);
	d.limit_min = 3000;
	dql_queued(&d, 10);
	dql_completed(&d, 10);
	EXPECT_EQ(d.limit, 1200u); // the maximum wins over the minimum
	d.limit_max = 0x70000000;
	dql_queued(&d, 10);
	dql_completed(&d, 10);
	EXPECT_EQ(d.limit, 3000u);
}

TEST_F(DqlTest, BusyQueueShrinksOnlyAfterTheHoldTime)
{
	dql_queued(&d, 4000);
	dql_completed(&d, 4000);
	ASSERT_EQ(d.limit, 4000u);
	const unsigned long start = jiffies;

	// Keep 3000 bytes in flight, completing and queueing 1000 each tick:
	// the slack is 4000 - 2 * 1000.
	dql_queued(&d, 3000);
	dql_completed(&d, 1000);
	dql_queued(&d, 1000);
	for (unsigned long t = start; t <= start + 5; t++) {
		jiffies = t;
		dql_completed(&d, 1000);
		dql_queued(&d, 1000);
		EXPECT_EQ(d.limit, 4000u) << t - start;
	}
	EXPECT_EQ(d.min_slack, 2000u);
	jiffies = start + 6;
	dql_completed(&d, 1000);
	EXPECT_EQ(d.limit, 2000u);
	EXPECT_EQ(d.min_slack, ~0U);
	EXPECT_EQ(d.slack_window_start, start + 6);
}

TEST_F(DqlTest, TotalsMayWrap)
{
	d.queued_total = d.completed_total = d.prev_queued_total = 0xfffff000;
	d.queue_bound = 0xfffff000;
	dql_queued(&d, 0x2000); // the total wraps
	dql_completed(&d, 0x2000);
	EXPECT_EQ(d.limit, 0x2000u);
	EXPECT_EQ(d.completed_total, 0x1000u);
	EXPECT_EQ(dql_avail(&d), 0x2000);
}

TEST_F(DqlTest, ResetDoesNotLeaveTheQueueFull)
{
	// After a long run the completed total sits far from 0; the bound of
	// before must not survive the reset, or the queue would look full (or
	// unbounded) until a completion that never comes.
	d.queued_total = d.completed_total = d.prev_queued_total = 0x80000000;
	d.limit = 0x1000;
	d.queue_bound = 0x80001000;
	d.limit_min = 100;
	dql_reset(&d);
	EXPECT_EQ(dql_avail(&d), 100);
	dql_queued(&d, 50);
	EXPECT_EQ(dql_avail(&d), 50);
}

TEST_F(DqlTest, OverCompletionIsFatal)
{
	dql_queued(&d, 10);
	EXPECT_DEATH(dql_completed(&d, 11), "kernel BUG at");
}

TEST_F(DqlTest, StallsAreCountedFromTheHistory)
{
	d.stall_thrs = 10;
	jiffies = 1000;
	dql_queued(&d, 100);
	jiffies = 1005;
	dql_completed(&d, 50); // too soon to look for a stall
	EXPECT_EQ(d.stall_cnt, 0u);
	EXPECT_EQ(d.last_completion_tick, 1005u);

	jiffies = 1007;
	dql_queued(&d, 100);
	jiffies = 1037;
	dql_completed(&d, 100); // nothing completed for 32 ticks after the queue at 1007
	EXPECT_EQ(d.stall_cnt, 1u);
	EXPECT_EQ(d.stall_max, 30);
	EXPECT_EQ(d.last_completion_tick, 1037u);

	jiffies = 1038;
	dql_completed(&d, 50);
	EXPECT_EQ(d.stall_cnt, 1u);

	// Without a threshold nothing is looked at or recorded.
	d.stall_thrs = 0;
	jiffies = 2000;
	dql_queued(&d, 1);
	jiffies = 3000;
	dql_completed(&d, 1);
	EXPECT_EQ(d.stall_cnt, 1u);
	EXPECT_EQ(d.last_completion_tick, 1038u);
}

TEST_F(DqlTest, StaleHistoryIsClearedAsTheWindowMoves)
{
	d.stall_thrs = 10;
	dql_reset(&d);
	jiffies = 1000;
	dql_queued(&d, 10);
	dql_completed(&d, 10);
	jiffies = 1001;
	dql_queued(&d, 10);
	// 200 ticks later: the mark at 1001 would alias tick 1129 of the new window.
	jiffies = 1201;
	dql_queued(&d, 10);
	jiffies = 1231;
	dql_completed(&d, 10);
	EXPECT_EQ(d.stall_cnt, 1u);
	EXPECT_EQ(d.stall_max, 30);
}

TEST_F(DqlTest, VeryLongStallSaturates)
{
	d.stall_thrs = 10;
	dql_reset(&d);
	jiffies = 1001;
	dql_queued(&d, 10);
	jiffies = 1001 + 70000;
	dql_completed(&d, 5);
	EXPECT_EQ(d.stall_cnt, 1u);
	EXPECT_EQ(d.stall_max, 0xffff);
}
} // namespace
