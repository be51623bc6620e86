// Softirqs and tasklets: the ten per-CPU deferred-work vectors, the
// interrupt-level bookkeeping at interrupt entry and exit, bottom-half
// disabling, and tasklets on the "HI" and "TASKLET" vectors.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irqdesc.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>
#include <kavro/wait_bit.h>
#include <x86/io.h>

const char *const softirq_names[NR_SOFTIRQS] = {"HI",	   "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
						"IRQ_POLL", "TASKLET", "SCHED",  "HRTIMER", "RCU"};

struct task_struct *ksoftirqd_task[NR_CPUS];

namespace {
constexpr unsigned int MAX_SOFTIRQ_RESTART = 10;
constexpr unsigned int IN_INTERRUPT_MASK = 0x00ffff00u;

void (*softirq_action_table[NR_SOFTIRQS])(void);
u16 softirq_pending[NR_CPUS];
unsigned int softirq_runs[NR_CPUS][NR_SOFTIRQS];

struct tasklet_queue {
	struct tasklet *head;
	struct tasklet **tail;
};
struct tasklet_queue tasklet_vec[NR_CPUS];
struct tasklet_queue tasklet_hi_vec[NR_CPUS];

void wakeup_softirqd()
{
	struct task_struct *tsk = ksoftirqd_task[smp_processor_id()];

	if (tsk)
		wake_up_process(tsk);
}

void tasklet_queue_append(struct tasklet_queue *q, struct tasklet *t)
{
	t->next = nullptr;
	*q->tail = t;
	q->tail = &t->next;
}

void __tasklet_schedule_common(struct tasklet *t, struct tasklet_queue *queues, unsigned int nr)
{
	unsigned long flags = irqflags::save();

	tasklet_queue_append(&queues[smp_processor_id()], t);
	raise_softirq_irqoff(nr);
	irqflags::restore(flags);
}

bool tasklet_trylock(struct tasklet *t) { return !test_and_set_bit(TASKLET_RUNNING, &t->state); }

void tasklet_action_common(struct tasklet_queue *queues, unsigned int softirq_nr)
{
	struct tasklet_queue *tl_head = &queues[smp_processor_id()];

	irqflags::disable();
	struct tasklet *list = tl_head->head;
	tl_head->head = nullptr;
	tl_head->tail = &tl_head->head;
	irqflags::enable();

	while (list) {
		struct tasklet *t = list;
		list = list->next;
		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				if (tasklet_clear_sched(t)) {
					if (t->use_callback)
						t->callback(t);
					else
						t->func(t->data);
				}
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}
		irqflags::disable();
		tasklet_queue_append(tl_head, t);
		__raise_softirq_irqoff(softirq_nr);
		irqflags::enable();
	}
}

void tasklet_action() { workqueue_softirq_action(false); tasklet_action_common(tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action() { workqueue_softirq_action(true); tasklet_action_common(tasklet_hi_vec, HI_SOFTIRQ); }

int ksoftirqd_should_run(unsigned int cpu) { return softirq_pending[cpu]; }

void run_ksoftirqd(unsigned int cpu)
{
	irqflags::disable();
	if (softirq_pending[cpu]) {
		handle_softirqs(true);
		irqflags::enable();
		__cond_resched();
		return;
	}
	irqflags::enable();
}

void invoke_softirq()
{
	if (force_irqthreads && ksoftirqd_task[smp_processor_id()]) {
		wakeup_softirqd();
		return;
	}
	do_softirq_own_stack();
}
} // namespace

unsigned int local_softirq_pending(void) { return softirq_pending[smp_processor_id()]; }

unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	if (irq >= NR_SOFTIRQS || cpu < 0 || cpu >= NR_CPUS)
		return 0;
	return softirq_runs[cpu][irq];
}

void open_softirq(unsigned int nr, void (*action)(void)) { softirq_action_table[nr] = action; }

void __raise_softirq_irqoff(unsigned int nr) { softirq_pending[smp_processor_id()] |= 1u << nr; }

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// Outside interrupt context no exit or bottom-half enable is sure to
	// follow, so the daemon must see it.
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags = irqflags::save();

	raise_softirq_irqoff(nr);
	irqflags::restore(flags);
}

void handle_softirqs(bool ksirqd)
{
	const unsigned long end = jiffies + 1;
	const bool memalloc = current_clear_memalloc();
	const unsigned int cpu = smp_processor_id();
	unsigned int max_restart = MAX_SOFTIRQ_RESTART;

	unsigned int pending = softirq_pending[cpu];
	__preempt_count_add(SOFTIRQ_OFFSET);
restart:
	softirq_pending[cpu] = 0;
	irqflags::enable();
	for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
		if (!(pending & 1))
			continue;
		const unsigned int prev = preempt_count() & ~PREEMPT_NEED_RESCHED;
		softirq_runs[cpu][nr]++;
		void (*action)(void) = softirq_action_table[nr];
		if (action)
			action();
		const unsigned int now = preempt_count() & ~PREEMPT_NEED_RESCHED;
		if (now != prev) {
			pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
			       softirq_names[nr], reinterpret_cast<void *>(action), prev, now);
			preempt_count_set_word(prev | (preempt_count_word() & PREEMPT_NEED_RESCHED));
		}
	}
	if (ksirqd)
		rcu_softirq_qs();
	irqflags::disable();
	pending = softirq_pending[cpu];
	if (pending) {
		if (time_before(jiffies, end) && !need_resched() && --max_restart)
			goto restart;
		wakeup_softirqd();
	}
	__preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	current_restore_memalloc(memalloc);
}

void __do_softirq(void) { handle_softirqs(false); }

void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags = irqflags::save();
	if (softirq_pending[smp_processor_id()])
		do_softirq_own_stack();
	irqflags::restore(flags);
}

void __local_bh_disable_ip(unsigned long, unsigned int cnt) { __preempt_count_add(cnt); }

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
	WARN_ON_ONCE(in_hardirq());
	__preempt_count_sub(cnt - 1);
	if (!in_interrupt() && local_softirq_pending())
		do_softirq();
	__preempt_count_sub(1);
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void irq_enter_rcu(void)
{
	__preempt_count_add(HARDIRQ_OFFSET);
	if (current_is_idle() && (preempt_count() & IN_INTERRUPT_MASK) == HARDIRQ_OFFSET)
		tick_irq_enter();
}

void irq_enter(void)
{
	ct_irq_enter();
	irq_enter_rcu();
}

void irq_exit_rcu(void)
{
	irqflags::disable();
	__preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		invoke_softirq();
}

void irq_exit(void)
{
	irq_exit_rcu();
	ct_irq_exit();
}

void tasklet_init(struct tasklet *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->use_callback = false;
	t->func = func;
	t->data = data;
}

void tasklet_setup(struct tasklet *t, void (*callback)(struct tasklet *))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->use_callback = true;
	t->callback = callback;
	t->data = 0;
}

void __tasklet_schedule(struct tasklet *t) { __tasklet_schedule_common(t, tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(struct tasklet *t) { __tasklet_schedule_common(t, tasklet_hi_vec, HI_SOFTIRQ); }

bool tasklet_clear_sched(struct tasklet *t)
{
	if (test_and_clear_bit(TASKLET_SCHEDULED, &t->state)) {
		wake_up_var(&t->state);
		return true;
	}
	WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
		  t->use_callback ? reinterpret_cast<void *>(t->callback) : reinterpret_cast<void *>(t->func));
	return false;
}

void tasklet_unlock(struct tasklet *t)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	clear_bit(TASKLET_RUNNING, &t->state);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_var(&t->state);
}

void tasklet_unlock_wait(struct tasklet *t)
{
	wait_var_event(&t->state, !test_bit(TASKLET_RUNNING, &t->state));
}

void tasklet_unlock_spin_wait(struct tasklet *t)
{
	while (test_bit(TASKLET_RUNNING, &t->state))
		cpu_relax();
}

void tasklet_kill(struct tasklet *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
	while (test_and_set_bit(TASKLET_SCHEDULED, &t->state))
		wait_var_event(&t->state, !test_bit(TASKLET_SCHEDULED, &t->state));
	tasklet_unlock_wait(t);
	tasklet_clear_sched(t);
}

int takeover_tasklets(unsigned int cpu)
{
	const unsigned int self = smp_processor_id();

	workqueue_softirq_dead(cpu);
	irqflags::disable();
	if (&tasklet_vec[cpu].head != tasklet_vec[cpu].tail) {
		*tasklet_vec[self].tail = tasklet_vec[cpu].head;
		tasklet_vec[self].tail = tasklet_vec[cpu].tail;
		tasklet_vec[cpu].head = nullptr;
		tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
	}
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
	if (&tasklet_hi_vec[cpu].head != tasklet_hi_vec[cpu].tail) {
		*tasklet_hi_vec[self].tail = tasklet_hi_vec[cpu].head;
		tasklet_hi_vec[self].tail = tasklet_hi_vec[cpu].tail;
		tasklet_hi_vec[cpu].head = nullptr;
		tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
	}
	raise_softirq_irqoff(HI_SOFTIRQ);
	irqflags::enable();
	return 0;
}

void softirq_init(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
		tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

namespace {
struct smp_hotplug_thread softirq_threads = {
	.store = ksoftirqd_task,
	.run_test = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.thread_comm = "ksoftirqd/%u",
};

int spawn_ksoftirqd(void)
{
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
} // namespace
early_initcall(spawn_ksoftirqd);
