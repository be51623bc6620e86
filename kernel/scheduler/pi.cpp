// Exec-time placement, priority changes through priority inheritance, the
// real-time mutex's sleep hooks and deferred balance callbacks.
#include <kavro/bug.h>
#include <kavro/rcupdate.h>
#include <kavro/stop_machine.h>
#include <kavro/workqueue.h>
#include <x86/io.h>
#include "sched.h"
#include "topology.h"

// At exec the task's memory image is smallest: a good moment to move it to
// where the fair class would place a new task.
void sched_exec(void)
{
	struct task_struct *p = current;
	struct migration_arg arg;

	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	int dest_cpu = p->sched_class->select_task_rq(p, task_cpu(p), WF_EXEC);
	if (dest_cpu == static_cast<int>(smp_processor_id()) || !cpumask_test_cpu(dest_cpu, cpu_active_mask_ptr())) {
		_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		return;
	}
	arg = {p, dest_cpu, nullptr};
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

namespace {
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool dl_time_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
inline struct sched_dl_entity *pi_se_of(struct task_struct *p) { return p->dl.pi_se ? p->dl.pi_se : &p->dl; }
} // namespace

// Gives p the priority of pi_task (the top waiter of the locks p holds) if
// that is higher than p's own, or p's own with a null pi_task. The caller
// holds p's pi_lock.
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	int prio = p->normal_prio;
	if (pi_task && pi_task->prio < prio)
		prio = pi_task->prio;

	if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
		return;

	struct rq_flags rf;
	struct rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	// Written under both locks: readable under either.
	p->pi_top_task = pi_task;

	if (prio == p->prio && !dl_prio(prio))
		goto out_unlock;

	// The idle task is never boosted.
	if (p == rq->idle) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out_unlock;
	}

	{
		int oldprio = p->prio;
		int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
		if (oldprio == prio)
			queue_flag &= ~DEQUEUE_MOVE;

		const struct scheduling_class *prev_class = p->sched_class;
		const struct scheduling_class *next_class = __setscheduler_class(p->policy, prio);

		if (prev_class != next_class && p->se.sched_delayed)
			dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED | DEQUEUE_NOCLOCK);

		bool queued = task_on_rq_queued(p);
		bool running = task_current(rq, p);
		if (queued)
			dequeue_task(rq, p, queue_flag);
		if (running) {
			WARN_ON_ONCE(rq->curr != p);
			p->sched_class->put_prev_task(rq, p, nullptr);
		}

		if (dl_prio(prio)) {
			if (!dl_prio(p->normal_prio) ||
			    (pi_task && dl_prio(pi_task->prio) &&
			     dl_time_before(pi_se_of(pi_task)->deadline, p->dl.deadline))) {
				p->dl.pi_se = pi_se_of(pi_task);
				queue_flag |= ENQUEUE_REPLENISH;
			} else {
				p->dl.pi_se = &p->dl;
			}
		} else if (prio < MAX_RT_PRIO) {
			if (dl_prio(oldprio))
				p->dl.pi_se = &p->dl;
			if (oldprio < prio)
				queue_flag |= ENQUEUE_HEAD; // a de-boosted task runs first among its new equals
		} else {
			if (dl_prio(oldprio))
				p->dl.pi_se = &p->dl;
			if (oldprio < MAX_RT_PRIO)
				p->rt.timeout = 0;
		}

		p->sched_class = next_class;
		p->prio = prio;
		check_class_changing(rq, p, prev_class);

		// Put back as a restore, so delay statistics stay as they were.
		if (queued)
			enqueue_task(rq, p, queue_flag);
		if (running)
			p->sched_class->set_next_task(rq, p, false);
		check_class_changed(rq, p, prev_class, oldprio);
	}
out_unlock:
	do_balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
}

// The real-time mutex sleeps through these, in the order pre, schedule
// (possibly several times), post: the work schedule does before blocking
// happens once, not at each pass.
void rt_mutex_pre_schedule(void) { sched_submit_work(current); }

void rt_mutex_post_schedule(void) { sched_update_worker(current); }

void rt_mutex_futex_pre_schedule(void) {}
void rt_mutex_futex_post_schedule(void) {}
void sched_cancel_fork(struct task_struct *p) {}
void sched_post_fork(struct task_struct *p) {}


// The system-request key that makes every real-time user task a normal one
// again (and takes back negative nice values).
void normalize_rt_tasks(void)
{
	rcu_read_lock();
	struct task_struct *g = init_task_ptr();
	do {
		struct task_struct *p = g;
		do {
			if (!(p->flags & PF_KTHREAD)) {
				p->se.exec_start = 0;
				if (p->prio < MAX_RT_PRIO) {
					struct sched_attr attr = {};
					attr.sched_policy = SCHED_NORMAL;
					__sched_setscheduler(p, &attr, false, false);
				} else if (task_nice(p) < 0) {
					set_user_nice(p, 0);
				}
			}
			p = next_thread(p);
		} while (p != g);
		g = next_task(g);
	} while (g != init_task_ptr());
	rcu_read_unlock();
}
