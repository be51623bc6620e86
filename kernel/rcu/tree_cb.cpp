// Invoking RCU callbacks once their grace period has ended, in bounded
// batches on the processor that queued them, and rcu_barrier.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/smpboot.h>
#include <kavro/sprintf.h>
#include "rcu_services.h"
#include "tree.h"

bool use_softirq = true;
long blimit = 10;
long qhimark = 10000;
long qlowmark = 100;
long qovld = 20000;
long qovld_calc = -1;
int rcu_divisor = 7;
long rcu_resched_ns = 3000000;

namespace {
constexpr long DEFAULT_MAX_RCU_BLIMIT = 10000;
constexpr long RCU_NSEC_PER_MSEC = 1000000;
constexpr long RCU_NSEC_PER_SEC = 1000000000;
atomic_t do_rcu_barrier_count;
unsigned long rcu_barrier_last_throttle;
bool rcu_barrier_throttled;

void rcu_barrier_callback(struct rcu_callback *rhp)
{
	// Marks the record invoked.
	WRITE_ONCE(rhp->next, rhp);
	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
}

void rcu_barrier_handler(void *cpu_in)
{
	int cpu = static_cast<int>(reinterpret_cast<long>(cpu_in));
	struct rcu_data *rdp = per_cpu_rcu_data(cpu);

	WARN_ON_ONCE(cpu != rdp->cpu);
	WARN_ON_ONCE(cpu != static_cast<int>(smp_processor_id()));
	_raw_spin_lock(&rcu_state.barrier_lock);
	rcu_barrier_entrain(rdp);
	_raw_spin_unlock(&rcu_state.barrier_lock);
}

bool completion_is_done(struct completion *x) { return READ_ONCE(x->done) != 0; }
} // namespace

void invoke_rcu_core()
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	if (!cpu_online(smp_processor_id()))
		return;
	if (use_softirq) {
		raise_softirq(RCU_SOFTIRQ);
		return;
	}
	unsigned long flags = rcu_irq_save();
	WRITE_ONCE(rdp->rcu_cpu_has_work, 1);
	struct task_struct *t = rdp->rcu_cpu_kthread_task;
	if (t && t != get_current() &&
	    (rdp->rcu_cpu_kthread_status != RCU_KTHREAD_YIELDING || is_idle_task(get_current())))
		wake_up_process(t);
	rcu_irq_restore(flags);
}

void rcu_do_batch(struct rcu_data *rdp)
{
	long bl;
	long count = 0;
	int div;
	unsigned long flags;
	long pending;
	struct rcu_cblist rcl = RCU_CBLIST_INITIALIZER(rcl);
	struct rcu_callback *rhp;
	u64 tlimit = 0;
	bool in_kthread = !use_softirq && rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING &&
			  get_current() == READ_ONCE(rdp->rcu_cpu_kthread_task);

	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;

	flags = rcu_irq_save();
	WARN_ON_ONCE(!cpu_online(rdp->cpu));
	pending = rcu_segcblist_get_seglen(&rdp->cblist, RCU_DONE_TAIL);
	div = READ_ONCE(rcu_divisor);
	div = div < 0 ? 7 : div > static_cast<int>(sizeof(long) * 8 - 2) ? static_cast<int>(sizeof(long) * 8 - 2) : div;
	bl = rdp->blimit > (pending >> div) ? rdp->blimit : (pending >> div);
	if ((in_serving_softirq() || in_kthread) && bl > 100) {
		long rrn = READ_ONCE(rcu_resched_ns);
		rrn = rrn < RCU_NSEC_PER_MSEC ? RCU_NSEC_PER_MSEC : rrn > RCU_NSEC_PER_SEC ? RCU_NSEC_PER_SEC : rrn;
		tlimit = local_clock() + static_cast<u64>(rrn);
	}
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	rcu_irq_restore(flags);

	for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		rcu_callback_t f;

		count++;
		f = rhp->func;
		if (!f) {
			pr_err("rcu: callback %p has no function\n", rhp);
			continue;
		}
		WRITE_ONCE(rhp->func, nullptr);
		local_bh_disable();
		f(rhp);
		local_bh_enable();

		if (in_kthread) {
			local_bh_enable();
			rcu_tasks_trace_qs_yield();
			local_bh_disable();
			if (tlimit && !(count & 31) && local_clock() >= tlimit) {
				WRITE_ONCE(rdp->rcu_cpu_has_work, 1);
				break;
			}
		} else if (in_serving_softirq()) {
			if (count >= bl && (need_resched() || !is_idle_task(get_current())))
				break;
			if (tlimit && !(count & 31) && local_clock() >= tlimit)
				break;
		}
	}

	flags = rcu_irq_save();
	rdp->n_cbs_invoked += count;
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	rcu_segcblist_add_len(&rdp->cblist, -count);

	count = rcu_segcblist_n_cbs(&rdp->cblist);
	if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && count <= qlowmark)
		rdp->blimit = blimit;
	if (count == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	} else if (count < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = count;
	}

	bool empty = rcu_segcblist_empty(&rdp->cblist);
	WARN_ON_ONCE(count == 0 && !empty);
	WARN_ON_ONCE(count != 0 && empty);
	WARN_ON_ONCE(count == 0 && rcu_segcblist_n_segment_cbs(&rdp->cblist) != 0);
	WARN_ON_ONCE(!empty && rcu_segcblist_n_segment_cbs(&rdp->cblist) == 0);
	rcu_irq_restore(flags);
}

void rcu_core()
{
	unsigned long flags;
	struct rcu_data *rdp = this_cpu_rcu_data();

	if (!cpu_online(rdp->cpu) || !rdp->mynode)
		return;
	WARN_ON_ONCE(!rdp->beenonline);

	note_gp_changes(rdp);
	if (rdp->core_needs_qs && !READ_ONCE(rdp->cpu_no_qs.b.norm))
		rcu_report_qs_rdp(rdp);

	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist)) {
		flags = rcu_irq_save();
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		rcu_irq_restore(flags);
	}

	(void)rcu_jiffies_till_stall_check(); // clamps the stall timeout

	if (rcu_segcblist_ready_cbs(&rdp->cblist) && READ_ONCE(rcu_scheduler_fully_active)) {
		rcu_do_batch(rdp);
		if (rcu_segcblist_ready_cbs(&rdp->cblist))
			invoke_rcu_core();
	}
}

void rcu_core_si() { rcu_core(); }

// ---- Per-processor kthreads (when softirqs do not run callbacks) -------------

int rcu_cpu_kthread_should_run(unsigned int cpu) { return READ_ONCE(per_cpu_rcu_data(cpu)->rcu_cpu_has_work); }

namespace {
struct task_struct *rcu_cpu_kthread_slots[NR_CPUS];
} // namespace

void rcu_cpu_kthread_setup(unsigned int cpu)
{
	struct rcu_data *rdp = per_cpu_rcu_data(static_cast<int>(cpu));

	// Also publishes the thread to invoke_rcu_core on a processor that
	// came online after start-up.
	WRITE_ONCE(rdp->rcu_cpu_kthread_task, rcu_cpu_kthread_slots[cpu]);
	WRITE_ONCE(rdp->rcuc_activity, jiffies);
}

void rcu_cpu_kthread_park(unsigned int cpu) { per_cpu_rcu_data(cpu)->rcu_cpu_kthread_status = RCU_KTHREAD_OFFCPU; }

namespace {
struct smp_hotplug_thread rcu_cpu_thread_spec = {
	.store = rcu_cpu_kthread_slots,
	.list = {},
	.run_test = rcu_cpu_kthread_should_run,
	.thread_fn = rcu_cpu_kthread,
	.create = nullptr,
	.setup = rcu_cpu_kthread_setup,
	.cleanup = nullptr,
	.park = rcu_cpu_kthread_park,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "rcuc/%u",
};
} // namespace

void rcu_spawn_core_kthreads()
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			per_cpu_rcu_data(cpu)->rcu_cpu_has_work = 0;
	if (use_softirq)
		return;
	if (WARN_ONCE(smpboot_register_percpu_thread(&rcu_cpu_thread_spec),
		      "%s: Could not start rcuc kthread, OOM is now expected behavior\n", "rcu_spawn_core_kthreads"))
		return;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu) && rcu_cpu_kthread_slots[cpu])
			WRITE_ONCE(per_cpu_rcu_data(cpu)->rcu_cpu_kthread_task, rcu_cpu_kthread_slots[cpu]);
}

void rcu_cpu_kthread(unsigned int cpu)
{
	struct rcu_data *rdp = per_cpu_rcu_data(cpu);

	for (int spincnt = 0; spincnt < 10; spincnt++) {
		WRITE_ONCE(rdp->rcuc_activity, jiffies);
		local_bh_disable();
		rdp->rcu_cpu_kthread_status = RCU_KTHREAD_RUNNING;
		unsigned long flags = rcu_irq_save();
		char work = rdp->rcu_cpu_has_work;
		rdp->rcu_cpu_has_work = 0;
		rcu_irq_restore(flags);
		if (work)
			rcu_core();
		local_bh_enable();
		if (!READ_ONCE(rdp->rcu_cpu_has_work)) {
			rdp->rcu_cpu_kthread_status = RCU_KTHREAD_WAITING;
			return;
		}
	}
	rdp->rcu_cpu_kthread_status = RCU_KTHREAD_YIELDING;
	schedule_timeout_idle(2);
	rdp->rcu_cpu_kthread_status = RCU_KTHREAD_WAITING;
	WRITE_ONCE(rdp->rcuc_activity, jiffies);
}

// ---- rcu_barrier ---------------------------------------------------------------

void rcu_barrier_entrain(struct rcu_data *rdp)
{
	unsigned long gseq = READ_ONCE(rcu_state.barrier_sequence);
	unsigned long lseq = READ_ONCE(rdp->barrier_seq_snap);

	if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
		return;
	rdp->barrier_head.func = rcu_barrier_callback;
	if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head))
		atomic_inc(&rcu_state.barrier_cpu_count);
	smp_store_release(&rdp->barrier_seq_snap, gseq);
}

void rcu_barrier()
{
	unsigned long flags;
	unsigned long gseq;
	struct rcu_data *rdp;
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	mutex_lock(&rcu_state.barrier_mutex);
	if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
		smp_mb(); // a concurrent barrier covered this one
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}

	flags = _raw_spin_lock_irqsave(&rcu_state.barrier_lock);
	rcu_seq_start(&rcu_state.barrier_sequence);
	gseq = rcu_state.barrier_sequence;
	init_completion(&rcu_state.barrier_completion);
	atomic_set(&rcu_state.barrier_cpu_count, 2);
	_raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);

	for (int cpu = 0; cpu < static_cast<int>(nr_cpu_ids); cpu++) {
		if (!cpu_possible(cpu))
			continue;
	retry:
		rdp = per_cpu_rcu_data(cpu);
		if (smp_load_acquire(&rdp->barrier_seq_snap) == gseq)
			continue;
		flags = _raw_spin_lock_irqsave(&rcu_state.barrier_lock);
		if (!rcu_segcblist_n_cbs(&rdp->cblist)) {
			WRITE_ONCE(rdp->barrier_seq_snap, gseq);
			_raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		if (!rcu_cpu_online(cpu)) {
			rcu_barrier_entrain(rdp);
			WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
			_raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		_raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		if (smp_call_function_single(cpu, rcu_barrier_handler, reinterpret_cast<void *>(static_cast<long>(cpu)),
					     1)) {
			schedule_timeout_uninterruptible(1);
			goto retry;
		}
		WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
	}

	if (atomic_sub_and_test(2, &rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);

	// One processor without a grace-period kthread: nothing else would
	// run the grace periods and callbacks the barrier waits for.
	if (rcu_gp_inline_ok())
		while (!completion_is_done(&rcu_state.barrier_completion))
			rcu_early_boot_gp();
	wait_for_completion(&rcu_state.barrier_completion);

	rcu_seq_end(&rcu_state.barrier_sequence);
	gseq = rcu_state.barrier_sequence;
	for (int cpu = 0; cpu < static_cast<int>(nr_cpu_ids); cpu++)
		if (cpu_possible(cpu))
			WRITE_ONCE(per_cpu_rcu_data(cpu)->barrier_seq_snap, gseq);
	mutex_unlock(&rcu_state.barrier_mutex);
}

int param_set_do_rcu_barrier(const char *val, const struct kernel_param *)
{
	bool b;
	int ret;

	if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
		return -EAGAIN;
	if (!val)
		return -EINVAL;
	ret = kstrtobool(val, &b);
	if (ret || !b)
		return ret;
	atomic_inc(&do_rcu_barrier_count);
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);
	bool skip = false;
	for (;;) {
		unsigned long last = READ_ONCE(rcu_barrier_last_throttle);
		unsigned long now = jiffies;
		// The first request is never throttled.
		if ((!rcu_barrier_throttled || !time_before(now, last + HZ / 16)) &&
		    cmpxchg(&rcu_barrier_last_throttle, last, now) == last) {
			WRITE_ONCE(rcu_barrier_throttled, true);
			break;
		}
		schedule_timeout_idle(HZ / 16);
		if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
			smp_mb();
			skip = true;
			break;
		}
	}
	if (!skip)
		rcu_barrier();
	atomic_dec(&do_rcu_barrier_count);
	return 0;
}

int param_get_do_rcu_barrier(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%d\n", atomic_read(&do_rcu_barrier_count));
}

// ---- Callbacks of a processor that has gone ---------------------------------

void rcutree_migrate_callbacks(int cpu)
{
	unsigned long flags;
	struct rcu_data *my_rdp;
	struct rcu_node *my_rnp;
	struct rcu_data *rdp = per_cpu_rcu_data(cpu);
	bool needwake;

	flags = _raw_spin_lock_irqsave(&rcu_state.barrier_lock);
	if (rcu_segcblist_empty(&rdp->cblist)) {
		_raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		return;
	}
	WARN_ON_ONCE(rcu_cpu_online(cpu));
	rcu_barrier_entrain(rdp);
	my_rdp = this_cpu_rcu_data();
	my_rnp = my_rdp->mynode;
	raw_spin_lock_rcu_node(my_rnp);
	needwake = rcu_advance_cbs(my_rnp, rdp) || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	_raw_spin_unlock(&rcu_state.barrier_lock);
	needwake = needwake || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_disable(&rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	if (qovld_calc > 0) {
		if (rcu_segcblist_n_cbs(&my_rdp->cblist) >= qovld_calc)
			WRITE_ONCE(my_rnp->cbovldmask, my_rnp->cbovldmask | my_rdp->grpmask);
		else
			WRITE_ONCE(my_rnp->cbovldmask, my_rnp->cbovldmask & ~my_rdp->grpmask);
	}
	raw_spin_unlock_irqrestore_rcu_node(my_rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake();
	if (rcu_segcblist_n_cbs(&rdp->cblist) || !rcu_segcblist_empty(&rdp->cblist))
		pr_err("rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		       static_cast<unsigned long>(rcu_segcblist_n_cbs(&rdp->cblist)),
		       rcu_segcblist_first_cb(&rdp->cblist));
}
