// RCU's threads once the scheduler runs (the suite runs in process 1):
// callbacks in the RCU softirq or in the "rcuc/%u" kthreads, expedited
// grace periods driven by their kthread worker, and suspend expediting
// grace periods.
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/kthread.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/shrinker.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/suspend.h>
#include <kavro/timer.h>
#include <kavro/vmalloc.h>
#include <kavro/vmalloc_internal.h>
#include "../../kernel/rcu/tree.h"

namespace {
constexpr int N_CBS = 2000;
struct rcu_callback cbs[N_CBS];
int ran, out_of_order, n_softirq, n_rcuc, elsewhere;

void record(struct rcu_callback *rhp)
{
	if (rhp != &cbs[ran])
		out_of_order++;
	ran++;
	if (in_serving_softirq())
		n_softirq++;
	else if (get_current() == READ_ONCE(this_cpu_rcu_data()->rcu_cpu_kthread_task))
		n_rcuc++;
	else
		elsewhere++;
}

bool comm_is(struct task_struct *t, const char *name)
{
	char buf[32];
	if (!t)
		return false;
	get_kthread_comm(buf, sizeof(buf), t);
	return strcmp(buf, name) == 0;
}
} // namespace

KTEST(rcu_threads, callbacks_run_in_order_where_use_softirq_says)
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	ran = out_of_order = n_softirq = n_rcuc = elsewhere = 0;
	for (auto &cb : cbs)
		call_rcu(&cb, record);
	rcu_barrier();
	KEXPECT_EQ(ran, N_CBS);
	KEXPECT_EQ(out_of_order, 0);
	KEXPECT_EQ(elsewhere, 0);
	if (use_softirq) {
		KEXPECT_EQ(n_softirq, N_CBS);
		KEXPECT_EQ(rdp->rcu_cpu_kthread_task, nullptr);
	} else {
		KEXPECT_EQ(n_rcuc, N_CBS);
		KEXPECT_TRUE(comm_is(rdp->rcu_cpu_kthread_task, "rcuc/0"));
		// The barrier's own callback woke this task from inside the
		// batch: the kthread finishes it, then waits for more work.
		for (int i = 0; i < 100 && READ_ONCE(rdp->rcu_cpu_kthread_status) != RCU_KTHREAD_WAITING; i++)
			msleep(10);
		KEXPECT_EQ(rdp->rcu_cpu_kthread_status, static_cast<unsigned int>(RCU_KTHREAD_WAITING));
	}
	// Counted off only once the whole batch has run.
	for (int i = 0; i < 100 && rcu_segcblist_n_cbs(&rdp->cblist); i++)
		msleep(10);
	KEXPECT_EQ(rcu_segcblist_n_cbs(&rdp->cblist), 0L);

	// A barrier with nothing queued anywhere returns at once.
	unsigned long bseq = rcu_state.barrier_sequence;
	rcu_barrier();
	KEXPECT_EQ(rcu_state.barrier_sequence - bseq, 4UL);
}

namespace {
struct completion blocker_started, release_driver, caller_done;
bool exp_done;

void hold_the_driver(struct kthread_work *)
{
	complete(&blocker_started);
	wait_for_completion(&release_driver);
}

int expedited_caller(void *)
{
	synchronize_rcu_expedited();
	WRITE_ONCE(exp_done, true);
	complete(&caller_done);
	return 0;
}
} // namespace

KTEST(rcu_threads, expedited_grace_periods_are_driven_by_their_worker)
{
	KEXPECT_TRUE(comm_is(rcu_exp_gp_kworker ? rcu_exp_gp_kworker->task : nullptr, "rcu_exp_gp_kthread_worker"));
	struct kthread_worker *par = rcu_get_root()->exp_kworker;
	KEXPECT_TRUE(comm_is(par ? par->task : nullptr, "rcu_exp_par_gp_kthread_worker/0"));
	if (!rcu_exp_gp_kworker)
		return;

	// While the driver is busy, an expedited grace period cannot end.
	static struct kthread_work blocker;
	init_completion(&blocker_started);
	init_completion(&release_driver);
	init_completion(&caller_done);
	exp_done = false;
	unsigned long exp = rcu_exp_batches_completed();
	kthread_init_work(&blocker, hold_the_driver);
	KEXPECT_TRUE(kthread_queue_work(rcu_exp_gp_kworker, &blocker));
	wait_for_completion(&blocker_started);
	struct task_struct *t = kthread_create(expedited_caller, nullptr, "ktest_exp_gp");
	KEXPECT_FALSE(IS_ERR_OR_NULL(t));
	if (IS_ERR_OR_NULL(t)) {
		complete(&release_driver);
		return;
	}
	wake_up_process(t);
	msleep(100);
	KEXPECT_FALSE(READ_ONCE(exp_done));
	KEXPECT_EQ(rcu_exp_batches_completed() - exp, 1UL); // started, not ended

	complete(&release_driver);
	KEXPECT_NE(wait_for_completion_timeout(&caller_done, 10 * HZ), 0UL);
	KEXPECT_TRUE(READ_ONCE(exp_done));
	KEXPECT_EQ(rcu_exp_batches_completed() - exp, 4UL);
	KEXPECT_EQ(rcu_get_root()->expmask, 0UL);

	// From this task too, and the cookie of a normal grace period is met,
	// unless a normal grace period ran meanwhile: the two then make one
	// polled period that ends with the later of them.
	const unsigned long normal_before = READ_ONCE(rcu_state.gp_seq);
	unsigned long c = get_state_synchronize_rcu();
	synchronize_rcu_expedited();
	const unsigned long normal_after = READ_ONCE(rcu_state.gp_seq);
	const bool overlapped = (normal_before & 3) || normal_after != normal_before;
	KEXPECT_TRUE(poll_state_synchronize_rcu(c) || overlapped);
	if (overlapped)
		synchronize_rcu();
	KEXPECT_TRUE(poll_state_synchronize_rcu(c));
	KEXPECT_FALSE(mutex_is_locked(&rcu_state.exp_mutex));
}

KTEST(rcu_threads, suspend_and_hibernation_expedite_until_they_end)
{
	// Drop the boot-time expediting for the duration of the test.
	int dropped = 0;
	while (rcu_gp_is_expedited() && dropped < 4) {
		rcu_unexpedite_gp();
		dropped++;
	}
	KEXPECT_FALSE(rcu_gp_is_expedited());

	const struct {
		unsigned long prepare, post;
	} pairs[] = {{PM_SUSPEND_PREPARE, PM_POST_SUSPEND}, {PM_HIBERNATION_PREPARE, PM_POST_HIBERNATION}};
	for (const auto &p : pairs) {
		KEXPECT_EQ(rcu_pm_notify(nullptr, p.prepare, nullptr), NOTIFY_OK);
		KEXPECT_TRUE(rcu_gp_is_expedited());
		KEXPECT_EQ(rcu_pm_notify(nullptr, p.post, nullptr), NOTIFY_OK);
		KEXPECT_FALSE(rcu_gp_is_expedited());
	}
	// Restoring an image is none of RCU's business.
	KEXPECT_EQ(rcu_pm_notify(nullptr, PM_RESTORE_PREPARE, nullptr), NOTIFY_OK);
	KEXPECT_FALSE(rcu_gp_is_expedited());

	while (dropped--)
		rcu_expedite_gp();
}

namespace {
struct kv_obj {
	long payload[3];
	struct rcu_callback rh;
};

// Objects queued and pages cached for batched freeing.
unsigned long kvfree_rcu_held()
{
	struct shrink_request sc = {};
	unsigned long n = kfree_rcu_shrink_count(nullptr, &sc);
	return n == count_empty ? 0 : n;
}
} // namespace

// Once the scheduler runs, an object that finds no cached page starts a
// refill (from an hrtimer, then the high-priority work queue); a vmalloc
// object is freed with vfree after its grace period.
KTEST(rcu_threads, kvfree_rcu_refills_its_page_cache_and_frees_vmalloc_objects)
{
	kvfree_rcu_barrier();
	struct shrink_request sc = {};
	sc.scan_target = 100000;
	kfree_rcu_shrink_scan(nullptr, &sc); // empties the caches

	auto *o = static_cast<struct kv_obj *>(kmalloc(sizeof(struct kv_obj), GFP_KERNEL));
	KEXPECT_TRUE(o != nullptr);
	kfree_rcu(o, rh); // chained through its record
	for (int i = 0; i < 200 && kvfree_rcu_held() < 2; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_GE(kvfree_rcu_held(), 2UL); // and at least one page came

	void *v = vmalloc(100);
	KEXPECT_TRUE(v != nullptr);
	kvfree_rcu_mightsleep(v);
	kvfree_rcu_barrier();
	KEXPECT_TRUE(find_vm_area(v) == nullptr);
	KEXPECT_LE(kvfree_rcu_held(), static_cast<unsigned long>(rcu_min_cached_objs)); // cached pages only
}

namespace {
int never_runs(void *) { return 0; }
} // namespace

// rcutree.kthread_prio asks for real-time FIFO scheduling of "rcu_sched"
// (the rcu-kthread-prio test boots with 5). Whether the scheduler grants
// it is seen on a thread of the test's own given the same request.
KTEST(rcu_threads, gp_kthread_gets_the_kthread_prio_the_scheduler_grants)
{
	struct task_struct *gp = READ_ONCE(rcu_state.gp_kthread);
	KEXPECT_TRUE(comm_is(gp, "rcu_sched"));
	if (!gp)
		return;
	if (!kthread_prio) {
		KEXPECT_EQ(gp->policy, SCHED_NORMAL);
		KEXPECT_EQ(gp->rt_priority, 0U);
		return;
	}
	struct task_struct *probe = kthread_create(never_runs, nullptr, "rcu_prio_probe");
	KEXPECT_FALSE(IS_ERR_OR_NULL(probe));
	if (IS_ERR_OR_NULL(probe))
		return;
	struct sched_param sp = {kthread_prio};
	int ret = sched_setscheduler_nocheck(probe, SCHED_FIFO, &sp);
	if (ret == 0) {
		KEXPECT_EQ(gp->policy, SCHED_FIFO);
		KEXPECT_EQ(gp->rt_priority, static_cast<unsigned int>(kthread_prio));
	} else {
		// Refused without a change, for both threads.
		KEXPECT_EQ(ret, -EINVAL);
		KEXPECT_EQ(probe->policy, SCHED_NORMAL);
		KEXPECT_EQ(gp->policy, SCHED_NORMAL);
		KEXPECT_EQ(gp->rt_priority, 0U);
	}
	KEXPECT_EQ(gp->prio, probe->prio);
	kthread_stop(probe); // before it ever ran: it ends without running
}

// The grace-period thread waits idle: asleep it never counts as load, so an
// idle machine's load average stays near 0.
KTEST(rcu_threads, gp_kthread_sleeps_without_counting_as_load)
{
	struct task_struct *gp = READ_ONCE(rcu_state.gp_kthread);
	KEXPECT_NE(gp, nullptr);
	if (!gp)
		return;
	synchronize_rcu();
	int asleep = 0;
	for (int i = 0; i < 50; i++) {
		const unsigned int state = READ_ONCE(gp->__state);
		if (state != TASK_RUNNING) {
			asleep++;
			KEXPECT_EQ(state, TASK_IDLE);
		}
		msleep(1);
	}
	KEXPECT_GT(asleep, 0);
}

// Booted with the parameters of the rcu-module-params test.
KTEST_MANUAL(rcu_params, command_line_sets_rcutree_and_rcupdate_parameters)
{
	KEXPECT_EQ(blimit, 20L);
	KEXPECT_EQ(this_cpu_rcu_data()->blimit, 20L);
	KEXPECT_EQ(qhimark, 5000L);
	KEXPECT_FALSE(use_softirq);
	KEXPECT_EQ(jiffies_till_first_fqs, 100UL);
	KEXPECT_EQ(jiffies_till_next_fqs, 1UL);
	KEXPECT_EQ(jiffies_to_sched_qs, 102UL);
	KEXPECT_TRUE(dump_tree);
	KEXPECT_EQ(rcu_divisor, 9);
	KEXPECT_EQ(rcu_normal_after_boot, 1);
	// Untouched ones keep their defaults.
	KEXPECT_EQ(qlowmark, 100L);
	KEXPECT_EQ(rcu_normal, 0);
	KEXPECT_EQ(rcu_expedited, 0);
}
