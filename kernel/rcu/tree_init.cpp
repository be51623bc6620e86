// Tree RCU start-up, processors coming and going, and the "rcutree."
// boot parameters.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/suspend.h>
#include <kavro/sprintf.h>
#include "rcu_services.h"
#include "tree.h"

int rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
int rcu_scheduler_fully_active;

unsigned long jiffies_till_first_fqs = RCU_ULONG_MAX;
unsigned long jiffies_till_next_fqs = RCU_ULONG_MAX;
unsigned long jiffies_till_sched_qs = RCU_ULONG_MAX;
unsigned long jiffies_to_sched_qs;
int kthread_prio;
int gp_preinit_delay;
int gp_init_delay;
int gp_cleanup_delay;
int rcu_fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
bool rcu_fanout_exact;
bool dump_tree;
int nohz_full_patience_delay;
int rcu_normal_wake_from_gp;
struct workqueue_struct *rcu_gp_wq;
struct workqueue_struct *sync_wq;

namespace {
void adjust_jiffies_till_sched_qs()
{
	unsigned long j;

	if (jiffies_till_sched_qs != RCU_ULONG_MAX) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	// Set before start-up computed the other delay: start-up recomputes it.
	if (READ_ONCE(jiffies_till_first_fqs) == RCU_ULONG_MAX || READ_ONCE(jiffies_till_next_fqs) == RCU_ULONG_MAX)
		return;
	j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	if (j < HZ / 10 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV)
		j = HZ / 10 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	pr_info("rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", static_cast<long>(j));
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

void rcu_iw_handler_init(struct rcu_data *rdp) { rdp->rcu_iw_pending = false; }

struct notifier_entry rcu_pm_notifier = {rcu_pm_notify, nullptr, 0};
} // namespace

// ---- Parameters -----------------------------------------------------------------

int param_set_first_fqs_jiffies(const char *val)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);

	if (!ret) {
		WRITE_ONCE(jiffies_till_first_fqs, j > HZ ? HZ : j);
		adjust_jiffies_till_sched_qs();
	}
	return ret;
}

int param_set_next_fqs_jiffies(const char *val)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);

	if (!ret) {
		WRITE_ONCE(jiffies_till_next_fqs, j > HZ ? HZ : (j < 1 ? 1 : j));
		adjust_jiffies_till_sched_qs();
	}
	return ret;
}

// ---- Geometry -------------------------------------------------------------------

void rcu_init_geometry()
{
	static unsigned int old_nr_cpu_ids;
	static bool initialized;
	unsigned long d;

	if (initialized) {
		WARN_ON_ONCE(old_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	old_nr_cpu_ids = nr_cpu_ids;
	initialized = true;

	d = 1 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (jiffies_till_first_fqs == RCU_ULONG_MAX)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == RCU_ULONG_MAX)
		jiffies_till_next_fqs = d;
	adjust_jiffies_till_sched_qs();

	if (rcu_fanout_leaf == RCU_FANOUT_LEAF_DEFAULT && nr_cpu_ids == NR_CPUS)
		return;
	pr_info("rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > static_cast<int>(sizeof(unsigned long) * 8)) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
		WARN_ON(1);
		return;
	}
	// One level holds rcu_fanout_leaf processors.
	if (nr_cpu_ids > static_cast<unsigned int>(rcu_fanout_leaf)) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
		WARN_ON(1);
		return;
	}
	rcu_num_nodes = 1;
}

static void rcu_dump_rcu_node_tree()
{
	int level = 0;
	struct rcu_node *rnp;

	pr_info("rcu: rcu_node tree layout dump\n");
	pr_info("rcu: ");
	rcu_for_each_node_breadth_first(rnp) {
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info("rcu: ");
			level = rnp->level;
		}
		pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	pr_cont("\n");
}

static void rcu_init_one()
{
	struct rcu_node *rnp;
	int cpustride;
	int i;

	rcu_state.level[0] = &rcu_state.node[0];
	cpustride = rcu_fanout_exact ? rcu_fanout_leaf : static_cast<int>(nr_cpu_ids);
	i = 0;
	rcu_for_each_node_breadth_first(rnp) {
		spin_lock_init(&rnp->lock);
		spin_lock_init(&rnp->fqslock);
		spin_lock_init(&rnp->exp_lock);
		spin_lock_init(&rnp->exp_poll_lock);
		rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
		INIT_WORK(&rnp->exp_poll_wq, sync_rcu_do_polled_gp);
		rnp->gp_seq = rcu_state.gp_seq;
		rnp->gp_seq_needed = rcu_state.gp_seq;
		rnp->completedqs = rcu_state.gp_seq;
		rnp->qsmask = 0;
		rnp->qsmaskinit = 0;
		rnp->grplo = i * cpustride;
		rnp->grphi = (i + 1) * cpustride - 1;
		if (rnp->grphi >= static_cast<int>(nr_cpu_ids))
			rnp->grphi = static_cast<int>(nr_cpu_ids) - 1;
		rnp->grpnum = 0;
		rnp->grpmask = 1;
		rnp->parent = nullptr;
		rnp->level = 0;
		for (auto &wq : rnp->exp_wq)
			init_waitqueue_head(&wq);
		mutex_init(&rnp->kthread_mutex);
		i++;
	}
	init_waitqueue_head(&rcu_state.gp_wq);
	init_waitqueue_head(&rcu_state.expedited_wq);
	mutex_init(&rcu_state.barrier_mutex);
	mutex_init(&rcu_state.exp_mutex);
	mutex_init(&rcu_state.exp_wake_mutex);
	spin_lock_init(&rcu_state.barrier_lock);
	spin_lock_init(&rcu_state.ofl_lock);
	init_completion(&rcu_state.barrier_completion);
	INIT_WORK(&rcu_state.srs_cleanup_work, rcu_sr_normal_gp_cleanup_work);

	rnp = rcu_state.level[RCU_NUM_LVLS - 1];
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		while (cpu > rnp->grphi)
			rnp++;
		struct rcu_data *rdp = per_cpu_rcu_data(cpu);
		rdp->mynode = rnp;
		rdp->grpmask = leaf_node_cpu_bit(rnp, cpu);
		rdp->barrier_head.next = nullptr;
		rdp->barrier_head.func = nullptr;
		if (cpu == static_cast<int>(smp_processor_id()))
			WARN_ON_ONCE(!(ct_cpu_context_tracking(cpu)->state & CT_RCU_WATCHING));
		rdp->barrier_seq_snap = rcu_state.barrier_sequence;
		rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_ofl_gp_state = RCU_GP_CLEANED;
		rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_onl_gp_state = RCU_GP_CLEANED;
		rdp->last_sched_clock = jiffies;
		rdp->cpu = cpu;
	}
}

// ---- Start-up ---------------------------------------------------------------------

void rcu_init()
{
	int cpu = static_cast<int>(smp_processor_id());

	kvfree_rcu_init();

	pr_info("rcu: Hierarchical RCU implementation.\n");
	if (rcu_fanout_exact)
		pr_info("rcu: \tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF_DEFAULT)
		pr_info("rcu: \tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("rcu: \tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
	if (blimit != 10)
		pr_info("rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != 10000)
		pr_info("rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != 100)
		pr_info("rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (qovld != 20000)
		pr_info("rcu: \tBoot-time adjustment of callback overload level to %ld.\n", qovld);
	if (jiffies_till_first_fqs != RCU_ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_first_fqs));
	if (jiffies_till_next_fqs != RCU_ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_next_fqs));
	if (jiffies_till_sched_qs != RCU_ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_sched_qs));
	if (gp_preinit_delay)
		pr_info("rcu: \tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("rcu: \tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (gp_cleanup_delay)
		pr_info("rcu: \tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
	if (nohz_full_patience_delay < 0) {
		pr_info("rcu: \tRCU NOCB CPU patience negative (%d), resetting to zero.\n", nohz_full_patience_delay);
		nohz_full_patience_delay = 0;
	} else if (nohz_full_patience_delay > 5000) {
		pr_info("rcu: \tRCU NOCB CPU patience too large (%d), resetting to %ld.\n", nohz_full_patience_delay,
			5000L);
		nohz_full_patience_delay = 5000;
	} else if (nohz_full_patience_delay) {
		pr_info("rcu: \tRCU NOCB CPU patience set to %d milliseconds.\n", nohz_full_patience_delay);
	}
	if (!use_softirq)
		pr_info("rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
	rcupdate_announce_bootup_oddness();

	int prio = kthread_prio < 0 ? 0 : kthread_prio > 99 ? 99 : kthread_prio;
	if (prio != kthread_prio)
		pr_alert("rcu: %s: Limited prio to %d from %d\n", "sanitize_kthread_prio", prio, kthread_prio);
	kthread_prio = prio;

	rcu_init_geometry();
	if (RCU_NUM_LVLS != 1)
		panic("rcu_init_one: rcu_num_lvls out of range");
	rcu_init_one();
	if (dump_tree)
		rcu_dump_rcu_node_tree();

	if (use_softirq)
		open_softirq(RCU_SOFTIRQ, rcu_core_si);
	register_pm_notifier(&rcu_pm_notifier);
	WARN_ON(num_online_cpus() > 1);
	rcutree_prepare_cpu(cpu);
	rcutree_report_cpu_starting(cpu);
	rcutree_online_cpu(cpu);

	rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM_FLAG, 0);
	WARN_ON(!rcu_gp_wq);
	sync_wq = alloc_workqueue("sync_wq", WQ_MEM_RECLAIM_FLAG, 0);
	WARN_ON(!sync_wq);
	qovld_calc = qovld >= 0 ? qovld : 2 * qhimark;
	// Serve polled requests made before now.
	(void)start_poll_synchronize_rcu_expedited();
}

void rcu_scheduler_starting()
{
	unsigned long flags;
	struct rcu_node *rnp;

	WARN_ON(num_online_cpus() != 1);
	flags = rcu_irq_save();
	rcu_for_each_node_breadth_first(rnp) {
		rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
	}
	rcu_irq_restore(flags);
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

int rcu_set_runtime_mode()
{
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	kfree_rcu_scheduler_running();
	return 0;
}
core_initcall(rcu_set_runtime_mode);

int rcu_spawn_gp_kthread()
{
	struct rcu_node *rnp;
	struct task_struct *t;
	unsigned long flags;

	rcu_scheduler_fully_active = 1;
	t = kthread_create_on_node(rcu_gp_kthread, nullptr, -1, "%s", rcu_state.name);
	if (IS_ERR_OR_NULL(t)) {
		WARN_ONCE(1, "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
			  "rcu_spawn_gp_kthread");
		return 0;
	}
	if (kthread_prio) {
		struct sched_param sp = {kthread_prio};
		sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
	}
	rnp = rcu_get_root();
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	smp_store_release(&rcu_state.gp_kthread, t);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	wake_up_process(t);
	WARN_ON(num_online_cpus() > 1);
	rcu_spawn_rnp_kthreads(this_cpu_rcu_data()->mynode);
	rcu_spawn_core_kthreads();
	rcu_start_exp_gp_kworker();
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);

// ---- Processors coming and going -------------------------------------------------

bool rcu_cpu_online(int cpu)
{
	struct rcu_data *rdp = per_cpu_rcu_data(cpu);

	return rdp->mynode && !!(rdp->grpmask & READ_ONCE(rdp->mynode->qsmaskinitnext));
}

bool rcu_cpu_beenfullyonline(int cpu) { return smp_load_acquire(&per_cpu_rcu_data(cpu)->beenonline); }

int rcutree_prepare_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_rcu_data(static_cast<int>(cpu));
	struct rcu_node *rnp = rcu_get_root();

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	rdp->blimit = blimit;
	if (!rcu_segcblist_is_enabled(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);
	raw_spin_unlock_rcu_node(rnp);

	rnp = rdp->mynode;
	raw_spin_lock_rcu_node(rnp);
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rcu_iw_handler_init(rdp);
	rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	if (rcu_scheduler_fully_active)
		rcu_spawn_rnp_kthreads(rnp);
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus + 1);
	return 0;
}

void rcutree_report_cpu_starting(unsigned int cpu)
{
	unsigned long mask;
	struct rcu_data *rdp = per_cpu_rcu_data(static_cast<int>(cpu));
	struct rcu_node *rnp;
	bool newcpu;
	unsigned long flags;

	if (rdp->cpu_started)
		return;
	rdp->cpu_started = true;

	rnp = rdp->mynode;
	mask = rdp->grpmask;
	flags = rcu_irq_save();
	_raw_spin_lock(&rcu_state.ofl_lock);
	struct context_tracking *ct = ct_cpu_context_tracking(static_cast<int>(cpu));
	if (!(__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING))
		__atomic_fetch_add(&ct->state, CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
	_raw_spin_lock(&rcu_state.barrier_lock);
	raw_spin_lock_rcu_node(rnp);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	_raw_spin_unlock(&rcu_state.barrier_lock);
	newcpu = !(rnp->expmaskinitnext & mask);
	rnp->expmaskinitnext |= mask;
	if (newcpu)
		smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + 1);
	rcu_watching_wrap_check(rdp, rnp);
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_state = READ_ONCE(rcu_state.gp_state);
	if (WARN_ON_ONCE(rnp->qsmask & mask)) {
		rcu_disable_urgency_upon_qs(rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, 0); // unlocks; interrupts stay off
	} else {
		raw_spin_unlock_rcu_node(rnp);
	}
	_raw_spin_unlock(&rcu_state.ofl_lock);
	rcu_irq_restore(flags);
	smp_store_release(&rdp->beenonline, true);
	smp_mb();
}

int rcutree_online_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_rcu_data(static_cast<int>(cpu));
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->ffmask |= rdp->grpmask;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return 0;
	if ((READ_ONCE(rnp->expmask) & rdp->grpmask) && !READ_ONCE(rdp->cpu_no_qs.b.exp)) {
		if (static_cast<int>(cpu) == static_cast<int>(smp_processor_id())) {
			flags = rcu_irq_save();
			rcu_exp_need_qs();
			rcu_irq_restore(flags);
		} else {
			WARN_ON_ONCE(smp_call_function_single(static_cast<int>(cpu), rcu_exp_handler, nullptr, 0));
		}
	}
	rcutree_affinity_setting(cpu, -1);
	return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_rcu_data(static_cast<int>(cpu));
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->ffmask &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	rcutree_affinity_setting(cpu, static_cast<int>(cpu));
	return 0;
}

int rcutree_dying_cpu(unsigned int) { return 0; }

void rcutree_report_cpu_dead()
{
	unsigned long flags;
	struct rcu_data *rdp = this_cpu_rcu_data();
	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;

	rcu_preempt_deferred_qs(get_current());
	flags = rcu_irq_save();
	_raw_spin_lock(&rcu_state.ofl_lock);
	raw_spin_lock_rcu_node(rnp);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_ofl_gp_state = READ_ONCE(rcu_state.gp_state);
	if (rnp->qsmask & mask) {
		// The grace period still waits for this processor: report it.
		rcu_disable_urgency_upon_qs(rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, 0);
		raw_spin_lock_rcu_node(rnp);
	}
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
	raw_spin_unlock_rcu_node(rnp);
	_raw_spin_unlock(&rcu_state.ofl_lock);
	rcu_irq_restore(flags);
	rdp->cpu_started = false;
}

int rcutree_dead_cpu(unsigned int)
{
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus - 1);
	return 0;
}

// Suspend and hibernation expedite grace periods while they run.
int rcu_pm_notify(struct notifier_entry *, unsigned long action, void *)
{
	switch (action) {
	case PM_HIBERNATION_PREPARE:
	case PM_SUSPEND_PREPARE:
		rcu_async_hurry();
		rcu_expedite_gp();
		break;
	case PM_POST_HIBERNATION:
	case PM_POST_SUSPEND:
		rcu_unexpedite_gp();
		rcu_async_relax();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}
