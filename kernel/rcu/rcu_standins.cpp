// Services RCU calls whose owners are not built yet. Every definition is
// weak: the real one replaces it when linked in.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/ktime.h>
#include "rcu_services.h"
#include "tree.h"

namespace {
struct context_tracking offline_cpu_context_tracking; // never watched
} // namespace

// Stand-in until softirqs exist: nothing would run the handler; the callbacks wait for an explicit grace period on this processor.
__weak void raise_softirq(unsigned int) {}

// Stand-in until kernel threads exist: no thread can be started.
__weak struct task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *, ...)
{
	return ERR_PTR<struct task_struct>(-ENOMEM);
}
// Stand-in until the scheduler exists: there is no other task to wake.
__weak int wake_up_process(struct task_struct *) { return 0; }
// Stand-in until the scheduler exists: the only task runs already.
__weak void resched_cpu(int) {}
// Stand-in until the scheduler exists: the only task runs already.
__weak void set_tsk_need_resched(struct task_struct *) {}
// Stand-in until the idle loop exists: the boot task is not idling.
__weak bool is_idle_task(const struct task_struct *) { return false; }
// Stand-in until timers exist: a sleep cannot be timed, so it ends at once.
__weak long schedule_timeout(long) { return 0; }
// Stand-in until timers exist: a sleep cannot be timed, so it ends at once.
__weak long schedule_timeout_idle(long) { return 0; }
// Stand-in until timers exist: a sleep cannot be timed, so it ends at once.
__weak long schedule_timeout_uninterruptible(long) { return 0; }

// Stand-in until the scheduler clock exists: the tick count in nanoseconds.
__weak u64 local_clock(void) { return static_cast<u64>(jiffies) * (1000000000ULL / HZ); }
// Stand-in until timekeeping exists: the scheduler clock.
__weak u64 ktime_get_mono_fast_ns(void) { return local_clock(); }

// Stand-in until context tracking covers every processor: the running processor's record; others never run.
__weak struct context_tracking *ct_cpu_context_tracking(int cpu)
{
	if (cpu == static_cast<int>(smp_processor_id()))
		return this_cpu_context_tracking();
	return &offline_cpu_context_tracking;
}
// Stand-in until context tracking exists: the boot task is at process level, not idle.
__weak long ct_nesting(void) { return 1; }
// Stand-in until context tracking exists: callers are the tick and cross calls, one interrupt level deep.
__weak long ct_nmi_nesting(void) { return 1; }

// Stand-in until work queues exist: every queue is the system queue.
__weak struct workqueue_struct *alloc_workqueue(const char *, unsigned int, int, ...) { return system_percpu_wq; }

// Stand-in until stall warnings exist: the default timeout of 60 seconds.
__weak unsigned long rcu_jiffies_till_stall_check() { return 60 * HZ; }
// Stand-in until stall warnings exist: no stall is looked for.
__weak void rcu_check_cpu_stall(struct rcu_data *) {}
