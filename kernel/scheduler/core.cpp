// The scheduler core: run queues, the task-state protocol, the switch
// routine, the tick, and task wake-up.
#include <kavro/sched_signal.h>
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/printk.h>
#include <kavro/percpu.h>
#include <kavro/string.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include <x86/io.h>
#include "sched.h"
#include "topology.h"

struct rq runqueues[NR_CPUS] __aligned(64);

#ifndef KAVRO_HOST_TEST // the host tests keep their own current task
// The task each processor runs, as the scheduler last switched to it.
DEFINE_PER_CPU(struct task_struct *, current_task);

// Records the task running on cpu; used by start-up and by the switch.
void sched_set_current(int cpu, struct task_struct *p) { WRITE_ONCE(per_cpu(current_task, cpu), p); }
#else
void sched_set_current(int, struct task_struct *) {}
#endif

// Run-queue locking.

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_rq_unlock(rq);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		rf->flags = _raw_spin_lock_irqsave(&p->pi_lock);
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_rq_unlock(rq);
		_raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	if (rq1 == rq2) {
		raw_spin_rq_lock(rq1);
		return;
	}
	if (rq1->cpu > rq2->cpu) {
		struct rq *t = rq1;
		rq1 = rq2;
		rq2 = t;
	}
	raw_spin_rq_lock(rq1);
	raw_spin_rq_lock(rq2);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_rq_unlock(rq1);
	if (rq1 != rq2)
		raw_spin_rq_unlock(rq2);
}

// Clock.

void update_rq_clock(struct rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	s64 delta = static_cast<s64>(sched_clock_cpu(cpu_of(rq)) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += delta;
	rq->clock_task += delta;
	if (rq->curr && is_idle_task(rq->curr)) {
		update_idle_rq_clock_pelt(rq);
		return;
	}
	rq->clock_pelt += delta;
}

// Enqueue and dequeue.

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		update_rq_clock(rq);
	p->sched_class->enqueue_task(rq, p, flags);
	if (!(flags & ENQUEUE_RESTORE) && !p->sched_info.last_queued)
		p->sched_info.last_queued = rq_clock(rq);
}

bool dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE) && p->sched_info.last_queued) {
		p->sched_info.run_delay += rq_clock(rq) - p->sched_info.last_queued;
		p->sched_info.last_queued = 0;
	}
	return p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATED;
	enqueue_task(rq, p, flags);
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_QUEUED);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_MIGRATING);
	dequeue_task(rq, p, flags);
}

bool sched_task_on_rq(const struct task_struct *p) { return task_on_rq_queued(p); }

int task_curr(const struct task_struct *p) { return cpu_curr(task_cpu(p)) == p; }

// Rescheduling.

void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	int cpu = cpu_of(rq);

	if (test_tsk_need_resched(curr))
		return;
	if (cpu == static_cast<int>(smp_processor_id())) {
		set_tsk_thread_flag(curr, TIF_NEED_RESCHED);
		set_preempt_need_resched();
		return;
	}
	unsigned long old = __atomic_fetch_or(&curr->thread_flags, _TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
	if (!(old & _TIF_POLLING_NRFLAG))
		smp_send_reschedule(cpu);
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags = _raw_spin_lock_irqsave(&rq->__lock);
	if (cpu_online(cpu) || cpu == static_cast<int>(smp_processor_id()))
		resched_curr(rq);
	_raw_spin_unlock_irqrestore(&rq->__lock, flags);
}

void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *curr = rq->curr;
	if (p->sched_class == curr->sched_class)
		curr->sched_class->wakeup_preempt(rq, p, flags);
	else if (sched_class_above(p->sched_class, curr->sched_class))
		resched_curr(rq);
	if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
		rq->clock_update_flags |= RQCF_REQ_SKIP;
}

// Balance callbacks.

void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq))
{
	if (head->next || rq->balance_callback == head)
		return;
	head->func = func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

namespace {
void run_balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	while (head) {
		struct balance_callback *next = head->next;
		head->next = nullptr;
		head->func(rq);
		head = next;
	}
}
} // namespace

void do_balance_callbacks(struct rq *rq)
{
	struct balance_callback *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	run_balance_callbacks(rq, head);
}

// Detaches the queue's balance callbacks so that they can run after the
// lock was dropped; the push-mode sentinel stays where it is.
struct balance_callback *splice_balance_callbacks(struct rq *rq)
{
	struct balance_callback *head = rq->balance_callback;
	if (!head || head == &balance_push_callback)
		return nullptr;
	rq->balance_callback = nullptr;
	return head;
}

// Runs detached callbacks under the queue's lock.
void balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	if (!head)
		return;
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	run_balance_callbacks(rq, head);
	rq_unlock_irqrestore(rq, &rf);
}

// Picking.

void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	prev->dl_server = nullptr;
	next->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (next == prev)
		return;
	prev->sched_class->put_prev_task(rq, prev, next);
	next->sched_class->set_next_task(rq, next, true);
}

struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct task_struct *p;

	rq->dl_server = nullptr;
	// Every queued task is fair: only the fair class needs asking.
	if (!sched_class_above(prev->sched_class, &fair_sched_class) && rq->nr_running == rq->cfs.h_nr_running) {
		p = pick_next_task_fair(rq, prev, rf);
		if (unlikely(p == reinterpret_cast<struct task_struct *>(~0ul)))
			goto restart;
		if (!p) {
			p = idle_sched_class.pick_task(rq);
			put_prev_set_next_task(rq, prev, p);
		}
		return p;
	}

restart:
	if (!is_idle_task(prev)) {
		for_each_class(c) {
			if (c == &idle_sched_class)
				break;
			if (sched_class_above(c, prev->sched_class))
				continue;
			if (c->balance && c->balance(rq, prev, rf))
				break;
		}
	}
	for_each_class(c) {
		if (c->pick_next_task) {
			p = c->pick_next_task(rq, prev);
			if (p)
				return p;
		} else {
			p = c->pick_task(rq);
			if (p) {
				put_prev_set_next_task(rq, prev, p);
				return p;
			}
		}
	}
	BUG(); // the idle class always has a task
}

// The tick.

void sched_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr;

	sched_clock_tick();
	raw_spin_rq_lock(rq);
	curr = rq->curr;
	// A tick that arrives before the scheduler has a task here has nothing to charge.
	if (unlikely(!curr)) {
		raw_spin_rq_unlock(rq);
		return;
	}
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	calc_global_load_tick(rq);
	raw_spin_rq_unlock(rq);
	if (curr->flags & PF_WQ_WORKER)
		wq_worker_tick(curr);
	perf_event_task_tick();
	rq->idle_balance = idle_cpu(cpu);
}

// Wake-up.

void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
	int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;

	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WF_RQ_SELECTED)
		en_flags |= ENQUEUE_RQ_SELECTED;
	if (wake_flags & WF_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	else if (p->in_iowait)
		atomic_dec(&task_rq(p)->nr_iowait);
	activate_task(rq, p, en_flags);
	wakeup_preempt(rq, p, wake_flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	if (rq->idle_stamp) {
		u64 delta = rq_clock(rq) - rq->idle_stamp;
		s64 diff = static_cast<s64>(delta - rq->avg_idle);
		rq->avg_idle += diff / 8;
		if (rq->avg_idle > 2 * rq->max_idle_balance_cost)
			rq->avg_idle = 2 * rq->max_idle_balance_cost;
		rq->idle_stamp = 0;
	}
}

// Hands the activation of p to cpu's wake list instead of taking its
// queue lock: for a processor with an empty queue (every processor here
// shares the last-level cache).
bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags)
{
	if (p->sched_class == &stop_sched_class)
		return false;
	if (!cpumask_test_cpu(cpu, cpu_active_mask_ptr()) || !cpumask_test_cpu(cpu, p->cpus_ptr))
		return false;
	if (cpu == static_cast<int>(smp_processor_id()))
		return false;
	if (READ_ONCE(cpu_rq(cpu)->nr_running))
		return false;
	sched_clock_cpu(cpu);
	p->sched_remote_wakeup = !!(wake_flags & WF_MIGRATED);
	WRITE_ONCE(cpu_rq(cpu)->ttwu_pending, 1);
	p->wake_entry_flags = CSD_TYPE_TTWU;
	__smp_call_single_queue(cpu, &p->wake_entry);
	return true;
}

// The runnable path: the task is still queued; make it running again.
bool ttwu_runnable(struct task_struct *p, int wake_flags)
{
	struct rq_flags rf;
	struct rq *rq = __task_rq_lock(p, &rf);
	bool ret = false;

	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->se.sched_delayed)
			enqueue_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
		if (!task_on_cpu(rq, p))
			wakeup_preempt(rq, p, wake_flags);
		WRITE_ONCE(p->__state, TASK_RUNNING);
		ret = true;
	}
	raw_spin_rq_unlock(rq);
	return ret;
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	if (p == current) {
		if (READ_ONCE(p->__state) & state) {
			WRITE_ONCE(p->__state, TASK_RUNNING);
			return 1;
		}
		if (p->saved_state & state) {
			p->saved_state = TASK_RUNNING;
			return 1;
		}
		return 0;
	}

	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	int success = 0;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!(READ_ONCE(p->__state) & state)) {
		if (p->saved_state & state) {
			p->saved_state = TASK_RUNNING;
			success = 1;
		}
		goto out;
	}
	wake_flags |= WF_TTWU;
	success = 1;

	if (__atomic_load_n(&p->on_rq, __ATOMIC_ACQUIRE) && ttwu_runnable(p, wake_flags))
		goto out;

	WRITE_ONCE(p->__state, TASK_WAKING);
	// Still switching away on its processor: let that processor activate it.
	if (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE) && ttwu_queue_wakelist(p, task_cpu(p), wake_flags))
		goto out;
	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();

	{
		int cpu = select_task_rq(p, p->wake_cpu, &wake_flags);
		if (task_cpu(p) != static_cast<unsigned int>(cpu)) {
			if (p->in_iowait)
				atomic_dec(&task_rq(p)->nr_iowait);
			wake_flags |= WF_MIGRATED;
			set_task_cpu(p, cpu);
		}
		if (!ttwu_queue_wakelist(p, cpu, wake_flags)) {
			struct rq *rq = cpu_rq(cpu);
			raw_spin_rq_lock(rq);
			update_rq_clock(rq);
			ttwu_do_activate(rq, p, wake_flags);
			raw_spin_rq_unlock(rq);
		}
	}
out:
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

// Activates the tasks handed over through this processor's wake list.
void sched_ttwu_pending(void *arg)
{
	auto *llist = static_cast<struct llist_node *>(arg);
	static bool warned_on_cpu, warned_cpu;
	if (!llist)
		return;
	struct rq *rq = this_rq();
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	while (llist) {
		struct task_struct *p = container_of(llist, struct task_struct, wake_entry);
		llist = llist->next;
		if (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) {
			if (!warned_on_cpu) {
				warned_on_cpu = true;
				WARN_ON(1);
			}
			while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
				cpu_relax();
		}
		if (task_cpu(p) != static_cast<unsigned int>(cpu_of(rq))) {
			if (!warned_cpu) {
				warned_cpu = true;
				WARN_ON(1);
			}
			set_task_cpu(p, cpu_of(rq));
		}
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
	}
	WRITE_ONCE(rq->ttwu_pending, 0);
	rq_unlock_irqrestore(rq, &rf);
}

// Asked before a single-call interrupt is sent: a polling idle processor
// notices need-resched instead. True when the interrupt is needed.
bool call_function_single_prep_ipi(int cpu)
{
	struct task_struct *idle = cpu_rq(cpu)->idle;
	if (!idle)
		return true;
	unsigned long val = READ_ONCE(idle->thread_flags);
	for (;;) {
		if (!(val & _TIF_POLLING_NRFLAG))
			return true;
		if (val & _TIF_NEED_RESCHED)
			return false;
		if (__atomic_compare_exchange_n(&idle->thread_flags, &val, val | _TIF_NEED_RESCHED, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return false;
	}
}

#ifndef KAVRO_HOST_TEST
int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
#endif
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(struct wait_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	return try_to_wake_up(static_cast<struct task_struct *>(curr->priv), mode, wake_flags);
}

// Wake queues.

namespace {
bool __wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q, *expected = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return false;
	*head->lastp = node;
	head->lastp = &node->next;
	return true;
}
} // namespace

#ifndef KAVRO_HOST_TEST
// Host test programs hold references on their fake kernel threads through
// their own versions.
void get_task_struct(struct task_struct *p) { atomic_inc(&p->usage); }

void put_task_struct(struct task_struct *p)
{
	if (atomic_dec_and_test(&p->usage))
		__put_task_struct(p);
}
#endif

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	if (__wake_q_add(head, task))
		get_task_struct(task);
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	if (!__wake_q_add(head, task))
		put_task_struct(task);
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		WRITE_ONCE(task->wake_q.next, nullptr);
		wake_up_process(task);
		put_task_struct(task);
	}
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}
