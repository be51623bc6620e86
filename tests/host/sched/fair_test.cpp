// The fair class on a host run queue with a clock the test drives: weights,
// virtual time, eligibility picking, placement and load tracking.
#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include "../../../kernel/scheduler/sched.h"
#include "bits_services.h"
#include "sched_services.h"
#include "textsvc_services.h"

namespace {

constexpr u64 MS = 1000000;

class FairQueue : public ::testing::Test {
protected:
	struct task_struct tasks[4];
	struct rq *rq;

	void SetUp() override
	{
		host::set_this_cpu(0);
		host::advance_sched_clock(100000 * MS); // the clock never goes back
		sched_init();
		rq = cpu_rq(0);
		memset(tasks, 0, sizeof(tasks));
		// The forking task is the boot task.
		host::set_current_task(reinterpret_cast<host::fake_task *>(sched_boot_task()));
	}

	void TearDown() override { host::set_current_task(nullptr); }

	// A new task at nice on processor 0, queued as fork queues it.
	struct task_struct *start(int i, int nice, unsigned int policy = SCHED_NORMAL)
	{
		struct task_struct *p = &tasks[i];
		sched_init_task(p);
		p->policy = policy;
		p->static_prio = p->normal_prio = p->prio = NICE_TO_PRIO(nice);
		set_load_weight(p, false);
		cpumask_clear(&p->cpus_mask);
		cpumask_set_cpu(0, &p->cpus_mask);
		p->cpus_ptr = &p->cpus_mask;
		p->nr_cpus_allowed = 1;
		p->pid = 100 + i;
		EXPECT_EQ(sched_fork(0, p), 0);
		sched_cgroup_fork(p, nullptr);
		wake_up_new_task(p);
		return p;
	}

	// What the switch routine does, without switching stacks.
	void reschedule()
	{
		struct rq_flags rf;
		raw_spin_rq_lock(rq);
		update_rq_clock(rq);
		struct task_struct *prev = rq->curr;
		struct task_struct *next = pick_next_task(rq, prev, &rf);
		clear_tsk_thread_flag(prev, TIF_NEED_RESCHED);
		if (next != prev) {
			rq->curr = next;
			next->on_cpu = 1;
			prev->on_cpu = 0;
		}
		raw_spin_rq_unlock(rq);
	}

	// Runs the processor for ms milliseconds in ticks of step.
	void run(u64 ms, u64 step = MS)
	{
		for (u64 t = 0; t < ms * MS; t += step) {
			host::advance_sched_clock(step);
			sched_tick();
			if (test_tsk_need_resched(rq->curr))
				reschedule();
		}
	}
};

TEST_F(FairQueue, WeightsFollowTheNiceTable)
{
	struct task_struct *a = start(0, -20), *b = start(1, 0), *c = start(2, 19), *d = start(3, 0, SCHED_IDLE);
	EXPECT_EQ(a->se.load.weight, 88761u);
	EXPECT_EQ(b->se.load.weight, 1024u);
	EXPECT_EQ(c->se.load.weight, 15u);
	EXPECT_EQ(d->se.load.weight, 3u);
	EXPECT_EQ(rq->nr_running, 4u);
	EXPECT_EQ(rq->cfs.h_nr_running, 4u);
	EXPECT_EQ(rq->cfs.load.weight, 88761u + 1024 + 15 + 3);

	// Scaling to virtual time: delta x 1024 / weight.
	struct load_weight lw = {335, 0};
	EXPECT_NEAR(static_cast<double>(__calc_delta(3350000, NICE_0_LOAD, &lw)), 10240000.0, 2.0);
}

TEST_F(FairQueue, NiceZeroAndNiceFiveShareByWeight)
{
	struct task_struct *a = start(0, 0), *b = start(1, 5);
	reschedule();
	run(20000);
	double ra = static_cast<double>(a->se.sum_exec_runtime), rb = static_cast<double>(b->se.sum_exec_runtime);
	EXPECT_NEAR(ra + rb, 20000.0 * MS, 2.0 * MS);
	EXPECT_NEAR((ra / rb) / (1024.0 / 335.0), 1.0, 0.03);
}

TEST_F(FairQueue, EqualTasksAlternateAtTheBaseSlice)
{
	struct task_struct *a = start(0, 0), *b = start(1, 0);
	reschedule();
	struct task_struct *first = rq->curr;
	int switches = 0;
	struct task_struct *last = first;
	for (int i = 0; i < 100; i++) {
		run(1, MS / 10);
		if (rq->curr != last) {
			switches++;
			last = rq->curr;
		}
	}
	// 100 ms at a 2.1 ms slice (four processors online): about 47 turns.
	EXPECT_GT(switches, 35);
	EXPECT_LT(switches, 60);
	EXPECT_NEAR(static_cast<double>(a->se.sum_exec_runtime), static_cast<double>(b->se.sum_exec_runtime),
		    2.5 * MS);
}

TEST_F(FairQueue, SingleTaskIsAlwaysPickedAndNewTaskGetsHalfASlice)
{
	struct task_struct *a = start(0, 19);
	EXPECT_EQ(a->se.deadline - a->se.vruntime, __calc_delta(sysctl_sched_base_slice, NICE_0_LOAD, &a->se.load) / 2);
	reschedule();
	EXPECT_EQ(rq->curr, a);
	run(50);
	EXPECT_EQ(rq->curr, a);
	EXPECT_EQ(pick_eevdf(&rq->cfs), &a->se);
}

TEST_F(FairQueue, BaseSliceScalesWithOnlineProcessors)
{
	static const struct {
		unsigned long online;
		unsigned int slice;
	} cases[] = {{0x1, 700000}, {0x3, 1400000}, {0x7, 1400000}, {0xf, 2100000}};
	for (const auto &c : cases) {
		host::set_cpus(0xf, 0xf, c.online);
		update_sysctl();
		EXPECT_EQ(sysctl_sched_base_slice, c.slice) << c.online;
	}
	host::set_cpus(0xf, 0xf, 0xf);
	update_sysctl();
}

// The zero point starts near the top of the 64-bit range: virtual times
// wrap early and still compare by their signed difference.
TEST_F(FairQueue, VirtualTimesWrapAroundSafely)
{
	EXPECT_EQ(rq->cfs.zero_vruntime, 0xfffffffffff00000ull);
	struct task_struct *a = start(0, 0), *b = start(1, 0);
	reschedule();
	run(2000);
	EXPECT_LT(a->se.vruntime, 0x100000000000ull); // wrapped past zero
	EXPECT_NEAR(static_cast<double>(a->se.sum_exec_runtime), static_cast<double>(b->se.sum_exec_runtime),
		    2.5 * MS);
}

// A sleeper that has had more than its share is kept queued (delayed) until
// the pick meets it; one with lag left leaves at once with its lag saved.
TEST_F(FairQueue, IneligibleSleeperIsDelayedUntilPicked)
{
	struct task_struct *a = start(0, 0), *b = start(1, 0);
	reschedule();
	struct task_struct *runner = rq->curr, *other = runner == a ? b : a;
	run(1, MS / 10);
	ASSERT_EQ(rq->curr, runner);

	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	bool eligible = entity_eligible(&rq->cfs, &runner->se);
	runner->__state = TASK_UNINTERRUPTIBLE;
	runner->sched_contributes_to_load = 1; // as the switch routine records it
	bool gone = dequeue_task(rq, runner, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
	raw_spin_rq_unlock(rq);

	ASSERT_FALSE(eligible);
	EXPECT_FALSE(gone);
	EXPECT_TRUE(runner->se.sched_delayed);
	EXPECT_EQ(rq->cfs.h_nr_running, 2u);
	EXPECT_EQ(rq->cfs.h_nr_runnable, 1u);
	EXPECT_EQ(rq->nr_running, 2u);

	reschedule();
	EXPECT_EQ(rq->curr, other);
	EXPECT_EQ(rq->nr_running, 2u); // still delayed: the pick met the other task
	// Once the sleeper is eligible again the pick meets it and completes
	// its dequeue.
	run(20);
	EXPECT_EQ(rq->curr, other);
	EXPECT_EQ(rq->cfs.h_nr_delayed, 0u);
	EXPECT_EQ(rq->nr_running, 1u);
	EXPECT_EQ(runner->on_rq, 0);
	EXPECT_EQ(rq->nr_uninterruptible, 1u);
	EXPECT_LE(runner->se.vlag, 0);
}

TEST_F(FairQueue, PolicyAndPriorityChanges)
{
	struct task_struct *a = start(0, 0), *b = start(1, 0);
	reschedule();
	struct task_struct *queued = rq->curr == a ? b : a;

	struct sched_attr attr = {};
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = 5;
	EXPECT_EQ(sched_setattr_nocheck(queued, &attr), 0);
	EXPECT_EQ(queued->se.load.weight, 335u);
	EXPECT_EQ(queued->static_prio, 125);
	EXPECT_EQ(rq->cfs.load.weight, 1024u + 335);

	// Unprivileged: raising the priority needs the capability.
	attr.sched_nice = -5;
	EXPECT_EQ(sched_setattr(queued, &attr), -EPERM);
	// Lowering it does not.
	attr.sched_nice = 10;
	EXPECT_EQ(sched_setattr(queued, &attr), 0);
	EXPECT_EQ(queued->se.load.weight, 110u);

	static const struct {
		int policy;
		unsigned int prio;
		int expected;
	} bad[] = {{4, 0, -EINVAL}, {7, 0, -EINVAL}, {SCHED_NORMAL, 1, -EINVAL},
		   {SCHED_FIFO, 0, -EINVAL}, {SCHED_FIFO, 100, -EINVAL}, {SCHED_RR, 0, -EINVAL}};
	for (const auto &c : bad) {
		struct sched_attr r = {};
		r.sched_policy = c.policy;
		r.sched_priority = c.prio;
		EXPECT_EQ(sched_setattr_nocheck(queued, &r), c.expected) << c.policy << " " << c.prio;
	}
	EXPECT_EQ(queued->sched_class, &fair_sched_class);

	attr.sched_policy = SCHED_IDLE;
	attr.sched_nice = 0;
	EXPECT_EQ(sched_setattr_nocheck(queued, &attr), 0);
	EXPECT_EQ(queued->se.load.weight, 3u);
	EXPECT_EQ(queued->policy, SCHED_IDLE);
	EXPECT_EQ(rq->cfs.idle_h_nr_running, 1u);

	// A custom slice is kept within its limits.
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_runtime = 10;
	EXPECT_EQ(sched_setattr_nocheck(queued, &attr), 0);
	EXPECT_EQ(queued->se.slice, 100000u);
	EXPECT_TRUE(queued->se.custom_slice);
	EXPECT_EQ(rq->cfs.idle_h_nr_running, 0u);
	run(100);
	EXPECT_EQ(rq->nr_running, 2u);
}

// Load tracking of a queue full of heavy tasks: 48 tasks at nice -20 weigh
// more than 2^32 / 1024, so 32-bit products of weight and time would wrap.
// Steps of several periods (and more tasks) push each step's product well
// past 2^32; single periods of 48 tasks stay just under it.
TEST(LoadTracking, HeavyQueueDoesNotOverflow)
{
	static const struct {
		unsigned long tasks;
		u64 step_ns;
	} cases[] = {{48, 1024 * 1024}, {48, 8 * 1024 * 1024}, {100, 1024 * 1024}, {100, 3 * 1024 * 1024}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.tasks << " tasks, step " << c.step_ns);
		struct cfs_rq q;
		init_cfs_rq(&q);
		const unsigned long weight = c.tasks * 88761;
		q.load.weight = weight;
		q.h_nr_running = static_cast<unsigned int>(c.tasks);
		u64 now = 0;
		q.avg.last_update_time = now;
		for (u64 t = 0; t < 4000ull * 1024 * 1024; t += c.step_ns) {
			now += c.step_ns;
			__update_load_avg_cfs_rq(now, &q);
		}
		const double tasks = static_cast<double>(c.tasks);
		EXPECT_NEAR(static_cast<double>(q.avg.load_avg), static_cast<double>(weight), weight * 0.01);
		EXPECT_NEAR(static_cast<double>(q.avg.runnable_avg), tasks * 1024, tasks * 1024 * 0.01);
	}
}

// A new utilisation average clears the estimate's "unchanged" mark, so the
// next sleep may update the estimate; an update within the same period
// does not.
TEST(LoadTracking, NewAverageClearsTheEstimateMark)
{
	struct cfs_rq q;
	init_cfs_rq(&q);
	struct sched_entity se;
	memset(&se, 0, sizeof(se));
	se.load.weight = 1024;
	se.on_rq = 1;
	q.curr = &se;
	se.avg.util_est = 100 | UTIL_AVG_UNCHANGED;
	se.avg.last_update_time = 0;
	EXPECT_EQ(__update_load_avg_se(1024 * 1000, &q, &se), 0); // under one period
	EXPECT_EQ(se.avg.util_est, 100 | UTIL_AVG_UNCHANGED);
	EXPECT_EQ(__update_load_avg_se(1024 * 1024 * 4, &q, &se), 1);
	EXPECT_EQ(se.avg.util_est, 100u);
}

// Going idle after running flat out, a processor's scaled clock loses the
// idle time it could not have gained; below the full sum nothing is lost.
TEST(LoadTracking, LostIdleTimeOnlyWhenFullyBusy)
{
	const u32 full = ((LOAD_AVG_MAX - 1024) << SCHED_CAPACITY_SHIFT) - LOAD_AVG_MAX;
	for (u32 sum : {full - 1, full}) {
		SCOPED_TRACE(sum);
		static struct rq rq;
		memset(&rq, 0, sizeof(rq));
		rq.clock = rq.clock_task = 5000000;
		rq.clock_pelt = 3000000;
		rq.cfs.avg.util_sum = sum - 1;
		rq.avg_rt.util_sum = 1;
		update_rq_clock_pelt_lost_idle(&rq);
		EXPECT_EQ(rq.lost_idle_time, sum == full ? 2000000u : 0u);
		EXPECT_EQ(rq.clock_pelt, 5000000u);
	}
}

TEST(LoadTracking, DecayAndShortUpdates)
{
	EXPECT_NEAR(static_cast<double>(decay_load(47742ull * 1024, 32)), 47742.0 * 512, 1.0);
	EXPECT_EQ(decay_load(1000, 0), (1000ull * 0xffffffffull) >> 32);
	EXPECT_EQ(decay_load(~0ull, 2017), 0u);

	struct sched_entity se;
	memset(&se, 0, sizeof(se));
	se.load.weight = 1024;
	se.avg.last_update_time = 5000;
	se.avg.load_sum = 12345;
	EXPECT_EQ(__update_load_avg_blocked_se(5000 + 1023, &se), 0); // under one unit
	EXPECT_EQ(se.avg.last_update_time, 5000u);
	EXPECT_EQ(__update_load_avg_blocked_se(4000, &se), 0); // clock went back
	EXPECT_EQ(se.avg.last_update_time, 4000u);
	EXPECT_EQ(se.avg.load_sum, 12345u);
	// After more than 2016 periods everything has decayed away.
	EXPECT_EQ(__update_load_avg_blocked_se(4000 + 2100ull * 1024 * 1024, &se), 1);
	EXPECT_EQ(se.avg.load_sum, 0u);
	EXPECT_EQ(se.avg.load_avg, 0u);
}

// A record running without pause approaches, and never exceeds, 1024.
TEST(LoadTracking, RunningRecordSaturates)
{
	struct cfs_rq q;
	init_cfs_rq(&q);
	struct sched_entity se;
	memset(&se, 0, sizeof(se));
	se.load.weight = 1024;
	se.on_rq = 1;
	q.curr = &se;
	u64 now = 0;
	unsigned long max_util = 0;
	for (int i = 0; i < 5000; i++) {
		now += 1024 * 333;
		__update_load_avg_se(now, &q, &se);
		if (se.avg.util_avg > max_util)
			max_util = se.avg.util_avg;
	}
	EXPECT_LE(max_util, 1024u);
	EXPECT_GE(se.avg.util_avg, 1000u);
}

} // namespace
