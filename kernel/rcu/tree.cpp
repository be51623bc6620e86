// Tree RCU: grace periods and quiescent states of the "rcu_sched" flavour.
//
// A grace period ends when every processor online at its start has passed
// through a quiescent state: a context switch, user mode, idle, a voluntary
// preemption point while RCU asks for one, or the end of a softirq batch.
// Only the grace-period kthread starts and ends grace periods; everyone else
// requests them and reports quiescent states up the node tree.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include "rcu_services.h"
#include "tree.h"

struct rcu_state rcu_state = {
	.node = {{.gp_seq = RCU_GP_SEQ_INIT, .gp_seq_needed = RCU_GP_SEQ_INIT, .completedqs = RCU_GP_SEQ_INIT}},
	.gp_seq = RCU_GP_SEQ_INIT,
	.name = "rcu_sched",
	.abbr = 's',
};
struct rcu_data rcu_data_array[NR_CPUS];
int rcu_num_nodes = 1;

const char *const gp_state_names[] = {
	"RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_ONOFF", "RCU_GP_INIT",
	"RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

namespace {
constexpr unsigned long RCU_STALL_TIMEOUT_DEFAULT = 60 * HZ;

// Debug slowdowns of the grace-period phases: a registered suppression
// counter turns them off.
atomic_t *rcu_gp_slow_suppress;

void rcu_gp_slow(int delay)
{
	if (rcu_gp_slow_suppress && atomic_read(rcu_gp_slow_suppress) > 0)
		return;
	if (delay > 0 && !(rcu_seq_ctr(rcu_state.gp_seq) % (rcu_num_nodes * 3 * delay)))
		schedule_timeout_idle(delay);
}

int rcu_watching_of(int cpu) { return __atomic_load_n(&ct_cpu_context_tracking(cpu)->state, __ATOMIC_ACQUIRE); }

void rcu_gp_kthread_wake_here(void *) { __wake_up(&rcu_state.gp_wq, TASK_NORMAL, 1, nullptr); }
} // namespace

void rcu_gp_slow_register(atomic_t *rgssp)
{
	WARN_ON_ONCE(rcu_gp_slow_suppress);
	rcu_gp_slow_suppress = rgssp;
}

void rcu_gp_slow_unregister(atomic_t *rgssp)
{
	WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress);
	rcu_gp_slow_suppress = nullptr;
}

int rcu_watching_cpu_snap(int cpu) { return rcu_watching_of(cpu); }

bool rcu_is_watching()
{
	return __atomic_load_n(&this_cpu_context_tracking()->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING;
}

bool rcu_watching_zero_in_eqs(int cpu, int *vp)
{
	int snap = rcu_watching_of(cpu) & ~(CT_RCU_WATCHING | 0x3);
	if (READ_ONCE(*vp))
		return false;
	smp_rmb();
	return snap == (rcu_watching_of(cpu) & ~0x3);
}

// An interrupt taken from the idle loop: no process-level nesting, at
// most this one interrupt level.
bool rcu_is_cpu_rrupt_from_idle()
{
	long nmi = ct_nmi_nesting();
	if (!nmi && !is_idle_task(get_current()))
		WARN_ON_ONCE(true);
	return nmi <= 1 && ct_nesting() == 0;
}

void rcu_momentary_eqs()
{
	struct rcu_data *rdp = this_cpu_rcu_data();
	int seq;

	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	seq = __atomic_fetch_add(&this_cpu_context_tracking()->state, 2 * CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
	WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
	rcu_preempt_deferred_qs(get_current());
}

int rcu_needs_cpu() { return !rcu_segcblist_empty(&this_cpu_rcu_data()->cblist); }

void rcu_request_urgent_qs_task(struct task_struct *t)
{
	// Only the current processor's task is known to be running here.
	if (t != get_current())
		return;
	smp_store_release(&this_cpu_rcu_data()->rcu_urgent_qs, true);
}

// Tasks-Trace hook of a yield point, then the yield itself.
void rcu_tasks_trace_qs_yield() { cond_resched(); }

void rcu_read_unlock_strict()
{
	struct rcu_data *rdp;

	if (irqs_disabled() || !READ_ONCE(rcu_state.gp_kthread))
		return;
	rdp = this_cpu_rcu_data();
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
	rcu_report_qs_rdp(rdp);
}

void exit_rcu() {}

// ---- Quiescent states -----------------------------------------------------

// Records a quiescent state of this processor (interrupts off).
void rcu_qs()
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	if (!READ_ONCE(rdp->cpu_no_qs.s))
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
	if (READ_ONCE(rdp->cpu_no_qs.b.exp))
		rcu_report_exp_rdp(rdp);
}

void rcu_note_context_switch(bool)
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	rcu_qs();
	if (smp_load_acquire(&rdp->rcu_urgent_qs)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
		if (READ_ONCE(rdp->rcu_need_heavy_qs))
			rcu_momentary_eqs();
	}
}

void rcu_all_qs()
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	if (!smp_load_acquire(&rdp->rcu_urgent_qs))
		return;
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	if (READ_ONCE(rdp->rcu_need_heavy_qs)) {
		unsigned long flags = rcu_irq_save();
		rcu_momentary_eqs();
		rcu_irq_restore(flags);
	}
	rcu_qs();
}

void rcu_softirq_qs()
{
	rcu_qs();
	rcu_preempt_deferred_qs(get_current());
}

// Whether the core pass has work on this processor.
static bool rcu_pending(int user)
{
	struct rcu_data *rdp = this_cpu_rcu_data();
	struct rcu_node *rnp = rdp->mynode;

	rcu_check_cpu_stall(rdp);
	if (!rnp)
		return false;
	if (rcu_gp_in_progress() && rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		return true;
	if (rcu_segcblist_ready_cbs(&rdp->cblist))
		return true;
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
		return true;
	if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || READ_ONCE(rdp->gpwrap))
		return true;
	return false;
}

void rcu_sched_clock_irq(int user)
{
	struct rcu_data *rdp = this_cpu_rcu_data();
	bool from_idle = user || rcu_is_cpu_rrupt_from_idle();

	rdp->ticks_this_gp++;
	rdp->last_sched_clock = jiffies;
	if (smp_load_acquire(&rdp->rcu_urgent_qs)) {
		if (!from_idle) {
			set_tsk_need_resched(get_current());
			set_preempt_need_resched();
		}
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
	}
	if (from_idle)
		rcu_qs();
	if (rcu_pending(user))
		invoke_rcu_core();
}

void rcu_disable_urgency_upon_qs(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
}

// ---- Reporting up the tree --------------------------------------------------

void rcu_gp_kthread_wake()
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	if ((get_current() == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	if (!cpu_online(smp_processor_id())) {
		// A dying processor asks a live one to do the wake-up.
		unsigned int cpu = cpumask_first(cpu_online_mask);
		if (cpu < nr_cpu_ids) {
			static call_single_data_t csd = {{nullptr}, 0, rcu_gp_kthread_wake_here, nullptr};
			smp_call_function_single_async(static_cast<int>(cpu), &csd);
		}
		return;
	}
	__wake_up(&rcu_state.gp_wq, TASK_NORMAL, 1, nullptr);
}

void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags)
{
	unsigned long oldmask = 0;
	struct rcu_node *rnp_c;

	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (!rnp->parent)
			break;
		raw_spin_unlock_rcu_node(rnp);
		rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_rcu_node(rnp);
		oldmask = READ_ONCE(rnp_c->qsmask);
	}
	// The root has seen every quiescent state: the kthread ends the GP.
	WARN_ON_ONCE(!rcu_gp_in_progress());
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	rcu_gp_kthread_wake();
}

void rcu_report_qs_rdp(struct rcu_data *rdp)
{
	unsigned long flags;
	unsigned long mask;
	bool needacc = false;
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		// The quiescent state belongs to an older grace period.
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	needacc = rcu_accelerate_cbs(rnp, rdp);
	WARN_ON_ONCE(needacc);
	rcu_disable_urgency_upon_qs(rdp);
	rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
}

void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	long mask;
	struct rcu_node *rnp = rnp_leaf;

	if (rnp->qsmaskinit)
		return;
	for (;;) {
		mask = static_cast<long>(rnp->grpmask);
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock_rcu_node(rnp);
		rnp->qsmaskinit &= ~mask;
		if (rnp->qsmaskinit) {
			raw_spin_unlock_rcu_node(rnp);
			return;
		}
		raw_spin_unlock_rcu_node(rnp);
	}
}

void rcu_force_quiescent_state()
{
	unsigned long flags;
	bool ret;
	struct rcu_node *rnp;
	struct rcu_node *rnp_old = nullptr;

	if (!rcu_gp_in_progress())
		return;
	// Funnel up: one requester per level reaches the root.
	rnp = this_cpu_rcu_data()->mynode;
	for (; rnp; rnp = rnp->parent) {
		ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) || !_raw_spin_trylock(&rnp->fqslock);
		if (rnp_old)
			_raw_spin_unlock(&rnp_old->fqslock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	raw_spin_lock_irqsave_rcu_node(rnp_old, flags);
	_raw_spin_unlock(&rnp_old->fqslock);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
	rcu_gp_kthread_wake();
}

// ---- Requesting grace periods and moving callbacks ------------------------

bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req)
{
	bool ret = false;
	struct rcu_node *rnp;

	for (rnp = rnp_start; true; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock_rcu_node(rnp);
		if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) || rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out;
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out; // the cleanup of the current GP will see it
		if (rnp != rnp_start && rnp->parent)
			raw_spin_unlock_rcu_node(rnp);
		if (!rnp->parent)
			break;
	}

	// At the root with no grace period in progress.
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_INIT);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	ret = READ_ONCE(rcu_state.gp_kthread) != nullptr;
unlock_out:
	if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
		WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != rnp_start)
		raw_spin_unlock_rcu_node(rnp);
	return ret;
}

bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long gp_seq_req;

	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
		return rcu_start_this_gp(rnp, rdp, gp_seq_req);
	return false;
}

void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c;
	bool needwake;

	c = rcu_seq_snap(&rcu_state.gp_seq);
	if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock_rcu_node(rnp);
	needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock_rcu_node(rnp);
	if (needwake)
		rcu_gp_kthread_wake();
}

bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

void rcu_watching_wrap_check(struct rcu_data *rdp, struct rcu_node *rnp)
{
	if (ULONG_CMP_LT(rcu_seq_current(&rdp->gp_seq) + RCU_ULONG_MAX / 4, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + RCU_ULONG_MAX / 4, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + RCU_ULONG_MAX / 4;
}

bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret = false;
	bool need_qs;

	if (rdp->gp_seq == rnp->gp_seq)
		return false;

	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->gpwrap)) {
		ret = rcu_advance_cbs(rnp, rdp);
		rdp->core_needs_qs = false;
	} else {
		ret = rcu_accelerate_cbs(rnp, rdp);
		if (rdp->core_needs_qs)
			rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
	}

	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->gpwrap)) {
		need_qs = !!(rnp->qsmask & rdp->grpmask);
		rdp->cpu_no_qs.b.norm = need_qs;
		rdp->core_needs_qs = need_qs;
		rdp->ticks_this_gp = 0;
		rdp->last_fqs_resched = jiffies;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	WRITE_ONCE(rdp->gpwrap, false);
	rcu_watching_wrap_check(rdp, rnp);
	return ret;
}

void note_gp_changes(struct rcu_data *rdp)
{
	unsigned long flags;
	bool needwake;
	struct rcu_node *rnp;

	flags = rcu_irq_save();
	rnp = rdp->mynode;
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !READ_ONCE(rdp->gpwrap)) ||
	    !raw_spin_trylock_rcu_node(rnp)) {
		rcu_irq_restore(flags);
		return;
	}
	needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

// ---- The grace-period kthread ----------------------------------------------

void rcu_poll_gp_seq_start(unsigned long *snap)
{
	if (!rcu_seq_state(rcu_state.gp_seq_polled))
		rcu_seq_start(&rcu_state.gp_seq_polled);
	*snap = rcu_state.gp_seq_polled;
}

void rcu_poll_gp_seq_end(unsigned long *snap)
{
	if (*snap && *snap == rcu_state.gp_seq_polled) {
		rcu_seq_end(&rcu_state.gp_seq_polled);
		rcu_state.gp_seq_polled_snap = 0;
		rcu_state.gp_seq_polled_exp_snap = 0;
	} else {
		*snap = 0;
	}
}

void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
	unsigned long flags = 0;
	struct rcu_node *rnp = rcu_get_root();
	bool locked = rcu_init_done();

	if (locked)
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rcu_poll_gp_seq_start(snap);
	if (locked)
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
	unsigned long flags = 0;
	struct rcu_node *rnp = rcu_get_root();
	bool locked = rcu_init_done();

	if (locked)
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rcu_poll_gp_seq_end(snap);
	if (locked)
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

// ---- synchronize_rcu callers woken from the kthread -------------------------

static bool rcu_sr_is_wait_head(struct llist_node *node)
{
	return &rcu_state.srs_wait_nodes[0].node <= node &&
	       node <= &rcu_state.srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX - 1].node;
}

static struct llist_node *rcu_sr_get_wait_head()
{
	for (auto &wn : rcu_state.srs_wait_nodes) {
		int free = 0;
		if (__atomic_compare_exchange_n(&wn.inuse.counter, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return &wn.node;
	}
	return nullptr;
}

static void rcu_sr_put_wait_head(struct llist_node *node)
{
	struct sr_wait_node *wn = container_of(node, struct sr_wait_node, node);
	atomic_set_release(&wn->inuse, 0);
}

static void rcu_sr_normal_complete(struct llist_node *node)
{
	auto *rs = container_of(reinterpret_cast<struct rcu_callback *>(node), struct rcu_waiter, head);
	complete(&rs->completion);
}

// Marks everything pushed so far as waiting for the grace period about
// to start; true when no separator was free (another GP is then needed).
static bool rcu_sr_normal_gp_init()
{
	struct llist_node *first = READ_ONCE(rcu_state.srs_next.first);
	struct llist_node *wait_head;

	if (!first || rcu_sr_is_wait_head(first))
		return false;
	wait_head = rcu_sr_get_wait_head();
	if (!wait_head)
		return true;
	llist_add(wait_head, &rcu_state.srs_next);
	WARN_ON_ONCE(rcu_state.srs_wait_tail);
	rcu_state.srs_wait_tail = wait_head;
	return false;
}

static void rcu_sr_normal_gp_cleanup()
{
	struct llist_node *wait_tail;
	struct llist_node *next;
	struct llist_node *rcu;
	int done = 0;

	wait_tail = rcu_state.srs_wait_tail;
	if (!wait_tail)
		return;
	rcu_state.srs_wait_tail = nullptr;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(wait_tail));

	// A few waiters are woken here; the rest by the cleanup work.
	for (rcu = wait_tail->next; rcu; rcu = next) {
		next = rcu->next;
		if (rcu_sr_is_wait_head(rcu))
			break;
		rcu_sr_normal_complete(rcu);
		wait_tail->next = next;
		if (++done == SR_MAX_USERS_WAKE_FROM_GP)
			break;
	}
	if (wait_tail->next && !wait_tail->next->next && rcu_sr_is_wait_head(wait_tail->next) &&
	    !atomic_read_acquire(&rcu_state.srs_cleanups_pending)) {
		rcu_sr_put_wait_head(wait_tail->next);
		wait_tail->next = nullptr;
	}
	smp_store_release(&rcu_state.srs_done_tail, wait_tail);
	if (wait_tail->next) {
		atomic_inc(&rcu_state.srs_cleanups_pending);
		if (!queue_work_on(WORK_CPU_UNBOUND, sync_wq ? sync_wq : system_percpu_wq, &rcu_state.srs_cleanup_work))
			atomic_dec(&rcu_state.srs_cleanups_pending);
	}
}

void rcu_sr_normal_gp_cleanup_work(struct work_item *)
{
	struct llist_node *done;
	struct llist_node *rcu;
	struct llist_node *next;
	struct llist_node *head;

	done = smp_load_acquire(&rcu_state.srs_done_tail);
	if (WARN_ON_ONCE(!done))
		return;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(done));
	// The done tail stays linked so that pushes may go on meanwhile.
	head = done->next;
	done->next = nullptr;
	for (rcu = head; rcu; rcu = next) {
		next = rcu->next;
		if (!rcu_sr_is_wait_head(rcu))
			rcu_sr_normal_complete(rcu);
		else
			rcu_sr_put_wait_head(rcu);
	}
	__atomic_fetch_sub(&rcu_state.srs_cleanups_pending.counter, 1, __ATOMIC_RELEASE);
}

bool rcu_gp_init()
{
	unsigned long flags;
	unsigned long oldmask;
	unsigned long mask;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq_rcu_node(rnp);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false; // spurious wake-up
	}
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}

	// Stall bookkeeping.
	rcu_state.gp_start = jiffies;
	unsigned long t = rcu_jiffies_till_stall_check();
	smp_mb();
	WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 0);
	WRITE_ONCE(rcu_state.jiffies_stall, jiffies + t);
	WRITE_ONCE(rcu_state.jiffies_resched, jiffies + t / 2);
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);

	// The separator goes in before the counter starts.
	bool start_new_poll = rcu_sr_normal_gp_init();
	rcu_seq_start(&rcu_state.gp_seq);
	rcu_poll_gp_seq_start(&rcu_state.gp_seq_polled_snap);
	raw_spin_unlock_irq_rcu_node(rnp);
	if (start_new_poll)
		(void)start_poll_synchronize_rcu();

	// Bring the leaves' online masks up to date.
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		unsigned long ofl_flags = rcu_irq_save();
		_raw_spin_lock(&rcu_state.ofl_lock);
		raw_spin_lock_rcu_node(rnp);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext) {
			raw_spin_unlock_rcu_node(rnp);
			_raw_spin_unlock(&rcu_state.ofl_lock);
			rcu_irq_restore(ofl_flags);
			continue;
		}
		oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask) {
				// First online processor of this leaf: tell the ancestors.
				struct rcu_node *rnp_up = rnp;
				unsigned long m = rnp->grpmask;
				while ((rnp_up = rnp_up->parent)) {
					raw_spin_lock_rcu_node(rnp_up);
					bool had = rnp_up->qsmaskinit;
					rnp_up->qsmaskinit |= m;
					raw_spin_unlock_rcu_node(rnp_up);
					if (had)
						break;
					m = rnp_up->grpmask;
				}
			} else {
				rcu_cleanup_dead_rnp(rnp);
			}
		}
		raw_spin_unlock_rcu_node(rnp);
		_raw_spin_unlock(&rcu_state.ofl_lock);
		rcu_irq_restore(ofl_flags);
	}
	rcu_gp_slow(gp_preinit_delay);

	// Load every node's quiescent-state mask, breadth-first.
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	rcu_for_each_node_breadth_first(rnp) {
		rcu_gp_slow(gp_init_delay);
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rdp = this_cpu_rcu_data();
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rnp, rdp);
		mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if (mask && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		rcu_tasks_trace_qs_yield();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
	}
	return true;
}

int rcu_watching_snap_save(struct rcu_data *rdp)
{
	rdp->watching_snap = rcu_watching_of(rdp->cpu) & ~0x3;
	if (!(rdp->watching_snap & CT_RCU_WATCHING)) {
		rcu_watching_wrap_check(rdp, rdp->mynode);
		return 1;
	}
	return 0;
}

int rcu_watching_snap_recheck(struct rcu_data *rdp)
{
	unsigned long jtsq = jiffies_to_sched_qs;
	struct rcu_node *rnp = rdp->mynode;
	int ret = 0;

	if (WARN_ON_ONCE(!(rdp->watching_snap & CT_RCU_WATCHING)) ||
	    (rcu_watching_of(rdp->cpu) & ~0x3) != rdp->watching_snap) {
		rcu_watching_wrap_check(rdp, rnp);
		return 1;
	}

	if (WARN_ON_ONCE(!(rdp->grpmask & READ_ONCE(rnp->qsmaskinitnext)))) {
		// Offline as far as RCU knows, yet still owing a quiescent state.
		pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__, rnp->grplo,
			rnp->grphi, rnp->level, static_cast<long>(rnp->gp_seq), static_cast<long>(rnp->completedqs));
		for (struct rcu_node *rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
			pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				__func__, rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit,
				rnp1->qsmaskinitnext, rnp1->rcu_gp_init_mask);
		pr_info("rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", __func__, rdp->cpu,
			cpu_online(rdp->cpu) ? 'o' : '.', static_cast<long>(rdp->rcu_onl_gp_seq),
			rdp->rcu_onl_gp_state, static_cast<long>(rdp->rcu_ofl_gp_seq), rdp->rcu_ofl_gp_state);
		return 1;
	}

	// The older the grace period, the more insistent the request.
	if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.jiffies_resched) ||
	     rcu_state.cbovld)) {
		WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
		smp_store_release(&rdp->rcu_urgent_qs, true);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
	}

	if (time_after(jiffies, rcu_state.jiffies_resched)) {
		if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
			WRITE_ONCE(rdp->last_fqs_resched, jiffies);
			ret = -1;
		}
	}
	return ret;
}

void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;
	unsigned long rsmask = 0;

	rcu_state.cbovld = rcu_state.cbovldnext;
	rcu_state.cbovldnext = false;
	rcu_for_each_leaf_node(rnp) {
		unsigned long mask = 0;

		rcu_tasks_trace_qs_yield();
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rcu_state.cbovldnext |= !!rnp->cbovldmask;
		if (rnp->qsmask == 0) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		for (cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
			unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
			if (!(rnp->qsmask & bit))
				continue;
			struct rcu_data *rdp = per_cpu_rcu_data(cpu);
			int ret = f(rdp);
			if (ret > 0) {
				mask |= rdp->grpmask;
				rcu_disable_urgency_upon_qs(rdp);
			}
			if (ret < 0)
				rsmask |= 1UL << cpu;
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	for (cpu = 0; cpu < NR_CPUS; cpu++)
		if (rsmask & (1UL << cpu))
			resched_cpu(cpu);
}

void rcu_gp_fqs(bool first_time)
{
	int nr_fqs = READ_ONCE(rcu_state.nr_fqs_jiffies_stall);
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.n_force_qs, rcu_state.n_force_qs + 1);
	WARN_ON_ONCE(nr_fqs > 3);
	if (nr_fqs) {
		if (nr_fqs == 1)
			WRITE_ONCE(rcu_state.jiffies_stall, jiffies + rcu_jiffies_till_stall_check());
		WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, --nr_fqs);
	}
	force_qs_rnp(first_time ? rcu_watching_snap_save : rcu_watching_snap_recheck);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irq_rcu_node(rnp);
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irq_rcu_node(rnp);
	}
}

// Sleeps on gp_wq for at most j jiffies (forever for j < 0) until cond();
// idle, so the waiting thread does not count as load.
template <typename C> static void rcu_gp_wait(long j, C cond)
{
	struct wait_entry wait;

	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait_exclusive(&rcu_state.gp_wq, &wait, TASK_IDLE);
		if (cond())
			break;
		if (j < 0) {
			schedule();
		} else {
			j = schedule_timeout(j);
			if (!j)
				break;
		}
	}
	finish_wait(&rcu_state.gp_wq, &wait);
}

static void rcu_gp_fqs_loop()
{
	bool first_gp_fqs = true;
	int gf = 0;
	unsigned long j;
	struct rcu_node *rnp = rcu_get_root();
	bool keep = false;

	j = READ_ONCE(jiffies_till_first_fqs);
	if (rcu_state.cbovld)
		gf = RCU_GP_FLAG_OVLD;
	for (;;) {
		if (rcu_state.cbovld) {
			j = (j + 2) / 3;
			if (j <= 0)
				j = 1;
		}
		if (!keep || ULONG_CMP_LT(jiffies + j, rcu_state.jiffies_force_qs)) {
			WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
			smp_wmb();
			WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
		rcu_gp_wait(static_cast<long>(j), [&] {
			if (gf & RCU_GP_FLAG_OVLD)
				return true;
			gf = READ_ONCE(rcu_state.gp_flags);
			return (gf & RCU_GP_FLAG_FQS) || !READ_ONCE(rnp->qsmask);
		});
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
		if (!READ_ONCE(rnp->qsmask))
			break;
		if (!time_after(rcu_state.jiffies_force_qs, jiffies) || (gf & (RCU_GP_FLAG_FQS | RCU_GP_FLAG_OVLD))) {
			rcu_gp_fqs(first_gp_fqs);
			gf = 0;
			if (first_gp_fqs) {
				first_gp_fqs = false;
				gf = rcu_state.cbovld ? RCU_GP_FLAG_OVLD : 0;
			}
			rcu_tasks_trace_qs_yield();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			keep = false;
			j = READ_ONCE(jiffies_till_next_fqs);
		} else {
			rcu_tasks_trace_qs_yield();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			keep = true;
			unsigned long now = jiffies;
			j = time_after(now, rcu_state.jiffies_force_qs) ? 1 : rcu_state.jiffies_force_qs - now;
			gf = 0;
		}
	}
}

// Whether the node holds requests beyond the grace period just ended.
static bool rcu_future_gp_cleanup(struct rcu_node *rnp)
{
	bool needmore = ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed);

	if (!needmore)
		rnp->gp_seq_needed = rnp->gp_seq;
	return needmore;
}

void rcu_gp_cleanup()
{
	int cpu;
	bool needgp = false;
	unsigned long gp_duration;
	unsigned long new_gp_seq;
	bool offloaded;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq_rcu_node(rnp);
	rcu_state.gp_end = jiffies;
	gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	if (rcu_state.gp_seq_polled_snap) {
		WARN_ON_ONCE(!rcu_seq_state(rcu_state.gp_seq_polled) &&
			     rcu_state.gp_seq_polled_snap == rcu_state.gp_seq_polled);
		rcu_poll_gp_seq_end(&rcu_state.gp_seq_polled_snap);
	}
	raw_spin_unlock_irq_rcu_node(rnp);

	// Every node learns the end, breadth-first; the root first.
	new_gp_seq = rcu_state.gp_seq;
	WARN_ON_ONCE(!rcu_seq_state(new_gp_seq));
	new_gp_seq = rcu_seq_endval_of(new_gp_seq);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq_rcu_node(rnp);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		if (!rnp->parent)
			smp_mb(); // order against lockless polled readers
		rdp = this_cpu_rcu_data();
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		needgp = rcu_future_gp_cleanup(rnp) || needgp;
		if (rcu_is_leaf_node(rnp))
			for (cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
				if (!(rnp->cbovldmask & leaf_node_cpu_bit(rnp, cpu)))
					continue;
				rdp = per_cpu_rcu_data(cpu);
				if (qovld_calc > 0 && rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
					WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
				else
					WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
			}
		raw_spin_unlock_irq_rcu_node(rnp);
		rcu_tasks_trace_qs_yield();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
		rcu_gp_slow(gp_cleanup_delay);
	}
	rnp = rcu_get_root();
	raw_spin_lock_irq_rcu_node(rnp);

	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	rdp = this_cpu_rcu_data();
	offloaded = false;
	if (!rcu_accelerate_cbs(rnp, rdp) && needgp && !offloaded) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_FLAG_INIT);
	}
	raw_spin_unlock_irq_rcu_node(rnp);
	rcu_sr_normal_gp_cleanup();
}

int rcu_gp_kthread(void *)
{
	for (;;) {
		// Wait for a grace period to be wanted.
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			rcu_gp_wait(-1, [] { return !!(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT); });
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			rcu_tasks_trace_qs_yield();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
		}
		rcu_gp_fqs_loop();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
	}
	return 0;
}

// ---- Early boot --------------------------------------------------------------

// Before the scheduler runs there is one processor and one task, and a
// caller that may sleep is outside every read-side section: a grace period
// is complete at once. Callbacks that it made ready are invoked here, as
// no softirq or kthread would otherwise run them yet.
bool rcu_gp_inline_ok()
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return true;
	// No grace-period kthread yet, one processor: a task that may sleep
	// is outside every reader, and no other task can be inside one.
	return !READ_ONCE(rcu_state.gp_kthread) && num_online_cpus() <= 1;
}

void rcu_early_boot_gp()
{
	struct rcu_data *rdp = this_cpu_rcu_data();
	struct rcu_node *rnp = rdp->mynode;
	bool cbs = rcu_segcblist_is_enabled(&rdp->cblist);
	unsigned long flags;

	flags = rcu_irq_save();
	WARN_ON_ONCE(num_online_cpus() > 1);
	if (cbs && rnp) {
		raw_spin_lock_rcu_node(rnp);
		(void)__note_gp_changes(rnp, rdp);
		(void)rcu_accelerate_cbs(rnp, rdp);
		raw_spin_unlock_rcu_node(rnp);
	} else if (cbs) {
		// Before rcu_init: no node yet, the list follows the counter.
		(void)rcu_segcblist_accelerate(&rdp->cblist, rcu_seq_snap(&rcu_state.gp_seq));
	}
	rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_snap);
	rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_snap);
	rcu_state.gp_seq += 1 << RCU_SEQ_CTR_SHIFT;
	// Before rcu_init the root still learns the count for polled readers.
	for (struct rcu_node *up = rnp ? rnp : rcu_get_root(); up; up = up->parent) {
		WRITE_ONCE(up->gp_seq, rcu_state.gp_seq);
		if (ULONG_CMP_LT(up->gp_seq_needed, rcu_state.gp_seq))
			WRITE_ONCE(up->gp_seq_needed, rcu_state.gp_seq);
	}
	if (cbs && rnp) {
		raw_spin_lock_rcu_node(rnp);
		(void)__note_gp_changes(rnp, rdp);
		raw_spin_unlock_rcu_node(rnp);
		// Nothing else can ask for the grace periods these callbacks
		// needed: they have all ended.
		if (!rcu_gp_in_progress() && ULONG_CMP_GE(rcu_state.gp_seq, rnp->gp_seq_needed))
			WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & ~RCU_GP_FLAG_INIT);
	} else if (cbs) {
		rcu_segcblist_advance(&rdp->cblist, rcu_state.gp_seq);
	}
	rcu_irq_restore(flags);
	while (cbs && rcu_segcblist_ready_cbs(&rdp->cblist))
		rcu_do_batch(rdp);
}

// ---- Update side -------------------------------------------------------------

static void __call_rcu_common(struct rcu_callback *head, rcu_callback_t func)
{
	static bool misaligned_warned;
	unsigned long flags;
	struct rcu_data *rdp;

	if (reinterpret_cast<unsigned long>(head) & (sizeof(void *) - 1)) {
		if (!misaligned_warned) {
			misaligned_warned = true;
			WARN_ON_ONCE(true);
		}
	}
	if (WARN_ON_ONCE(!func))
		return;
	head->func = func;
	head->next = nullptr;
	flags = rcu_irq_save();
	rdp = this_cpu_rcu_data();

	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
		// Before rcu_init: the boot processor's list starts here.
		WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}

	// Callback overload bookkeeping in the leaf's mask.
	if (qovld_calc > 0 && rdp->mynode) {
		struct rcu_node *rnp = rdp->mynode;
		bool over = rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc;
		if (over != !!(READ_ONCE(rnp->cbovldmask) & rdp->grpmask)) {
			raw_spin_lock_rcu_node(rnp);
			if (over)
				WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
			else
				WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
			raw_spin_unlock_rcu_node(rnp);
		}
	}

	rcu_segcblist_enqueue(&rdp->cblist, head);

	// Queued from an extended quiescent state: nobody else will look.
	if (!rcu_is_watching())
		invoke_rcu_core();

	if ((flags & 0x200) && rdp->mynode && cpu_online(rdp->cpu) &&
	    rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark) {
		// A flood of callbacks: get a grace period going, hurry it.
		note_gp_changes(rdp);
		if (!rcu_gp_in_progress()) {
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		} else {
			rdp->blimit = 10000;
			if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
			    rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
				rcu_force_quiescent_state();
			rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
			rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
		}
	}
	rcu_irq_restore(flags);
}

void call_rcu(struct rcu_callback *head, rcu_callback_t func) { __call_rcu_common(head, func); }
void call_rcu_hurry(struct rcu_callback *head, rcu_callback_t func) { __call_rcu_common(head, func); }

void synchronize_rcu_normal()
{
	struct rcu_waiter rs;

	if (rcu_gp_inline_ok()) {
		rcu_early_boot_gp();
		return;
	}
	if (READ_ONCE(rcu_normal_wake_from_gp)) {
		init_completion(&rs.completion);
		llist_add(reinterpret_cast<struct llist_node *>(&rs.head), &rcu_state.srs_next);
		(void)start_poll_synchronize_rcu();
		wait_for_completion(&rs.completion);
		return;
	}
	call_rcu_func_t crcu = call_rcu_hurry;

	__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 1, &crcu, &rs);
}

void synchronize_rcu()
{
	if (!rcu_gp_inline_ok()) {
		if (rcu_gp_is_expedited())
			synchronize_rcu_expedited();
		else
			synchronize_rcu_normal();
		return;
	}
	rcu_early_boot_gp();
}

// ---- Polled grace periods ---------------------------------------------------

unsigned long get_state_synchronize_rcu()
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.gp_seq_polled);
}

void get_state_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp)
{
	smp_mb();
	rgosp->norm = rcu_seq_snap(&rcu_state.gp_seq);
	rgosp->exp = rcu_seq_snap(&rcu_state.expedited_sequence);
}

unsigned long get_completed_synchronize_rcu() { return RCU_GET_STATE_COMPLETED; }

void get_completed_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp)
{
	rgosp->norm = RCU_GET_STATE_COMPLETED;
	rgosp->exp = RCU_GET_STATE_COMPLETED;
}

static void start_poll_synchronize_rcu_common()
{
	unsigned long flags;
	bool needwake;
	struct rcu_data *rdp;
	struct rcu_node *rnp;

	flags = rcu_irq_save();
	rdp = this_cpu_rcu_data();
	rnp = rdp->mynode;
	if (!rnp) {
		rcu_irq_restore(flags);
		return; // before rcu_init: the request waits for the first GP
	}
	raw_spin_lock_rcu_node(rnp);
	needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

unsigned long start_poll_synchronize_rcu()
{
	unsigned long gp_seq = get_state_synchronize_rcu();

	start_poll_synchronize_rcu_common();
	return gp_seq;
}

void start_poll_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	start_poll_synchronize_rcu_common();
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	if (oldstate == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.gp_seq_polled, oldstate)) {
		smp_mb();
		return true;
	}
	return false;
}

bool poll_state_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp)
{
	struct rcu_node *rnp = rcu_get_root();

	smp_mb();
	if (rgosp->norm == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rnp->gp_seq, rgosp->norm) ||
	    rgosp->exp == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.expedited_sequence, rgosp->exp)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
}

void cond_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu();
}

// ---- Test accessors ------------------------------------------------------------

unsigned long rcu_get_gp_seq() { return READ_ONCE(rcu_state.gp_seq); }
int rcu_get_gp_kthreads_prio() { return kthread_prio; }
void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = READ_ONCE(rcu_state.gp_flags);
	*gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}
void rcu_gp_set_torture_wait(int) {}
