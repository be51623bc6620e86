// Affinity narrowing for processors that cannot run every task.
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include "../../kernel/scheduler/sched.h"

namespace {

int never_runs(void *) { return 0; }

KTEST(sched_threads, compatible_mask_is_forced_and_relaxed)
{
	// A kernel thread that is made but never woken: its mask may be
	// anything without it ever running.
	struct task_struct *p = kthread_create(never_runs, nullptr, "affine");
	KEXPECT_FALSE(IS_ERR(p));
	if (IS_ERR(p))
		return;
	cpumask_t wide, expect;
	KEXPECT_TRUE(p->user_cpus_ptr == nullptr);

	// Ask for every processor the mask can name, possible or not.
	cpumask_clear(&wide);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		cpumask_set_cpu(cpu, &wide);
	KEXPECT_EQ(set_cpus_allowed_ptr(p, &wide), 0);

	force_compatible_cpus_allowed_ptr(p);
	cpumask_and(&expect, &wide, cpu_possible_mask);
	KEXPECT_TRUE(cpumask_equal(&p->cpus_mask, &expect));
	KEXPECT_EQ(p->nr_cpus_allowed, static_cast<int>(cpumask_weight(&expect)));
	KEXPECT_TRUE(p->user_cpus_ptr && cpumask_equal(p->user_cpus_ptr, &wide));

	// Forcing again keeps the first request, not the narrowed mask.
	force_compatible_cpus_allowed_ptr(p);
	KEXPECT_TRUE(p->user_cpus_ptr && cpumask_equal(p->user_cpus_ptr, &wide));

	relax_compatible_cpus_allowed_ptr(p);
	KEXPECT_TRUE(cpumask_equal(&p->cpus_mask, &wide));
	KEXPECT_TRUE(p->user_cpus_ptr == nullptr);
	// Relaxing with nothing recorded changes nothing.
	relax_compatible_cpus_allowed_ptr(p);
	KEXPECT_TRUE(cpumask_equal(&p->cpus_mask, &wide));

	kthread_stop(p);
}

} // namespace
