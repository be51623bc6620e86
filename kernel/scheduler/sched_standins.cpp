// Services the scheduler calls before their owners exist. Each does the
// least that keeps the scheduler correct; the real service replaces it by
// being linked in.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/jiffies.h>
#include <kavro/ktime.h>
#include <kavro/sched_signal.h>
#include <kavro/task_struct.h>
#include <x86/io.h>
#include "sched.h"

// Stand-in until the cross-call interrupts exist: a remote processor notices need-resched at its next tick.
__weak void smp_send_reschedule(int cpu) {}

// Stand-in until timekeeping exists: the global time is the tick count in nanoseconds.
__weak u64 ktime_get_ns(void) { return static_cast<u64>(ktime_get()); }

// Stand-in until processor hot-plug exists: a processor never goes offline.
__weak void cpuhp_report_idle_dead(void) {}
// Stand-in until processor hot-plug exists: a processor never goes offline.
__weak void cpuhp_online_idle(int state) {}
// Stand-in until processor hot-plug exists: a processor never goes offline.
__weak void arch_cpu_idle_dead(void)
{
	for (;;)
		arch_cpu_idle();
}
// Stand-in until the processor layer's idle routines exist: no step before an idle state.
__weak void arch_cpu_idle_enter(void) {}


// The deadline class holds no task until it is built: its queue stays
// empty and nothing may enter it.
#define EMPTY_CLASS(c)                                                                                     \
	__weak void enqueue_task_##c(struct rq *rq, struct task_struct *p, int flags) { BUG(); }             \
	__weak bool dequeue_task_##c(struct rq *rq, struct task_struct *p, int flags) { return true; }       \
	__weak void yield_task_##c(struct rq *rq) {}                                                         \
	__weak void wakeup_preempt_##c(struct rq *rq, struct task_struct *p, int flags) {}                   \
	__weak int balance_##c(struct rq *rq, struct task_struct *prev, struct rq_flags *rf) { return 0; }   \
	__weak struct task_struct *pick_task_##c(struct rq *rq) { return nullptr; }                          \
	__weak void put_prev_task_##c(struct rq *rq, struct task_struct *p, struct task_struct *next) {}     \
	__weak void set_next_task_##c(struct rq *rq, struct task_struct *p, bool first) {}                   \
	__weak int select_task_rq_##c(struct task_struct *p, int cpu, int flags) { return cpu; }             \
	__weak void task_tick_##c(struct rq *rq, struct task_struct *p, int queued) {}                       \
	__weak void switched_to_##c(struct rq *rq, struct task_struct *p) {}                                 \
	__weak void prio_changed_##c(struct rq *rq, struct task_struct *p, int oldprio) {}                   \
	__weak void update_curr_##c(struct rq *rq) {}
// Stand-in until the deadline class exists: its slots never hold a task.
EMPTY_CLASS(dl)

// Stand-in until the deadline class exists: no bandwidth is reserved, so any processor set may shrink.
__weak int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial) { return 1; }
// Stand-in until the NMI backtrace interrupt exists: only the calling processor can report its stack.
__weak void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu)
{
	int cpu = static_cast<int>(smp_processor_id());
	if (cpu != exclude_cpu && cpumask_test_cpu(cpu, mask))
		dump_stack();
}

// Stand-in until the processor layer reports topology changes: the topology found at start-up never changes.
__weak int arch_update_cpu_topology(void) { return 0; }

// Stand-in until the clock-event start-up decides it: local timers keep running in idle, so no broadcast hand-over.
__weak DEFINE_STATIC_KEY_FALSE(arch_needs_tick_broadcast);
// Stand-in until the block layer exists: no task ever holds back block requests.
__weak void __blk_flush_plug(struct blk_plug *plug, bool from_schedule) {}
// Stand-in until performance events exist: no software event is counted.
__weak bool perf_sw_event_enabled(unsigned int event_id) { return false; }
// Stand-in until performance events exist: no software event is counted.
__weak void __perf_sw_event(unsigned int event_id, u64 nr, struct pt_regs *regs, u64 addr) {}
// Stand-in until performance events exist: no task has events to switch out.
__weak void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next) {}
// Stand-in until performance events exist: no task has events to switch in.
__weak void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task) {}
// Stand-in until performance events exist: no events to rotate at the tick.
__weak void perf_event_task_tick(void) {}
