// Scheduler queries, waiting for a task to leave its processor, calling a
// function with a task held still, and voluntary rescheduling under locks.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <x86/io.h>
#include "sched.h"
#include "topology.h"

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
bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return this_cpu == that_cpu || sd_llc_id_of(this_cpu) == sd_llc_id_of(that_cpu);
}
bool cpus_share_resources(int this_cpu, int that_cpu)
{
	return this_cpu == that_cpu || sd_share_id_of(this_cpu) == sd_share_id_of(that_cpu);
}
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

// Reports.

namespace {
constexpr unsigned int TASK_REPORT_IDLE = 0x80;
constexpr unsigned int TASK_REPORT_MAX = 0x100;
constexpr unsigned int TASK_RTLOCK_WAIT = 0x1000;
constexpr unsigned int TASK_REPORT = 0x7f;
} // namespace

unsigned int task_state_index(const struct task_struct *p)
{
	unsigned int tsk_state = READ_ONCE(p->__state);
	unsigned int state = (tsk_state | p->exit_state) & TASK_REPORT;
	if ((tsk_state & TASK_UNINTERRUPTIBLE) && (tsk_state & TASK_NOLOAD))
		state = TASK_REPORT_IDLE;
	if (tsk_state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		state = TASK_UNINTERRUPTIBLE;
	return state ? 32 - __builtin_clz(state) : 0;
}

char task_state_to_char(const struct task_struct *p)
{
	static const char state_char[] = "RSDTtXZPI";
	static_assert(sizeof(state_char) - 1 == 9, "one letter per reported state");
	(void)TASK_REPORT_MAX;
	return state_char[task_state_index(p)];
}

void sched_show_task(struct task_struct *p)
{
	// The scheduler's own tasks carry their stack in the task.
	bool got = try_get_task_stack(p);
	if (!got && !p->stack)
		return;
	printk(KERN_INFO "task:%-15.15s state:%c", p->comm, task_state_to_char(p));
	if (READ_ONCE(p->__state) == TASK_RUNNING)
		printk(KERN_CONT "  running task    ");
	printk(KERN_CONT " stack:%-5lu pid:%-5d tgid:%-5d ppid:%-6d flags:0x%08lx\n", 0ul, p->pid, p->pid, 0,
	       p->thread_flags);
	print_worker_info(KERN_INFO, p);
	show_stack(p, nullptr, KERN_INFO);
	if (got)
		put_task_stack(p);
}

void show_state_filter(unsigned int state_filter)
{
	rcu_read_lock();
	struct task_struct *g = init_task_ptr();
	do {
		struct task_struct *t = g;
		do {
			unsigned int s = READ_ONCE(t->__state);
			if (!state_filter || ((s & state_filter) &&
					      !(state_filter == TASK_UNINTERRUPTIBLE && (s & TASK_NOLOAD))))
				sched_show_task(t);
			t = next_thread(t);
		} while (t != g);
		g = next_task(g);
	} while (g != init_task_ptr());
	rcu_read_unlock();
}

// Preempt notifiers: callbacks of the current task around its switches.

int preempt_notifier_key;

void preempt_notifier_inc(void)
{
	if (preempt_notifier_key < 0x7fffffff)
		preempt_notifier_key++;
}

void preempt_notifier_dec(void)
{
	if (preempt_notifier_key > 0)
		preempt_notifier_key--;
}

void preempt_notifier_register(struct preempt_notifier *notifier)
{
	if (preempt_notifier_key <= 0)
		WARN(1, "registering preempt_notifier while notifiers disabled\n");
	list_add(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(struct preempt_notifier *notifier) { list_del(&notifier->link); }

void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	if (preempt_notifier_key <= 0 || !curr->preempt_notifiers.next)
		return;
	struct preempt_notifier *n;
	list_for_each_entry(n, &curr->preempt_notifiers, link)
		n->ops->sched_out(n, next);
}

void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	if (preempt_notifier_key <= 0 || !curr->preempt_notifiers.next)
		return;
	struct preempt_notifier *n;
	list_for_each_entry(n, &curr->preempt_notifiers, link)
		n->ops->sched_in(n, smp_processor_id());
}
