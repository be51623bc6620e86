// The idle loop: each processor's idle task waits for work, polling the
// need-resched flag or halting until an interrupt.
#include <kavro/bug.h>
#include <x86/io.h>
#include <kavro/cpuidle.h>
#include <kavro/mm_types.h>
#include <x86/tlbflush.h>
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

} // namespace

__section(".cpuidle.text") void default_idle_call()
{
	if (!current_clr_polling_and_test()) {
		// The local timer may stop while halted: let the broadcast
		// device wake this processor meanwhile.
		bool broadcast = static_branch_unlikely(&arch_needs_tick_broadcast);
		if (broadcast)
			tick_broadcast_oneshot_control(1);
		ct_idle_enter();
		arch_cpu_idle();
		ct_idle_exit();
		if (broadcast)
			tick_broadcast_oneshot_control(0);
	}
	arch_local_irq_enable();
}

void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;

	BUG_ON(cpu_online(smp_processor_id()));
	BUG_ON(current != this_rq()->idle);
	// Nothing of a borrowed address space may stay loaded on a processor
	// that is going away.
	if (mm != &init_mm)
		switch_mm(mm, &init_mm, current);
}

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
			cpuidle_idle_call();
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

