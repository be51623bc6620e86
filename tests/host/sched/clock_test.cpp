// The scheduler clock in its filtered (unstable) mode: never backwards on a
// processor, at most one tick ahead of the last tick's global time.
#include <gtest/gtest.h>

#include "../../../kernel/scheduler/sched.h"
#include "bits_services.h"
#include "sched_services.h"

namespace {

constexpr u64 MS = 1000000;

TEST(SchedClock, FilteredClockNeverGoesBackAndStaysNearTheTick)
{
	host::set_this_cpu(0);
	host::advance_sched_clock(1000 * MS);
	sched_init(); // the clock runs, filtered
	sched_clock_tick();
	u64 t0 = sched_clock_cpu(0);

	host::advance_sched_clock(3 * MS);
	u64 t1 = sched_clock_cpu(0);
	EXPECT_EQ(t1 - t0, 3 * MS);

	// The raw clock jumps back: the clock holds.
	host::set_sched_clock(sched_clock() - 2 * MS);
	EXPECT_EQ(sched_clock_cpu(0), t1);
	host::advance_sched_clock(2 * MS);

	// It races ahead without a tick: capped one tick past the last one.
	host::advance_sched_clock(50 * MS);
	EXPECT_EQ(sched_clock_cpu(0), t0 + TICK_NSEC);
	// The next tick catches up.
	sched_clock_tick();
	EXPECT_EQ(sched_clock_cpu(0), t0 + 53 * MS);
}

TEST(SchedClock, ReadingAProcessorAheadRaisesTheLocalClock)
{
	host::set_this_cpu(1);
	sched_clock_tick();
	u64 before = sched_clock_cpu(1);
	host::set_this_cpu(0);
	sched_clock_tick();
	host::advance_sched_clock(5 * MS);
	u64 local0 = sched_clock_cpu(0);
	// Processor 1 is read from processor 0: both end at the later value.
	u64 remote = sched_clock_cpu(1);
	EXPECT_GE(remote, local0);
	EXPECT_GE(remote, before);
	host::set_this_cpu(1);
	EXPECT_GE(sched_clock_cpu(1), remote);
	host::set_this_cpu(0);
}

} // namespace
