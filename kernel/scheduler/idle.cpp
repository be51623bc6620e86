// The idle loop and the idle class: each processor's idle task waits for
// work, polling the need-resched flag or halting until an interrupt.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <x86/io.h>
#include "sched.h"

int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

namespace {
inline void current_set_polling() { set_tsk_thread_flag(current, TIF_POLLING_NRFLAG); }
inline void current_clr_polling() { clear_tsk_thread_flag(current, TIF_POLLING_NRFLAG); }
// Clears polling and reports whether a reschedule is pending, in one step.
inline bool current_clr_polling_and_test()
{
	unsigned long old = __atomic_fetch_and(&current->thread_flags, ~_TIF_POLLING_NRFLAG, __ATOMIC_SEQ_CST);
	return old & _TIF_NEED_RESCHED;
}

__section(".cpuidle.text") void cpu_idle_poll()
{
	ct_idle_enter();
	arch_local_irq_enable();
	while (!need_resched() && (READ_ONCE(cpu_idle_force_poll) || tick_check_broadcast_expired()))
		cpu_relax();
	arch_local_irq_disable();
	ct_idle_exit();
	arch_local_irq_enable();
}

__section(".cpuidle.text") void default_idle_call()
{
	if (!current_clr_polling_and_test()) {
		ct_idle_enter();
		arch_cpu_idle();
		ct_idle_exit();
	}
	arch_local_irq_enable();
}
} // namespace

bool cpu_in_idle(unsigned long pc)
{
	extern char __cpuidle_text_start[] __weak, __cpuidle_text_end[] __weak;
	return pc >= reinterpret_cast<unsigned long>(__cpuidle_text_start) &&
	       pc < reinterpret_cast<unsigned long>(__cpuidle_text_end);
}

void do_idle(void)
{
	int cpu = smp_processor_id();

	current_set_polling();
	while (!need_resched()) {
		smp_mb();
		arch_local_irq_disable();
		if (!cpu_online(cpu)) {
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		arch_cpu_idle_enter();
		if (cpu_idle_force_poll || tick_check_broadcast_expired()) {
			cpu_idle_poll();
		} else {
			// No processor-idle framework is built: the architecture's
			// halt is the only state.
			if (need_resched())
				arch_local_irq_enable();
			else
				default_idle_call();
			current_set_polling();
			if (WARN_ON_ONCE(arch_irqs_disabled()))
				arch_local_irq_enable();
		}
	}
	set_preempt_need_resched();
	current_clr_polling();
	smp_mb();
	flush_smp_call_function_queue();
	schedule_idle();
}

[[noreturn]] void cpu_startup_entry(int state)
{
	current->flags |= PF_IDLE;
	cpuhp_online_idle(state);
	for (;;)
		do_idle();
}

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	if (rq->ttwu_pending)
		return 0;
	return 1;
}

int available_idle_cpu(int cpu)
{
	if (!idle_cpu(cpu))
		return 0;
	if (vcpu_is_preempted(cpu))
		return 0;
	return 1;
}

struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags = _raw_spin_lock_irqsave(&idle->pi_lock);
	raw_spin_rq_lock(rq);
	idle->__state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
	kthread_set_per_cpu(idle, cpu);
	cpumask_clear(&idle->cpus_mask);
	cpumask_set_cpu(cpu, &idle->cpus_mask);
	idle->cpus_ptr = &idle->cpus_mask;
	idle->nr_cpus_allowed = 1;
	idle->cpu = cpu;
	idle->wake_cpu = cpu;
	rq->idle = idle;
	rq->curr = idle;
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
	if (cpu == static_cast<int>(smp_processor_id()))
		preempt_count_set_word(PREEMPT_NEED_RESCHED);
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

// The idle class.

int select_task_rq_idle(struct task_struct *p, int cpu, int flags) { return task_cpu(p); }

int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(1);
	return 1;
}

void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags) { resched_curr(rq); }

void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next) {}

void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first)
{
	next->se.exec_start = rq_clock_task(rq);
	update_rq_clock_pelt_lost_idle(rq);
}

struct task_struct *pick_task_idle(struct rq *rq) { return rq->idle; }

bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	raw_spin_rq_unlock(rq);
	arch_local_irq_enable();
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	arch_local_irq_disable();
	raw_spin_rq_lock(rq);
	return true;
}

void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}

void switched_to_idle(struct rq *rq, struct task_struct *p) { BUG(); }

void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

void update_curr_idle(struct rq *rq) {}
