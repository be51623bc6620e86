// The real-time class on a host run queue with a clock the test drives:
// strict priority, first-come order among equals, round-robin slices,
// placement in the queue on priority changes, and the queue's bookkeeping.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
// The C library's wait and signal macros name the kernel's own constants.
#undef _NSIG
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef WNOWAIT
#include <kavro/sched_signal.h>
#include <kavro/sysctl.h>
#include "../../../kernel/scheduler/sched.h"
#include "../../../kernel/scheduler/topology.h"
#include "bits_services.h"
#include "host_layer.h"
#include "sched_services.h"
#include "textsvc_services.h"

namespace {

constexpr u64 MS = 1000000;
constexpr u64 TICK = 10 * MS;

class RtQueue : public ::testing::Test {
protected:
	struct task_struct tasks[4];
	struct thread_group_struct group;
	struct rq *rq;

	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		host::advance_sched_clock(100000 * MS);
		sched_init();
		rq = cpu_rq(0);
		memset(tasks, 0, sizeof(tasks));
		memset(&group, 0, sizeof(group));
		for (auto &rl : group.rlimits)
			rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
		host::set_current_task(reinterpret_cast<host::fake_task *>(sched_boot_task()));
		sched_rr_timeslice = RR_TIMESLICE;
	}

	void TearDown() override { host::set_current_task(nullptr); }

	// A new fair task on processor 0, queued as fork queues it, then given
	// policy and priority through the policy change.
	struct task_struct *start(int i, unsigned int policy = SCHED_NORMAL, int rt_prio = 0)
	{
		struct task_struct *p = &tasks[i];
		sched_init_task(p);
		cpumask_clear(&p->cpus_mask);
		cpumask_set_cpu(0, &p->cpus_mask);
		p->cpus_ptr = &p->cpus_mask;
		p->nr_cpus_allowed = 1;
		p->pid = 100 + i;
		p->group = &group;
		EXPECT_EQ(sched_fork(0, p), 0);
		sched_cgroup_fork(p, nullptr);
		wake_up_new_task(p);
		if (policy != SCHED_NORMAL) {
			EXPECT_EQ(set_policy(p, policy, rt_prio), 0);
		}
		return p;
	}

	int set_policy(struct task_struct *p, unsigned int policy, int rt_prio)
	{
		struct sched_param sp = {rt_prio};
		return sched_setscheduler_nocheck(p, static_cast<int>(policy), &sp);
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
		do_balance_callbacks(rq);
		raw_spin_rq_unlock(rq);
	}

	// Runs the processor for n ticks, switching when asked to.
	void run_ticks(int n)
	{
		for (int t = 0; t < n; t++) {
			host::advance_sched_clock(TICK);
			sched_tick();
			if (test_tsk_need_resched(rq->curr))
				reschedule();
		}
	}

	// The order of the tasks queued at kernel priority prio.
	std::vector<struct task_struct *> queue_at(int prio)
	{
		std::vector<struct task_struct *> out;
		struct sched_rt_entity *e;
		list_for_each_entry(e, &rq->rt.active.queue[prio], run_list)
			out.push_back(container_of(e, struct task_struct, rt));
		return out;
	}

	// Wakes a sleeping p as the wake-up path does on its own processor.
	void wake(struct task_struct *p)
	{
		raw_spin_rq_lock(rq);
		update_rq_clock(rq);
		p->__state = TASK_RUNNING;
		ttwu_do_activate(rq, p, 0);
		raw_spin_rq_unlock(rq);
	}

	// Blocks p (it must be running) as the switch routine would.
	void block(struct task_struct *p)
	{
		raw_spin_rq_lock(rq);
		update_rq_clock(rq);
		p->__state = TASK_INTERRUPTIBLE;
		deactivate_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
		WRITE_ONCE(p->on_rq, 0);
		resched_curr(rq);
		raw_spin_rq_unlock(rq);
		reschedule();
	}
};

TEST_F(RtQueue, FifoTaskPreemptsAFairOneAtOnceAndKeepsTheProcessor)
{
	struct task_struct *fair = start(0);
	reschedule();
	ASSERT_EQ(rq->curr, fair);
	run_ticks(3);

	struct task_struct *rt = start(1, SCHED_FIFO, 10);
	EXPECT_EQ(rt->sched_class, &rt_sched_class);
	EXPECT_EQ(rt->prio, 89);
	// The change itself asks the fair task to give way.
	EXPECT_TRUE(test_tsk_need_resched(fair));
	reschedule();
	EXPECT_EQ(rq->curr, rt);

	u64 fair_before = fair->se.sum_exec_runtime;
	run_ticks(100);
	EXPECT_EQ(rq->curr, rt);
	EXPECT_EQ(fair->se.sum_exec_runtime, fair_before);
	EXPECT_GE(rt->se.sum_exec_runtime, 99 * TICK);
	EXPECT_EQ(rq->nr_running, 2u);
	EXPECT_EQ(rq->rt.rt_nr_running, 1u);

	// Back to the fair class: the fair tasks share again.
	EXPECT_EQ(set_policy(rt, SCHED_NORMAL, 0), 0);
	EXPECT_EQ(rt->sched_class, &fair_sched_class);
	EXPECT_EQ(rq->rt.rt_nr_running, 0u);
	EXPECT_EQ(rq->rt.highest_prio.curr, MAX_RT_PRIO - 1);
	EXPECT_EQ(rq->nr_running, 2u);
	run_ticks(50);
	EXPECT_GT(fair->se.sum_exec_runtime, fair_before);
}

TEST_F(RtQueue, HigherPriorityWinsAndEqualFifoTasksKeepArrivalOrder)
{
	struct task_struct *a = start(0, SCHED_FIFO, 20);
	reschedule();
	ASSERT_EQ(rq->curr, a);
	struct task_struct *b = start(1, SCHED_FIFO, 20);
	EXPECT_FALSE(test_tsk_need_resched(a)); // an equal never preempts
	run_ticks(200);
	EXPECT_EQ(rq->curr, a);
	EXPECT_EQ(b->se.sum_exec_runtime, 0u);

	struct task_struct *c = start(2, SCHED_FIFO, 30);
	EXPECT_TRUE(test_tsk_need_resched(a));
	reschedule();
	EXPECT_EQ(rq->curr, c);
	EXPECT_EQ(rq->rt.highest_prio.curr, 69);

	// When c blocks, a (still first of the two) runs, not b.
	block(c);
	EXPECT_EQ(rq->curr, a);
	EXPECT_EQ(rq->rt.highest_prio.curr, 79);
	block(a);
	EXPECT_EQ(rq->curr, b);
	block(b);
	EXPECT_EQ(rq->curr, rq->idle);
	EXPECT_EQ(rq->rt.highest_prio.curr, MAX_RT_PRIO - 1);
	EXPECT_EQ(rq->rt.rt_nr_running, 0u);
	EXPECT_EQ(rq->rt.rt_queued, 0);
	EXPECT_EQ(rq->nr_running, 0u);

	// Woken again: an equal does not preempt, a higher one does at once.
	wake(a);
	reschedule();
	ASSERT_EQ(rq->curr, a);
	wake(b);
	EXPECT_FALSE(test_tsk_need_resched(a));
	wake(c);
	EXPECT_TRUE(test_tsk_need_resched(a));
	reschedule();
	EXPECT_EQ(rq->curr, c);
	EXPECT_EQ(rq->nr_running, 3u);
}

TEST_F(RtQueue, RoundRobinTasksTakeTurnsEverySlice)
{
	struct task_struct *a = start(0, SCHED_RR, 5), *b = start(1, SCHED_RR, 5);
	reschedule();
	struct task_struct *first = rq->curr, *second = first == a ? b : a;
	ASSERT_EQ(first, a);
	EXPECT_EQ(rq->rt.rr_nr_running, 2u);

	// Turns change exactly at every tenth tick.
	for (int turn = 0; turn < 6; turn++) {
		struct task_struct *expect = turn % 2 ? second : first;
		for (int t = 0; t < RR_TIMESLICE; t++) {
			EXPECT_EQ(rq->curr, expect) << "turn " << turn << " tick " << t;
			run_ticks(1);
		}
	}
	EXPECT_NEAR(static_cast<double>(a->se.sum_exec_runtime), static_cast<double>(b->se.sum_exec_runtime),
		    static_cast<double>(TICK));

	unsigned int interval = rt_sched_class.get_rr_interval(rq, a);
	EXPECT_EQ(interval, static_cast<unsigned int>(RR_TIMESLICE));
}

TEST_F(RtQueue, ALoneRoundRobinTaskKeepsRunningAtSliceEnd)
{
	struct task_struct *a = start(0, SCHED_RR, 5);
	struct task_struct *f = start(1, SCHED_FIFO, 5);
	reschedule();
	ASSERT_EQ(rq->curr, a);
	// At a's slice end it goes behind f, its equal.
	run_ticks(RR_TIMESLICE);
	EXPECT_EQ(rq->curr, f);
	EXPECT_EQ(rt_sched_class.get_rr_interval(rq, f), 0u);

	block(f);
	ASSERT_EQ(rq->curr, a);
	for (int t = 0; t < 3 * RR_TIMESLICE; t++) {
		host::advance_sched_clock(TICK);
		sched_tick();
		ASSERT_FALSE(test_tsk_need_resched(a)) << t;
	}
	EXPECT_EQ(a->rt.time_slice, static_cast<unsigned int>(RR_TIMESLICE));
}

TEST_F(RtQueue, PriorityChangesPlaceTheTaskAtTailWhenRaisedAndHeadWhenLowered)
{
	struct task_struct *runner = start(0, SCHED_FIFO, 50);
	reschedule();
	struct task_struct *x = start(1, SCHED_FIFO, 10), *y = start(2, SCHED_FIFO, 20), *z = start(3, SCHED_FIFO, 20);
	ASSERT_EQ(rq->curr, runner);

	// 10 -> 20: behind the tasks already at 20.
	EXPECT_EQ(set_policy(x, SCHED_FIFO, 20), 0);
	EXPECT_EQ(queue_at(79), (std::vector<struct task_struct *>{y, z, x}));
	// 20 -> 10: first at 10.
	EXPECT_EQ(set_policy(x, SCHED_FIFO, 10), 0);
	EXPECT_EQ(set_policy(z, SCHED_FIFO, 10), 0);
	EXPECT_EQ(queue_at(89), (std::vector<struct task_struct *>{z, x}));
	EXPECT_EQ(queue_at(79), (std::vector<struct task_struct *>{y}));

	// A save and restore without move keeps the place.
	raw_spin_rq_lock(rq);
	dequeue_task(rq, x, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	enqueue_task(rq, x, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	raw_spin_rq_unlock(rq);
	EXPECT_EQ(queue_at(89), (std::vector<struct task_struct *>{z, x}));

	// Same policy and priority: nothing moves.
	EXPECT_EQ(set_policy(z, SCHED_FIFO, 10), 0);
	EXPECT_EQ(queue_at(89), (std::vector<struct task_struct *>{z, x}));
	EXPECT_EQ(rq->rt.rt_nr_running, 4u);
	EXPECT_EQ(rq->nr_running, 4u);
}

TEST_F(RtQueue, PolicyChecksRefuseBadPriorities)
{
	struct task_struct *p = start(0);
	static const struct {
		unsigned int policy;
		int prio;
		int result;
	} cases[] = {
		{SCHED_FIFO, 0, -EINVAL}, {SCHED_RR, 100, -EINVAL}, {SCHED_NORMAL, 5, -EINVAL},
		{SCHED_FIFO, 1, 0},       {SCHED_RR, 99, 0},        {SCHED_NORMAL, 0, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(set_policy(p, c.policy, c.prio), c.result) << c.policy << " " << c.prio;
		if (!c.result) {
			EXPECT_EQ(p->policy, c.policy);
			EXPECT_EQ(p->prio, c.prio ? 99 - c.prio : DEFAULT_PRIO);
		}
	}
}

TEST_F(RtQueue, RealTimeTasksRunWithoutTimerSlack)
{
	struct task_struct *p = start(0);
	p->timer_slack_ns = p->default_timer_slack_ns = 50000;
	EXPECT_EQ(set_policy(p, SCHED_RR, 3), 0);
	EXPECT_EQ(p->timer_slack_ns, 0u);
	EXPECT_EQ(set_policy(p, SCHED_NORMAL, 0), 0);
	EXPECT_EQ(p->timer_slack_ns, 50000u);
}

// RLIMIT_RTTIME of 20000 us: one unit per tick, the CPU timer armed on the
// third tick of continuous running.
TEST_F(RtQueue, CpuTimeWatchdogArmsTheTimerPastTheLimit)
{
	group.rlimits[RLIMIT_RTTIME].rlim_cur = 20000;
	struct task_struct *p = start(0, SCHED_FIFO, 1);
	reschedule();
	ASSERT_EQ(rq->curr, p);
	p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt = ~0ull;
	for (int t = 1; t <= 3; t++) {
		host::advance_sched_clock(TICK);
		jiffies = jiffies + 1;
		sched_tick();
		EXPECT_EQ(p->rt.timeout, static_cast<unsigned long>(t));
		if (t < 3) {
			EXPECT_EQ(p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt, ~0ull) << t;
		}
	}
	EXPECT_EQ(p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt, p->se.sum_exec_runtime);
}

TEST_F(RtQueue, SliceSettingConvertsMillisecondsToTicks)
{
	static const struct {
		int written;
		int setting;
		int slice;
	} cases[] = {{0, 100, 10}, {-5, 100, 10}, {1, 1, 1}, {25, 25, 3}, {1000, 1000, 100}};
	for (const auto &c : cases) {
		std::string text = std::to_string(c.written) + "\n";
		char buf[16];
		memcpy(buf, text.c_str(), text.size() + 1);
		size_t len = text.size();
		loff_t pos = 0;
		struct ctl_table t = {"sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, sizeof(int), 0644,
				      sched_rr_handler, nullptr, nullptr, nullptr};
		EXPECT_EQ(sched_rr_handler(&t, 1, buf, &len, &pos), 0) << c.written;
		EXPECT_EQ(sysctl_sched_rr_timeslice, c.setting) << c.written;
		EXPECT_EQ(sched_rr_timeslice, c.slice) << c.written;
	}
	sysctl_sched_rr_timeslice = 100;
	sched_rr_timeslice = RR_TIMESLICE;
}

} // namespace

namespace {

// Two processors, each running its own real-time task: where a waking task
// goes, and how a queued one is pushed to a processor running something
// less important.
class RtPush : public ::testing::Test {
protected:
	struct task_struct idle[4], runner[4], mover;

	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		host::advance_sched_clock(100000 * MS);
		sched_init();
		host::set_current_task(reinterpret_cast<host::fake_task *>(sched_boot_task()));
		for (int cpu = 1; cpu < 4; cpu++) {
			memset(&idle[cpu], 0, sizeof(idle[cpu]));
			sched_init_task(&idle[cpu]);
			init_idle(&idle[cpu], cpu);
			sched_cpu_activate(cpu);
		}
		memset(runner, 0, sizeof(runner));
		memset(&mover, 0, sizeof(mover));
	}
	void TearDown() override { host::set_current_task(nullptr); }

	// A real-time task of user priority prio on cpu, allowed on mask.
	void make(struct task_struct *p, int cpu, int prio, unsigned long mask)
	{
		sched_init_task(p);
		p->policy = SCHED_FIFO;
		p->rt_priority = prio;
		p->prio = p->normal_prio = MAX_RT_PRIO - 1 - prio;
		p->sched_class = &rt_sched_class;
		cpumask_clear(&p->cpus_mask);
		for (int c = 0; c < 4; c++)
			if (mask & (1ul << c))
				cpumask_set_cpu(c, &p->cpus_mask);
		p->cpus_ptr = &p->cpus_mask;
		p->nr_cpus_allowed = cpumask_weight(&p->cpus_mask);
		p->cpu = p->wake_cpu = cpu;
		p->pid = 300 + prio;
	}

	// Queues p on its processor and makes it that processor's running task.
	void run_on(struct task_struct *p)
	{
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		update_rq_clock(rq);
		activate_task(rq, p, ENQUEUE_NOCLOCK);
		struct task_struct *prev = rq->curr;
		put_prev_set_next_task(rq, prev, p);
		rq->curr = p;
		p->on_cpu = 1;
		prev->on_cpu = 0;
		rq->balance_callback = nullptr;
		raw_spin_rq_unlock(rq);
	}

	// Wakes p on its processor as the wake-up path does.
	void wake(struct task_struct *p)
	{
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		update_rq_clock(rq);
		ttwu_do_activate(rq, p, 0);
		raw_spin_rq_unlock(rq);
	}
};

TEST_F(RtPush, QueuedTaskIsPushedToTheProcessorRunningLess)
{
	make(&runner[0], 0, 50, 0x1);
	run_on(&runner[0]);
	make(&runner[1], 1, 10, 0x2);
	run_on(&runner[1]);
	for (int cpu = 2; cpu < 4; cpu++) {
		make(&runner[cpu], cpu, 60, 1ul << cpu); // the others busy too, above the mover
		run_on(&runner[cpu]);
	}
	EXPECT_EQ(cpu_rq(1)->rt.highest_prio.curr, 89);

	// Priority 40 behind 50 on processor 0, may run on 0 and 1: pushed to 1.
	make(&mover, 0, 40, 0x3);
	wake(&mover);
	EXPECT_EQ(task_cpu(&mover), 1u);
	EXPECT_EQ(cpu_rq(1)->rt.rt_nr_running, 2u);
	EXPECT_EQ(cpu_rq(0)->rt.rt_nr_running, 1u);
	EXPECT_TRUE(test_tsk_need_resched(&runner[1]));
	EXPECT_FALSE(cpu_rq(0)->rt.overloaded);
	EXPECT_EQ(atomic_read(&cpu_rq(0)->rd->rto_count), 1); // processor 1 now holds it waiting
	EXPECT_EQ(cpu_rq(0)->rt.highest_prio.next, MAX_RT_PRIO - 1);
}

TEST_F(RtPush, TaskStaysWhenNoProcessorRunsLessImportantWork)
{
	make(&runner[0], 0, 50, 0x1);
	run_on(&runner[0]);
	for (int cpu = 1; cpu < 4; cpu++) {
		make(&runner[cpu], cpu, 45, 1ul << cpu);
		run_on(&runner[cpu]);
	}
	make(&mover, 0, 40, 0xf);
	wake(&mover);
	EXPECT_EQ(task_cpu(&mover), 0u);
	EXPECT_TRUE(cpu_rq(0)->rt.overloaded);
	EXPECT_EQ(cpu_rq(0)->rt.highest_prio.next, 59);
	EXPECT_TRUE(cpumask_test_cpu(0, &cpu_rq(0)->rd->rto_mask));

	// A pinned task is never pushable.
	struct rq *rq = cpu_rq(0);
	EXPECT_EQ(select_task_rq_rt(&runner[0], 0, WF_TTWU), 0);
	raw_spin_rq_lock(rq);
	EXPECT_EQ(find_lock_lowest_rq(&runner[0], rq), nullptr);
	raw_spin_rq_unlock(rq);
}

TEST_F(RtPush, WakingTaskIsPlacedWhereLessImportantWorkRuns)
{
	make(&runner[0], 0, 50, 0x1);
	run_on(&runner[0]);
	make(&runner[1], 1, 30, 0x2);
	run_on(&runner[1]);
	for (int cpu = 2; cpu < 4; cpu++) {
		make(&runner[cpu], cpu, 60, 1ul << cpu);
		run_on(&runner[cpu]);
	}
	make(&mover, 0, 40, 0x3);
	EXPECT_EQ(select_task_rq_rt(&mover, 0, WF_TTWU), 1);
	// An equal on processor 0 also sends it away.
	make(&mover, 0, 50, 0x3);
	EXPECT_EQ(select_task_rq_rt(&mover, 0, WF_TTWU), 1);
	// Even above it: the current task is pinned, so the waker goes.
	make(&mover, 0, 70, 0x3);
	EXPECT_EQ(select_task_rq_rt(&mover, 0, WF_TTWU), 1);
	// Nothing runs below it anywhere: it stays.
	make(&mover, 0, 20, 0x3);
	EXPECT_EQ(select_task_rq_rt(&mover, 0, WF_TTWU), 0);
	// Other kinds of placement leave it alone.
	make(&mover, 0, 40, 0x3);
	EXPECT_EQ(select_task_rq_rt(&mover, 0, WF_EXEC), 0);
}

} // namespace
