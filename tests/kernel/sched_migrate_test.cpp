// Migrate-disable with real context switches: process 1 pins itself, lets
// a kernel thread run, and finds itself narrowed to its processor until it
// enables migration again, with an affinity change made meanwhile in force
// afterwards.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <x86/i8259.h>
#include "../../kernel/scheduler/sched.h"

namespace {

int note_run(void *arg)
{
	__atomic_fetch_add(static_cast<int *>(arg), 1, __ATOMIC_SEQ_CST);
	return 0;
}

} // namespace

KTEST(sched_threads, migrate_disabled_task_is_narrowed_while_switched_out)
{
	struct task_struct *me = current;
	struct cpumask saved;
	cpumask_copy(&saved, &me->cpus_mask);
	int cpu = smp_processor_id();
	int ran = 0;

	migrate_disable();
	migrate_disable(); // nested: one migrate_enable leaves it disabled
	KEXPECT_EQ(me->migration_disabled, 2);
	legacy_pic->restore_mask(); // lines without a handler stay masked
	struct task_struct *t = kthread_create_on_node(note_run, &ran, -1, "%s", "pinwatch");
	KEXPECT_FALSE(IS_ERR(t));
	if (IS_ERR(t)) {
		migrate_enable();
		migrate_enable();
		return;
	}
	wake_up_process(t);
	while (!__atomic_load_n(&ran, __ATOMIC_SEQ_CST))
		schedule();

	// Switched out at least once: only this processor is allowed.
	KEXPECT_TRUE(me->cpus_ptr != &me->cpus_mask);
	KEXPECT_EQ(cpumask_weight(me->cpus_ptr), 1u);
	KEXPECT_TRUE(cpumask_test_cpu(cpu, me->cpus_ptr));

	// Changing the own mask meanwhile: the narrow mask stays in force.
	struct cpumask only = {};
	cpumask_set_cpu(cpu, &only);
	KEXPECT_EQ(set_cpus_allowed_ptr(me, &only), 0);
	KEXPECT_TRUE(cpumask_equal(&me->cpus_mask, &only));
	KEXPECT_TRUE(me->cpus_ptr != &me->cpus_mask);

	migrate_enable();
	KEXPECT_TRUE(me->cpus_ptr != &me->cpus_mask);
	migrate_enable();
	KEXPECT_EQ(me->migration_disabled, 0);
	KEXPECT_TRUE(me->cpus_ptr == &me->cpus_mask);
	KEXPECT_EQ(me->nr_cpus_allowed, 1);
	KEXPECT_EQ(this_rq()->nr_pinned, 0u);

	KEXPECT_EQ(set_cpus_allowed_ptr(me, &saved), 0);
	KEXPECT_TRUE(cpumask_equal(&me->cpus_mask, &saved));
}

// Start-up left the first task free to run on every possible processor and
// the scheduler marked running.
KTEST(sched, first_task_may_run_anywhere)
{
	KEXPECT_EQ(scheduler_running, 1);
	KEXPECT_TRUE(cpumask_subset(cpu_possible_mask, &current->cpus_mask));
	KEXPECT_EQ(current->flags & PF_NO_SETAFFINITY, 0u);
}
