// High-resolution timers in low-resolution mode: run from the tick against
// a modelled monotonic clock.
#include <gtest/gtest.h>

#include <kavro/container_of.h>
#include <kavro/hrtimer.h>

#include "bits_services.h"
#include "hwaccess_services.h"
#include "time_services.h"

using host::set_ktime;

namespace {
struct probe {
	struct hrtimer timer;
	int order;
	ktime_t restart_interval;
};
int run_counter;

enum hrtimer_restart probe_fn(struct hrtimer *t)
{
	struct probe *p = container_of(t, struct probe, timer);
	p->order = ++run_counter;
	if (p->restart_interval) {
		hrtimer_forward(t, ktime_get(), p->restart_interval);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

class Hrtimers : public testing::Test {
protected:
	void SetUp() override
	{
		set_ktime(1000000000);
		run_counter = 0;
		hrtimers_init();
	}
};
} // namespace

TEST_F(Hrtimers, ExpireInOrderOfExpiryAcrossClocks)
{
	struct probe p[4] = {};
	const ktime_t at[4] = {1300, 1100, 1200, 1100};
	for (int i = 0; i < 4; i++) {
		hrtimer_init(&p[i].timer, i == 3 ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		p[i].timer.function = probe_fn;
	}
	host_tk.offs_real = 0;
	for (int i = 0; i < 4; i++)
		hrtimer_start(&p[i].timer, 1000000000 + at[i], HRTIMER_MODE_ABS);
	EXPECT_TRUE(hrtimer_active(&p[0].timer));

	set_ktime(1000001150);
	hrtimer_run_queues();
	EXPECT_EQ(p[0].order, 0);
	EXPECT_EQ(p[2].order, 0);
	EXPECT_NE(p[1].order, 0);
	EXPECT_NE(p[3].order, 0);
	set_ktime(1000002000);
	hrtimer_run_queues();
	EXPECT_EQ(p[2].order, 3);
	EXPECT_EQ(p[0].order, 4);
	EXPECT_FALSE(hrtimer_active(&p[0].timer));
	EXPECT_EQ(hrtimer_try_to_cancel(&p[0].timer), 0);
}

TEST_F(Hrtimers, SlackLetsEarlierSoftExpiryRun)
{
	struct probe p = {};
	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.timer.function = probe_fn;
	hrtimer_start_range_ns(&p.timer, 500, 1000, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_softexpires(&p.timer), 1000000500);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), 1000001500);
	set_ktime(1000000600);
	hrtimer_run_queues();
	EXPECT_EQ(p.order, 1);

	// A relative expiry that overflows makes both expiries the limit.
	hrtimer_start_range_ns(&p.timer, KTIME_MAX - 10, 5, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_softexpires(&p.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
	// Slack past the limit saturates the hard expiry only.
	hrtimer_start_range_ns(&p.timer, KTIME_MAX - 10, 100, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_softexpires(&p.timer), KTIME_MAX - 10);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
}

TEST_F(Hrtimers, ForwardCountsOverruns)
{
	struct hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);

	hrtimer_set_expires(&t, 1000);
	EXPECT_EQ(hrtimer_forward(&t, 999, 100), 0u); // not expired yet
	// now exactly at expiry + 3 intervals: 4 overruns, expiry after now.
	hrtimer_set_expires(&t, 1000);
	EXPECT_EQ(hrtimer_forward(&t, 1000 + 3 * 30000000, 30000000), 4u);
	EXPECT_EQ(hrtimer_get_expires(&t), 1000 + 4 * 30000000);
	// Intervals below the resolution (10 ms in low-resolution mode).
	hrtimer_set_expires(&t, 0);
	EXPECT_EQ(hrtimer_forward(&t, 5, 0), 1u);
	EXPECT_EQ(hrtimer_get_expires(&t), 10000000);

	EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 2), KTIME_MAX);
	EXPECT_EQ(__ktime_divns(-7000000000000LL, 3), -2333333333333LL);
	EXPECT_EQ(__ktime_divns(1LL << 62, 1LL << 40), 1LL << 22);
}

TEST_F(Hrtimers, RestartingCallbackIsQueuedOnce)
{
	struct probe p = {};
	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	p.timer.function = probe_fn;
	p.restart_interval = 20000000;
	hrtimer_start(&p.timer, 1010000000, HRTIMER_MODE_ABS);
	set_ktime(1015000000);
	hrtimer_run_queues();
	EXPECT_EQ(p.order, 1);
	EXPECT_TRUE(hrtimer_is_queued(&p.timer));
	EXPECT_EQ(hrtimer_get_expires(&p.timer), 1030000000);
	set_ktime(1031000000);
	hrtimer_run_queues();
	EXPECT_EQ(p.order, 2);
	EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
	EXPECT_FALSE(hrtimer_active(&p.timer));
}

// A processor going down hands its queued timers to the first active one,
// which runs them in order.
TEST_F(Hrtimers, DyingProcessorHandsItsTimersOver)
{
	struct probe p[3] = {};
	hrtimers_prepare_cpu(1);
	hrtimers_cpu_starting(1);
	host::set_this_cpu(1);
	host_tk.offs_real = 0;
	for (int i = 0; i < 3; i++) {
		hrtimer_init(&p[i].timer, i == 1 ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		p[i].timer.function = probe_fn;
		hrtimer_start(&p[i].timer, 1000000000 + 3000 - 1000 * i, HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED);
	}
	struct hrtimer_cpu_base *dying = hrtimer_this_cpu_base();
	EXPECT_EQ(p[0].timer.base->cpu_base, dying);

	EXPECT_EQ(hrtimers_cpu_dying(1), 0);
	EXPECT_FALSE(dying->online);
	EXPECT_EQ(dying->active_bases, 0u);
	host::set_this_cpu(0);
	struct hrtimer_cpu_base *target = hrtimer_this_cpu_base();
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(hrtimer_is_queued(&p[i].timer)) << i;
		EXPECT_EQ(p[i].timer.base, &target->clock_base[i == 1 ? 1 : 0]) << i;
	}
	for (ktime_t t : {1000001500, 1000002500, 1000003500}) {
		set_ktime(t);
		hrtimer_run_queues();
	}
	EXPECT_EQ(p[2].order, 1);
	EXPECT_EQ(p[1].order, 2);
	EXPECT_EQ(p[0].order, 3);
}
