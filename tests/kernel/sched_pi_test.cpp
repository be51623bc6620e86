// Priority inheritance on a task that is not queued, bandwidth ratios,
// deferred balance callbacks, the idle framework's entry and the
// wait-channel query, on the boot processor without other threads.
#include <kavro/cpuidle.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <x86/io.h>
#include "../../kernel/scheduler/sched.h"
#include "../../kernel/scheduler/topology.h"

namespace {

KTEST(sched, to_ratio_table)
{
	static const struct {
		u64 period, runtime;
		unsigned long ratio;
	} cases[] = {
		{0, 5, 0},
		{1000000, RUNTIME_INF, 1ul << 20},
		{0, RUNTIME_INF, 1ul << 20},
		{1000000, 500000, 524288},
		{1000000000, 50000000, 52428},
		{3, 1, 349525},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(to_ratio(c.period, c.runtime), c.ratio);
}

struct task_struct *sleeping_task(int prio)
{
	static struct task_struct t;
	memset(&t, 0, sizeof(t));
	sched_init_task(&t);
	t.prio = t.normal_prio = t.static_prio = prio;
	t.cpu = smp_processor_id();
	t.__state = TASK_UNINTERRUPTIBLE;
	cpumask_set_cpu(t.cpu, &t.cpus_mask);
	t.cpus_ptr = &t.cpus_mask;
	t.nr_cpus_allowed = 1;
	return &t;
}

void setprio(struct task_struct *p, struct task_struct *pi)
{
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	rt_mutex_setprio(p, pi);
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// A waiter of lower priority only records itself; a real-time waiter lifts
// the task into the real-time class, and losing it returns the task to its
// own priority and class with the real-time time-out reset.
KTEST(sched, rt_mutex_setprio_boosts_and_restores)
{
	struct task_struct *p = sleeping_task(DEFAULT_PRIO);
	static struct task_struct low, high;
	low.prio = 130;
	high.prio = 50;

	setprio(p, &low);
	KEXPECT_EQ(p->pi_top_task, &low);
	KEXPECT_EQ(p->prio, DEFAULT_PRIO);
	KEXPECT_TRUE(p->sched_class == &fair_sched_class);

	setprio(p, &high);
	KEXPECT_EQ(p->pi_top_task, &high);
	KEXPECT_EQ(p->prio, 50);
	KEXPECT_TRUE(p->sched_class == &rt_sched_class);
	KEXPECT_EQ(p->normal_prio, DEFAULT_PRIO);

	p->rt.timeout = 7;
	setprio(p, nullptr);
	KEXPECT_EQ(p->pi_top_task, nullptr);
	KEXPECT_EQ(p->prio, DEFAULT_PRIO);
	KEXPECT_TRUE(p->sched_class == &fair_sched_class);
	KEXPECT_EQ(p->rt.timeout, 0ul);
	KEXPECT_EQ(p->on_rq, 0);
}

// The idle task is never boosted (the test runs on it).
KTEST(sched, rt_mutex_setprio_leaves_the_idle_task_alone)
{
	struct task_struct *idle = this_rq()->idle;
	static struct task_struct high;
	high.prio = 10;
	if (current != idle)
		return;
	int prio = idle->prio;
	const struct scheduling_class *cls = idle->sched_class;
	setprio(idle, &high);
	KEXPECT_EQ(idle->prio, prio);
	KEXPECT_TRUE(idle->sched_class == cls);
	setprio(idle, nullptr);
	KEXPECT_EQ(idle->pi_top_task, nullptr);
}

int callback_runs;
void count_callback(struct rq *rq) { callback_runs++; }

// Callbacks detach for running after an unlock; the push-mode sentinel of
// a processor that never came up stays where it is.
KTEST(sched, balance_callbacks_splice_and_run)
{
	static struct balance_callback cb;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	callback_runs = 0;
	rq_lock_irqsave(rq, &rf);
	struct balance_callback *saved = rq->balance_callback;
	rq->balance_callback = nullptr;
	queue_balance_callback(rq, &cb, count_callback);
	struct balance_callback *head = splice_balance_callbacks(rq);
	KEXPECT_EQ(head, &cb);
	KEXPECT_EQ(rq->balance_callback, nullptr);
	KEXPECT_EQ(splice_balance_callbacks(rq), nullptr);
	rq->balance_callback = &balance_push_callback;
	KEXPECT_EQ(splice_balance_callbacks(rq), nullptr);
	KEXPECT_EQ(rq->balance_callback, &balance_push_callback);
	rq->balance_callback = saved;
	rq_unlock_irqrestore(rq, &rf);

	balance_callbacks(rq, head);
	KEXPECT_EQ(callback_runs, 1);
	KEXPECT_EQ(cb.next, nullptr);
	balance_callbacks(rq, nullptr);
	KEXPECT_EQ(callback_runs, 1);
}

// A wake-up between choosing a state and entering it: the state is not
// entered, and the processor leaves with interrupts on and polling off.
KTEST(sched, call_cpuidle_refuses_when_a_reschedule_is_pending)
{
	struct cpuidle_driver drv = {"test", 3};
	struct cpuidle_device dev = {};
	dev.last_residency_ns = 12345;

	set_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	unsigned long flags = arch_local_irq_save();
	KEXPECT_EQ(call_cpuidle(&drv, &dev, 2), -EBUSY);
	KEXPECT_FALSE(arch_irqs_disabled());
	arch_local_irq_restore(flags);
	KEXPECT_EQ(dev.last_residency_ns, 0ull);
	KEXPECT_FALSE(test_tsk_thread_flag(current, TIF_POLLING_NRFLAG));
	clear_tsk_thread_flag(current, TIF_NEED_RESCHED);

	sched_idle_set_state(reinterpret_cast<struct cpuidle_state *>(&dev));
	KEXPECT_EQ(this_rq()->idle_state, reinterpret_cast<struct cpuidle_state *>(&dev));
	sched_idle_set_state(nullptr);
}

// The caller, a null task and a task that runs or is queued have no wait
// channel; nor a task whose stack cannot be held.
KTEST(sched, get_wchan_needs_a_sleeping_task)
{
	KEXPECT_EQ(get_wchan(nullptr), 0ul);
	KEXPECT_EQ(get_wchan(current), 0ul);
	struct task_struct *p = sleeping_task(DEFAULT_PRIO);
	p->__state = TASK_RUNNING;
	KEXPECT_EQ(get_wchan(p), 0ul);
	p->__state = TASK_UNINTERRUPTIBLE;
	p->on_rq = TASK_ON_RQ_QUEUED;
	KEXPECT_EQ(get_wchan(p), 0ul);
	p->on_rq = 0;
	KEXPECT_EQ(get_wchan(p), 0ul); // no stack to walk
	KEXPECT_EQ(task_can_attach(p), 0);
	p->flags |= PF_NO_SETAFFINITY;
	KEXPECT_EQ(task_can_attach(p), -EINVAL);
}

} // namespace

namespace {

// Mask changes of a task that neither runs nor is queued take effect at
// once and leave no pending move; a mask without a usable processor, or a
// checked change of a task that refuses them, is an error.
KTEST(sched, affinity_of_a_sleeping_task)
{
	struct task_struct *p = sleeping_task(DEFAULT_PRIO);
	unsigned int cpu = task_cpu(p);
	struct cpumask mask;

	cpumask_clear(&mask);
	cpumask_set_cpu(cpu, &mask);
	KEXPECT_EQ(set_cpus_allowed_ptr(p, &mask), 0); // the same mask again
	KEXPECT_EQ(p->nr_cpus_allowed, 1);

	cpumask_copy(&mask, cpu_possible_mask);
	KEXPECT_EQ(set_cpus_allowed_ptr(p, &mask), 0);
	KEXPECT_TRUE(cpumask_equal(&p->cpus_mask, cpu_possible_mask));
	KEXPECT_EQ(p->nr_cpus_allowed, static_cast<int>(cpumask_weight(cpu_possible_mask)));
	KEXPECT_EQ(p->migration_pending, nullptr);
	KEXPECT_EQ(task_cpu(p), cpu);

	// Only processors that are not online: refused, the mask unchanged.
	cpumask_andnot(&mask, cpu_possible_mask, cpu_online_mask);
	if (!cpumask_empty(&mask)) {
		KEXPECT_EQ(set_cpus_allowed_ptr(p, &mask), -EINVAL);
		KEXPECT_TRUE(cpumask_equal(&p->cpus_mask, cpu_possible_mask));
	}
	struct cpumask none;
	cpumask_clear(&none);
	KEXPECT_EQ(set_cpus_allowed_ptr(p, &none), -EINVAL);

	p->flags |= PF_NO_SETAFFINITY;
	cpumask_clear(&mask);
	cpumask_set_cpu(cpu, &mask);
	struct affinity_context checked = {&mask, nullptr, SCA_CHECK};
	KEXPECT_EQ(__set_cpus_allowed_ptr(p, &checked), -EINVAL);
	KEXPECT_EQ(set_cpus_allowed_ptr(p, &mask), 0); // kernel-internal binding still works
	KEXPECT_EQ(p->nr_cpus_allowed, 1);
}

// Migrate-disable nests; only the last enable unpins the run queue.
KTEST(sched, migrate_disable_nests)
{
	struct rq *rq = this_rq();
	unsigned int pinned = rq->nr_pinned;
	for (int i = 0; i < 3; i++)
		migrate_disable();
	KEXPECT_EQ(current->migration_disabled, 3);
	KEXPECT_EQ(rq->nr_pinned, pinned + 1);
	migrate_enable();
	migrate_enable();
	KEXPECT_EQ(current->migration_disabled, 1);
	KEXPECT_EQ(rq->nr_pinned, pinned + 1);
	migrate_enable();
	KEXPECT_EQ(current->migration_disabled, 0);
	KEXPECT_EQ(rq->nr_pinned, pinned);
}

} // namespace

#include <kavro/percpu_rwsem.h>

namespace {

// The per-CPU semaphore on one processor: readers on the fast path, then a
// writer that forces them onto the slow path and keeps them out.
KTEST(sched, percpu_rwsem_reader_and_writer)
{
	static struct percpu_rwsem sem;
	KEXPECT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	percpu_down_read(&sem);
	KEXPECT_TRUE(percpu_is_read_locked(&sem));
	percpu_up_read(&sem);
	percpu_up_read(&sem);
	KEXPECT_FALSE(percpu_is_read_locked(&sem));

	percpu_down_write(&sem);
	KEXPECT_FALSE(rcu_sync_is_idle(&sem.sync_state));
	KEXPECT_FALSE(percpu_down_read_trylock(&sem));
	KEXPECT_FALSE(percpu_is_read_locked(&sem));
	percpu_up_write(&sem);
	KEXPECT_TRUE(percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
	KEXPECT_EQ(sem.reader_counts, nullptr);
}

} // namespace
