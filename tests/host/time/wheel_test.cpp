// The timer wheel, simulated by advancing jiffies and running the softirq.
#include <gtest/gtest.h>
#include <kavro/preempt.h>

#include <kavro/container_of.h>
#include <kavro/jiffies.h>
#include <kavro/timer.h>

#include "host_layer.h"
#include "time_services.h"

namespace {
struct probe {
	struct timer_list timer;
	int runs;
	unsigned long ran_at;
	bool rearm;
};

void probe_fn(struct timer_list *t)
{
	struct probe *p = container_of(t, struct probe, timer);
	p->runs++;
	p->ran_at = jiffies;
	if (p->rearm) {
		p->rearm = false;
		mod_timer(t, jiffies);
	}
}

class Wheel : public testing::Test {
protected:
	void SetUp() override
	{
		jiffies = 0xffffff00ul; // close to the wrap of the low word
		init_timers();
	}
	// One tick after another, running due timers as the softirq would.
	void tick(unsigned long n)
	{
		while (n--) {
			host_advance_jiffies(1);
			run_timer_softirq();
		}
	}
};
} // namespace

TEST_F(Wheel, LevelZeroRunsOneTickAfterExpiry)
{
	struct probe p = {};
	timer_setup(&p.timer, probe_fn, 0);
	unsigned long start = jiffies;

	EXPECT_EQ(mod_timer(&p.timer, start), 0);
	tick(1);
	EXPECT_EQ(p.runs, 1);
	EXPECT_EQ(p.ran_at, start + 1);

	EXPECT_EQ(mod_timer(&p.timer, jiffies + 10), 0);
	unsigned long expiry = jiffies + 10;
	tick(10);
	EXPECT_EQ(p.runs, 1);
	tick(1);
	EXPECT_EQ(p.runs, 2);
	EXPECT_EQ(p.ran_at, expiry + 1);
	EXPECT_FALSE(timer_pending(&p.timer));
}

TEST_F(Wheel, CoarseLevelsFireLateWithinTheirGranularityNeverEarly)
{
	// A second ahead lands on level 1: 101 to 108 ticks later.
	struct {
		unsigned long ahead, latest;
	} cases[] = {{62, 63}, {100, 108}, {600, 600 + 64}, {5000, 5000 + 512}};
	for (auto c : cases) {
		struct probe p = {};
		timer_setup(&p.timer, probe_fn, 0);
		unsigned long start = jiffies;
		mod_timer(&p.timer, start + c.ahead);
		tick(c.ahead);
		EXPECT_EQ(p.runs, 0) << c.ahead;
		unsigned long waited = c.ahead;
		while (!p.runs && waited < c.latest + 10) {
			tick(1);
			waited++;
		}
		EXPECT_EQ(p.runs, 1) << c.ahead;
		EXPECT_GT(waited, c.ahead) << c.ahead;
		EXPECT_LE(waited, c.latest) << c.ahead;
	}
}

TEST_F(Wheel, ArmingResultsAndShortcuts)
{
	struct probe p = {};
	timer_setup(&p.timer, probe_fn, 0);
	unsigned long j = jiffies;

	EXPECT_EQ(mod_timer_pending(&p.timer, j + 5), 0);
	EXPECT_FALSE(timer_pending(&p.timer));
	EXPECT_EQ(timer_reduce(&p.timer, j + 50), 0); // inactive: armed
	EXPECT_TRUE(timer_pending(&p.timer));
	EXPECT_EQ(mod_timer(&p.timer, j + 50), 1);     // same expiry
	EXPECT_EQ(timer_reduce(&p.timer, j + 60), 1);  // later: left alone
	EXPECT_EQ(p.timer.expires, j + 50);
	EXPECT_EQ(timer_reduce(&p.timer, j + 20), 1);
	EXPECT_EQ(p.timer.expires, j + 20);
	EXPECT_EQ(mod_timer_pending(&p.timer, j + 30), 1);
	EXPECT_EQ(timer_delete(&p.timer), 1);
	EXPECT_EQ(timer_delete(&p.timer), 0);
	tick(40);
	EXPECT_EQ(p.runs, 0);

	// Far timers are cut to the wheel's capacity: they run once the
	// longest timeout the wheel holds (130023424 ticks) has passed, in the
	// last level's bucket (2^21 ticks wide), not at their own expiry.
	for (unsigned long ahead : {1ul << 30, 132120576ul}) {
		SCOPED_TRACE(ahead);
		const int runs = p.runs;
		EXPECT_EQ(mod_timer(&p.timer, jiffies + ahead), 0);
		EXPECT_TRUE(timer_pending(&p.timer));
		host_advance_jiffies(130023424 - 1);
		run_timer_softirq();
		EXPECT_EQ(p.runs, runs);
		EXPECT_TRUE(timer_pending(&p.timer));
		host_advance_jiffies(132120576 - 130023424 + 1);
		run_timer_softirq();
		EXPECT_EQ(p.runs, runs + 1);
		EXPECT_FALSE(timer_pending(&p.timer));
	}
	EXPECT_EQ(mod_timer(&p.timer, jiffies + (1ul << 30)), 0);
	EXPECT_EQ(try_to_del_timer_sync(&p.timer), 1);
	EXPECT_EQ(try_to_del_timer_sync(&p.timer), 0);

	// A shut-down timer cannot be armed again.
	timer_shutdown(&p.timer);
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 3), 0);
	EXPECT_FALSE(timer_pending(&p.timer));
	add_timer_on(&p.timer, 0);
	EXPECT_FALSE(timer_pending(&p.timer));
}

// A callback deleting its own timer: it is running, so the delete that
// does not wait says so (-1) and leaves a re-armed timer queued.
namespace {
int self_delete_result;
void self_delete_fn(struct timer_list *t)
{
	mod_timer(t, jiffies + 5);
	self_delete_result = try_to_del_timer_sync(t);
}
} // namespace

TEST_F(Wheel, DeletingARunningTimerWithoutWaitingFails)
{
	struct timer_list t;
	timer_setup(&t, self_delete_fn, 0);
	self_delete_result = 7;
	mod_timer(&t, jiffies);
	tick(1);
	EXPECT_EQ(self_delete_result, -1);
	EXPECT_TRUE(timer_pending(&t));
	EXPECT_EQ(try_to_del_timer_sync(&t), 1);
}

// A callback that leaves the preemption count raised is reported once and the
// count is put back.
namespace {
void leaky_fn(struct timer_list *) { __preempt_count_add(1); }
} // namespace

TEST_F(Wheel, PreemptLeakInCallbackIsReportedAndRepaired)
{
	struct timer_list t;
	timer_setup(&t, leaky_fn, 0);
	const unsigned int before = preempt_count();
	const int warnings = host::warn_count();
	mod_timer(&t, jiffies);
	tick(1);
	EXPECT_EQ(preempt_count(), before);
	EXPECT_EQ(host::warn_count(), warnings + 1);
	mod_timer(&t, jiffies);
	tick(1);
	EXPECT_EQ(preempt_count(), before);
	EXPECT_EQ(host::warn_count(), warnings + 1) << "reported once";
}

TEST_F(Wheel, CallbackRearmsForTheNextTick)
{
	struct probe p = {};
	timer_setup(&p.timer, probe_fn, 0);
	p.rearm = true;
	mod_timer(&p.timer, jiffies + 3);
	tick(4);
	EXPECT_EQ(p.runs, 1);
	EXPECT_TRUE(timer_pending(&p.timer));
	tick(1);
	EXPECT_EQ(p.runs, 2);
	EXPECT_FALSE(timer_pending(&p.timer));
}

TEST_F(Wheel, ManyTimersAcrossLevelsRunInTime)
{
	static struct probe probes[200];
	unsigned long start = jiffies;
	for (unsigned int i = 0; i < 200; i++) {
		probes[i] = {};
		timer_setup(&probes[i].timer, probe_fn, 0);
		mod_timer(&probes[i].timer, start + 1 + i * 37 % 3000);
	}
	tick(3000 + 64 + 2);
	for (unsigned int i = 0; i < 200; i++) {
		unsigned long expiry = start + 1 + i * 37 % 3000;
		ASSERT_EQ(probes[i].runs, 1) << i;
		EXPECT_GT(probes[i].ran_at - start, expiry - start) << i;
		EXPECT_LE(probes[i].ran_at - expiry, 64u) << i;
	}
}

TEST_F(Wheel, RoundingToWholeSeconds)
{
	jiffies = 1000;
	EXPECT_EQ(__round_jiffies(1224, 0), 1200u);
	EXPECT_EQ(__round_jiffies(1225, 0), 1300u);
	EXPECT_EQ(__round_jiffies_up(1201, 0), 1300u);
	// Processor 2 is skewed 6 ticks early.
	EXPECT_EQ(__round_jiffies(1260, 2), 1294u);
	// Never in the past: the input comes back.
	EXPECT_EQ(__round_jiffies(1010, 0), 1010u);
	EXPECT_EQ(__round_jiffies_relative(224, 0), 200u);
}
