// Services shared by every RCU flavour: the switches that make grace
// periods expedited or normal, waiting for callback-based grace periods,
// and the end-of-boot hook.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/printk.h>
#include "rcu_services.h"
#include "tree.h"

int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;
int rcu_cpu_stall_suppress;
int rcu_cpu_stall_suppress_at_boot;
int rcu_cpu_stall_timeout = 60;
int rcu_task_stall_timeout = 60 * 1000;
int rcu_task_stall_info_mult = 3;

namespace {
// Grace periods are expedited while the kernel boots.
atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
bool rcu_boot_ended;
} // namespace

bool rcu_gp_is_expedited() { return rcu_expedited || atomic_read(&rcu_expedited_nesting); }

bool rcu_gp_is_normal() { return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT; }

void rcu_expedite_gp() { atomic_inc(&rcu_expedited_nesting); }

void rcu_unexpedite_gp() { atomic_dec(&rcu_expedited_nesting); }

bool rcu_async_should_hurry() { return true; }
void rcu_async_hurry() {}
void rcu_async_relax() {}

bool rcu_inkernel_boot_has_ended() { return READ_ONCE(rcu_boot_ended); }

void rcu_end_inkernel_boot()
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	WRITE_ONCE(rcu_boot_ended, true);
}

void wakeme_after_rcu(struct rcu_callback *head)
{
	struct rcu_waiter *rcu = container_of(head, struct rcu_waiter, head);

	complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_waiter *rs_array)
{
	int i;
	int j;

	(void)state;
	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i) {
			init_completion(&rs_array[i].completion);
			crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
		}
	}
	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i)
			wait_for_completion(&rs_array[i].completion);
	}
}

void rcupdate_announce_bootup_oddness()
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_suppress)
		pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != 60)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n", rcu_cpu_stall_timeout);
	if (rcu_task_stall_timeout != 60 * 1000)
		pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
			rcu_task_stall_timeout);
	int mult = rcu_task_stall_info_mult < 1 ? 1 : rcu_task_stall_info_mult > 10 ? 10 : rcu_task_stall_info_mult;
	if (mult != rcu_task_stall_info_mult) {
		rcu_task_stall_info_mult = mult;
		pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n", mult);
	}
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

void rcu_test_sync_prims() {}
void rcu_early_boot_tests() {}
void do_trace_rcu_torture_read(const char *, struct rcu_callback *, unsigned long, unsigned long, unsigned long) {}
