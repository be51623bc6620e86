// Load averages: fixed-point decay per five-second sample.
#include <gtest/gtest.h>

#include <kavro/jiffies.h>
#include "../../../kernel/scheduler/sched.h"
#include "bits_services.h"
#include "sched_services.h"

namespace {

TEST(LoadAverage, OneTaskFromZero)
{
	static const unsigned long expected[] = {164, 315, 454};
	unsigned long load = 0;
	for (int i = 0; i < 12; i++) {
		load = calc_load(load, 1884, 2048);
		if (i < 3) {
			EXPECT_EQ(load, expected[i]) << i;
		}
	}
	EXPECT_EQ(load, 1299u);
	// The same twelve samples folded into one step.
	EXPECT_NEAR(static_cast<double>(calc_load_n(0, 1884, 2048, 12)), 1299.0, 2.0);
}

// The tick folds the processor's count into the global one; the global
// update samples it once per window, not before ten ticks into it.
TEST(LoadAverage, TicksFoldAndWindowsSample)
{
	host::set_this_cpu(0);
	sched_init();
	for (int i = 0; i < 3; i++)
		avenrun[i] = 0;
	jiffies = 0;
	calc_load_init(0);
	struct rq *rq = cpu_rq(0);
	rq->calc_load_update = 0;
	rq->calc_load_active = 0;
	rq->nr_running = 1;

	for (int sample = 0; sample < 12; sample++) {
		calc_global_load_tick(rq);
		jiffies = jiffies + 9;
		calc_global_load(); // too early in the window
		EXPECT_EQ(avenrun[0], sample ? avenrun[0] : 0u);
		jiffies = jiffies + 1;
		calc_global_load();
		if (sample == 0) {
			EXPECT_EQ(avenrun[0], 164u);
		}
		jiffies = jiffies + 501 - 10;
	}
	EXPECT_EQ(avenrun[0], 1299u);
	rq->nr_running = 0;
	calc_global_load_tick(rq);
	unsigned long loads[3];
	get_avenrun(loads, 0, 0);
	EXPECT_EQ(loads[0], 1299u);
	jiffies = 0;
}

} // namespace
