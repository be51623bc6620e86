// Tasks with migration disabled: narrowed to their processor when they are
// switched out, whatever their own mask says meanwhile.
#include <string.h>

#include <gtest/gtest.h>

#include "../../../kernel/scheduler/sched.h"
#include <kavro/errno.h>
#include "bits_services.h"
#include "host_layer.h"
#include "sched_services.h"
#include "textsvc_services.h"

namespace {

constexpr unsigned long long MS = 1000000;

class MigrateDisabled : public ::testing::Test {
protected:
	struct task_struct task, idle[4];
	struct task_struct *p = &task;

	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		host::advance_sched_clock(100000 * MS);
		sched_init();
		host::set_current_task(reinterpret_cast<host::fake_task *>(sched_boot_task()));
		// The other processors run their idle tasks.
		for (int cpu = 1; cpu < 4; cpu++) {
			memset(&idle[cpu], 0, sizeof(idle[cpu]));
			sched_init_task(&idle[cpu]);
			init_idle(&idle[cpu], cpu);
		}
		memset(p, 0, sizeof(*p));
		sched_init_task(p);
		p->pid = 200;
	}
	void TearDown() override { host::set_current_task(nullptr); }

	// p queued on cpu (a new task pinned there), then allowed everywhere.
	void start_on(int cpu)
	{
		cpumask_clear(&p->cpus_mask);
		cpumask_set_cpu(cpu, &p->cpus_mask);
		p->cpus_ptr = &p->cpus_mask;
		p->nr_cpus_allowed = 1;
		ASSERT_EQ(sched_fork(0, p), 0);
		sched_cgroup_fork(p, nullptr);
		wake_up_new_task(p);
		ASSERT_EQ(task_cpu(p), static_cast<unsigned int>(cpu));
		set_mask(0xf, 0);
	}

	// What an affinity change or migrate_enable does under the task's locks.
	void set_mask(unsigned long bits, unsigned int flags)
	{
		static struct cpumask masks[8];
		static int next;
		struct cpumask *m = &masks[next++ % 8];
		m->bits[0] = bits;
		struct affinity_context ac = {flags & SCA_MIGRATE_ENABLE ? &p->cpus_mask : m, nullptr, flags};
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		__do_set_cpus_allowed(p, &ac);
		task_rq_unlock(rq, p, &rf);
	}

	void switch_out()
	{
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		migrate_disable_switch(rq, p);
		task_rq_unlock(rq, p, &rf);
	}

	int wake_target()
	{
		int wake_flags = WF_TTWU;
		return select_task_rq(p, task_cpu(p), &wake_flags);
	}
};

// The mask is changed while the task has migration disabled and it is
// switched out; until migrate_enable it may only run where it ran, after
// it the changed mask holds.
TEST_F(MigrateDisabled, NarrowedUntilEnabledThenTheChangedMaskHolds)
{
	start_on(2);
	struct rq *rq = cpu_rq(2);
	p->migration_disabled = 1;
	rq->nr_pinned++;

	switch_out();
	EXPECT_EQ(p->cpus_ptr, sched_single_cpu_mask(2));
	EXPECT_EQ(p->cpus_ptr->bits[0], 0x4ul);
	EXPECT_EQ(p->cpus_mask.bits[0], 0xful);
	EXPECT_EQ(p->nr_cpus_allowed, 4);
	// Still queued where it was, once.
	EXPECT_TRUE(task_on_rq_queued(p));
	EXPECT_EQ(rq->nr_running, 1u);
	EXPECT_EQ(rq->cfs.h_nr_running, 1u);
	// Placement sees only its processor, though processor 0 is asking.
	EXPECT_EQ(wake_target(), 2);

	// An affinity change meanwhile changes the task's own mask only.
	set_mask(0x9, 0);
	EXPECT_EQ(p->cpus_mask.bits[0], 0x9ul);
	EXPECT_EQ(p->nr_cpus_allowed, 2);
	EXPECT_EQ(p->cpus_ptr->bits[0], 0x4ul);
	// Switching out again keeps the narrow mask.
	switch_out();
	EXPECT_EQ(p->cpus_ptr, sched_single_cpu_mask(2));
	EXPECT_EQ(wake_target(), 2);

	// migrate_enable puts the task's own mask in force.
	set_mask(0, SCA_MIGRATE_ENABLE);
	p->migration_disabled = 0;
	rq->nr_pinned--;
	EXPECT_EQ(p->cpus_ptr, &p->cpus_mask);
	int cpu = wake_target();
	EXPECT_TRUE(cpu == 0 || cpu == 3) << cpu;
	EXPECT_EQ(rq->nr_running, 1u);
}

// Tasks that may migrate keep their own mask; a sleeping task with
// migration disabled is narrowed without touching any queue.
TEST_F(MigrateDisabled, OnlyMigrateDisabledTasksAreNarrowed)
{
	start_on(1);
	switch_out();
	EXPECT_EQ(p->cpus_ptr, &p->cpus_mask);

	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	deactivate_task(rq, p, DEQUEUE_SLEEP);
	p->on_rq = 0;
	task_rq_unlock(rq, p, &rf);
	ASSERT_EQ(rq->nr_running, 0u);

	p->migration_disabled = 2; // nested
	switch_out();
	EXPECT_EQ(p->cpus_ptr, sched_single_cpu_mask(1));
	EXPECT_EQ(rq->nr_running, 0u);
	EXPECT_FALSE(task_on_rq_queued(p));
	EXPECT_EQ(wake_target(), 1);
	p->migration_disabled = 0;
}

// User masks: copied at fork (or nothing to copy, or no memory for the
// copy), dropped by a binding that overrides them once readers are done,
// released with the task.
TEST_F(MigrateDisabled, UserMasksAtForkBindingAndRelease)
{
	struct task_struct child;
	memset(&child, 0, sizeof(child));
	child.user_cpus_ptr = reinterpret_cast<cpumask_t *>(0x1); // stale from the parent's copy
	EXPECT_EQ(dup_user_cpus_ptr(&child, p, -1), 0);
	EXPECT_EQ(child.user_cpus_ptr, nullptr);

	p->user_cpus_ptr = alloc_user_cpus_ptr(-1);
	ASSERT_NE(p->user_cpus_ptr, nullptr);
	p->user_cpus_ptr->bits[0] = 0x6;
	host::fail_nth_alloc(1);
	EXPECT_EQ(dup_user_cpus_ptr(&child, p, -1), -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(child.user_cpus_ptr, nullptr);
	ASSERT_EQ(dup_user_cpus_ptr(&child, p, -1), 0);
	ASSERT_NE(child.user_cpus_ptr, nullptr);
	EXPECT_NE(child.user_cpus_ptr, p->user_cpus_ptr);
	EXPECT_EQ(child.user_cpus_ptr->bits[0], 0x6ul);

	// Binding the (sleeping) parent drops its user mask after a grace period.
	p->cpus_ptr = &p->cpus_mask;
	long live = host::live_allocations();
	struct cpumask one = {{0x1}};
	do_set_cpus_allowed(p, &one);
	EXPECT_EQ(p->user_cpus_ptr, nullptr);
	EXPECT_EQ(p->cpus_mask.bits[0], 0x1ul);
	EXPECT_EQ(p->nr_cpus_allowed, 1);
	EXPECT_EQ(host::live_allocations(), live);
	host::rcu_grace_period();
	EXPECT_EQ(host::live_allocations(), live - 1);

	release_user_cpus_ptr(&child);
	EXPECT_EQ(child.user_cpus_ptr, nullptr);
	EXPECT_EQ(host::live_allocations(), live - 2);
}

} // namespace
