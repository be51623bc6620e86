// Expedited grace periods: every processor that might be inside a
// read-side section is interrupted with a cross call instead of waiting
// for ticks and forced scans. Concurrent callers share one expedited grace
// period through a funnel of per-node requests and wait queues.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include "rcu_services.h"
#include "tree.h"

unsigned long rcu_exp_cpu_stall_timeout;
struct kthread_worker *rcu_exp_gp_kworker;

namespace {
void rcu_exp_gp_seq_start()
{
	rcu_seq_start(&rcu_state.expedited_sequence);
	rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
}

void rcu_exp_gp_seq_end()
{
	rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
	rcu_seq_end(&rcu_state.expedited_sequence);
	smp_mb();
}

wait_queue_head *exp_wq_of(struct rcu_node *rnp, unsigned long s) { return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3]; }

// Returns true when the grace period for s was done by somebody else;
// otherwise holds the expedited mutex and has started the sequence.
bool exp_funnel_lock(unsigned long s)
{
	struct rcu_node *rnp = this_cpu_rcu_data()->mynode;

	for (; rnp; rnp = rnp->parent) {
		if (rcu_exp_gp_seq_done(s))
			return true;
		_raw_spin_lock(&rnp->exp_lock);
		if (ULONG_CMP_GE(rnp->exp_seq_req, s)) {
			_raw_spin_unlock(&rnp->exp_lock);
			wait_event(*exp_wq_of(rnp, s), rcu_exp_gp_seq_done(s));
			return true;
		}
		WRITE_ONCE(rnp->exp_seq_req, s);
		_raw_spin_unlock(&rnp->exp_lock);
	}
	mutex_lock(&rcu_state.exp_mutex);
	if (rcu_exp_gp_seq_done(s)) {
		mutex_unlock(&rcu_state.exp_mutex);
		return true;
	}
	rcu_exp_gp_seq_start();
	return false;
}

// Processors that came online since the last expedited grace period join
// the masks every node loads.
void sync_exp_reset_tree_hotplug()
{
	int ncpus = smp_load_acquire(&rcu_state.ncpus);
	struct rcu_node *rnp;

	if (likely(ncpus == rcu_state.ncpus_snap))
		return;
	rcu_state.ncpus_snap = ncpus;
	rcu_for_each_leaf_node(rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->expmaskinit == rnp->expmaskinitnext) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		unsigned long oldmask = rnp->expmaskinit;
		rnp->expmaskinit = rnp->expmaskinitnext;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		if (oldmask)
			continue;
		unsigned long mask = rnp->grpmask;
		for (struct rcu_node *up = rnp->parent; up; up = up->parent) {
			raw_spin_lock_irqsave_rcu_node(up, flags);
			bool had = up->expmaskinit;
			up->expmaskinit |= mask;
			raw_spin_unlock_irqrestore_rcu_node(up, flags);
			if (had)
				break;
			mask = up->grpmask;
		}
	}
}

void __sync_rcu_exp_select_node_cpus(struct rcu_node *rnp)
{
	int cpu;
	unsigned long flags;
	unsigned long mask_ofl_test = 0;
	unsigned long mask_ofl_ipi;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		struct rcu_data *rdp = per_cpu_rcu_data(cpu);

		if (!(rnp->expmask & mask))
			continue;
		if (cpu == static_cast<int>(smp_processor_id()) || !(rnp->qsmaskinitnext & mask)) {
			mask_ofl_test |= mask;
		} else {
			int snap = rcu_watching_cpu_snap(cpu);
			if (!(snap & CT_RCU_WATCHING))
				mask_ofl_test |= mask;
			else
				rdp->exp_watching_snap = snap & ~0x3;
		}
	}
	mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		struct rcu_data *rdp = per_cpu_rcu_data(cpu);

		if (!(mask_ofl_ipi & mask))
			continue;
	retry_ipi:
		if ((rcu_watching_cpu_snap(cpu) & ~0x3) != rdp->exp_watching_snap) {
			mask_ofl_test |= mask;
			continue;
		}
		if (cpu == static_cast<int>(smp_processor_id())) {
			mask_ofl_test |= mask;
			continue;
		}
		if (!smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0))
			continue;
		// The processor is going away; retry while it is still online.
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			schedule_timeout_idle(1);
			goto retry_ipi;
		}
		if (rnp->expmask & mask)
			mask_ofl_test |= mask;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	if (mask_ofl_test)
		rcu_report_exp_cpu_mult(rnp, mask_ofl_test, false);
}

void sync_rcu_exp_select_node_cpus(struct kthread_work *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);

	__sync_rcu_exp_select_node_cpus(container_of(rewp, struct rcu_node, rew));
}

void sync_rcu_exp_select_cpus()
{
	struct rcu_node *rnp;

	sync_exp_reset_tree_hotplug();
	rcu_for_each_node_breadth_first(rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		WARN_ON_ONCE(rnp->expmask);
		WRITE_ONCE(rnp->expmask, rnp->expmaskinit);
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	// Each leaf but the last is handed to its own worker, if it has one;
	// the driver selects the last leaf's processors itself meanwhile.
	rcu_for_each_leaf_node(rnp) {
		rnp->exp_need_flush = false;
		if (!READ_ONCE(rnp->expmask))
			continue;
		struct kthread_worker *worker = READ_ONCE(rnp->exp_kworker);
		if (!worker || rcu_scheduler_active != RCU_SCHEDULER_RUNNING || rnp == &rcu_state.node[rcu_num_nodes - 1]) {
			__sync_rcu_exp_select_node_cpus(rnp);
			continue;
		}
		kthread_init_work(&rnp->rew.rew_work, sync_rcu_exp_select_node_cpus);
		kthread_queue_work(worker, &rnp->rew.rew_work);
		rnp->exp_need_flush = true;
	}
	rcu_for_each_leaf_node(rnp) {
		if (rnp->exp_need_flush)
			kthread_flush_work(&rnp->rew.rew_work);
	}
}

bool sync_rcu_exp_done_unlocked(struct rcu_node *rnp)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	ret = !READ_ONCE(rnp->expmask);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	return ret;
}

void synchronize_rcu_expedited_stall(unsigned long jiffies_start)
{
	int ndetected = 0;
	struct rcu_node *rnp;
	struct rcu_node *rnp_root = rcu_get_root();

	pr_err("rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		int cpu;
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
			if (!(READ_ONCE(rnp->expmask) & mask))
				continue;
			ndetected++;
			struct rcu_data *rdp = per_cpu_rcu_data(cpu);
			pr_cont(" %d-%c%c%c%c", cpu, "O."[!cpu_online(cpu)], "o."[!(READ_ONCE(rnp->expmaskinit) & mask)],
				"N."[!(READ_ONCE(rnp->expmaskinitnext) & mask)], "D."[!rdp->cpu_no_qs.b.exp]);
		}
	}
	pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start, rcu_state.expedited_sequence,
		READ_ONCE(rnp_root->expmask), '.');
	if (ndetected) {
		pr_err("rcu: blocking rcu_node structures (internal RCU debug):");
		rcu_for_each_node_breadth_first(rnp) {
			if (rnp == rnp_root || sync_rcu_exp_done_unlocked(rnp))
				continue;
			pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi, READ_ONCE(rnp->expmask), '.');
		}
		pr_cont("\n");
	}
}

void synchronize_rcu_expedited_wait()
{
	unsigned long jiffies_stall = rcu_exp_jiffies_till_stall_check();
	unsigned long jiffies_start = jiffies;
	struct rcu_node *rnp_root = rcu_get_root();

	for (;;) {
		struct wait_entry wait;
		long t = static_cast<long>(jiffies_stall);

		init_wait_entry(&wait, 0);
		for (;;) {
			prepare_to_wait_exclusive(&rcu_state.expedited_wq, &wait, TASK_UNINTERRUPTIBLE);
			if (sync_rcu_exp_done_unlocked(rnp_root))
				break;
			t = schedule_timeout(t);
			if (!t)
				break;
		}
		finish_wait(&rcu_state.expedited_wq, &wait);
		if (sync_rcu_exp_done_unlocked(rnp_root))
			return;
		if (rcu_cpu_stall_suppress || (rcu_cpu_stall_suppress_at_boot && !rcu_inkernel_boot_has_ended()))
			continue;
		synchronize_rcu_expedited_stall(jiffies_start);
		jiffies_stall = 3 * rcu_exp_jiffies_till_stall_check() + 3;
	}
}

void rcu_exp_wait_wake(unsigned long s)
{
	struct rcu_node *rnp;

	synchronize_rcu_expedited_wait();
	mutex_lock(&rcu_state.exp_wake_mutex);
	rcu_exp_gp_seq_end();
	rcu_for_each_node_breadth_first(rnp) {
		if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_req), s)) {
			_raw_spin_lock(&rnp->exp_lock);
			if (ULONG_CMP_LT(rnp->exp_seq_req, s))
				WRITE_ONCE(rnp->exp_seq_req, s);
			_raw_spin_unlock(&rnp->exp_lock);
		}
		smp_mb();
		wake_up_all(exp_wq_of(rnp, s));
	}
	mutex_unlock(&rcu_state.exp_wake_mutex);
}

// Drives one expedited grace period on the driver worker.
void wait_rcu_exp_gp(struct kthread_work *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);

	sync_rcu_exp_select_cpus();
	rcu_exp_wait_wake(rewp->rew_s);
}

// The processors a node's worker may run on: the node's processors online
// for RCU but the outgoing one, else any processor but that one.
void rcu_node_worker_mask(struct rcu_node *rnp, int outgoingcpu, struct cpumask *mask)
{
	int cpu;

	cpumask_clear(mask);
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		if (cpu != outgoingcpu && (READ_ONCE(rnp->qsmaskinitnext) & leaf_node_cpu_bit(rnp, cpu)))
			cpumask_set_cpu(static_cast<unsigned int>(cpu), mask);
	}
	if (cpumask_empty(mask)) {
		cpumask_copy(mask, cpu_possible_mask);
		if (outgoingcpu >= 0)
			cpumask_clear_cpu(static_cast<unsigned int>(outgoingcpu), mask);
	}
}
} // namespace

unsigned long rcu_exp_gp_seq_snap()
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.expedited_sequence);
}

bool rcu_exp_gp_seq_done(unsigned long s)
{
	bool ret = rcu_seq_done(&rcu_state.expedited_sequence, s);
	smp_mb();
	return ret;
}

unsigned long rcu_exp_batches_completed() { return READ_ONCE(rcu_state.expedited_sequence); }

void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake)
{
	unsigned long flags;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (!(rnp->expmask & mask)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	for (;;) {
		if (rnp->expmask) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		if (!rnp->parent) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			if (wake) {
				smp_mb();
				__wake_up(&rcu_state.expedited_wq, TASK_NORMAL, 1, nullptr);
			}
			return;
		}
		mask = rnp->grpmask;
		raw_spin_unlock_rcu_node(rnp);
		rnp = rnp->parent;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(!(rnp->expmask & mask));
		WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	}
}

void rcu_report_exp_rdp(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
	rcu_report_exp_cpu_mult(rdp->mynode, rdp->grpmask, true);
}

// Asks this processor for an expedited quiescent state at its next
// context switch, tick from user mode or idle, or softirq end.
void rcu_exp_need_qs()
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
	smp_store_release(&rdp->rcu_urgent_qs, true);
	set_tsk_need_resched(get_current());
	set_preempt_need_resched();
}

void rcu_exp_handler(void *)
{
	struct rcu_data *rdp = this_cpu_rcu_data();
	struct rcu_node *rnp = rdp->mynode;

	if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || READ_ONCE(rdp->cpu_no_qs.b.exp))
		return;
	if (rcu_is_cpu_rrupt_from_idle()) {
		rcu_report_exp_rdp(rdp);
		return;
	}
	rcu_exp_need_qs();
}

void rcu_preempt_deferred_qs(struct task_struct *)
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	if (rdp->mynode && READ_ONCE(rdp->cpu_no_qs.b.exp))
		rcu_report_exp_rdp(rdp);
}

unsigned long rcu_exp_jiffies_till_stall_check()
{
	unsigned long j;
	unsigned long exp_stall_ms = READ_ONCE(rcu_exp_cpu_stall_timeout);

	if (!exp_stall_ms)
		exp_stall_ms = rcu_jiffies_till_stall_check() * (1000 / HZ);
	j = (exp_stall_ms + 1000 / HZ - 1) / (1000 / HZ);
	j = j < 2 ? 2 : j > 300 * HZ ? 300 * HZ : j;
	if (READ_ONCE(rcu_exp_cpu_stall_timeout) && READ_ONCE(rcu_exp_cpu_stall_timeout) != j * (1000 / HZ))
		WRITE_ONCE(rcu_exp_cpu_stall_timeout, j * (1000 / HZ));
	return j;
}

void rcu_spawn_rnp_kthreads(struct rcu_node *rnp)
{
	struct kthread_worker *kworker;
	struct cpumask mask;

	if (!READ_ONCE(rcu_scheduler_fully_active))
		return;
	mutex_lock(&rnp->kthread_mutex);
	if (rnp->exp_kworker) {
		mutex_unlock(&rnp->kthread_mutex);
		return;
	}
	kworker = kthread_create_worker(0, "rcu_exp_par_gp_kthread_worker/%d", static_cast<int>(rnp - rcu_state.node));
	if (IS_ERR_OR_NULL(kworker)) {
		pr_err("rcu: Failed to create par gp kworker on %d/%d\n", rnp->grplo, rnp->grphi);
		mutex_unlock(&rnp->kthread_mutex);
		return;
	}
	rcu_node_worker_mask(rnp, -1, &mask);
	set_cpus_allowed_ptr(kworker->task, &mask);
	WRITE_ONCE(rnp->exp_kworker, kworker);
	mutex_unlock(&rnp->kthread_mutex);
	wake_up_process(kworker->task);
}

void rcutree_affinity_setting(unsigned int cpu, int outgoingcpu)
{
	struct rcu_node *rnp = per_cpu_rcu_data(static_cast<int>(cpu))->mynode;
	struct cpumask mask;

	if (!rnp || !READ_ONCE(rnp->exp_kworker))
		return;
	mutex_lock(&rnp->kthread_mutex);
	rcu_node_worker_mask(rnp, outgoingcpu, &mask);
	set_cpus_allowed_ptr(rnp->exp_kworker->task, &mask);
	mutex_unlock(&rnp->kthread_mutex);
}

void rcu_start_exp_gp_kworker()
{
	const char *name = "rcu_exp_gp_kthread_worker";
	struct kthread_worker *kworker = kthread_create_worker(0, "%s", name);

	if (IS_ERR_OR_NULL(kworker)) {
		pr_err("rcu: Failed to create %s!\n", name);
		return;
	}
	WRITE_ONCE(rcu_exp_gp_kworker, kworker);
}

void synchronize_rcu_expedited()
{
	unsigned long s;
	struct rcu_node *rnp = rcu_get_root();

	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
		// One processor, no scheduler: a grace period in itself.
		rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		unsigned long flags = rcu_irq_save();
		WARN_ON_ONCE(num_online_cpus() > 1);
		rcu_state.expedited_sequence += 1 << RCU_SEQ_CTR_SHIFT;
		rcu_irq_restore(flags);
		return;
	}
	if (rcu_gp_is_normal()) {
		synchronize_rcu_normal();
		return;
	}

	s = rcu_exp_gp_seq_snap();
	if (exp_funnel_lock(s))
		return;

	struct rcu_exp_work rew;
	struct kthread_worker *driver = READ_ONCE(rcu_exp_gp_kworker);
	if (rcu_scheduler_active == RCU_SCHEDULER_INIT || !driver) {
		// No driver worker yet: the caller drives the grace period.
		sync_rcu_exp_select_cpus();
		rcu_exp_wait_wake(s);
	} else {
		rew.rew_s = s;
		kthread_init_work(&rew.rew_work, wait_rcu_exp_gp);
		kthread_queue_work(driver, &rew.rew_work);
	}

	wait_event(*exp_wq_of(rnp, s), rcu_exp_gp_seq_done(s));
	mutex_unlock(&rcu_state.exp_mutex);
}

void sync_rcu_do_polled_gp(struct work_item *wp)
{
	unsigned long flags;
	int i = 0;
	struct rcu_node *rnp = container_of(wp, struct rcu_node, exp_poll_wq);
	unsigned long s;

	flags = _raw_spin_lock_irqsave(&rnp->exp_poll_lock);
	s = rnp->exp_seq_poll_rq;
	rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
	_raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
	if (s == RCU_GET_STATE_COMPLETED)
		return;
	while (!poll_state_synchronize_rcu(s)) {
		synchronize_rcu_expedited();
		if (i == 10 || i == 20)
			pr_info("rcu: %s: i = %d s = %lx gp_seq_polled = %lx\n", __func__, i, s,
				READ_ONCE(rcu_state.gp_seq_polled));
		i++;
	}
	flags = _raw_spin_lock_irqsave(&rnp->exp_poll_lock);
	s = rnp->exp_seq_poll_rq;
	if (poll_state_synchronize_rcu(s))
		rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
	_raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
}

unsigned long start_poll_synchronize_rcu_expedited()
{
	unsigned long flags;
	struct rcu_data *rdp;
	struct rcu_node *rnp;
	unsigned long s = get_state_synchronize_rcu();

	rdp = this_cpu_rcu_data();
	rnp = rdp->mynode;
	if (rcu_init_done()) {
		flags = _raw_spin_lock_irqsave(&rnp->exp_poll_lock);
		if (!poll_state_synchronize_rcu(s)) {
			rnp->exp_seq_poll_rq = s;
			queue_work_on(WORK_CPU_UNBOUND, rcu_gp_wq, &rnp->exp_poll_wq);
		}
		_raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
	}
	return s;
}

void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_fullstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	(void)start_poll_synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited_full(struct rcu_gp_fullstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu_expedited();
}
