// The idle loop's way into the processor-idle framework: choose an idle
// state (or the deepest one allowed while idle is being injected), enter
// it, and tell the governor how it went. Forced idle injection runs the idle
// loop on a kernel thread for a given time.
#include <kavro/bug.h>
#include <kavro/cpuidle.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <x86/io.h>
#include "sched.h"

void sched_idle_set_state(struct cpuidle_state *idle_state) { this_rq()->idle_state = idle_state; }

namespace {
// Clears polling and reports whether a reschedule is pending, in one step.
inline bool current_clr_polling_and_test()
{
	unsigned long old = __atomic_fetch_and(&current->thread_flags, ~_TIF_POLLING_NRFLAG, __ATOMIC_SEQ_CST);
	return old & _TIF_NEED_RESCHED;
}
} // namespace

__section(".cpuidle.text") int call_cpuidle(struct cpuidle_driver *drv, struct cpuidle_device *dev, int next_state)
{
	// A wake-up that came after the state was chosen: do not enter it.
	if (current_clr_polling_and_test()) {
		dev->last_residency_ns = 0;
		arch_local_irq_enable();
		return -EBUSY;
	}
	return cpuidle_enter(drv, dev, next_state);
}

// One idle period through the framework, entered with interrupts disabled;
// the architecture's halt when no idle driver is available.
__section(".cpuidle.text") void cpuidle_idle_call(void)
{
	struct cpuidle_device *dev = cpuidle_get_device();
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (need_resched()) {
		arch_local_irq_enable();
		return;
	}
	if (cpuidle_not_available(drv, dev)) {
		default_idle_call();
	} else if (dev->forced_idle_latency_limit_ns) {
		int state = cpuidle_find_deepest_state(drv, dev, dev->forced_idle_latency_limit_ns);
		call_cpuidle(drv, dev, state);
	} else if (drv->state_count > 1) {
		// The tick keeps running whatever the governor says.
		bool stop_tick = true;
		int state = cpuidle_select(drv, dev, &stop_tick);
		int entered = call_cpuidle(drv, dev, state);
		cpuidle_reflect(dev, entered);
	} else {
		call_cpuidle(drv, dev, 0);
	}
	set_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
	if (WARN_ON_ONCE(arch_irqs_disabled()))
		arch_local_irq_enable();
}

namespace {
struct idle_timer {
	struct hrtimer timer;
	int done;
};

enum hrtimer_restart idle_inject_timer_fn(struct hrtimer *timer)
{
	struct idle_timer *it = container_of(timer, struct idle_timer, timer);
	WRITE_ONCE(it->done, 1);
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	return HRTIMER_NORESTART;
}
} // namespace

// Runs the idle loop on the calling thread (an idle-injection thread bound
// to one processor) for duration_ns, entering no state deeper than latency_ns
// allows; other tasks may run in between.
void play_idle_precise(u64 duration_ns, u64 latency_ns)
{
	struct task_struct *p = current;
	struct idle_timer it;

	WARN_ON_ONCE(p->policy != SCHED_FIFO);
	WARN_ON_ONCE(p->nr_cpus_allowed != 1);
	WARN_ON_ONCE(!(p->flags & PF_KTHREAD));
	WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
	WARN_ON_ONCE(p->mm);
	WARN_ON_ONCE(!duration_ns);

	p->flags |= PF_IDLE;
	cpuidle_use_deepest_state(latency_ns);

	it.done = 0;
	hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	it.timer.function = idle_inject_timer_fn;
	hrtimer_start(&it.timer, static_cast<ktime_t>(duration_ns), HRTIMER_MODE_REL | HRTIMER_MODE_PINNED | HRTIMER_MODE_HARD);

	while (!READ_ONCE(it.done))
		do_idle();

	cpuidle_use_deepest_state(0);
	p->flags &= ~PF_IDLE;
	if (need_resched())
		set_preempt_need_resched();
}
