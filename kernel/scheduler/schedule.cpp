// The switch routine and the entry points that give up the processor:
// schedule and its variants, the voluntary preemption points, and the
// final switch of an exiting task.
#include <kavro/sched_signal.h>
#include <kavro/pid.h>
#include <kavro/uaccess.h>
#include <kavro/bug.h>
#include <kavro/mm.h>
#include <kavro/dump_stack.h>
#include <kavro/mm_page.h>
#include <kavro/printk.h>
#include <kavro/workqueue.h>
#include <x86/tlbflush.h>
#include "sched.h"

namespace {
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;

void __schedule_bug(struct task_struct *prev)
{
	pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	dump_stack();
}

void finish_task_switch(struct task_struct *prev)
{
	static bool warned;
	struct rq *rq = this_rq();

	if (unlikely(preempt_count())) {
		if (!warned) {
			warned = true;
			WARN(1, "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid, preempt_count());
		}
		preempt_count_set_word(preempt_count_word() & PREEMPT_NEED_RESCHED);
	}
	struct mm_struct *mm = rq->prev_mm;
	rq->prev_mm = nullptr;
	if (unlikely(current->kmap_local.depth))
		__kmap_local_sched_in();
	unsigned int prev_state = READ_ONCE(prev->__state);
	perf_event_task_sched_in(prev, current);
	// The migration bit is only looked at while someone counts migrations.
	if (unlikely(perf_sw_event_enabled(PERF_COUNT_SW_CPU_MIGRATIONS)) && current->sched_migrated) {
		__perf_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS, 1, nullptr, 0);
		current->sched_migrated = 0;
	}
	__atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);
	do_balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
	arch_local_irq_enable();
	fire_sched_in_preempt_notifiers(current);
	if (mm)
		mmdrop(mm);
	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
}

constexpr int SM_IDLE = -1;
constexpr int SM_NONE = 0;
constexpr int SM_PREEMPT = 1;

__section(".sched.text") void __schedule(int sched_mode)
{
	unsigned int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *prev = rq->curr, *next;
	struct rq_flags rf;

	if (prev->stack && *static_cast<unsigned long *>(prev->stack) != STACK_END_MAGIC)
		panic("corrupted stack end detected inside scheduler\n");
	if (unlikely(preempt_count())) {
		__schedule_bug(prev);
		preempt_count_set_word(preempt_count_word() & PREEMPT_NEED_RESCHED);
	}

	arch_local_irq_disable();
	rcu_note_context_switch(sched_mode == SM_PREEMPT);
	raw_spin_rq_lock(rq);

	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);
	rq->clock_update_flags = RQCF_UPDATED;

	unsigned long *switch_count = &prev->nivcsw;
	unsigned int prev_state = READ_ONCE(prev->__state);

	if (sched_mode == SM_IDLE && !rq->nr_running) {
		next = prev;
		goto picked;
	}
	if (sched_mode == SM_NONE && prev_state) {
		if (signal_pending_state(prev_state, prev)) {
			WRITE_ONCE(prev->__state, TASK_RUNNING);
		} else {
			prev->sched_contributes_to_load = (prev_state & TASK_UNINTERRUPTIBLE) &&
							  !(prev_state & TASK_NOLOAD) && !(prev_state & TASK_FROZEN);
			int flags = DEQUEUE_SLEEP | DEQUEUE_NOCLOCK;
			if (prev_state & TASK_SPECIAL_STATES)
				flags |= DEQUEUE_SPECIAL;
			if (dequeue_task(rq, prev, flags)) {
				if (prev->sched_contributes_to_load)
					rq->nr_uninterruptible++;
				if (prev->in_iowait)
					atomic_inc(&rq->nr_iowait);
				__atomic_store_n(&prev->on_rq, 0, __ATOMIC_RELEASE);
			}
		}
		switch_count = &prev->nvcsw;
	}
	next = pick_next_task(rq, prev, &rf);

picked:
	clear_tsk_thread_flag(prev, TIF_NEED_RESCHED);
	clear_preempt_need_resched();

	if (next == prev) {
		do_balance_callbacks(rq);
		raw_spin_rq_unlock(rq);
		arch_local_irq_enable();
		return;
	}

	rq->nr_switches++;
	WRITE_ONCE(rq->curr, next);
	++*switch_count;
	migrate_disable_switch(rq, prev);
	if (!is_idle_task(prev) && prev->__state == TASK_RUNNING && !prev->sched_info.last_queued)
		prev->sched_info.last_queued = rq_clock(rq);
	if (!is_idle_task(next) && next->sched_info.last_queued) {
		next->sched_info.run_delay += rq_clock(rq) - next->sched_info.last_queued;
		next->sched_info.last_queued = 0;
		next->sched_info.last_arrival = rq_clock(rq);
		next->sched_info.pcount++;
	}
	if (unlikely(perf_sw_event_enabled(PERF_COUNT_SW_CONTEXT_SWITCHES)))
		__perf_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, nullptr, 0);
	perf_event_task_sched_out(prev, next);
	fire_sched_out_preempt_notifiers(prev, next);
	WRITE_ONCE(next->on_cpu, 1);
	// A task without an address space borrows the one loaded, with a
	// reference: a borrowed space is never freed while a processor keeps
	// it loaded. The reference passes on to the next borrower, or is
	// dropped after the switch (prev_mm) when a task with its own space
	// comes in.
	membarrier_update_current_mm(next->mm);
	if (!next->mm) {
		enter_lazy_tlb(prev->active_mm, next);
		next->active_mm = prev->active_mm;
		if (prev->mm)
			mmgrab(prev->active_mm);
		else
			prev->active_mm = nullptr;
	} else {
		switch_mm_irqs_off(prev->active_mm, next->mm, next);
		if (!prev->mm) {
			rq->prev_mm = prev->active_mm;
			prev->active_mm = nullptr;
		}
	}

	if (unlikely(prev->kmap_local.depth))
		__kmap_local_sched_out();
	sched_set_current(cpu, next);
	prev = __switch_to_asm(prev, next);
	finish_task_switch(prev);
}
} // namespace

// The first thing a new task runs, on its own stack, after the switch.
extern "C" void schedule_tail(struct task_struct *prev)
{
	finish_task_switch(prev);
	// A child made with CL_CHILD_SETTID stores its own thread id first.
	if (current->tid_set_addr)
		put_user(task_pid_vnr(current), current->tid_set_addr);
}

// What a task does before it blocks: a workqueue worker lets its pool
// start another worker, and held-back block requests are submitted so that
// nobody waits on a request the sleeper still holds.
void sched_submit_work(struct task_struct *tsk)
{
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_sleeping(tsk);
	if (tsk->plug)
		__blk_flush_plug(tsk->plug, true);
}

// And after it runs again.
void sched_update_worker(struct task_struct *tsk)
{
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

__section(".sched.text") void schedule(void)
{
	struct task_struct *tsk = current;

	if (READ_ONCE(tsk->__state) != TASK_RUNNING)
		sched_submit_work(tsk);
	do {
		__schedule(SM_NONE);
	} while (need_resched());
	sched_update_worker(tsk);
}

// The real-time mutex does the work before blocking once, in its pre-hook,
// and may pass through here several times.
__section(".sched.text") void rt_mutex_schedule(void)
{
	do {
		__schedule(SM_NONE);
	} while (need_resched());
}

__section(".sched.text") void schedule_preempt_disabled(void) { schedule(); }

__section(".sched.text") void schedule_idle(void)
{
	WARN_ON_ONCE(current->__state);
	do {
		__schedule(SM_IDLE);
	} while (need_resched());
}

__section(".sched.text") int __cond_resched(void)
{
	if (!preempt_count_word() && !arch_irqs_disabled()) {
		do {
			__schedule(SM_PREEMPT);
		} while (need_resched());
		return 1;
	}
	rcu_all_qs();
	return 0;
}

__section(".sched.text") void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !arch_irqs_disabled());
	do {
		arch_local_irq_enable();
		__schedule(SM_PREEMPT);
		arch_local_irq_disable();
	} while (need_resched());
}

int io_schedule_prepare(void)
{
	int old = current->in_iowait;
	current->in_iowait = 1;
	return old;
}

void io_schedule_finish(int token) { current->in_iowait = token; }

__section(".sched.text") void io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

__section(".sched.text") long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

[[noreturn]] void do_task_dead(void)
{
	unsigned long flags = _raw_spin_lock_irqsave(&current->pi_lock);
	WRITE_ONCE(current->__state, TASK_DEAD);
	_raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	current->flags |= PF_NOFREEZE;
	__schedule(SM_NONE);
	BUG();
	for (;;)
		;
}

bool in_sched_functions(unsigned long addr)
{
	extern char __sched_text_start[] __weak, __sched_text_end[] __weak;
	return in_lock_functions(addr) || (addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
					   addr < reinterpret_cast<unsigned long>(__sched_text_end));
}

