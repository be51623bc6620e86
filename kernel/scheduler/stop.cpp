// The stop class: one stop task per processor ("migration/%u") that runs
// above every other class; it never changes processor.
#include <kavro/bug.h>
#include "sched.h"

int select_task_rq_stop(struct task_struct *p, int cpu, int flags) { return task_cpu(p); }

int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf) { return task_on_rq_queued(rq->stop); }

void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags) {}

void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first)
{
	stop->se.exec_start = rq_clock_task(rq);
}

struct task_struct *pick_task_stop(struct rq *rq)
{
	if (!rq->stop || !task_on_rq_queued(rq->stop))
		return nullptr;
	return rq->stop;
}

void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags) { rq->nr_running++; }

bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	rq->nr_running--;
	return true;
}

void yield_task_stop(struct rq *rq) { BUG(); }

void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next) { update_curr_common(rq); }

void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued) {}

void switched_to_stop(struct rq *rq, struct task_struct *p) { BUG(); }

void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

void update_curr_stop(struct rq *rq) {}

// Makes p the stop task of cpu (null removes it); the previous stop task,
// if any, becomes an ordinary task again.
void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct task_struct *old_stop = cpu_rq(cpu)->stop;
	if (stop) {
		stop->policy = SCHED_FIFO;
		stop->rt_priority = MAX_RT_PRIO - 1;
		stop->prio = 0;
		stop->normal_prio = 0;
		stop->sched_class = &stop_sched_class;
	}
	cpu_rq(cpu)->stop = stop;
	if (old_stop)
		old_stop->sched_class = &fair_sched_class; // the real-time class holds no tasks yet
}
