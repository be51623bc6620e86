// Per-CPU reference counts: per-CPU gets and puts, the fold into atomic
// mode after a grace period, kill, resurrection and exit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/container_of.h>
#include <kavro/percpu-refcount.h>
#include "bits_services.h"
#include "hashq_services.h"
#include "host_layer.h"
#include "refs_services.h"

namespace {

// An object guarded by a per-CPU reference, with a record of what the
// reference did to it.
struct object {
	struct percpu_ref ref;
	int released = 0;
	std::vector<std::string> events;
	bool exit_on_release = false;
};

object *obj_of(struct percpu_ref *ref) { return container_of(ref, struct object, ref); }

void release(struct percpu_ref *ref)
{
	object *o = obj_of(ref);
	o->released++;
	o->events.push_back("release");
	if (o->exit_on_release)
		percpu_ref_exit(ref);
}

void confirm(struct percpu_ref *ref) { obj_of(ref)->events.push_back("confirm"); }

unsigned long flags_of(const struct percpu_ref &ref) { return ref.counter_word & __PERCPU_REF_ATOMIC_DEAD; }
long shared_count(const struct percpu_ref &ref) { return atomic_long_read(&ref.data->count); }

int occurrences(const char *needle)
{
	std::string log = host::printk_log();
	int n = 0;
	for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
		n++;
	return n;
}

class PercpuRef : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::printk_clear();
		host::set_this_cpu(0);
		percpu_before = host::percpu_live();
		alloc_before = host::live_allocations();
	}
	void TearDown() override
	{
		host::rcu_grace_period();
		host::set_this_cpu(0);
		host::set_schedule_hook(nullptr);
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::percpu_live(), percpu_before) << "per-CPU counter leaked";
		EXPECT_EQ(host::live_allocations(), alloc_before) << "shared data leaked";
	}
	long percpu_before = 0, alloc_before = 0;
};

TEST_F(PercpuRef, LiveCountsStayPerCpuUntilTheKillIsFolded)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	EXPECT_EQ(flags_of(o.ref), 0u);
	EXPECT_EQ(static_cast<unsigned long>(shared_count(o.ref)), 0x80000001UL) << "bias plus the initial reference";

	host::set_this_cpu(1);
	percpu_ref_get(&o.ref);
	percpu_ref_get_many(&o.ref, 2);
	host::set_this_cpu(2);
	percpu_ref_put_many(&o.ref, 2); // this processor's counter goes below zero
	EXPECT_TRUE(percpu_ref_tryget_live(&o.ref));
	percpu_ref_put(&o.ref);
	EXPECT_EQ(static_cast<unsigned long>(shared_count(o.ref)), 0x80000001UL) << "live gets and puts never touch the shared count";
	EXPECT_FALSE(percpu_ref_is_zero(&o.ref));

	percpu_ref_kill_and_confirm(&o.ref, confirm);
	EXPECT_TRUE(percpu_ref_is_dying(&o.ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&o.ref));
	EXPECT_TRUE(o.events.empty()) << "nothing is decided before the grace period";

	EXPECT_GE(host::rcu_grace_period(), 1);
	ASSERT_EQ(o.events, std::vector<std::string>{"confirm"});
	EXPECT_EQ(shared_count(o.ref), 1) << "the reference still held on processor 1";
	EXPECT_EQ(o.ref.counter_word, __PERCPU_REF_ATOMIC_DEAD) << "the counter is freed without re-initialisation";
	EXPECT_EQ(host::percpu_live(), percpu_before);

	EXPECT_TRUE(percpu_ref_tryget(&o.ref)) << "a plain tryget works while the count is not zero";
	percpu_ref_put(&o.ref);
	percpu_ref_put(&o.ref);
	EXPECT_EQ(o.released, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
	EXPECT_FALSE(percpu_ref_tryget(&o.ref));

	percpu_ref_exit(&o.ref);
	EXPECT_EQ(o.ref.counter_word, __PERCPU_REF_ATOMIC_DEAD) << "final count 0 kept in the word";
	EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
	EXPECT_EQ(o.ref.data, nullptr);
}

TEST_F(PercpuRef, StartDeadThenReinit)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	EXPECT_EQ(flags_of(o.ref), __PERCPU_REF_ATOMIC_DEAD);
	EXPECT_EQ(shared_count(o.ref), 0);
	EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
	EXPECT_FALSE(percpu_ref_tryget(&o.ref));

	percpu_ref_reinit(&o.ref);
	EXPECT_EQ(flags_of(o.ref), 0u) << "back to per-CPU mode";
	EXPECT_EQ(static_cast<unsigned long>(shared_count(o.ref)), 0x80000001UL) << "with one reference";
	EXPECT_EQ(host::warn_count(), 0);

	// A dead-started reference may be killed and revived again and again.
	for (int round = 0; round < 2; round++) {
		percpu_ref_kill(&o.ref);
		host::rcu_grace_period();
		EXPECT_EQ(o.released, round + 1);
		EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
		percpu_ref_reinit(&o.ref);
		EXPECT_FALSE(percpu_ref_is_zero(&o.ref));
	}
	percpu_ref_kill(&o.ref);
	host::rcu_grace_period();
	percpu_ref_exit(&o.ref);
}

TEST_F(PercpuRef, KillingTwiceWarnsOnceAndStillDropsAReference)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	percpu_ref_get(&o.ref);
	percpu_ref_kill(&o.ref);
	host::rcu_grace_period();
	EXPECT_EQ(shared_count(o.ref), 1);
	EXPECT_EQ(host::warn_count(), 0);

	percpu_ref_kill(&o.ref);
	EXPECT_EQ(occurrences("percpu_ref_kill_and_confirm called more than once on "), 1);
	EXPECT_EQ(o.released, 1) << "the second kill dropped the last reference";
	percpu_ref_exit(&o.ref);
}

// A release function may end the reference; the kill that drops the last
// reference must not hold the switch lock then.
TEST_F(PercpuRef, ReleaseMayExitDuringKill)
{
	object o;
	o.exit_on_release = true;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	EXPECT_EQ(flags_of(o.ref), __PERCPU_REF_ATOMIC);

	percpu_ref_kill_and_confirm(&o.ref, confirm);
	EXPECT_EQ(o.events, (std::vector<std::string>{"confirm", "release"})) << "already atomic: confirmed at once";
	EXPECT_EQ(o.ref.data, nullptr);
	EXPECT_EQ(o.ref.counter_word, __PERCPU_REF_ATOMIC_DEAD);
	EXPECT_EQ(host::rcu_pending(), 0);
}

TEST_F(PercpuRef, SwitchingModesKeepsTheCount)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		host::set_this_cpu(cpu);
		percpu_ref_get_many(&o.ref, cpu + 1);
	}

	percpu_ref_switch_to_atomic_sync(&o.ref);
	EXPECT_EQ(flags_of(o.ref), __PERCPU_REF_ATOMIC);
	EXPECT_EQ(shared_count(o.ref), 11) << "1 + 1 + 2 + 3 + 4";
	EXPECT_FALSE(percpu_ref_is_dying(&o.ref));
	EXPECT_TRUE(percpu_ref_tryget_live(&o.ref));
	percpu_ref_put_many(&o.ref, 2);

	percpu_ref_switch_to_percpu(&o.ref);
	EXPECT_EQ(flags_of(o.ref), 0u);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(*per_cpu_ptr(reinterpret_cast<unsigned long *>(o.ref.counter_word), cpu), 0UL);
	EXPECT_EQ(static_cast<unsigned long>(shared_count(o.ref)), 0x80000000UL + 10);

	// Forced atomic mode survives a resurrection.
	percpu_ref_switch_to_atomic_sync(&o.ref);
	percpu_ref_kill(&o.ref);
	percpu_ref_resurrect(&o.ref);
	EXPECT_EQ(flags_of(o.ref), __PERCPU_REF_ATOMIC);
	EXPECT_EQ(shared_count(o.ref), 10);
	percpu_ref_switch_to_percpu(&o.ref);

	// Dropping the nine extra references and the initial one releases, once.
	host::set_this_cpu(3);
	percpu_ref_put_many(&o.ref, 9);
	percpu_ref_kill(&o.ref);
	EXPECT_EQ(o.released, 0);
	host::rcu_grace_period();
	EXPECT_EQ(o.released, 1);
	EXPECT_EQ(host::warn_count(), 0);
	percpu_ref_exit(&o.ref);
}

TEST_F(PercpuRef, SwitchWaitsForTheSwitchInProgress)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	percpu_ref_switch_to_atomic(&o.ref, confirm);
	EXPECT_NE(o.ref.data->confirm_fn, nullptr);

	const long sleeps = host::schedule_calls();
	percpu_ref_switch_to_percpu(&o.ref);
	EXPECT_GT(host::schedule_calls(), sleeps) << "the second switch slept until the first was confirmed";
	EXPECT_EQ(o.events, std::vector<std::string>{"confirm"});
	EXPECT_EQ(flags_of(o.ref), 0u);
	EXPECT_EQ(static_cast<unsigned long>(shared_count(o.ref)), 0x80000001UL);

	percpu_ref_kill(&o.ref);
	host::rcu_grace_period();
	EXPECT_EQ(o.released, 1);
	percpu_ref_exit(&o.ref);
}

// A reference switched to atomic mode without re-initialisation loses its
// counter, but it is not dead: lookups still succeed.
TEST_F(PercpuRef, SwitchWithoutReinitStaysLive)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	percpu_ref_switch_to_atomic_sync(&o.ref);
	EXPECT_EQ(o.ref.counter_word, static_cast<unsigned long>(__PERCPU_REF_ATOMIC));
	EXPECT_FALSE(percpu_ref_is_dying(&o.ref));
	EXPECT_TRUE(percpu_ref_tryget_live(&o.ref));
	percpu_ref_put(&o.ref);

	percpu_ref_kill(&o.ref);
	EXPECT_EQ(host::warn_count(), 0) << "a first kill is no repeat";
	EXPECT_EQ(o.released, 1);
	percpu_ref_exit(&o.ref);
}

TEST_F(PercpuRef, UnderflowAfterFoldIsReported)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	struct percpu_ref_shared *data = o.ref.data;
	const long dumps = host::mem_dump_calls();
	percpu_ref_put_many(&o.ref, 3); // two more than were taken

	percpu_ref_kill(&o.ref);
	host::rcu_grace_period();
	EXPECT_EQ(occurrences("percpu ref ("), 1);
	EXPECT_EQ(occurrences(") <= 0 (-2) after switching to atomic"), 1);
	EXPECT_EQ(occurrences("percpu_ref_switch_to_atomic_rcu: percpu_ref_switch_to_atomic_rcu(): percpu_ref underflow"), 1);
	EXPECT_EQ(host::mem_dump_calls(), dumps + 1);
	EXPECT_EQ(host::last_mem_dump(), data);
	EXPECT_EQ(o.released, 0) << "an underflowed count never releases";
	percpu_ref_exit(&o.ref);
	EXPECT_EQ(o.ref.counter_word, (static_cast<unsigned long>(-3) << __PERCPU_REF_FLAG_BITS) | __PERCPU_REF_ATOMIC_DEAD);
}

TEST_F(PercpuRef, ExitKeepsTheFinalCountAndIsSafeTwice)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_get_many(&o.ref, 4);
	percpu_ref_exit(&o.ref);
	EXPECT_EQ(o.ref.counter_word, (5UL << __PERCPU_REF_FLAG_BITS) | __PERCPU_REF_ATOMIC_DEAD);
	EXPECT_FALSE(percpu_ref_is_zero(&o.ref));

	percpu_ref_exit(&o.ref);
	EXPECT_EQ(o.ref.counter_word, (5UL << __PERCPU_REF_FLAG_BITS) | __PERCPU_REF_ATOMIC_DEAD);
	EXPECT_EQ(o.released, 0);
}

TEST_F(PercpuRef, MisusedResurrectionWarns)
{
	object o;
	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	int warns = host::warn_count();
	percpu_ref_resurrect(&o.ref); // neither dead nor atomic
	EXPECT_EQ(host::warn_count(), warns + 2);
	EXPECT_EQ(flags_of(o.ref), 0u);
	percpu_ref_put(&o.ref);

	percpu_ref_get(&o.ref);
	percpu_ref_kill(&o.ref);
	host::rcu_grace_period();
	warns = host::warn_count();
	percpu_ref_reinit(&o.ref); // one reference still out
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_EQ(flags_of(o.ref), 0u);
	EXPECT_EQ(static_cast<unsigned long>(shared_count(o.ref)), 0x80000002UL);

	// The reference left over, then the one the revival made initial.
	percpu_ref_put(&o.ref);
	percpu_ref_kill(&o.ref);
	EXPECT_EQ(o.released, 0);
	host::rcu_grace_period();
	EXPECT_EQ(o.released, 1);
	percpu_ref_exit(&o.ref);
}

TEST_F(PercpuRef, InitFailureLeavesNothingBehind)
{
	for (int nth = 1; nth <= 2; nth++) {
		object o;
		o.ref.data = reinterpret_cast<struct percpu_ref_shared *>(0x1234); // stale contents
		host::fail_nth_alloc(nth);
		EXPECT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), -12) << "allocation " << nth;
		host::fail_nth_alloc(0);
		EXPECT_EQ(o.ref.counter_word, 0UL);
		EXPECT_EQ(host::percpu_live(), percpu_before);
		EXPECT_EQ(host::live_allocations(), alloc_before);
		percpu_ref_exit(&o.ref); // harmless on a reference that never started
	}
}

} // namespace
