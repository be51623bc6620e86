// Scheduler queries, waiting for a task to leave its processor, calling a
// function with a task held still, and voluntary rescheduling under locks.
#include <kavro/errno.h>
#include <x86/io.h>
#include "sched.h"

unsigned int nr_running(void)
{
	unsigned int sum = 0, cpu;
	for_each_online_cpu(cpu)
		sum += READ_ONCE(cpu_rq(cpu)->nr_running);
	return sum;
}

u64 nr_context_switches_cpu(int cpu) { return cpu_rq(cpu)->nr_switches; }

u64 nr_context_switches(void)
{
	u64 sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += cpu_rq(cpu)->nr_switches;
	return sum;
}

unsigned int nr_iowait_cpu(int cpu) { return atomic_read(&cpu_rq(cpu)->nr_iowait); }

unsigned int nr_iowait(void)
{
	unsigned int sum = 0, cpu;
	for_each_possible_cpu(cpu)
		sum += nr_iowait_cpu(cpu);
	return sum;
}

bool single_task_running(void) { return this_rq()->nr_running == 1; }

u64 task_sched_runtime(struct task_struct *p)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	u64 ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &rf);
	return ns;
}

struct task_struct *cpu_curr_snapshot(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	smp_mb();
	struct task_struct *t = rq->curr;
	rq_unlock_irqrestore(rq, &rf);
	smp_mb();
	return t;
}

// Every processor of this machine shares the last-level cache and has the
// full capacity.
bool cpus_share_cache(int this_cpu, int that_cpu) { return true; }
bool cpus_share_resources(int this_cpu, int that_cpu) { return true; }
bool cpus_equal_capacity(int this_cpu, int that_cpu) { return true; }

namespace {
// 1: the state matches, -1: only the saved state does, 0: neither.
int task_state_match(struct task_struct *p, unsigned int state)
{
	if (READ_ONCE(p->__state) & state)
		return 1;
	if (READ_ONCE(p->saved_state) & state)
		return -1;
	return 0;
}

int task_state_match_locked(struct task_struct *p, unsigned int state)
{
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	int match = task_state_match(p, state);
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return match;
}
} // namespace

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	for (;;) {
		while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) {
			if (!task_state_match_locked(p, match_state))
				return 0;
			cpu_relax();
		}
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		if (p->se.sched_delayed) {
			update_rq_clock(rq);
			dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED | DEQUEUE_NOCLOCK);
		}
		bool running = p->on_cpu;
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		int match = task_state_match(p, match_state);
		if (match) {
			ncsw = p->nvcsw | 0x80000000ul;
			if (match < 0)
				queued = true;
		}
		task_rq_unlock(rq, p, &rf);
		if (!ncsw)
			return 0;
		if (running) {
			cpu_relax();
			continue;
		}
		if (queued) {
			// One tick; without high-resolution timers the wait gives the
			// processor away instead.
			schedule_timeout(1);
			if (!__cond_resched())
				cpu_relax();
			continue;
		}
		return ncsw;
	}
}

int task_call_func(struct task_struct *p, int (*func)(struct task_struct *t, void *arg), void *arg)
{
	struct rq_flags rf;
	struct rq *rq = nullptr;
	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	unsigned int state = READ_ONCE(p->__state);
	if (state == TASK_RUNNING || state == TASK_WAKING || READ_ONCE(p->on_rq))
		rq = __task_rq_lock(p, &rf);
	else
		while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
			cpu_relax();
	int ret = func(p, arg);
	if (rq)
		raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	return ret;
}

void kick_process(struct task_struct *p)
{
	int cpu = task_cpu(p);
	if (cpu != static_cast<int>(smp_processor_id()) && task_curr(p))
		smp_send_reschedule(cpu);
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	if (is_idle_task(rq->curr))
		resched_curr(rq);
	rq_unlock_irqrestore(rq, &rf);
}

int __cond_resched_lock(spinlock_word *lock)
{
	if (preempt_count_word())
		return 0;
	_raw_spin_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	_raw_spin_lock(lock);
	return 1;
}

int __cond_resched_rwlock_read(rwlock_t *lock)
{
	if (preempt_count_word())
		return 0;
	_raw_read_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	_raw_read_lock(lock);
	return 1;
}

int __cond_resched_rwlock_write(rwlock_t *lock)
{
	if (preempt_count_word())
		return 0;
	_raw_write_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	_raw_write_lock(lock);
	return 1;
}

int yield_to(struct task_struct *p, bool preempt)
{
	struct task_struct *curr = current;
	struct rq *rq, *p_rq;
	int yielded = 0;
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
again:
	rq = this_rq();
	p_rq = task_rq(p);
	if (rq->nr_running == 1 && p_rq->nr_running == 1) {
		yielded = -ESRCH;
		goto out_irq;
	}
	double_rq_lock(rq, p_rq);
	if (task_rq(p) != p_rq) {
		double_rq_unlock(rq, p_rq);
		goto again;
	}
	if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class || p->on_cpu ||
	    p->__state != TASK_RUNNING)
		goto out_unlock;
	yielded = curr->sched_class->yield_to_task(rq, p);
	if (yielded && preempt && p_rq != rq)
		resched_curr(p_rq);
out_unlock:
	double_rq_unlock(rq, p_rq);
out_irq:
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (yielded > 0)
		schedule();
	return yielded;
}
